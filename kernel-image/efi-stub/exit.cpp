// Leaving boot services: the final memory map published for the kernel
// proper, efi_info, ExitBootServices with its one retry, and the e820 table
// converted from the final map once the firmware is gone.

#include "kernel-image/efi-stub/exit.h"

#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/pci.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"
#include "kernel-image/efi-stub/unaccepted-memory.h"

bool exit_boot_services_called;

namespace {

// The e820 table of the block holds 128 entries; the extension record is
// sized for the rest of the pre-exit map plus the 32 descriptors of slack
// every snapshot carries.
constexpr uint64_t E820_EXTENSION_THRESHOLD = E820_MAX_ENTRIES_ZEROPAGE - 32;

uint64_t join(uint32_t low, uint32_t high) { return (uint64_t)high << 32 | low; }

}  // namespace

uint32_t e820_type_for(const EFI_MEMORY_DESCRIPTOR *d, bool honour_soft_reserve) {
  switch (d->Type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return AddressRangeReserved;
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      if (honour_soft_reserve && (d->Attribute & EFI_MEMORY_SP)) return e820_soft_reserved;
      return AddressRangeMemory;
    case EfiUnusableMemory:
      return AddressRangeUnusable;
    case EfiACPIReclaimMemory:
      return AddressRangeACPI;
    case EfiACPIMemoryNVS:
      return AddressRangeNVS;
    case EfiPersistentMemory:
      return AddressRangePersistentMemory;
    case EfiUnacceptedMemoryType:
      return AddressRangeMemory;
    default:
      return 0;
  }
}

EFI_STATUS convert_memory_map_to_e820(boot_params *bp, setup_data *extension,
                                      uint64_t extension_size) {
  const efi_info &info = bp->efi_info;
  uint64_t desc_size = info.efi_memdesc_size;
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;
  const uint8_t *map =
      reinterpret_cast<const uint8_t *>((uintptr_t)join(info.efi_memmap, info.efi_memmap_hi));
  uint64_t count = info.efi_memmap_size / desc_size;
  bool honour = soft_reserve_honoured();

  e820_entry *extra = extension ? reinterpret_cast<e820_entry *>(extension->data) : nullptr;
  e820_entry *last = nullptr;
  uint64_t written = 0;
  for (uint64_t i = 0; i < count; i++) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map + i * desc_size);
    if (d->Type > EfiUnacceptedMemoryType) continue;
    uint32_t type = e820_type_for(d, honour);
    uint64_t start = d->PhysicalStart, size = d->NumberOfPages << 12;
    if (d->Type == EfiUnacceptedMemoryType) defer_unaccepted_range(start, start + size);

    if (last && last->type == type && last->addr + last->size == start) {
      last->size += size;
      continue;
    }
    e820_entry *entry;
    if (written < E820_MAX_ENTRIES_ZEROPAGE) {
      entry = &bp->e820_table[written];
    } else {
      // Checked once, at the first entry beyond the block: from here on every
      // remaining descriptor may need an entry of its own.
      if (written == E820_MAX_ENTRIES_ZEROPAGE &&
          (!extension || (extension_size - sizeof(setup_data)) / sizeof(e820_entry) < count - i))
        return EFI_BUFFER_TOO_SMALL;
      entry = &extra[written - E820_MAX_ENTRIES_ZEROPAGE];
    }
    entry->addr = start;
    entry->size = size;
    entry->type = type;
    last = entry;
    written++;
  }

  if (written > E820_MAX_ENTRIES_ZEROPAGE) {
    extension->type = SETUP_E820_EXT;
    extension->len = (uint32_t)((written - E820_MAX_ENTRIES_ZEROPAGE) * sizeof(e820_entry));
    // A loader's chain that does not end (or links out of reach) takes no
    // record: the kernel then knows the memory of the block's entries only,
    // which is less, not wrong.
    setup_data_append(bp, identity_map_limit(), extension);
    written = E820_MAX_ENTRIES_ZEROPAGE;
  }
  bp->e820_entries = (uint8_t)written;
  return EFI_SUCCESS;
}

EFI_STATUS fill_efi_info_from_map(memory_map_snapshot *map, void *context) {
  auto *ctx = static_cast<exit_boot_context *>(context);
  auto *info = reinterpret_cast<efi_info *>((uintptr_t)ctx->efi_info_address);
  uint64_t systab = (uint64_t)(uintptr_t)stub_system_table;
  uint64_t descriptors = (uint64_t)(uintptr_t)map->descriptors;
  info->efi_loader_signature = firmware_is_64bit ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
  info->efi_systab = (uint32_t)systab;
  info->efi_systab_hi = (uint32_t)(systab >> 32);
  info->efi_memdesc_size = (uint32_t)map->desc_size;
  info->efi_memdesc_version = map->desc_version;
  info->efi_memmap = (uint32_t)descriptors;
  info->efi_memmap_hi = (uint32_t)(descriptors >> 32);
  info->efi_memmap_size = (uint32_t)map->map_size;
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE handle, void *context,
                                         exit_boot_callback callback) {
  if (stub_flag_disable_early_pci_dma) disable_bridge_bus_mastering();

  memory_map_snapshot *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    fw_install_configuration_table(&MEMORY_MAP_TABLE_GUID, nullptr);
    fw_free_pool(map);
    return status;
  }

  // From the first call on the firmware may have stopped its services in
  // part: only GetMemoryMap and ExitBootServices may follow.
  exit_boot_services_called = true;
  status = fw_exit_boot_services(handle, map->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  map->map_size = map->buffer_size;
  status = fw_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->desc_size,
                             &map->desc_version);
  if (status != EFI_SUCCESS) return status;
  if (map->desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;

  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return fw_exit_boot_services(handle, map->map_key);
}

EFI_STATUS exit_boot(EFI_HANDLE handle, boot_params *bp) {
  void *acceptance = nullptr;
  if (fw_locate_protocol(&MEMORY_ACCEPTANCE_PROTOCOL_GUID, &acceptance) == EFI_SUCCESS &&
      acceptance != nullptr && fw_call_first_member(acceptance) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Memory acceptance protocol failed\n");

  memory_map_snapshot *pre = nullptr;
  EFI_STATUS status = fetch_memory_map(&pre, false);
  if (status != EFI_SUCCESS) return status;

  uint64_t n = snapshot_descriptor_count(pre);
  setup_data *extension = nullptr;
  uint64_t extension_size = 0;
  if (n > E820_EXTENSION_THRESHOLD) {
    extension_size = (n - E820_EXTENSION_THRESHOLD) * sizeof(e820_entry) + sizeof(setup_data);
    void *memory = nullptr;
    status = fw_allocate_pool(EfiLoaderData, extension_size, &memory);
    extension = static_cast<setup_data *>(memory);
  }
  if (status == EFI_SUCCESS) status = install_unaccepted_table(n, pre);
  fw_free_pool(pre);
  if (status != EFI_SUCCESS) return status;

  exit_boot_context context = {(uint64_t)(uintptr_t)bp, (uint64_t)(uintptr_t)&bp->efi_info};
  status = exit_boot_services_with_retry(handle, &context, fill_efi_info_from_map);
  if (status != EFI_SUCCESS) return status;

  // Boot services are gone: only memory allocated above is used from here.
  bp->alt_mem_k = 0x8000;
  return convert_memory_map_to_e820(bp, extension, extension_size);
}
