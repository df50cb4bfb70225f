# The simulated firmware (static library simfw) that firmware-facing suites
# link, and its own self-test.
add_library(simfw STATIC
  ${VELMORN_TOP}/tests/unit/sim/sim-core.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-handles.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-vars.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-console.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-fs.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-measure.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-protocols.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-devices.cpp
  ${VELMORN_TOP}/tests/unit/sim/sim-32bit.cpp)
target_include_directories(simfw PUBLIC ${VELMORN_TOP}/tests/unit/sim)
target_compile_options(simfw PRIVATE ${VELMORN_SAN})
# SimHalt and Exit() unwind through the code under test; -ffreestanding
# drops the unwind tables that needs, so every suite linking simfw gets them.
target_compile_options(simfw INTERFACE -fasynchronous-unwind-tables)

velmorn_unit_test(sim_test
  SOURCES ${VELMORN_TOP}/tests/unit/sim_test.cpp ${VELMORN_TOP}/tests/unit/sim_halt_fixture.cpp
  LIBS simfw)
set_source_files_properties(${VELMORN_TOP}/tests/unit/sim_halt_fixture.cpp
  PROPERTIES COMPILE_OPTIONS "-ffreestanding;-fno-exceptions;-fno-rtti")
