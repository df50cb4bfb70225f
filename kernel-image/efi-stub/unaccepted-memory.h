// The EFI road's unaccepted-memory table: built (or taken from the firmware)
// from the pre-exit memory map, filled during the e820 conversion with the
// units left for the kernel proper, the edges accepted at once.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/cc-guest/accept-memory.h"
#include "kernel-image/efi-stub/memory.h"

// Makes unaccepted_table the firmware's version-1 table, or builds an empty
// one spanning the map's unaccepted memory and installs it; no unaccepted
// memory, no table. The table stays allocated for the kernel proper.
EFI_STATUS install_unaccepted_table(uint64_t descriptor_count, memory_map_snapshot *map);
// Records [start, end) in the table's bitmap and accepts at once what whole
// units inside the covered span cannot describe (all of it without a table).
void defer_unaccepted_range(uint64_t start, uint64_t end);
