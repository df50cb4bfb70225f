// The fake hypervisor and machine of sev_support.h.

#include "tests/unit/sev_support.h"

#include <cstring>

#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/paging-cpu.h"
#include "kernel-image/common/phys-mem.h"

// Answers the SEV code's machine operations, page calls and EFI table lookups from the fields of
// the innermost live sev_fake, and logs many of them there. The constructor puts the fake
// functions into sev_machine_ops and clears the SEV globals; the destructor restores the
// operations and the enclosing fake, but not the globals. A VMGEXIT passes through msr[MSR_GHCB]:
// the request is read there, logged in exits and replaced by what respond returns. Halts and fatal
// errors become exceptions, so a test regains control where a guest would stop.
sev_fake *sev_fake::current;

namespace {

sev_fake &F() { return *sev_fake::current; }

// A subleaf without an entry of its own answers as subleaf 0 of the same leaf; a leaf with neither
// reads as zeros.
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf) {
  auto it = F().cpuid.find({leaf, subleaf});
  if (it == F().cpuid.end()) it = F().cpuid.find({leaf, 0});
  return it == F().cpuid.end() ? cpuid_regs{} : it->second;
}
uint64_t fake_rdmsr(uint32_t msr) { return F().msr[msr]; }
void fake_wrmsr(uint32_t msr, uint64_t v) { F().msr[msr] = v; }
void fake_vmgexit() {
  uint64_t request = F().msr[MSR_GHCB];
  F().exits.push_back(request);
  F().msr[MSR_GHCB] = F().respond(request);
}
// The buffer is shared, but each call returns its own string copy, so several hex() results can
// stand in one expression.
char buf[64];
std::string hex(uint64_t v) {
  snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
  return buf;
}
int fake_pvalidate(uint64_t va, bool large, bool validate, bool *no_change) {
  F().events.push_back("pvalidate " + hex(va) + (large ? " 2M " : " ") + (validate ? "1" : "0"));
  *no_change = F().pvalidate_no_change;
  return F().pvalidate_result;
}
int fake_rmpadjust(uint64_t, bool, uint64_t attributes) {
  F().events.push_back("rmpadjust " + hex(attributes));
  return F().rmpadjust_result;
}
void fake_svsm_exit(svsm_call_record *r) {
  // Logged before respond overwrites the MSR, so the event shows the request the caller left
  // there.
  F().events.push_back("svsm " + hex(r->rax) + " " + hex(r->rcx) + " msr " +
                       hex(F().msr[MSR_GHCB]));
  F().exits.push_back(F().msr[MSR_GHCB]);
  F().msr[MSR_GHCB] = F().respond(F().msr[MSR_GHCB]);
  auto &answers = F().svsm_rax_out;
  r->rax_out = answers.empty() ? 0 : answers.front();
  // The last answer is kept: {busy, 0} gives busy once and then 0 for every later call.
  if (answers.size() > 1) answers.erase(answers.begin());
  r->rcx_out = r->rcx;
  r->rdx_out = r->rdx;
  r->r8_out = r->r8;
  r->r9_out = r->r9;
  // Clearing the first byte of the calling area tells the caller that the SVSM took the call.
  if (!F().svsm_leaves_pending)
    *reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(r->calling_area)) = 0;
}
uint64_t fake_read_cr4() { return F().cr4; }
void fake_write_cr4(uint64_t v) { F().cr4 = v; }
uint64_t fake_xgetbv0() { return F().xcr0; }
bool fake_rdrand(uint64_t *v) {
  *v = 0x1234567890abcdefull;
  return true;
}
void fake_halt() {
  // Only a termination request as the very last exit counts; otherwise the exception carries 0,
  // which termination_of reports as all ones.
  uint64_t msr = F().exits.empty() ? 0 : F().exits.back();
  throw guest_stopped{(msr & 0xFFF) == GHCB_MSR_TERMINATE_REQ ? msr : 0};
}

