# The kernel image's EFI stub: graphics output (option, GOP and mode choice,
# mode list, screen_info) and the PCI, SMBIOS and Apple steps, on the
# simulated firmware.
velmorn_unit_test(efi_stub_gop_pci_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_gop_pci_test.cpp ${KOVIX_EFI_STUB_SERVICES_SOURCES}
  LIBS simfw
  # The call layer calls firmware functions through a generic word-argument
  # type on purpose (same registers under the Microsoft convention). The
  # 32-bit firmware test needs locals on its low stack, not on ASan's fake one.
  FLAGS -fno-sanitize=function -fsanitize-address-use-after-return=never)
