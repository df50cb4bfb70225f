# The stub's kernel hand-off (road choice, LoadImage road with the LoadFile2
# initrd, handover road, security override) and the initrd it assembles
# (cpio writer, side-car and embedded archives, joining), with run's clean-up,
# on the simulated firmware. The whole stub is linked: run calls every part.
file(GLOB VELMORN_HANDOFF_STUB_SOURCES ${VELMORN_TOP}/src/boot/*.cpp ${VELMORN_TOP}/src/fundamental/*.cpp)
list(FILTER VELMORN_HANDOFF_STUB_SOURCES EXCLUDE REGEX "/mem-builtins\\.cpp$")
velmorn_unit_test(stub_handoff_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_handoff_cpio_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_handoff_kovix_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_handoff_run_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_handoff_support.cpp
          ${VELMORN_HANDOFF_STUB_SOURCES}
  LIBS simfw)

# A host tool that writes archives with the stub's cpio writer, for the boot
# tests that read them back with GNU cpio.
velmorn_unit_test(stub_cpio_tool
  SOURCES ${VELMORN_TOP}/tests/unit/stub_cpio_tool.cpp
          ${VELMORN_HANDOFF_STUB_SOURCES}
  LIBS simfw)
