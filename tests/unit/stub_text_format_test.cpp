// The stub's format engine: the directive table, the non-C quirks kept on
// purpose, growth past the stack buffer, and the malformed directives that
// must halt.
#include <stdarg.h>

#include <functional>
#include <string>

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"
#include "tests/unit/stub_text_support.h"

namespace {

// printf_internal with a status for %m, as a pool text.
CHAR16 *format_status(EFI_STATUS status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *s = printf_internal(status, format, ap, true);
  va_end(ap);
  return s;
}

struct FormatCase {
  const char *format;
  std::function<CHAR16 *()> run;
  std::u16string want;
};

#define F(want, fmt, ...)                                                 \
  FormatCase {                                                            \
    fmt, [] { return xasprintf16(fmt __VA_OPT__(, ) __VA_ARGS__); }, want \
  }
#define FM(want, status, fmt)                            \
  FormatCase {                                           \
    fmt, [] { return format_status(status, fmt); }, want \
  }

const char *const null8 = nullptr;
const CHAR16 *const null16 = nullptr;

using StubFormatTest = StubText;

TEST_F(StubFormatTest, DirectiveTable) {
  const FormatCase cases[] = {
      // strings: width, alignment, precision, NULL
      F(u"   ab", "%5s", "ab"), F(u"ab   ", "%-5s", "ab"), F(u"abc", "%.3s", "abcdef"),
      F(u"abc", "%.s", "abc"), F(u"    a", "%5.1s", "abc"), F(u"(null)", "%s", null8),
      F(u"(null)", "%ls", null16), F(u"(null)", "%p", (void *)nullptr), F(u"wide", "%ls", u"wide"),
      F(u"wi", "%.2ls", u"wide"), F(u"x", "%lls", "x"),  // ll alone keeps 8-bit text
      F(u"\u00e9", "%ls", u"\u00e9"),
      F(u"\uffe9", "%s", "\xe9"),  // 8-bit text is widened with its sign, not decoded
      F(u"a\r\nb", "a\nb"),        // the format's own newline becomes CR LF
      F(u"a\nb", "%s", "a\nb"),    // an argument's stays LF
      F(u"x\r\n\r\ny", "x\n\ny"),
      // pointers
      F(u"0x1000", "%p", (void *)4096), F(u"+0x1000", "%+p", (void *)4096),
      // signed and unsigned decimals
      F(u"-0042", "%05d", -42), F(u"+5", "%+d", 5), F(u"+5", "%+u", 5u), F(u" 5", "% d", 5),
      F(u"0", "%d", 0), F(u"", "%.0d", 0), F(u"", "%5.0d", 0), F(u"00042", "%.5d", 42),
      F(u"00007", "%-05d", 7),   // zero fill wins over '-'
      F(u"00007", "%05.3d", 7),  // and reaches the width past the precision
      F(u"7   ", "%*d", -4, 7), F(u"   7", "%*d", 4, 7), F(u"07", "%.*d", 2, 7),
      F(u"7", "%.*d", -2, 7),  // a negative precision is ignored
      F(u"-9223372036854775808", "%lld", INT64_MIN), F(u"-9223372036854775808", "%ld", INT64_MIN),
      F(u"-9223372036854775808", "%zd", INT64_MIN), F(u"-2147483648", "%d", INT32_MIN),
      F(u"300", "%hhu", 300),
      F(u"-2", "%d", (int64_t)0x1fffffffe),  // the low 32 bits, with their sign
      F(u"4294967295", "%u", -1), F(u"18446744073709551615", "%lu", UINT64_MAX),
      F(u"18446744073709551615", "%llu", UINT64_MAX),
      // hexadecimal and the prefix's letter case
      F(u"ff", "%x", 255), F(u"FF", "%X", 255), F(u"0xff", "%#x", 255), F(u"0XFF", "%#X", 255),
      F(u"0X5", "%#d", 5), F(u"0x0", "%#x", 0), F(u"     00a", "%8.3x", 10),
      F(u"ff    |", "%-6x|", 255), F(u"0x00ff", "%#06x", 255),
      F(u"ffffffffffffffff", "%lx", UINT64_MAX),
      // %m: the status texts, the number form
      FM(u"Not found", EFI_NOT_FOUND, "%m"), FM(u"Success", EFI_SUCCESS, "%m"),
      FM(u"Buffer too small", EFI_BUFFER_TOO_SMALL, "%m"),
      FM(u"Reset required", EFI_WARN_RESET_REQUIRED, "%m"), FM(u"HTTP error", EFI_HTTP_ERROR, "%m"),
      FM(u"Reserved (29)", EFIERR(29), "%m"), FM(u"0x8", (EFI_STATUS)8, "%m"),
      FM(u"0x8000000000000024", EFIERR(36), "%m"),
      FM(u"Not found", EFI_NOT_FOUND, "%.3m"),  // the precision does not cut it
      FM(u"   Not found", EFI_NOT_FOUND, "%12m"), FM(u"Load error: x", EFI_LOAD_ERROR, "%m: x"),
      // %% and %c
      F(u"    %", "%5%"), F(u"%", "%%"), F(u"A", "%c", 65), F(u"  A", "%3c", 65),
      F(u"\u20ac", "%c", 0x120ac),  // the low 16 bits
      // flags in any order, later ones override
      F(u"  -5", "%4d", -5), F(u"-5  ", "%4-d", -5),
      F(u"", "%2147483647.0d", 0),  // the largest width is accepted
      // growth past the 128-unit stack buffer
      F(std::u16string(299, u' ') + u"x", "%300s", "x"),
      F(u"<" + std::u16string(200, u'y') + u">", "<%s>", std::string(200, 'y').c_str()),
      F(std::u16string(200, u'a') + std::u16string(500, u'b'), "%s%s",
        std::string(200, 'a').c_str(), std::string(500, 'b').c_str()),  // grows twice
  };
  // A runaway width or fill fails fast instead of taking gigabytes.
  fw.faults.max_allocation = 1 << 20;

  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.format);
    CHAR16 *s = c.run();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(fw.is_pool(s));
    EXPECT_EQ(std::u16string(s), c.want) << sim_utf8(s);
    BS->FreePool(s);
    // Nothing of the engine's own buffers may stay behind.
    EXPECT_EQ(fw.pool_in_use(), 0u);
  }
  EXPECT_EQ(fw.bad_frees(), 0u);
}

