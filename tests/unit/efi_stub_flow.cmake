# The kernel image's EFI stub flow: load options and options, memory map and
# e820, exit from boot services, randomness, and the main flow on the
# simulated firmware.
velmorn_unit_test(efi_stub_flow_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_cmdline_test.cpp
          ${VELMORN_TOP}/tests/unit/efi_stub_e820_test.cpp
          ${KOVIX_EFI_STUB_FLOW_SOURCES})

velmorn_unit_test(efi_stub_firmware_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_firmware_test.cpp
          ${KOVIX_EFI_STUB_FLOW_SOURCES}
  LIBS simfw
  # The call layer calls firmware functions through a generic word-argument
  # type on purpose (same registers under the Microsoft convention). The
  # 32-bit firmware test reads the code's locals on its low stack, so they
  # must not move to ASan's fake stack.
  FLAGS -fno-sanitize=function -fsanitize-address-use-after-return=never)
