# The kernel image's EFI stub: graphics output (option, GOP and mode choice,
# mode list, screen_info) and the PCI, SMBIOS and Apple steps, on the
# simulated firmware.
set(EFI_STUB_GOP_PCI_SOURCES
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

velmorn_unit_test(efi_stub_gop_pci_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_gop_pci_test.cpp ${EFI_STUB_GOP_PCI_SOURCES}
  LIBS simfw
  # The call layer calls firmware functions through a generic word-argument
  # type on purpose (same registers under the Microsoft convention). The
  # 32-bit firmware test needs locals on its low stack, not on ASan's fake one.
  FLAGS -fno-sanitize=function -fsanitize-address-use-after-return=never)
