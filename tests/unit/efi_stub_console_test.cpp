// The EFI stub's formatter (its edge table, buffer bounds, and decimal and
// octal/hex output agreeing with the C library over many values), the UTF-8
// console writer and the levelled log, against a recording firmware console.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/stub-console.h"

// The firmware console: each OutputString call's units.
static std::vector<std::u16string> console_calls;
// Receives the console writer's output in place of real firmware. Each call is stored as its own
// string, so tests can check the joined text as well as how many calls were made and how long each
// one was.
void firmware_console_output(const char16_t *text) { console_calls.emplace_back(text); }

namespace {

// Formats into 512 bytes and also checks that the returned count equals the stored length.
// Expected output must therefore stay under 512 bytes and hold no NUL, or that check fails even
// where the text looks right.
std::string F(const char *format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = format_string_va(buf, sizeof buf, format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << format;
  return buf;
}

// Joins the recorded calls, so a comparison does not depend on where the writer split its text.
std::u16string console_text() {
  std::u16string all;
  for (auto &c : console_calls) all += c;
  return all;
}

// Turns each byte into one unit without decoding, so it suits ASCII text only.
std::u16string units(const char *ascii) {
  return std::u16string(ascii, ascii + std::strlen(ascii));
}

// The calls to F run while the table is built, before any row is compared. Widths and precisions
// of %ls count UTF-8 bytes: the pair takes 4, so "%6ls" adds two blanks and "%.3ls" drops it
// whole. In "%#08x" the prefix is part of the width: 2 for "0x", 4 zeros, 2 digits. A conversion
// that is not understood ends the output, so nothing after it appears.
TEST(Formatter, EdgeTable) {
  // The pair encodes 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The other two arrays hold a low
  // half with no high one before it, and a high half followed by an ordinary letter; each stray
  // half becomes U+FFFD.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  const char16_t lone[] = {0xDC00, 0};
  const char16_t high_then_a[] = {0xD800, u'a', 0};
  // Typed variables, because a variadic call does not convert its arguments to the type that the
  // conversion reads.
  const char16_t *null16 = nullptr;
  const char *null8 = nullptr;
  struct {
    std::string got, want;
  } rows[] = {
      {F("%5.0d", 0), "     "},
      {F("%.0d", 0), ""},
      {F("%d", 0), "0"},
      {F("%#x", 0), "0x0"},
      {F("%#o", 0), "0"},
      {F("%#o", 8), "010"},
      {F("%#X", 255), "0XFF"},
      {F("%05d", -42), "-0042"},
      {F("%-5d|", 42), "42   |"},
      {F("%+d", 5), "+5"},
      {F("% d", 5), " 5"},
      {F("%+ d", 5), "+5"},
      {F("%+u", 5u), "5"},
      {F("%*d|", -4, 7), "7   |"},
      {F("%*d|", 4, 7), "   7|"},
      {F("%.*d", -1, 0), "0"},
      {F("%08.3d", 5), "     005"},
      {F("%-08d|", 5), "5       |"},
      {F("%#08x", 0xab), "0x0000ab"},
      {F("%p", reinterpret_cast<void *>(0x12)), "0000000000000012"},
      {F("%#p", reinterpret_cast<void *>(0x12)), "0x0000000000000012"},
      {F("%.4p", reinterpret_cast<void *>(0x12)), "0012"},
      {F("%hhu", 300), "44"},
      {F("%hd", 65535), "-1"},
      {F("%hhd", 0x80), "-128"},
      {F("%.0hhu", 0), ""},
      {F("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {F("%llx", ~0ull), "ffffffffffffffff"},
      {F("%llo", ~0ull), "1777777777777777777777"},
      {F("%x", 0xDEADBEEFu), "deadbeef"},
      {F("%s", null8), "(null)"},
      {F("%.3s", null8), ""},
      {F("%.6s", null8), "(null)"},
      {F("%ls", null16), "(null)"},
      {F("%.3s", "abcdef"), "abc"},
      {F("%-4s|%4s", "ab", "cd"), "ab  |  cd"},
      {F("%ls", pair), "\xF0\x9F\x98\x80"},
      {F("%ls", lone), "\xEF\xBF\xBD"},
      {F("%ls", high_then_a),
       "\xEF\xBF\xBD"
       "a"},
      {F("%.3ls|", pair), "|"},
      {F("%6ls|", pair), "  \xF0\x9F\x98\x80|"},
      {F("%c%c", 'o', 'k'), "ok"},
      {F("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
      {F("%.0c", 'x'), "x"},
      {F("%lc", 0xE9), "\xC3\xA9"},
      {F("%%|%5%b"), "%|"},
      {F("a%zub", 1), "a"},
      {F("a%"), "a"},
      {F("100%%"), "100%"},
  };
  for (auto &r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Formatter, BufferBoundsAndResult) {
  // The filler makes it visible when a byte was left untouched.
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(format_string(buf, 0, "%s", "hello"), 5);
  EXPECT_EQ(buf[0], 'x') << "size 0 stores nothing";
  // The result is the full length, 5, although size 3 leaves room for two characters and the NUL.
  EXPECT_EQ(format_string(buf, 3, "%s", "hello"), 5);
  EXPECT_STREQ(buf, "he");
  EXPECT_EQ(format_string(buf, 1, "abc"), 3);
  EXPECT_EQ(buf[0], 0);
  // A 3-byte character that does not fit whole leaves a NUL where it began.
  std::memset(buf, 'x', sizeof buf);
  // U+20AC needs 3 bytes, so the full length is 2 + 3 = 5. Size 4 leaves one byte beside the NUL
  // after "ab", too few for the character; size 6 is the smallest that holds everything.
  EXPECT_EQ(format_string(buf, 4, "ab%lc", 0x20AC), 5);
  EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
  EXPECT_EQ(format_string(buf, 6, "ab%lc", 0x20AC), 5);
  EXPECT_STREQ(buf, "ab\xE2\x82\xAC");
  // Padding beyond the buffer is counted, not stored.
  EXPECT_EQ(format_string(buf, sizeof buf, "%100d", 1), 100);
  EXPECT_STREQ(buf, "       ");
  EXPECT_EQ(format_string(buf, sizeof buf, "a%zub"), 1) << "result ends at the bad conversion";
}

TEST(Formatter, LargestWidthsAndPrecisions) {
  // Width and precision each reach INT_MAX; what they add up to must neither
  // overflow inside the padding sums nor wrap the int result.
  char buf[8];
  // All rows write to the same buffer, so only the last row's text survives the initialisation.
  // The loop therefore compares results only and uses want_text as a label. In the first row 2
  // prefix bytes plus 2147483647 digits would pass INT_MAX, so the result stays at 0x7FFFFFFF.
  struct {
    int got, want;
    const char *want_text;
  } rows[] = {
      {format_string(buf, sizeof buf, "%#.2147483647x", 1), 0x7FFFFFFF, "0x00000"},
      {format_string(buf, sizeof buf, "%+.2147483647d", 5), 0x7FFFFFFF, "+000000"},
      {format_string(buf, sizeof buf, "%2147483647d%d", 1, 2), 0x7FFFFFFF, "       "},
      {format_string(buf, sizeof buf, "%.2147483646d", 7), 0x7FFFFFFE, "0000000"},
      // "*" with INT_MIN: left-justified, magnitude not representable, no padding.
      {format_string(buf, sizeof buf, "%*d|", -2147483647 - 1, -3), 3, "-3|"},
      {format_string(buf, sizeof buf, "%*s|", -2147483647 - 1, "ab"), 3, "ab|"},
      {format_string(buf, sizeof buf, "%*lc|", -2147483647 - 1, u'z'), 2, "z|"},
  };
  for (auto &r : rows) EXPECT_EQ(r.got, r.want) << r.want_text;
  // Run again because the later rows have overwritten the buffer. Eight bytes hold "0x", five
  // zeros and the NUL.
  EXPECT_EQ(format_string(buf, sizeof buf, "%#.2147483647x", 1), 0x7FFFFFFF);
  EXPECT_STREQ(buf, "0x00000");
}

TEST(Formatter, NumbersAgreeWithTheCLibrary) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  // Neighbours on both sides of a change in digit count or of 2^16, 2^32 and 2^48, where a
  // conversion working in groups is likeliest to slip.
  std::vector<uint64_t> values = {0,
                                  1,
                                  9,
                                  10,
                                  9999,
                                  10000,
                                  65535,
                                  65536,
                                  99999999,
                                  100000000,
                                  0xFFFFFFFFull,
                                  0x100000000ull,
                                  0xFFFFFFFFFFFFull,
                                  0x1000000000000ull,
                                  9999999999999999999ull,
                                  10000000000000000000ull,
                                  ~0ull};
  // The random shift of 0 to 63 bits spreads the values over all magnitudes; unshifted, nearly all
  // would have 19 or 20 decimal digits.
  for (int i = 0; i < 2000; i++) values.push_back(rng() >> (rng() % 64));
  // (Not %#x: this formatter prints 0 as 0x0 there.)
  const char *formats[] = {"%llu",  "%lld",      "%llx",      "%llX",    "%llo",
                           "%#llo", "%25.20llu", "%-+22lld|", "%020lld", "% lld"};
  for (uint64_t v : values)
    for (const char *f : formats) {
      char want[64];
      std::snprintf(want, sizeof want, f, v);
      // ASSERT stops at the first mismatch, since one error could otherwise be reported thousands
      // of times.
      ASSERT_EQ(F(f, v), want) << f << " " << v;
    }
  for (int i = 0; i < 10000; i++) {  // every group boundary of the 32-bit forms
    uint32_t v = static_cast<uint32_t>(rng());
    char want[64];
    std::snprintf(want, sizeof want, "%u %d %o", v, static_cast<int>(v), v);
    ASSERT_EQ(F("%u %d %o", v, static_cast<int>(v), v), want);
  }
}

// Supplies the va_list that the reader takes by pointer. The caller's format pointer is moved past
// what was read.
int read_width(const char **format, ...) {
  va_list args;
  va_start(args, format);
  int v = read_width_field(format, &args);
  va_end(args);
  return v;
}

TEST(Formatter, WidthFieldReader) {
  struct {
    const char *text;
    // "*" takes its value from the argument, here 33, and advances by one. Too large a number is
    // held at INT_MAX, yet all 11 of its digits are consumed.
    int value, advance;
  } cases[] = {{"12x", 12, 2}, {"x", 0, 0}, {"*x", 33, 1}, {"99999999999", 0x7FFFFFFF, 11}};
  for (auto &c : cases) {
    const char *p = c.text;
    EXPECT_EQ(read_width(&p, 33), c.value) << c.text;
    EXPECT_EQ(p - c.text, c.advance) << c.text;
  }
}

class StubLog : public ::testing::Test {
 protected:
  // The recorded calls and the log level are globals, so each test has to start from a known
  // state.
  void SetUp() override {
    console_calls.clear();
    efi_stub_log_level = 5;
  }
};

// The result counts the formatted message without its level header, the "EFI stub: " prefix or the
// added CR: "ERROR: bad 7\n" gives 13. A suppressed message gives 0. Text with no level header, or
// with the CONT one, is shown without the prefix, even at level 0.
TEST_F(StubLog, LevelsPrefixAndHeaders) {
  struct {
    int level;
    const char *message;
    const char *shown;
    int result;
  } cases[] = {
      {5, STUB_LOG_INFO "info\n", "", 0},
      {5, STUB_LOG_ERROR "ERROR: bad %d\n", "EFI stub: ERROR: bad 7\r\n", 13},
      {5, STUB_LOG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
      {5, STUB_LOG_DEBUG "DEBUG: d\n", "", 0},
      {4, STUB_LOG_WARNING "WARNING: w\n", "", 0},
      {4, STUB_LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
      {10, STUB_LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},
      {10, STUB_LOG_INFO "i\n", "EFI stub: i\r\n", 2},
      {5, "plain %d\n", "plain 7\r\n", 8},
      {0, STUB_LOG_CONT "cont\n", "cont\r\n", 5},
      {5,
       "\001"
       "9"
       "x",
       "\001"
       "9x",
       3},
  };
  for (auto &c : cases) {
    console_calls.clear();
    efi_stub_log_level = c.level;
    // The argument 7 is passed for every row and ignored where the message has no conversion.
    // Adding 2 skips the level header in the failure label.
    EXPECT_EQ(stub_log(c.message, 7), c.result) << c.message + 2;
    EXPECT_EQ(console_text(), units(c.shown)) << c.message + 2;
  }
}

TEST_F(StubLog, LongMessageIsCutAt255BytesWithANote) {
  std::string text(300, 'm');
  // A cut message returns -1, but its first 255 bytes are still printed, followed by the note.
  // Exactly 255 bytes still fit and return their length.
  EXPECT_EQ(stub_log(STUB_LOG_ERROR "%s", text.c_str()), -1);
  EXPECT_EQ(console_text(),
            units(("EFI stub: " + std::string(255, 'm') + "[Message truncated]\r\n").c_str()));
  console_calls.clear();
  std::string fits(255, 'n');
  EXPECT_EQ(stub_log("%s", fits.c_str()), 255);
}

// Bytes that are not valid UTF-8 come out as one unit each, with the byte's own value. That covers
// a missing or cut-off continuation, overlong forms, encoded surrogates, values above U+10FFFF and
// five-byte forms. The valid C3 A9 gives (3 << 6) | 0x29 = 0xE9.
TEST_F(StubLog, Utf8Conversion) {
  struct {
    const char *input;
    std::u16string want;
  } cases[] = {
      {"\xC3\x41", {0xC3, u'A'}},
      {"\xC3\xA9", {0xE9}},
      {"\xC0\x80", {0xC0, 0x80}},
      {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xED\xA0\x80", {0xED, 0xA0, 0x80}},
      {"\xE2\x82", {0xE2, 0x82}},
      {"\xF8\x88\x80\x80\x80", {0xF8, 0x88, 0x80, 0x80, 0x80}},
      {"a\nb", {u'a', u'\r', u'\n', u'b'}},
  };
  for (auto &c : cases) {
    console_calls.clear();
    console_write_utf8(c.input);
    EXPECT_EQ(console_text(), c.want) << c.input;
  }
  console_calls.clear();
  console_write_utf8("");
  EXPECT_TRUE(console_calls.empty()) << "no firmware call for empty text";
}

TEST_F(StubLog, Utf8ChunksHoldAtMost127Units) {
  std::string text;
  for (int i = 0; i < 100; i++) text += "ab\n\xF0\x9F\x98\x80";  // 6 units a round
  console_write_utf8(text.c_str());
  std::u16string want;
  for (int i = 0; i < 100; i++) want += std::u16string{u'a', u'b', u'\r', u'\n', 0xD83D, 0xDE00};
  EXPECT_EQ(console_text(), want);
  // The text comes to 600 units and four calls of 127 carry only 508, so at least five are needed.
  EXPECT_GT(console_calls.size(), 4u);
  for (auto &c : console_calls) EXPECT_LE(c.size(), 127u);
}

}  // namespace
