# The instruction decoder on arbitrary bytes, and the #VC handler on arbitrary
# instructions and replies of a faked hypervisor.
kovix_modules(INSN_DECODER_FUZZ_SOURCES cc-guest/insn-decoder)
velmorn_fuzz_target(insn_decoder
  SOURCES ${VELMORN_TOP}/tests/fuzz/insn_decoder_fuzz.cpp ${INSN_DECODER_FUZZ_SOURCES})

velmorn_fuzz_target(vc_handler
  SOURCES ${VELMORN_TOP}/tests/fuzz/vc_handler_fuzz.cpp ${KOVIX_VC_HANDLER_SOURCES})