uint64_t default_respond(uint64_t request) {
  sev_fake &f = F();
  switch (request & 0xFFF) {
    case GHCB_MSR_SEV_INFO_REQ:
      return 2ull << 48 | 1ull << 32 | GHCB_MSR_SEV_INFO_RESP;  // versions 1..2
    case GHCB_MSR_CPUID_REQ: {
      cpuid_regs r = fake_cpuid((uint32_t)(request >> 32), 0);
      uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
      // Bits 30 and 31 of the request select the register, so 3 returns EDX in the upper half.
      return (uint64_t)regs[(request >> 30) & 3] << 32 | GHCB_MSR_CPUID_RESP;
    }
    case 0x012:
      return (request & ~0xFFFull) | 0x013;
    case GHCB_MSR_PSC_REQ:
      // The page address is in bits 12 to 51 and the operation in bits 52 to 55.
      f.events.push_back("psc " + hex(request & 0x000FFFFFFFFFF000ull) + " " +
                         hex((request >> 52) & 0xF));
      return GHCB_MSR_PSC_RESP;
    case GHCB_MSR_VMPL_REQ:
      return GHCB_MSR_VMPL_RESP;
    case GHCB_MSR_HV_FEATURES_REQ:
      return f.hv_features << 12 | GHCB_MSR_HV_FEATURES_RESP;
    default:
      return 0;
  }
}

}  // namespace

void reset_sev_state() {
  sev_status = 0;
  encryption_mask = 0;
  ghcb_protocol_version = 0;
  boot_ghcb_pointer = nullptr;
  running_vmpl = 0;
  svsm_calling_area = 0;
  validate_touch_needed = 0;
  snp_guest_known = 0;
  memset(&snp_cpuid_table, 0, sizeof snp_cpuid_table);
  snp_cpuid_max_standard = snp_cpuid_max_hypervisor = snp_cpuid_max_extended = 0;
  sev_cc_blob_address = sev_cpuid_page_address = sev_cpuid_page_length = 0;
}

sev_fake::sev_fake() : previous(current), previous_ops(sev_machine_ops) {
  // The initialiser list has already saved the enclosing fake and operations, so nested fakes must
  // end in reverse order.
  current = this;
  respond = default_respond;
  sev_machine_ops = {fake_cpuid,     fake_rdmsr,     fake_wrmsr,     fake_vmgexit,
                     fake_pvalidate, fake_rmpadjust, fake_svsm_exit, fake_read_cr4,
                     fake_write_cr4, fake_xgetbv0,   fake_rdrand,    fake_halt};
  reset_sev_state();
}

sev_fake::~sev_fake() {
  sev_machine_ops = previous_ops;
  current = previous;
}

void sev_fake::sev_cpu(unsigned cbit, uint32_t ebx_extra) {
  cpuid[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
  cpuid[{0x8000001F, 0}] = {0x1000F, cbit | (1u << 6) | ebx_extra, 0, 0};
}

sev_memory::sev_memory(uint64_t size, uint64_t base_) : base(base_), bytes(size) {
  // One image at a time: the destructor empties boot_phys_image instead of restoring an earlier
  // one.
  boot_phys_image = {base, size, bytes.data()};
}
sev_memory::~sev_memory() { boot_phys_image = {}; }
void sev_memory::put32(uint64_t pa, uint32_t v) { memcpy(at(pa), &v, 4); }
void sev_memory::put64(uint64_t pa, uint64_t v) { memcpy(at(pa), &v, 8); }

// ---- what sev.cpp calls elsewhere in the image -----------------------------------
extern "C" {
void fatal_error(const char *message) { throw fatal_stop{message}; }
uint64_t boot_read_cr3() { return F().cr3; }
void boot_write_cr3(uint64_t v) {
  F().cr3_writes.push_back(v);
  F().cr3 = v;
}
int boot_efi_config_tables(const boot_params *, uint64_t *tables, uint32_t *count) {
  if (!F().efi_tables) return -22;
  *tables = 0x1234;
  *count = (uint32_t)F().config_tables.size();
  return 0;
}
uint64_t boot_efi_find_config_table(const boot_params *, uint64_t tables, uint32_t count,
                                    EFI_GUID guid) {
  if (tables != 0x1234) return 0;
  for (uint32_t i = 0; i < count && i < F().config_tables.size(); i++)
    if (memcmp(&F().config_tables[i].first, &guid, sizeof guid) == 0)
      return F().config_tables[i].second;
  return 0;
}
}

int mark_page_decrypted(uint64_t pa) {
  F().page_calls.push_back("decrypt " + hex(pa));
  return F().decrypt_result;
}
int mark_page_encrypted(uint64_t pa) {
  F().page_calls.push_back("encrypt " + hex(pa));
  return F().encrypt_result;
}
int mark_page_not_present(uint64_t pa) {
  F().page_calls.push_back("unmap " + hex(pa));
  return F().unmap_result;
}
void add_identity_range(uint64_t start, uint64_t end) { F().mapped.push_back({start, end}); }