TEST_F(StubFormatTest, MalformedDirectivesHalt) {
  const char *const formats[] = {
      "%q",    "%f", "%", "abc%", "%2147483648d", "%.2147483648s", "%99999999999999999999d",
      "%\x01", "%{",
  };
  for (const char *format : formats) {
    SCOPED_TRACE(format);
    SetUp();
    fw.con_out.clear_record();
    fw.faults.max_allocation = 1 << 20;
    std::string text = halt_text([&] { xasprintf16(format, 1, 2); });
    EXPECT_NE(text.find(assertion_text("Code should not be reached")), std::string::npos) << text;
    EXPECT_NE(text.find("efi-string.cpp:"), std::string::npos) << text;
  }
}

TEST_F(StubFormatTest, NullFormatHalts) {
  std::string text = halt_text([] { xasprintf16(nullptr); });
  EXPECT_NE(text.find(assertion_text("format")), std::string::npos) << text;
}

TEST_F(StubFormatTest, ShortTextNeedsOneAllocation) {
  // 127 units fit the stack buffer: the only pool block is the result.
  unsigned before = fw.pool_calls();
  CHAR16 *s = xasprintf16("%127s", "");
  EXPECT_EQ(fw.pool_calls() - before, 1u);
  EXPECT_EQ(strlen16(s), 127u);
  BS->FreePool(s);
}

}  // namespace
