// The boot-protocol road's identity tables and boot exception handlers on host
// memory: table pages are host pages, "physical" addresses are host addresses
// for the tables and plain numbers for what they map, and the control
// registers are a few variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kernel-image/boot-protocol/boot-exceptions.h"
#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"
#include "tests/unit/decompressor_support.h"

// ---- what the image and the processor provide --------------------------------

extern "C" {
uint64_t sev_status;
uint64_t encryption_mask;
}
// The test's image: _head, the page-table area (32 pages) and the top-table
// page, then _end; one block, as the linker lays them out.
asm(".pushsection .bss\n.balign 4096\n.globl _head, _pgtable, _end\n"
    "_head: .skip 4096\n_pgtable: .skip 33 * 4096\n_end:\n.popsection\n");
extern "C" char _head[], _pgtable[], _end[];
constexpr size_t PGTABLE_BYTES = 33 * 4096;

namespace {
uint64_t cr3_value, cr2_value;
int cr3_writes;
std::vector<uint64_t> touched;
// The SEV calls, cache flushes and CR3 loads, in the order they happen.
std::vector<std::string> sev_calls;
bool ghcb_hit;
const idt_descriptor *loaded_idt;
}  // namespace

extern "C" uint64_t boot_read_cr3() { return cr3_value; }
extern "C" void boot_write_cr3(uint64_t v) {
  cr3_value = v;
  cr3_writes++;
  sev_calls.push_back("cr3");
}
extern "C" uint64_t boot_read_cr2() { return cr2_value; }
extern "C" void boot_touch(uint64_t a) { touched.push_back(a); }
extern "C" void boot_flush_page(uint64_t) { sev_calls.push_back("flush"); }
extern "C" void boot_load_idt(const idt_descriptor *d) { loaded_idt = d; }
extern "C" void page_fault_entry_stub() {}
extern "C" void nmi_entry_stub() {}
extern "C" void vc_without_ghcb_entry_stub() {}
extern "C" void vc_with_ghcb_entry_stub() {}

uint64_t *prepare_sev_identity_maps(uint64_t *top) {
  sev_calls.push_back("prepare");
  return top;
}
void check_snp_features() { sev_calls.push_back("snp"); }
// The entry whose encryption bit the page-state calls report, once known.
static uint64_t *watched_entry;
static std::string watched_state() {
  if (!watched_entry) return "?";
  return (*watched_entry & encryption_mask) ? "enc" : "dec";
}
void make_page_shared(uint64_t) { sev_calls.push_back("shared:" + watched_state()); }
void make_page_private(uint64_t) { sev_calls.push_back("private:" + watched_state()); }
bool is_ghcb_page(uint64_t) { return ghcb_hit; }
void shutdown_boot_ghcb() { sev_calls.push_back("ghcb-off"); }

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t *table(uint64_t entry) { return table_of_entry(entry); }

// Host pages for tables, with a pool context over them.
struct page_arena {
  explicit page_arena(size_t pages) : pages(pages) {
    mem = static_cast<uint8_t *>(std::aligned_alloc(4096, (pages + 1) * 4096));
    std::memset(mem, 0, (pages + 1) * 4096);
    top = reinterpret_cast<uint64_t *>(mem);
    pool = {addr(mem) + 4096, pages * 4096, 0};
    ctx = {};
    ctx.alloc_table_page = take_table_page;
    ctx.callback_context = &pool;
    ctx.leaf_flags = BOOT_LEAF_FLAGS;
    ctx.table_flags = BOOT_TABLE_FLAGS;
  }
  ~page_arena() { std::free(mem); }
  size_t used_pages() const { return pool.used / 4096; }
  std::vector<uint64_t> snapshot() const {
    auto *w = reinterpret_cast<uint64_t *>(mem);
    return std::vector<uint64_t>(w, w + (pages + 1) * 512);
  }
  size_t pages;
  uint8_t *mem;
  uint64_t *top;
  table_page_pool pool;
  identity_map_context ctx;
};

