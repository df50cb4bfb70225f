// Boot-services memory as the EFI stub uses it: pool buffers, pages below a
// limit, snapshots of the memory map (the final one published for the kernel
// proper) and the configuration-table lookup.

#include "kernel-image/efi-stub/memory.h"

#include "kernel-image/common/paging-switch.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/stub-services.h"
#include "kernel-image/interface/setup-data.h"

namespace {

constexpr uint64_t MAP_SLACK_DESCRIPTORS = 32;

uint64_t pages_for(uint64_t size) { return (size >> 12) + ((size & 0xFFF) != 0); }

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) {
  const uint8_t *x = reinterpret_cast<const uint8_t *>(&a);
  const uint8_t *y = reinterpret_cast<const uint8_t *>(&b);
  for (int i = 0; i < 16; i++)
    if (x[i] != y[i]) return false;
  return true;
}

}  // namespace

uint64_t firmware_address_limit() { return firmware_is_64bit ? ~0ull : 0xFFFFFFFFull; }

uint64_t identity_map_limit() {
  if (!firmware_is_64bit) return 1ull << 32;  // the mixed-mode tables map the low 4 GiB
  uint64_t cr4 = 0;
#if !defined(VELMORN_HOST)
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
#endif
  return (cr4 & CR4_LA57) ? SETUP_DATA_ARCH_LIMIT : SETUP_DATA_CANONICAL_LIMIT;
}

void free_pool_ref(void *const *pointer) {
  if (*pointer != nullptr) fw_free_pool(*pointer);
}

EFI_STATUS allocate_pages_below(uint64_t size, uint64_t *out, uint64_t max) {
  uint64_t limit = firmware_address_limit();
  if (max > limit) max = limit;
  // Below the first whole page nothing can be allocated; and max + 1 below
  // would round down to 0 and wrap to all ones, lifting the limit entirely.
  if (max < 4095) return EFI_OUT_OF_RESOURCES;
  uint64_t address = max == ~0ull ? max : ((max + 1) & ~0xFFFull) - 1;
  EFI_STATUS status =
      fw_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &address);
  if (status == EFI_SUCCESS) *out = address;
  return status;
}

void free_pages_range(uint64_t size, uint64_t address) {
  if (size == 0) return;
  fw_free_pages(address, pages_for(size));
}

uint64_t snapshot_descriptor_count(const memory_map_snapshot *map) {
  if (map->desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
  uint64_t size = map->map_size < map->buffer_size ? map->map_size : map->buffer_size;
  return size / map->desc_size;
}

EFI_STATUS fetch_memory_map(memory_map_snapshot **out, bool install) {
  uint32_t pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

  uint64_t size = 0, key = 0, desc_size = 0;
  uint32_t version = 0;
  if (fw_get_memory_map(&size, nullptr, &key, &desc_size, &version) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  // A descriptor shorter than the UEFI one cannot be walked; sizes that
  // overflow cannot be allocated.
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;
  uint64_t slack, buffer_size, total;
  if (__builtin_mul_overflow(desc_size, MAP_SLACK_DESCRIPTORS, &slack) ||
      __builtin_add_overflow(size, slack, &buffer_size) ||
      __builtin_add_overflow(buffer_size, sizeof(memory_map_snapshot), &total))
    return EFI_BAD_BUFFER_SIZE;

  void *memory = nullptr;
  EFI_STATUS status = fw_allocate_pool(pool_type, total, &memory);
  if (status != EFI_SUCCESS) return status;
  auto *map = static_cast<memory_map_snapshot *>(memory);

  if (install) {
    status = fw_install_configuration_table(&MEMORY_MAP_TABLE_GUID, map);
    if (status != EFI_SUCCESS) {
      fw_free_pool(map);
      return status;
    }
  }

  map->map_size = buffer_size;
  map->buffer_size = buffer_size;
  map->map_key = 0;
  map->desc_size = 0;
  map->desc_version = 0;
  status = fw_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->desc_size,
                             &map->desc_version);
  if (status == EFI_SUCCESS && map->desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    if (install) fw_install_configuration_table(&MEMORY_MAP_TABLE_GUID, nullptr);
    fw_free_pool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

void *find_config_table(EFI_GUID guid) {
  uint64_t count = fw_config_table_count();
  for (uint64_t i = 0; i < count; i++) {
    EFI_GUID entry;
    void *table = fw_config_table_entry(i, &entry);
    if (same_guid(entry, guid)) return table;
  }
  return nullptr;
}
