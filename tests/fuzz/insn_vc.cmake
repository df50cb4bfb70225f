# The instruction decoder on arbitrary bytes, and the #VC handler on arbitrary
# instructions and replies of a faked hypervisor.
velmorn_fuzz_target(insn_decoder
  SOURCES ${VELMORN_TOP}/tests/fuzz/insn_decoder_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/cc-guest/insn-decoder.cpp)

velmorn_fuzz_target(vc_handler
  SOURCES ${VELMORN_TOP}/tests/fuzz/vc_handler_fuzz.cpp ${KOVIX_VC_HANDLER_SOURCES})
