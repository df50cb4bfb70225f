// The SEV guest side of the decompressor and the EFI stub's hand-over: what
// the hypervisor is told and asked through the GHCB MSR, the SNP CPUID table
// the firmware left in the cc_blob, page validation, and the boot GHCB page.
// Every privileged instruction goes through sev_machine_ops.

#include "kernel-image/cc-guest/sev.h"

#include "efi/velmorn-guids.h"
#include "kernel-image/cc-guest/insn-decoder.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-efi.h"
#include "kernel-image/common/boot-errno.h"
#include "kernel-image/common/paging-cpu.h"
#include "kernel-image/common/phys-mem.h"

extern "C" {
// The head and detect_and_enable_sev read and write these before the
// zero-filled data is cleared (it holds whatever the loader left there): all
// of them live in initialised data.
#define SEV_EARLY __attribute__((section(".data")))
SEV_EARLY sev_machine_operations sev_machine_ops = {};
SEV_EARLY uint64_t sev_status = 0;
SEV_EARLY uint16_t ghcb_protocol_version = 0;
SEV_EARLY uint8_t *boot_ghcb_pointer = nullptr;
SEV_EARLY uint8_t running_vmpl = 0;
SEV_EARLY uint64_t svsm_calling_area = 0;
SEV_EARLY uint8_t validate_touch_needed = 0;
SEV_EARLY uint8_t snp_guest_known = 0;
SEV_EARLY snp_cpuid_page snp_cpuid_table = {};
SEV_EARLY uint32_t snp_cpuid_max_standard = 0;
SEV_EARLY uint32_t snp_cpuid_max_hypervisor = 0;
SEV_EARLY uint32_t snp_cpuid_max_extended = 0;
SEV_EARLY uint64_t encryption_check_word = 0;
SEV_EARLY uint64_t sev_cc_blob_address = 0;
SEV_EARLY uint64_t sev_cpuid_page_address = 0;
SEV_EARLY uint64_t sev_cpuid_page_length = 0;
__attribute__((section(".data.boot_early"))) uint64_t encryption_mask = 0;
// Only touched once the image runs from its final place: zero-filled data.
alignas(4096) uint8_t boot_ghcb_page[4096];
}

namespace {

constexpr uint64_t CR4_PGE = 1u << 7;
constexpr uint64_t CR4_OSXSAVE = 1u << 18;
constexpr uint64_t CR4_PKE = 1u << 22;

// ---- the machine -----------------------------------------------------------------

cpuid_regs machine_cpuid(uint32_t leaf, uint32_t subleaf) {
  if (sev_machine_ops.cpuid) return sev_machine_ops.cpuid(leaf, subleaf);
  cpuid_regs r = {};
#if !defined(VELMORN_HOST)
  asm volatile("cpuid"
               : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf));
#else
  (void)leaf, (void)subleaf;
#endif
  return r;
}

uint64_t machine_rdmsr(uint32_t msr) {
  if (sev_machine_ops.rdmsr) return sev_machine_ops.rdmsr(msr);
  uint32_t lo = 0, hi = 0;
#if !defined(VELMORN_HOST)
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
#else
  (void)msr;
#endif
  return ((uint64_t)hi << 32) | lo;
}

void machine_wrmsr(uint32_t msr, uint64_t value) {
  if (sev_machine_ops.wrmsr) return sev_machine_ops.wrmsr(msr, value);
#if !defined(VELMORN_HOST)
  asm volatile("wrmsr" ::"c"(msr), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)) : "memory");
#else
  (void)msr, (void)value;
#endif
}

void machine_vmgexit() {
  if (sev_machine_ops.vmgexit) return sev_machine_ops.vmgexit();
#if !defined(VELMORN_HOST)
  asm volatile("rep; vmmcall" ::: "memory");
#endif
}

int machine_pvalidate(uint64_t va, bool large, bool validate, bool *no_change) {
  if (sev_machine_ops.pvalidate) return sev_machine_ops.pvalidate(va, large, validate, no_change);
  int rc = 0;
  bool carry = false;
#if !defined(VELMORN_HOST)
  asm volatile(
      ".byte 0xF2, 0x0F, 0x01, 0xFF\n\t"  // PVALIDATE
      "setc %1"
      : "=a"(rc), "=qm"(carry)
      : "a"(va), "c"((uint64_t)large), "d"((uint64_t)validate)
      : "memory", "cc");
#else
  (void)va, (void)large, (void)validate;
#endif
  *no_change = carry;
  return rc;
}

