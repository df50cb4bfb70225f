# The decompressor: unpacker and boot heap on packed fixtures (zstd from the
# build's own freestanding library), string, number and command-line routines,
# the boot console and stops, and the machine code of the image's objects.
velmorn_unit_test(decompressor_test
  SOURCES ${VELMORN_TOP}/tests/unit/decompressor_unpack_test.cpp
          ${VELMORN_TOP}/tests/unit/decompressor_string_test.cpp
          ${VELMORN_TOP}/tests/unit/decompressor_console_test.cpp
          ${KOVIX_DECOMPRESSOR_SOURCES}
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp
  LIBS ${VELMORN_BUILD}/zstd/libzstd-decompress.a)

velmorn_unit_test(image_objects_test
  SOURCES ${VELMORN_TOP}/tests/unit/decompressor_objects_test.cpp
  FLAGS -DVELMORN_BUILD_DIR="${VELMORN_BUILD}")