// Every 2 MiB (or 1 GiB) leaf reachable from a 4- or 5-level top table.
std::set<uint64_t> leaves(const uint64_t *top) {
  std::set<uint64_t> out;
  auto walk_pml4 = [&](const uint64_t *pml4, int count) {
    for (int i = 0; i < count; i++) {
      if (!(pml4[i] & 1)) continue;
      const uint64_t *pdpt = table(pml4[i]);
      for (int j = 0; j < 512; j++) {
        if (!(pdpt[j] & 1)) continue;
        if (pdpt[j] & PTE_PAGE_SIZE) {
          out.insert(pdpt[j] & ~0xFFFull & physical_address_mask);
          continue;
        }
        const uint64_t *pd = table(pdpt[j]);
        for (int k = 0; k < 512; k++)
          if ((pd[k] & 1) && (pd[k] & PTE_PAGE_SIZE))
            out.insert(pd[k] & ~0x1FFFFFull & physical_address_mask);
      }
    }
  };
  if (five_level_paging) {
    for (int i = 0; i < 512; i++)
      if (top[i] & 1) walk_pml4(table(top[i]), 512);
  } else {
    walk_pml4(top, 512);
  }
  return out;
}

std::set<uint64_t> steps_2m(uint64_t start, uint64_t end) {
  std::set<uint64_t> s;
  for (uint64_t a = start; a < end; a += 2 * MiB) s.insert(a);
  return s;
}

void set_depth(bool five) {
  five_level_paging = five;
  top_level_shift = five ? 48 : 39;
  pml4_entry_count = five ? 512 : 1;
}

class BootPaging : public ::testing::Test {
 protected:
  void SetUp() override {
    set_depth(false);
    physical_address_mask = 0x000FFFFFFFFFFFFFull;
    encryption_mask = sev_status = 0;
    cr3_value = cr2_value = 0;
    cr3_writes = 0;
    touched.clear();
    sev_calls.clear();
    ghcb_hit = false;
    boot_ident_context = {};
    boot_table_pool = {};
    boot_top_table = 0;
    spurious_nmi_count = 0;
  }
  void TearDown() override {
    set_depth(false);
    boot_params_pointer = nullptr;
  }
  // Makes the arena's tables the boot tables (as setup_identity_tables leaves them).
  void use_as_boot_tables(page_arena &a) {
    // Both contexts draw from boot_table_pool from here on.
    boot_table_pool = a.pool;
    a.ctx.callback_context = &boot_table_pool;
    boot_ident_context = a.ctx;
    boot_top_table = addr(a.top);
    cr3_value = addr(a.top);
  }
  console_recorder console;
};

// ---- the builder -------------------------------------------------------------

struct range_case {
  const char *name;
  uint64_t start, end;
  std::set<uint64_t> expected;
  size_t pages;  // pool pages taken
};

TEST_F(BootPaging, MapsExactly2MStepsOfTheRangeWithBoundedPages) {
  const range_case cases[] = {
      {"4 GiB", 0, 4 * GiB, steps_2m(0, 4 * GiB), 5},
      {"unaligned start is rounded down", 3 * MiB, 5 * MiB, {2 * MiB, 4 * MiB}, 2},
      {"ends on a 2 MiB boundary", 0, 4 * MiB, {0, 2 * MiB}, 2},
      {"crosses 1 GiB", GiB - 2 * MiB, GiB + 2 * MiB, {GiB - 2 * MiB, GiB}, 3},
      {"crosses 512 GiB",
       512 * GiB - 2 * MiB,
       512 * GiB + 2 * MiB,
       {512 * GiB - 2 * MiB, 512 * GiB},
       4},
      {"empty", 6 * MiB, 6 * MiB, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    page_arena a(16);
    ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, c.start, c.end), 0);
    EXPECT_EQ(leaves(a.top), c.expected);
    EXPECT_EQ(a.used_pages(), c.pages);
  }
}

