// ACPI on the boot-protocol road, without firmware calls: the RSDP from the
// boot parameter block, the EFI configuration tables or the legacy BIOS
// areas, and the SRAT's fixed memory ranges behind it. Every table byte is
// read through phys_map and inside the table's own length.
#include "kernel-image/boot-protocol/acpi.h"

#include "kernel-image/boot-protocol/kaslr.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-efi.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"

static_assert(MAX_FIXED_MEMORY_RANGES > ACPI_FIXED_RANGE_LIMIT,
              "fixed_memory_ranges must hold the record that trips the limit");

namespace {

constexpr EFI_GUID ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr EFI_GUID ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

constexpr int RSDP_REVISION = 15;
constexpr int RSDP_RSDT_ADDRESS = 16;
constexpr int RSDP_XSDT_ADDRESS = 24;
constexpr int TABLE_LENGTH = 4;
constexpr int SRAT_MEMORY_AFFINITY = 1;
constexpr int AFFINITY_BASE = 8;
constexpr int AFFINITY_LENGTH = 16;
constexpr int AFFINITY_FLAGS = 28;
constexpr uint32_t AFFINITY_HOT_PLUGGABLE = 1u << 1;

uint8_t byte_sum(const void *p, uint64_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  uint8_t sum = 0;
  for (uint64_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + b[i]);
  return sum;
}

uint64_t rsdp_from_efi_tables(const boot_params *bp) {
  if (!boot_efi_system_table(bp))
    fatal_error("EFI support advertised, but unable to locate system table.");
  uint64_t tables = 0;
  uint32_t count = 0;
  if (boot_efi_config_tables(bp, &tables, &count) || !tables)
    fatal_error("EFI config table not found.");
  uint64_t rsdp = boot_efi_find_config_table(bp, tables, count, ACPI_20_TABLE_GUID);
  if (!rsdp) rsdp = boot_efi_find_config_table(bp, tables, count, ACPI_TABLE_GUID);
  return rsdp;
}

uint64_t rsdp_from_bios_areas() {
  const void *word = phys_map(BIOS_EBDA_SEGMENT_WORD, 2);
  uint16_t segment = word ? phys_u16(word, 0) : 0;
  if (segment > 0x40) {
    uint64_t ebda = uint64_t{segment} << 4;
    if (uint64_t rsdp = acpi_scan_for_rsdp(ebda, ebda + BIOS_EBDA_SCAN_SIZE)) return rsdp;
  }
  return acpi_scan_for_rsdp(BIOS_ROM_SCAN_START, BIOS_ROM_SCAN_END);
}

// The RSDP to follow: a usable "acpi_rsdp=" value, else the block's.
uint64_t rsdp_for_srat(const boot_params *bp) {
  char value[19];
  int length = find_option_value("acpi_rsdp", value, sizeof value);
  if (length > 18) {
    print_warning("acpi_rsdp= value too long; ignoring");
  } else if (length > 0) {
    uint64_t address;
    if (parse_unsigned_strict(value, 16, &address) == 0 && address) return address;
  }
  return bp->acpi_rsdp_addr;
}

// The SRAT's address among the root table's entries, or 0.
uint64_t find_srat(uint64_t root, uint64_t entry_size) {
  const void *header = phys_map(root, ACPI_TABLE_HEADER_SIZE);
  if (!header) return 0;
  uint32_t length = phys_u32(header, TABLE_LENGTH);
  if (length < ACPI_TABLE_HEADER_SIZE + entry_size) return 0;
  const void *table = phys_map(root, length);
  if (!table) return 0;
  uint64_t entries = (length - ACPI_TABLE_HEADER_SIZE) / entry_size;
  for (uint64_t i = 0; i < entries; i++) {
    uint64_t at = ACPI_TABLE_HEADER_SIZE + i * entry_size;
    uint64_t address = entry_size == 8 ? phys_u64(table, at) : phys_u32(table, at);
    if (!address) continue;
    const void *signature = phys_map(address, 4);
    if (signature && compare_bytes(signature, "SRAT", 4) == 0) return address;
  }
  return 0;
}

int record_fixed_ranges(uint64_t srat) {
  const void *header = phys_map(srat, ACPI_TABLE_HEADER_SIZE);
  if (!header) return 0;
  uint32_t length = phys_u32(header, TABLE_LENGTH);
  const auto *table = static_cast<const uint8_t *>(phys_map(srat, length));
  if (!table) return 0;
  int count = 0;
  for (uint64_t at = ACPI_SRAT_HEADER_SIZE; at + 2 < length;) {
    uint8_t type = table[at];
    uint8_t sub_length = table[at + 1];
    if (sub_length == 0) return 0;
    if (type == SRAT_MEMORY_AFFINITY) {
      // Only a whole entry inside the table is read: a short one would put
      // its base and length in the next entry's (or another table's) bytes.
      if (sub_length >= ACPI_SRAT_MEMORY_AFFINITY_SIZE && at + sub_length <= length) {
        uint64_t base = phys_u64(table, at + AFFINITY_BASE);
        uint64_t size = phys_u64(table, at + AFFINITY_LENGTH);
        uint32_t flags = phys_u32(table, at + AFFINITY_FLAGS);
        if (!(flags & AFFINITY_HOT_PLUGGABLE) && size) fixed_memory_ranges[count++] = {base, size};
      }
      if (count > ACPI_FIXED_RANGE_LIMIT) return 0;
    }
    at += sub_length;
  }
  return count;
}

}  // namespace

