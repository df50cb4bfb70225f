// The unaccepted-memory bitmap over random tables and ranges: acceptance of
// the pending units of a range, and the recording of an unaccepted range.
// Properties: exactly the pending units that overlap the range are accepted
// and cleared, recording covers the range exactly once (bits or acceptance),
// no bit outside the range changes, and no byte past the bitmap is touched
// (the table sits at the end of its own heap block).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/velmorn-guids.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"
#include "kernel-image/efi-stub/unaccepted-memory.h"

// What install_unaccepted_table needs; the target never calls it.
int stub_log(const char *, ...) { return 0; }
void *find_config_table(EFI_GUID) { return nullptr; }
EFI_STATUS fw_allocate_pool(uint32_t, uint64_t, void **) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS fw_free_pool(void *) { return EFI_SUCCESS; }
EFI_STATUS fw_install_configuration_table(const EFI_GUID *, void *) { return EFI_SUCCESS; }

namespace {
std::vector<std::pair<uint64_t, uint64_t>> accepted;

struct Reader {
  const uint8_t *p;
  size_t n;
  uint64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && n; i++, n--) v |= uint64_t{*p++} << (8 * i);
    return v;
  }
};

bool bit(const uint8_t *b, uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; }
}  // namespace

extern "C" void accept_memory_range(uint64_t start, uint64_t end) {
  if (start >= end) abort();  // never asked to accept nothing or an inverted range
  accepted.push_back({start, end});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r{data, size};
  uint64_t mode = r.take(1);
  uint64_t unit = 0x1000ull << (r.take(1) % 10);
  uint64_t bitmap_size = r.take(1) % 40 + 1;
  uint64_t base = r.take(2) * unit;
  uint64_t covered = bitmap_size * 8 * unit;
  uint64_t span = base + 2 * covered + 2 * unit;
  uint64_t a = r.take(8), b = r.take(8);
  uint64_t start = (mode & 2) ? a : a % span;
  uint64_t length = (mode & 4) ? b : b % span;

  size_t bytes = sizeof(unaccepted_memory_table) + bitmap_size;
  auto *block = static_cast<uint8_t *>(malloc(bytes));
  auto *t = reinterpret_cast<unaccepted_memory_table *>(block);
  t->version = 1;
  t->unit_size = static_cast<uint32_t>(unit);
  t->phys_base = base;
  t->bitmap_size = bitmap_size;
  for (uint64_t i = 0; i < bitmap_size; i++) t->bitmap[i] = static_cast<uint8_t>(r.take(1));
  std::vector<uint8_t> before(t->bitmap, t->bitmap + bitmap_size);
  unaccepted_table = t;
  accepted.clear();
  const uint64_t units = bitmap_size * 8;

  if (mode & 1) {
    // Acceptance of pending units.
    accept_pending_range(start, length);
    uint64_t end = start + length < start ? ~0ull : start + length;
    std::vector<bool> want(units), got(units);
    for (uint64_t i = 0; i < units; i++) {
      uint64_t lo = base + i * unit, hi = lo + unit;
      want[i] = bit(before.data(), i) && lo < end && hi > start;
    }
    for (auto [s, e] : accepted) {
      if ((s - base) % unit || (e - base) % unit || s < base || e > base + covered) abort();
      for (uint64_t i = (s - base) / unit; i < (e - base) / unit; i++) {
        if (got[i]) abort();  // accepted twice
        got[i] = true;
      }
    }
    for (uint64_t i = 0; i < units; i++) {
      if (got[i] != want[i]) abort();
      if (bit(t->bitmap, i) != (bit(before.data(), i) && !want[i])) abort();
    }
  } else if (start != ~0ull) {
    // Recording of [start, end): the firmware reports each range once, so the
    // units it overlaps start clear; the others keep their random bits.
    uint64_t end = start + 1 + length % span;
    if (end <= start) end = ~0ull;
    for (uint64_t i = 0; i < units; i++) {
      uint64_t lo = base + i * unit;
      if (lo < end && lo + unit > start) before[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
    }
    std::memcpy(t->bitmap, before.data(), bitmap_size);
    defer_unaccepted_range(start, end);
    // Units newly set, plus what was accepted at once: exactly [start, end).
    std::vector<std::pair<uint64_t, uint64_t>> pieces = accepted;
    for (uint64_t i = 0; i < units; i++) {
      bool was = bit(before.data(), i), is = bit(t->bitmap, i);
      if (was != is && (!is || was)) abort();  // recording never clears
      if (is && !was) pieces.push_back({base + i * unit, base + (i + 1) * unit});
    }
    std::sort(pieces.begin(), pieces.end());
    uint64_t at = start;
    for (auto [s, e] : pieces) {
      if (s != at) abort();  // a gap, an overlap or a bit outside the range
      at = e;
    }
    if (at != end) abort();
  }
  unaccepted_table = nullptr;
  free(block);
  return 0;
}
