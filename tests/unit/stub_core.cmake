# The stub's core parts on the simulated firmware: files, device paths,
# variables, and the PE parser (sections and profiles), each suite linking
# the files it tests; and the entry point with the first steps of the main
# flow, which pulls in every stub source.
velmorn_unit_test(stub_core_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_core_pe_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_files_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_device_path_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_core_efivars_test.cpp
          ${VELMORN_TOP}/src/boot/pe.cpp
          ${VELMORN_TOP}/src/boot/file-util.cpp
          ${VELMORN_TOP}/src/boot/device-path-util.cpp
          ${VELMORN_TOP}/src/boot/efivars.cpp
          ${VELMORN_STUB_TEXT_SOURCES}
  LIBS simfw)

velmorn_unit_test(stub_entry_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_core_stub_test.cpp
          ${VELMORN_STUB_SOURCES}
  LIBS simfw)
