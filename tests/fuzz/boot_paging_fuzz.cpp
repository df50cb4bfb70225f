// The boot identity mapper over random ranges, in 4- and 5-level mode, with
// and without 1 GiB leaves, on top of a random earlier mapping: every call
// returns 0, -12 or -22; no entry that existed is changed; a refused range
// changes nothing; a mapped range is mapped in full with identity leaves and
// nothing outside it is; the pages taken stay within what the range needs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/common/boot-console.h"

extern "C" {
uint64_t sev_status;
uint64_t encryption_mask;
char _head[1], _pgtable[1], _end[1];
uint64_t boot_read_cr3() { return 0; }
void boot_write_cr3(uint64_t) {}
uint64_t boot_read_cr2() { return 0; }
void boot_touch(uint64_t) {}
void boot_flush_page(uint64_t) {}
}
uint64_t *prepare_sev_identity_maps(uint64_t *top) { return top; }
void check_snp_features() {}
void make_page_shared(uint64_t) {}
void make_page_private(uint64_t) {}

// Names the property that failed before aborting.
#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      fprintf(stderr, "boot_paging: %s failed (line %d)\n", #cond, __LINE__); \
      abort();                                                                \
    }                                                                         \
  } while (0)

namespace {

constexpr uint64_t MiB2 = 1ull << 21, GiB = 1ull << 30;
constexpr size_t POOL_PAGES = 96;

struct input {
  const uint8_t *p;
  size_t n;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && n; i++, n--) v |= uint64_t{*p++} << (8 * i);
    return v;
  }
};

struct leaf {
  uint64_t entry;
  uint64_t size;
};

// virtual address -> leaf, for every 2 MiB and 1 GiB leaf.
void collect(const uint64_t *t, int level, uint64_t va, std::map<uint64_t, leaf> &out) {
  for (int i = 0; i < 512; i++) {
    uint64_t e = t[i];
    uint64_t at = va | (uint64_t(i) << (12 + 9 * (level - 1)));
    if (!(e & PTE_PRESENT)) continue;
    if ((level == 3 || level == 2) && (e & PTE_PAGE_SIZE)) {
      out[at] = {e, 1ull << (12 + 9 * (level - 1))};
      continue;
    }
    if (level > 2) collect(table_of_entry(e), level - 1, at, out);
  }
}

std::map<uint64_t, leaf> leaf_map(const uint64_t *top) {
  std::map<uint64_t, leaf> m;
  collect(top, five_level_paging ? 5 : 4, 0, m);
  return m;
}

uint64_t regions(uint64_t start, uint64_t end, int shift) {
  return ((end - 1) >> shift) - (start >> shift) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in{data, size};
  uint8_t mode = in.take(1);
  bool five = mode & 1;
  five_level_paging = five;
  top_level_shift = five ? 48 : 39;
  pml4_entry_count = five ? 512 : 1;
  uint64_t limit = five ? 1ull << 52 : 1ull << 48;  // what an identity map can hold

  static uint8_t *mem = static_cast<uint8_t *>(std::aligned_alloc(4096, (POOL_PAGES + 1) * 4096));
  std::memset(mem, 0, (POOL_PAGES + 1) * 4096);
  auto *top = reinterpret_cast<uint64_t *>(mem);
  table_page_pool pool{reinterpret_cast<uintptr_t>(mem) + 4096,
                       (1 + in.take(1) % POOL_PAGES) * 4096, 0};
  identity_map_context ctx{};
  ctx.alloc_table_page = take_table_page;
  ctx.callback_context = &pool;
  ctx.leaf_flags = BOOT_LEAF_FLAGS;
  ctx.table_flags = BOOT_TABLE_FLAGS;
  ctx.allow_1g_leaves = mode & 2;

  for (int call = 0; in.n && call < 8; call++) {
    // Start anywhere in (and a little beyond) the reach; length up to 8 GiB.
    uint64_t start = in.take(8) & ((limit << 1) - 1) & ~0xFFFull;
    uint64_t len = in.take(5) & (8 * GiB - 1);
    uint64_t end = start + len;
    if (end < start) continue;

    std::vector<uint64_t> before(reinterpret_cast<uint64_t *>(mem),
                                 reinterpret_cast<uint64_t *>(mem) + (POOL_PAGES + 1) * 512);
    auto leaves_before = leaf_map(top);
    uint64_t used_before = pool.used;
    int rc = kernel_ident_mapping_init(&ctx, top, start, end);
    CHECK(rc == 0 || rc == -12 || rc == -22);
    CHECK(pool.used <= pool.size);

    const uint64_t *now = reinterpret_cast<uint64_t *>(mem);
    for (size_t i = 0; i < before.size(); i++)
      CHECK(!before[i] || now[i] == before[i]);  // an existing entry changed
    CHECK(rc != -22 || (!std::memcmp(before.data(), now, before.size() * 8) && end > limit));

    auto leaves_after = leaf_map(top);
    uint64_t lo = start & ~(MiB2 - 1);
    for (auto &[va, l] : leaves_after) {
      if (leaves_before.count(va)) continue;
      CHECK((l.entry & physical_address_mask & ~0xFFFull) == va);  // an identity leaf
      CHECK(va >= lo && va < end);                                 // inside the range
      CHECK(l.size != GiB || (va >= start && va + GiB <= end));
    }
    if (rc == 0 && start < end) {
      for (uint64_t a = lo; a < end; a += MiB2) CHECK(address_is_mapped(top, a));
      uint64_t bound = regions(lo, end, 39) + regions(lo, end, 30);
      if (five) bound += regions(lo, end, 48);
      CHECK((pool.used - used_before) / 4096 <= bound);
    }
  }
  return 0;
}
