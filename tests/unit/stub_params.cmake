# The stub's parameters on the simulated firmware: measurement records, the
# profile selector and command-line settlement, SMBIOS and the confidential-VM
# test, the boot-loader interface variables, and the main flow's measuring
# steps. The flow pulls in every stub source, so this suite links them all.
velmorn_unit_test(stub_params_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_params_measure_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_cmdline_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_smbios_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_vars_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_support.cpp
          ${VELMORN_STUB_SOURCES}
  LIBS simfw)
