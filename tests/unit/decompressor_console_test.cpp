// The decompressor's console: serial framing, the VGA text screen with its
// cursor in screen_info (scrolling, clamping a bad cursor), numbers, and the
// stops with their exact framing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-string.h"
#include "tests/unit/decompressor_support.h"

namespace {

// An 80 x 25 screen takes 4000 bytes, two per cell: the character at the even offset, its
// attribute at the odd one.
constexpr int COLS = 80, ROWS = 25;

// A text screen of COLS x ROWS whose attribute bytes are 0x07 and whose
// characters are '.', with the cursor at (x, y).
struct screen_fixture {
  // With false the recorder offers no serial line, so the only port writes seen here are those
  // that place the cursor.
  console_recorder ports{false};
  boot_params bp{};
  uint8_t vram[COLS * ROWS * 2 + 64];  // the tail must stay untouched

  // The console works on globals, so building a fixture points them at this object's own buffer
  // and boot_params. Column and row are stored as single bytes, so only values up to 255 arrive
  // unchanged.
  screen_fixture(int x, int y) {
    for (size_t i = 0; i < sizeof vram; i += 2) vram[i] = '.', vram[i + 1] = 0x07;
    bp.screen_info.orig_x = static_cast<uint8_t>(x);
    bp.screen_info.orig_y = static_cast<uint8_t>(y);
    boot_params_pointer = &bp;
    video_memory = vram;
    video_port = 0x3D4;
    screen_cols = COLS;
    screen_rows = ROWS;
  }
  // bp dies with the fixture, and the global must not keep pointing at it when the next test
  // prints.
  ~screen_fixture() { boot_params_pointer = nullptr; }
  char at(int x, int y) const { return static_cast<char>(vram[2 * (y * COLS + x)]); }
  std::string row(int y) const {
    std::string s;
    for (int x = 0; x < COLS; x++) s += at(x, y);
    return s;
  }
  int cursor_x() const { return bp.screen_info.orig_x; }
  int cursor_y() const { return bp.screen_info.orig_y; }
};

TEST(BootConsole, SerialGetsCarriageReturnBeforeEachLineFeed) {
  console_recorder ports;
  print_text("a\nb\n");
  EXPECT_EQ(ports.serial(), "a\r\nb\r\n");
}

TEST(BootConsole, WritesCharactersAndPlacesTheHardwareCursor) {
  screen_fixture s(3, 2);
  print_text("hi");
  EXPECT_EQ(s.at(3, 2), 'h');
  EXPECT_EQ(s.at(4, 2), 'i');
  EXPECT_EQ(s.vram[2 * (2 * COLS + 3) + 1], 0x07) << "attribute bytes are left alone";
  EXPECT_EQ(s.cursor_x(), 5);
  EXPECT_EQ(s.cursor_y(), 2);
  // Cell 2 * 80 + 5 = 165, or 0x00A5. The cursor goes out as two index/data pairs: register 14
  // takes the high byte 0x00, register 15 the low byte 0xA5.
  int pos = 2 * COLS + 5;
  ASSERT_EQ(s.ports.writes.size(), 4u);
  const port_write want[] = {
      {14, 0x3D4}, {uint8_t(pos >> 8), 0x3D5}, {15, 0x3D4}, {uint8_t(pos & 0xFF), 0x3D5}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(s.ports.writes[i].value, want[i].value) << i;
    EXPECT_EQ(s.ports.writes[i].port, want[i].port) << i;
  }
}

TEST(BootConsole, LineFeedMovesDownAndScrollsOnlyOnTheLastRow) {
  screen_fixture s(10, 5);
  print_text("\n");
  EXPECT_EQ(s.cursor_x(), 0);
  EXPECT_EQ(s.cursor_y(), 6);
  EXPECT_EQ(s.row(0), std::string(COLS, '.')) << "no scroll off the last row";

  // Only the row is changed; the column is already 0 from the first line feed.
  s.bp.screen_info.orig_y = ROWS - 1;
  s.vram[2 * COLS] = 'X';  // row 1, column 0
  print_text("\n");
  EXPECT_EQ(s.at(0, 0), 'X') << "row 1 moved up";
  EXPECT_EQ(s.row(ROWS - 1), std::string(COLS, ' '));
  EXPECT_EQ(s.cursor_y(), ROWS - 1);
  EXPECT_EQ(s.vram[2 * (ROWS - 1) * COLS + 1], 0x07) << "blanking keeps attributes";
}

TEST(BootConsole, TextEndingAtTheLastCellScrollsOnce) {
  // The three characters fill columns 77 to 79 of the last row. The wrap after the last one
  // scrolls at once, so the text ends up on row 23. A second scroll would replace the X in row 0
  // with a '.'.
  screen_fixture s(COLS - 3, ROWS - 1);
  s.vram[2 * COLS] = 'X';
  print_text("abc");
  EXPECT_EQ(s.at(0, 0), 'X') << "exactly one scroll";
  EXPECT_EQ(s.row(ROWS - 2).substr(COLS - 3), "abc");
  EXPECT_EQ(s.row(ROWS - 1), std::string(COLS, ' '));
  EXPECT_EQ(s.cursor_x(), 0);
  EXPECT_EQ(s.cursor_y(), ROWS - 1);
}

TEST(BootConsole, CursorOutsideTheScreenIsClampedBeforeWriting) {
  // Unclamped, this cursor would address byte 2 * (100 * 80 + 200) = 16400, far behind the buffer.
  // Clamping gives column 79 of row 24.
  screen_fixture s(200, 100);
  uint8_t tail[64];
  std::memcpy(tail, s.vram + COLS * ROWS * 2, sizeof tail);
  print_text("Z");
  EXPECT_EQ(0, std::memcmp(tail, s.vram + COLS * ROWS * 2, sizeof tail))
      << "nothing written past the screen";
  EXPECT_EQ(s.row(ROWS - 2)[COLS - 1], 'Z') << "written at the last cell, then scrolled";
  EXPECT_EQ(s.cursor_x(), 0);
  EXPECT_EQ(s.cursor_y(), ROWS - 1);
}

TEST(BootConsole, NoConsoleTouchesNoPortAndFatalStillHalts) {
  console_recorder ports(false);
  print_text("quiet\n");
  EXPECT_TRUE(ports.writes.empty());
  // Not even the line status is polled when there is no serial line.
  EXPECT_EQ(ports.status_reads, 0u);
  EXPECT_TRUE(halts([] { fatal_error("gone"); }));
  EXPECT_TRUE(ports.writes.empty());
}

TEST(BootConsole, Numbers) {
  console_recorder ports;
  print_hex64(0x1234);
  EXPECT_EQ(ports.serial(), "0000000000001234");
  ports.writes.clear();
  // Zero must still give one digit.
  print_number(0, 10, 1);
  EXPECT_EQ(ports.serial(), "0");
  ports.writes.clear();
  // Base 2 gives the longest output a 64-bit value can have, 64 digits.
  print_number(~0ull, 2, 1);
  EXPECT_EQ(ports.serial(), std::string(64, '1'));
  ports.writes.clear();
  // 35 is the highest digit of base 36, 'z'; the last argument is the minimum width, filled with
  // zeros.
  print_number(35, 36, 3);
  EXPECT_EQ(ports.serial(), "00z");
  ports.writes.clear();
  print_decimal(18446744073709551615ull);
  EXPECT_EQ(ports.serial(), "18446744073709551615");
}

TEST(BootConsole, WarningAndFatalFraming) {
  console_recorder ports;
  print_warning("careful");
  EXPECT_EQ(ports.serial(), "\r\n\r\ncareful\r\n\r\n");
  ports.writes.clear();
  EXPECT_TRUE(halts([] { fatal_error("M"); }));
  EXPECT_EQ(ports.serial(), "\r\n\r\nM\r\n\r\n -- System halted");
}

TEST(BootConsole, FatalFormatDropsOneTrailingLineFeed) {
  console_recorder ports;
  EXPECT_TRUE(halts([] { fatal_error_fmt("bad value %d\n", 42); }));
  EXPECT_EQ(ports.serial(), "\r\n\r\nbad value 42\r\n\r\n -- System halted");
  ports.writes.clear();
  // One of the two line feeds is dropped. The other stays and precedes the two of the closing
  // frame, which makes three.
  EXPECT_TRUE(halts([] { fatal_error_fmt("two\n\n"); }));
  EXPECT_EQ(ports.serial(), "\r\n\r\ntwo\r\n\r\n\r\n -- System halted");
}

TEST(BootConsole, FatalFormatCutsAt1023AndTestsTheLastStoredCharacter) {
  console_recorder ports;
  std::string text(1030, 'a');
  // Index 1022 holds the 1023rd character, and the seven behind it are cut. The line feed is
  // dropped because the test looks at the end of the stored text; the end of the full text is an
  // 'a'.
  text[1022] = '\n';  // the last character that fits
  EXPECT_TRUE(halts([&] { fatal_error_fmt("%s", text.c_str()); }));
  EXPECT_EQ(ports.serial(), "\r\n\r\n" + std::string(1022, 'a') + "\r\n\r\n -- System halted");
}

TEST(BootConsole, StuckSerialLineStillGetsEveryCharacter) {
  console_recorder ports;
  // A status of 0 never reports the transmitter ready. Each character is polled for 65535 times
  // and then sent anyway, so two characters cost 131070 reads and printing cannot hang.
  ports.line_status = 0;
  print_text("ab");
  EXPECT_EQ(ports.serial(), "ab");
  EXPECT_EQ(ports.status_reads, 2u * 65535);
}

}  // namespace
