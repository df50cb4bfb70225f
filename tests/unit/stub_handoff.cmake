# The stub's kernel hand-off (road choice, LoadImage road with the LoadFile2
# initrd, handover road, security override) and the initrd it assembles
# (cpio writer, side-car and embedded archives, joining), with run's clean-up,
# on the simulated firmware. The whole stub is linked: run calls every part.
velmorn_unit_test(stub_handoff_test
  SOURCES ${VELMORN_TOP}/tests/unit/stub_handoff_cpio_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_handoff_kovix_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_handoff_run_test.cpp
          ${VELMORN_TOP}/tests/unit/stub_handoff_support.cpp
          ${VELMORN_STUB_SOURCES}
  LIBS simfw)

# Writes the stub's archives for tests/boot/test_stub_cpio.py (GNU cpio).
add_executable(stub_cpio_tool ${VELMORN_TOP}/tests/unit/stub_cpio_tool.cpp ${VELMORN_STUB_SOURCES})
target_compile_options(stub_cpio_tool PRIVATE ${VELMORN_SAN})
target_link_options(stub_cpio_tool PRIVATE ${VELMORN_SAN})
target_link_libraries(stub_cpio_tool PRIVATE simfw)
