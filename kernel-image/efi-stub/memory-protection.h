// The EFI stub's two paging concerns: making the kernel's code ranges
// read-only and executable (memory-attribute protocol, else DXE services),
// and the switch between 4- and 5-level paging just before the jump, whose
// trampoline copy is prepared while boot services still exist.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// The first of the two pages below 4 GiB prepared by efi_setup_5level_paging
// (trampoline copy, then the page for the new top table); null until then.
extern void *paging_trampoline;

// On 64-bit firmware with an LA57 processor: two pages below 4 GiB with the
// trampoline copy made executable. Fails only with the allocation's status.
EFI_STATUS efi_setup_5level_paging();
// After ExitBootServices: switches to the wanted depth (5-level unless
// "efi=no5lvl"/"no5lvl") when a trampoline was prepared and the depth differs.
void efi_switch_5level_paging();
// Makes the pages holding [start, start + size) read-only and executable.
// Fails only with a memory-attribute protocol status.
EFI_STATUS make_range_executable(uint64_t start, uint64_t size);
// Code [base, base + code_size) read-only and executable, the rest of the
// image non-executable, through the memory-attribute protocol; warns only.
void remap_image_sections(uint64_t base, uint32_t size, uint64_t code_size);

// The processor behind the switch. A null member is the real instruction
// (in host builds: CPUID reports nothing, CR3/CR4 read 0).
struct paging_cpu_operations {
  void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
  uint64_t (*read_cr3)();
  uint64_t (*read_cr4)();
  // Loads the GDT {base, limit} and calls the trampoline copy with the new
  // top-level table, interrupts off for the call.
  void (*enter_trampoline)(uint64_t trampoline, uint64_t top_table, const void *gdt,
                           uint16_t gdt_limit);
};
extern paging_cpu_operations stub_paging_cpu;

// The switch's descriptor table: null, 32-bit flat code (0x08), 64-bit code
// (0x10), loaded with limit 0x17.
extern const uint64_t paging_switch_gdt[3];
