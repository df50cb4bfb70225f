# The instruction decoder on arbitrary bytes, and the #VC handler on arbitrary
# instructions and replies of a stand-in hypervisor.
velmorn_fuzz_target(insn_decoder
  SOURCES ${VELMORN_TOP}/tests/fuzz/insn_decoder_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp)

velmorn_fuzz_target(vc_handler
  SOURCES ${VELMORN_TOP}/tests/fuzz/vc_handler_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/vc-handler.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-console.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
          ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp)
