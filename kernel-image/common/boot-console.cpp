// Output of the boot-protocol road without firmware: an 8250 serial port and
// the VGA text screen the loader left (cursor kept in screen_info), and the
// stops built on them. On the EFI road nothing here is set up, so prints are
// dropped and a fatal error halts silently.
#include "kernel-image/common/boot-console.h"

#include <stdarg.h>

#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/format.h"

extern "C" {
port_io_ops port_io_table;
int serial_base_port;
int screen_cols;
int screen_rows;
volatile uint8_t *video_memory;
uint16_t video_port;

uint8_t port_in_byte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_out_byte(uint8_t value, uint16_t port) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void port_out_word(uint16_t value, uint16_t port) {
  asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
}

namespace {

constexpr int SERIAL_LINE_STATUS = 5;
constexpr uint8_t SERIAL_THR_EMPTY = 0x20;
constexpr int SERIAL_POLL_LIMIT = 0xFFFF;
constexpr uint8_t CRTC_CURSOR_HIGH = 14;
constexpr uint8_t CRTC_CURSOR_LOW = 15;

// Only character bytes are written; attributes stay as the loader set them.
void screen_put(int x, int y, char c) {
  video_memory[2 * (y * screen_cols + x)] = static_cast<uint8_t>(c);
}

void screen_print(const char *s) {
  screen_info &si = boot_params_pointer->screen_info;
  // A loader may leave the cursor anywhere; clamp it so the first cell
  // written is inside the screen.
  int x = si.orig_x < screen_cols ? si.orig_x : screen_cols - 1;
  int y = si.orig_y < screen_rows ? si.orig_y : screen_rows - 1;
  for (; *s; s++) {
    bool new_line = *s == '\n';
    if (!new_line) {
      screen_put(x, y, *s);
      new_line = ++x == screen_cols;
    }
    if (new_line) {
      if (y + 1 < screen_rows)
        y++;
      else
        screen_scroll();
      x = 0;
    }
  }
  si.orig_x = static_cast<uint8_t>(x);
  si.orig_y = static_cast<uint8_t>(y);
  int pos = y * screen_cols + x;
  port_io_table.write_byte(CRTC_CURSOR_HIGH, video_port);
  port_io_table.write_byte(static_cast<uint8_t>((pos >> 8) & 0xFF), video_port + 1);
  port_io_table.write_byte(CRTC_CURSOR_LOW, video_port);
  port_io_table.write_byte(static_cast<uint8_t>(pos & 0xFF), video_port + 1);
}

char fatal_format_buffer[1024];

}  // namespace

extern "C" void serial_put_char(int c) {
  auto base = static_cast<uint16_t>(serial_base_port);
  for (int polls = 0; polls < SERIAL_POLL_LIMIT; polls++) {
    if (port_io_table.read_byte(base + SERIAL_LINE_STATUS) & SERIAL_THR_EMPTY) break;
    asm volatile("pause");
  }
  // Written even when the port never reported an empty holding register.
  port_io_table.write_byte(static_cast<uint8_t>(c), base);
}

extern "C" void screen_scroll() {
  size_t row_bytes = 2 * static_cast<size_t>(screen_cols);
  auto *base = const_cast<uint8_t *>(video_memory);
  BOOT_LIBC_NAME(memmove)(base, base + row_bytes, row_bytes * static_cast<size_t>(screen_rows - 1));
  for (int x = 0; x < screen_cols; x++) screen_put(x, screen_rows - 1, ' ');
}

extern "C" void print_text(const char *s) {
  if (serial_base_port) {
    for (const char *p = s; *p; p++) {
      if (*p == '\n') serial_put_char('\r');
      serial_put_char(*p);
    }
  }
  if (screen_rows && screen_cols && boot_params_pointer) screen_print(s);
}

extern "C" void print_number(uint64_t value, uint32_t base, int min_digits) {
  if (base < 2 || base > 36) base = 16;  // no division by zero on a bad caller
  char digits[80];
  int i = sizeof digits - 1;
  digits[i] = 0;
  int produced = 0;
  do {
    uint32_t d = static_cast<uint32_t>(value % base);
    digits[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
    produced++;
  } while ((value || produced < min_digits) && i > 0);
  print_text(digits + i);
}

extern "C" void print_hex64(uint64_t value) { print_number(value, 16, 16); }

extern "C" void print_decimal(uint64_t value) { print_number(value, 10, 1); }

extern "C" void print_warning(const char *message) {
  print_text("\n\n");
  print_text(message);
  print_text("\n\n");
}

extern "C" void print_out_of_reach(const char *what, uint64_t address, uint64_t limit,
                                   const char *outcome) {
  print_text(what);
  print_text(" at 0x");
  print_hex64(address);
  print_text(" lies beyond the usable physical addresses (below 0x");
  print_hex64(limit);
  print_text("): ");
  print_text(outcome);
  print_text("\n");
}

#if defined(VELMORN_HOST)
extern "C" {
void (*boot_halt_hook)();
}
#endif

extern "C" [[noreturn]] void boot_halt() {
#if defined(VELMORN_HOST)
  if (boot_halt_hook) boot_halt_hook();
  __builtin_trap();
#else
  for (;;) asm volatile("hlt");
#endif
}

extern "C" [[noreturn]] void fatal_error(const char *message) {
  print_warning(message);
  print_text(" -- System halted");
  boot_halt();
}

extern "C" [[noreturn]] void fatal_error_fmt(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_string_va(fatal_format_buffer, sizeof fatal_format_buffer, format, args);
  va_end(args);
  // The last stored character, also when the text was cut to 1023 bytes.
  int stored =
      n < static_cast<int>(sizeof fatal_format_buffer) ? n : sizeof fatal_format_buffer - 1;
  if (stored > 0 && fatal_format_buffer[stored - 1] == '\n') fatal_format_buffer[stored - 1] = 0;
  fatal_error(fatal_format_buffer);
}
