// The EFI facts of a boot parameter block, read without calling firmware:
// the firmware kind and system table from efi_info, and the configuration
// tables behind them (or behind a SETUP_EFI record). The boot-protocol road
// reaches firmware tables through these (ACPI, SEV, unaccepted memory).
#pragma once

#include <stdint.h>

#include "efi/efi-base.h"
#include "kernel-image/interface/boot-protocol.h"

enum boot_efi_firmware : int {
  BOOT_EFI_64 = 0,    // "EL64"
  BOOT_EFI_32 = 1,    // "EL32"
  BOOT_EFI_NONE = 2,  // any other signature
};

extern "C" {
// The firmware kind from efi_loader_signature (exactly 4 bytes compared).
int boot_efi_kind(const boot_params *bp);
// efi_systab | efi_systab_hi << 32.
uint64_t boot_efi_system_table(const boot_params *bp);
// The configuration-table array and its entry count: 0, or -22 when an out
// pointer is null, there is no system table, it cannot be read, or the
// firmware kind is BOOT_EFI_NONE. On 64-bit firmware a SETUP_EFI record's
// table address, when non-zero, overrides the system table's.
int boot_efi_config_tables(const boot_params *bp, uint64_t *tables, uint32_t *count);
// The table address of the first entry whose GUID matches (24-byte entries
// on 64-bit, 20-byte entries with 32-bit addresses on 32-bit firmware); 0
// when none matches, count is 0, the kind is BOOT_EFI_NONE or an entry
// cannot be read.
uint64_t boot_efi_find_config_table(const boot_params *bp, uint64_t tables, uint32_t count,
                                    EFI_GUID guid);
}
