// Freestanding string routines of the boot stub (see the header).
#include "src/fundamental/string-util-fundamental.h"

#include "src/fundamental/macro-fundamental.h"

// Measures and compares 8-bit and 16-bit strings, with NULL accepted as a length of 0 and as the
// lowest value in a comparison. The unbounded lengths are the bounded ones with the largest limit,
// and the comparisons settle NULL through one shared helper before they read any character. The
// suffix test builds on both, measuring the two texts and then comparing the tail without case.
size_t strnlen8(const char *s, size_t n) {
  if (!s) return 0;
  size_t i = 0;
  while (i < n && s[i] != 0) i++;
  return i;
}

size_t strnlen16(const char16_t *s, size_t n) {
  if (!s) return 0;
  size_t i = 0;
  while (i < n && s[i] != 0) i++;
  return i;
}

size_t strlen8(const char *s) { return strnlen8(s, SIZE_MAX); }
size_t strlen16(const char16_t *s) { return strnlen16(s, SIZE_MAX); }
size_t strsize8(const char *s) { return s ? strlen8(s) + 1 : 0; }
size_t strsize16(const char16_t *s) { return s ? (strlen16(s) + 1) * sizeof(char16_t) : 0; }

// Gives NULL its place: before every text, two NULLs equal. Returns false
// when neither pointer is NULL and the caller has to compare contents.
static bool null_order(const void *a, const void *b, int *ret) {
  // Past this line at least one pointer is NULL and converts to 0, so comparing the addresses as
  // integers puts it first.
  if (a && b) return false;
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  *ret = x < y ? -1 : x > y ? 1 : 0;
  return true;
}

int strncmp8(const char *a, const char *b, size_t n) {
  int r;
  if (null_order(a, b, &r)) return r;
  for (size_t i = 0; i < n; i++) {
    // The signed cast fixes the order whatever the signedness of char: byte 0x80 becomes -128 and
    // sorts before 'a'.
    int8_t x = (int8_t)a[i], y = (int8_t)b[i];
    if (x != y) return x < y ? -1 : 1;
    // Both texts end here, since x equals y; going on would read beyond the terminators.
    if (x == 0) break;
  }
  return 0;
}

int strncmp16(const char16_t *a, const char16_t *b, size_t n) {
  int r;
  if (null_order(a, b, &r)) return r;
  for (size_t i = 0; i < n; i++) {
    char16_t x = a[i], y = b[i];
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) break;
  }
  return 0;
}

static char16_t fold16(char16_t c) {
  return c >= u'A' && c <= u'Z' ? (char16_t)(c + (u'a' - u'A')) : c;
}

int strcasecmp16(const char16_t *a, const char16_t *b) {
  int r;
  if (null_order(a, b, &r)) return r;
  for (;; a++, b++) {
    char16_t x = fold16(*a), y = fold16(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix) {
  ASSERT(suffix);
  size_t ls = strlen16(s), lt = strlen16(suffix);
  if (lt == 0) return (char16_t *)s + ls;
  if (lt > ls) return nullptr;
  // Both texts end together from here, so a full comparison decides: for "foo.EFI" and ".efi" the
  // tail starts at 7 - 4 = 3.
  const char16_t *tail = s + (ls - lt);
  return strcasecmp16(tail, suffix) == 0 ? (char16_t *)tail : nullptr;
}
