// SMBIOS structure lookup and string reading over the firmware's table, and
// the confidential-VM test from CPUID and the SEV status register. Every
// walk here is bounded by the table's size: firmware tables may be
// truncated, and a bad length must not send us past their end.
#include "src/boot/smbios.h"

#include "src/boot/firmware-tables.h"
#include "src/boot/log.h"
#include "src/boot/util.h"

// --- SMBIOS ------------------------------------------------------------------------

// The structure table from the SMBIOS 3 entry point, else the SMBIOS 2
// one. Checksums are not looked at; an entry point longer than its version
// defines is not one we understand.
static bool smbios_locate_table(const uint8_t **ret_table, size_t *ret_size) {
  const auto *ep3 =
      (const SMBIOS_TABLE_3_0_ENTRY_POINT *)find_configuration_table(&SMBIOS3_TABLE_GUID);
  if (ep3 && efi_memcmp(ep3->AnchorString, "_SM3_", 5) == 0 &&
      ep3->EntryPointLength <= sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)) {
    *ret_table = (const uint8_t *)(uintptr_t)ep3->TableAddress;
    *ret_size = ep3->TableMaximumSize;
    return true;
  }

  const auto *ep = (const SMBIOS_TABLE_ENTRY_POINT *)find_configuration_table(&SMBIOS_TABLE_GUID);
  if (ep && efi_memcmp(ep->AnchorString, "_SM_", 4) == 0 &&
      ep->EntryPointLength <= sizeof(SMBIOS_TABLE_ENTRY_POINT)) {
    *ret_table = (const uint8_t *)(uintptr_t)ep->TableAddress;
    *ret_size = ep->TableLength;
    return true;
  }
  return false;
}

static size_t bounded_strlen(const uint8_t *p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) n++;
  return n;
}

// Moves past one string set; false when it does not end inside the table.
static bool skip_string_set(const uint8_t **p, size_t *size) {
  // Fewer than two bytes cannot hold even the empty set.
  if (*size < 2) return false;
  if ((*p)[0] == 0 && (*p)[1] == 0) {
    *p += 2;
    *size -= 2;
    return true;
  }

  for (bool first = true;; first = false) {
    size_t n = bounded_strlen(*p, *size);
    if (n == *size) return false;  // no NUL before the table's end
    if (n == 0 && !first) {
      // The empty string that closes the set.
      *p += 1;
      *size -= 1;
      return true;
    }
    *p += n + 1;
    *size -= n + 1;
    if (*size == 0) return false;
  }
}

const SmbiosHeader *smbios_find_in_table(const uint8_t *p, size_t size, uint8_t type,
                                         size_t min_length, size_t *ret_left) {
  if (ret_left) *ret_left = 0;
  if (!p) return nullptr;

  while (size > 3) {
    const auto *h = (const SmbiosHeader *)p;
    if (h->type == SMBIOS_TYPE_END_OF_TABLE) return nullptr;
    if (h->length > size) return nullptr;
    if (h->type == type) {
      // Only the first structure of a type counts.
      if (h->length < min_length) return nullptr;
      if (ret_left) *ret_left = size;
      return h;
    }

    p += h->length;
    size -= h->length;
    if (!skip_string_set(&p, &size)) return nullptr;
  }
  return nullptr;
}

const SmbiosHeader *smbios_get_table_by_type(uint8_t type, size_t min_length, size_t *ret_left) {
  const uint8_t *table;
  size_t size;
  if (!smbios_locate_table(&table, &size)) {
    if (ret_left) *ret_left = 0;
    return nullptr;
  }
  return smbios_find_in_table(table, size, type, min_length, ret_left);
}

const char *smbios_get_string(const SmbiosHeader *header, uint8_t n, size_t left) {
  ASSERT(header);
  ASSERT(left >= header->length);

  if (n == 0) return nullptr;

  const uint8_t *p = (const uint8_t *)header + header->length;
  size_t size = left - header->length;
  for (unsigned i = 1; size > 0; i++) {
    size_t len = bounded_strlen(p, size);
    if (len == size || len == 0) return nullptr;  // unterminated, or the end of the set
    if (i == n) return (const char *)p;
    p += len + 1;
    size -= len + 1;
  }
  return nullptr;
}

// --- Confidential-VM detection ------------------------------------------------------

static void cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                      uint32_t *edx) {
  uint32_t a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

static uint64_t cpu_rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (uint64_t)hi << 32 | lo;
}

static const CpuAccess cpu_access_native = {cpu_cpuid, cpu_rdmsr};
const CpuAccess *cpu_access = &cpu_access_native;

struct CpuidRegs {
  uint32_t eax, ebx, ecx, edx;
};

static CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  CpuidRegs r;
  cpu_access->cpuid(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
  return r;
}

// The 12 bytes of three registers in the given order, each little-endian.
static bool regs_spell(uint32_t a, uint32_t b, uint32_t c, const char text[12]) {
  uint32_t words[3] = {a, b, c};
  return efi_memcmp(words, text, 12) == 0;
}

inline constexpr uint32_t CPUID_HYPERVISOR_PRESENT = UINT32_C(1) << 31;  // leaf 1, ECX
inline constexpr uint32_t CPUID_AMD_SEV = UINT32_C(1) << 1;              // 0x8000001F, EAX
inline constexpr uint32_t MSR_AMD64_SEV_STATUS = 0xC0010131;
inline constexpr uint64_t SEV_STATUS_ACTIVE_BITS = 0x7;      // SEV, SEV-ES, SEV-SNP
inline constexpr uint32_t HV_ISOLATION = UINT32_C(1) << 22;  // 0x40000003, EBX
inline constexpr uint32_t HV_CPU_MANAGEMENT = UINT32_C(1) << 12;

bool hyperv_isolation_type_is(uint32_t type) {
  CpuidRegs r = cpuid(0x40000000);
  if (r.eax < 0x40000005 || r.eax > 0x4000FFFF || !regs_spell(r.ebx, r.ecx, r.edx, "Microsoft Hv"))
    return false;

  r = cpuid(0x40000003);
  if (!(r.ebx & HV_ISOLATION) || (r.ebx & HV_CPU_MANAGEMENT)) return false;

  r = cpuid(0x4000000C);
  return (r.ebx & 0xF) == type;
}

bool running_in_confidential_vm(void) {
  CpuidRegs vendor = cpuid(0);
  if (vendor.eax == 0) return false;
  if (!(cpuid(1).ecx & CPUID_HYPERVISOR_PRESENT)) return false;

  if (regs_spell(vendor.ebx, vendor.edx, vendor.ecx, "AuthenticAMD")) {
    if (cpuid(0x80000000).eax < 0x8000001F) return false;
    if (cpuid(0x8000001F).eax & CPUID_AMD_SEV)
      return (cpu_access->rdmsr(MSR_AMD64_SEV_STATUS) & SEV_STATUS_ACTIVE_BITS) != 0;
    return hyperv_isolation_type_is(2);
  }

  if (regs_spell(vendor.ebx, vendor.edx, vendor.ecx, "GenuineIntel")) {
    if (vendor.eax < 0x21) return false;
    CpuidRegs tdx = cpuid(0x21, 0);
    if (regs_spell(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    ")) return true;
    return hyperv_isolation_type_is(3);
  }

  return false;
}
