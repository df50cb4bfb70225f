// The freestanding string, number and command-line routines shared by the
// decompressor and the EFI stub: no runtime library, no allocation, errors
// only as results. All text is 8-bit.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The C library names (memcpy, strlen, ...) are defined by boot-libc.cpp in
// the image. Host builds give them a boot_ prefix so they never replace the
// host C library's; host code calling the plain names gets the C library.
#if defined(VELMORN_HOST)
#define BOOT_LIBC_NAME(name) boot_##name
#else
#define BOOT_LIBC_NAME(name) name
#endif

extern "C" {
void *BOOT_LIBC_NAME(memcpy)(void *dst, const void *src, size_t n);
void *BOOT_LIBC_NAME(memmove)(void *dst, const void *src, size_t n);
void *BOOT_LIBC_NAME(memset)(void *dst, int c, size_t n);
size_t BOOT_LIBC_NAME(strlen)(const char *s);
size_t BOOT_LIBC_NAME(strnlen)(const char *s, size_t n);
int BOOT_LIBC_NAME(strcmp)(const char *a, const char *b);
int BOOT_LIBC_NAME(strncmp)(const char *a, const char *b, size_t n);
char *BOOT_LIBC_NAME(strstr)(const char *haystack, const char *needle);
char *BOOT_LIBC_NAME(strchr)(const char *s, int c);
}

// 0 when the n bytes are equal (also for n = 0), otherwise 1: an equality
// test for GUIDs and other fixed-length records, not an ordering.
int compare_bytes(const void *a, const void *b, size_t n);

// ---- character classes ------------------------------------------------------

enum : uint8_t {
  CHAR_UPPER = 0x01,
  CHAR_LOWER = 0x02,
  CHAR_DIGIT = 0x04,
  CHAR_CONTROL = 0x08,
  CHAR_PUNCT = 0x10,
  CHAR_BLANK = 0x20,
  CHAR_HEX_LETTER = 0x40,
  CHAR_HARD_SPACE = 0x80,
};

// ISO 8859-1 classes of every 8-bit value; users test only CHAR_BLANK.
extern const uint8_t character_classes[256];

inline bool is_blank_char(char c) {
  return (character_classes[static_cast<uint8_t>(c)] & CHAR_BLANK) != 0;
}

// ---- numbers ----------------------------------------------------------------

// Base 0 detects 0x (hex, when a hex digit follows) and a leading 0 (octal).
// No sign, no blanks, no overflow detection (wraps modulo 2^64). *end, when
// asked for, is the first character not used.
uint64_t parse_unsigned(const char *s, char **end, unsigned base);
// A leading "-" negates parse_unsigned of the rest; "+" is not accepted.
int64_t parse_signed(const char *s, char **end, unsigned base);
// One optional "+", digits, at most one trailing "\n". 0 and *result on
// success; -22 without digits or with other trailing text; -34 on overflow.
int parse_unsigned_strict(const char *s, unsigned base, uint64_t *result);
// parse_unsigned (base detection) and one optional K/M/G/T/P/E suffix.
uint64_t parse_size_suffixed(const char *s, char **end);

// ---- command line and arguments ---------------------------------------------

struct boot_params;
// The boot parameter block in use, on either road (null until a road sets
// it): the EFI stub's flow and the decompressor's extraction driver (or its
// startup code) set it; the command-line scanners, the console, the
// placement and the ACPI and EFI-table lookups read through it.
extern "C" boot_params *boot_params_pointer;

// The scanners read a command line from its address up to its NUL, never at
// or past this bound: 64 KiB from the address rounded down to 16 bytes.
uint64_t command_line_scan_bound(uint64_t cmdline);
// The boot-protocol command line of boot_params_pointer as the loader gave
// it (cmd_line_ptr | ext_cmd_line_ptr << 32); 0 when none.
uint64_t loader_command_line_address();
// The command line every reader uses: the loader's address, or 0 (none)
// when the 64 KiB the scanners may read from it do not lie below
// physical_address_limit.
uint64_t command_line_address();
// Value of the last name=value word: the value cut to size - 1 characters
// and a NUL (when size > 0) goes to buffer; the result is the full value
// length, or -1 when no word matched or the address is 0.
int find_option_value_at(uint64_t cmdline, const char *option, char *buffer, int size);
// 1-based position of the first word equal to the option; 0 when absent (or
// the 64 KiB scan bound was reached); -1 when the address is 0.
int find_option_flag_at(uint64_t cmdline, const char *option);
int find_option_value(const char *option, char *buffer, int size);
int find_option_flag(const char *option);

// First character without the blank bit (a NUL stops it).
char *skip_blanks(const char *s);
// Splits the next word of the form param=value in place (quotes honoured);
// *value is null without an "=". Returns the start of the next word.
char *split_next_parameter(char *args, char **param, char **value);
// True when word is a whole item of the comma-separated list.
bool list_contains_word(const char *list, const char *word);
// Reads one integer at *cursor: 0 none, 1 number, 2 number and ",", 3 number
// followed by "-" (a range).
int take_integer_option(char **cursor, int *out);
// Reads a comma list of integers and ranges: array[0] = count stored from
// array[1] on, at most count - 1. Returns the cursor after the list.
char *take_integer_list(const char *s, int count, int *array);
