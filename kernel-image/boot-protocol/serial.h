// The decompressor's serial console on the boot-protocol road: the
// "earlyprintk" and "console" options name an 8250-compatible port and a
// speed, and the UART is programmed through port_io_table.
#pragma once

#include <stdint.h>

constexpr int SERIAL_DIVISOR_BASE = 115200;
constexpr int SERIAL_DEFAULT_BAUD = 9600;
constexpr int SERIAL_TTYS0_PORT = 0x3F8;
constexpr int SERIAL_TTYS1_PORT = 0x2F8;

// What an option value names. A zero port means no serial console; a zero
// baud (console form only) means "keep the speed the UART is set to".
struct serial_choice {
  int port;
  int baud;
};

// The "earlyprintk" value: "serial[,ttyS<n>|,0x<port>][,<baud>]" or
// "ttyS<n>[,<baud>]". Anything else gives port 0.
serial_choice parse_earlyprintk_value(const char *value);
// The "console" value: "uart8250,io,<port>[,<baud>]" or "uart,io,<port>[,<baud>]".
serial_choice parse_console_value(const char *value);

extern "C" {
// Programs the UART at `port` for 8n1 at `baud` and turns serial output on.
void serial_port_setup(int port, int baud);
// Reads the options and sets the console up; nothing when none names a port.
void setup_boot_console();
}
