// Randomness in the EFI stub (random.cpp): bytes from the firmware RNG, the
// random-seed configuration table for the kernel proper, and a random
// aligned placement among the firmware's free memory.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/efi-stub/memory.h"

EFI_STATUS get_rng_bytes(uint64_t count, void *buffer);
EFI_STATUS install_random_seed_table();
EFI_STATUS random_aligned_alloc(uint64_t size, uint64_t align, uint64_t *out, uint32_t random,
                                uint32_t memory_type, uint64_t min, uint64_t max);

// The aligned start addresses a descriptor offers for `size` bytes at
// `align` (a power of two) between min and max (inclusive); 0 when none.
uint64_t descriptor_slot_count(const EFI_MEMORY_DESCRIPTOR *d, uint64_t size, uint64_t align,
                               uint64_t min, uint64_t max, bool honour_soft_reserve);
// The slot the 32-bit random value picks in proportion over all slots of the
// map, counted in map order (only MORE_RELIABLE memory when the map has such
// slots). Writes each descriptor's count into its VirtualStart: for private
// copies of the map only.
struct slot_choice {
  uint64_t total;
  uint64_t address;
  bool found;
};
slot_choice choose_slot(memory_map_snapshot *map, uint64_t size, uint64_t align, uint32_t random,
                        uint64_t min, uint64_t max, bool honour_soft_reserve);
