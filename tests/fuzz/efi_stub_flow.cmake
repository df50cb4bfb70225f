# Fuzz targets of the kernel image's EFI stub flow: load options to command
# line, the stub's option scan, and the e820 conversion.
set(EFI_STUB_FUZZ_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/main.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/options.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/memory.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/exit.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/random.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stand-ins.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/unaccepted-memory.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/accept-memory.cpp
  ${VELMORN_TOP}/tests/unit/unaccepted_neutral_support.cpp
  ${VELMORN_TOP}/tests/unit/sev_neutral_support.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/memory-protection.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/paging-switch.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/paging-trampoline.S
  ${VELMORN_TOP}/tests/unit/paging_masks_support.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/initrd.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/initrd-options.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/measure.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/event-log.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/protocol-calls.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/graphics.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/pci.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stub-services.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/efi-call.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stub-console.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/tests/unit/efi_stub_flow_support.cpp)

velmorn_fuzz_target(efi_stub_load_options
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_load_options_fuzz.cpp ${EFI_STUB_FUZZ_SOURCES})
velmorn_fuzz_target(efi_stub_options
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_options_fuzz.cpp ${EFI_STUB_FUZZ_SOURCES})
velmorn_fuzz_target(efi_stub_e820
  SOURCES ${VELMORN_TOP}/tests/fuzz/efi_stub_e820_fuzz.cpp ${EFI_STUB_FUZZ_SOURCES})
