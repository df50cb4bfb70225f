// The memory and string routines of the C library names (memcpy, strlen, ...)
// for the image, where no runtime library exists; zstd calls them too. The
// compiler must not turn these loops back into calls to themselves: every
// function here carries no_builtin, and the build adds -fno-builtin.
#include "kernel-image/decompressor/boot-string.h"

#include "kernel-image/decompressor/boot-console.h"

#define BOOT_NO_BUILTIN __attribute__((no_builtin))

namespace {

// A word at any address: packed gives an unaligned access, may_alias lets it
// read bytes of any type.
struct __attribute__((packed, may_alias)) unaligned_u64 {
  uint64_t v;
};

// Forward copy: 8-byte words, then the remaining bytes.
BOOT_NO_BUILTIN void copy_forward(uint8_t *d, const uint8_t *s, size_t n) {
  while (n >= 8) {
    reinterpret_cast<unaligned_u64 *>(d)->v = reinterpret_cast<const unaligned_u64 *>(s)->v;
    d += 8;
    s += 8;
    n -= 8;
  }
  while (n--) *d++ = *s++;
}

// Byte by byte from the last byte down: safe when d lies above s.
BOOT_NO_BUILTIN void copy_backward(uint8_t *d, const uint8_t *s, size_t n) {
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
  for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(c);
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
