# The kernel image's EFI stub steps that talk to firmware devices, one suite
# per concern, each linking its own step: graphics output (option, GOP and
# mode choice, mode list, screen_info), the PCI steps (option-ROM records,
# bridge bus mastering) and the Apple steps with their SMBIOS lookups, on the
# simulated firmware, its 32-bit table mode included.
#
# The call layer calls firmware functions through a generic word-argument type
# on purpose (same registers under the Microsoft convention). The 32-bit
# firmware tests need locals on their low stack, not on ASan's fake one.
set(EFI_STUB_SERVICES_FLAGS -fno-sanitize=function -fsanitize-address-use-after-return=never)

velmorn_unit_test(efi_stub_graphics_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_graphics_test.cpp ${KOVIX_EFI_STUB_GRAPHICS_SOURCES}
  LIBS simfw
  FLAGS ${EFI_STUB_SERVICES_FLAGS})

velmorn_unit_test(efi_stub_pci_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_pci_test.cpp ${KOVIX_EFI_STUB_PCI_SOURCES}
  LIBS simfw
  FLAGS ${EFI_STUB_SERVICES_FLAGS})

velmorn_unit_test(efi_stub_apple_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_apple_test.cpp ${KOVIX_EFI_STUB_PCI_SOURCES}
  LIBS simfw
  FLAGS ${EFI_STUB_SERVICES_FLAGS})
