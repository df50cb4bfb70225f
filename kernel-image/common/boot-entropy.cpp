// The boot entropy mixer: the build banner and the boot parameter block
// stirred with RDRAND and the TSC, or the i8254 counter where the processor
// offers neither.
#include "kernel-image/common/boot-entropy.h"

#if defined(VELMORN_HOST)
#include <string.h>
#endif

#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/cpu-features.h"

// At least 160 bytes: the mixer reads 20 words of it.
const char kernel_build_banner[] =
    "kovix version 1.0.0 (velmorn@build) (clang version 19, ld.lld 19) #1 SMP "
    "x86_64 kernel image with EFI stub and boot-protocol decompressor; "
    "randomised placement, zstd payload, relocatable kernel proper";
static_assert(sizeof(kernel_build_banner) >= 161);

namespace {

constexpr uint64_t ror64(uint64_t v, unsigned n) { return v >> n | v << (64 - n); }

uint64_t load_u64(const void *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint8_t port_read(uint16_t port) {
  return port_io_table.read_byte ? port_io_table.read_byte(port) : port_in_byte(port);
}
void port_write(uint8_t value, uint16_t port) {
  if (port_io_table.write_byte)
    port_io_table.write_byte(value, port);
  else
    port_out_byte(value, port);
}

// Counter 0 of the i8254 through a read-back command. A machine without the
// timer floats the bus (status 0xFF, "null count" forever), so the read-back
// gives up after a bounded number of tries and uses the last count.
uint16_t i8254_count() {
  uint8_t status, lo, hi;
  int tries = 0;
  do {
    port_write(0xC2, 0x43);
    status = port_read(0x40);
    lo = port_read(0x40);
    hi = port_read(0x40);
  } while ((status & 0x40) && ++tries < I8254_READ_TRIES);
  return static_cast<uint16_t>(hi << 8 | lo);
}

}  // namespace

uint64_t boot_random_value(const char *) {
  uint64_t h = 0;
  for (int i = 0; i < 20; i++) h = ror64(h, 7) ^ load_u64(kernel_build_banner + 8 * i);
  if (boot_params_pointer) {
    const auto *bp = reinterpret_cast<const uint8_t *>(boot_params_pointer);
    for (int i = 0; i < 512; i++) h = ror64(h, 7) ^ load_u64(bp + 8 * i);
  }
  bool got_rdrand = false;
  if (cpu_has_feature(X86_FEATURE_RDRAND)) {
    for (int i = 0; i < 10; i++) {
      uint64_t v;
      if (cpu_rdrand(&v)) {
        h ^= v;
        got_rdrand = true;
        break;
      }
    }
  }
  bool tsc = cpu_has_feature(X86_FEATURE_TSC);
  if (tsc) h ^= cpu_rdtsc();
  if (!got_rdrand && !tsc) h ^= i8254_count();
  unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5D6008CBF3848DD3ull;
  return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}
