# The placement's memory-option scan and slot choice on any command line.
velmorn_fuzz_target(placement
  SOURCES ${VELMORN_TOP}/tests/fuzz/placement_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/kaslr.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp)
