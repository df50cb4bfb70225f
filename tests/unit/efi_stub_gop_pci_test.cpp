// The EFI stub's graphics, PCI, SMBIOS and Apple steps on the simulated
// firmware: the "video=efifb:" grammar, GOP and mode choice, screen_info,
// the mode list and its key wait, SETUP_PCI records, bridge bus mastering,
// the Apple properties record and set-os, the SMBIOS string walk, and the
// 32-bit forms of the PCI calls.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/graphics.h"
#include "kernel-image/efi-stub/pci.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "tests/unit/efi_stub_flow_support.h"
#include "tests/unit/sim/sim.h"

namespace {

using ModeInfo = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// A stride of 0 stands for "no padding": the scan line is then as long as the mode is wide. Only a
// test about padded lines needs to pass one.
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
constexpr uint32_t RGB = PixelRedGreenBlueReserved8BitPerColor, BGR = PixelBlueGreenRedReserved8BitPerColor,
                   MASK = PixelBitMask, BLT = PixelBltOnly;
// Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4, so the masks together span 16 bits and
// leave none reserved.
constexpr EFI_PIXEL_BITMASK M565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK M888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};  // spans 24 bits
constexpr EFI_PIXEL_BITMASK M8888 = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000};

// A GOP of our own, so a test can have several on different handles. Its
// QueryMode answers pool (the caller frees it), as real firmware does.
struct TestGop {
  // Must stay the first member: of() takes the protocol pointer it is handed as a TestGop pointer
  // and reads self through it.
  EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
  TestGop *self;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  ModeInfo info{};
  std::vector<ModeInfo> modes;
  // Every SetMode number in call order, failed calls included.
  std::vector<uint32_t> set_calls;
  EFI_STATUS set_status = EFI_SUCCESS, query_status = EFI_SUCCESS;
  bool query_gives_no_info = false;  // success, but Info stays null
  uint64_t frame_buffer = 0x80000000;
  EFI_HANDLE handle = nullptr;

  static TestGop &of(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) { return *reinterpret_cast<TestGop *>(p)->self; }
  static EFI_STATUS EFIAPI Query(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, UINT32 n, UINTN *size, ModeInfo **out) {
    TestGop &g = of(p);
    // The range check comes first, so a forced query_status affects only mode numbers that exist.
    if (n >= g.modes.size()) return EFI_INVALID_PARAMETER;
    if (g.query_status != EFI_SUCCESS) return g.query_status;
    // The output pointer is left untouched here, so the caller sees whatever it put there before
    // the call.
    if (g.query_gives_no_info) return EFI_SUCCESS;
    void *mem = nullptr;
    // The block comes from the simulated firmware's own pool, which lets the pool_in_use() checks
    // notice a mode description that is not freed.
    SimFirmware::current().boot_services()->AllocatePool(EfiBootServicesData, sizeof(ModeInfo), &mem);
    memcpy(mem, &g.modes[n], sizeof(ModeInfo));
    *out = static_cast<ModeInfo *>(mem);
    *size = sizeof(ModeInfo);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Set(EFI_GRAPHICS_OUTPUT_PROTOCOL *p, UINT32 n) {
    TestGop &g = of(p);
    // Recorded before the status is looked at, so a refused switch can be told from one that was
    // never tried.
    g.set_calls.push_back(n);
    if (g.set_status != EFI_SUCCESS) return g.set_status;
    g.apply(n);
    return EFI_SUCCESS;
  }
  // Makes mode n current as a successful SetMode would. With frame_buffer at 0x90000000, mode 1
  // lands at 0x91000000, so a base address read before the switch can be told from one read after
  // it.
  void apply(uint32_t n) {
    info = modes[n];
    mode.Mode = n;
    mode.Info = &info;
    mode.SizeOfInfo = sizeof(info);
    mode.FrameBufferBase = frame_buffer + n * 0x1000000ull;  // a new base per mode shows the switch
  }
};

struct Gops {
  // Held by pointer because the addresses must not move when the vector grows: self, the proto's
  // mode pointer and the installed interface all point into the object.
  std::vector<std::unique_ptr<TestGop>> all;
  TestGop &add(SimFirmware &fw, std::vector<ModeInfo> modes, bool console_out, uint32_t current = 0) {
    all.push_back(std::make_unique<TestGop>());
    TestGop &g = *all.back();
    g.self = &g;
    g.proto = {TestGop::Query, TestGop::Set, nullptr, &g.mode};
    g.modes = std::move(modes);
    g.mode.MaxMode = uint32_t(g.modes.size());
    // The count already includes this GOP, so the first gets 0x90000000, the second 0xA0000000 and
    // so on. The base address alone therefore tells which GOP was chosen.
    g.frame_buffer = 0x80000000ull + all.size() * 0x10000000ull;
    // Needs modes and frame_buffer filled in first, and comes before the install so that the
    // protocol already has a current mode when it becomes visible.
    g.apply(current);
    g.handle = fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
    // The console mark carries no interface: its presence on the GOP's handle is all that counts.
    if (console_out) fw.install_protocol(g.handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    return g;
  }
};

// Per-test (or per-case) set-up: the call layer on a fresh firmware.
void attach(SimFirmware &fw) {
  // The 32-bit tests switch this to 0 while a step runs, so it is set again for each fresh
  // firmware.
  firmware_is_64bit = 1;
  flow_support::reset();
  efi_call_init(fw.system_table());
  efi_stub_log_level = 5;
  // The parsed option is a global that flow_support::reset() does not touch; a request left by an
  // earlier test would otherwise pick a mode in this one.
  stub_video_request = {};
}

class Firmware : public ::testing::Test {
protected:
  SimFirmware fw;
  Gops gops;
  void SetUp() override { attach(fw); }
  void TearDown() override { stub_video_request = {}; }
  std::string console() { return flow_support::console; }
};

// ---- the option -------------------------------------------------------------------

TEST(VideoOption, GrammarTable) {
  // The expected values are kind, mode number or width, height, format and depth. Format is -1
  // when the text names none, 0 for rgb and 1 for bgr. Mode numbers follow C prefixes, so 010 is 8
  // and 0x3 is 3. A depth keeps its low byte: 280 is 0x118, which leaves 0x18, or 24. Where
  // several items are valid, the last one wins.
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
    // Text that holds no valid item leaves the request as it was, so without this the result of
    // the row before would be compared.
    stub_video_request = {};
    // An exact-size copy: a read past the terminator is an ASan report.
    std::unique_ptr<char[]> text(new char[strlen(c.text) + 1]);
    memcpy(text.get(), c.text, strlen(c.text) + 1);
    parse_video_options(text.get());
    const video_request &r = stub_video_request;
    EXPECT_EQ(r.kind, c.want.kind) << c.text;
    EXPECT_EQ(r.mode_or_width, c.want.mode_or_width) << c.text;
    // For the other kinds only the kind and the number are compared; the zeros those rows give for
    // height, format and depth are not checked.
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
  // The rows give the option, the modes on offer, the mode current at the start, the exact SetMode
  // calls expected and the console text. For "auto" the area decides first: 1024x768 has 786432
  // pixels against 480000 for 800x600, so mode 0 loses in each of those rows. Blt-only modes are
  // passed over even when they are the largest.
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
      {"1024x768-bgr", {mode(800, 600, BGR), mode(1024, 768, RGB), mode(1024, 768, BGR)}, 0, {2}, ""},
      {"1024x768-rgb", {mode(800, 600, BGR), mode(1024, 768, RGB), mode(1024, 768, BGR)}, 0, {1}, ""},
      // An RGB or BGR mode counts as 32 bits deep, never 24.
      {"1024x768-24", {mode(800, 600, BGR), mode(1024, 768, BGR), mode(1024, 768, MASK, M888)}, 0, {2}, ""},
      {"1024x768-32", {mode(800, 600, BGR), mode(1024, 768, MASK, M888), mode(1024, 768, BGR)}, 0, {2}, ""},
      {"1024x768", {mode(800, 600, BGR), mode(1024, 768, BLT), mode(1024, 768, RGB)}, 0, {2}, ""},
      {"640x480", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {}, ""},  // none: silently current
      {"mode=1", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {1}, ""},
      {"mode=0", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {}, ""},
      {"mode=2", {mode(800, 600, BGR), mode(1024, 768, BGR)}, 0, {}, "ERROR: Requested mode is invalid"},
      {"mode=1", {mode(800, 600, BGR), mode(1024, 768, BLT)}, 0, {}, "ERROR: Invalid PixelFormat"},
      // Same area: depth 32 beats 16; full ties keep the lowest number.
      {"auto", {mode(800, 600, BGR), mode(1024, 768, BGR), mode(1024, 768, MASK, M565)}, 0, {1}, ""},
      {"auto", {mode(800, 600, BGR), mode(1024, 768, MASK, M565), mode(1024, 768, BGR)}, 0, {2}, ""},
      {"auto", {mode(800, 600, BGR), mode(1024, 768, BGR), mode(1024, 768, MASK, M8888)}, 0, {1}, ""},
      {"auto", {mode(800, 600, BGR), mode(1280, 1024, BLT), mode(1024, 768, RGB)}, 0, {2}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option ? c.option : "(none)");
    // Each row has its own firmware, so a GOP from an earlier row cannot be found and chosen.
    SimFirmware fw;
    attach(fw);
    Gops gops;
    TestGop &g = gops.add(fw, c.modes, true, c.current);
    if (c.option) {
      std::string text = c.option;
      parse_video_options(text.data());
    }
    // Taken after the GOP is installed, so whatever the set-up itself allocated is already in the
    // baseline.
    size_t pool_before = fw.pool_in_use();
    screen_info si{};
    // A request that cannot be met is not a failure of the step: it still succeeds and describes
    // the mode that stayed current.
    ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, c.set_calls);
    // A named message may stand anywhere in the console text, but a row without one demands that
    // nothing at all was printed.
    if (*c.message)
      EXPECT_NE(flow_support::console.find(c.message), std::string::npos) << flow_support::console;
    else
      EXPECT_EQ(flow_support::console, "");
    // screen_info describes the mode now current, and nothing is left in pool.
    uint32_t now = c.set_calls.empty() ? c.current : c.set_calls.back();
    EXPECT_EQ(si.lfb_width, c.modes[now].HorizontalResolution);
    // The only GOP has its base at 0x90000000, so after a switch to mode 1 the expected value is
    // 0x91000000; filling screen_info from data read before SetMode would give the old base.
    EXPECT_EQ(uint32_t(si.lfb_base), uint32_t(g.frame_buffer + now * 0x1000000ull));
    EXPECT_EQ(fw.pool_in_use(), pool_before);
  }
}

