// Bit operations over the unaccepted-memory bitmap and the acceptance of the
// pending units of one range. The bitmap is read as little-endian 64-bit
// words, but never a byte beyond the bits a caller names: the table's bitmap
// need not be a multiple of 8 bytes long.

#include "kernel-image/cc-guest/accept-memory.h"

extern "C" {
unaccepted_memory_table *unaccepted_table = nullptr;
}

namespace {

// Word w of a bitmap of `size` bits, with the bytes beyond the bitmap as zero.
uint64_t load_word(const uint8_t *bitmap, uint64_t w, uint64_t size) {
  uint64_t bytes = (size + 7) / 8 - w * 8;
  uint64_t v = 0;
  if (bytes >= 8) {
    __builtin_memcpy(&v, bitmap + w * 8, 8);
    return v;  // little-endian, like the table
  }
  for (uint64_t i = 0; i < bytes; i++) v |= uint64_t{bitmap[w * 8 + i]} << (8 * i);
  return v;
}

uint64_t find_next(const uint8_t *bitmap, uint64_t size, uint64_t start, uint64_t invert) {
  if (start >= size) return size;
  uint64_t w = start / 64;
  uint64_t word = (load_word(bitmap, w, size) ^ invert) & (~0ull << (start % 64));
  for (;;) {
    if (word) {
      uint64_t i = w * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
      return i < size ? i : size;
    }
    if (++w * 64 >= size) return size;
    word = load_word(bitmap, w, size) ^ invert;
  }
}

// Changes the bits of [i, end) that lie in i's byte; returns the next bit.
uint64_t change_byte(uint8_t *bitmap, uint64_t i, uint64_t end, bool set) {
  uint64_t byte = i / 8, lo = i % 8;
  uint64_t hi = end - byte * 8 < 8 ? end - byte * 8 : 8;
  uint8_t mask = static_cast<uint8_t>(((1u << hi) - 1) & ~((1u << lo) - 1));
  if (set)
    bitmap[byte] |= mask;
  else
    bitmap[byte] &= static_cast<uint8_t>(~mask);
  return byte * 8 + hi;
}

// Masked changes at the two ends, whole words in between.
void change_range(uint8_t *bitmap, uint64_t first, uint32_t count, bool set) {
  uint64_t i = first, end = first + count;
  while (i < end && (i % 64) != 0) i = change_byte(bitmap, i, end, set);
  for (; end - i >= 64; i += 64) {
    uint64_t v = set ? ~0ull : 0;
    __builtin_memcpy(bitmap + i / 8, &v, 8);
  }
  while (i < end) i = change_byte(bitmap, i, end, set);
}

}  // namespace

extern "C" {

void bitmap_set_range(uint8_t *bitmap, uint64_t first, uint32_t count) {
  change_range(bitmap, first, count, true);
}

void bitmap_clear_range(uint8_t *bitmap, uint64_t first, uint32_t count) {
  change_range(bitmap, first, count, false);
}

uint64_t find_next_set_bit(const uint8_t *bitmap, uint64_t size, uint64_t start) {
  return find_next(bitmap, size, start, 0);
}

uint64_t find_next_clear_bit(const uint8_t *bitmap, uint64_t size, uint64_t start) {
  return find_next(bitmap, size, start, ~0ull);
}

uint64_t unaccepted_covered_length(const unaccepted_memory_table *t) {
  return t->bitmap_size * 8 * t->unit_size;
}

void accept_pending_range(uint64_t start, uint64_t size) {
  unaccepted_memory_table *t = unaccepted_table;
  if (!t || t->unit_size == 0) return;
  uint64_t u = t->unit_size;
  // A range running past the top of the address space ends there.
  uint64_t end = start + size < start ? ~0ull : start + size;
  if (end < t->phys_base) return;
  if (start < t->phys_base) start = t->phys_base;
  uint64_t covered = unaccepted_covered_length(t);
  uint64_t span = end - t->phys_base < covered ? end - t->phys_base : covered;
  uint64_t first = (start - t->phys_base) / u;
  uint64_t limit = span / u + (span % u != 0);
  while (first < limit) {
    uint64_t i = find_next_set_bit(t->bitmap, limit, first);
    if (i >= limit) break;
    uint64_t j = find_next_clear_bit(t->bitmap, limit, i + 1);
    accept_memory_range(t->phys_base + i * u, t->phys_base + j * u);
    // A run longer than one call can clear (2^32 units) is cleared in parts.
    for (uint64_t k = i; k < j;) {
      uint64_t n = j - k > 0xFFFFFFFFull ? 0xFFFFFFFFull : j - k;
      bitmap_clear_range(t->bitmap, k, static_cast<uint32_t>(n));
      k += n;
    }
    first = j + 1;
  }
}

}  // extern "C"