bool acpi_rsdp_valid(uint64_t address, uint64_t limit) {
  if (address > limit || limit - address < ACPI_RSDP_V1_SIZE) return false;
  const void *p = phys_map(address, ACPI_RSDP_V1_SIZE);
  if (!p || compare_bytes(p, "RSD PTR ", 8) != 0 || byte_sum(p, ACPI_RSDP_V1_SIZE) != 0)
    return false;
  if (static_cast<const uint8_t *>(p)[RSDP_REVISION] <= 1) return true;
  if (limit - address < ACPI_RSDP_V2_SIZE) return false;
  const void *full = phys_map(address, ACPI_RSDP_V2_SIZE);
  return full && byte_sum(full, ACPI_RSDP_V2_SIZE) == 0;
}

uint64_t acpi_scan_for_rsdp(uint64_t start, uint64_t end) {
  for (uint64_t at = start; at < end && end - at >= ACPI_RSDP_V1_SIZE; at += 16)
    if (acpi_rsdp_valid(at, end)) return at;
  return 0;
}

extern "C" uint64_t locate_rsdp() {
  const boot_params *bp = boot_params_pointer;
  if (bp->acpi_rsdp_addr) return bp->acpi_rsdp_addr;
  if (boot_efi_kind(bp) != BOOT_EFI_NONE) {
    if (uint64_t rsdp = rsdp_from_efi_tables(bp)) return rsdp;
  }
  return rsdp_from_bios_areas();
}

extern "C" int count_fixed_memory_ranges() {
  char acpi[10];
  int acpi_length = find_option_value("acpi", acpi, sizeof acpi);
  if (acpi_length == 3 && BOOT_LIBC_NAME(strcmp)(acpi, "off") == 0) return 0;
  bool rsdt_only = acpi_length == 4 && BOOT_LIBC_NAME(strcmp)(acpi, "rsdt") == 0;

  uint64_t rsdp = rsdp_for_srat(boot_params_pointer);
  if (!rsdp) return 0;
  const void *r = phys_map(rsdp, ACPI_RSDP_V1_SIZE);
  if (!r) return 0;
  uint64_t root = 0, entry_size = 4;
  // XsdtAddress exists only from revision 2 on; an older RSDP is 20 bytes
  // long and what follows it is not ours to read.
  if (!rsdt_only && static_cast<const uint8_t *>(r)[RSDP_REVISION] > 1) {
    if (const void *full = phys_map(rsdp, ACPI_RSDP_V2_SIZE)) {
      root = phys_u64(full, RSDP_XSDT_ADDRESS);
      entry_size = 8;
    }
  }
  if (!root) {
    root = phys_u32(r, RSDP_RSDT_ADDRESS);
    entry_size = 4;
  }
  if (!root) return 0;
  uint64_t srat = find_srat(root, entry_size);
  return srat ? record_fixed_ranges(srat) : 0;
}