TEST_F(Firmware, ModeChoiceFailuresKeepTheCurrentMode) {
  TestGop &g = gops.add(fw, {mode(800, 600, BGR), mode(1024, 768, BGR)}, true);
  std::string text = "mode=1";
  parse_video_options(text.data());
  // The first two rows stop before SetMode, hence their empty call lists. The third gets as far as
  // calling it once and is refused.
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
    // Clears the console but keeps stub_video_request, so the "mode=1" parsed above the loop
    // applies to each row.
    flow_support::reset();
    g.query_status = c.query_status;
    g.query_gives_no_info = c.no_info;
    g.set_status = c.set_status;
    // The GOP is shared by the rows, so its record of calls has to be emptied by hand.
    g.set_calls.clear();
    screen_info si{};
    EXPECT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, c.set_calls);
    // The whole console is compared, so a second message or a missing line end fails as well.
    EXPECT_EQ(console(), std::string("EFI stub: ") + c.message + "\r\n");
    // Mode 0 is the 800 pixel wide one and no row manages to leave it.
    EXPECT_EQ(si.lfb_width, 800);
  }
}

// ---- GOP choice -----------------------------------------------------------------------

TEST_F(Firmware, TheConsoleGopWinsElseTheFirstUsable) {
  gops.add(fw, {mode(640, 480, BLT)}, true);  // on the console, but no frame buffer
  gops.add(fw, {mode(800, 600, BGR)}, false);
  TestGop &console_gop = gops.add(fw, {mode(1024, 768, RGB)}, true);
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  // The third GOP added has its base at 0xB0000000. The usable one before it, at 0xA0000000, loses
  // for lack of the console mark.
  EXPECT_EQ(uint32_t(si.lfb_base), uint32_t(console_gop.frame_buffer));
  EXPECT_EQ(si.lfb_width, 1024);
}

TEST(GopChoice, WithoutAConsoleGopTheFirstUsableOneIsTaken) {
  SimFirmware fw;
  attach(fw);
  Gops gops;
  gops.add(fw, {mode(640, 480, BLT)}, false);
  TestGop &first = gops.add(fw, {mode(800, 600, BGR)}, false);
  gops.add(fw, {mode(1024, 768, RGB)}, false);
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  // The base expected is 0xA0000000, that of the second GOP added: the Blt-only one ahead of it is
  // skipped, and the larger mode of the third counts for nothing.
  EXPECT_EQ(uint32_t(si.lfb_base), uint32_t(first.frame_buffer));
  EXPECT_EQ(si.lfb_width, 800);
}