int machine_rmpadjust(uint64_t va, bool large, uint64_t attributes) {
  if (sev_machine_ops.rmpadjust) return sev_machine_ops.rmpadjust(va, large, attributes);
  int rc = 0;
#if !defined(VELMORN_HOST)
  asm volatile(".byte 0xF3, 0x0F, 0x01, 0xFE"  // RMPADJUST
               : "=a"(rc)
               : "a"(va), "c"((uint64_t)large), "d"(attributes)
               : "memory", "cc");
#else
  (void)va, (void)large, (void)attributes;
  rc = 1;  // a host has no RMP: as if not at VMPL 0
#endif
  return rc;
}

void machine_svsm_exit(svsm_call_record *record) {
  if (sev_machine_ops.svsm_exit) return sev_machine_ops.svsm_exit(record);
#if !defined(VELMORN_HOST)
  register uint64_t r8 asm("r8") = record->r8;
  register uint64_t r9 asm("r9") = record->r9;
  uint64_t rax = record->rax, rcx = record->rcx, rdx = record->rdx;
  asm volatile("rep; vmmcall" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9) : : "memory");
  record->rax_out = rax;
  record->rcx_out = rcx;
  record->rdx_out = rdx;
  record->r8_out = r8;
  record->r9_out = r9;
#endif
}

uint64_t machine_read_cr4() {
  if (sev_machine_ops.read_cr4) return sev_machine_ops.read_cr4();
  uint64_t v = 0;
#if !defined(VELMORN_HOST)
  asm volatile("mov %%cr4, %0" : "=r"(v));
#endif
  return v;
}

void machine_write_cr4(uint64_t v) {
  if (sev_machine_ops.write_cr4) return sev_machine_ops.write_cr4(v);
#if !defined(VELMORN_HOST)
  asm volatile("mov %0, %%cr4" ::"r"(v) : "memory");
#else
  (void)v;
#endif
}

uint64_t machine_xgetbv0() {
  if (sev_machine_ops.xgetbv0) return sev_machine_ops.xgetbv0();
  uint32_t lo = 0, hi = 0;
#if !defined(VELMORN_HOST)
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
#endif
  return ((uint64_t)hi << 32) | lo;
}

// RDRAND, retried until it succeeds.
uint64_t machine_random_word() {
  uint64_t v = 0;
  if (sev_machine_ops.rdrand) {
    while (!sev_machine_ops.rdrand(&v)) {
    }
    return v;
  }
#if !defined(VELMORN_HOST)
  bool ok;
  do asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
  while (!ok);
#endif
  return v;
}

[[noreturn]] void machine_halt() {
  for (;;) {
    if (sev_machine_ops.halt) sev_machine_ops.halt();
#if !defined(VELMORN_HOST)
    asm volatile("hlt");
#else
    __builtin_trap();
#endif
  }
}

// Interrupts off around an SVSM call; returns whether they were on.
bool interrupts_off() {
#if !defined(VELMORN_HOST)
  uint64_t flags;
  asm volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
  return flags & (1u << 9);
#else
  return false;
#endif
}

void interrupts_restore(bool on) {
#if !defined(VELMORN_HOST)
  if (on) asm volatile("sti" ::: "memory");
#else
  (void)on;
#endif
}

// ---- small pieces ------------------------------------------------------------------

// CPUID reports leaf 0x8000001F with the SEV bit; `ebx` receives its EBX.
bool cpuid_reports_sev(uint32_t *ebx) {
  if (machine_cpuid(0x80000000, 0).eax < CPUID_SEV_LEAF) return false;
  cpuid_regs r = machine_cpuid(CPUID_SEV_LEAF, 0);
  if (!(r.eax & CPUID_SEV_BIT)) return false;
  validate_touch_needed = !(r.ebx & CPUID_COHERENCY_ENFORCED);
  if (ebx) *ebx = r.ebx;
  return true;
}

// One page-state change request through the MSR protocol, the previous
// GHCB MSR value put back afterwards; a refusal ends the guest.
void page_state_change(uint64_t pa, uint64_t operation) {
  uint64_t saved = machine_rdmsr(MSR_GHCB);
  machine_wrmsr(MSR_GHCB, (pa & 0x000FFFFFFFFFF000ull) | (operation << 52) | GHCB_MSR_PSC_REQ);
  machine_vmgexit();
  uint64_t response = machine_rdmsr(MSR_GHCB);
  if ((response & 0xFFF) != GHCB_MSR_PSC_RESP || (response >> 32) != 0)
    request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_PAGE_STATE);
  machine_wrmsr(MSR_GHCB, saved);
}

