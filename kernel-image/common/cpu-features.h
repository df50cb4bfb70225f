// The processor-feature record of the kernel image and its CPUID reader,
// shared by the placement entropy, the #VC handler and TDX detection. The
// instructions go through `boot_cpu_ops` so host tests can stand in for them.
#pragma once

#include <stdint.h>

constexpr int CPU_FEATURE_WORDS = 22;

struct cpu_feature_record {
  uint32_t vendor[3];  // CPUID 0: EBX, EDX, ECX
  int level;           // CPUID 1 family
  int family;
  int model;  // with the extended model for family 6 and above
  uint32_t words[CPU_FEATURE_WORDS];
  bool loaded;
};

extern "C" cpu_feature_record cpu_features;

// Feature numbers: word x 32 + bit.
constexpr uint32_t X86_FEATURE_FPU = 0 * 32 + 0;
constexpr uint32_t X86_FEATURE_TSC = 0 * 32 + 4;
constexpr uint32_t X86_FEATURE_RDRAND = 4 * 32 + 30;
constexpr uint32_t X86_FEATURE_BMI1 = 9 * 32 + 3;  // word 9: CPUID 7.0 EBX
constexpr uint32_t X86_FEATURE_BMI2 = 9 * 32 + 8;
constexpr uint32_t X86_FEATURE_ERMS = 9 * 32 + 9;  // fast rep movsb/stosb

struct cpuid_regs {
  uint32_t eax, ebx, ecx, edx;
};

// The instructions behind the record and the entropy mixer; a null member
// (the image's state) means the real instruction.
struct boot_cpu_operations {
  cpuid_regs (*cpuid)(uint32_t leaf, uint32_t subleaf);
  // Clears CR0.TS/EM when set, FNINIT, and reports whether the status word
  // read back 0 and the control word masked with 0x103F read back 0x3F.
  bool (*fpu_present)();
  bool (*rdrand)(uint64_t *value);  // false when the instruction failed
  uint64_t (*rdtsc)();
};
extern "C" boot_cpu_operations boot_cpu_ops;

// The operations through boot_cpu_ops.
cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf);
bool cpu_fpu_present();
bool cpu_rdrand(uint64_t *value);
uint64_t cpu_rdtsc();

// Fills cpu_features from scratch.
extern "C" void detect_cpu_features();
// Detects unless the record is loaded.
extern "C" void ensure_cpu_features();
// Detects first when the record is not loaded.
extern "C" bool cpu_has_feature(uint32_t feature);
extern "C" void query_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx,
                            uint32_t *ecx, uint32_t *edx);
// One word of the record (0 past its end), detecting first when not loaded:
// the zstd decoder's question about the processor (zstd-shim/zstd-cpu.h).
extern "C" uint32_t cpu_feature_word(uint32_t word);