TEST_F(BootPaging, EntryFlagsOfLinksAndLeaves) {
  encryption_mask = 1ull << 47;
  page_arena a(4);
  a.ctx.table_flags = 0;  // filled in from the encryption mask
  a.ctx.leaf_flags = encryption_mask | BOOT_LEAF_FLAGS;
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 6 * MiB, 8 * MiB), 0);
  physical_address_mask &= ~encryption_mask;
  uint64_t pml4e = a.top[0], pdpte = table(pml4e)[0], pde = table(pdpte)[3];
  EXPECT_EQ(pml4e & ~(physical_address_mask & ~0xFFFull),
            encryption_mask | 0x63 | PTE_SOFTWARE_LINK);
  EXPECT_EQ(pdpte & ~(physical_address_mask & ~0xFFFull), encryption_mask | 0x63);
  EXPECT_EQ(pde, 6 * MiB | encryption_mask | 0x1E3);
}

TEST_F(BootPaging, ExistingEntriesAreNeverChangedNorPagesTaken) {
  page_arena a(8);
  // Pre-existing: a 1 GiB leaf at 1 GiB, a PD entry linking a PT at 0 and a
  // not-present entry that carries the global bit at 2 MiB.
  uint64_t *pdpt = reinterpret_cast<uint64_t *>(take_table_page(&a.pool));
  uint64_t *pd = reinterpret_cast<uint64_t *>(take_table_page(&a.pool));
  uint64_t *pt = reinterpret_cast<uint64_t *>(take_table_page(&a.pool));
  a.top[0] = addr(pdpt) | 0x63;
  pdpt[0] = addr(pd) | 0x63;
  pdpt[1] = GiB | 0x1E3;
  pd[0] = addr(pt) | 0x63;
  pd[1] = PTE_GLOBAL;
  size_t used = a.used_pages();
  auto before = a.snapshot();
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * GiB), 0);
  EXPECT_EQ(a.used_pages(), used);
  auto after = a.snapshot();
  for (size_t i = 0; i < before.size(); i++)
    if (before[i]) ASSERT_EQ(after[i], before[i]) << "word " << i;
  EXPECT_EQ(pd[1], PTE_GLOBAL);
  EXPECT_EQ(pd[2], 4 * MiB | 0x1E3);
  // Mapping the same range again changes nothing at all.
  before = a.snapshot();
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * GiB), 0);
  EXPECT_EQ(a.snapshot(), before);
}

TEST_F(BootPaging, OneGigabyteLeavesWhenAllowed) {
  page_arena a(4);
  a.ctx.allow_1g_leaves = true;
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, GiB, 3 * GiB + 2 * MiB), 0);
  std::set<uint64_t> want = {GiB, 2 * GiB, 3 * GiB};
  EXPECT_EQ(leaves(a.top), want);
  EXPECT_EQ(a.used_pages(), 2u);  // the PDPT, and one PD for the last 2 MiB
}

TEST_F(BootPaging, FailuresOfTheBuilder) {
  page_arena a(1);
  EXPECT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * MiB), -12);  // needs a PDPT and a PD
  page_arena b(8);
  auto before = b.snapshot();
  // Beyond 4-level reach the top index would wrap onto a low address.
  EXPECT_EQ(kernel_ident_mapping_init(&b.ctx, b.top, 256 * TiB, 256 * TiB + 2 * MiB), -22);
  // 5-level reach is wider than any physical address: a leaf above 2^52
  // would spill into the entry's flag bits.
  set_depth(true);
  EXPECT_EQ(kernel_ident_mapping_init(&b.ctx, b.top, 1ull << 52, (1ull << 52) + 2 * MiB), -22);
  EXPECT_EQ(b.snapshot(), before);
}

