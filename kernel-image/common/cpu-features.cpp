// CPUID and the floating-point probe that fill the processor-feature record,
// and the default (real instruction) forms of the CPU operations.
#include "kernel-image/common/cpu-features.h"

cpu_feature_record cpu_features;

namespace {

cpuid_regs real_cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_regs r;
  asm volatile("cpuid"
               : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf));
  return r;
}

bool real_fpu_present() {
  uint64_t cr0;
  asm volatile("mov %%cr0, %0" : "=r"(cr0));
  if (cr0 & (8 | 4)) {  // TS, EM
    cr0 &= ~uint64_t{8 | 4};
    asm volatile("mov %0, %%cr0" : : "r"(cr0));
  }
  uint16_t status = 0xFFFF, control = 0xFFFF;
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(status), "+m"(control));
  return status == 0 && (control & 0x103F) == 0x3F;
}

bool real_rdrand(uint64_t *value) {
  unsigned char ok;
  uint64_t v;
  asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
  if (ok) *value = v;
  return ok;
}

uint64_t real_rdtsc() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return uint64_t{hi} << 32 | lo;
}

}  // namespace

// Zero in the image (it runs without relocations, so no pointers in data):
// a null member means the real instruction.
boot_cpu_operations boot_cpu_ops;

cpuid_regs cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
  return boot_cpu_ops.cpuid ? boot_cpu_ops.cpuid(leaf, subleaf) : real_cpuid(leaf, subleaf);
}
bool cpu_fpu_present() {
  return boot_cpu_ops.fpu_present ? boot_cpu_ops.fpu_present() : real_fpu_present();
}
bool cpu_rdrand(uint64_t *value) {
  return boot_cpu_ops.rdrand ? boot_cpu_ops.rdrand(value) : real_rdrand(value);
}
uint64_t cpu_rdtsc() { return boot_cpu_ops.rdtsc ? boot_cpu_ops.rdtsc() : real_rdtsc(); }

extern "C" void detect_cpu_features() {
  cpu_features = cpu_feature_record{};
  cpu_features.loaded = true;
  if (cpu_fpu_present()) cpu_features.words[0] |= 1u << (X86_FEATURE_FPU % 32);

  cpuid_regs r = cpu_cpuid(0, 0);
  uint32_t max_leaf = r.eax;
  cpu_features.vendor[0] = r.ebx;
  cpu_features.vendor[1] = r.edx;
  cpu_features.vendor[2] = r.ecx;
  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    r = cpu_cpuid(1, 0);
    cpu_features.words[0] = r.edx;
    cpu_features.words[4] = r.ecx;
    int family = (r.eax >> 8) & 0xF;
    int model = (r.eax >> 4) & 0xF;
    if (family >= 6) model += ((r.eax >> 16) & 0xF) << 4;
    cpu_features.level = family;
    cpu_features.family = family;
    cpu_features.model = model;
  }
  if (max_leaf >= 7) {
    r = cpu_cpuid(7, 0);
    cpu_features.words[9] = r.ebx;
    cpu_features.words[16] = r.ecx;
  }

  // Leaf 0x80000001 is read only when 0x80000000 says it exists.
  uint32_t max_ext = cpu_cpuid(0x80000000, 0).eax;
  if (max_ext >= 0x80000001 && max_ext <= 0x8000FFFF) {
    r = cpu_cpuid(0x80000001, 0);
    cpu_features.words[6] = r.ecx;
    cpu_features.words[1] = r.edx;
  }
}

extern "C" void ensure_cpu_features() {
  if (!cpu_features.loaded) detect_cpu_features();
}

extern "C" bool cpu_has_feature(uint32_t feature) {
  if (!cpu_features.loaded) detect_cpu_features();
  if (feature / 32 >= CPU_FEATURE_WORDS) return false;
  return (cpu_features.words[feature / 32] >> (feature % 32)) & 1;
}

// Called when the zstd decoder makes its context, on both roads after the
// exception handlers that serve CPUID in a confidential guest are in place;
// a boot without placement ("nokaslr") has not detected yet.
extern "C" uint32_t cpu_feature_word(uint32_t word) {
  if (!cpu_features.loaded) detect_cpu_features();
  return word < CPU_FEATURE_WORDS ? cpu_features.words[word] : 0;
}

extern "C" void query_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx,
                            uint32_t *ecx, uint32_t *edx) {
  cpuid_regs r = cpu_cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}