TEST(GopChoice, NoUsableGopLeavesScreenInfoZero) {
  // The structure is compared byte by byte with this, so even one field written before the search
  // failed would show.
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
  // The line length is pixels per scan line times bytes per pixel: 832 * 4 = 3328 for the padded
  // row, though the mode is only 800 wide. The size is line length times height, as in 5120 * 1024
  // = 5242880. The address is split into halves: 0x1234567000 gives base 0x34567000 and ext 0x12,
  // and the rows with a non-zero upper half expect capabilities 3 instead of 1.
  struct Case {
    ModeInfo info;
    uint64_t fb;
    uint16_t depth, line;
    uint32_t size;
    uint8_t fields[8];  // red size/pos, green, blue, reserved
    uint32_t base, ext, caps;
  } cases[] = {
      {mode(1280, 1024, BGR), 0xC0000000, 32, 5120, 5242880, {8, 16, 8, 8, 8, 0, 8, 24}, 0xC0000000, 0, 1},
      {mode(800, 600, RGB, {}, 832), 0x80000000, 32, 3328, 3328 * 600, {8, 0, 8, 8, 8, 16, 8, 24},
       0x80000000, 0, 1},
      {mode(1024, 768, MASK, M565), 0x100000000, 16, 2048, 2048 * 768, {5, 11, 6, 5, 5, 0, 0, 0}, 0, 1, 3},
      {mode(640, 480, MASK, M8888), 0x1234567000, 32, 2560, 2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24},
       0x34567000, 0x12, 3},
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
    // Gathered in the order of the table's fields column, so one memcmp covers the four size and
    // position pairs.
    uint8_t got[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                      si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
    EXPECT_EQ(memcmp(got, c.fields, 8), 0);
    EXPECT_EQ(uint32_t(si.lfb_base), c.base);
    EXPECT_EQ(uint32_t(si.ext_lfb_base), c.ext);
    EXPECT_EQ(uint32_t(si.capabilities), c.caps);
    EXPECT_EQ(si.pages, 1);
  }
  EXPECT_EQ(pixel_depth(MASK, {0x00F0, 0x0F00, 0, 0}), 8);  // span, not count: bits 4..11
  // With no mask bit set there is no lowest or highest bit to measure between, and the depth is 0.
  EXPECT_EQ(pixel_depth(MASK, {0, 0, 0, 0}), 0);
  // The masks matter only to the bitmask format: BGR is 32 bits deep even when they are all zero.
  EXPECT_EQ(pixel_depth(BGR, {0, 0, 0, 0}), 32);
}

// ---- the mode list and its wait ------------------------------------------------------------

TEST_F(Firmware, ListPrintsEveryModeAndAKeyEndsTheWait) {
  // One mode for each way of printing: bgr and current, Blt-only, a bitmask shown by its depth of
  // 16, and format 7, which lies outside the enumeration and is listed as unusable "xxx".
  TestGop &g = gops.add(fw, {mode(1024, 768, BGR), mode(640, 480, BLT), mode(800, 600, MASK, M565),
                             mode(320, 200, 7)},
                        true);
  std::string text = "list";
  parse_video_options(text.data());
  // The key arrives after 2 seconds, well inside the 10 second wait, so the clock can tell which
  // of the two ended it.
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
  // Listing only shows the modes: the key that ends the wait selects nothing, and the current mode
  // stays.
  EXPECT_TRUE(g.set_calls.empty());
  EXPECT_EQ(si.lfb_width, 1024);
  EXPECT_LT(fw.now_us(), 3u * 1000 * 1000);  // the key, not the timeout, ended it
  // Stall is the fallback for a wait that cannot be set up; a working one must not use it.
  EXPECT_EQ(fw.calls_to("Stall"), 0u);
  // The timer event made for the wait has to be closed on the way out, whether the key or the
  // timer came first.
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(Firmware, KeyWaitOutcomes) {
  EFI_INPUT_KEY key{};
  // No key: the timer ends the wait after the full time.
  EXPECT_EQ(wait_for_key_or_timeout(10 * 1000 * 1000, &key), EFI_TIMEOUT);
  // Measured on the firmware's own clock, which shows that the wait did not end early.
  EXPECT_GE(fw.now_us(), 10u * 1000 * 1000);
  EXPECT_EQ(fw.open_events(), 0u);

  fw.con_in.queue_key(0, u'q', 1000);
  EXPECT_EQ(wait_for_key_or_timeout(10 * 1000 * 1000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(fw.open_events(), 0u);

  // Kept so that the table can be restored below; the fixture's firmware owns it and goes on using
  // it.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = fw.system_table()->ConIn;
  fw.system_table()->ConIn = nullptr;
  // Without a console input there is nothing to wait on, so the call reports that instead of
  // waiting out the time.
  EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
  fw.system_table()->ConIn = con_in;
}

struct FailingTimer {
  // Boot services are called without any object to find the test by, so the state is static and
  // the test has to clear it before use.
  static inline std::vector<void *> closed;
  // The firmware's real CloseEvent. Passing the call on to it keeps open_events() truthful.
  static inline decltype(EFI_BOOT_SERVICES::CloseEvent) close;
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_INVALID_PARAMETER; }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) {
    closed.push_back(e);
    return close(e);
  }
};

TEST_F(Firmware, AFailedSetTimerClosesItsEventAndTheListStalls) {
  gops.add(fw, {mode(1024, 768, BGR)}, true);
  FailingTimer::closed.clear();
  // Must be saved before the table entry is replaced: afterwards it would hold
  // FailingTimer::CloseEvent, which would then call itself without end.
  FailingTimer::close = fw.boot_services()->CloseEvent;
  fw.boot_services()->SetTimer = FailingTimer::SetTimer;
  fw.boot_services()->CloseEvent = FailingTimer::CloseEvent;
  std::string text = "list";
  parse_video_options(text.data());
  screen_info si{};
  ASSERT_EQ(setup_graphics_output(&si), EFI_SUCCESS);
  // One event was created before SetTimer refused, and it is closed exactly once.
  EXPECT_EQ(FailingTimer::closed.size(), 1u);
  EXPECT_EQ(fw.open_events(), 0u);
  EXPECT_NE(console().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
            std::string::npos);
  // The stub still gives the reader the full ten seconds, now spent in Stall.
  EXPECT_EQ(fw.stall_total_us(), 10u * 1000 * 1000);
}


// ---- SETUP_PCI records -------------------------------------------------------------------

std::vector<uint8_t> rom_bytes(size_t n, uint8_t seed) {
  // Each byte differs from the one before it by 7, so a copy that is shifted or cut short does not
  // compare equal. With n = 3 and seed 3 the bytes start as 3, 10, 17 and end as 0x55, 0xAA, 0x11.
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; i++) r[i] = uint8_t(seed + i * 7);
  // 0x55 0xAA is the signature that opens a PCI option ROM; a ROM of fewer than two bytes has no
  // room for it.
  if (n >= 2) r[0] = 0x55, r[1] = 0xAA;
  return r;
}

void give_rom(SimPciIo &p, std::vector<uint8_t> rom) {
  p.rom = std::move(rom);
  // The protocol fields are set after the move because they describe p.rom's own storage. Resizing
  // p.rom later would leave RomImage pointing at freed memory.
  p.iface.proto.RomSize = p.rom.size();
  p.iface.proto.RomImage = p.rom.empty() ? nullptr : p.rom.data();
}

std::vector<const setup_data *> chain(const boot_params &bp) {
  std::vector<const setup_data *> out;
  // Ends only at a next of 0, so it must not be used on a chain that loops; the tests with looped
  // chains look at the records directly.
  for (uint64_t at = bp.hdr.setup_data; at; at = setup_data_at(at)->next) out.push_back(setup_data_at(at));
  return out;
}