TEST_F(BootPaging, FiveLevelTreeAndRelease) {
  set_depth(true);
  page_arena a(16);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * MiB), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 256 * TiB, 256 * TiB + 2 * MiB), 0);
  std::set<uint64_t> want = {0, 256 * TiB};
  EXPECT_EQ(leaves(a.top), want);
  EXPECT_TRUE(a.top[0] & PTE_SOFTWARE_LINK);
  EXPECT_TRUE(a.top[1] & PTE_SOFTWARE_LINK);
  EXPECT_EQ(a.used_pages(), 6u);  // per PML5 entry: PML4, PDPT, PD

  std::multiset<uint64_t> freed;
  a.ctx.free_table_page = [](void *page, void *ctx) {
    static_cast<std::multiset<uint64_t> *>(ctx)->insert(addr(page));
  };
  a.ctx.callback_context = &freed;
  release_table_tree(&a.ctx, a.top);
  std::multiset<uint64_t> want_freed = {addr(a.top)};
  for (size_t i = 0; i < 6; i++) want_freed.insert(a.pool.base + i * 4096);
  EXPECT_EQ(freed, want_freed);
}

TEST_F(BootPaging, AddIdentityRangeRoundsOut) {
  struct {
    uint64_t start, end;
    std::set<uint64_t> want;
  } cases[] = {
      {5 * MiB, 5 * MiB, {4 * MiB}},           // [x, x) still maps the 2 MiB around x
      {4 * MiB, 4 * MiB, {}},                  // an aligned empty range maps nothing
      {3 * MiB, 6 * MiB, {2 * MiB, 4 * MiB}},  // ends on a boundary: nothing beyond
      {~0ull - 3 * MiB, ~0ull, {}},            // the rounded end wraps: nothing
  };
  for (auto &c : cases) {
    page_arena a(8);
    use_as_boot_tables(a);
    add_identity_range(c.start, c.end);
    EXPECT_EQ(leaves(a.top), c.want) << std::hex << c.start;
  }
  page_arena none(0);
  use_as_boot_tables(none);
  EXPECT_TRUE(halts([] { add_identity_range(0, MiB); }));
  EXPECT_NE(console.serial().find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
}

// ---- set-up of the boot tables -------------------------------------------------

struct boot_data {
  boot_params bp{};
  alignas(16) uint8_t records[3][64]{};
  char cmdline[16] = "quiet";
};

void link_records(boot_data &d, bool looped) {
  for (int i = 0; i < 3; i++) {
    auto *r = reinterpret_cast<setup_data *>(d.records[i]);
    r->len = 8;
    r->next = i < 2 ? addr(d.records[i + 1]) : (looped ? addr(d.records[0]) : 0);
  }
  d.bp.hdr.setup_data = addr(d.records[0]);
  d.bp.hdr.cmd_line_ptr = static_cast<uint32_t>(addr(d.cmdline));
  d.bp.ext_cmd_line_ptr = static_cast<uint32_t>(addr(d.cmdline) >> 32);
}

TEST_F(BootPaging, TakesOverTheStartupTables) {
  uint64_t area = addr(_pgtable);
  std::memset(_pgtable, 0, PGTABLE_BYTES);
  // Start-up tables: PML4 -> PDPT -> PD mapping the low 2 MiB; a marker in the pool.
  auto *w = reinterpret_cast<uint64_t *>(_pgtable);
  w[0] = (area + 4096) | 7;
  w[512] = (area + 2 * 4096) | 7;
  w[1024] = 0x183;
  w[5 * 512 + 7] = 0x1234;
  std::vector<uint64_t> startup(w, w + 6 * 512);
  auto data = std::make_unique<boot_data>();
  link_records(*data, true);  // a looped chain ends the walk
  cr3_value = area | 0x18;
  setup_identity_tables(&data->bp);
  EXPECT_EQ(boot_top_table, area);
  EXPECT_EQ(boot_table_pool.base, area + 6 * 4096);
  EXPECT_EQ(boot_table_pool.size, 26u * 4096);
  for (size_t i = 0; i < startup.size(); i++)
    if (startup[i]) EXPECT_EQ(w[i], startup[i]) << i;  // kept, only added to
  EXPECT_EQ(cr3_value, area);
  EXPECT_EQ(boot_params_pointer, &data->bp);
  const uint64_t *top = reinterpret_cast<uint64_t *>(boot_top_table);
  for (uint64_t a :
       {addr(_head), addr(_end) - 1, addr(&data->bp), addr(data->cmdline), addr(data->records[2])})
    EXPECT_TRUE(address_is_mapped(top, a)) << std::hex << a;
  std::vector<std::string> want = {"prepare", "cr3", "snp"};
  EXPECT_EQ(sev_calls, want);
}

TEST_F(BootPaging, ReplacesTheLoadersTables) {
  page_arena loader(4);
  std::memset(_pgtable, 0xAB, PGTABLE_BYTES);
  loader.top[3] = 0x5003;
  auto before = loader.snapshot();
  auto data = std::make_unique<boot_data>();
  link_records(*data, false);
  cr3_value = addr(loader.top);
  setup_identity_tables(&data->bp);
  EXPECT_EQ(boot_top_table, addr(_pgtable));
  EXPECT_EQ(boot_table_pool.base, addr(_pgtable));
  EXPECT_EQ(boot_table_pool.size, 32u * 4096);
  EXPECT_EQ(cr3_value, addr(_pgtable));
  EXPECT_EQ(loader.snapshot(), before);
  // Every page of the area was cleared: nothing unused still holds 0xAB.
  auto *w = reinterpret_cast<uint64_t *>(_pgtable);
  for (size_t i = boot_table_pool.used / 8; i < 32 * 512; i++) ASSERT_EQ(w[i], 0u) << i;
  EXPECT_TRUE(
      address_is_mapped(reinterpret_cast<uint64_t *>(boot_top_table), addr(data->records[1])));
}

TEST_F(BootPaging, TheChainEndsAtALinkOutOfReachAndNoRecordIsMappedPastTheLimit) {
  std::memset(_pgtable, 0, PGTABLE_BYTES);
  auto data = std::make_unique<boot_data>();
  link_records(*data, false);
  auto *first = reinterpret_cast<setup_data *>(data->records[0]);
  auto *second = reinterpret_cast<setup_data *>(data->records[1]);
  const uint64_t at = addr(first);
  const uint64_t tables = addr(_pgtable);
  auto fresh_run = [&] {
    std::memset(_pgtable, 0, PGTABLE_BYTES);
    cr3_value = tables;
    setup_identity_tables(&data->bp);
    return reinterpret_cast<const uint64_t *>(boot_top_table);
  };

  // Not canonical: read, it would fault here as it does on the machine.
  second->next = SETUP_DATA_CANONICAL_LIMIT;
  const uint64_t *top = fresh_run();
  EXPECT_TRUE(address_is_mapped(top, addr(second)));

  // A limit right after the first record: the second is out of reach, and the
  // first's 64 MiB of data are mapped only up to the limit.
  first->len = 64 * MiB;
  physical_address_limit = addr(second);
  top = fresh_run();
  physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
  EXPECT_TRUE(address_is_mapped(top, at));
  for (uint64_t past : {at + 16 * MiB, at + 60 * MiB})
    EXPECT_FALSE(address_is_mapped(top, past)) << std::hex << past;
}

TEST_F(BootPaging, FiveLevelTakeOverLooksBehindPml5Entry0) {
  set_depth(true);
  std::memset(_pgtable, 0, PGTABLE_BYTES);
  alignas(4096) static uint64_t pml5[512];
  std::memset(pml5, 0, sizeof pml5);
  pml5[0] = addr(_pgtable) | 0x67;
  boot_data data;
  cr3_value = addr(pml5);
  setup_identity_tables(&data.bp);
  EXPECT_EQ(boot_top_table, addr(pml5));
  EXPECT_EQ(boot_table_pool.base, addr(_pgtable) + 6 * 4096);
}

// ---- change_page_attributes ----------------------------------------------------

TEST_F(BootPaging, SplitsA2MLeafWithTheLeafFlags) {
  page_arena a(8);
  use_as_boot_tables(a);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 4 * MiB), 0);
  uint64_t *pd = table(table(a.top[0])[0]);
  pd[1] |= 0x18;  // bits the split must not copy
  int writes = cr3_writes;
  ASSERT_EQ(change_page_attributes(2 * MiB + 0x3456, 0x10, PTE_WRITABLE), 0);
  EXPECT_EQ(touched, std::vector<uint64_t>{2 * MiB + 0x3456});
  ASSERT_FALSE(pd[1] & PTE_PAGE_SIZE);
  EXPECT_EQ(pd[1] & 0xFFF, 0x63u);
  uint64_t *pt = table(pd[1]);
  for (uint64_t i = 0; i < 512; i++) {
    uint64_t want = (2 * MiB + i * 4096) | (0x1E3 & ~0x80ull);
    if (i == 3) want = (want | 0x10) & ~PTE_WRITABLE;
    ASSERT_EQ(pt[i], want) << i;
  }
  EXPECT_EQ(cr3_writes - writes, 2);  // after the split and after the change
  EXPECT_EQ(pd[0], 0x1E3u);           // the neighbouring leaf is untouched
}

