// A contender module of the unpacker bench: the kernel unpacker, built with
// the image's own flags, memory routines and zstd objects (run-unpacker.sh),
// on a payload laid out as kovix carries it.
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/unpack.h"
#include "tests/bench/bench_program.h"

namespace {

kernel_image_layout layout;

}  // namespace

// Describes the payload; returns the bytes the output buffer must have.
BENCH_EXPORT uint64_t bench_unpacker_setup(const uint8_t *payload, uint64_t size,
                                           uint64_t image_size, uint64_t memory_size,
                                           uint64_t span) {
  // The feature record zstd asks reads CPUID; its floating-point probe
  // writes CR0, which a process may not.
  boot_cpu_ops.fpu_present = [] { return true; };
  layout = {payload, size, image_size, memory_size, 0x1000000, span, 0x7F000000};
  return unpack_output_size(layout);
}

// Decompress, load and relocate into output (2 MiB aligned) for the virtual
// offset; stops the program on a failure.
BENCH_EXPORT void bench_unpack(uint64_t output, uint64_t virtual_offset) {
  if (unpack_kernel_image_with(layout, output, virtual_offset,
                               [](const char *m) { bench_fail("unpacker", m); }) == UNPACK_FAILED)
    bench_fail("unpacker", "unpack failed");
}

// The stage after decompression alone, on a decompressed image in output.
BENCH_EXPORT void bench_load_and_relocate(uint64_t output, uint64_t virtual_offset) {
  if (load_and_relocate(layout, output, virtual_offset,
                        [](const char *m) { bench_fail("load and relocate", m); }) == UNPACK_FAILED)
    bench_fail("load and relocate", "failed");
}
