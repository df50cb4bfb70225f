// Number parsing, the command-line scanners of the boot-protocol road and the
// block pointer they read through, the argument splitter and list test of the
// EFI stub's options, and the character classes behind every blank test.
#include "kernel-image/common/boot-string.h"

#include "kernel-image/common/boot-errno.h"
#include "kernel-image/common/phys-mem.h"
#include "kernel-image/interface/boot-protocol.h"

namespace {

struct class_table {
  uint8_t c[256];
};

constexpr bool in(unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; }

constexpr class_table build_classes() {
  class_table t{};
  for (unsigned v = 0; v < 256; v++) {
    uint8_t k = 0;
    if (in(v, 0x41, 0x5A) || in(v, 0xC0, 0xD6) || in(v, 0xD8, 0xDE)) k |= CHAR_UPPER;
    if (in(v, 0x61, 0x7A) || in(v, 0xDF, 0xF6) || in(v, 0xF8, 0xFF)) k |= CHAR_LOWER;
    if (in(v, 0x30, 0x39)) k |= CHAR_DIGIT;
    if (in(v, 0x00, 0x1F) || v == 0x7F) k |= CHAR_CONTROL;
    if (in(v, 0x21, 0x2F) || in(v, 0x3A, 0x40) || in(v, 0x5B, 0x60) || in(v, 0x7B, 0x7E) ||
        in(v, 0xA1, 0xBF) || v == 0xD7 || v == 0xF7)
      k |= CHAR_PUNCT;
    if (in(v, 0x09, 0x0D) || v == 0x20 || v == 0xA0) k |= CHAR_BLANK;
    if (in(v, 0x41, 0x46) || in(v, 0x61, 0x66)) k |= CHAR_HEX_LETTER;
    if (v == 0x20 || v == 0xA0) k |= CHAR_HARD_SPACE;
    t.c[v] = k;
  }
  return t;
}

constexpr class_table classes = build_classes();

// Digit value of c (0-9, a-f, A-F), or 99.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'f') return static_cast<unsigned>(l - 'a' + 10);
  return 99;
}

bool is_hex_digit(char c) { return digit_value(c) < 16; }

// Base detection: returns the base and advances *s past a skipped prefix.
unsigned detect_base(const char **s, unsigned base) {
  const char *p = *s;
  bool x_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (base == 0) {
    if (x_prefix && is_hex_digit(p[2])) {
      *s = p + 2;
      return 16;
    }
    return p[0] == '0' ? 8 : 10;
  }
  if (base == 16 && x_prefix) *s = p + 2;
  return base;
}

// Command-line words are separated by 0x01-0x20 (not the class table: bytes
// from 0x80 up belong to words).
bool is_separator(char c) {
  return static_cast<uint8_t>(c) >= 0x01 && static_cast<uint8_t>(c) <= 0x20;
}

constexpr uint64_t SCAN_WINDOW = 65536;

}  // namespace

const uint8_t character_classes[256] = {
#define C(i) classes.c[i]
#define C8(i) C(i), C(i + 1), C(i + 2), C(i + 3), C(i + 4), C(i + 5), C(i + 6), C(i + 7)
#define C64(i) \
  C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
    C64(0),
    C64(64),
    C64(128),
    C64(192),
#undef C64
#undef C8
#undef C
};

int compare_bytes(const void *a, const void *b, size_t n) {
  auto x = static_cast<const uint8_t *>(a), y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return 1;
  return 0;
}

// ---- numbers ----------------------------------------------------------------

uint64_t parse_unsigned(const char *s, char **end, unsigned base) {
  base = detect_base(&s, base);
  uint64_t value = 0;
  for (unsigned d; (d = digit_value(*s)) < base; s++) value = value * base + d;
  if (end) *end = const_cast<char *>(s);
  return value;
}

int64_t parse_signed(const char *s, char **end, unsigned base) {
  if (*s == '-') return static_cast<int64_t>(0 - parse_unsigned(s + 1, end, base));
  return static_cast<int64_t>(parse_unsigned(s, end, base));
}

int parse_unsigned_strict(const char *s, unsigned base, uint64_t *result) {
  if (*s == '+') s++;
  base = detect_base(&s, base);
  uint64_t value = 0;
  bool overflow = false, any = false;
  for (unsigned d; (d = digit_value(*s)) < base; s++) {
    any = true;
    if (value > 0x0FFFFFFFFFFFFFFFull && value > (~0ull - d) / base) overflow = true;
    value = value * base + d;
  }
  if (overflow) return BOOT_ERANGE;
  if (!any) return BOOT_EINVAL;
  if (*s == '\n') s++;
  if (*s) return BOOT_EINVAL;
  *result = value;
  return 0;
}

uint64_t parse_size_suffixed(const char *s, char **end) {
  char *p;
  uint64_t value = parse_unsigned(s, &p, 0);
  unsigned shift = 0;
  switch (*p | 0x20) {
    case 'k':
      shift = 10;
      break;
    case 'm':
      shift = 20;
      break;
    case 'g':
      shift = 30;
      break;
    case 't':
      shift = 40;
      break;
    case 'p':
      shift = 50;
      break;
    case 'e':
      shift = 60;
      break;
  }
  if (shift) {
    value <<= shift;
    p++;
  }
  if (end) *end = p;
  return value;
}

// ---- command line -----------------------------------------------------------

boot_params *boot_params_pointer;

uint64_t command_line_scan_bound(uint64_t cmdline) { return (cmdline & ~15ull) + SCAN_WINDOW; }

uint64_t loader_command_line_address() {
  if (!boot_params_pointer) return 0;
  return boot_params_join(boot_params_pointer->hdr.cmd_line_ptr,
                          boot_params_pointer->ext_cmd_line_ptr);
}