void put_u32(uint64_t address, uint32_t value) {
  __builtin_memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), &value, sizeof value);
}
void put_u64(uint64_t address, uint64_t value) {
  __builtin_memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), &value, sizeof value);
}
volatile uint8_t *byte_at(uint64_t address) {
  return reinterpret_cast<volatile uint8_t *>(static_cast<uintptr_t>(address));
}

uint32_t table_count() {
  return snp_cpuid_table.count < SNP_CPUID_MAX_ENTRIES ? snp_cpuid_table.count
                                                       : SNP_CPUID_MAX_ENTRIES;
}

bool is_xsave_size_lookup(uint32_t leaf, uint32_t subleaf) { return leaf == 0xD && subleaf <= 1; }

bool entry_matches(const snp_cpuid_entry &e, const cpuid_leaf_record *record) {
  if (e.leaf != record->leaf) return false;
  if (cpuid_leaf_has_subleaves(record->leaf) && e.subleaf != record->subleaf) return false;
  if (is_xsave_size_lookup(record->leaf, record->subleaf) &&
      ((e.xcr0_in & ~2ull) != 1 || e.xss_in != 0))
    return false;
  return true;
}

bool leaf_covered(uint32_t leaf) {
  return leaf <= snp_cpuid_max_standard ||
         (leaf >= 0x40000000 && leaf <= snp_cpuid_max_hypervisor) ||
         (leaf >= 0x80000000 && leaf <= snp_cpuid_max_extended);
}

// EBX of leaf 0xD subleaf 0/1: the XSAVE area size for the enabled features.
int fix_xsave_size(cpuid_leaf_record *record) {
  uint64_t enabled = (machine_read_cr4() & CR4_OSXSAVE) ? machine_xgetbv0() : 1;
  bool compacted = false;
  if (record->subleaf == 1) {
    if (record->eax & (1u << 3)) {
      enabled |= machine_rdmsr(MSR_XSS);
      compacted = true;
    } else if (record->eax & (1u << 1)) {
      compacted = true;
    } else {
      return BOOT_EINVAL;
    }
  }
  uint64_t size = 576, counted = 0;
  for (uint32_t i = 0; i < table_count(); i++) {
    const snp_cpuid_entry &e = snp_cpuid_table.entries[i];
    if (e.leaf != 0xD || e.subleaf < 2 || e.subleaf > 63) continue;
    uint64_t bit = 1ull << e.subleaf;
    if (!(enabled & bit) || (counted & bit)) continue;
    counted |= bit;
    if (compacted) {
      size += e.eax;
    } else if ((uint64_t)e.eax + e.ebx > size) {
      size = (uint64_t)e.eax + e.ebx;
    }
  }
  if (counted != (enabled & ~3ull)) return BOOT_EINVAL;
  record->ebx = (uint32_t)size;
  return 0;
}

int apply_fixups(cpuid_fetch_callback fetch, void *context, cpuid_leaf_record *record) {
  cpuid_leaf_record live = *record;
  switch (record->leaf) {
    case 1:
      fetch(context, &live);
      record->ebx = (record->ebx & 0x00FFFFFF) | (live.ebx & 0xFF000000);
      record->edx = (record->edx & ~(1u << 9)) | (live.edx & (1u << 9));
      if (machine_read_cr4() & CR4_OSXSAVE) record->ecx |= 1u << 27;
      break;
    case 7:
      if (machine_read_cr4() & CR4_PKE)
        record->ecx |= 1u << 4;
      else
        record->ecx &= ~(1u << 4);
      break;
    case 0xB:
      live.subleaf = 0;
      fetch(context, &live);
      record->edx = live.edx;
      break;
    case 0xD:
      if (record->subleaf <= 1) return fix_xsave_size(record);
      break;
    case 0x8000001E:
      fetch(context, &live);
      record->eax = live.eax;
      record->ebx = (record->ebx & ~0xFFu) | (live.ebx & 0xFF);
      record->ecx = (record->ecx & ~0xFFu) | (live.ecx & 0xFF);
      break;
    default:
      break;
  }
  return 0;
}