TEST_F(BootPaging, EveryLevelIsIndexedAbove512G) {
  page_arena a(16);
  use_as_boot_tables(a);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * MiB), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 512 * GiB, 512 * GiB + 2 * MiB), 0);
  uint64_t *low_pd = table(table(a.top[0])[0]);
  uint64_t low_entry = low_pd[0];
  ASSERT_EQ(change_page_attributes(512 * GiB + 0x1000, 0, PTE_PRESENT), 0);
  EXPECT_EQ(low_pd[0], low_entry) << "the entry of address 0x1000 was edited";
  uint64_t *high_pt = table(table(table(a.top[1])[0])[0]);
  EXPECT_EQ(high_pt[1], (512 * GiB + 0x1000) | (0x1E3 & ~0x81ull));

  auto before = a.snapshot();
  // Unreachable: no PML4 entry for 1 TiB, no PDPT entry for 3 GiB, beyond 4-level reach.
  for (uint64_t x : {TiB, 3 * GiB, 256 * TiB})
    EXPECT_EQ(change_page_attributes(x, 0, 1), -22) << std::hex << x;
  EXPECT_EQ(a.snapshot(), before);
}

TEST_F(BootPaging, FiveLevelWalkStartsAtTheAddressesTopLevelEntry) {
  set_depth(true);
  page_arena a(16);
  use_as_boot_tables(a);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * MiB), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 256 * TiB, 256 * TiB + 2 * MiB), 0);
  uint64_t *low_pd = table(table(table(a.top[0])[0])[0]);
  uint64_t low_entry = low_pd[0];
  // 2^48 + 0x1000: PML5 entry 1, then entry 0 at every lower level.
  ASSERT_EQ(change_page_attributes(256 * TiB + 0x1000, 0, PTE_PRESENT), 0);
  EXPECT_EQ(low_pd[0], low_entry) << "the entry of address 0x1000 was edited";
  uint64_t *high_pt = table(table(table(table(a.top[1])[0])[0])[0]);
  EXPECT_EQ(high_pt[1], (256 * TiB + 0x1000) | (0x1E3 & ~0x81ull));

  // 2^47 + 0x1000: PML5 entry 0, PML4 entry 256, which holds no table here.
  // The address itself is fine at this depth: refused only until mapped.
  auto before = a.snapshot();
  EXPECT_EQ(change_page_attributes(128 * TiB + 0x1000, 0, PTE_PRESENT), -22);
  EXPECT_EQ(a.snapshot(), before);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 128 * TiB, 128 * TiB + 2 * MiB), 0);
  EXPECT_EQ(change_page_attributes(128 * TiB + 0x1000, 0, PTE_PRESENT), 0);
  EXPECT_EQ(low_pd[0], low_entry);
}

