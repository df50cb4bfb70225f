# TDX guest support and unaccepted memory: the TDCALL wrappers, port I/O and
# page acceptance against a fake TDX module, the bitmap and its pending-range
# acceptance, the boot-protocol table lookup; and the EFI road's table build,
# reuse and recording during the e820 conversion on the simulated firmware.
kovix_modules(UNACCEPTED_TDX_SOURCES
  cc-guest/tdx cc-guest/accept-memory cc-guest/accept-platform common/cpu-features common/phys-mem)
velmorn_unit_test(unaccepted_tdx_test
  SOURCES ${VELMORN_TOP}/tests/unit/unaccepted_tdx_test.cpp
          ${UNACCEPTED_TDX_SOURCES}
          ${KOVIX_BOOT_CONSOLE_SOURCES}
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp)

# The EFI stub flow's sources with a recording acceptance in place of the
# neutral one.
set(UNACCEPTED_EFI_SOURCES ${KOVIX_EFI_STUB_FLOW_SOURCES})
list(REMOVE_ITEM UNACCEPTED_EFI_SOURCES ${VELMORN_TOP}/tests/unit/unaccepted_neutral_support.cpp)
velmorn_unit_test(unaccepted_efi_test
  SOURCES ${VELMORN_TOP}/tests/unit/unaccepted_efi_test.cpp ${UNACCEPTED_EFI_SOURCES}
  LIBS simfw
  FLAGS -fno-sanitize=function)
