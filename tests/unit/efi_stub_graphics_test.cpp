// The EFI stub's graphics step on the simulated firmware: the
// "video=efifb:" grammar, GOP and mode choice, screen_info, and the mode list
// with its key wait.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/graphics.h"
#include "tests/unit/efi_stub_services_support.h"

namespace {

using ModeInfo = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Builds one mode description. A stride of 0 means no padding, so PixelsPerScanLine becomes the
// width. The format is a plain number cast to the enum, which lets a test make a format the enum
// does not name, such as 7.
ModeInfo mode(uint32_t w, uint32_t h, uint32_t format, EFI_PIXEL_BITMASK masks = {},
              uint32_t stride = 0) {
  ModeInfo m{};
  m.HorizontalResolution = w;
  m.VerticalResolution = h;
  m.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(format);
  m.PixelInformation = masks;
  m.PixelsPerScanLine = stride ? stride : w;
  return m;
}
constexpr uint32_t RGB = PixelRedGreenBlueReserved8BitPerColor,
                   BGR = PixelBlueGreenRedReserved8BitPerColor, MASK = PixelBitMask,
                   BLT = PixelBltOnly;
// The masks stand in the order red, green, blue, reserved. Red has 5 bits from bit 11, green 6
// from bit 5 and blue 5 from bit 0, so together they span bits 0 to 15, a depth of 16.
constexpr EFI_PIXEL_BITMASK M565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK M888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};  // spans 24 bits
// The reserved mask fills bits 24 to 31, so the span is 32 bits and this ties in depth with plain
// RGB and BGR modes.
constexpr EFI_PIXEL_BITMASK M8888 = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000};

// A GOP of our own, so a test can have several on different handles. Its
// QueryMode answers pool (the caller frees it), as real firmware does.
struct TestGop {
  // Must stay the first member: of() casts the protocol pointer the stub hands back to a TestGop,
  // which works only while both start at the same address.
  EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
  TestGop *self;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  ModeInfo info{};
  std::vector<ModeInfo> modes;
  std::vector<uint32_t> set_calls;
  EFI_STATUS set_status = EFI_SUCCESS, query_status = EFI_SUCCESS;
  bool query_gives_no_info = false;  // success, but Info stays null
  uint64_t frame_buffer = 0x80000000;
  EFI_HANDLE handle = nullptr;

