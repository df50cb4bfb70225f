// The boot-protocol road's paging-depth switch, which the startup head runs
// before the image copies itself (paging-switch-head.cpp).
#pragma once

#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

// The 8 KiB of low memory borrowed for the transitional table (page 0) and
// the trampoline copy (page 1), and their old contents.
extern "C" uint64_t low_trampoline_area;
extern "C" uint8_t trampoline_backup[8192];
// The command line the loader's tables did not map when the switch read it
// (the depth is then chosen as without one); 0 when they did or there was none.
extern "C" uint64_t unmapped_command_line;

// Called once by the startup head's 64-bit path (interrupts off, the boot
// GDT loaded): picks the depth, switches when it differs and leaves the top
// table in `top_table_page` and CR3.
extern "C" void switch_paging_levels(boot_params *bp, uint64_t top_table_page);

#if defined(VELMORN_HOST)
// Host tests stand in for what switch_paging_levels needs of the processor.
extern "C" uint64_t boot_read_cr4();
extern "C" void boot_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ecx);
extern "C" const volatile uint8_t *boot_bios_data_area();
extern "C" void boot_call_trampoline(uint64_t copy, uint64_t top_table);
#endif