// The first-stage sanity checks of a CPUID answer: a hypervisor that hides
// the SEV leaf is lying about the guest it runs.
bool cpuid_answer_plausible(uint32_t leaf, uint32_t eax) {
  if (leaf == 0x80000000 && eax < CPUID_SEV_LEAF) return false;
  if (leaf == CPUID_SEV_LEAF && !(eax & CPUID_SEV_BIT)) return false;
  return true;
}

// Under an SVSM: the secrets page gives its calling area and our VMPL.
void take_svsm_from_secrets(const void *blob) {
  uint64_t secrets = phys_u64(blob, CC_BLOB_SECRETS_ADDRESS);
  uint32_t length = phys_u32(blob, CC_BLOB_SECRETS_LENGTH);
  const void *page = secrets && length == 0x1000 ? phys_map(secrets, 0x1000) : nullptr;
  if (!page) request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_SECRETS_PAGE);
  if (phys_u64(page, SECRETS_SVSM_SIZE) == 0)
    request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_SVSM_SIZE);
  uint8_t vmpl = static_cast<const uint8_t *>(page)[SECRETS_SVSM_GUEST_VMPL];
  if (vmpl == 0) request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_SVSM_VMPL);
  uint64_t area = phys_u64(page, SECRETS_SVSM_CALLING_AREA);
  if (area & 0xFFF) request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_SVSM_CALLING_AREA);
  running_vmpl = vmpl;
  svsm_calling_area = area;
  for (uint32_t i = 0; i < table_count(); i++)
    if (snp_cpuid_table.entries[i].leaf == CPUID_SEV_LEAF)
      snp_cpuid_table.entries[i].eax |= CPUID_SVSM_PRESENT;
}

[[noreturn]] void encryption_check_failed() {
#if !defined(VELMORN_HOST)
  if (!sev_machine_ops.halt) asm volatile("mov $-4096, %%rsp\n1: hlt\n jmp 1b" ::: "memory");
#endif
  machine_halt();
}

}  // namespace

// ---- the GHCB MSR protocol -------------------------------------------------------------

uint64_t ghcb_msr_protocol(uint64_t request) {
  machine_wrmsr(MSR_GHCB, request);
  machine_vmgexit();
  return machine_rdmsr(MSR_GHCB);
}

void request_guest_termination(unsigned set, unsigned code) {
  machine_wrmsr(MSR_GHCB, GHCB_MSR_TERMINATE_REQ | (uint64_t)(set & 0xF) << 12 |
                              (uint64_t)(code & 0xFF) << 16);
  machine_vmgexit();
  machine_halt();
}

uint64_t read_hypervisor_features() {
  if (ghcb_protocol_version < 2) return 0;
  uint64_t response = ghcb_msr_protocol(GHCB_MSR_HV_FEATURES_REQ);
  if ((response & 0xFFF) != GHCB_MSR_HV_FEATURES_RESP) return 0;
  return response >> 12;
}

// ---- CPUID ---------------------------------------------------------------------------------

bool cpuid_leaf_has_subleaves(uint32_t leaf) {
  switch (leaf) {
    case 4:
    case 7:
    case 0xB:
    case 0xD:
    case 0xF:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x17:
    case 0x18:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x24:
    case 0x8000001D:
      return true;
    default:
      return false;
  }
}

int cpuid_via_msr_protocol(cpuid_leaf_record *record) {
  if (cpuid_leaf_has_subleaves(record->leaf) && record->subleaf != 0) return BOOT_EINVAL;
  uint32_t *out[4] = {&record->eax, &record->ebx, &record->ecx, &record->edx};
  for (uint64_t reg = 0; reg < 4; reg++) {
    uint64_t response =
        ghcb_msr_protocol((uint64_t)record->leaf << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
    if ((response & 0xFFF) != GHCB_MSR_CPUID_RESP) return BOOT_EIO;
    *out[reg] = (uint32_t)(response >> 32);
  }
  return 0;
}

void cpuid_via_msr_callback(void *, cpuid_leaf_record *record) {
  if (cpuid_via_msr_protocol(record)) request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID);
}

