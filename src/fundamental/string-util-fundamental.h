// Freestanding string routines of the boot stub: lengths, comparisons with a
// defined place for NULL, and the case-insensitive suffix test. They allocate
// nothing, so the host tests and the fuzzers use them as they are.
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t strnlen8(const char *s, size_t n);
size_t strnlen16(const char16_t *s, size_t n);
size_t strlen8(const char *s);
size_t strlen16(const char16_t *s);
// Bytes taken by the text and its terminator; 0 for NULL.
size_t strsize8(const char *s);
size_t strsize16(const char16_t *s);

// -1, 0 or 1. NULL sorts before every text and two NULLs are equal; bytes
// compare as signed 8-bit values, CHAR16 units unsigned. n = SIZE_MAX
// compares the whole texts.
int strncmp8(const char *a, const char *b, size_t n);
int strncmp16(const char16_t *a, const char16_t *b, size_t n);
static inline int strcmp8(const char *a, const char *b) { return strncmp8(a, b, SIZE_MAX); }
static inline int strcmp16(const char16_t *a, const char16_t *b) {
  return strncmp16(a, b, SIZE_MAX);
}
static inline bool streq8(const char *a, const char *b) { return strcmp8(a, b) == 0; }
static inline bool streq16(const char16_t *a, const char16_t *b) { return strcmp16(a, b) == 0; }

// Folds only 'A'-'Z'; -1, 0 or 1 with the NULL ordering above.
int strcasecmp16(const char16_t *a, const char16_t *b);
static inline bool strcaseeq16(const char16_t *a, const char16_t *b) {
  return strcasecmp16(a, b) == 0;
}

// Where the suffix starts in s (compared without case), or NULL. An empty
// suffix gives s's terminating NUL. s must not be NULL; a NULL suffix is fatal.
char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix);
#define endswith_no_case(s, suffix) endswith_no_case_internal((s), (suffix))
