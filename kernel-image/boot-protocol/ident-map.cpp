// Identity page tables of the boot-protocol road: the tree builder that only
// ever adds entries, its page pool in the image's page-table area, and the
// per-page attribute change used for the SEV shared pages.

#include "kernel-image/boot-protocol/ident-map.h"

#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-errno.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/paging-switch.h"
#include "kernel-image/common/phys-mem.h"
#include "kernel-image/interface/setup-data.h"

// Written by the paging-depth choice before the image copies itself: the
// copy only carries initialised data across.
#define EARLY_DATA __attribute__((section(".data.boot_early")))

extern "C" {
identity_map_context boot_ident_context;
table_page_pool boot_table_pool;
uint64_t boot_top_table;
EARLY_DATA uint64_t physical_address_mask = PAGE_ENTRY_ADDRESS_BITS;
EARLY_DATA uint32_t top_level_shift = 39;
EARLY_DATA uint32_t pml4_entry_count = 1;
}
EARLY_DATA uint8_t five_level_paging = 0;

namespace {

constexpr uint64_t PD_PRESENT_BITS = PTE_PRESENT | PTE_PAGE_SIZE | PTE_GLOBAL;

// The next multiple of 2^shift above addr, or end when that boundary is at
// or beyond end (a boundary that wraps to 0 counts as beyond).
uint64_t next_boundary(uint64_t addr, uint32_t shift, uint64_t end) {
  uint64_t boundary = (addr & ~((1ull << shift) - 1)) + (1ull << shift);
  return boundary - 1 >= end - 1 ? end : boundary;
}

uint64_t entry_of_table(void *page) { return reinterpret_cast<uintptr_t>(page); }

// The first address an identity mapping cannot hold: 2^48 in 4-level mode
// (the tree's reach), 2^52 in 5-level mode (the widest physical address:
// above it a leaf's address would spill into the entry's upper flag bits).
uint64_t address_limit() {
  uint64_t reach = 1ull << (top_level_shift + 9);
  return reach < (1ull << 52) ? reach : 1ull << 52;
}

[[noreturn]] void mapping_failed() { fatal_error("Error: kernel_ident_mapping_init() failed\n"); }

// Rounds [start, end) out to 2 MiB and maps it into the boot tables.
void map_boot_range(uint64_t start, uint64_t end) {
  start &= ~(SIZE_2M - 1);
  end = ((end - 1) | (SIZE_2M - 1)) + 1;
  if (start >= end) return;
  if (kernel_ident_mapping_init(&boot_ident_context, reinterpret_cast<uint64_t *>(boot_top_table),
                                start, end))
    mapping_failed();
}

}  // namespace

void map_2m_range(identity_map_context *ctx, uint64_t *pd, uint64_t addr, uint64_t end) {
  addr &= ~(SIZE_2M - 1);
  for (; addr < end; addr += SIZE_2M) {
    uint64_t &entry = pd[(addr >> 21) & 511];
    if (!(entry & PD_PRESENT_BITS)) entry = (addr - ctx->address_offset) | ctx->leaf_flags;
    if (addr + SIZE_2M < addr) break;
  }
}

int map_1g_range(identity_map_context *ctx, uint64_t *pdpt, uint64_t addr, uint64_t end) {
  while (addr < end) {
    uint64_t &entry = pdpt[(addr >> 30) & 511];
    uint64_t next = next_boundary(addr, 30, end);
    if (entry & PTE_PAGE_SIZE) {
      addr = next;
      continue;
    }
    if (ctx->allow_1g_leaves && !(entry & PTE_PRESENT) && !(addr & (SIZE_1G - 1)) &&
        !(next & (SIZE_1G - 1))) {
      entry = (addr - ctx->address_offset) | ctx->leaf_flags;
    } else if (entry & PTE_PRESENT) {
      map_2m_range(ctx, table_of_entry(entry), addr, next);
    } else {
      void *page = ctx->alloc_table_page(ctx->callback_context);
      if (!page) return BOOT_ENOMEM;
      map_2m_range(ctx, static_cast<uint64_t *>(page), addr, next);
      entry = entry_of_table(page) | ctx->table_flags;
    }
    addr = next;
  }
  return 0;
}

int map_512g_range(identity_map_context *ctx, uint64_t *pml4, uint64_t addr, uint64_t end) {
  while (addr < end) {
    uint64_t &entry = pml4[(addr >> 39) & (pml4_entry_count - 1)];
    uint64_t next = next_boundary(addr, 39, end);
    if (entry & PTE_PRESENT) {
      if (map_1g_range(ctx, table_of_entry(entry), addr, next)) return BOOT_ENOMEM;
    } else {
      void *page = ctx->alloc_table_page(ctx->callback_context);
      if (!page) return BOOT_ENOMEM;
      if (map_1g_range(ctx, static_cast<uint64_t *>(page), addr, next)) return BOOT_ENOMEM;
      entry = entry_of_table(page) | ctx->table_flags | PTE_SOFTWARE_LINK;
    }
    addr = next;
  }
  return 0;
}

