// The decompressor's own output (serial port and VGA text screen), the port
// operations every I/O-port access goes through, and the stops: warnings
// that go on and fatal errors that halt for good.
#pragma once

#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

// The three port operations, in this order; zero until the extraction
// driver installs the defaults (a TDX guest then replaces them).
struct port_io_ops {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};
extern "C" port_io_ops port_io_table;

extern "C" uint8_t port_in_byte(uint16_t port);
extern "C" void port_out_byte(uint8_t value, uint16_t port);
extern "C" void port_out_word(uint16_t value, uint16_t port);

// Console state; zero means that output is off.
extern "C" int serial_base_port;
extern "C" int screen_cols;
extern "C" int screen_rows;
extern "C" volatile uint8_t *video_memory;  // character cells, 2 bytes each
extern "C" uint16_t video_port;             // CRT controller index port

extern "C" void print_text(const char *s);
extern "C" void serial_put_char(int c);
extern "C" void screen_scroll();
extern "C" void print_number(uint64_t value, uint32_t base, int min_digits);
extern "C" void print_hex64(uint64_t value);
extern "C" void print_decimal(uint64_t value);
extern "C" void print_warning(const char *message);
// One line for an address a loader handed over that the road cannot use:
// "<what> at 0x<address> lies beyond the usable physical addresses (below
// 0x<limit>): <outcome>".
extern "C" void print_out_of_reach(const char *what, uint64_t address, uint64_t limit,
                                   const char *outcome);
extern "C" [[noreturn]] void fatal_error(const char *message);
extern "C" [[noreturn]] void fatal_error_fmt(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// HLT forever (an interrupt that wakes the processor leads back into HLT).
extern "C" [[noreturn]] void boot_halt();

#if defined(VELMORN_HOST)
// Host tests: called in place of HLT; it must not return (throw or longjmp).
extern "C" void (*boot_halt_hook)();
#endif
