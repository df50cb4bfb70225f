// The paging-depth switch shared by both roads: the `toggle_paging_depth`
// trampoline block (paging-trampoline.S), how a copy of it is made usable, the
// processor test for 5-level paging, and where the boot-protocol road's switch
// (boot-protocol/paging-switch-head.h) borrows its low memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

// Block layout: code, then the u16 offset (within the code) of the far
// jump's 32-bit offset field, then zeros up to the block size.
constexpr size_t TRAMPOLINE_CODE_SIZE = 0x6C;
constexpr size_t TRAMPOLINE_BLOCK_SIZE = 160;
constexpr uint64_t CR4_LA57 = 1ull << 12;
// Link flags of the transitional top table's one entry: present, writable,
// user, accessed, dirty.
constexpr uint64_t TRANSITION_LINK_FLAGS = 0x67;
// The address bits of a page-table entry (bits 0-51, the low 12 cleared by
// the reader), less the encryption bit where one is in force: the firmware's
// tables on the EFI road, the boot tables until the boot-protocol road's
// identity-table set-up narrows its physical_address_mask.
constexpr uint64_t PAGE_ENTRY_ADDRESS_BITS = 0x000FFFFFFFFFFFFFull;

extern "C" const uint8_t toggle_paging_depth[TRAMPOLINE_BLOCK_SIZE];

// Where the far jump's offset field lies within the code.
uint16_t trampoline_fixup_offset();
// Makes a copy of the code at `copy` (already holding the code bytes) usable
// at `address`: adds its low 32 bits to the far jump's offset field.
void relocate_trampoline_copy(uint8_t *copy, uint64_t address);

// CPUID leaf 0 reports leaf 7 and leaf 7 sub-leaf 0 has ECX bit 16.
bool la57_offered(uint32_t max_leaf, uint32_t leaf7_ecx);

// Where the boot-protocol road borrows 8 KiB of low memory for its switch.
// The highest address the area may end at: 0x9F000 under an EFI loader, else
// the BIOS data area's conventional-memory size lowered to an EBDA that lies
// between 0x20000 and it; rounded down to 4 KiB. `bda` is physical address 0
// (the BIOS data area is read at 0x40E and 0x413).
uint64_t low_area_limit(const boot_params *bp, const volatile uint8_t *bda);
// Where the 8 KiB area goes: the top 8 KiB below `limit` of the last RAM
// entry of the e820 table that starts below it; limit - 8 KiB when none.
uint64_t find_low_area(const boot_params *bp, uint64_t limit);
