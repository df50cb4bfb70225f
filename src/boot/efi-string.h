// The stub's text engine: one format engine turning 8-bit formats into CHAR16
// text (behind every log line, variable value and generated name), the
// allocating copies and UTF-8 conversion of 8-bit and CHAR16 text, and the
// arrays of such copies.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "efi/efi.h"

// Formats into CHAR16 text; %m describes status. allocate: returns the text
// as a new pool block owned by the caller; otherwise writes it to ConOut and
// returns NULL. Format rules: see the format engine in efi-string.cpp. A
// malformed directive is fatal.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate);

// New pool text, never NULL; the caller frees it with BS->FreePool.
CHAR16 *xasprintf16(const char *format, ...);
CHAR16 *xvasprintf16(const char *format, va_list ap);

// Copies of at most n bytes/units before the first NUL, always terminated;
// NULL for a NULL text. Pass SIZE_MAX for a whole string.
char *xstrndup8(const char *s, size_t n);
CHAR16 *xstrndup16(const CHAR16 *s, size_t n);
static inline char *xstrdup8(const char *s) { return xstrndup8(s, SIZE_MAX); }
static inline CHAR16 *xstrdup16(const CHAR16 *s) { return xstrndup16(s, SIZE_MAX); }

// Decodes at most n bytes of UTF-8 into new CHAR16 text (n + 1 units); NULL
// when s is NULL or n is 0. Code points above U+FFFF, surrogates and
// malformed sequences are dropped; never reads past the n bytes.
CHAR16 *xstrn8_to_str16(const char *s, size_t n);

// The status-returning forms, for text whose length outside input decides
// (an add-on's or the firmware's): running out of pool, or a size that does
// not fit, is returned instead of halting. *ret is NULL until success.
//
// strndup8, strndup16: xstrndup8 and xstrndup16 with a status; a NULL s
// gives success with *ret NULL.
EFI_STATUS strndup8(const char *s, size_t n, char **ret);
EFI_STATUS strndup16(const CHAR16 *s, size_t n, CHAR16 **ret);
// strn8_to_str16: xstrn8_to_str16 with a status; NULL s or n = 0 gives
// success with *ret NULL.
EFI_STATUS strn8_to_str16(const char *s, size_t n, CHAR16 **ret);
// The n_parts texts one after the other in one new block of exactly their
// length and a NUL; a NULL part counts as empty. The caller frees *ret.
EFI_STATUS str16_join(const CHAR16 *const parts[], size_t n_parts, CHAR16 **ret);

// String arrays: CHAR16 strings in a NULL-terminated pool array, the array
// and every string owned by the array's owner.
//
// Frees each string of the array, then the array; NULL is fine.
void free_str16_array(CHAR16 **array);

// Appends a copy of s to the array *array of *n strings, growing it 16
// entries at a time (*n_allocated tracks the room). Fails with
// EFI_OUT_OF_RESOURCES, leaving the array as it was, when the new size would
// not be addressable; the caller logs that.
EFI_STATUS str16_array_append(CHAR16 ***array, size_t *n, size_t *n_allocated, const CHAR16 *s);
