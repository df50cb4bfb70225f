# Fuzz targets of the kernel image's graphics and SMBIOS steps: the
# "video=efifb:" grammar and the SMBIOS string walk.
set(EFI_STUB_GOP_PCI_FUZZ_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/graphics.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/pci.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/memory.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stub-services.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/efi-call.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stub-console.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/tests/unit/efi_stub_flow_support.cpp)

velmorn_fuzz_target(efi_stub_video_options
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_video_options_fuzz.cpp ${EFI_STUB_GOP_PCI_FUZZ_SOURCES})
velmorn_fuzz_target(efi_stub_smbios_string
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_smbios_string_fuzz.cpp ${EFI_STUB_GOP_PCI_FUZZ_SOURCES})
