// Shared pieces of the stub-parameter suites (see the header).
#include "tests/unit/stub_params_support.h"

#include <string.h>

#include <algorithm>

#include "src/boot/efivars.h"

// The image's first byte, which the stack guard mixes in without an RNG.
extern "C" const uint8_t __ImageBase[1] __asm__("velmorn_host__ImageBase") = {0};

namespace {

// The fakes below are free functions with no context argument, so they reach the test's FakeCpu
// through this pointer. It is null outside a FakeCpuScope, and both fakes dereference it
// unchecked.
FakeCpu *active_cpu = nullptr;

void fake_cpuid(uint32_t leaf, uint32_t, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
  active_cpu->asked.push_back(leaf);
  FakeCpu::Regs r{};
  // find() rather than operator[], so that a query does not add an entry to leaves; an absent leaf
  // keeps the zeros of r.
  auto it = active_cpu->leaves.find(leaf);
  if (it != active_cpu->leaves.end()) r = it->second;
  *a = r.eax;
  *b = r.ebx;
  *c = r.ecx;
  *d = r.edx;
}

uint64_t fake_rdmsr(uint32_t msr) {
  active_cpu->msr_reads++;
  // Reads of other MSRs give 0 but are still counted in msr_reads.
  return msr == 0xC0010131 ? active_cpu->sev_status : 0;
}

const CpuAccess fake_access = {fake_cpuid, fake_rdmsr};

}  // namespace

void FakeCpu::spell(const char text[13], uint32_t *a, uint32_t *b, uint32_t *c) {
  memcpy(a, text, 4);
  memcpy(b, text + 4, 4);
  memcpy(c, text + 8, 4);
}

void FakeCpu::vendor(const char id[13], uint32_t max_leaf, bool hypervisor) {
  Regs &r = leaves[0];
  r.eax = max_leaf;
  // The registers are passed in EBX, EDX, ECX order: "GenuineIntel" puts "Genu" in EBX, "ineI" in
  // EDX and "ntel" in ECX.
  spell(id, &r.ebx, &r.edx, &r.ecx);
  // Replaces the whole ECX of leaf 1, so feature bits a test wants there must be set after this
  // call.
  leaves[1].ecx = hypervisor ? 1u << 31 : 0;
}

void FakeCpu::hyperv(uint32_t max_leaf, uint32_t isolation_type, uint32_t features_ebx) {
  Regs &r = leaves[0x40000000];
  r.eax = max_leaf;
  // The hypervisor leaf takes its text in EBX, ECX, EDX order, unlike leaf 0. Leaves 0 and 1 are
  // not touched here, so the hypervisor bit still has to come from vendor().
  spell("Microsoft Hv", &r.ebx, &r.ecx, &r.edx);
  leaves[0x40000003].ebx = features_ebx;
  leaves[0x4000000C].ebx = isolation_type;
}

bool FakeCpu::asked_for(uint32_t leaf) const {
  return std::find(asked.begin(), asked.end(), leaf) != asked.end();
}

FakeCpuScope::FakeCpuScope(FakeCpu *cpu) : saved_(cpu_access) {
  active_cpu = cpu;
  cpu_access = &fake_access;
}

FakeCpuScope::~FakeCpuScope() {
  cpu_access = saved_;
  active_cpu = nullptr;
}

std::vector<uint8_t> smbios_table(const std::vector<SmbiosStruct> &structs, bool end_marker) {
  std::vector<uint8_t> t;
  uint16_t handle = 0;
  auto add = [&](const SmbiosStruct &s) {
    t.push_back(s.type);
    // The length counts the 4-byte header and the formatted bytes but not the strings. It is one
    // byte, so formatted can hold at most 251 bytes.
    t.push_back((uint8_t)(4 + s.formatted.size()));
    t.push_back((uint8_t)handle);
    t.push_back((uint8_t)(handle >> 8));
    handle++;
    t.insert(t.end(), s.formatted.begin(), s.formatted.end());
    for (const std::string &str : s.strings) {
      t.insert(t.end(), str.begin(), str.end());
      t.push_back(0);
    }
    // Each string brings its own NUL and one more closes the set: {"ab"} gives 'a', 'b', 0, 0.
    // Without strings this extra NUL makes up the required pair.
    if (s.strings.empty()) t.push_back(0);
    t.push_back(0);
  };
  for (const SmbiosStruct &s : structs) add(s);
  if (end_marker) add({127, {}, {}});
  return t;
}

std::vector<uint8_t> u16_bytes(const std::u16string &s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  // The buffer starts as zeros and is one unit longer than the text, so the last two bytes remain
  // as the NUL.
  memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

SimWatchedBytes &ParamsTest::publish_smbios(const std::vector<uint8_t> &table, bool v3,
                                            uint8_t ep_length) {
  // The entry point, then the structure table, in one watched block below
  // 4 GiB (the SMBIOS 2 address has 32 bits).
  constexpr size_t TABLE_AT = 32;
  static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) <= TABLE_AT &&
                sizeof(SMBIOS_TABLE_ENTRY_POINT) <= TABLE_AT);
  std::vector<uint8_t> bytes(TABLE_AT, 0);
  bytes.insert(bytes.end(), table.begin(), table.end());
  SimWatchedBytes &block = fw.watched_bytes(bytes);
  // The table's address is known only once the block exists, so the entry point is filled in
  // afterwards, over the zeros reserved for it.
  uint64_t table_address = (uint64_t)(uintptr_t)block.data + TABLE_AT;
  if (v3) {
    SMBIOS_TABLE_3_0_ENTRY_POINT e{};
    memcpy(e.AnchorString, "_SM3_", 5);
    e.EntryPointLength = ep_length ? ep_length : sizeof(e);
    e.TableMaximumSize = (uint32_t)table.size();
    e.TableAddress = table_address;
    memcpy(block.data, &e, sizeof(e));
  } else {
    SMBIOS_TABLE_ENTRY_POINT e{};
    memcpy(e.AnchorString, "_SM_", 4);
    e.EntryPointLength = ep_length ? ep_length : sizeof(e);
    e.TableLength = (uint16_t)table.size();
    // Nothing is lost in the cast, because the block lies below 4 GiB.
    e.TableAddress = (uint32_t)table_address;
    memcpy(block.data, &e, sizeof(e));
  }
  EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(
                v3 ? &SMBIOS3_TABLE_GUID : &SMBIOS_TABLE_GUID, block.data),
            EFI_SUCCESS);
  return block;
}

void ParamsTest::secure_boot(bool on) {
  fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  {(uint8_t)(on ? 1 : 0)});
}

std::string ParamsTest::loader_var(const std::u16string &name) const {
  const SimVariable *v = fw.variable(name, LOADER_VENDOR_GUID);
  if (!v) return "<unset>";
  std::u16string s((const char16_t *)v->data.data(), v->data.size() / 2);
  // Drops one closing NUL at most; a variable that exists without text gives "", which differs
  // from "<unset>".
  if (!s.empty() && s.back() == 0) s.pop_back();
  return sim_utf8(s);
}
