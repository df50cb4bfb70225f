// The boot-protocol road's paging-depth switch, run by the startup head's
// 64-bit path before the image relocates itself: picks the depth, borrows
// 8 KiB of low memory for a transitional top table and the trampoline copy,
// switches, moves the top table into the image and gives the memory back.

#include "kernel-image/boot-protocol/paging-switch-head.h"

#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/boot-protocol/sanitise.h"
#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/paging-switch.h"
#include "kernel-image/common/phys-mem.h"

// Written before the image copies itself: initialised data, not .bss.
__attribute__((section(".data.boot_early"))) uint64_t low_trampoline_area = 0;
__attribute__((section(".data.boot_early"))) uint64_t unmapped_command_line = 0;
// Only used inside the switch, which is done before .bss is cleared.
uint8_t trampoline_backup[8192];

namespace {

constexpr uint64_t PAGE = 4096;

#if defined(VELMORN_HOST)
// Host tests stand in for the instructions and for physical address 0.
uint64_t read_cr4() { return boot_read_cr4(); }
void cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ecx) { boot_cpuid(leaf, eax, ecx); }
const volatile uint8_t *bios_data_area() { return boot_bios_data_area(); }
void call_trampoline(uint64_t copy, uint64_t top) { boot_call_trampoline(copy, top); }
#else
uint64_t read_cr4() {
  uint64_t v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}

// The instruction itself: boot_cpu_ops lives in .bss, not cleared yet here.
void cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ecx) {
  uint32_t ebx, edx;
  asm volatile("cpuid" : "=a"(*eax), "=b"(ebx), "=c"(*ecx), "=d"(edx) : "a"(leaf), "c"(0));
}

// Physical address 0, hidden from the optimiser: the BIOS data area lives there.
const volatile uint8_t *bios_data_area() {
  uintptr_t zero = 0;
  asm("" : "+r"(zero));
  return reinterpret_cast<const volatile uint8_t *>(zero);
}

void call_trampoline(uint64_t copy, uint64_t top) {
  asm volatile("call *%[t]"
               : "+D"(top)
               : [t] "r"(copy)
               : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}
#endif

// The address bits of the loader's entries, before the identity-table
// set-up narrows physical_address_mask: without the encryption bit.
uint64_t loader_entry_mask() { return physical_address_mask & ~encryption_mask & ~(PAGE - 1); }

// Whether the loader's tables (CR3, `five` levels) map the page holding
// `address`.
bool loader_maps(uint64_t address, bool five) {
  uint64_t mask = loader_entry_mask();
  const auto *top = reinterpret_cast<const uint64_t *>((uintptr_t)(boot_read_cr3() & mask));
  return tree_maps_page(top, address, five, mask);
}

// The command line as far as the switch reads it: up to its NUL, at most the
// scanners' 64 KiB. The loader's tables must map it; nothing handles a fault
// yet, so a command line they do not map counts as none.
bool command_line_mapped(uint64_t cmdline, bool five) {
  uint64_t bound = command_line_scan_bound(cmdline);
  for (uint64_t page = cmdline & ~(PAGE - 1); page < bound; page += PAGE) {
    if (!loader_maps(page, five)) return false;
    uint64_t from = page < cmdline ? cmdline : page;
    uint64_t to = page + PAGE < bound ? page + PAGE : bound;
    for (uint64_t at = from; at < to; at++)
      if (*reinterpret_cast<const volatile char *>((uintptr_t)at) == 0) return true;
  }
  return true;
}

bool five_level_wanted(bool five_now) {
  uint64_t cmdline = command_line_address();
  bool readable = cmdline == 0 || command_line_mapped(cmdline, five_now);
  if (!readable) unmapped_command_line = cmdline;
  // -1 (no command line, or none that can be read here) counts as given.
  int no5lvl = readable ? find_option_flag("no5lvl") : -1;
  if (no5lvl != 0) return false;
  uint32_t max_leaf, ecx;
  cpuid(0, &max_leaf, &ecx);
  if (max_leaf < 7) return false;
  uint32_t leaf7_eax, leaf7_ecx;
  cpuid(7, &leaf7_eax, &leaf7_ecx);
  return la57_offered(max_leaf, leaf7_ecx);
}

// CPUID 0x80000008 EAX bits 0-7; 36 bits (the width without that leaf) where
// the processor does not offer it.
uint32_t physical_address_width() {
  uint32_t max_extended, ecx;
  cpuid(0x80000000, &max_extended, &ecx);
  if (max_extended < 0x80000008 || max_extended > 0x8000FFFF) return 36;
  uint32_t eax;
  cpuid(0x80000008, &eax, &ecx);
  return eax & 0xFF;
}

}  // namespace

extern "C" void switch_paging_levels(boot_params *bp, uint64_t top_table_page) {
  if (bp->sentinel) sanitise_boot_params(bp);
  boot_params_pointer = bp;

  // The encryption bit is known by now (SEV detection runs first). The
  // command line is read next, on the loader's tables and before any fault
  // can be handled: the limit of the depth in force bounds that read.
  uint32_t width = physical_address_width();
  bool five_now = (read_cr4() & CR4_LA57) != 0;
  physical_address_limit = physical_limit_for(width, five_now, encryption_mask);
  bool five = five_level_wanted(five_now);
  if (five) {
    five_level_paging = 1;
    top_level_shift = 48;
    pml4_entry_count = 512;
  }
  physical_address_limit = physical_limit_for(width, five, encryption_mask);
  if (five_now == five) return;

  uint64_t area = find_low_area(bp, low_area_limit(bp, bios_data_area()));
  low_trampoline_area = area;
  uint8_t *low = reinterpret_cast<uint8_t *>((uintptr_t)area);
  BOOT_LIBC_NAME(memcpy)(trampoline_backup, low, sizeof(trampoline_backup));
  BOOT_LIBC_NAME(memset)(low, 0, sizeof(trampoline_backup));

  BOOT_LIBC_NAME(memcpy)(low + PAGE, toggle_paging_depth, TRAMPOLINE_BLOCK_SIZE);
  relocate_trampoline_copy(low + PAGE, area + PAGE);

  uint64_t mask = loader_entry_mask();
  uint64_t current = boot_read_cr3() & mask;
  uint64_t *table = reinterpret_cast<uint64_t *>(low);
  if (five) {
    table[0] = current | TRANSITION_LINK_FLAGS;
  } else {
    uint64_t pml4 = reinterpret_cast<const uint64_t *>((uintptr_t)current)[0] & mask;
    BOOT_LIBC_NAME(memcpy)(table, reinterpret_cast<const void *>((uintptr_t)pml4), PAGE);
  }

  call_trampoline(area + PAGE, area);

  BOOT_LIBC_NAME(memcpy)(reinterpret_cast<void *>((uintptr_t)top_table_page), low, PAGE);
  boot_write_cr3(top_table_page);
  BOOT_LIBC_NAME(memcpy)(low, trampoline_backup, sizeof(trampoline_backup));
}
