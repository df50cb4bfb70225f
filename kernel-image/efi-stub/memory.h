// Boot-services memory as the EFI stub uses it (memory.cpp): pool buffers,
// pages below a limit, snapshots of the memory map and the configuration-
// table lookup.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// One pool allocation: this header, then `buffer_size` bytes of descriptors.
struct memory_map_snapshot {
  uint64_t map_size;
  uint64_t desc_size;
  uint32_t desc_version;
  uint32_t padding;
  uint64_t map_key;
  uint64_t buffer_size;
  uint8_t descriptors[];
};
static_assert(offsetof(memory_map_snapshot, map_size) == 0x00);
static_assert(offsetof(memory_map_snapshot, desc_size) == 0x08);
static_assert(offsetof(memory_map_snapshot, desc_version) == 0x10);
static_assert(offsetof(memory_map_snapshot, map_key) == 0x18);
static_assert(offsetof(memory_map_snapshot, buffer_size) == 0x20);
static_assert(offsetof(memory_map_snapshot, descriptors) == 0x28);

// The firmware limit for addresses handed to it: 4 GiB - 1 on 32-bit firmware.
uint64_t firmware_address_limit();
// The first address the one-to-one map the stub runs on cannot hold: 2^47
// under the firmware's 4-level paging (no identity address above it is
// canonical), 2^52 under 5-level paging (the widest physical address), 4 GiB
// on 32-bit firmware (the mixed-mode tables map no more). The stub's
// setup_data walks stop there.
uint64_t identity_map_limit();

void free_pool_ref(void *const *pointer);
EFI_STATUS allocate_pages_below(uint64_t size, uint64_t *out, uint64_t max);
void free_pages_range(uint64_t size, uint64_t address);
EFI_STATUS fetch_memory_map(memory_map_snapshot **out, bool install);
void *find_config_table(EFI_GUID guid);
// The number of descriptors in a snapshot; 0 when its descriptor size is
// below the UEFI descriptor's.
uint64_t snapshot_descriptor_count(const memory_map_snapshot *map);
inline EFI_MEMORY_DESCRIPTOR *snapshot_descriptor(memory_map_snapshot *map, uint64_t i) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors + i * map->desc_size);
}
