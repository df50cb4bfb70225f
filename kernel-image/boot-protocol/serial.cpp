// Serial console set-up of the boot-protocol road: the option values are
// parsed into a port and a speed without touching hardware, then the UART
// is programmed through port_io_table (hypercalls in a TDX guest).
#include "kernel-image/boot-protocol/serial.h"

#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-string.h"

namespace {

// UART registers, offsets from the base port.
constexpr int UART_DATA = 0;  // divisor latch low with DLAB
constexpr int UART_IER = 1;   // divisor latch high with DLAB
constexpr int UART_FCR = 2;
constexpr int UART_LCR = 3;
constexpr int UART_MCR = 4;
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR_RTS = 0x03;
// The UART's eight registers must all lie in the 16-bit I/O space.
constexpr uint64_t HIGHEST_PORT = 0xFFFF - 7;

constexpr int EARLYPRINTK_BUFFER = 32;
constexpr int CONSOLE_BUFFER = 64;

const int legacy_ports[2] = {SERIAL_TTYS0_PORT, SERIAL_TTYS1_PORT};

bool starts_with(const char *s, const char *prefix) {
  return BOOT_LIBC_NAME(strncmp)(s, prefix, BOOT_LIBC_NAME(strlen)(prefix)) == 0;
}

// The number is narrowed before the zero test: a value that does not fit an
// int (4294967296 would wrap to 0, 4294967295 to -1) is no speed at all, so
// it gets the default like a missing or zero one.
int take_baud(const char *s) {
  uint64_t value = parse_unsigned(s, nullptr, 0);
  if (value == 0 || value > 0x7FFFFFFF) return SERIAL_DEFAULT_BAUD;
  return static_cast<int>(value);
}

// A port whose registers do not fit the 16-bit I/O space would wrap onto
// some other device's ports; it turns the console off instead.
int checked_port(uint64_t value) { return value <= HIGHEST_PORT ? static_cast<int>(value) : 0; }

int read_uart_baud(int port) {
  auto base = static_cast<uint16_t>(port);
  uint8_t lcr = port_io_table.read_byte(base + UART_LCR);
  port_io_table.write_byte(lcr | LCR_DLAB, base + UART_LCR);
  uint8_t low = port_io_table.read_byte(base + UART_DATA);
  uint8_t high = port_io_table.read_byte(base + UART_IER);
  port_io_table.write_byte(lcr, base + UART_LCR);
  int divisor = high << 8 | low;
  // A latch of 0 has no speed (no UART answers, or it was never set up):
  // take the same default as an option without a speed.
  return divisor ? SERIAL_DIVISOR_BASE / divisor : SERIAL_DEFAULT_BAUD;
}

}  // namespace

serial_choice parse_earlyprintk_value(const char *value) {
  int port = 0;
  const char *p = value;
  bool tty_test = true;
  if (starts_with(value, "serial")) {
    port = SERIAL_TTYS0_PORT;
    if (value[6] == ',') {
      p = value + 7;
      if (p[0] == '0' && p[1] == 'x') {
        char *end;
        uint64_t io = parse_unsigned(p, &end, 16);
        if (io != 0 && end > p + 2) {
          port = checked_port(io);
          p = end;
        }
        tty_test = false;
      }
    } else {
      p = value + 6;
    }
  } else if (value[0] == ',') {
    p = value + 1;
  }
  if (tty_test && starts_with(p, "ttyS")) {
    port = legacy_ports[p[4] == '1'];
    // "ttyS" at the very end: stay on its NUL rather than step past it.
    p += p[4] ? 5 : 4;
  }
  if (*p == ',') p++;
  if (port == 0) return {0, 0};
  return {port, take_baud(p)};
}

serial_choice parse_console_value(const char *value) {
  const char *p;
  if (starts_with(value, "uart8250,io,"))
    p = value + 12;
  else if (starts_with(value, "uart,io,"))
    p = value + 8;
  else
    return {0, 0};
  char *end;
  int port = checked_port(parse_unsigned(p, &end, 0));
  if (port == 0) return {0, 0};
  return {port, *end == ',' ? take_baud(end + 1) : 0};
}

extern "C" void serial_port_setup(int port, int baud) {
  auto base = static_cast<uint16_t>(port);
  port_io_table.write_byte(LCR_8N1, base + UART_LCR);
  port_io_table.write_byte(0, base + UART_IER);
  port_io_table.write_byte(0, base + UART_FCR);
  port_io_table.write_byte(MCR_DTR_RTS, base + UART_MCR);
  // A speed above the base clock would give divisor 0, which the UART takes
  // as 65536; the fastest it can do is divisor 1.
  int divisor = baud > 0 ? SERIAL_DIVISOR_BASE / baud : SERIAL_DIVISOR_BASE / SERIAL_DEFAULT_BAUD;
  if (divisor < 1) divisor = 1;
  uint8_t lcr = port_io_table.read_byte(base + UART_LCR);
  port_io_table.write_byte(lcr | LCR_DLAB, base + UART_LCR);
  port_io_table.write_byte(static_cast<uint8_t>(divisor & 0xFF), base + UART_DATA);
  port_io_table.write_byte(static_cast<uint8_t>((divisor >> 8) & 0xFF), base + UART_IER);
  port_io_table.write_byte(lcr & ~LCR_DLAB, base + UART_LCR);
  serial_base_port = port;
}

extern "C" void setup_boot_console() {
  char early[EARLYPRINTK_BUFFER];
  if (find_option_value("earlyprintk", early, sizeof early) > 0) {
    serial_choice c = parse_earlyprintk_value(early);
    if (c.port) {
      serial_port_setup(c.port, c.baud);
      return;
    }
  }
  if (serial_base_port) return;
  char console[CONSOLE_BUFFER];
  if (find_option_value("console", console, sizeof console) <= 0) return;
  serial_choice c = parse_console_value(console);
  if (!c.port) return;
  if (!c.baud) c.baud = read_uart_baud(c.port);
  serial_port_setup(c.port, c.baud);
}