  static TestGop &of(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) {
    return *reinterpret_cast<TestGop *>(p)->self;
  }
  // An index past the last mode is refused first, then comes the forced failure, then success
  // without information, and last a fresh pool copy.
  static EFI_STATUS EFIAPI Query(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, UINT32 n, UINTN *size,
                                 ModeInfo **out) {
    TestGop &g = of(p);
    if (n >= g.modes.size()) return EFI_INVALID_PARAMETER;
    if (g.query_status != EFI_SUCCESS) return g.query_status;
    if (g.query_gives_no_info) return EFI_SUCCESS;
    void *mem = nullptr;
    // Taken through the simulated firmware's own boot services, so the copy counts in
    // pool_in_use() and a caller that does not free it shows up there.
    SimFirmware::current().boot_services()->AllocatePool(EfiBootServicesData, sizeof(ModeInfo),
                                                         &mem);
    memcpy(mem, &g.modes[n], sizeof(ModeInfo));
    *out = static_cast<ModeInfo *>(mem);
    *size = sizeof(ModeInfo);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Set(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, UINT32 n) {
    TestGop &g = of(p);
    // Recorded before set_status is looked at, so refused calls appear in set_calls too.
    g.set_calls.push_back(n);
    if (g.set_status != EFI_SUCCESS) return g.set_status;
    g.apply(n);
    return EFI_SUCCESS;
  }
  // Makes mode n current, for Set() and for the start state in Gops::add(). There is no range
  // check, so n must be an index into modes.
  void apply(uint32_t n) {
    info = modes[n];
    mode.Mode = n;
    mode.Info = &info;
    mode.SizeOfInfo = sizeof(info);
    mode.FrameBufferBase = frame_buffer + n * 0x1000000ull;  // a new base per mode shows the switch
  }
};

struct Gops {
  // Held by pointer so that a TestGop keeps its address when the vector grows: the firmware holds
  // &proto, and proto and self point into the object.
  std::vector<std::unique_ptr<TestGop>> all;
  // Puts one more GOP on a handle of its own. console_out marks that handle as a console device,
  // and current is the mode the GOP starts in.
  TestGop &add(SimFirmware &fw, std::vector<ModeInfo> modes, bool console_out,
               uint32_t current = 0) {
    all.push_back(std::make_unique<TestGop>());
    TestGop &g = *all.back();
    g.self = &g;
    g.proto = {TestGop::Query, TestGop::Set, nullptr, &g.mode};
    g.modes = std::move(modes);
    g.mode.MaxMode = uint32_t(g.modes.size());
    // The new entry is already in the vector, so the first GOP gets 0x90000000 and the second
    // 0xA0000000. At 16 MiB a mode, 16 modes fit before one GOP's bases run into the next.
    g.frame_buffer = 0x80000000ull + all.size() * 0x10000000ull;
    // Comes before the install, so that Mode->Info is filled in by the time the handle can be
    // found.
    g.apply(current);
    g.handle = fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
    if (console_out) fw.install_protocol(g.handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    return g;
  }
};

// The call layer on a fresh firmware, with no video request yet.
void attach(SimFirmware &fw) {
  services_support::attach(fw);
  // The parsed option is a global that outlives the firmware, so a request from an earlier test
  // would otherwise steer this one.
  stub_video_request = {};
}

class Graphics : public ServicesTest {
 protected:
  Gops gops;
  void SetUp() override { attach(fw); }
  void TearDown() override { stub_video_request = {}; }
};

// ---- the option -------------------------------------------------------------------

TEST(VideoOption, GrammarTable) {
  // want lists kind, mode or width, height, format and depth. In a resolution, format -1 means
  // none was named, 0 is rgb and 1 is bgr. A later item replaces an earlier one, and unknown items
  // are passed over. Numbers after mode= follow C's prefixes, so 010 is 8. A depth of 280 is
  // 0x118, whose low byte is 24.
  struct Case {
    const char *text;
    video_request want;
  } cases[] = {
      {"1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
      {"1024x768-rgb", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 0, 0}},
      {"1024x768-bgr", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 1, 0}},
      {"1024x768-24", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 24}},
      {"1024x768-280", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 24}},  // low 8 bits
      {"mode=0x3", {VIDEO_REQUEST_MODE, 3, 0, 0, 0}},
      {"mode=010", {VIDEO_REQUEST_MODE, 8, 0, 0, 0}},
      {"mode=12", {VIDEO_REQUEST_MODE, 12, 0, 0, 0}},
      {"auto", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
      {"list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
      {"auto,list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
      {"list,auto", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
      {"auto,junk,list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
      {"800x600,", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},
      {"800x600,bogus", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},
      // Not items: the request stays empty.
      {"800X600", {0, 0, 0, 0, 0}},
      {"1024x768-bgrx", {}},
      {"1024x768-", {}},
      {"x768", {}},
      {"1024x", {}},
      {"mode=", {}},
      {"mode=3x", {}},
      {"autox", {}},
      {"listing", {}},
      {"", {}},
      {",,,", {}},
  };
  for (const auto &c : cases) {
    stub_video_request = {};
    // An exact-size copy: a read past the terminator is an ASan report.
    std::unique_ptr<char[]> text(new char[strlen(c.text) + 1]);
    memcpy(text.get(), c.text, strlen(c.text) + 1);
    parse_video_options(text.get());
    const video_request &r = stub_video_request;
    EXPECT_EQ(r.kind, c.want.kind) << c.text;
    EXPECT_EQ(r.mode_or_width, c.want.mode_or_width) << c.text;
    // The other kinds are checked by kind and number alone, so the zeros in the mode, auto and
    // list rows claim nothing about these three fields.
    if (c.want.kind == VIDEO_REQUEST_RESOLUTION) {
      EXPECT_EQ(r.height, c.want.height) << c.text;
      EXPECT_EQ(r.format, c.want.format) << c.text;
      EXPECT_EQ(r.depth, c.want.depth) << c.text;
    }
  }
  stub_video_request = {};
}

// ---- mode choice ------------------------------------------------------------------------

TEST(ModeChoice, Table) {
  // set_calls holds the expected SetMode numbers, empty when the current mode is to stay; an empty
  // message means the console must stay empty. For auto the largest usable area wins: 1024x768 has
  // 786432 pixels against 480000 for 800x600, while a bigger blt-only mode is passed over.
  struct Case {
    const char *option;  // null: no request
    std::vector<ModeInfo> modes;
    uint32_t current;
    std::vector<uint32_t> set_calls;
    const char *message;
  } cases[] = {
      {nullptr, {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {}, ""},
      {"1024x768", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 1, {}, ""},  // already current
      {"1024x768", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {1}, ""},
      {"1024x768-bgr",
       {mode(800, 600, BGR), mode(1024, 768, RGB), mode(1024, 768, BGR)},
       0,
       {2},
       ""},
      {"1024x768-rgb",
       {mode(800, 600, BGR), mode(1024, 768, RGB), mode(1024, 768, BGR)},
       0,
       {1},
       ""},
      // An RGB or BGR mode counts as 32 bits deep, never 24.
      {"1024x768-24",
       {mode(800, 600, BGR), mode(1024, 768, BGR), mode(1024, 768, MASK, M888)},
       0,
       {2},
       ""},
      {"1024x768-32",
       {mode(800, 600, BGR), mode(1024, 768, MASK, M888), mode(1024, 768, BGR)},
       0,
       {2},
       ""},
      {"1024x768", {mode(800, 600, BGR), mode(1024, 768, BLT), mode(1024, 768, RGB)}, 0, {2}, ""},
      {"640x480",
       {mode(800, 600, BGR), mode(1024, 768, BGR)},
       0,
       {},
       ""},  // none: silently current
      {"mode=1", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {1}, ""},
      {"mode=0", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {}, ""},
      {"mode=2",
       {mode(800, 600, BGR), mode(1024, 768, BGR)},
       0,
       {},
       "ERROR: Requested mode is invalid"},
      {"mode=1", {mode(800, 600, BGR), mode(1024, 768, BLT)}, 0, {}, "ERROR: Invalid PixelFormat"},
      // Same area: depth 32 beats 16; full ties keep the lowest number.
      {"auto",
       {mode(800, 600, BGR), mode(1024, 768, BGR), mode(1024, 768, MASK, M565)},
       0,
       {1},
       ""},
      {"auto",
       {mode(800, 600, BGR), mode(1024, 768, MASK, M565), mode(1024, 768, BGR)},
       0,
       {2},
       ""},
      {"auto",
       {mode(800, 600, BGR), mode(1024, 768, BGR), mode(1024, 768, MASK, M8888)},
       0,
       {1},
       ""},
      {"auto", {mode(800, 600, BGR), mode(1280, 1024, BLT), mode(1024, 768, RGB)}, 0, {2}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option ? c.option : "(none)");
    SimFirmware fw;
    attach(fw);
    Gops gops;
    TestGop &g = gops.add(fw, c.modes, true, c.current);
    if (c.option) {
      std::string text = c.option;
      parse_video_options(text.data());
    }
    // Counted after the GOP is set up, so a difference at the end comes from
    // setup_graphics_output() and the mode copies Query() gave it.
    size_t pool_before = fw.pool_in_use();
    screen_info si{};
    // Success is expected even in rows with an error message: a request that cannot be met is
    // reported and the current mode is used.
    ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, c.set_calls);
    if (*c.message)
      EXPECT_NE(flow_support::console.find(c.message), std::string::npos) << flow_support::console;
    else
      EXPECT_EQ(flow_support::console, "");
    // screen_info describes the mode now current, and nothing is left in pool.
    uint32_t now = c.set_calls.empty() ? c.current : c.set_calls.back();
    EXPECT_EQ(si.lfb_width, c.modes[now].HorizontalResolution);
    // Each mode has its own base, so this fails if screen_info was filled from values read before
    // SetMode. For mode 2 the base is 0x92000000.
    EXPECT_EQ(uint32_t(si.lfb_base), uint32_t(g.frame_buffer + now * 0x1000000ull));
    EXPECT_EQ(fw.pool_in_use(), pool_before);
  }
}

// Mode 1 exists and has a usable format, so each row breaks a later step: the query, the
// information it returns, or the switch. Setup must still succeed with mode 0's width of 800.
TEST_F(Graphics, ModeChoiceFailuresKeepTheCurrentMode) {
  TestGop &g = gops.add(fw, {mode(800, 600, BGR), mode(1024, 768, BGR)}, true);
  std::string text = "mode=1";
  parse_video_options(text.data());
  struct Case {
    EFI_STATUS query_status;
    bool no_info;  // success without the mode's information: nothing shows it usable
    EFI_STATUS set_status;
    std::vector<uint32_t> set_calls;
    const char *message;
  } cases[] = {
      {EFI_DEVICE_ERROR, false, EFI_SUCCESS, {}, "ERROR: Couldn't get mode information"},
      {EFI_SUCCESS, true, EFI_SUCCESS, {}, "ERROR: Invalid PixelFormat"},
      {EFI_SUCCESS, false, EFI_DEVICE_ERROR, {1}, "ERROR: Failed to set requested mode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // The whole console is compared below, so the previous row's message has to be gone.
    flow_support::reset();
    g.query_status = c.query_status;
    g.query_gives_no_info = c.no_info;
    g.set_status = c.set_status;
    g.set_calls.clear();
    screen_info si{};
    EXPECT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, c.set_calls);
    EXPECT_EQ(console(), std::string("EFI stub: ") + c.message + "\r\n");
    EXPECT_EQ(si.lfb_width, 800);
  }
}

// ---- GOP choice -----------------------------------------------------------------------

TEST_F(Graphics, TheConsoleGopWinsElseTheFirstUsable) {
  gops.add(fw, {mode(640, 480, BLT)}, true);  // on the console, but no frame buffer
  gops.add(fw, {mode(800, 600, BGR)}, false);
  // Usable and on the console, but added last: it must beat the usable GOP before it, and the
  // blt-only console GOP must not end the search.
  TestGop &console_gop = gops.add(fw, {mode(1024, 768, RGB)}, true);
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  EXPECT_EQ(uint32_t(si.lfb_base), uint32_t(console_gop.frame_buffer));
  EXPECT_EQ(si.lfb_width, 1024);
}

TEST(GopChoice, WithoutAConsoleGopTheFirstUsableOneIsTaken) {
  SimFirmware fw;
  attach(fw);
  Gops gops;
  gops.add(fw, {mode(640, 480, BLT)}, false);
  // The second handle is the first with a frame buffer. Another usable one follows, so taking the
  // last match would show as width 1024.
  TestGop &first = gops.add(fw, {mode(800, 600, BGR)}, false);
  gops.add(fw, {mode(1024, 768, RGB)}, false);
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  EXPECT_EQ(uint32_t(si.lfb_base), uint32_t(first.frame_buffer));
  EXPECT_EQ(si.lfb_width, 800);
}

TEST(GopChoice, NoUsableGopLeavesScreenInfoZero) {
  const screen_info zero{};
  {
    SimFirmware fw;
    attach(fw);
    screen_info si{};
    EXPECT_EQ(setup_graphics_output(&si), EFI_NOT_FOUND);  // LocateHandleBuffer's own answer
    EXPECT_EQ(memcmp(&si, &zero, sizeof si), 0);
  }
  {
    SimFirmware fw;
    attach(fw);
    Gops gops;
    // A GOP is present this time, even on the console, but its only mode is blt-only, so it is
    // found and then turned down.
    gops.add(fw, {mode(640, 480, BLT)}, true);
    size_t pool_before = fw.pool_in_use();
    screen_info si{};
    EXPECT_EQ(setup_graphics_output(&si), EFI_NOT_FOUND);
    EXPECT_EQ(memcmp(&si, &zero, sizeof si), 0);
    EXPECT_EQ(fw.pool_in_use(), pool_before);  // the handle buffer is freed
  }
}

// ---- screen_info ----------------------------------------------------------------------------

TEST(ScreenInfo, FieldsPerPixelFormat) {
  // line is the stride times the bytes per pixel, and size is line times height: 832 pixels at 4
  // bytes give 3328, times 600 rows. A base over 32 bits is split, so 0x1234567000 gives base
  // 0x34567000 and ext 0x12, and caps is then 3 instead of 1.
  struct Case {
    ModeInfo info;
    uint64_t fb;
    uint16_t depth, line;
    uint32_t size;
    uint8_t fields[8];  // red size/pos, green, blue, reserved
    uint32_t base, ext, caps;
  } cases[] = {
      {mode(1280, 1024, BGR),
       0xC0000000,
       32,
       5120,
       5242880,
       {8, 16, 8, 8, 8, 0, 8, 24},
       0xC0000000,
       0,
       1},
      {mode(800, 600, RGB, {}, 832),
       0x80000000,
       32,
       3328,
       3328 * 600,
       {8, 0, 8, 8, 8, 16, 8, 24},
       0x80000000,
       0,
       1},
      {mode(1024, 768, MASK, M565),
       0x100000000,
       16,
       2048,
       2048 * 768,
       {5, 11, 6, 5, 5, 0, 0, 0},
       0,
       1,
       3},
      {mode(640, 480, MASK, M8888),
       0x1234567000,
       32,
       2560,
       2560 * 480,
       {8, 16, 8, 8, 8, 0, 8, 24},
       0x34567000,
       0x12,
       3},
  };
  for (const auto &c : cases) {
    screen_info si{};
    fill_screen_info(&si, &c.info, c.fb);
    SCOPED_TRACE(c.info.PixelFormat);
    EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);
    EXPECT_EQ(si.lfb_width, c.info.HorizontalResolution);
    EXPECT_EQ(si.lfb_height, c.info.VerticalResolution);
    EXPECT_EQ(si.lfb_depth, c.depth);
    EXPECT_EQ(si.lfb_linelength, c.line);
    EXPECT_EQ(uint32_t(si.lfb_size), c.size);
    uint8_t got[8] = {si.red_size,  si.red_pos,  si.green_size, si.green_pos,
                      si.blue_size, si.blue_pos, si.rsvd_size,  si.rsvd_pos};
    EXPECT_EQ(memcmp(got, c.fields, 8), 0);
    EXPECT_EQ(uint32_t(si.lfb_base), c.base);
    EXPECT_EQ(uint32_t(si.ext_lfb_base), c.ext);
    EXPECT_EQ(uint32_t(si.capabilities), c.caps);
    EXPECT_EQ(si.pages, 1);
  }
  EXPECT_EQ(pixel_depth(MASK, {0x00F0, 0x0F00, 0, 0}), 8);  // span, not count: bits 4..11
  // With no mask bits there is no lowest or highest bit to measure between, and the depth must
  // come out as 0.
  EXPECT_EQ(pixel_depth(MASK, {0, 0, 0, 0}), 0);
  // The fixed formats do not use the masks, so empty ones still give 32.
  EXPECT_EQ(pixel_depth(BGR, {0, 0, 0, 0}), 32);
}

// ---- the mode list and its wait ------------------------------------------------------------

TEST_F(Graphics, ListPrintsEveryModeAndAKeyEndsTheWait) {
  // One mode of each printed kind: current, blt-only, a mask mode shown by its depth of 16, and
  // format 7, which has no name and prints as xxx.
  TestGop &g = gops.add(
      fw,
      {mode(1024, 768, BGR), mode(640, 480, BLT), mode(800, 600, MASK, M565), mode(320, 200, 7)},
      true);
  std::string text = "list";
  parse_video_options(text.data());
  // The key comes after two simulated seconds, so the wait has to last until then and end well
  // before its ten seconds.
  fw.con_in.queue_key(0, u'x', 2 * 1000 * 1000);
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  EXPECT_EQ(console(),
            "Available graphics modes are 0-3\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0 * : Resolution 1024x768-bgr\r\n"
            "Mode   1  -: Resolution 640x480-blt\r\n"
            "Mode   2   : Resolution 800x600-16\r\n"
            "Mode   3  -: Resolution 320x200-xxx\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  EXPECT_TRUE(g.set_calls.empty());
  EXPECT_EQ(si.lfb_width, 1024);
  EXPECT_LT(fw.now_us(), 3u * 1000 * 1000);  // the key, not the timeout, ended it
  // Stall is the way out when the timer cannot be set; with a working timer the wait must not use
  // it.
  EXPECT_EQ(fw.calls_to("Stall"), 0u);
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(Graphics, KeyWaitOutcomes) {
  EFI_INPUT_KEY key{};
  // No key: the timer ends the wait after the full time.
  EXPECT_EQ(wait_for_key_or_timeout(10 * 1000 * 1000, &key), EFI_TIMEOUT);
  // This is the simulated clock, so the test itself need not take ten seconds.
  EXPECT_GE(fw.now_us(), 10u * 1000 * 1000);
  EXPECT_EQ(fw.open_events(), 0u);

  fw.con_in.queue_key(0, u'q', 1000);
  EXPECT_EQ(wait_for_key_or_timeout(10 * 1000 * 1000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(fw.open_events(), 0u);

  // Without console input there is nothing to read a key from, and the answer is EFI_UNSUPPORTED,
  // not a timeout. The pointer is kept so that it can be put back.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = fw.system_table()->ConIn;
  fw.system_table()->ConIn = nullptr;
  EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
  fw.system_table()->ConIn = con_in;
}

// Replacements for two boot services: SetTimer always fails, and CloseEvent notes the event before
// passing it on. Neither gets a context pointer, so their state is static and has to be reset by
// the test.
struct FailingTimer {
  static inline std::vector<void *> closed;
  static inline decltype(EFI_BOOT_SERVICES::CloseEvent) close;
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
    return EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) {
    closed.push_back(e);
    return close(e);
  }
};

TEST_F(Graphics, AFailedSetTimerClosesItsEventAndTheListStalls) {
  gops.add(fw, {mode(1024, 768, BGR)}, true);
  FailingTimer::closed.clear();
  // The firmware's CloseEvent has to be saved before the table entry is replaced; saved
  // afterwards, close would be the replacement itself and would call itself without end.
  FailingTimer::close = fw.boot_services()->CloseEvent;
  fw.boot_services()->SetTimer = FailingTimer::SetTimer;
  fw.boot_services()->CloseEvent = FailingTimer::CloseEvent;
  std::string text = "list";
  parse_video_options(text.data());
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  // The event exists before SetTimer fails, so this road has to close it too, and just once.
  EXPECT_EQ(FailingTimer::closed.size(), 1u);
  EXPECT_EQ(fw.open_events(), 0u);
  EXPECT_NE(console().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
            std::string::npos);
  // No timer is running, so the ten seconds named in the message are spent in Stall.
  EXPECT_EQ(fw.stall_total_us(), 10u * 1000 * 1000);
}

}  // namespace
