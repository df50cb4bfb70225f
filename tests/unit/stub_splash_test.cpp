// The boot splash on the simulated firmware: which bitmaps are refused, how
// each depth decodes (row order, row fill, palettes, masks, alpha), and the
// drawing: centred, screen cleared, console switched, nothing when too big.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "src/boot/splash.h"
#include "tests/unit/stub_chid_splash_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
void put32(Bytes &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// A BMP file: headers, palette, then rows (as stored, bottom row first) each
// padded to 4 bytes. Fields can be changed afterwards with put16/put32.
struct Bmp {
  uint16_t depth = 24;
  uint32_t width = 0, height = 0;
  uint32_t info_size = 40;
  uint32_t compression = 0, colors_used = 0;
  uint32_t masks[4] = {};  // red, green, blue, alpha (written when the header has room)
  Bytes palette;           // 4 bytes an entry
  Bytes extra;             // bytes between the headers (and palette) and the pixels
  std::vector<Bytes> rows;

  Bytes bytes() const {
    size_t pixel_offset = 14 + info_size + palette.size() + extra.size();
    Bytes b(pixel_offset, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 10, (uint32_t)pixel_offset);
    put32(b, 14, info_size);
    put32(b, 18, width);
    put32(b, 22, height);
    put16(b, 26, 1);
    put16(b, 28, depth);
    put32(b, 30, compression);
    put32(b, 46, colors_used);
    for (unsigned i = 0; i < 4; i++)
      if (54 + 4 * i + 4 <= 14 + info_size)  // masks fit in the info header
        put32(b, 54 + 4 * i, masks[i]);
    std::copy(palette.begin(), palette.end(), b.begin() + 14 + info_size);
    std::copy(extra.begin(), extra.end(), b.begin() + 14 + info_size + palette.size());
    for (const Bytes &r : rows) {
      Bytes padded = r;
      padded.resize((r.size() + 3) & ~(size_t)3, 0xEE);
      b.insert(b.end(), padded.begin(), padded.end());
    }
    put32(b, 2, (uint32_t)b.size());
    return b;
  }
};

uint32_t bgr(uint8_t b, uint8_t g, uint8_t r) {
  return (uint32_t)b | (uint32_t)g << 8 | (uint32_t)r << 16;
}

// A 3x2 24-bit picture: rows of 9 bytes of pixels and 3 of fill.
Bmp bmp24() {
  Bmp m;
  m.width = 3;
  m.height = 2;
  m.rows = {{0, 0, 255, 0, 255, 0, 255, 0, 0},  // stored first: the bottom row
            {255, 255, 255, 0, 0, 0, 1, 2, 3}};
  return m;
}

// Parses and decodes into a buffer that starts as fill; empty on refusal.
std::vector<uint32_t> decode(const Bytes &file, uint32_t fill = 0, EFI_STATUS *status = nullptr) {
  Exact ex(file);
  SplashBitmap bmp;
  EFI_STATUS err = splash_parse_bmp(ex.p.get(), ex.n, &bmp);
  if (status) *status = err;
  if (err != EFI_SUCCESS) return {};
  std::vector<uint32_t> px((size_t)bmp.width * bmp.height, fill);
  splash_convert_bmp(&bmp, (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)px.data());
  return px;
}

TEST(SplashDecode, Depth24BottomUpWithRowFill) {
  std::vector<uint32_t> px = decode(bmp24().bytes(), 0xAB000000);
  ASSERT_EQ(px.size(), 6u);
  // Top row first in the buffer; Reserved stays as it was.
  EXPECT_EQ(px[0], 0xAB000000 | bgr(255, 255, 255));
  EXPECT_EQ(px[1], 0xAB000000 | bgr(0, 0, 0));
  EXPECT_EQ(px[2], 0xAB000000 | bgr(1, 2, 3));
  EXPECT_EQ(px[3], 0xAB000000 | bgr(0, 0, 255));
  EXPECT_EQ(px[4], 0xAB000000 | bgr(0, 255, 0));
  EXPECT_EQ(px[5], 0xAB000000 | bgr(255, 0, 0));
}

TEST(SplashDecode, MaskedDepths) {
  // 32-bit, 40-byte header: 8-8-8 at bits 16, 8, 0; the top byte is
  // ignored and full intensity comes out as 254.
  Bmp w;
  w.depth = 32;
  w.width = 2;
  w.height = 1;
  w.rows = {{0xFF, 0xFF, 0xFF, 0x12, 0x40, 0x80, 0xC0, 0x00}};
  std::vector<uint32_t> px = decode(w.bytes(), 0x55555555);
  ASSERT_EQ(px.size(), 2u);
  EXPECT_EQ(px[0], 0x55000000 | bgr(254, 254, 254));
  EXPECT_EQ(px[1], 0x55000000 | bgr(0x40 * 255 / 256, 0x80 * 255 / 256, 0xC0 * 255 / 256));

  // 32-bit, 124-byte header with alpha: alpha 0 keeps the background
  // (x 255 / 256), alpha 255 shows the colour (x 255 / 256).
  Bmp a;
  a.depth = 32;
  a.info_size = 124;
  a.compression = 3;
  a.masks[0] = 0x00FF0000;
  a.masks[1] = 0x0000FF00;
  a.masks[2] = 0x000000FF;
  a.masks[3] = 0xFF000000;
  a.width = 2;
  a.height = 1;
  a.rows = {{200, 200, 200, 0x00, 200, 100, 50, 0xFF}};
  px = decode(a.bytes(), bgr(100, 100, 100));
  ASSERT_EQ(px.size(), 2u);
  EXPECT_EQ(px[0], bgr(99, 99, 99));
  EXPECT_EQ(px[1], bgr(200 * 255 / 256, 100 * 255 / 256, 50 * 255 / 256));

  // 16-bit, 40-byte header: 5-5-5 scaled by 8.
  Bmp s;
  s.depth = 16;
  s.width = 2;
  s.height = 1;
  s.rows = {{0xFF, 0x7F, 0x1F, 0x00}};  // white, pure blue
  px = decode(s.bytes());
  ASSERT_EQ(px.size(), 2u);
  EXPECT_EQ(px[0], bgr(248 * 255 / 256, 248 * 255 / 256, 248 * 255 / 256));
  EXPECT_EQ(px[1], bgr(248 * 255 / 256, 0, 0));
}

TEST(SplashDecode, PalettedDepths) {
  Bytes pal = {10, 20, 30, 0, 40, 50, 60, 0};
  // 1-bit, width 10: two bytes a row, most significant bit first, the
  // partly used second byte's low bits skipped.
  Bmp one;
  one.depth = 1;
  one.width = 10;
  one.height = 1;
  one.palette = pal;
  one.palette.resize(8);
  one.rows = {{0b10100000, 0b01111111}};
  std::vector<uint32_t> px = decode(one.bytes());
  ASSERT_EQ(px.size(), 10u);
  std::vector<int> want = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < 10; i++)
    EXPECT_EQ(px[i], want[i] ? bgr(40, 50, 60) : bgr(10, 20, 30)) << i;

  // 4-bit, width 3, high nibble first; 16-entry palette by default.
  Bmp four;
  four.depth = 4;
  four.width = 3;
  four.height = 1;
  four.palette.resize(64, 0);
  for (int i = 0; i < 16; i++) four.palette[4 * i] = (uint8_t)(i * 10);
  four.rows = {{0x2F, 0x70}};
  px = decode(four.bytes());
  ASSERT_EQ(px.size(), 3u);
  EXPECT_EQ(px[0], bgr(20, 0, 0));
  EXPECT_EQ(px[1], bgr(150, 0, 0));
  EXPECT_EQ(px[2], bgr(70, 0, 0));

  // 8-bit with the pixels right after the headers: the palette is read
  // where the pixels start, and an entry past the file's end is never
  // read (the pixel keeps the background).
  Bmp eight;
  eight.depth = 8;
  eight.width = 4;
  eight.height = 1;
  eight.rows = {{0, 200, 1, 0}};
  px = decode(eight.bytes(), 0x77777777);
  ASSERT_EQ(px.size(), 4u);
  EXPECT_EQ(px[0], 0x77000000 | bgr(0, 200, 1));  // entry 0 = the row's own bytes
  EXPECT_EQ(px[1], 0x77777777u);
}

