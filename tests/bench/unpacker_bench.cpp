// Times the kernel unpacker, built with the image's own flags and its own
// memory routines, on one payload: decompression into the placement, the
// segment move and relocation for a new virtual offset, best of N runs.
// Also times Debian's full libzstd (dlopen'ed, so its symbols stay apart
// from the image's zstd) decoding the same frame in memory.
// Usage: unpacker-bench PAYLOAD IMAGE_SIZE MEMORY_SIZE SPAN RUNS
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "kernel-image/decompressor/boot-console.h"
#include "kernel-image/decompressor/unpack.h"

static void fail(const char *message) {
  fprintf(stderr, "unpacker-bench: %s\n", message);
  exit(1);
}

static double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  if (argc != 6) fail("usage: PAYLOAD IMAGE_SIZE MEMORY_SIZE SPAN RUNS");
  FILE *f = fopen(argv[1], "rb");
  if (!f) fail("cannot open the payload");
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  auto *payload = static_cast<uint8_t *>(malloc(size));
  if (fread(payload, 1, size, f) != static_cast<size_t>(size)) fail("short read");
  fclose(f);

  kernel_image_layout layout{payload, static_cast<uint64_t>(size), strtoull(argv[2], nullptr, 0),
                             strtoull(argv[3], nullptr, 0), 0x1000000,
                             strtoull(argv[4], nullptr, 0), 0x7F000000};
  uint64_t out_size = unpack_output_size(layout);
  auto *output = static_cast<uint8_t *>(aligned_alloc(0x200000, out_size));
  for (uint64_t i = 0; i < out_size; i += 4096) output[i] = 0;  // fault the pages in once
  int runs = atoi(argv[5]);
  double best = 1e30;
  for (int r = 0; r < runs; r++) {
    double t0 = now();
    uint64_t entry = unpack_kernel_image_with(layout, reinterpret_cast<uint64_t>(output),
                                              0x1000000 + 0x200000ull * (r + 1),
                                              [](const char *m) { fail(m); });
    double t = now() - t0;
    if (entry == UNPACK_FAILED) fail("unpack failed");
    if (t < best) best = t;
  }

  // The same frame through the system library, into the same buffer.
  double best_lib = 0;
  if (void *lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL)) {
    using decompress_fn = size_t (*)(void *, size_t, const void *, size_t);
    using find_fn = size_t (*)(const void *, size_t);
    auto decompress = reinterpret_cast<decompress_fn>(dlsym(lib, "ZSTD_decompress"));
    auto find = reinterpret_cast<find_fn>(dlsym(lib, "ZSTD_findFrameCompressedSize"));
    if (decompress && find) {
      size_t frame = find(payload, size);
      best_lib = 1e30;
      for (int r = 0; r < runs; r++) {
        double t0 = now();
        size_t n = decompress(output, layout.decompressed_image_size, payload, frame);
        double t = now() - t0;
        if (n != layout.decompressed_image_size) fail("libzstd failed");
        if (t < best_lib) best_lib = t;
      }
    }
  }
  printf("%.6f %.6f\n", best, best_lib);
  return 0;
}
