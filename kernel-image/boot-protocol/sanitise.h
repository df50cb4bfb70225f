// The boot-protocol road's sanitising of a loader's boot parameter block:
// the paging-depth switch in the startup head and the extraction driver both
// zero what a loader that left `sentinel` set may not know about.
#pragma once

#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

struct boot_params_range {
  uint32_t offset;
  uint32_t length;
};

constexpr int BOOT_PARAMS_KEEP_COUNT = 20;
// The byte ranges of boot_params that survive sanitising.
extern "C" const boot_params_range boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT];

// Zeroes every byte of *bp outside the keep-list, through a 4 KiB scratch
// page (a loader that leaves `sentinel` set did not clear the block, so
// everything it may not know about is stale). Called when `sentinel` != 0.
void sanitise_boot_params(boot_params *bp);
