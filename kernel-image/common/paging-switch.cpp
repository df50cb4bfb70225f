// The parts of the paging-depth switch that need no privileged instruction:
// making a trampoline copy usable, the LA57 test, and where the boot-protocol
// road borrows its 8 KiB of low memory.

#include "kernel-image/common/paging-switch.h"

namespace {
constexpr uint64_t PAGE = 4096;
constexpr uint64_t AREA_SIZE = 2 * PAGE;
constexpr uint64_t LOW_LIMIT_MAX = 0x9F000;
constexpr uint64_t LOW_LIMIT_MIN = 0x20000;
constexpr uint32_t E820_RAM = 1;
}  // namespace

uint16_t trampoline_fixup_offset() {
  return uint16_t(toggle_paging_depth[TRAMPOLINE_CODE_SIZE] |
                  (toggle_paging_depth[TRAMPOLINE_CODE_SIZE + 1] << 8));
}

void relocate_trampoline_copy(uint8_t *copy, uint64_t address) {
  uint8_t *field = copy + trampoline_fixup_offset();
  uint32_t v = uint32_t(field[0]) | uint32_t(field[1]) << 8 | uint32_t(field[2]) << 16 |
               uint32_t(field[3]) << 24;
  v += uint32_t(address);
  for (int i = 0; i < 4; i++) field[i] = uint8_t(v >> (8 * i));
}

bool la57_offered(uint32_t max_leaf, uint32_t leaf7_ecx) {
  return max_leaf >= 7 && (leaf7_ecx & (1u << 16)) != 0;
}

uint64_t low_area_limit(const boot_params *bp, const volatile uint8_t *bda) {
  uint32_t signature = bp->efi_info.efi_loader_signature;
  if (signature == EFI32_LOADER_SIGNATURE || signature == EFI64_LOADER_SIGNATURE)
    return LOW_LIMIT_MAX;
  uint64_t limit = uint64_t(bda[0x413] | bda[0x414] << 8) * 1024;
  if (limit < LOW_LIMIT_MIN || limit > LOW_LIMIT_MAX) limit = LOW_LIMIT_MAX;
  uint64_t ebda = uint64_t(bda[0x40E] | bda[0x40F] << 8) * 16;
  if (ebda > LOW_LIMIT_MIN && ebda < limit) limit = ebda;
  return limit & ~(PAGE - 1);
}

uint64_t find_low_area(const boot_params *bp, uint64_t limit) {
  int count = bp->e820_entries;
  if (count > int(E820_MAX_ENTRIES_ZEROPAGE)) count = int(E820_MAX_ENTRIES_ZEROPAGE);
  for (int i = count - 1; i >= 0; i--) {
    const e820_entry &e = bp->e820_table[i];
    if (e.addr >= limit || e.type != E820_RAM) continue;
    uint64_t end = e.addr + e.size < limit ? e.addr + e.size : limit;
    uint64_t candidate = (end & ~(PAGE - 1)) - AREA_SIZE;
    if (candidate < e.addr) continue;
    if (candidate > limit) break;  // the subtraction wrapped
    return candidate;
  }
  return limit - AREA_SIZE;
}
