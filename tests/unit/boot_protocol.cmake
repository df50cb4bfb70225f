velmorn_unit_test(boot_protocol_test
  SOURCES ${VELMORN_TOP}/tests/unit/boot_protocol_test.cpp)