TEST_F(Firmware, RomRecordsFollowTheLoadersRecordInHandleOrder) {
  SimPciIo &a = fw.add_pci_io(0, 2, 0, 0x0200);
  SimPciIo &none = fw.add_pci_io(0, 3, 0, 0x0100);  // no ROM
  SimPciIo &b = fw.add_pci_io(1, 0, 0, 0x0300);
  SimPciIo &c = fw.add_pci_io(2, 5, 3, 0x0200);
  // Configuration space is little-endian: bytes 0x34, 0x12 at offset 2 read as device id 0x1234.
  // For b, offset 0 gives vendor 0x1234 and offset 2 gives device 0x1111.
  a.config[2] = 0x34, a.config[3] = 0x12;
  b.config[0] = 0x34, b.config[1] = 0x12, b.config[2] = 0x11, b.config[3] = 0x11;
  c.segment = 1;
  give_rom(a, rom_bytes(0x9000, 1));
  give_rom(b, rom_bytes(0x200, 2));
  // An odd size of 3 shows that the lengths below are taken exactly, without rounding.
  give_rom(c, rom_bytes(3, 3));
  (void)none;

  boot_params bp{};
  setup_data loader{};  // a record a loader left
  loader.type = SETUP_E820_EXT;
  bp.hdr.setup_data = uint64_t(uintptr_t(&loader));
  // pool_in_use() counts blocks, not bytes: below, three records of very different sizes raise it
  // by 3.
  size_t pool_before = fw.pool_in_use();
  setup_pci_option_roms(&bp);

  std::vector<const setup_data *> recs = chain(bp);
  // The loader's record plus one for each device with a ROM; the device at 0:3.0 adds nothing.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], &loader);
  SimPciIo *devices[] = {&a, &b, &c};
  for (int i = 0; i < 3; i++) {
    auto *r = reinterpret_cast<const pci_rom_record *>(recs[i + 1]);
    const SimPciIo &p = *devices[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r->type, uint32_t(SETUP_PCI));
    // The length leaves out the 16-byte setup_data header but counts the 0x30 bytes of PCI fields.
    // For the 0x200 byte ROM that makes 0x230, in a pool block of 0x240.
    EXPECT_EQ(r->len, p.rom.size() + 0x30);
    EXPECT_EQ(r->vendor, p.config16(0));
    EXPECT_EQ(r->devid, p.config16(2));
    EXPECT_EQ(r->reserved, 0u);
    EXPECT_EQ(r->rom_size, p.rom.size());
    EXPECT_EQ(r->segment, p.segment);
    EXPECT_EQ(r->bus, p.bus);
    EXPECT_EQ(r->device, p.device);
    EXPECT_EQ(r->function, p.function);
    EXPECT_EQ(memcmp(r->rom, p.rom.data(), p.rom.size()), 0);
    EXPECT_TRUE(fw.is_pool(r));
    // The kernel reads the records after boot services have ended, so they may not lie in boot
    // services memory.
    EXPECT_EQ(fw.pool_type(r), EfiLoaderData);
    EXPECT_EQ(fw.pool_size(r), p.rom.size() + 0x40);
  }
  // The last record has to end the list, since whoever walks it stops only at 0.
  EXPECT_EQ(recs[3]->next, 0u);
  EXPECT_EQ(fw.pool_in_use(), pool_before + 3);  // the records only: the handle buffer went back
  EXPECT_EQ(console(), "");
}

TEST_F(Firmware, RomSizeLimitAndPerDeviceFailures) {
  SimPciIo &at_limit = fw.add_pci_io(0, 1, 0, 0x0200);
  SimPciIo &over = fw.add_pci_io(0, 2, 0, 0x0200);
  SimPciIo &no_pool = fw.add_pci_io(0, 3, 0, 0x0200);
  SimPciIo &bad_config = fw.add_pci_io(0, 4, 0, 0x0200);
  SimPciIo &fine = fw.add_pci_io(0, 5, 0, 0x0200);
  // The limit is inclusive: exactly PCI_ROM_SIZE_MAX is taken, and one byte more is passed over
  // without a message.
  give_rom(at_limit, std::vector<uint8_t>(PCI_ROM_SIZE_MAX, 0x55));
  give_rom(over, std::vector<uint8_t>(PCI_ROM_SIZE_MAX + 1, 0x55));
  give_rom(no_pool, rom_bytes(64, 4));
  give_rom(bad_config, rom_bytes(64, 5));
  give_rom(fine, rom_bytes(64, 6));
  bad_config.config_status = EFI_DEVICE_ERROR;
  // Pool calls: the handle buffer, the 16 MiB record, then no_pool's record.
  fw.faults.fail_pool_at = fw.pool_calls() + 3;

  boot_params bp{};
  size_t pool_before = fw.pool_in_use();
  setup_pci_option_roms(&bp);
  std::vector<const setup_data *> recs = chain(bp);
  // Devices 1 and 5 remain. Failures at devices 3 and 4 cost only their own records, and the chain
  // links straight past them.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(reinterpret_cast<const pci_rom_record *>(recs[0])->rom_size, PCI_ROM_SIZE_MAX);
  EXPECT_EQ(reinterpret_cast<const pci_rom_record *>(recs[1])->device, 5u);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"
            "EFI stub: ERROR: Failed to read rom->vendor\r\n");
  EXPECT_EQ(fw.pool_in_use(), pool_before + 2);  // the half-made record was freed
}

TEST_F(Firmware, LoopedLoaderChainTakesNoRomRecords) {
  give_rom(fw.add_pci_io(0, 2, 0, 0x0200), rom_bytes(64, 1));
  boot_params bp{};
  setup_data loader{};  // a loader's record that names itself
  // The record is its own successor, so a walk to the end of the chain would never finish without
  // a bound.
  loader.next = uint64_t(uintptr_t(&loader));
  bp.hdr.setup_data = loader.next;
  size_t pool_before = fw.pool_in_use();
  setup_pci_option_roms(&bp);
  // Head and link are checked directly, and both must be exactly as the loader left them.
  EXPECT_EQ(bp.hdr.setup_data, uint64_t(uintptr_t(&loader)));
  EXPECT_EQ(loader.next, uint64_t(uintptr_t(&loader)));
  EXPECT_EQ(fw.pool_in_use(), pool_before);
  EXPECT_EQ(console(), "EFI stub: ERROR: setup_data chain does not end, PCI option ROMs left out\r\n");
}

// ---- bridges --------------------------------------------------------------------------------

struct Disconnects {
  static inline std::vector<EFI_HANDLE> handles;
  static EFI_STATUS EFIAPI Disconnect(EFI_HANDLE h, EFI_HANDLE driver, EFI_HANDLE child) {
    // A null driver and a null child ask the firmware to disconnect every driver from the
    // controller and all its children.
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(child, nullptr);
    handles.push_back(h);
    return EFI_SUCCESS;
  }
  // Only writing is replaced, so the command register of such a device still reads back normally.
  static EFI_STATUS EFIAPI FailWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *) {
    return EFI_DEVICE_ERROR;
  }
};

