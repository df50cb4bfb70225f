// The EFI stub's console: UTF-8 text converted to UTF-16 chunks for the
// firmware's ConOut, and the levelled log ("EFI stub: " prefix, level filter,
// 256-byte message buffer with a truncation note).
#include "kernel-image/efi-stub/stub-console.h"

#include <stdarg.h>

extern "C" {
int32_t efi_stub_log_level = 5;
}

namespace {

constexpr int CHUNK_UNITS = 128;  // 127 units and the NUL
constexpr int FLUSH_ABOVE = 125;  // waiting units that force a chunk out
constexpr int LOG_BUFFER = 256;

int leading_ones(uint8_t b) {
  int n = 0;
  while (n < 8 && (b & (0x80 >> n))) n++;
  return n;
}

// A well-formed sequence of n bytes at s (n = 2..4): its code point, or -1.
int32_t decode_sequence(const uint8_t *s, int n) {
  uint32_t cp = s[0] & (0x7F >> n);
  for (int i = 1; i < n; i++) {
    if ((s[i] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  int shortest = cp > 0xFFFF ? 3 : cp > 0x7FF ? 2 : cp > 0x7F ? 1 : 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || shortest != n - 1) return -1;
  return static_cast<int32_t>(cp);
}

}  // namespace

void console_write_utf16(const char16_t *text) { firmware_console_output(text); }

void console_write_utf8(const char *text) {
  auto s = reinterpret_cast<const uint8_t *>(text);
  char16_t chunk[CHUNK_UNITS];
  int waiting = 0;
  while (*s) {
    if (*s == '\n') chunk[waiting++] = u'\r';
    int n = leading_ones(*s);
    int32_t cp = n >= 2 && n <= 4 ? decode_sequence(s, n) : -1;
    if (cp < 0) {
      chunk[waiting++] = static_cast<char16_t>(*s++);
    } else if (cp > 0xFFFF) {
      chunk[waiting++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      chunk[waiting++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      s += n;
    } else {
      chunk[waiting++] = static_cast<char16_t>(cp);
      s += n;
    }
    if (!*s || waiting > FLUSH_ABOVE) {
      chunk[waiting] = 0;
      console_write_utf16(chunk);
      waiting = 0;
    }
  }
}

int stub_log(const char *format, ...) {
  bool has_header =
      format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c');
  bool has_level = has_header && format[1] != 'c';
  if (has_level) {
    if (format[1] - '0' >= efi_stub_log_level) return 0;
    console_write_utf8("EFI stub: ");
  }
  const char *text = has_header ? format + 2 : format;

  char buffer[LOG_BUFFER];
  va_list args;
  va_start(args, format);
  int n = format_string_va(buffer, sizeof buffer, text, args);
  va_end(args);
  console_write_utf8(buffer);
  if (n > LOG_BUFFER - 1) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return n;
}
