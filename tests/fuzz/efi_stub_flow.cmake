# Fuzz targets of the kernel image's EFI stub flow: load options to command
# line, the stub's option scan, and the e820 conversion.
foreach(t load_options options e820)
  velmorn_fuzz_target(efi_stub_${t}
    SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_${t}_fuzz.cpp ${KOVIX_EFI_STUB_FLOW_SOURCES})
endforeach()
