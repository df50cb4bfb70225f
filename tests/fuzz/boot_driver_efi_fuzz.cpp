// The boot parameter block sanitiser and the EFI-table readers: the input is
// a block (first 4 KiB) and a physical memory image at address 0 (the rest).
// Sanitising keeps exactly the keep-list bytes; the readers agree with a
// plain walk of the image and end on any setup_data chain.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel-image/boot-protocol/extract.h"
#include "kernel-image/boot-protocol/sanitise.h"
#include "tests/fuzz/decompressor_fuzz_support.h"
#include "tests/unit/boot_driver_fakes.h"

namespace {

// Which bytes of the block the keep-list names, worked out once.
const std::vector<bool> &kept_mask() {
  static const std::vector<bool> mask = [] {
    std::vector<bool> m(sizeof(boot_params));
    for (const boot_params_range &r : boot_params_keep_list)
      for (uint32_t i = 0; i < r.length; i++) m[r.offset + i] = true;
    return m;
  }();
  return mask;
}

uint64_t load(const std::vector<uint8_t> &m, uint64_t at, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, m.data() + at, n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  boot_params bp{};
  std::memcpy(&bp, data, size < sizeof bp ? size : sizeof bp);
  boot_params original = bp;
  fuzz_catch_halts();
  boot_params_pointer = &bp;

  size_t rest = size > sizeof bp ? size - sizeof bp : 0;
  memory_image mem(rest);
  if (rest) mem.put(0, data + sizeof bp, rest);

  uint64_t tables = 0;
  uint32_t count = 0;
  if (boot_efi_config_tables(&bp, &tables, &count) == 0) {
    int kind = boot_efi_kind(&bp);
    if (kind == BOOT_EFI_NONE) abort();
    EFI_GUID guid;
    std::memcpy(&guid, data, sizeof guid);  // the block's first bytes double as the GUID
    uint64_t found = boot_efi_find_config_table(&bp, tables, count, guid);
    // Reference: the first matching entry wholly inside the image.
    uint64_t entry = kind == BOOT_EFI_64 ? 24 : 20, expected = 0;
    for (uint64_t i = 0; i < count; i++) {
      uint64_t at = tables + i * entry;
      if (tables >= rest || at + entry > rest || at < tables) break;
      if (std::memcmp(mem.bytes.data() + at, &guid, 16) == 0) {
        expected = load(mem.bytes, at + 16, kind == BOOT_EFI_64 ? 8 : 4);
        break;
      }
    }
    if (found != expected) abort();
  }

  sanitise_boot_params(&bp);
  const auto *before = reinterpret_cast<const uint8_t *>(&original);
  const auto *after = reinterpret_cast<const uint8_t *>(&bp);
  const std::vector<bool> &kept = kept_mask();
  for (size_t i = 0; i < sizeof bp; i++)
    if (after[i] != (kept[i] ? before[i] : 0)) abort();
  boot_params_pointer = nullptr;
  return 0;
}
