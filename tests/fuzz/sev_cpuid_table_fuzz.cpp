// The SNP CPUID table and cc_blob parsing over arbitrary bytes: the input is
// physical memory holding a setup_data chain, a cc_blob and its CPUID page,
// plus one CPUID query. Beyond "no crash": a table is accepted only with a
// count of 1..64 and is a copy of the page, its maxima agree with a plain
// scan, and a query the table neither holds nor covers reads as zeros
// without asking the hypervisor.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel-image/common/phys-mem.h"
#include "tests/unit/sev_support.h"

namespace {

constexpr uint64_t BASE = 0x100000;
int fetches;
void counting_fetch(void *, cpuid_leaf_record *r) {
  fetches++;
  r->eax = r->ebx = r->ecx = r->edx = 0x5A5A5A5A;
}

uint32_t u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 24) return 0;
  sev_fake fake;
  uint32_t leaf = u32(data), subleaf = u32(data + 4), setup_offset = u32(data + 8) & 0x3FFF;
  fake.cr4 = (data[12] & 1) ? 1u << 18 : 0;
  fake.xcr0 = u32(data + 16);
  sev_memory mem(size - 24 < 0x4000 ? 0x4000 : size - 24, BASE);
  memcpy(mem.bytes.data(), data + 24, size - 24);

  boot_params bp{};
  bp.hdr.setup_data = BASE + setup_offset;
  uint64_t blob = find_cc_blob(&bp);

  bool loaded = false;
  try {
    load_snp_cpuid_table(blob ? blob : BASE);
    loaded = true;
  } catch (const guest_stopped &) {
  }
  if (loaded) {
    if (snp_cpuid_table.count < 1 || snp_cpuid_table.count > 64) abort();
    const void *page = phys_map(sev_cpuid_page_address, sizeof snp_cpuid_table);
    if (!page || memcmp(page, &snp_cpuid_table, sizeof snp_cpuid_table) != 0) abort();
    uint32_t max_std = 0, max_ext = 0;
    for (uint32_t i = 0; i < snp_cpuid_table.count; i++) {
      if (snp_cpuid_table.entries[i].leaf == 0) max_std = snp_cpuid_table.entries[i].eax;
      if (snp_cpuid_table.entries[i].leaf == 0x80000000) max_ext = snp_cpuid_table.entries[i].eax;
    }
    if (max_std != snp_cpuid_max_standard || max_ext != snp_cpuid_max_extended) abort();
  } else if (data[13] & 1) {
    // A corrupted table in memory: the lookup must stay inside its 64 entries.
    memcpy(&snp_cpuid_table, mem.bytes.data(),
           mem.bytes.size() < sizeof snp_cpuid_table ? mem.bytes.size() : sizeof snp_cpuid_table);
  }

  bool held = false;
  uint32_t n = snp_cpuid_table.count < 64 ? snp_cpuid_table.count : 64;
  for (uint32_t i = 0; i < n; i++) held |= snp_cpuid_table.entries[i].leaf == leaf;
  bool covered = leaf <= snp_cpuid_max_standard ||
                 (leaf >= 0x40000000 && leaf <= snp_cpuid_max_hypervisor) ||
                 (leaf >= 0x80000000 && leaf <= snp_cpuid_max_extended);
  cpuid_leaf_record r{leaf, subleaf, 1, 2, 3, 4};
  fetches = 0;
  int rc = cpuid_from_table(counting_fetch, nullptr, &r);
  if (rc != 0 && rc != -22 && rc != -95) abort();
  if (rc == -95 && snp_cpuid_table.count != 0) abort();
  if (rc == 0 && !held && !covered && (r.eax | r.ebx | r.ecx | r.edx || fetches)) abort();
  return 0;
}