TEST_F(Firmware, EarlyDmaShutdownClearsBusMasteringOnBridgesOnly) {
  // Command register bits 0, 1 and 2: I/O space, memory space and bus master. Clearing only bit 2
  // turns 0x0007 into the 0x0003 expected of the bridges.
  constexpr uint16_t IO_MEM_MASTER = 0x0007;
  SimPciIo &root_port = fw.add_pci_io(0, 1, 0, 0x0604);
  SimPciIo &nic0 = fw.add_pci_io(0, 2, 0, 0x0200);
  SimPciIo &bridge1 = fw.add_pci_io(1, 0, 0, 0x0604);
  SimPciIo &nic1 = fw.add_pci_io(1, 3, 0, 0x0200);
  SimPciIo &vga2 = fw.add_pci_io(2, 0, 0, 0x0300);
  SimPciIo &quiet_bridge = fw.add_pci_io(0, 4, 0, 0x0604);  // bus mastering already off
  SimPciIo &stuck_bridge = fw.add_pci_io(0, 5, 0, 0x0604);
  // All the devices but quiet_bridge start with bus mastering on, so an unchanged value on a card
  // shows that it was left alone.
  for (SimPciIo *p : {&root_port, &nic0, &bridge1, &nic1, &vga2, &stuck_bridge})
    p->config[4] = IO_MEM_MASTER;
  quiet_bridge.config[4] = 0x0003;
  stuck_bridge.iface.proto.Pci.Write = Disconnects::FailWrite;
  Disconnects::handles.clear();
  fw.boot_services()->DisconnectController = Disconnects::Disconnect;

  disable_bridge_bus_mastering();

  EXPECT_EQ(root_port.config16(4), 0x0003);
  EXPECT_EQ(bridge1.config16(4), 0x0003);
  EXPECT_EQ(nic0.config16(4), IO_MEM_MASTER);
  EXPECT_EQ(nic1.config16(4), IO_MEM_MASTER);
  EXPECT_EQ(vga2.config16(4), IO_MEM_MASTER);
  // A bridge whose bit is already clear gets no write at all, not even one of the same value.
  EXPECT_TRUE(quiet_bridge.config_writes.empty());
  EXPECT_TRUE(nic0.config_writes.empty() && nic1.config_writes.empty() && vga2.config_writes.empty());
  ASSERT_EQ(root_port.config_writes.size(), 1u);
  EXPECT_EQ(root_port.config_writes[0].offset, 4u);
  // The width matters: a 32-bit write at offset 4 would also reach the status register at offset
  // 6, where writing a 1 clears a bit.
  EXPECT_EQ(root_port.config_writes[0].width, EfiPciIoWidthUint16);
  // Drivers stop off bus 0 only, and never the display's.
  EXPECT_EQ(Disconnects::handles, (std::vector<EFI_HANDLE>{bridge1.handle, nic1.handle}));
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(Firmware, EarlyDmaShutdownWithoutPciDevicesSaysSo) {
  disable_bridge_bus_mastering();
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

// ---- SMBIOS ---------------------------------------------------------------------------------

TEST(SmbiosStrings, LookupTable) {
  // type 1, length 8, handle 0x0102, formatted bytes 1 2 0 4, then "A" "BB" "CCC".
  const uint8_t rec[] = {1, 8, 2, 1, 1, 2, 0, 4, 'A', 0, 'B', 'B', 0, 'C', 'C', 'C', 0, 0};
  const uint8_t empty[] = {1, 4, 0, 0, 0, 0};  // no strings: the set is just its terminator
  // In rec the strings start at offset 8: "A" ends with the NUL at 9, "BB" at 12 and "CCC" at 16.
  // With 10 readable bytes string 1 is just complete, with 9 its NUL is missing, with 8 no string
  // bytes are left, and with 3 even the 4-byte header is cut. In each short case the answer must
  // be null instead of a read further on.
  struct Case {
    const uint8_t *rec;
    size_t size;
    uint8_t number;
    const char *want;  // null: no string
  } cases[] = {
      {rec, sizeof rec, 1, "A"},      {rec, sizeof rec, 2, "BB"},   {rec, sizeof rec, 3, "CCC"},
      {rec, sizeof rec, 0, nullptr},  // number 0 names no string
      {rec, sizeof rec, 4, nullptr},  // past the last string
      {rec, sizeof rec, 255, nullptr},
      {empty, sizeof empty, 1, nullptr},
      {rec, 15, 3, nullptr},  // "CCC" is cut before its NUL
      {rec, 10, 1, "A"},      {rec, 9, 1, nullptr}, {rec, 8, 1, nullptr}, {rec, 3, 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.number));
    // Exactly the readable bytes, so a read past them is an ASan report.
    std::vector<uint8_t> bytes(c.rec, c.rec + c.size);
    std::unique_ptr<uint8_t[]> tight(new uint8_t[c.size]);
    memcpy(tight.get(), bytes.data(), c.size);
    const char *got = smbios_record_string_within(tight.get(), c.size, c.number);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
  // This form is given the address of a field and looks up the number stored there: rec + 5 holds
  // 2, which names "BB".
  auto *header = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(rec);
  EXPECT_EQ(smbios_record_string(header, rec + 7), nullptr);  // field holding 4: past the end
  EXPECT_EQ(smbios_record_string(header, rec + 6), nullptr);  // field holding 0
  EXPECT_STREQ(smbios_record_string(header, rec + 5), "BB");
  // A record that was not found can be passed straight on, since a null header simply gives no
  // string.
  EXPECT_EQ(smbios_record_string(nullptr, rec + 5), nullptr);
}

// ---- Apple -------------------------------------------------------------------------------------

class Apple : public Firmware {
protected:
  // The system table only points at this text, so it is a member and lives as long as the test
  // that uses it.
  std::u16string vendor = u"Apple";
  void SetUp() override {
    // Comes first because it attaches the call layer to the firmware whose table is changed next.
    Firmware::SetUp();
    fw.system_table()->FirmwareVendor = vendor.data();
  }
};

TEST_F(Apple, PropertiesRecordIsAppendedAfterTheChain) {
  SimAppleProperties &props = fw.install_apple_properties();
  props.blob = rom_bytes(300, 9);
  boot_params bp{};
  setup_data loader{};
  bp.hdr.setup_data = uint64_t(uintptr_t(&loader));
  setup_apple_properties(&bp);
  std::vector<const setup_data *> recs = chain(bp);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]->type, uint32_t(SETUP_APPLE_PROPERTIES));
  EXPECT_EQ(recs[1]->len, 300u);
  EXPECT_EQ(memcmp(recs[1]->data, props.blob.data(), 300), 0);
  // 300 bytes of properties behind the 16-byte setup_data header.
  EXPECT_EQ(fw.pool_size(recs[1]), 316u);
  // One call to learn the size and one to fetch the data.
  EXPECT_EQ(props.get_all_calls, 2u);
}

