// Leaving boot services (exit.cpp): the final memory map and efi_info,
// ExitBootServices with its retry, and the e820 table converted from the
// final map once the firmware is gone.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/interface/boot-protocol.h"

// Set just before the first ExitBootServices call: from then on a failure
// may make no boot-service call at all (no console, no Exit), only halt.
extern bool exit_boot_services_called;

struct exit_boot_context {
  uint64_t boot_params_address;
  uint64_t efi_info_address;
};
using exit_boot_callback = EFI_STATUS (*)(memory_map_snapshot *map, void *context);

EFI_STATUS exit_boot(EFI_HANDLE handle, boot_params *bp);
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE handle, void *context,
                                         exit_boot_callback callback);
EFI_STATUS fill_efi_info_from_map(memory_map_snapshot *map, void *context);
// The e820 type of a UEFI memory descriptor, or 0 for types without an entry.
uint32_t e820_type_for(const EFI_MEMORY_DESCRIPTOR *d, bool honour_soft_reserve);
// Converts the map `efi_info` names into e820_table and, beyond 128 entries,
// `extension` (null when none was allocated; `extension_size` its bytes).
// Makes no firmware call: it runs after boot services are gone.
EFI_STATUS convert_memory_map_to_e820(boot_params *bp, setup_data *extension,
                                      uint64_t extension_size);
