// The memory and string routines of the C library names (memcpy, strlen, ...)
// for the image, where no runtime library exists; zstd calls them too. The
// compiler must not turn these loops back into calls to themselves: every
// function here carries no_builtin, and the build adds -fno-builtin.
#include "kernel-image/common/boot-string.h"

#include "kernel-image/common/boot-console.h"

#define BOOT_NO_BUILTIN __attribute__((no_builtin))

namespace {

// A word at any address: packed gives an unaligned access, may_alias lets it
// read bytes of any type.
struct __attribute__((packed, may_alias)) unaligned_u64 {
  uint64_t v;
};

inline uint64_t word_at(const uint8_t *p) { return reinterpret_cast<const unaligned_u64 *>(p)->v; }
inline void put_word(uint8_t *p, uint64_t v) { reinterpret_cast<unaligned_u64 *>(p)->v = v; }

// The widest stores the image may use are 8-byte general-register ones. Each
// loop below loads a group of words before it stores them, so a copy whose
// ends overlap stays right in the direction it walks.

// Forward copy: four words at a time, then words, then the remaining bytes.
// Safe when d lies below s or the ranges do not overlap.
BOOT_NO_BUILTIN void copy_forward(uint8_t *d, const uint8_t *s, size_t n) {
  for (; n >= 32; d += 32, s += 32, n -= 32) {
    uint64_t a = word_at(s), b = word_at(s + 8), c = word_at(s + 16), e = word_at(s + 24);
    put_word(d, a);
    put_word(d + 8, b);
    put_word(d + 16, c);
    put_word(d + 24, e);
  }
  for (; n >= 8; d += 8, s += 8, n -= 8) put_word(d, word_at(s));
  while (n--) *d++ = *s++;
}

// Backward copy from the last byte down, in the same groups: safe when d
// lies above s.
BOOT_NO_BUILTIN void copy_backward(uint8_t *d, const uint8_t *s, size_t n) {
  for (; n >= 32; n -= 32) {
    uint64_t a = word_at(s + n - 8), b = word_at(s + n - 16), c = word_at(s + n - 24),
             e = word_at(s + n - 32);
    put_word(d + n - 8, a);
    put_word(d + n - 16, b);
    put_word(d + n - 24, c);
    put_word(d + n - 32, e);
  }
  for (; n >= 8; n -= 8) put_word(d + n - 8, word_at(s + n - 8));
  while (n--) d[n] = s[n];
}

// Whether a forward copy would overwrite source bytes before reading them.
inline bool overlaps_above(const void *dst, const void *src, size_t n) {
  auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  return d > s && d - s < n;
}

}  // namespace

extern "C" {

BOOT_NO_BUILTIN void *BOOT_LIBC_NAME(memmove)(void *dst, const void *src, size_t n) {
  auto d = static_cast<uint8_t *>(dst);
  auto s = static_cast<const uint8_t *>(src);
  if (overlaps_above(dst, src, n))
    copy_backward(d, s, n);
  else
    copy_forward(d, s, n);
  return dst;
}

BOOT_NO_BUILTIN void *BOOT_LIBC_NAME(memcpy)(void *dst, const void *src, size_t n) {
  auto d = static_cast<uint8_t *>(dst);
  auto s = static_cast<const uint8_t *>(src);
  if (overlaps_above(dst, src, n)) {
    print_warning("Avoiding potentially unsafe overlapping memcpy()!");
    copy_backward(d, s, n);
  } else {
    copy_forward(d, s, n);
  }
  return dst;
}

BOOT_NO_BUILTIN void *BOOT_LIBC_NAME(memset)(void *dst, int c, size_t n) {
  auto d = static_cast<uint8_t *>(dst);
  uint64_t v = 0x0101010101010101ull * static_cast<uint8_t>(c);
  for (; n >= 32; d += 32, n -= 32) {
    put_word(d, v);
    put_word(d + 8, v);
    put_word(d + 16, v);
    put_word(d + 24, v);
  }
  for (; n >= 8; d += 8, n -= 8) put_word(d, v);
  while (n--) *d++ = static_cast<uint8_t>(c);
  return dst;
}

BOOT_NO_BUILTIN size_t BOOT_LIBC_NAME(strlen)(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

BOOT_NO_BUILTIN size_t BOOT_LIBC_NAME(strnlen)(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

BOOT_NO_BUILTIN int BOOT_LIBC_NAME(strcmp)(const char *a, const char *b) {
  auto x = reinterpret_cast<const uint8_t *>(a), y = reinterpret_cast<const uint8_t *>(b);
  while (*x && *x == *y) x++, y++;
  return static_cast<int>(*x) - static_cast<int>(*y);
}

BOOT_NO_BUILTIN int BOOT_LIBC_NAME(strncmp)(const char *a, const char *b, size_t n) {
  auto x = reinterpret_cast<const uint8_t *>(a), y = reinterpret_cast<const uint8_t *>(b);
  for (; n; n--, x++, y++) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (!*x) return 0;
  }
  return 0;
}

BOOT_NO_BUILTIN char *BOOT_LIBC_NAME(strchr)(const char *s, int c) {
  for (;; s++) {
    if (*s == static_cast<char>(c)) return const_cast<char *>(s);
    if (!*s) return nullptr;
  }
}

BOOT_NO_BUILTIN char *BOOT_LIBC_NAME(strstr)(const char *haystack, const char *needle) {
  size_t n = BOOT_LIBC_NAME(strlen)(needle);
  if (!n) return const_cast<char *>(haystack);
  for (size_t left = BOOT_LIBC_NAME(strlen)(haystack); left >= n; left--, haystack++) {
    size_t i = 0;
    while (i < n && haystack[i] == needle[i]) i++;
    if (i == n) return const_cast<char *>(haystack);
  }
  return nullptr;
}

// The bench links a hosted program and keeps the C library's allocator.
#if !defined(VELMORN_HOST) && !defined(VELMORN_BENCH)
// zstd's allocator hooks: the unpacker gives zstd a static context, which
// never allocates; these exist only to complete the link.
void *malloc(size_t) { return nullptr; }
void *calloc(size_t, size_t) { return nullptr; }
void free(void *) {}
#endif

}  // extern "C"
