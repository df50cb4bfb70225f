# Randomised placement, boot entropy and the processor-feature record.
velmorn_unit_test(placement_test
  SOURCES ${VELMORN_TOP}/tests/unit/placement_test.cpp ${KOVIX_PLACEMENT_SOURCES})