TEST(SplashDecode, Refusals) {
  auto with = [](Bmp m, auto edit) {
    Bytes b = m.bytes();
    edit(b);
    return b;
  };
  Bmp pal8;
  pal8.depth = 8;
  pal8.width = 1;
  pal8.height = 1;
  pal8.rows = {{0}};
  Bmp pal8_full = pal8, pal8_short = pal8;
  pal8_full.palette.resize(1024);
  pal8_short.palette.resize(1020);
  Bmp masks_after = bmp24();
  masks_after.depth = 16;
  masks_after.compression = 3;
  masks_after.extra = {0, 0x7C, 0, 0, 0xE0, 0x03, 0, 0, 0x1F, 0, 0, 0};
  masks_after.rows = {{0, 0}, {0, 0}};
  masks_after.width = 1;
  Bmp zero_mask = bmp24();
  zero_mask.depth = 32;
  zero_mask.info_size = 56;
  zero_mask.masks[0] = 0xFF0000;
  zero_mask.masks[1] = 0;
  zero_mask.masks[2] = 0xFF;
  zero_mask.width = 1;
  zero_mask.rows = {{1, 2, 3, 4}, {1, 2, 3, 4}};

  struct Case {
    const char *what;
    Bytes file;
    bool ok;
  } cases[] = {
      {"good 24-bit", bmp24().bytes(), true},
      {"8-bit, 1024-byte palette", pal8_full.bytes(), true},
      {"8-bit, 1020-byte palette", pal8_short.bytes(), false},
      {"16-bit masks after a 40-byte header", masks_after.bytes(), false},
      {"32-bit mask of 0", zero_mask.bytes(), false},
      {"file size one short", with(bmp24(), [](Bytes &b) { put32(b, 2, (uint32_t)b.size() - 1); }),
       false},
      {"signature", with(bmp24(), [](Bytes &b) { b[1] = 'A'; }), false},
      {"top-down height", with(bmp24(), [](Bytes &b) { put32(b, 22, (uint32_t)-2); }), false},
      {"truncated pixels",
       with(bmp24(),
            [](Bytes &b) {
              b.resize(b.size() - 1);
              put32(b, 2, (uint32_t)b.size());
            }),
       false},
      {"pixel offset past file",
       with(bmp24(), [](Bytes &b) { put32(b, 10, (uint32_t)b.size() + 1); }), false},
      {"pixel offset inside headers", with(bmp24(), [](Bytes &b) { put32(b, 10, 50); }), false},
      {"info header 39", with(bmp24(), [](Bytes &b) { put32(b, 14, 39); }), false},
      {"depth 2", with(bmp24(), [](Bytes &b) { put16(b, 28, 2); }), false},
      {"24-bit compression 3", with(bmp24(), [](Bytes &b) { put32(b, 30, 3); }), false},
      {"rows overflow 64 bits",
       with(bmp24(),
            [](Bytes &b) {
              put32(b, 18, 0xFFFFFFFF);
              put32(b, 22, 0x7FFFFFFF);
            }),
       false},
      {"shorter than 54", Bytes(53, 0), false},
  };
  for (const Case &c : cases) {
    EFI_STATUS err;
    decode(c.file, 0, &err);
    EXPECT_EQ(err == EFI_SUCCESS, c.ok) << c.what;
  }
}

