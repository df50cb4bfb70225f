# The EFI stub's console and formatter: the formatter's edge table and its
# agreement with the C library on numbers, the UTF-8 to UTF-16 writer and the
# levelled log, against a recording console.
velmorn_unit_test(efi_stub_console_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_stub_console_test.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/stub-console.cpp
          ${VELMORN_TOP}/kernel-image/common/format.cpp)
