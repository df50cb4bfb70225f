// Randomised placement of the kernel proper on the boot-protocol road: slot
// areas of 2 MiB-aligned candidate addresses cut out of usable memory, minus
// the ranges in use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

constexpr uint64_t KASLR_ALIGN = 0x200000;  // physical and virtual slot stride
constexpr uint64_t GIB = 0x40000000;
constexpr int MAX_SLOT_AREAS = 100;
constexpr int AVOID_RANGE_COUNT = 8;
constexpr int AVOID_MEMMAP_FIRST = 4;
constexpr int MAX_MEMMAP_REGIONS = 4;
constexpr int MAX_FIXED_MEMORY_RANGES = 2048;  // the SRAT reader's limit + 1
constexpr size_t KASLR_CMDLINE_MAX = 2047;

struct mem_vector {
  uint64_t start;
  uint64_t size;
};

struct slot_area {
  uint64_t start;
  uint64_t slot_count;
};

// The kernel proper's layout constants the placement needs: the image's own
// (kaslr-image.cpp) or a test's.
struct kaslr_limits {
  uint64_t link_base;     // KERNEL_LINK_BASE
  uint64_t virtual_span;  // KERNEL_VIRTUAL_SPAN
};
extern const kaslr_limits kaslr_image_limits;

// Placement state of one run; all zero at the start of a boot.
extern "C" {
extern slot_area slot_areas[MAX_SLOT_AREAS];
extern uint32_t slot_area_count;
extern uint64_t slot_total;
extern mem_vector avoid_ranges[AVOID_RANGE_COUNT];
extern uint64_t memory_limit;
extern int memmap_region_count;
extern bool memmap_overflow;
extern bool huge_1g_selected;
extern uint64_t huge_1g_pages_to_keep;
extern mem_vector fixed_memory_ranges[MAX_FIXED_MEMORY_RANGES];
extern int fixed_range_count;

// Fills fixed_memory_ranges with the memory that is not hot-pluggable and
// returns their number; 0 means all memory counts.
int count_fixed_memory_ranges();
}

// Chooses a random physical output and virtual offset (both 2 MiB aligned)
// unless "nokaslr" or no command line; either may stay as it was. EFI map
// descriptors marked EFI_MEMORY_SP are left out while honour_soft_reserve.
void randomise_load_location(uint64_t input, uint64_t input_size, uint64_t *output,
                             uint64_t output_size, uint64_t *virtual_offset,
                             bool honour_soft_reserve);

// Scans the part of `region` inside the fixed memory ranges; true when the
// slot areas are full.
bool scan_region_in_fixed_ranges(mem_vector region, uint64_t minimum, uint64_t image_size);
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
void add_slot_area_with_huge_pages(mem_vector region, uint64_t image_size);

// The virtual offset for a random value: one of
// (span - output size) / 2 MiB + 1 slots above the link base.
uint64_t virtual_offset_for(uint64_t random, uint64_t output_size, const kaslr_limits &limits);

// Clears the placement state (the startup head's zeroing, for tests).
void reset_placement_state();
