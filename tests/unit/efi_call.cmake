kovix_modules(EFI_CALL_SOURCES efi-stub/efi-call)
velmorn_unit_test(efi_call_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_call_test.cpp ${EFI_CALL_SOURCES})
