# The x86 instruction decoder over byte buffers and the #VC handler that
# serves CPUID, port I/O and the time-stamp reads through a recording GHCB.
velmorn_unit_test(insn_decoder_test
  SOURCES ${VELMORN_TOP}/tests/unit/insn_decoder_test.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp)

velmorn_unit_test(vc_handler_test
  SOURCES ${VELMORN_TOP}/tests/unit/vc_handler_test.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/vc-handler.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-console.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp)
