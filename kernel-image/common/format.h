// The bounded formatter of the kernel image: printf-style directives into a
// byte buffer of fixed size, counting what did not fit. Used by the EFI
// stub's log, its load-option conversion and the decompressor's halts.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Returns the length the complete output has; stores at most size - 1 bytes
// and a NUL (nothing at all when size is 0). Directives: flags "-+ #0",
// width and precision (digits or "*"), lengths hh h l ll, conversions
// d i u o x X p c s (lc, ls: UTF-16 written as UTF-8) and %%. Any other
// conversion ends the output where it stands.
int format_string_va(char *buffer, uint64_t size, const char *format, va_list args);
// No format attribute: callers pass UTF-16 text to %ls, which printf
// checking would take for wchar_t.
int format_string(char *buffer, uint64_t size, const char *format, ...);

// Helpers of the formatter, exposed for tests.
int read_width_field(const char **format, va_list *args);
uint32_t emit_digit_group(char *end, uint32_t value);
void emit_digits(char *end, uint32_t value);
