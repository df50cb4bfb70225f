// The unpacker's stage after decompression on arbitrary decompressed images:
// ELF and program headers, segment moves, relocation lists. Every outcome is
// a return or a halt; no access may leave the output buffer (ASan checks the
// exact allocation), and a return leaves the boot heap empty.
#include <cstdlib>
#include <cstring>

#include "kernel-image/decompressor/unpack.h"
#include "tests/fuzz/decompressor_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // data[0]: virtual offset in 2 MiB steps above the link base (0: none).
  if (size < 2 || size > (1u << 20)) return 0;
  fuzz_catch_halts();
  const uint64_t link_base = 0x1000000;
  uint64_t image_size = size - 1;
  kernel_image_layout layout{nullptr, 0, image_size, image_size, link_base, 0, 0x7F000000};
  uint64_t output_size = unpack_output_size(layout);
  layout.relocation_target_span = output_size - 8;  // a 64-bit site at the end still fits
  auto *output = static_cast<uint8_t *>(std::malloc(output_size));
  std::memcpy(output, data + 1, image_size);
  std::memset(output + image_size, 0, output_size - image_size);

  heap_start = reinterpret_cast<uint64_t>(boot_heap);
  heap_end = heap_start + BOOT_HEAP_SIZE;
  heap_cursor = 0;
  heap_live_count = 0;
  uint64_t virtual_offset = link_base + static_cast<uint64_t>(data[0] & 0x1F) * 0x200000;
  if (setjmp(fuzz_halt_jump) == 0) {
    load_and_relocate(layout, reinterpret_cast<uint64_t>(output), virtual_offset);
    if (heap_live_count != 0 || heap_cursor != heap_start) std::abort();
  }
  std::free(output);
  return 0;
}
