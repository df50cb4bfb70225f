// The kernel image's bounded printf-style formatter. It stores what fits,
// counts everything, and converts numbers without 64-bit division (decimal
// goes through base-10000 groups built with 32-bit multiplications).
#include "kernel-image/common/format.h"

#include <stddef.h>

namespace {

enum : unsigned {
  FLAG_LEFT = 1u << 0,
  FLAG_PLUS = 1u << 1,
  FLAG_SPACE = 1u << 2,
  FLAG_ALT = 1u << 3,
  FLAG_ZERO = 1u << 4,
  FLAG_SIGNED = 1u << 5,
  FLAG_LOWER = 1u << 6,
  FLAG_WIDE = 1u << 7,
};

enum length_mod { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL };

struct output {
  char *buffer;
  uint64_t size;
  uint64_t pos;

  void put(char c) {
    if (pos < size) buffer[pos] = c;
    pos++;
  }
  // n is 64-bit: width and precision are each up to INT_MAX, and the padding
  // worked out from them (width - sign - prefix - count) must not overflow.
  void repeat(char c, int64_t n) {
    for (; n > 0 && pos < size; n--) put(c);
    if (n > 0) pos += static_cast<uint64_t>(n);  // beyond the buffer: count only
  }
  // A multi-byte character is stored whole or not at all.
  void put_sequence(const char *bytes, int n) {
    if (pos + n < size) {
      for (int i = 0; i < n; i++) buffer[pos + i] = bytes[i];
    } else if (pos < size) {
      buffer[pos] = 0;
    }
    pos += n;
  }
};

// UTF-8 of a code point; returns the byte count (1 to 4).
int encode_utf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The next character of UTF-16 text: a surrogate pair is one character, any
// other surrogate U+FFFD. Advances *s past the units used.
uint32_t next_utf16(const char16_t **s) {
  uint32_t u = *(*s)++;
  if (u >= 0xD800 && u <= 0xDBFF && **s >= 0xDC00 && **s <= 0xDFFF)
    return 0x10000 + ((u - 0xD800) << 10) + (*(*s)++ - 0xDC00);
  if (u >= 0xD800 && u <= 0xDFFF) return 0xFFFD;
  return u;
}

// Bytes of UTF-8 the text gives, whole characters only, at most `limit`
// (negative: no limit).
int utf16_output_length(const char16_t *s, int limit) {
  int total = 0;
  char tmp[4];
  while (*s) {
    int n = encode_utf8(next_utf16(&s), tmp);
    if (limit >= 0 && total + n > limit) break;
    total += n;
  }
  return total;
}

void put_utf16(output &out, const char16_t *s, int bytes) {
  char tmp[4];
  while (bytes > 0) {
    int n = encode_utf8(next_utf16(&s), tmp);
    out.put_sequence(tmp, n);
    bytes -= n;
  }
}

// Digits of the magnitude, most significant first, at the end of `area`;
// returns their count (0 for the value 0).
int format_digits(char *area_end, uint64_t v, unsigned base, bool lower) {
  static const char hex[] = "0123456789ABCDEF";
  char *p = area_end;
  if (base == 10) {
    // Five base-10000 groups from four 16-bit parts: 2^16 = [6, 5536],
    // 2^32 = [42, 9496, 7296], 2^48 = [281, 4749, 7671, 656].
    uint32_t n0 = v & 0xFFFF, n1 = (v >> 16) & 0xFFFF, n2 = (v >> 32) & 0xFFFF, n3 = v >> 48;
    uint32_t q = 656 * n3 + 7296 * n2 + 5536 * n1 + n0;
    q = emit_digit_group(p, q);
    q = emit_digit_group(p - 4, q + 7671 * n3 + 9496 * n2 + 6 * n1);
    q = emit_digit_group(p - 8, q + 4749 * n3 + 42 * n2);
    q = emit_digit_group(p - 12, q + 281 * n3);
    emit_digits(p - 16, q);
    p -= 20;
    while (p < area_end && *p == '0') p++;
    return static_cast<int>(area_end - p);
  }
  unsigned shift = base == 8 ? 3 : 4;
  while (v) {
    char c = hex[v & (base - 1)];
    if (lower && c >= 'A') c = static_cast<char>(c - 'A' + 'a');
    *--p = c;
    v >>= shift;
  }
  return static_cast<int>(area_end - p);
}

void format_number(output &out, uint64_t magnitude, bool negative, unsigned flags, unsigned base,
                   char conv, int width, int precision) {
  char sign = 0;
  if (negative)
    sign = '-';
  else if (flags & FLAG_SIGNED && flags & FLAG_PLUS)
    sign = '+';
  else if (flags & FLAG_SIGNED && flags & FLAG_SPACE)
    sign = ' ';

  char area[22];
  char *end = area + sizeof area;
  int ndigits = format_digits(end, magnitude, base, flags & FLAG_LOWER);
  int count = precision < 0 ? 1 : precision;
  if (ndigits > count) count = ndigits;

  const char *prefix = "";
  if (flags & FLAG_ALT) {
    if (base == 8 && count == ndigits) count++;
    if (base == 16 && count > 0) prefix = conv == 'X' ? "0X" : "0x";
  }
  int used = (sign ? 1 : 0) + (prefix[0] ? 2 : 0);
  if (flags & FLAG_ZERO && width - used > count) count = width - used;  // width >= 0 here
  int64_t pad = int64_t{width} - used - count;

  if (!(flags & FLAG_LEFT)) out.repeat(' ', pad);
  if (sign) out.put(sign);
  for (const char *p = prefix; *p; p++) out.put(*p);
  out.repeat('0', count - ndigits);
  for (char *p = end - ndigits; p < end; p++) out.put(*p);
  if (flags & FLAG_LEFT) out.repeat(' ', pad);
}

void format_text(output &out, const char *s, unsigned flags, int width, int precision) {
  if (!s) {
    if (precision >= 0 && precision < 6) {
      s = "";
    } else {
      s = "(null)";
    }
  }
  int len = 0;
  while ((precision < 0 || len < precision) && s[len]) len++;
  if (!(flags & FLAG_LEFT)) out.repeat(' ', int64_t{width} - len);
  for (int i = 0; i < len; i++) out.put(s[i]);
  if (flags & FLAG_LEFT) out.repeat(' ', int64_t{width} - len);
}

void format_wide_text(output &out, const char16_t *s, unsigned flags, int width, int precision) {
  if (!s) {
    format_text(out, nullptr, flags, width, precision);
    return;
  }
  int len = utf16_output_length(s, precision);
  if (!(flags & FLAG_LEFT)) out.repeat(' ', int64_t{width} - len);
  put_utf16(out, s, len);
  if (flags & FLAG_LEFT) out.repeat(' ', int64_t{width} - len);
}

}  // namespace

