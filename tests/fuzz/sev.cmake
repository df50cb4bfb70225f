# The SNP CPUID table and cc_blob parsing over arbitrary bytes.
velmorn_fuzz_target(sev_cpuid_table
  SOURCES ${VELMORN_TOP}/tests/fuzz/sev_cpuid_table_fuzz.cpp ${KOVIX_SEV_SOURCES})