TEST_F(BootPaging, ChangePageAttributesWithoutPages) {
  page_arena a(2);
  use_as_boot_tables(a);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * MiB), 0);
  boot_table_pool.used = boot_table_pool.size;
  EXPECT_EQ(change_page_attributes(0x5000, 0, 2), -12);  // no page for the split
  uint64_t *pd = table(table(a.top[0])[0]);
  pd[0] = 0;
  EXPECT_EQ(change_page_attributes(0x5000, 0, 2), -12);  // no page table
}

TEST_F(BootPaging, EncryptionBitChangesKeepThePageStateInStep) {
  encryption_mask = 1ull << 47;
  physical_address_mask &= ~encryption_mask;
  page_arena a(4);
  a.ctx.leaf_flags |= encryption_mask;
  use_as_boot_tables(a);
  ASSERT_EQ(kernel_ident_mapping_init(&a.ctx, a.top, 0, 2 * MiB), 0);
  watched_entry = nullptr;
  ASSERT_EQ(mark_page_decrypted(0x7000), 0);
  watched_entry = &table(table(table(a.top[0])[0])[0])[7];
  EXPECT_FALSE(*watched_entry & encryption_mask);
  sev_calls.clear();
  ASSERT_EQ(mark_page_encrypted(0x7000), 0);
  // Validation touches the page: only after CR3 dropped the stale translation.
  std::vector<std::string> want = {"flush", "cr3", "private:enc"};
  EXPECT_EQ(sev_calls, want);
  sev_calls.clear();
  ASSERT_EQ(mark_page_decrypted(0x7000), 0);
  want = {"flush", "shared:enc", "cr3"};  // shared before the entry loses the bit
  EXPECT_EQ(sev_calls, want);
  EXPECT_FALSE(*watched_entry & encryption_mask);
  sev_calls.clear();
  ASSERT_EQ(mark_page_not_present(0x7000), 0);
  EXPECT_EQ(sev_calls, std::vector<std::string>{"cr3"});
  EXPECT_FALSE(*watched_entry & PTE_PRESENT);
}

