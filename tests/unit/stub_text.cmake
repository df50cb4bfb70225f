# The stub's text layer: format engine, logging, assertions and halts, memory
# routines and strings, on the simulated firmware; and the check that the
# firmware's own memory routines never call themselves.
velmorn_unit_test(stub_text_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_text_format_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_text_memory_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_text_log_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_text_support.cpp
          ${VELMORN_STUB_TEXT_SOURCES}
  LIBS simfw)

add_test(NAME stub_mem_builtins_no_self_calls COMMAND ${VELMORN_TOP}/tests/unit/stub_mem_builtins_check.sh)
set_tests_properties(stub_mem_builtins_no_self_calls PROPERTIES
  ENVIRONMENT "VELMORN_TOP=${VELMORN_TOP};VELMORN_BUILD=${VELMORN_BUILD}")
