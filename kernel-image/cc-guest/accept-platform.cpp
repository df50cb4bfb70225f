// Memory acceptance on this platform (TDX page acceptance or SEV-SNP private
// pages), decided on the first request and kept, and the boot-protocol road's
// lookup of the firmware's unaccepted-memory table.

#include "efi/velmorn-guids.h"
#include "kernel-image/cc-guest/accept-memory.h"
#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/cc-guest/tdx.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-efi.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"

extern "C" {
uint8_t platform_checked = 0;

void accept_memory_range(uint64_t start, uint64_t end) {
  if (!platform_checked) {
    tdx_guest = cpu_is_tdx_guest() ? 1 : 0;
    platform_checked = 1;
  }
  if (tdx_guest) {
    if (!tdx_accept_range(start, end)) fatal_error_fmt("TDX: Failed to accept memory\n");
    return;
  }
  if (is_snp_guest()) {
    make_range_private(start, end);
    return;
  }
  fatal_error("Cannot accept memory: unknown platform\n");
}

bool find_unaccepted_table() {
  const boot_params *bp = boot_params_pointer;
  if (!bp || boot_efi_kind(bp) == BOOT_EFI_NONE) return false;
  uint64_t tables = 0;
  uint32_t count = 0;
  if (boot_efi_config_tables(bp, &tables, &count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  uint64_t address = boot_efi_find_config_table(bp, tables, count, UNACCEPTED_MEMORY_TABLE_GUID);
  if (!address) return false;
  const void *header = phys_map(address, sizeof(unaccepted_memory_table));
  if (!header) return false;  // unreadable: as if there were no table
  if (phys_u32(header, 0) != UNACCEPTED_TABLE_VERSION)
    fatal_error("Unknown version of unaccepted memory table\n");
  // A zero unit size describes nothing and would divide by zero later.
  if (phys_u32(header, 4) == 0) fatal_error("Invalid unaccepted memory table\n");
  const void *whole = phys_map(address, sizeof(unaccepted_memory_table) + phys_u64(header, 0x10));
  if (!whole) return false;
  unaccepted_table = static_cast<unaccepted_memory_table *>(const_cast<void *>(whole));
  return true;
}
}
