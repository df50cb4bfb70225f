# The EFI stub's console and formatter: the formatter's edge table and its
# agreement with the C library on numbers, the UTF-8 to UTF-16 writer and the
# levelled log, against a recording console.
kovix_modules(EFI_STUB_CONSOLE_SOURCES efi-stub/stub-console common/format)
velmorn_unit_test(efi_stub_console_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_console_test.cpp ${EFI_STUB_CONSOLE_SOURCES})
