// The boot-protocol road's identity page tables: a builder over a 4- or
// 5-level x86-64 tree fed by a page pool, the set-up of the boot tables from
// the image's page-table area, and the change of one 4 KiB page's entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/paging-cpu.h"
#include "kernel-image/interface/boot-protocol.h"

// Entry bits.
constexpr uint64_t PTE_PRESENT = 1ull << 0;
constexpr uint64_t PTE_WRITABLE = 1ull << 1;
constexpr uint64_t PTE_PAGE_SIZE = 1ull << 7;
constexpr uint64_t PTE_GLOBAL = 1ull << 8;
// Ignored by the processor: marks the links of the upper two levels.
constexpr uint64_t PTE_SOFTWARE_LINK = 1ull << 58;
constexpr uint64_t BOOT_LEAF_FLAGS = 0x1E3;  // present, writable, accessed, dirty, 2M, global
constexpr uint64_t BOOT_TABLE_FLAGS = 0x63;  // present, writable, accessed, dirty
constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t SIZE_1G = 0x40000000;
constexpr uint32_t PAGE_TABLE_AREA_PAGES = 32;
constexpr uint32_t STARTUP_TABLE_PAGES = 6;

struct identity_map_context {
  // A zeroed 4 KiB page, or null when none is left.
  void *(*alloc_table_page)(void *callback_context);
  void (*free_table_page)(void *page, void *callback_context);
  void *callback_context;
  uint64_t leaf_flags;      // ORed into every 2 MiB or 1 GiB leaf
  uint64_t address_offset;  // mapped address = physical address + offset
  bool allow_1g_leaves;
  uint64_t table_flags;  // ORed into every link to a lower table
};

// Pages handed out in address order, never given back.
struct table_page_pool {
  uint64_t base;
  uint64_t size;
  uint64_t used;
};

extern "C" {
// The boot tables' context and pool, and their top-level table (PML4, or
// PML5 in 5-level mode).
extern identity_map_context boot_ident_context;
extern table_page_pool boot_table_pool;
extern uint64_t boot_top_table;
// Address bits of an entry before the low 12 are cleared; the encryption bit
// is taken out by setup_identity_tables.
extern uint64_t physical_address_mask;
// The paging depth in force: 39/1 in 4-level mode, 48/512 in 5-level mode.
// Set before the image copies itself, so they live in initialised data.
extern uint32_t top_level_shift;
extern uint32_t pml4_entry_count;
// Image layout (linker symbols).
extern char _head[];
extern char _end[];
extern char _pgtable[];
}
// 1 in 5-level mode; the placement reads it for its memory limit.
extern uint8_t five_level_paging;

// Maps [pstart, pend) with 2 MiB (or, when allowed, 1 GiB) leaves, keeping
// every entry that exists. 0, -12 when the pool runs dry, -22 when the range
// lies beyond what the paging depth can address.
int kernel_ident_mapping_init(identity_map_context *ctx, uint64_t *top, uint64_t pstart,
                              uint64_t pend);
int map_512g_range(identity_map_context *ctx, uint64_t *pml4, uint64_t addr, uint64_t end);
int map_1g_range(identity_map_context *ctx, uint64_t *pdpt, uint64_t addr, uint64_t end);
void map_2m_range(identity_map_context *ctx, uint64_t *pd, uint64_t addr, uint64_t end);
void *take_table_page(void *pool);
void release_table_tree(identity_map_context *ctx, uint64_t *top);

// Takes over the start-up tables (or replaces the loader's), maps the image,
// the block, the command line and the setup_data records, loads the tables.
extern "C" void setup_identity_tables(boot_params *bp);

// Sets and clears bits of the entry of the 4 KiB page holding the address,
// splitting its 2 MiB leaf. 0; -12 without a page for the split or without a
// page table; -22 when the address cannot be reached through the tables.
int change_page_attributes(uint64_t address, uint64_t set, uint64_t clear);
// add_identity_range and mark_page_decrypted, _encrypted and _not_present,
// defined in ident-map.cpp, are declared with the SEV support's hooks
// (cc-guest/sev.h): the SEV support calls them, and this folder includes it.

// The table an entry links to.
inline uint64_t *table_of_entry(uint64_t entry) {
  return reinterpret_cast<uint64_t *>(
      static_cast<uintptr_t>(entry & physical_address_mask & ~0xFFFull));
}
// Whether the tree at `top` (a 5-level tree when `five`) maps the page
// holding `address`: present entries down to a 1 GiB, 2 MiB or 4 KiB leaf,
// each entry's table at its address bits `mask`. The one walk of a tree:
// over the boot tables, and over the loader's before they exist.
inline bool tree_maps_page(const uint64_t *top, uint64_t address, bool five, uint64_t mask) {
  const uint64_t *table = top;
  for (int shift = five ? 48 : 39; shift >= 12; shift -= 9) {
    uint64_t entry = table[(address >> shift) & 511];
    if (!(entry & PTE_PRESENT)) return false;
    if ((shift == 30 || shift == 21) && (entry & PTE_PAGE_SIZE)) return true;
    table = reinterpret_cast<const uint64_t *>(static_cast<uintptr_t>(entry & mask));
  }
  return true;
}
// The top-level table in CR3.
uint64_t *active_top_table();
// True when the address has a present leaf in the tree.
bool address_is_mapped(const uint64_t *top, uint64_t address);
