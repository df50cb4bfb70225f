// The EFI readers of the boot parameter block: every byte of the system
// table, the configuration tables and the SETUP_EFI record is read through
// phys_map, so a table that cannot be read is treated as missing.
#include "kernel-image/common/boot-efi.h"

#include "kernel-image/common/boot-errno.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"

namespace {

constexpr uint32_t EFI64_NUMBER_OF_TABLES = 0x68;
constexpr uint32_t EFI64_CONFIGURATION_TABLE = 0x70;
constexpr uint32_t EFI32_NUMBER_OF_TABLES = 0x40;
constexpr uint32_t EFI32_CONFIGURATION_TABLE = 0x44;
constexpr uint32_t SETUP_EFI_TABLES = 0x10;  // offset in a SETUP_EFI record's data

// The table address a SETUP_EFI record carries, or 0 (no such record, a
// record too short to hold it, or a chain that does not end).
uint64_t setup_efi_tables(const boot_params *bp) {
  uint32_t len;
  uint64_t record = phys_find_setup_data(bp, SETUP_EFI, &len);
  if (!record || len < SETUP_EFI_TABLES + 8) return 0;
  const void *tables = phys_map(record + sizeof(setup_data) + SETUP_EFI_TABLES, 8);
  return tables ? phys_u64(tables, 0) : 0;
}

}  // namespace

extern "C" int boot_efi_kind(const boot_params *bp) {
  uint32_t signature;
  BOOT_LIBC_NAME(memcpy)(&signature, &bp->efi_info.efi_loader_signature, sizeof signature);
  if (signature == EFI64_LOADER_SIGNATURE) return BOOT_EFI_64;
  if (signature == EFI32_LOADER_SIGNATURE) return BOOT_EFI_32;
  return BOOT_EFI_NONE;
}

extern "C" uint64_t boot_efi_system_table(const boot_params *bp) {
  return boot_params_join(bp->efi_info.efi_systab, bp->efi_info.efi_systab_hi);
}

extern "C" int boot_efi_config_tables(const boot_params *bp, uint64_t *tables, uint32_t *count) {
  if (!tables || !count) return BOOT_EINVAL;
  uint64_t system_table = boot_efi_system_table(bp);
  if (!system_table) return BOOT_EINVAL;
  uint64_t address;
  uint32_t entries;
  switch (boot_efi_kind(bp)) {
    case BOOT_EFI_64: {
      const void *st = phys_map(system_table, EFI64_CONFIGURATION_TABLE + 8);
      if (!st) return BOOT_EINVAL;
      address = setup_efi_tables(bp);
      if (!address) address = phys_u64(st, EFI64_CONFIGURATION_TABLE);
      entries = phys_u32(st, EFI64_NUMBER_OF_TABLES);
      break;
    }
    case BOOT_EFI_32: {
      const void *st = phys_map(system_table, EFI32_CONFIGURATION_TABLE + 4);
      if (!st) return BOOT_EINVAL;
      address = phys_u32(st, EFI32_CONFIGURATION_TABLE);
      entries = phys_u32(st, EFI32_NUMBER_OF_TABLES);
      break;
    }
    default:
      return BOOT_EINVAL;
  }
  *tables = address;
  *count = entries;
  return 0;
}

extern "C" uint64_t boot_efi_find_config_table(const boot_params *bp, uint64_t tables,
                                               uint32_t count, EFI_GUID guid) {
  int kind = boot_efi_kind(bp);
  if (kind == BOOT_EFI_NONE) return 0;
  uint64_t entry_size = kind == BOOT_EFI_64 ? 24 : 20;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t offset = i * entry_size;
    if (offset > ~tables) return 0;  // the array would wrap the address space
    const void *entry = phys_map(tables + offset, entry_size);
    if (!entry) return 0;
    if (compare_bytes(entry, &guid, sizeof guid) == 0)
      return kind == BOOT_EFI_64 ? phys_u64(entry, 16) : phys_u32(entry, 16);
  }
  return 0;
}
