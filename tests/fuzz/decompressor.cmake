# Fuzz targets of the decompressor: the unpacker's segment and relocation
# stage, the formatter, and the boot-protocol command-line scanners.
foreach(t relocate format cmdline)
  velmorn_fuzz_target(decompressor_${t}
    SOURCES ${VELMORN_TOP}/tests/fuzz/decompressor_${t}_fuzz.cpp ${KOVIX_DECOMPRESSOR_SOURCES}
            ${VELMORN_TOP}/tests/fuzz/decompressor_fuzz_support.cpp
    LIBS ${VELMORN_BUILD}/zstd/libzstd-decompress.a)
endforeach()
