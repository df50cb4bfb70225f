# Fuzz targets of the kernel image's graphics and SMBIOS steps: the
# "video=efifb:" grammar and the SMBIOS string walk.
foreach(t video_options smbios_string)
  velmorn_fuzz_target(efi_stub_${t}
    SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_${t}_fuzz.cpp ${KOVIX_EFI_STUB_SERVICES_SOURCES})
endforeach()
