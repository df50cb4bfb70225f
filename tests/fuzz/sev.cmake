# The SNP CPUID table and cc_blob parsing over arbitrary bytes.
velmorn_fuzz_target(sev_cpuid_table
  SOURCES ${VELMORN_TOP}/tests/fuzz/sev_cpuid_table_fuzz.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/sev.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/vc-handler.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
          ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
          ${VELMORN_TOP}/tests/unit/sev_support.cpp)
