velmorn_unit_test(efi_call_test
  SOURCES ${VELMORN_TOP}/tests/unit/efi_call_test.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/efi-call.cpp)
