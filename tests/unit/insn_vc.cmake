# The x86 instruction decoder over byte buffers and the #VC handler that
# serves CPUID, port I/O and the time-stamp reads through a recording GHCB.
kovix_modules(INSN_DECODER_SOURCES cc-guest/insn-decoder)
velmorn_unit_test(insn_decoder_test
  SOURCES ${VELMORN_TOP}/tests/unit/insn_decoder_test.cpp ${INSN_DECODER_SOURCES})

velmorn_unit_test(vc_handler_test
  SOURCES ${VELMORN_TOP}/tests/unit/vc_handler_test.cpp
          ${KOVIX_VC_HANDLER_SOURCES}
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp)
