// The splash's BMP checks and decoder over arbitrary files. Properties: an
// accepted bitmap's rows lie inside the file, and decoding it into a buffer
// of width x height pixels reads and writes nothing outside either (ASan:
// the file is copied into a block of exactly its size).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/splash.h"
#include "tests/fuzz/stub_text_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  uint8_t *file = (uint8_t *)malloc(size ? size : 1);
  if (size) memcpy(file, data, size);

  SplashBitmap bmp;
  if (splash_parse_bmp(file, size, &bmp) == EFI_SUCCESS) {
    uint64_t rows = bmp.row_size * bmp.height;
    if (bmp.pixels < file || (uint64_t)(bmp.pixels - file) + rows > size) abort();
    if (bmp.row_size % 4 != 0 || bmp.row_size * 8 < (uint64_t)bmp.width * bmp.depth) abort();
    // Keep the decode to screen-like sizes, as the drawing does.
    uint64_t pixels = (uint64_t)bmp.width * bmp.height;
    if (pixels > 0 && pixels <= (1u << 20)) {
      auto *buf =
          (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)malloc(pixels * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
      memset(buf, 0x5A, pixels * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
      splash_convert_bmp(&bmp, buf);
      for (uint64_t i = 0; i < pixels; i++)
        if (buf[i].Reserved != 0x5A) abort();
      free(buf);
    }
  }
  free(file);
  return 0;
}