int kernel_ident_mapping_init(identity_map_context *ctx, uint64_t *top, uint64_t pstart,
                              uint64_t pend) {
  uint64_t addr = pstart + ctx->address_offset;
  uint64_t end = pend + ctx->address_offset;
  if (!ctx->table_flags) ctx->table_flags = encryption_mask | BOOT_TABLE_FLAGS;
  // Beyond the depth's reach the top-level index would wrap and a lower
  // address's entry would be filled with this range's leaves.
  if (addr < end && end > address_limit()) return BOOT_EINVAL;
  while (addr < end) {
    uint64_t &entry = top[(addr >> top_level_shift) & 511];
    uint64_t next = next_boundary(addr, top_level_shift, end);
    if (!five_level_paging) {
      // The top-level table is the PML4: its entry is a one-entry view.
      if (map_512g_range(ctx, &entry, addr, next)) return BOOT_ENOMEM;
    } else if (entry & PTE_PRESENT) {
      if (map_512g_range(ctx, table_of_entry(entry), addr, next)) return BOOT_ENOMEM;
    } else {
      void *page = ctx->alloc_table_page(ctx->callback_context);
      if (!page) return BOOT_ENOMEM;
      if (map_512g_range(ctx, static_cast<uint64_t *>(page), addr, next)) return BOOT_ENOMEM;
      entry = entry_of_table(page) | ctx->table_flags | PTE_SOFTWARE_LINK;
    }
    addr = next;
  }
  return 0;
}

void *take_table_page(void *pool_ptr) {
  auto *pool = static_cast<table_page_pool *>(pool_ptr);
  if (pool->used + 4096 > pool->size) return nullptr;
  uint64_t page = pool->base + pool->used;
  pool->used += 4096;
  return reinterpret_cast<void *>(static_cast<uintptr_t>(page));
}

namespace {

void release_pml4(identity_map_context *ctx, uint64_t *pml4) {
  for (uint32_t i = 0; i < pml4_entry_count; i++) {
    if (!(pml4[i] & PTE_PRESENT)) continue;
    uint64_t *pdpt = table_of_entry(pml4[i]);
    for (int j = 0; j < 512; j++) {
      if (!(pdpt[j] & PTE_PRESENT) || (pdpt[j] & PTE_PAGE_SIZE)) continue;
      uint64_t *pd = table_of_entry(pdpt[j]);
      for (int k = 0; k < 512; k++) {
        if ((pd[k] & (PTE_PRESENT | PTE_GLOBAL)) && !(pd[k] & PTE_PAGE_SIZE))
          ctx->free_table_page(table_of_entry(pd[k]), ctx->callback_context);
      }
      ctx->free_table_page(pd, ctx->callback_context);
    }
    ctx->free_table_page(pdpt, ctx->callback_context);
  }
}

}  // namespace

void release_table_tree(identity_map_context *ctx, uint64_t *top) {
  for (int i = 0; i < 512; i++) {
    if (!five_level_paging) {
      release_pml4(ctx, &top[i]);
    } else if (top[i] & PTE_PRESENT) {
      uint64_t *pml4 = table_of_entry(top[i]);
      release_pml4(ctx, pml4);
      ctx->free_table_page(pml4, ctx->callback_context);
    }
  }
  ctx->free_table_page(top, ctx->callback_context);
}

void add_identity_range(uint64_t start, uint64_t end) { map_boot_range(start, end); }

uint64_t *active_top_table() {
  return reinterpret_cast<uint64_t *>(
      static_cast<uintptr_t>(boot_read_cr3() & physical_address_mask & ~0xFFFull));
}

bool address_is_mapped(const uint64_t *top, uint64_t address) {
  if (address >= address_limit()) return false;
  return tree_maps_page(top, address, five_level_paging, physical_address_mask & ~0xFFFull);
}

