// BMP checks and decoding for the boot splash, and the drawing through the
// graphics output protocol. Every size and offset in the file is checked
// against the file before it is used; the picture is drawn with one Blt.
#include "src/boot/splash.h"

#include "src/boot/log.h"
#include "src/boot/util.h"

static constexpr size_t BMP_FILE_HEADER_SIZE = 14;
static constexpr size_t BMP_MIN_SIZE = 54;                  // file header + 40-byte info header
static constexpr uint64_t BMP_MAX_PIXEL_BYTES = 0x4000000;  // 64 MiB

static inline uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A mask with no set bit gives no usable scale (255 / 0); refuse those.
static bool channel_from_mask(uint32_t mask, SplashChannel *c) {
  if (mask == 0) return false;
  unsigned bits = (unsigned)__builtin_popcount(mask);
  c->mask = mask;
  c->shift = (uint32_t)__builtin_ctz(mask);
  // 64-bit so a full 32-bit mask gives scale 0 instead of dividing by 0.
  c->scale = (uint32_t)(255 / ((UINT64_C(1) << bits) - 1));
  return true;
}

EFI_STATUS splash_parse_bmp(const uint8_t *file, size_t size, SplashBitmap *ret) {
  ASSERT(file);
  ASSERT(ret);

  if (size < BMP_MIN_SIZE) return EFI_INVALID_PARAMETER;
  if (file[0] != 'B' || file[1] != 'M') return EFI_INVALID_PARAMETER;
  uint32_t file_size = le32(file + 2);
  if (file_size != size) return EFI_INVALID_PARAMETER;
  uint32_t pixel_offset = le32(file + 10);
  if (pixel_offset > file_size) return EFI_INVALID_PARAMETER;
  uint32_t info_size = le32(file + 14);
  if (info_size < 40) return EFI_INVALID_PARAMETER;

  uint32_t width = le32(file + 18), height = le32(file + 22);
  uint16_t depth = le16(file + 28);
  uint32_t compression = le32(file + 30);
  uint32_t colors_used = le32(file + 46);

  switch (depth) {
    case 1:
    case 4:
    case 8:
    case 24:
      if (compression != 0) return EFI_UNSUPPORTED;
      break;
    case 16:
    case 32:
      if (compression != 0 && compression != 3) return EFI_UNSUPPORTED;
      break;
    default:
      return EFI_UNSUPPORTED;
  }

  uint64_t row_size = (((uint64_t)width * depth + 31) / 32) * 4, needed;
  if (__builtin_mul_overflow(row_size, (uint64_t)height, &needed)) return EFI_INVALID_PARAMETER;
  uint64_t available = file_size - pixel_offset;
  if (available > BMP_MAX_PIXEL_BYTES) available = BMP_MAX_PIXEL_BYTES;
  if (needed > available) return EFI_INVALID_PARAMETER;

  // The headers must end where the pixels (or the palette) begin.
  uint64_t palette_offset = BMP_FILE_HEADER_SIZE + (uint64_t)info_size;
  if (pixel_offset < palette_offset) return EFI_INVALID_PARAMETER;
  if (pixel_offset > palette_offset) {
    uint64_t colors = colors_used;
    if (colors == 0 && depth <= 8) colors = UINT64_C(1) << depth;
    if (pixel_offset - palette_offset != colors * 4) return EFI_INVALID_PARAMETER;
  }

  SplashBitmap b = {};
  b.file = file;
  b.file_size = size;
  b.width = width;
  b.height = height;
  b.depth = depth;
  b.row_size = row_size;
  b.pixels = file + pixel_offset;
  b.palette_offset = palette_offset;

  if (depth == 16 || depth == 32) {
    // The info header lies inside the file: it ends at or before
    // pixel_offset, which is at most the file size.
    if (info_size >= 52) {
      if (!channel_from_mask(le32(file + 54), &b.red) ||
          !channel_from_mask(le32(file + 58), &b.green) ||
          !channel_from_mask(le32(file + 62), &b.blue))
        return EFI_UNSUPPORTED;
      if (info_size >= 56 && le32(file + 66) != 0) {
        channel_from_mask(le32(file + 66), &b.alpha);
        b.has_alpha = true;
      }
    } else if (depth == 16) {
      b.red = {0x7C00, 10, 8};
      b.green = {0x3E0, 5, 8};
      b.blue = {0x1F, 0, 8};
    } else {
      b.red = {0xFF0000, 16, 1};
      b.green = {0xFF00, 8, 1};
      b.blue = {0xFF, 0, 1};
    }
  }

  *ret = b;
  return EFI_SUCCESS;
}

// Palette entry index; an entry that would lie past the file leaves the
// pixel as the background.
static void set_from_palette(const SplashBitmap *bmp, unsigned index,
                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL *px) {
  uint64_t at = bmp->palette_offset + (uint64_t)index * 4;
  if (at + 4 > bmp->file_size) return;
  const uint8_t *e = bmp->file + at;
  px->Blue = e[0];
  px->Green = e[1];
  px->Red = e[2];
}

