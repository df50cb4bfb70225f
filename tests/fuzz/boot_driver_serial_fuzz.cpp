// The serial option parsers and the UART set-up on any option text: ports
// stay inside the 16-bit I/O space, speeds are positive, the divisor written
// is at least 1, only the chosen UART's eight registers are touched, and no
// value is read past its end (each parse gets a buffer of exactly its size).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kernel-image/boot-protocol/serial.h"
#include "kernel-image/common/boot-console.h"
#include "tests/fuzz/decompressor_fuzz_support.h"
#include "tests/unit/boot_driver_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));

  std::unique_ptr<char[]> exact(new char[text.size() + 1]);
  std::memcpy(exact.get(), text.c_str(), text.size() + 1);
  serial_choice early = parse_earlyprintk_value(exact.get());
  serial_choice console = parse_console_value(exact.get());
  if (early.port < 0 || early.port > 0xFFF8 || console.port < 0 || console.port > 0xFFF8) abort();
  if (early.port ? early.baud <= 0 : early.baud != 0) abort();
  if (console.port ? console.baud < 0 : console.baud != 0) abort();

  // The same text as both options of a command line (blanks end a value).
  boot_params bp{};
  fuzz_catch_halts();
  boot_params_pointer = &bp;
  std::string cmdline = "earlyprintk=" + text + " console=" + text;
  set_command_line(&bp, cmdline.c_str());
  uart_fake uart;
  uart.latch_low = size ? data[0] : 0;  // the divisor the "console" form reads back
  uart.install();
  serial_base_port = 0;
  setup_boot_console();
  if (serial_base_port) {
    if ((uart.latch_high << 8 | uart.latch_low) == 0) abort();
    for (const port_access &a : uart.accesses)
      if (a.port < serial_base_port || a.port > serial_base_port + 7) abort();
  } else {
    for (const port_access &a : uart.accesses)
      if (a.op == 'w') abort();
  }
  serial_base_port = 0;
  uart_fake::current = nullptr;
  boot_params_pointer = nullptr;
  return 0;
}