TEST_F(Apple, PropertiesRecordIsNotLinkedToALoopedChain) {
  SimAppleProperties &props = fw.install_apple_properties();
  props.blob = rom_bytes(300, 9);
  boot_params bp{};
  setup_data loader{};
  // The loader's record names itself, so there is no last record to append to.
  loader.next = uint64_t(uintptr_t(&loader));
  bp.hdr.setup_data = loader.next;
  size_t pool_before = fw.pool_in_use();
  setup_apple_properties(&bp);
  EXPECT_EQ(loader.next, uint64_t(uintptr_t(&loader)));
  // Whatever was allocated for the properties has to be given back once they cannot be linked.
  EXPECT_EQ(fw.pool_in_use(), pool_before);
  EXPECT_EQ(console(), "EFI stub: ERROR: setup_data chain does not end, device properties left out\r\n");
}

TEST(AppleVendor, OnlyExactlyAppleCounts) {
  // The right start with more text behind it, one letter short, the wrong case, and empty: each
  // must fail the comparison.
  for (const char16_t *v : {u"Apple Inc.", u"Appl", u"apple", u""}) {
    SimFirmware fw;
    attach(fw);
    // An exact-size copy: comparing past its terminator is an ASan report.
    std::u16string text(v);
    std::unique_ptr<char16_t[]> tight(new char16_t[text.size() + 1]);
    memcpy(tight.get(), v, (text.size() + 1) * 2);
    fw.system_table()->FirmwareVendor = tight.get();
    SimAppleProperties &props = fw.install_apple_properties();
    props.blob = {1, 2, 3};
    SimSmbios &s = fw.install_smbios();
    // Model, properties and set-os are all in place, so the vendor text is the only thing that can
    // hold the step back.
    s.add_record(1, {1, 2}, {"Apple Inc.", "MacBookPro15,1"});
    SimAppleSetOs &set_os = fw.install_apple_set_os();
    boot_params bp{};
    setup_apple_properties(&bp);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    // The properties protocol is not even asked for its size, so the vendor is checked before
    // anything else is tried.
    EXPECT_EQ(props.get_all_calls, 0u);
    EXPECT_TRUE(set_os.vendors.empty() && set_os.versions.empty());
  }
  // A firmware table without a vendor string counts as not Apple.
  EXPECT_FALSE(firmware_vendor_is_apple(nullptr));
}

// get_all answers that the test scripts call by call.
struct ScriptedProperties {
  APPLE_PROPERTIES_PROTOCOL proto;
  // Must hold at least one entry, because the last one is repeated for any call beyond the end.
  static inline std::vector<std::pair<EFI_STATUS, uint32_t>> answers;  // status, size reported
  static inline size_t calls;
  static EFI_STATUS EFIAPI GetAll(APPLE_PROPERTIES_PROTOCOL *, VOID *, UINT32 *size) {
    // Repeating the last answer lets two entries describe firmware that keeps growing for ever.
    auto a = answers[calls < answers.size() ? calls : answers.size() - 1];
    calls++;
    *size = a.second;
    return a.first;
  }
};

TEST_F(Apple, PropertiesGrowLoopIsBoundedAndOnlySuccessAppends) {
  // The first row asks for the size (16), tries with too little (told 32), then succeeds: three
  // calls. In the third row the size query works but the read fails, which makes two. In the last,
  // success with size 0 on the query alone ends the matter after one.
  struct Case {
    std::vector<std::pair<EFI_STATUS, uint32_t>> answers;
    size_t calls;
    bool appended;
    const char *message;
  } cases[] = {
      {{{EFI_BUFFER_TOO_SMALL, 16}, {EFI_BUFFER_TOO_SMALL, 32}, {EFI_SUCCESS, 32}}, 3, true, ""},
      // Growing for ever: the size query and then a bounded number of tries.
      {{{EFI_BUFFER_TOO_SMALL, 16}, {EFI_BUFFER_TOO_SMALL, 0x10000}}, 1 + APPLE_PROPERTIES_ATTEMPTS, false,
       "EFI stub: ERROR: Device properties kept growing, giving up\r\n"},
      {{{EFI_BUFFER_TOO_SMALL, 16}, {EFI_DEVICE_ERROR, 16}}, 2, false,
       "EFI stub: ERROR: Failed to get device properties\r\n"},
      {{{EFI_SUCCESS, 0}}, 1, false, ""},  // nothing to hand over
  };
  ScriptedProperties props{};
  props.proto.version = APPLE_PROPERTIES_PROTOCOL_VERSION;
  props.proto.get_all = ScriptedProperties::GetAll;
  fw.install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, &props.proto);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.calls);
    flow_support::reset();
    ScriptedProperties::answers = c.answers;
    // The script position is static, so each row has to start it again from the first answer.
    ScriptedProperties::calls = 0;
    boot_params bp{};
    size_t pool_before = fw.pool_in_use();
    setup_apple_properties(&bp);
    EXPECT_EQ(ScriptedProperties::calls, c.calls);
    EXPECT_EQ(bp.hdr.setup_data != 0, c.appended);
    // Only the finished record may remain. In the first row the 16-byte attempt has to be freed
    // before the step returns, or the count would rise by 2.
    EXPECT_EQ(fw.pool_in_use(), pool_before + (c.appended ? 1 : 0));
    EXPECT_EQ(console(), c.message);
  }
  // The firmware holds the address of this proto, so changing it here changes what the stub finds
  // without another install.
  props.proto.version = 0x20000;
  flow_support::reset();
  boot_params bp{};
  setup_apple_properties(&bp);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
  EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST(AppleSetOs, ByModelAndVersion) {
  // An empty list means that the call must not be made. Version 2 and 3 of the protocol get both
  // the vendor and the OS version, version 1 gets only the OS version, and version 0 gets neither.
  // The model has to match in full: "MacBookPro15" and "MacBookPro15,1x" are both refused.
  struct Case {
    const char *product;
    UINTN version;
    bool short_record;
    std::vector<std::string> vendors, versions;
  } cases[] = {
      {"MacBookPro15,1", 2, false, {"Apple Inc."}, {"Mac OS X 10.9"}},
      {"MacBookPro16,4", 3, false, {"Apple Inc."}, {"Mac OS X 10.9"}},
      {"MacBookPro11,3", 1, false, {}, {"Mac OS X 10.9"}},
      {"MacBookPro11,3", 0, false, {}, {}},
      {"MacBookPro15,2", 2, false, {}, {}},
      {"MacBookPro15,1x", 2, false, {}, {}},
      {"MacBookPro15", 2, false, {}, {}},
      // A record too short for the product-name field: offset 5 would
      // otherwise read the first string's 0x02 and pick "MacBookPro15,1".
      {"MacBookPro15,1", 2, true, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.product) + " v" + std::to_string(c.version));
    SimFirmware fw;
    attach(fw);
    std::u16string v = u"Apple";
    fw.system_table()->FirmwareVendor = v.data();
    SimSmbios &s = fw.install_smbios();
    // A type 2 record goes in first, so the lookup has to go by type and cannot just take the
    // first record.
    s.add_record(2, {1}, {"board"});
    // The formatted bytes start at offset 4, after the record header. {1, 2} puts the maker's
    // string number at offset 4 and the product's at 5. With only {1}, the formatted part ends at
    // offset 5, where the string set begins.
    if (c.short_record)
      s.add_record(1, {1}, {"\x02X", c.product});
    else
      s.add_record(1, {1, 2}, {"Apple Inc.", c.product});
    SimAppleSetOs &set_os = fw.install_apple_set_os();
    set_os.proto.version = c.version;
    boot_params bp{};
    setup_apple_properties(&bp);
    EXPECT_EQ(set_os.vendors, c.vendors);
    EXPECT_EQ(set_os.versions, c.versions);
  }
}