int cpuid_from_table(cpuid_fetch_callback fetch, void *context, cpuid_leaf_record *record) {
  if (snp_cpuid_table.count == 0) return BOOT_EOPNOTSUPP;
  bool found = false;
  for (uint32_t i = 0; i < table_count() && !found; i++) {
    const snp_cpuid_entry &e = snp_cpuid_table.entries[i];
    if (!entry_matches(e, record)) continue;
    record->eax = e.eax;
    record->ebx = e.ebx;
    record->ecx = e.ecx;
    record->edx = e.edx;
    found = true;
  }
  if (!found) {
    record->eax = record->ebx = record->ecx = record->edx = 0;
    if (!leaf_covered(record->leaf)) return 0;
  }
  return apply_fixups(fetch, context, record);
}

const snp_cpuid_page *cpuid_table_address() { return &snp_cpuid_table; }

extern "C" void handle_vc_without_ghcb(boot_register_frame *frame, uint64_t error_code) {
  const uint8_t *rip = reinterpret_cast<const uint8_t *>(frame->rip);
  if (error_code != SVM_EXIT_CPUID || rip[0] != 0x0F || rip[1] != 0xA2)
    request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_GENERAL);
  cpuid_leaf_record record = {};
  record.leaf = (uint32_t)frame->rax;
  record.subleaf = (uint32_t)frame->rcx;
  int rc = cpuid_from_table(cpuid_via_msr_callback, nullptr, &record);
  if (rc == BOOT_EOPNOTSUPP) rc = cpuid_via_msr_protocol(&record);
  if (rc) request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_GENERAL);
  if (!cpuid_answer_plausible(record.leaf, record.eax))
    request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_GENERAL);
  frame->rax = record.eax;
  frame->rbx = record.ebx;
  frame->rcx = record.ecx;
  frame->rdx = record.edx;
  frame->rip += 2;
}

// ---- detection --------------------------------------------------------------------------------

uint64_t find_cc_blob(const boot_params *bp) {
  uint64_t tables;
  uint32_t count;
  if (boot_efi_config_tables(bp, &tables, &count) == 0) {
    uint64_t blob = boot_efi_find_config_table(bp, tables, count, CC_BLOB_TABLE_GUID);
    if (blob) return blob;
  }
  uint32_t length;
  uint64_t record = phys_find_setup_data(bp, SETUP_CC_BLOB, &length);
  const void *data = record && length >= 4 ? phys_map(record + sizeof(setup_data), 4) : nullptr;
  return data ? phys_u32(data, 0) : 0;
}

void load_snp_cpuid_table(uint64_t blob) {
  const void *b = phys_map(blob, CC_BLOB_SIZE);
  if (!b || phys_u32(b, 0) != CC_BLOB_MAGIC)
    request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
  uint64_t page_address = phys_u64(b, CC_BLOB_CPUID_ADDRESS);
  uint32_t page_length = phys_u32(b, CC_BLOB_CPUID_LENGTH);
  const void *page = page_address && page_length >= 4096
                         ? phys_map(page_address, sizeof snp_cpuid_table)
                         : nullptr;
  uint32_t count = page ? phys_u32(page, 0) : 0;
  if (count < 1 || count > SNP_CPUID_MAX_ENTRIES)
    request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_CPUID_PAGE);
  __builtin_memcpy(&snp_cpuid_table, page, sizeof snp_cpuid_table);
  snp_cpuid_max_standard = snp_cpuid_max_hypervisor = snp_cpuid_max_extended = 0;
  for (uint32_t i = 0; i < count; i++) {
    const snp_cpuid_entry &e = snp_cpuid_table.entries[i];
    if (e.leaf == 0) snp_cpuid_max_standard = e.eax;
    if (e.leaf == 0x40000000) snp_cpuid_max_hypervisor = e.eax;
    if (e.leaf == 0x80000000) snp_cpuid_max_extended = e.eax;
  }
  sev_cc_blob_address = blob;
  sev_cpuid_page_address = page_address;
  sev_cpuid_page_length = page_length;
}

namespace {

// The firmware's cc_blob of an SNP guest: its CPUID table, whether the guest
// runs at VMPL 0 or under an SVSM, and its address for the kernel proper.
void take_cc_blob(boot_params *bp) {
  uint64_t blob = find_cc_blob(bp);
  if (!blob) return;
  load_snp_cpuid_table(blob);
  if (machine_rmpadjust(reinterpret_cast<uint64_t>(boot_ghcb_page), false, 1) != 0)
    take_svsm_from_secrets(phys_map(blob, CC_BLOB_SIZE));
  bp->cc_blob_address = (uint32_t)blob;
  if (!cpuid_reports_sev(nullptr))
    fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
}

}  // namespace

