# The unaccepted-memory bitmap: pending-range acceptance and range recording
# over random tables and ranges.
kovix_modules(UNACCEPTED_BITMAP_FUZZ_SOURCES cc-guest/accept-memory efi-stub/unaccepted-memory)
velmorn_fuzz_target(unaccepted_bitmap
  SOURCES ${VELMORN_TOP}/tests/fuzz/unaccepted_bitmap_fuzz.cpp ${UNACCEPTED_BITMAP_FUZZ_SOURCES})