// ---- 32-bit firmware -------------------------------------------------------------------------

// 32-bit firmware sees only the low 32 bits of every address, so the step runs
// on a thread whose stack, like the tables, the ROM and the pool, lies below
// 4 GiB. Functions are numbered: boot service i is 0x1000 + i, PCI I/O member
// i is 0x2000 + i.
struct Low {
  uint8_t *base;
  // Bytes handed out so far. Blocks are not given back singly; the whole arena is unmapped at the
  // end of a test.
  size_t used = 0;
  // MAP_32BIT puts the block at a low address, and a fresh anonymous mapping is all zero, so table
  // fields a test leaves out read as 0 or null. The tests check base for MAP_FAILED before taking
  // anything.
  explicit Low(size_t size)
      : base(static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0))) {}
  uint8_t *take(size_t n) {
    uint8_t *p = base + used;
    // Rounds up to 16 bytes so that each block suits any of the structures: 12 bytes use 16, and
    // 20 use 32.
    used += (n + 15) & ~size_t(15);
    return p;
  }
};

// With 4 MiB in all and the last 1 MiB used as the stack, what take() hands out has to stay within
// the first 3 MiB.
constexpr size_t ARENA = 4 << 20, STACK = 1 << 20;

// Runs fn(arg) on a thread whose stack is the arena's last MiB.
void on_low_stack(Low &low, void *(*fn)(void *), void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The call wants the lowest address of the stack, not its top.
  pthread_attr_setstack(&attr, low.base + ARENA - STACK, STACK);
  pthread_t thread;
  // ASSERT_EQ leaves the function with a plain return, which is why this one has to return void.
  ASSERT_EQ(pthread_create(&thread, &attr, fn, arg), 0);
  // Waiting here keeps the arena and the caller's locals, which the thread uses by reference,
  // alive until the step is done.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Runs one stub step against the fake 32-bit firmware at system_table: on
// the low stack, with a zeroed boot_params block from the arena.
boot_params *run_as_32bit_firmware(Low &low, uint8_t *system_table, void (*step)(boot_params *)) {
  // Set before the call layer is initialised, so both see 32-bit firmware from the start; the
  // 64-bit setting returns once the thread has ended.
  firmware_is_64bit = 0;
  efi_call_init(system_table);
  // A thread takes a single pointer, so the step and its argument travel together. This object may
  // lie above 4 GiB, since only host code reads it; the boot_params it names must not.
  struct Run {
    boot_params *bp;
    void (*step)(boot_params *);
  } run{reinterpret_cast<boot_params *>(low.take(sizeof(boot_params))), step};
  memset(run.bp, 0, sizeof(boot_params));
  // The lambda captures nothing, which is what allows it to be passed as a plain function pointer.
  on_low_stack(low, [](void *r) -> void * {
    auto *run = static_cast<Run *>(r);
    run->step(run->bp);
    return nullptr;
  }, &run);
  firmware_is_64bit = 1;
  // Drops the handler, which refers to locals of the calling test. It also empties the console, so
  // a test cannot check the step's messages after this returns.
  flow_support::reset();
  return run.bp;
}

// Loses nothing for addresses inside the arena, and at32() can turn the result back into the same
// pointer.
uint32_t low32(const void *p) { return uint32_t(uintptr_t(p)); }
template <typename T>
T *at32(uint32_t a) {
  return reinterpret_cast<T *>(uintptr_t(a));
}

TEST(ThirtyTwoBitFirmware, RomRecordsUseThe32BitLayoutAndWords) {
  Low low(ARENA);
  ASSERT_NE(low.base, MAP_FAILED);
  uint8_t *system_table = low.take(0x100);
  uint32_t *boot_services = reinterpret_cast<uint32_t *>(low.take(0x200));
  // The table header is 24 bytes, or six 32-bit words, so service 0 sits in word 6. The values are
  // numbers, not addresses: they come back as the function argument of the handler.
  for (uint32_t i = 0; i < 48; i++) boot_services[6 + i] = 0x1000 + i;
  uint32_t bs = low32(boot_services);
  // 0x3C is where the BootServices pointer lies in a system table with 4-byte pointers.
  memcpy(system_table + 0x3C, &bs, 4);
  // Two PCI I/O instances in the 32-bit layout: 18 members, RomSize at 0x48,
  // RomImage at 0x50; only the first has a ROM.
  uint8_t *pci[2] = {low.take(0x60), low.take(0x60)};
  // 18 members of 4 bytes fill the space up to 0x48. The second instance keeps the RomSize of 0
  // from the fresh mapping and so has no ROM.
  for (uint8_t *p : pci)
    for (uint32_t i = 0; i < 18; i++) reinterpret_cast<uint32_t *>(p)[i] = 0x2000 + i;
  std::vector<uint8_t> rom = rom_bytes(0x600, 7);
  uint8_t *rom_low = low.take(rom.size());
  memcpy(rom_low, rom.data(), rom.size());
  // RomSize is a 64-bit field even on 32-bit firmware, while the RomImage pointer after it is only
  // 4 bytes.
  uint64_t rom_size = rom.size();
  memcpy(pci[0] + 0x48, &rom_size, 8);
  uint32_t rom_at = low32(rom_low);
  memcpy(pci[0] + 0x50, &rom_at, 4);
  uint32_t *handles = reinterpret_cast<uint32_t *>(low.take(8));
  // Handles are opaque to the stub, so any two distinct values will do; the handler only compares
  // them.
  handles[0] = 0xA1, handles[1] = 0xA2;
  // Exactly one record's worth, 0x600 + 0x40 bytes, and AllocatePool always answers with it. That
  // is enough because only one device has a ROM.
  uint8_t *pool = low.take(rom.size() + 0x40);

  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> calls;
  flow_support::reset();
  flow_support::firmware32 = [&](uint32_t fn, const uint32_t *w) -> uint32_t {
    // The words are copied because the array belongs to call_firmware_32() and is gone once the
    // call returns.
    calls.push_back({fn, std::vector<uint32_t>(w, w + 8)});
    switch (fn) {
      case 0x1000 + 36:  // LocateHandleBuffer(ByProtocol, guid, NULL, &count, &buffer)
        *at32<uint32_t>(w[3]) = 2;
        *at32<uint32_t>(w[4]) = low32(handles);
        return 0;
      case 0x1000 + 16:  // HandleProtocol(handle, guid, &interface)
        *at32<uint32_t>(w[2]) = low32(w[0] == 0xA1 ? pci[0] : pci[1]);
        return 0;
      case 0x1000 + 5:  // AllocatePool(type, size, &buffer)
        *at32<uint32_t>(w[2]) = low32(pool);
        return 0;
      case 0x1000 + 6:  // FreePool
        return 0;
      // Offset 0 is the vendor id and gets 0x1AF4; the other read, at offset 2, gets 0x1000. Only
      // two bytes are stored, as the width asks.
      case 0x2000 + 6:  // Pci.Read(this, width, offset, count, buffer)
        *at32<uint16_t>(w[4]) = w[2] == 0 ? 0x1AF4 : 0x1000;
        return 0;
      case 0x2000 + 14:  // GetLocation(this, &seg, &bus, &dev, &fn): 4 bytes each
        *at32<uint32_t>(w[1]) = 0, *at32<uint32_t>(w[2]) = 3, *at32<uint32_t>(w[3]) = 4,
        *at32<uint32_t>(w[4]) = 5;
        return 0;
      default:
        // A call the test does not expect fails it and gets an error status; bit 31 is the error
        // bit in the 32-bit form.
        ADD_FAILURE() << std::hex << fn;
        return 0x80000003u;
    }
  };
  boot_params *bp = run_as_32bit_firmware(low, system_table, setup_pci_option_roms);

  std::vector<uint32_t> order;
  for (auto &c : calls) order.push_back(c.first);
  // Read as: locate the handles (0x1024), open the first (0x1010), allocate its record (0x1005),
  // read vendor and device id (0x2006 twice), ask its location (0x200E), open the second, which
  // has no ROM and takes no further calls, and free the handle buffer (0x1006).
  EXPECT_EQ(order, (std::vector<uint32_t>{0x1024, 0x1010, 0x1005, 0x2006, 0x2006, 0x200E, 0x1010,
                                          0x1006}));
  EXPECT_EQ(calls[2].second[0], uint32_t(EfiLoaderData));
  EXPECT_EQ(calls[2].second[1], rom.size() + 0x40);
  // Pci.Read: this, EfiPciIoWidthUint16, offset, count 1, buffer.
  EXPECT_EQ(calls[4].second[0], low32(pci[0]));
  // calls[4] is the second of the two reads, the one for the device id, hence offset 2 below.
  EXPECT_EQ(calls[4].second[1], uint32_t(EfiPciIoWidthUint16));
  EXPECT_EQ(calls[4].second[2], 2u);
  EXPECT_EQ(calls[4].second[3], 1u);

  ASSERT_EQ(bp->hdr.setup_data, uint64_t(uintptr_t(pool)));
  auto *r = reinterpret_cast<const pci_rom_record *>(pool);
  EXPECT_EQ(r->next, 0u);
  EXPECT_EQ(r->type, uint32_t(SETUP_PCI));
  EXPECT_EQ(r->vendor, 0x1AF4);
  EXPECT_EQ(r->devid, 0x1000);
  EXPECT_EQ(r->rom_size, rom.size());
  // The firmware stores 4 bytes where the record has room for 8, so a full-width comparison shows
  // that the upper part was cleared beforehand.
  EXPECT_EQ(r->bus, 3u);  // the high halves stay 0
  EXPECT_EQ(r->device, 4u);
  EXPECT_EQ(r->function, 5u);
  EXPECT_EQ(memcmp(r->rom, rom.data(), rom.size()), 0);
  // Only now, because bp, the record and the ROM copy compared above all lie in the arena.
  munmap(low.base, ARENA);
}


// On 32-bit Apple firmware the properties record is built, but set-os (and
// the SMBIOS lookup it needs) is never reached.
TEST(ThirtyTwoBitFirmware, ApplePropertiesWithoutSetOs) {
  Low low(ARENA);
  ASSERT_NE(low.base, MAP_FAILED);
  uint8_t *system_table = low.take(0x100);
  uint32_t *boot_services = reinterpret_cast<uint32_t *>(low.take(0x200));
  for (uint32_t i = 0; i < 48; i++) boot_services[6 + i] = 0x1000 + i;
  uint32_t bs = low32(boot_services);
  memcpy(system_table + 0x3C, &bs, 4);
  char16_t *vendor = reinterpret_cast<char16_t *>(low.take(12));
  // Five characters and the terminator at two bytes each.
  memcpy(vendor, u"Apple", 12);
  uint32_t vendor_at = low32(vendor);
  memcpy(system_table + 0x18, &vendor_at, 4);  // FirmwareVendor
  // version (UINTN), get, set, del, get_all: 4 bytes each.
  uint32_t *props = reinterpret_cast<uint32_t *>(low.take(20));
  props[0] = 0x10000;
  // Member 4 is get_all, so its calls arrive as function 0x3004.
  for (uint32_t i = 1; i < 5; i++) props[i] = 0x3000 + i;
  const uint8_t blob[] = {9, 8, 7, 6, 5};
  uint8_t *pool = low.take(64);

  std::vector<uint32_t> calls;
  flow_support::reset();
  flow_support::firmware32 = [&](uint32_t fn, const uint32_t *w) -> uint32_t {
    calls.push_back(fn);
    switch (fn) {
      case 0x1000 + 37:  // LocateProtocol(guid, NULL, &interface); the GUID lies in the
                         // test binary, above 4 GiB: the call list shows it is asked once
        *at32<uint32_t>(w[2]) = low32(props);
        return 0;
      case 0x3004:  // get_all(this, buffer, &size)
        EXPECT_EQ(w[0], low32(props));
        // A null buffer is the size query: the firmware reports 5 bytes and answers that the
        // buffer is too small. The second call brings a real buffer and gets the data.
        if (w[1] == 0) {
          *at32<uint32_t>(w[2]) = sizeof blob;
          return 0x80000005u;  // EFI_BUFFER_TOO_SMALL
        }
        memcpy(at32<uint8_t>(w[1]), blob, sizeof blob);
        return 0;
      case 0x1000 + 5:  // AllocatePool
        // The 5 bytes of properties plus the 16-byte record header, 21 in all.
        EXPECT_EQ(w[1], sizeof blob + 16);
        *at32<uint32_t>(w[2]) = low32(pool);
        return 0;
      default:
        ADD_FAILURE() << std::hex << fn;
        return 0x80000003u;
    }
  };
  boot_params *bp = run_as_32bit_firmware(low, system_table, setup_apple_properties);

  // Locate the protocol, ask the size, allocate, fetch. Anything done for set-os would show up as
  // further calls behind these.
  EXPECT_EQ(calls, (std::vector<uint32_t>{0x1025, 0x3004, 0x1005, 0x3004}));
  ASSERT_EQ(bp->hdr.setup_data, uint64_t(uintptr_t(pool)));
  auto *rec = reinterpret_cast<const setup_data *>(pool);
  EXPECT_EQ(rec->type, uint32_t(SETUP_APPLE_PROPERTIES));
  // The length is the 5 bytes of data alone, without the header.
  EXPECT_EQ(rec->len, sizeof blob);
  EXPECT_EQ(memcmp(rec->data, blob, sizeof blob), 0);
  munmap(low.base, ARENA);
}

}  // namespace
