// Shared pieces of the decompressor suites: a recorder standing in for the
// I/O ports, the halt caught as an exception, and the boot parameter block
// the console and command-line scanners read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel-image/common/boot-console.h"

struct boot_halted {};

struct port_write {
  uint8_t value;
  uint16_t port;
};

// Installs recording port operations and a serial port at COM1; the line
// status register reads as `line_status` (0x20: ready). Restores the
// console globals on destruction.
class console_recorder {
 public:
  explicit console_recorder(bool serial = true);
  ~console_recorder();
  // Bytes written to the serial data port, in order.
  std::string serial() const;
  std::vector<port_write> writes;
  uint8_t line_status = 0x20;
  uint64_t status_reads = 0;
  static console_recorder *current;
};

// Calls f; true when it ended in boot_halt().
template <typename F>
bool halts(F &&f) {
  try {
    f();
  } catch (const boot_halted &) {
    return true;
  }
  return false;
}