uint64_t command_line_address() {
  uint64_t at = loader_command_line_address();
  // Everything the road reads of the text lies in the scanners' window; a
  // window that does not lie below the limit would fault where nothing can
  // cure it (not canonical, past the physical address width).
  return at != 0 && phys_below_limit(at, command_line_scan_bound(at) - at) ? at : 0;
}

int find_option_value_at(uint64_t cmdline, const char *option, char *buffer, int size) {
  if (!cmdline) return -1;
  enum { AT_START, IN_NAME, SKIPPING, COPYING } state = AT_START;
  const char *name = option;
  int length = -1;
  uint64_t bound = command_line_scan_bound(cmdline);
  for (auto p = reinterpret_cast<const char *>(cmdline);
       reinterpret_cast<uint64_t>(p) < bound && *p; p++) {
    char c = *p;
    switch (state) {
      case AT_START:
        if (is_separator(c)) break;
        state = IN_NAME;
        name = option;
        [[fallthrough]];
      case IN_NAME:
        if (is_separator(c)) {
          state = AT_START;
        } else if (!*name) {
          if (c == '=') {
            state = COPYING;
            length = 0;  // a later match replaces an earlier one
          } else {
            state = SKIPPING;
          }
        } else if (c == '=' || c != *name) {
          state = SKIPPING;
        } else {
          name++;
        }
        break;
      case SKIPPING:
        if (is_separator(c)) state = AT_START;
        break;
      case COPYING:
        if (is_separator(c)) {
          state = AT_START;
        } else {
          if (length < size - 1) buffer[length] = c;
          length++;
        }
        break;
    }
  }
  if (size > 0) {
    int stored = length < 0 ? 0 : length < size - 1 ? length : size - 1;
    buffer[stored] = 0;
  }
  return length;
}

int find_option_flag_at(uint64_t cmdline, const char *option) {
  if (!cmdline) return -1;
  auto text = reinterpret_cast<const char *>(cmdline);
  uint64_t bound = command_line_scan_bound(cmdline);
  enum { AT_START, IN_NAME, SKIPPING } state = AT_START;
  const char *name = option;
  uint64_t word_start = 0;
  for (uint64_t i = 0; cmdline + i < bound;) {
    char c = text[i];
    switch (state) {
      case AT_START:
        if (!c) return 0;
        if (is_separator(c)) {
          i++;
          break;
        }
        state = IN_NAME;
        name = option;
        word_start = i;
        break;  // look at c again as the word's first character
      case IN_NAME:
        if (!*name) {
          if (!c || is_separator(c)) return static_cast<int>(word_start + 1);
          state = SKIPPING;
        } else if (c == *name) {
          name++;
          i++;
        } else {
          if (!c) return 0;
          state = SKIPPING;
        }
        break;
      case SKIPPING:
        if (!c) return 0;
        if (is_separator(c)) state = AT_START;
        i++;
        break;
    }
  }
  return 0;
}

int find_option_value(const char *option, char *buffer, int size) {
  return find_option_value_at(command_line_address(), option, buffer, size);
}

int find_option_flag(const char *option) {
  return find_option_flag_at(command_line_address(), option);
}

// ---- arguments ----------------------------------------------------------------

char *skip_blanks(const char *s) {
  while (is_blank_char(*s)) s++;
  return const_cast<char *>(s);
}

char *split_next_parameter(char *args, char **param, char **value) {
  bool in_quote = false, quoted = false;
  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  size_t i = 0, equals = 0;
  for (; args[i]; i++) {
    if (is_blank_char(args[i]) && !in_quote) break;
    if (equals == 0 && i > 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }

  *param = args;
  if (!equals) {
    *value = nullptr;
  } else {
    args[equals] = 0;
    *value = args + equals + 1;
    if (**value == '"') {
      (*value)++;
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;

  if (!args[i]) return args + i;
  args[i] = 0;
  return skip_blanks(args + i + 1);
}

bool list_contains_word(const char *list, const char *word) {
  if (!list || !*list) return false;
  for (;;) {
    size_t n = 0;
    while (word[n] && list[n] == word[n]) n++;
    if (!word[n] && (list[n] == 0 || list[n] == ',')) return true;
    while (*list && *list != ',') list++;
    if (!*list) return false;
    list++;
  }
}

int take_integer_option(char **cursor, int *out) {
  char *cur = *cursor;
  if (!cur || !*cur) return 0;
  bool negative = *cur == '-';
  if (negative) cur++;
  char *end;
  uint64_t v = parse_unsigned(cur, &end, 0);
  if (negative) v = 0 - v;
  if (out) *out = static_cast<int>(static_cast<uint32_t>(v));
  *cursor = end;
  if (end == cur) return 0;
  if (*end == ',') {
    (*cursor)++;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

char *take_integer_list(const char *s, int count, int *array) {
  char *cur = const_cast<char *>(s);
  bool only_count = count == 0;
  int64_t read = 0;
  while (only_count || read < count - 1) {
    int *slot = only_count ? &array[0] : &array[1 + read];
    int res = take_integer_option(&cur, slot);
    if (res == 0) break;
    read++;
    if (res == 3) {
      int lower = *slot;
      int64_t upper = parse_signed(cur + 1, nullptr, 0);
      if (upper < lower) break;
      cur++;  // past the "-": the next round reads the upper bound
      for (int64_t v = int64_t{lower} + 1; v < upper; v++) {
        if (only_count) {
          read += upper - v;
          break;
        }
        if (read >= count - 1) break;
        array[1 + read++] = static_cast<int>(v);
      }
      continue;
    }
    if (res == 1) break;
  }
  array[0] = static_cast<int>(read);
  return cur;
}
