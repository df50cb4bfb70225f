# The placement's memory-option scan and slot choice on any command line.
velmorn_fuzz_target(placement
  SOURCES ${VELMORN_TOP}/tests/fuzz/placement_fuzz.cpp ${KOVIX_PLACEMENT_SOURCES})
