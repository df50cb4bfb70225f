# Randomised placement, boot entropy and the processor-feature record.
velmorn_unit_test(placement_test
  SOURCES ${VELMORN_TOP}/tests/unit/placement_test.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/kaslr.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp)