void setup_identity_tables(boot_params *bp) {
  identity_map_context &ctx = boot_ident_context;
  ctx.alloc_table_page = take_table_page;
  ctx.callback_context = &boot_table_pool;
  boot_table_pool.used = 0;
  ctx.leaf_flags = encryption_mask | BOOT_LEAF_FLAGS;
  ctx.table_flags = encryption_mask | BOOT_TABLE_FLAGS;
  physical_address_mask &= ~encryption_mask;

  boot_top_table = reinterpret_cast<uintptr_t>(active_top_table());
  uint64_t compared = boot_top_table;
  if (five_level_paging)
    compared = reinterpret_cast<uintptr_t>(
        table_of_entry(reinterpret_cast<uint64_t *>(boot_top_table)[0]));

  uint64_t area = reinterpret_cast<uintptr_t>(_pgtable);
  if (compared == area) {
    // The start-up tables are in CR3: keep them, the rest is the pool.
    boot_table_pool.base = area + STARTUP_TABLE_PAGES * 4096;
    boot_table_pool.size = (PAGE_TABLE_AREA_PAGES - STARTUP_TABLE_PAGES) * 4096;
  } else {
    // The loader's tables: a new tree in the whole area. Until CR3 names it,
    // page faults are mapped in the loader's tables (the active ones).
    boot_table_pool.base = area;
    boot_table_pool.size = PAGE_TABLE_AREA_PAGES * 4096;
  }
  __builtin_memset(reinterpret_cast<void *>(static_cast<uintptr_t>(boot_table_pool.base)), 0,
                   boot_table_pool.size);
  if (compared != area)
    boot_top_table = reinterpret_cast<uintptr_t>(take_table_page(&boot_table_pool));

  map_boot_range(reinterpret_cast<uintptr_t>(_head), reinterpret_cast<uintptr_t>(_end));
  boot_params_pointer = bp;
  uint64_t block = reinterpret_cast<uintptr_t>(bp);
  map_boot_range(block, block + 4096);
  uint64_t cmdline = command_line_address();
  map_boot_range(cmdline, cmdline + 2048);
  // A link out of reach ends the walk before it is read: reading it would
  // take a #GP (not canonical), a reserved-bit fault or a mapping past the
  // tables' reach, none of which the handlers in place here can cure.
  // Data past the limit cannot be read either: the mapping stops there.
  for (setup_data_walk w = setup_data_walk_of(bp, physical_address_limit); setup_data_next(&w);) {
    uint64_t end = w.at + sizeof(setup_data) + w.rec->len;
    map_boot_range(w.at, end < w.limit ? end : w.limit);
  }

  prepare_sev_identity_maps(reinterpret_cast<uint64_t *>(boot_top_table));
  boot_write_cr3(boot_top_table);
  check_snp_features();
}

int change_page_attributes(uint64_t address, uint64_t set, uint64_t clear) {
  boot_touch(address);
  // Every level is indexed by the address, so that no address can reach the
  // entry of another; one the tables do not hold is refused.
  if (address >= address_limit()) return BOOT_EINVAL;
  uint64_t *pml4 = reinterpret_cast<uint64_t *>(boot_top_table);
  if (five_level_paging) {
    uint64_t e = pml4[(address >> 48) & 511];
    if (!(e & PTE_PRESENT)) return BOOT_EINVAL;
    pml4 = table_of_entry(e);
  }
  uint64_t e = pml4[(address >> 39) & 511];
  if (!(e & PTE_PRESENT)) return BOOT_EINVAL;
  e = table_of_entry(e)[(address >> 30) & 511];
  if (!(e & PTE_PRESENT) || (e & PTE_PAGE_SIZE)) return BOOT_EINVAL;
  uint64_t &pd_entry = table_of_entry(e)[(address >> 21) & 511];

  uint64_t *pt;
  if (pd_entry & PTE_PAGE_SIZE) {
    void *page = boot_ident_context.alloc_table_page(boot_ident_context.callback_context);
    if (!page) return BOOT_ENOMEM;
    pt = static_cast<uint64_t *>(page);
    uint64_t base = address & ~(SIZE_2M - 1);
    for (uint64_t i = 0; i < 512; i++)
      pt[i] = (base + i * 4096) | (boot_ident_context.leaf_flags & ~PTE_PAGE_SIZE);
    pd_entry = entry_of_table(page) | boot_ident_context.table_flags;
    boot_write_cr3(boot_read_cr3());
  } else {
    pt = table_of_entry(pd_entry);
    if (!(pd_entry & PTE_PRESENT) || !pt) return BOOT_ENOMEM;
  }

  uint64_t &entry = pt[(address >> 12) & 511];
  uint64_t page = address & ~0xFFFull;
  if ((set | clear) & encryption_mask) {
    boot_flush_page(page);
    if (clear) make_page_shared(page);
  }
  entry = (entry | set) & ~clear;
  boot_write_cr3(boot_read_cr3());
  // Validation may read the page: through the new entry, not a translation
  // the TLB still holds from before the change.
  if (set & encryption_mask) make_page_private(page);
  return 0;
}

int mark_page_decrypted(uint64_t address) {
  return change_page_attributes(address, 0, encryption_mask);
}
int mark_page_encrypted(uint64_t address) {
  return change_page_attributes(address, encryption_mask, 0);
}
int mark_page_not_present(uint64_t address) {
  return change_page_attributes(address, 0, PTE_PRESENT);
}