void detect_and_enable_sev(boot_params *bp) {
  if (bp) bp->cc_blob_address = 0;
  uint32_t ebx;
  if (!cpuid_reports_sev(&ebx)) return;

  sev_status = machine_rdmsr(MSR_SEV_STATUS);
  // RMPADJUST is an invalid opcode outside an SNP guest, and the first-stage
  // IDT has no gate for it: a blob is only looked at once the status says
  // SNP. Elsewhere it is a stray record and stays unused.
  if (bp && (sev_status & SEV_STATUS_SNP)) take_cc_blob(bp);
  cpuid_reports_sev(&ebx);
  if (!(sev_status & SEV_STATUS_SEV)) return;

  if ((sev_status & SEV_STATUS_ES) && !negotiate_ghcb_protocol())
    request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_PROTOCOL);

  if (sev_status & SEV_STATUS_SNP) {
    uint64_t features = read_hypervisor_features();
    if (!(features & HV_FEATURE_SNP))
      request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
    if (running_vmpl && !(features & HV_FEATURE_MULTI_VMPL))
      request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_NO_MULTI_VMPL);
  }

  encryption_mask = 1ull << (ebx & 0x3F);
}

uint64_t read_sev_status() {
  if (!cpuid_reports_sev(nullptr)) return 0;
  return machine_rdmsr(MSR_SEV_STATUS);
}

uint64_t unsupported_snp_features(uint64_t status) {
  return (status & SEV_STATUS_SNP) ? status & UNSUPPORTED_SNP_FEATURE_MASK : 0;
}

bool is_snp_guest() {
  if (snp_guest_known) return true;
  if (!cpuid_reports_sev(nullptr)) return false;
  if (!(machine_rdmsr(MSR_SEV_STATUS) & SEV_STATUS_SNP)) return false;
  snp_guest_known = 1;
  if (running_vmpl == 0 && (machine_cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SVSM_PRESENT)) {
    svsm_calling_area = machine_rdmsr(MSR_SVSM_CALLING_AREA);
    running_vmpl = 0xFF;
  }
  return true;
}

void check_snp_features() {
  if (!(sev_status & SEV_STATUS_SNP)) return;
  uint64_t unsupported = sev_status & UNSUPPORTED_SNP_FEATURE_MASK;
  if (!unsupported) return;
  if (ghcb_protocol_version <= 1 || (!boot_ghcb_pointer && !setup_boot_ghcb()))
    request_guest_termination(SEV_TERM_SET_GENERAL, SEV_TERM_SNP_UNSUPPORTED);
  uint8_t *ghcb = boot_ghcb_pointer;
  for (int i = 0; i < 16; i++) ghcb[GHCB_VALID_BITMAP + i] = 0;
  ghcb_set(ghcb, GHCB_EXIT_CODE, SVM_EXIT_TERMINATE);
  ghcb_set(ghcb, GHCB_EXIT_INFO_1, SEV_TERM_SNP_UNSUPPORTED << 4 | SEV_TERM_SET_GENERAL);
  ghcb_set(ghcb, GHCB_EXIT_INFO_2, unsupported);
  machine_wrmsr(MSR_GHCB, reinterpret_cast<uint64_t>(ghcb));
  machine_vmgexit();
  machine_halt();
}

uint64_t *prepare_sev_identity_maps(uint64_t *top) {
  if ((sev_status & SEV_STATUS_SNP) && sev_cc_blob_address) {
    add_identity_range(sev_cc_blob_address, sev_cc_blob_address + CC_BLOB_SIZE);
    add_identity_range(sev_cpuid_page_address, sev_cpuid_page_address + sev_cpuid_page_length);
  }
  return verify_encryption_bit(top);
}

uint64_t *verify_encryption_bit(uint64_t *top) {
  if (!encryption_mask || !sev_status) return top;
  uint64_t cr4 = machine_read_cr4();
  machine_write_cr4(cr4 & ~CR4_PGE);
  uint64_t word = machine_random_word();
  volatile uint64_t *check = &encryption_check_word;
  *check = word;
  uint64_t old_cr3 = boot_read_cr3();
  boot_write_cr3(reinterpret_cast<uint64_t>(top));
  bool same = *check == word;
  boot_write_cr3(old_cr3);
  machine_write_cr4(cr4);
  if (!same) encryption_check_failed();
  return top;
}

// ---- pages
// ---------------------------------------------------------------------------------------

