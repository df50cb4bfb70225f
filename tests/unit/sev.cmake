# The SEV, SEV-ES and SEV-SNP guest support against a fake hypervisor:
# detection, the cc_blob and SNP CPUID table, the GHCB MSR protocol, page
# validation and page-state changes, the boot GHCB and the feature check.
velmorn_unit_test(sev_test
  SOURCES ${VELMORN_TOP}/tests/unit/sev_test.cpp ${KOVIX_SEV_SOURCES})
