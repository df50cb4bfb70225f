# The unaccepted-memory bitmap: pending-range acceptance and range recording
# over random tables and ranges.
velmorn_fuzz_target(unaccepted_bitmap
  SOURCES ${VELMORN_TOP}/tests/fuzz/unaccepted_bitmap_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/cc-guest/accept-memory.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/unaccepted-memory.cpp)
