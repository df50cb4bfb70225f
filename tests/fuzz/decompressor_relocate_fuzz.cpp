// The unpacker's stage after decompression on arbitrary decompressed images:
// ELF and program headers, segment moves, relocation lists. Every outcome is
// a return; no access may leave the output buffer (ASan checks the exact
// allocation). A failure is reported exactly once and only with a failed
// result; every return leaves no block of the boot heap live, and a success
// leaves the heap empty. The bytes left in the buffer and the message are
// those of the plain model (header checks, moves, then the lists), whichever
// road was taken, with the string moves of ERMS or the word loops.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/unpack.h"
#include "tests/fuzz/decompressor_fuzz_support.h"
#include "tests/unit/decompressor_load_model.h"

namespace {
int reported;
std::string report;
void count_report(const char *message) {
  reported++;
  report = message;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // data[0]: bits 0-4 the virtual offset in 2 MiB steps above the link base
  // (0: none), bit 5 ERMS in the feature record.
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
  cpu_features = {};
  cpu_features.loaded = true;  // detecting would read CR0
  if (data[0] & 0x20) cpu_features.words[X86_FEATURE_ERMS / 32] = 1u << (X86_FEATURE_ERMS % 32);
  reported = 0;
  report.clear();
  std::vector<uint8_t> want(output, output + output_size);
  std::string want_report = model_load(want.data(), output_size, layout, virtual_offset);
  if (setjmp(fuzz_halt_jump) != 0) std::abort();  // an image fault must not halt
  uint64_t entry =
      load_and_relocate(layout, reinterpret_cast<uint64_t>(output), virtual_offset, count_report);
  if (reported > 1 || (reported && entry != UNPACK_FAILED)) std::abort();
  if (heap_live_count != 0) std::abort();
  if (!reported && heap_cursor != heap_start) std::abort();
  if (report != want_report || std::memcmp(output, want.data(), output_size) != 0) std::abort();
  std::free(output);
  return 0;
}
