// The unaccepted-memory table both roads share: one bit per unit of memory the
// guest has not accepted yet, the bit operations over it, and the acceptance
// of the pending units of one range.
#pragma once

#include <stdint.h>

// Configuration table UNACCEPTED_MEMORY_TABLE_GUID, version 1.
struct unaccepted_memory_table {
  uint32_t version;
  uint32_t unit_size;
  uint64_t phys_base;
  uint64_t bitmap_size;  // bytes
  uint8_t bitmap[];      // bit i set: [phys_base + i * unit_size, + unit_size) is pending
};
static_assert(__builtin_offsetof(unaccepted_memory_table, unit_size) == 0x04);
static_assert(__builtin_offsetof(unaccepted_memory_table, phys_base) == 0x08);
static_assert(__builtin_offsetof(unaccepted_memory_table, bitmap_size) == 0x10);
static_assert(__builtin_offsetof(unaccepted_memory_table, bitmap) == 0x18);

constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;
constexpr uint32_t UNACCEPTED_UNIT_SIZE = 0x200000;

extern "C" {
// The table in use (null: none). Set by install_unaccepted_table on the EFI
// road and by find_unaccepted_table on the boot-protocol road.
extern unaccepted_memory_table *unaccepted_table;

// Bits [first, first + count); they touch only the bytes holding those bits.
void bitmap_set_range(uint8_t *bitmap, uint64_t first, uint32_t count);
void bitmap_clear_range(uint8_t *bitmap, uint64_t first, uint32_t count);
// First set (clear) bit in [start, size), else size. Reads no byte at or
// beyond ceil(size / 8).
uint64_t find_next_set_bit(const uint8_t *bitmap, uint64_t size, uint64_t start);
uint64_t find_next_clear_bit(const uint8_t *bitmap, uint64_t size, uint64_t start);

// The covered span of a table: bitmap_size * 8 units.
uint64_t unaccepted_covered_length(const unaccepted_memory_table *t);

// Accepts every pending unit that overlaps [start, start + size) and clears
// its bit. No table: nothing to do.
void accept_pending_range(uint64_t start, uint64_t size);

// Accepts [start, end) on this platform (TDX or SEV-SNP); returns only on
// success, every failure halts (accept-platform.cpp).
void accept_memory_range(uint64_t start, uint64_t end);
// The boot-protocol road: finds the firmware's table through the boot
// parameter block's EFI facts and makes it unaccepted_table.
bool find_unaccepted_table();
// Set on accept_memory_range's first call, when it has tested the platform.
extern uint8_t platform_checked;
}