// ---- the page-fault handler ------------------------------------------------------

TEST_F(BootPaging, PageFaultDecisionTable) {
  constexpr uint64_t fault = 5 * GiB + 0x123456;
  struct {
    uint64_t error_code;
    bool ghcb;
    const char *stop;  // null: mapped and retried
  } cases[] = {
      {0x0, false, nullptr},   // read of a missing page
      {0x2, false, nullptr},   // write of a missing page
      {0x10, false, nullptr},  // instruction fetch
      {0x1, false, "Unexpected page-fault:"},
      {0x4, false, "Unexpected page-fault:"},
      {0x8, false, "Unexpected page-fault:"},
      {0x3, true, "Unexpected page-fault:"},  // the error code is judged first
      {0x0, true, "Page-fault on GHCB page:"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.error_code);
    console.writes.clear();
    page_arena a(8);
    use_as_boot_tables(a);
    cr2_value = fault;
    ghcb_hit = c.ghcb;
    boot_register_frame frame{};
    frame.rip = addr(_head) + 0x4321;
    bool halted = halts([&] { handle_boot_page_fault(&frame, c.error_code); });
    EXPECT_EQ(halted, c.stop != nullptr);
    if (c.stop) {
      EXPECT_TRUE(leaves(a.top).empty());
      char code[17];
      snprintf(code, sizeof code, "%016llx", static_cast<unsigned long long>(c.error_code));
      std::string want =
          std::string(c.stop) + "\r\nError Code: " + code +
          "\r\nCR2: 0x0000000140000000\r\nRIP relative to _head: 0x0000000000004321\r\n";
      EXPECT_NE(console.serial().find(want), std::string::npos) << console.serial();
      EXPECT_NE(console.serial().find("Stopping."), std::string::npos);
    } else {
      EXPECT_EQ(leaves(a.top), std::set<uint64_t>{5 * GiB});
    }
  }
}

