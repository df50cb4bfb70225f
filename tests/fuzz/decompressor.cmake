# Fuzz targets of the decompressor: the unpacker's segment and relocation
# stage, the formatter, and the boot-protocol command-line scanners.
set(DECOMPRESSOR_FUZZ_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/unpack.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-console.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp
  ${VELMORN_TOP}/tests/fuzz/decompressor_fuzz_support.cpp)

velmorn_fuzz_target(decompressor_relocate
  SOURCES ${VELMORN_TOP}/tests/fuzz/decompressor_relocate_fuzz.cpp ${DECOMPRESSOR_FUZZ_SOURCES}
  LIBS ${VELMORN_BUILD}/zstd/libzstd-decompress.a)
velmorn_fuzz_target(decompressor_format
  SOURCES ${VELMORN_TOP}/tests/fuzz/decompressor_format_fuzz.cpp ${DECOMPRESSOR_FUZZ_SOURCES}
  LIBS ${VELMORN_BUILD}/zstd/libzstd-decompress.a)
velmorn_fuzz_target(decompressor_cmdline
  SOURCES ${VELMORN_TOP}/tests/fuzz/decompressor_cmdline_fuzz.cpp ${DECOMPRESSOR_FUZZ_SOURCES}
  LIBS ${VELMORN_BUILD}/zstd/libzstd-decompress.a)
