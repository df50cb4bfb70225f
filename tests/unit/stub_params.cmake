# The stub's parameters on the simulated firmware: measurement records, the
# profile selector and command-line settlement, SMBIOS and the confidential-VM
# test, the boot-loader interface variables, and the main flow's measuring
# steps. The flow pulls in every stub source, so this suite links them all.
file(GLOB STUB_PARAMS_SRC CONFIGURE_DEPENDS ${VELMORN_TOP}/src/boot/*.cpp)
list(REMOVE_ITEM STUB_PARAMS_SRC ${VELMORN_TOP}/src/boot/mem-builtins.cpp)
file(GLOB STUB_PARAMS_FUNDAMENTAL CONFIGURE_DEPENDS ${VELMORN_TOP}/src/fundamental/*.cpp)
velmorn_unit_test(stub_params_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_params_measure_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_cmdline_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_smbios_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_vars_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_params_support.cpp
          ${STUB_PARAMS_SRC}
          ${STUB_PARAMS_FUNDAMENTAL}
  LIBS simfw)