void validate_page(uint64_t va, uint64_t pa, bool validate, uint64_t area, uint64_t area_pa) {
  if (running_vmpl == 0) {
    bool no_change = false;
    if (machine_pvalidate(va, false, validate, &no_change) != 0 || no_change)
      request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_PVALIDATE);
  } else {
    bool on = interrupts_off();
    put_u32(area + 0x08, 1);  // one entry, next 0
    put_u64(area + 0x10, (pa & ~0xFFFull) | (validate ? 4 : 0));
    svsm_call_record record = {};
    record.calling_area = area;
    record.rax = SVSM_CORE_PVALIDATE;
    record.rcx = area_pa + 8;
    int rc;
    do rc = svsm_call_via_msr(&record);
    while (rc == BOOT_EAGAIN);
    interrupts_restore(on);
    if (rc) request_guest_termination(SEV_TERM_SET_BOOT, SEV_TERM_PVALIDATE);
  }
  if (validate && validate_touch_needed) {
    (void)*byte_at(va);
    (void)*byte_at(va + 4095);
  }
}

int svsm_result_to_error(const svsm_call_record *record) {
  if (record->rax_out == SVSM_ERR_BUSY || record->rax_out == SVSM_ERR_INCOMPLETE)
    return BOOT_EAGAIN;
  return record->rax_out ? BOOT_EINVAL : 0;
}

int svsm_call_via_msr(svsm_call_record *record) {
  uint64_t saved = machine_rdmsr(MSR_GHCB);
  machine_wrmsr(MSR_GHCB, GHCB_MSR_VMPL_REQ);  // VMPL 0 in bits 32-39
  volatile uint8_t *pending = byte_at(record->calling_area);
  *pending = 1;
  machine_svsm_exit(record);
  uint8_t was_pending =
      __atomic_exchange_n(byte_at(record->calling_area), (uint8_t)0, __ATOMIC_SEQ_CST);
  uint64_t response = machine_rdmsr(MSR_GHCB);
  machine_wrmsr(MSR_GHCB, saved);
  if (was_pending || (response & 0xFFF) != GHCB_MSR_VMPL_RESP || (response >> 32) != 0)
    return BOOT_EINVAL;
  return svsm_result_to_error(record);
}

void svsm_issue_call(svsm_call_record *record, uint8_t *pending) {
  *byte_at(record->calling_area) = 1;
  machine_svsm_exit(record);
  *pending = __atomic_exchange_n(byte_at(record->calling_area), *pending, __ATOMIC_SEQ_CST);
}

void make_page_private(uint64_t pa) {
  if (!(sev_status & SEV_STATUS_SNP)) return;
  page_state_change(pa, PSC_OP_PRIVATE);
  validate_page(pa, pa, true, svsm_calling_area, svsm_calling_area);
}

void make_page_shared(uint64_t pa) {
  if (!(sev_status & SEV_STATUS_SNP)) return;
  validate_page(pa, pa, false, svsm_calling_area, svsm_calling_area);
  page_state_change(pa, PSC_OP_SHARED);
}

void make_range_private(uint64_t start, uint64_t end) {
  for (uint64_t pa = start; pa < end; pa += 4096) {
    page_state_change(pa, PSC_OP_PRIVATE);
    validate_page(pa, pa, true, svsm_calling_area, svsm_calling_area);
    if (pa + 4096 < pa) break;
  }
}

// ---- the boot GHCB
// -------------------------------------------------------------------------------

bool setup_boot_ghcb() {
  uint64_t page = reinterpret_cast<uint64_t>(boot_ghcb_page);
  if (mark_page_decrypted(page)) return false;
  for (uint8_t &b : boot_ghcb_page) b = 0;
  boot_ghcb_pointer = boot_ghcb_page;
  init_decoder_tables();
  if (sev_status & SEV_STATUS_SNP) register_ghcb_page(page);
  return true;
}

void shutdown_boot_ghcb() {
  if (!boot_ghcb_pointer) return;
  require_rdrand();
  boot_ghcb_pointer = nullptr;
  uint64_t page = reinterpret_cast<uint64_t>(boot_ghcb_page);
  if (mark_page_encrypted(page)) fatal_error("Can't map GHCB page encrypted");
  if (mark_page_not_present(page)) fatal_error("Can't unmap GHCB page");
}

bool is_ghcb_page(uint64_t address) {
  return (address & ~0xFFFull) == reinterpret_cast<uint64_t>(boot_ghcb_page);
}
