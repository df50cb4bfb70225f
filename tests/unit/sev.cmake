# The SEV, SEV-ES and SEV-SNP guest support against a fake hypervisor:
# detection, the cc_blob and SNP CPUID table, the GHCB MSR protocol, page
# validation and page-state changes, the boot GHCB and the feature check.
set(SEV_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/sev.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/vc-handler.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${VELMORN_TOP}/tests/unit/sev_support.cpp)

velmorn_unit_test(sev_test
  SOURCES ${VELMORN_TOP}/tests/unit/sev_test.cpp ${SEV_SOURCES})