static inline uint8_t channel_value(const SplashChannel *c, uint32_t value) {
  return (uint8_t)(((value & c->mask) >> c->shift) * c->scale);
}

static void set_from_masks(const SplashBitmap *bmp, uint32_t value,
                           EFI_GRAPHICS_OUTPUT_BLT_PIXEL *px) {
  uint32_t a = bmp->has_alpha ? channel_value(&bmp->alpha, value) : 255;
  uint32_t r = channel_value(&bmp->red, value), g = channel_value(&bmp->green, value),
           b = channel_value(&bmp->blue, value);
  px->Blue = (uint8_t)((px->Blue * (255 - a) + b * a) / 256);
  px->Green = (uint8_t)((px->Green * (255 - a) + g * a) / 256);
  px->Red = (uint8_t)((px->Red * (255 - a) + r * a) / 256);
}

void splash_convert_bmp(const SplashBitmap *bmp, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf) {
  ASSERT(bmp);
  ASSERT(buf || bmp->width == 0 || bmp->height == 0);

  // splash_parse_bmp made sure row_size x height bytes follow pixels.
  for (uint32_t r = 0; r < bmp->height; r++) {
    const uint8_t *in = bmp->pixels + (uint64_t)r * bmp->row_size;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out = buf + (uint64_t)(bmp->height - 1 - r) * bmp->width;

    for (uint32_t x = 0; x < bmp->width; x++) {
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *px = out + x;
      switch (bmp->depth) {
        case 1:
          set_from_palette(bmp, (in[x / 8] >> (7 - x % 8)) & 1, px);
          break;
        case 4:
          set_from_palette(bmp, (in[x / 2] >> (x % 2 ? 0 : 4)) & 0xF, px);
          break;
        case 8:
          set_from_palette(bmp, in[x], px);
          break;
        case 24:
          px->Blue = in[3 * x];
          px->Green = in[3 * x + 1];
          px->Red = in[3 * x + 2];
          break;
        case 16:
          set_from_masks(bmp, le16(in + 2 * (size_t)x), px);
          break;
        case 32:
          set_from_masks(bmp, le32(in + 4 * (size_t)x), px);
          break;
        default:
          assert_not_reached();
      }
    }
  }
}

static EFI_GRAPHICS_OUTPUT_BLT_PIXEL splash_background(void) {
  // Apple firmware draws its own boot screen in this grey.
  if (ST && ST->FirmwareVendor && strcasecmp16(ST->FirmwareVendor, u"Apple") == 0)
    return {0xC0, 0xC0, 0xC0, 0};
  return {0, 0, 0, 0};
}

EFI_STATUS graphics_splash(const uint8_t *content, size_t len) {
  ASSERT(content);

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = splash_background();

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, (void **)&gop);
  if (err != EFI_SUCCESS) return err;
  if (!gop || !gop->Mode || !gop->Mode->Info) return EFI_UNSUPPORTED;

  SplashBitmap bmp;
  err = splash_parse_bmp(content, len, &bmp);
  if (err != EFI_SUCCESS) return err;

  uint32_t hres = gop->Mode->Info->HorizontalResolution, vres = gop->Mode->Info->VerticalResolution;
  uint32_t x = bmp.width < hres ? (hres - bmp.width) / 2 : 0;
  uint32_t y = bmp.height < vres ? (vres - bmp.height) / 2 : 0;

  err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, hres, vres, 0);
  if (err != EFI_SUCCESS) return err;

  // The read-back below would refuse these too; refusing first keeps a
  // forged size from asking for a huge buffer.
  if (bmp.width == 0 || bmp.height == 0) return EFI_INVALID_PARAMETER;
  if (bmp.width > hres || bmp.height > vres) return EFI_UNSUPPORTED;

  auto *buf = xnew<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>((size_t)bmp.width * bmp.height);
  err = gop->Blt(gop, buf, EfiBltVideoToBltBuffer, x, y, 0, 0, bmp.width, bmp.height, 0);
  if (err != EFI_SUCCESS) {
    pool_free(buf);
    return err;
  }

  splash_convert_bmp(&bmp, buf);

  err = console_set_graphics_mode(true);
  if (err != EFI_SUCCESS) {
    pool_free(buf);
    return err;
  }

  (void)gop->Blt(gop, buf, EfiBltBufferToVideo, 0, 0, x, y, bmp.width, bmp.height, 0);
  pool_free(buf);
  return EFI_SUCCESS;
}

EFI_STATUS display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                          const PeSectionSpan sections[UKI_SECTION_COUNT]) {
  ASSERT(loaded_image);
  ASSERT(sections);

  const PeSectionSpan *s = &sections[UKI_SECTION_SPLASH];
  if (s->size_in_memory == 0) return EFI_NOT_FOUND;
  const uint8_t *content = (const uint8_t *)loaded_image->ImageBase + s->offset_in_memory;
  ASSERT(content);
  return graphics_splash(content, s->size_in_memory);
}
