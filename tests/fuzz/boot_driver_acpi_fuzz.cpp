// The ACPI RSDP scan and SRAT walk over a synthetic BIOS area: the input is
// placed at physical 0xE0000 (its first two bytes are also the EBDA segment
// word). Any RSDP found lies in a scanned area with valid checksums; the
// SRAT walk records at most 2,047 non-empty ranges and never reads outside
// memory (the image ends right after the input).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel-image/boot-protocol/acpi.h"
#include "kernel-image/boot-protocol/kaslr.h"
#include "tests/fuzz/decompressor_fuzz_support.h"
#include "tests/unit/boot_driver_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 0x100000) return 0;
  // One image for all runs (1 MiB of zeroes per run would dominate the
  // time); only what the last run wrote is cleared again.
  static std::vector<uint8_t> memory(BIOS_ROM_SCAN_START + 0x100000);
  static size_t last_size;
  std::memset(memory.data() + BIOS_ROM_SCAN_START, 0, last_size);
  last_size = size;
  std::memcpy(memory.data() + BIOS_ROM_SCAN_START, data, size);
  std::memcpy(memory.data() + BIOS_EBDA_SEGMENT_WORD, data, 2);
  boot_phys_image = {0, BIOS_ROM_SCAN_START + size, memory.data()};
  const uint8_t *image = memory.data();
  boot_params bp{};
  fuzz_catch_halts();
  boot_params_pointer = &bp;

  uint64_t rsdp = locate_rsdp();
  if (rsdp) {
    if (rsdp % 16) abort();
    uint16_t segment = data[0] | data[1] << 8;
    uint64_t ebda = uint64_t{segment} << 4;
    bool in_ebda = segment > 0x40 && rsdp >= ebda && rsdp + 20 <= ebda + BIOS_EBDA_SCAN_SIZE;
    bool in_bios = rsdp >= BIOS_ROM_SCAN_START && rsdp + 20 <= BIOS_ROM_SCAN_END;
    if (!in_ebda && !in_bios) abort();
    const uint8_t *p = image + rsdp;
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++) sum = static_cast<uint8_t>(sum + p[i]);
    if (sum || std::memcmp(p, "RSD PTR ", 8)) abort();
  }

  // Follow the found RSDP, or the input's start taken as one.
  bp.acpi_rsdp_addr = rsdp ? rsdp : BIOS_ROM_SCAN_START;
  set_command_line(&bp, (data[size - 1] & 1) ? "acpi=rsdt" : "quiet");
  int n = count_fixed_memory_ranges();
  if (n < 0 || n > ACPI_FIXED_RANGE_LIMIT) abort();
  for (int i = 0; i < n; i++)
    if (fixed_memory_ranges[i].size == 0) abort();
  boot_params_pointer = nullptr;
  return 0;
}