class SplashDraw : public ChidSplashTest {
 protected:
  SimGop *gop = nullptr;
  SimConsoleControl *cc = nullptr;
  static constexpr uint32_t W = 8, H = 6, OLD = 0x00123456;

  void SetUp() override {
    ChidSplashTest::SetUp();
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = W;
    info.VerticalResolution = H;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = W;
    gop = &fw.install_gop({info});
    std::fill(gop->frame_buffer.begin(), gop->frame_buffer.end(), OLD);
    cc = &fw.install_console_control();
  }

  EFI_STATUS draw(const Bytes &file) {
    Exact ex(file);
    mark_pool();
    EFI_STATUS err = graphics_splash(ex.p.get(), ex.n);
    expect_no_leak();
    return err;
  }
  bool screen_is(uint32_t v) const {
    for (uint32_t p : gop->frame_buffer)
      if (p != v) return false;
    return true;
  }
};

TEST_F(SplashDraw, CentredOnClearedScreenInGraphicsMode) {
  ASSERT_EQ(draw(bmp24().bytes()), EFI_SUCCESS);
  // x = (8 - 3) / 2 = 2, y = (6 - 2) / 2 = 2; the first stored row at the bottom.
  EXPECT_EQ(gop->pixel(2, 2), bgr(255, 255, 255));
  EXPECT_EQ(gop->pixel(4, 2), bgr(1, 2, 3));
  EXPECT_EQ(gop->pixel(2, 3), bgr(0, 0, 255));
  EXPECT_EQ(gop->pixel(4, 3), bgr(255, 0, 0));
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++)
      if (!(x >= 2 && x < 5 && y >= 2 && y < 4)) EXPECT_EQ(gop->pixel(x, y), 0u) << x << "," << y;
  EXPECT_EQ(cc->set_calls,
            std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{EfiConsoleControlScreenGraphics});
  EXPECT_EQ(console(), "");  // silent
}

