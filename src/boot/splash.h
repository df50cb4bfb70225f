// The boot splash: an uncompressed BMP from .splash, checked, converted to
// the firmware's blit format and drawn centred on a cleared screen through
// the graphics output protocol. A splash that cannot be shown is skipped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/pe.h"

// One colour channel of a 16- or 32-bit bitmap: ((value & mask) >> shift) x scale.
struct SplashChannel {
  uint32_t mask;
  uint32_t shift;
  uint32_t scale;
};

// What the checks of a bitmap leave for the conversion; pointers are into
// the caller's bytes.
struct SplashBitmap {
  const uint8_t *file;
  size_t file_size;
  uint32_t width, height;
  uint16_t depth;           // 1, 4, 8, 16, 24 or 32
  uint64_t row_size;        // bytes per stored row, a multiple of 4
  const uint8_t *pixels;    // first stored row (the bottom one)
  uint64_t palette_offset;  // 14 + info-header size
  SplashChannel red, green, blue, alpha;
  bool has_alpha;
};

// Checks the BMP in file (size bytes): headers, depth, compression, that
// the pixel rows lie inside it (at most 64 MiB of them) and that any gap
// before them is exactly the palette. EFI_SUCCESS fills *ret;
// EFI_INVALID_PARAMETER or EFI_UNSUPPORTED for a bitmap we cannot show.
EFI_STATUS splash_parse_bmp(const uint8_t *file, size_t size, SplashBitmap *ret);

// Converts the rows into buf (width x height pixels, top row first), which
// holds the background on entry: 16/32-bit pixels blend over it, all keep
// its Reserved byte. Reads nothing outside the bitmap.
void splash_convert_bmp(const SplashBitmap *bmp, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf);

// Clears the screen to the background and draws the bitmap centred, with
// the console switched to graphics mode first. EFI_SUCCESS when drawn.
EFI_STATUS graphics_splash(const uint8_t *content, size_t len);

// The .splash section of the stub's own image, drawn by graphics_splash;
// EFI_NOT_FOUND without one. The caller ignores the status.
EFI_STATUS display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                          const PeSectionSpan sections[UKI_SECTION_COUNT]);
