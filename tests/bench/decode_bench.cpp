// A contender module of the unpacker bench: zstd decode alone, through the
// calls the unpacker makes (a static context, then ZSTD_decompressDCtx). The
// same source is linked with kovix's zstd objects, with those objects built
// without BMI2 dispatch, and with Debian's libzstd (run-unpacker.sh), so the
// three modules differ only in the library.
#include <stdint.h>

#include "kernel-image/common/zstd-api.h"
#include "tests/bench/bench_program.h"
#ifdef KOVIX_ZSTD
#include "kernel-image/common/cpu-features.h"
#endif

// A decompression context in a workspace of its own; null on failure.
BENCH_EXPORT void *bench_decoder_new() {
#ifdef KOVIX_ZSTD
  // The feature record zstd asks reads CPUID; its floating-point probe
  // writes CR0, which a process may not.
  boot_cpu_ops.fpu_present = [] { return true; };
#endif
  size_t size = ZSTD_estimateDCtxSize();
  void *workspace = aligned_alloc(64, (size + 63) / 64 * 64);
  return workspace ? ZSTD_initStaticDCtx(workspace, size) : nullptr;
}

// The length of the first frame of src, 0 when there is none.
BENCH_EXPORT size_t bench_frame_size(const void *src, size_t size) {
  size_t n = ZSTD_findFrameCompressedSize(src, size);
  return ZSTD_isError(n) ? 0 : n;
}

// Decodes one frame; the bytes written, 0 on failure.
BENCH_EXPORT size_t bench_decode(void *decoder, void *dst, size_t capacity, const void *frame,
                                 size_t frame_size) {
  size_t n =
      ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(decoder), dst, capacity, frame, frame_size);
  return ZSTD_isError(n) ? 0 : n;
}
