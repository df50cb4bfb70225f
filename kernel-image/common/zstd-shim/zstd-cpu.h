/* zstd's processor-feature reader (lib/common/cpu.h) as kovix provides it.
 * mk/zstd.mk forces this header in ahead of every zstd source (-include); it
 * takes cpu.h's include guard, so zstd's own reader and its CPUID
 * instructions are never compiled. zstd asks once per decompression context,
 * to choose its BMI2 loops (ZSTD_cpuSupportsBmi2), and the answer is the
 * decompressor's feature record (cpu-features.cpp): its CPUID is the one the
 * rest of the image uses, served in an SEV-ES/SNP guest by our #VC handlers
 * (from the SNP CPUID table) or the firmware's, and reading only leaves that a
 * TDX guest gets answered without a #VE. */
#ifndef ZSTD_COMMON_CPU_H
#define ZSTD_COMMON_CPU_H

/* One 32-bit word of the feature record, detected first when not yet loaded. */
unsigned cpu_feature_word(unsigned word);

typedef struct {
  unsigned f1c; /* CPUID 1 ECX */
  unsigned f1d; /* CPUID 1 EDX */
  unsigned f7b; /* CPUID 7.0 EBX */
  unsigned f7c; /* CPUID 7.0 ECX */
} ZSTD_cpuid_t;

/* The record's word numbers for these registers (cpu-features.h). */
static inline ZSTD_cpuid_t ZSTD_cpuid(void) {
  ZSTD_cpuid_t c = {cpu_feature_word(4), cpu_feature_word(0), cpu_feature_word(9),
                    cpu_feature_word(16)};
  return c;
}

/* The two questions zstd's decoder asks. */
static inline int ZSTD_cpuid_bmi1(ZSTD_cpuid_t c) { return (c.f7b >> 3) & 1; }
static inline int ZSTD_cpuid_bmi2(ZSTD_cpuid_t c) { return (c.f7b >> 8) & 1; }

#endif