uint32_t emit_digit_group(char *end, uint32_t value) {
  uint32_t q = value / 10000;
  emit_digits(end, value - q * 10000);
  return q;
}

void emit_digits(char *end, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    uint32_t q = (value * 0xCCCDu) >> 19;  // value / 10 for value < 10000
    *--end = static_cast<char>('0' + (value - q * 10));
    value = q;
  }
}

int read_width_field(const char **format, va_list *args) {
  const char *f = *format;
  if (*f == '*') {
    *format = f + 1;
    return va_arg(*args, int);
  }
  // Saturates instead of overflowing on absurdly long digit runs.
  uint64_t value = 0;
  while (*f >= '0' && *f <= '9') {
    value = value * 10 + static_cast<uint64_t>(*f++ - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  }
  *format = f;
  return static_cast<int>(value);
}

int format_string_va(char *buffer, uint64_t size, const char *format, va_list ap) {
  output out{buffer, size, 0};
  va_list args;
  va_copy(args, ap);
  const char *f = format;

  for (;;) {
    if (*f != '%') {
      if (!*f) break;
      out.put(*f++);
      continue;
    }
    f++;
    if (*f == '%') {
      out.put(*f++);
      continue;
    }

    unsigned flags = 0;
    for (;; f++) {
      if (*f == '-')
        flags |= FLAG_LEFT;
      else if (*f == '+')
        flags |= FLAG_PLUS;
      else if (*f == ' ')
        flags |= FLAG_SPACE;
      else if (*f == '#')
        flags |= FLAG_ALT;
      else if (*f == '0')
        flags |= FLAG_ZERO;
      else
        break;
    }
    int width = read_width_field(&f, &args);
    if (width < 0) {
      flags |= FLAG_LEFT;
      width = static_cast<int>(0u - static_cast<unsigned>(width));  // INT_MIN stays < 0: no padding
    }
    int precision = -1;
    if (*f == '.') {
      f++;
      precision = read_width_field(&f, &args);
      if (precision < 0) precision = -1;
    }
    if (flags & FLAG_LEFT || precision >= 0) flags &= ~FLAG_ZERO;

    length_mod len = LEN_NONE;
    if (*f == 'h') {
      len = f[1] == 'h' ? LEN_HH : LEN_H;
      f += len == LEN_HH ? 2 : 1;
    } else if (*f == 'l') {
      len = f[1] == 'l' ? LEN_LL : LEN_L;
      f += len == LEN_LL ? 2 : 1;
    }

    char conv = *f;
    uint64_t magnitude = 0;
    bool negative = false;
    unsigned base = 10;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        if (len == LEN_L || len == LEN_LL)
          v = va_arg(args, long long);
        else if (len == LEN_HH)
          v = static_cast<int8_t>(va_arg(args, int));
        else if (len == LEN_H)
          v = static_cast<int16_t>(va_arg(args, int));
        else
          v = va_arg(args, int);
        negative = v < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        flags |= FLAG_SIGNED;
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (len == LEN_L || len == LEN_LL)
          magnitude = va_arg(args, unsigned long long);
        else if (len == LEN_HH)
          magnitude = static_cast<uint8_t>(va_arg(args, unsigned));
        else if (len == LEN_H)
          magnitude = static_cast<uint16_t>(va_arg(args, unsigned));
        else
          magnitude = va_arg(args, unsigned);
        base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        if (conv == 'x') flags |= FLAG_LOWER;
        break;
      case 'p':
        magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void *));
        base = 16;
        flags |= FLAG_LOWER;
        if (precision < 0) precision = 16;
        break;
      case 'c': {
        int c = va_arg(args, int);
        char bytes[4];
        int n = 1;
        if (len == LEN_L) {
          char16_t unit[2] = {static_cast<char16_t>(c), 0};
          const char16_t *u = unit;
          n = encode_utf8(next_utf16(&u), bytes);
        } else {
          bytes[0] = static_cast<char>(c);
        }
        if (!(flags & FLAG_LEFT)) out.repeat(' ', int64_t{width} - n);
        if (n == 1)
          out.put(bytes[0]);
        else
          out.put_sequence(bytes, n);
        if (flags & FLAG_LEFT) out.repeat(' ', int64_t{width} - n);
        f++;
        continue;
      }
      case 's':
        if (len == LEN_L)
          format_wide_text(out, va_arg(args, const char16_t *), flags, width, precision);
        else
          format_text(out, va_arg(args, const char *), flags, width, precision);
        f++;
        continue;
      default:
        // An unknown conversion (or the end of the format) ends the output.
        goto done;
    }
    format_number(out, magnitude, negative, flags, base, conv, width, precision);
    f++;
  }
done:
  va_end(args);
  if (size) buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
  // Widths and precisions up to INT_MAX can add up past what an int holds:
  // such a length is reported as INT_MAX, never as a wrapped small or
  // negative number.
  return out.pos > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(out.pos);
}

int format_string(char *buffer, uint64_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_string_va(buffer, size, format, args);
  va_end(args);
  return n;
}