TEST_F(BootPaging, PageFaultsThatMappingCannotCureStop) {
  boot_register_frame frame{};
  // The top 2 MiB of the address space, a dry pool, and a kept PD entry whose
  // page table lacks the page: each would fault again for ever.
  page_arena a(8);
  use_as_boot_tables(a);
  cr2_value = ~0ull - 8;
  EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0); }));

  page_arena dry(0);
  use_as_boot_tables(dry);
  cr2_value = 8 * MiB;
  EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0); }));

  page_arena kept(8);
  use_as_boot_tables(kept);
  ASSERT_EQ(kernel_ident_mapping_init(&kept.ctx, kept.top, 0, 2 * MiB), 0);
  ASSERT_EQ(change_page_attributes(0x3000, 0, PTE_PRESENT), 0);
  cr2_value = 0x3000;
  console.writes.clear();
  EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0); }));
  EXPECT_NE(console.serial().find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
}

TEST_F(BootPaging, PageFaultWhileNewTablesAreBuiltMapsTheActiveOnes) {
  page_arena active(8), building(8);
  use_as_boot_tables(building);
  cr3_value = addr(active.top);  // CR3 still names the loader's tables
  cr2_value = 7 * GiB + 0x10;
  boot_register_frame frame{};
  handle_boot_page_fault(&frame, 0);
  EXPECT_EQ(leaves(active.top), std::set<uint64_t>{7 * GiB});
  EXPECT_TRUE(leaves(building.top).empty());
}

// ---- gates and NMIs ----------------------------------------------------------

uint64_t gate_target(const idt_gate &g) {
  return g.offset_low | (uint64_t{g.offset_middle} << 16) | (uint64_t{g.offset_high} << 32);
}

TEST_F(BootPaging, GatesOfTheTwoStagesAndTheRetiredTable) {
  std::memset(boot_idt, 0, sizeof(idt_gate) * BOOT_IDT_GATES);
  install_first_stage_idt();
  EXPECT_EQ(gate_target(boot_idt[29]), addr(reinterpret_cast<void *>(vc_without_ghcb_entry_stub)));
  EXPECT_EQ(loaded_idt, &boot_idt_descriptor);
  uint16_t limit = boot_idt_descriptor.limit;  // packed: read into locals
  uint64_t base = boot_idt_descriptor.base;
  EXPECT_EQ(limit, 511);
  EXPECT_EQ(base, addr(boot_idt));

  for (uint64_t sev : {0ull, 2ull}) {
    sev_status = sev;
    install_second_stage_idt();
    EXPECT_EQ(gate_target(boot_idt[14]), addr(reinterpret_cast<void *>(page_fault_entry_stub)));
    EXPECT_EQ(gate_target(boot_idt[2]), addr(reinterpret_cast<void *>(nmi_entry_stub)));
    EXPECT_EQ(gate_target(boot_idt[29]),
              sev ? addr(reinterpret_cast<void *>(vc_with_ghcb_entry_stub)) : 0);
    for (int v : {2, 14, 29}) {
      EXPECT_EQ(boot_idt[v].selector, 0x10);
      EXPECT_EQ(boot_idt[v].type_attributes, 0x8F);
      EXPECT_EQ(boot_idt[v].ist, 0);
      EXPECT_EQ(boot_idt[v].reserved, 0u);
    }
    for (int v : {0, 1, 3, 13, 31}) EXPECT_EQ(boot_idt[v].type_attributes, 0) << v;
  }

  retire_boot_exception_handling();
  EXPECT_EQ(sev_calls.back(), "ghcb-off");
  limit = loaded_idt->limit;
  base = loaded_idt->base;
  EXPECT_EQ(limit, 0);
  EXPECT_EQ(base, 0u);

  boot_register_frame frame{};
  count_spurious_nmi(&frame, 0);
  count_spurious_nmi(&frame, 0);
  EXPECT_EQ(spurious_nmi_count, 2u);
}

}  // namespace
