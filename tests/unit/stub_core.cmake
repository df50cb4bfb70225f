# The stub's core: files, device paths, variables, PE sections and profiles,
# and the entry point with the first steps of the main flow, on the
# simulated firmware.
velmorn_unit_test(stub_core_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_core_pe_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_files_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_device_path_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_efivars_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_stub_test.cpp
          ${VELMORN_STUB_SOURCES}
  LIBS simfw)
