// What the extraction driver, ACPI lookup and serial set-up call in the rest
// of the image, as recording fakes for host tests and fuzz targets (no
// GoogleTest here), and a synthetic physical memory image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel-image/boot-protocol/boot-exceptions.h"
#include "kernel-image/boot-protocol/extract.h"
#include "kernel-image/cc-guest/accept-memory.h"
#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/cc-guest/tdx.h"
#include "kernel-image/common/boot-efi.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"

struct port_access {
  char op;  // 'r' read, 'w' write
  uint16_t port;
  uint8_t value;
};

// A UART at every port: records accesses, keeps the line control and
// divisor latch registers, and reports the transmitter ready. Serial output
// (data writes with DLAB clear) is collected as text.
struct uart_fake {
  std::vector<port_access> accesses;
  std::string output;
  uint8_t lcr = 0;
  uint8_t latch_low = 0, latch_high = 0;
  void install();
  static uart_fake *current;
};

// Physical memory [base, base + size), zero-filled, mapped for phys_map.
struct memory_image {
  explicit memory_image(uint64_t size, uint64_t base = 0);
  ~memory_image();
  uint8_t *at(uint64_t physical) { return bytes.data() + (physical - base); }
  void put(uint64_t physical, const void *data, size_t n);
  void put_u16(uint64_t physical, uint16_t v) { put(physical, &v, 2); }
  void put_u32(uint64_t physical, uint32_t v) { put(physical, &v, 4); }
  void put_u64(uint64_t physical, uint64_t v) { put(physical, &v, 8); }
  uint64_t base;
  std::vector<uint8_t> bytes;
};

// Gives the block a copy of `text` as its command line (one shared page
// below 4 GiB); null means no command line.
void set_command_line(boot_params *bp, const char *text);

// ---- driver fakes -----------------------------------------------------------

struct driver_fakes {
  extract_image_facts facts{0x1000000, 0x40000000, 0x4400000, 0x2000000, 0x1000, 0x100000};
  // What randomise_load_location moves the output and offset to (0: keep).
  uint64_t random_output = 0, random_offset = 0;
  uint64_t entry_offset = 0x1234;
  bool unaccepted_table = false;
  // Recorded calls.
  int randomise_calls = 0;
  uint8_t loadflags_at_randomise = 0;
  bool soft_reserve_honoured_at_randomise = false;
  uint64_t unpacked_output = 0, unpacked_offset = 0;
  std::vector<std::pair<uint64_t, uint64_t>> accepted;
  size_t output_when_retired = ~size_t{0};
  void reset();
};
extern driver_fakes fakes;