TEST_F(SplashDraw, AppleVendorGetsGreyBackground) {
  struct Case {
    const char16_t *vendor;
    uint32_t background;
  } cases[] = {
      {u"Apple", bgr(0xC0, 0xC0, 0xC0)},
      {u"aPPLE", bgr(0xC0, 0xC0, 0xC0)},
      {u"Apple Inc.", 0},
      {u"EDK II", 0},
  };
  CHAR16 *saved = fw.system_table()->FirmwareVendor;
  for (const Case &c : cases) {
    fw.system_table()->FirmwareVendor = (CHAR16 *)c.vendor;
    ASSERT_EQ(draw(bmp24().bytes()), EFI_SUCCESS);
    EXPECT_EQ(gop->pixel(0, 0), c.background);
    EXPECT_EQ(gop->pixel(7, 5), c.background);
  }
  fw.system_table()->FirmwareVendor = saved;
}

TEST_F(SplashDraw, LargerThanScreenOnlyClears) {
  Bmp wide = bmp24();
  wide.width = W + 1;
  wide.rows = {Bytes(3 * (W + 1), 0x80), Bytes(3 * (W + 1), 0x80)};
  EXPECT_NE(draw(wide.bytes()), EFI_SUCCESS);
  EXPECT_TRUE(screen_is(0));
  EXPECT_TRUE(cc->set_calls.empty());

  Bmp tall = bmp24();
  tall.height = H + 1;
  tall.rows.assign(H + 1, Bytes(9, 0x80));
  std::fill(gop->frame_buffer.begin(), gop->frame_buffer.end(), OLD);
  EXPECT_NE(draw(tall.bytes()), EFI_SUCCESS);
  EXPECT_TRUE(screen_is(0));

  // Exactly the screen's size is drawn at (0, 0).
  Bmp exact = bmp24();
  exact.width = W;
  exact.height = H;
  exact.rows.assign(H, Bytes(3 * W, 0x80));
  EXPECT_EQ(draw(exact.bytes()), EFI_SUCCESS);
  EXPECT_TRUE(screen_is(bgr(0x80, 0x80, 0x80)));
}

TEST_F(SplashDraw, FailuresLeaveTheScreenAlone) {
  // A refused bitmap: the screen is not even cleared.
  Bytes bad = bmp24().bytes();
  bad[0] = 'X';
  EXPECT_NE(draw(bad), EFI_SUCCESS);
  EXPECT_TRUE(screen_is(OLD));

  // The console will not switch: the picture is not drawn.
  cc->set_status = EFI_DEVICE_ERROR;
  EXPECT_NE(draw(bmp24().bytes()), EFI_SUCCESS);
  EXPECT_EQ(gop->pixel(2, 2), 0u);

  // A failing Blt ends it too.
  cc->set_status = EFI_SUCCESS;
  gop->blt_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(draw(bmp24().bytes()), EFI_DEVICE_ERROR);
  EXPECT_EQ(console(), "");
}

TEST(SplashNoGop, SkippedWithoutGraphicsOutput) {
  SimFirmware fw;
  ST = fw.system_table();
  BS = fw.boot_services();
  Bytes b = bmp24().bytes();
  EXPECT_NE(graphics_splash(b.data(), b.size()), EFI_SUCCESS);
  ST = nullptr;
  BS = nullptr;
}

TEST_F(SplashDraw, DisplaySplashUsesTheSection) {
  Bytes b = bmp24().bytes();
  Bytes image(0x2000, 0);
  memcpy(image.data() + 0x1000, b.data(), b.size());
  EFI_LOADED_IMAGE_PROTOCOL li{};
  li.ImageBase = image.data();
  PeSectionSpan sections[UKI_SECTION_COUNT] = {};
  EXPECT_EQ(display_splash(&li, sections), EFI_NOT_FOUND);
  EXPECT_EQ(gop->blt_calls, 0u);
  sections[UKI_SECTION_SPLASH].offset_in_memory = 0x1000;
  sections[UKI_SECTION_SPLASH].size_in_memory = b.size();
  EXPECT_EQ(display_splash(&li, sections), EFI_SUCCESS);
  EXPECT_EQ(gop->pixel(2, 2), bgr(255, 255, 255));
}

}  // namespace
