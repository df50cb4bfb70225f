// The boot string, number and command-line routines: the copies against the
// C library's memmove over every small overlap, the parsers' edge table, the
// command-line scanners (last value wins, exact flag words, the 64 KiB scan
// bound) and the argument splitter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"
#include "tests/unit/decompressor_support.h"

namespace {

// The command-line scanners take an integer address, where 0 stands for no command line.
uint64_t addr(const char *s) { return reinterpret_cast<uint64_t>(s); }

// Lengths up to 100 run several four-word groups, single words and the byte
// tail, over every overlap distance within and beyond a group.
TEST(BootCopy, MemmoveAndMemcpyMatchTheCLibraryOverEveryOverlap) {
  // The highest byte a copy can reach is 39 + 100 - 1 = 138, so at least five bytes stay untouched
  // at the end. Comparing the whole array therefore also catches writes beyond the requested
  // range.
  constexpr int SIZE = 144;
  uint8_t base[SIZE], ours[SIZE], ref[SIZE];
  // Multiplying by 7, which is odd, gives all 144 positions different values modulo 256, so a byte
  // copied from the wrong offset cannot match by chance.
  for (int i = 0; i < SIZE; i++) base[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int src = 0; src < 40; src++)
    for (int dst = 0; dst < 40; dst++)
      for (int n = 0; n <= 100; n++) {
        std::memcpy(ref, base, SIZE);
        std::memmove(ref + dst, ref + src, n);
        std::memcpy(ours, base, SIZE);
        EXPECT_EQ(boot_memmove(ours + dst, ours + src, n), ours + dst);
        ASSERT_EQ(0, std::memcmp(ours, ref, SIZE))
            << "memmove src " << src << " dst " << dst << " n " << n;
        // Many of these combinations put the destination inside the source range, where
        // boot_memcpy writes its warning to the console. The recorder takes over the ports for
        // this iteration and restores the console globals when it goes out of scope.
        console_recorder quiet(false);
        std::memcpy(ours, base, SIZE);
        boot_memcpy(ours + dst, ours + src, n);
        ASSERT_EQ(0, std::memcmp(ours, ref, SIZE))
            << "memcpy src " << src << " dst " << dst << " n " << n;
      }
}

// Every start within a word and every length through the groups: the fill
// takes the low byte of c and stops at the last byte.
TEST(BootCopy, MemsetMatchesTheCLibraryAtEveryAlignmentAndLength) {
  uint8_t ours[96], ref[96];
  for (int start = 0; start < 8; start++)
    for (int n = 0; n <= 80; n++) {
      // The 0x5A background shows writes outside the requested range. The furthest fill ends at 7
      // + 80 = 87, leaving nine bytes of background after it.
      std::memset(ref, 0x5A, sizeof ref);
      std::memset(ref + start, 0x1AB, n);
      std::memset(ours, 0x5A, sizeof ours);
      EXPECT_EQ(boot_memset(ours + start, 0x1AB, n), ours + start);
      ASSERT_EQ(0, std::memcmp(ours, ref, sizeof ref)) << "start " << start << " n " << n;
    }
}

TEST(BootCopy, MemcpyWarnsOnceOnlyForAnOverlappingHigherDestination) {
  console_recorder ports;
  char buf[32] = "0123456789";
  // The ranges overlap by six bytes. A forward byte-by-byte copy would read its own output and
  // give 0101010101, so the expected text proves that the copy handled the overlap as well as
  // warning about it.
  boot_memcpy(buf + 2, buf, 8);
  EXPECT_STREQ(buf, "0101234567");
  EXPECT_EQ(ports.serial(), "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
  ports.writes.clear();
  boot_memcpy(buf, buf + 2, 8);  // lower destination: forward copy, no warning
  EXPECT_EQ(ports.serial(), "");
}

TEST(BootString, ComparisonsAndSearches) {
  EXPECT_EQ(compare_bytes("ab", "cd", 0), 0);
  EXPECT_EQ(compare_bytes("abc", "abd", 3), 1);
  EXPECT_EQ(compare_bytes("abd", "abc", 3), 1) << "not an ordering";
  EXPECT_EQ(boot_strncmp("a", "b", 0), 0);
  EXPECT_EQ(boot_strncmp("ab", "ac", 2), -1);
  EXPECT_EQ(boot_strncmp("a\xff", "a\x01", 2), 1) << "unsigned comparison";
  EXPECT_EQ(boot_strncmp("abc", "abd", 2), 0);
  // boot_strcmp returns the difference of the first unequal bytes, here 254, where boot_strncmp
  // gave 1 for the same pair. Compared as signed chars the result would be -1 - 1 = -2.
  EXPECT_EQ(boot_strcmp("a\xff", "a\x01"), 0xff - 0x01);
  EXPECT_LT(boot_strcmp("ab", "abc"), 0);
  EXPECT_EQ(boot_strnlen("abcdef", 3), 3u);
  EXPECT_EQ(boot_strlen(""), 0u);
  const char *hay = "nokaslr quiet";
  EXPECT_EQ(boot_strstr(hay, ""), hay);
  EXPECT_EQ(boot_strstr(hay, "quiet"), hay + 8);
  EXPECT_EQ(boot_strstr("ab", "abc"), nullptr);
  // Searching for 0 finds the terminator, which sits at offset 7 + 1 + 5 = 13, rather than
  // reporting no match.
  EXPECT_EQ(boot_strchr(hay, 0), hay + 13);
  EXPECT_EQ(boot_strchr(hay, 'z'), nullptr);
  char fill[4] = {1, 1, 1, 1};
  boot_memset(fill, 0xAB, 3);
  EXPECT_EQ(std::string(fill, 4), "\xAB\xAB\xAB\x01");
}

TEST(BootString, CharacterClassesBlankSet) {
  // Where char is signed, the cast makes codes from 0x80 up negative. The classification must use
  // the unsigned byte value, or 0xA0 would be missed.
  for (int c = 0; c < 256; c++) {
    bool blank = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
    EXPECT_EQ(is_blank_char(static_cast<char>(c)), blank) << c;
  }
  EXPECT_EQ(character_classes[0xC0], CHAR_UPPER);
  EXPECT_EQ(character_classes['f'], CHAR_LOWER | CHAR_HEX_LETTER);
  EXPECT_EQ(character_classes[0x90], 0);
  EXPECT_EQ(character_classes[0xF7], CHAR_PUNCT);
}

struct parse_case {
  const char *text;
  unsigned base;
  uint64_t value;
  int end;  // offset of *end
};

TEST(BootNumbers, ParseUnsigned) {
  // Base 0 chooses the base from the prefix, and 0x counts as one only when a hex digit follows.
  // "0x" alone is thus octal 0 with the cursor left on the x, while an explicit base 16 consumes
  // both characters. "019" stops at the 9, which is no octal digit. The last row is 2^64: it wraps
  // to 0 and all 20 digits are still consumed.
  const parse_case cases[] = {
      {"0x1F", 0, 31, 4},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},
      {"42z", 0, 42, 2},
      {"0x10", 16, 16, 4},
      {"0x", 16, 0, 2},
      {"ff", 16, 255, 2},
      {"12", 8, 10, 2},
      {"z", 36, 0, 0},
      {"-1", 10, 0, 0},
      {"18446744073709551616", 0, 0, 20},
  };
  for (auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
  }
  // A leading minus is accepted before the prefix, but a leading plus is not: parsing stops there
  // with 0.
  EXPECT_EQ(parse_signed("-0x10", nullptr, 0), -16);
  EXPECT_EQ(parse_signed("+5", nullptr, 0), 0);
}

TEST(BootNumbers, ParseUnsignedStrict) {
  // Unlike parse_unsigned, the whole text must be a number, apart from one leading plus and one
  // final newline. Malformed text gives -22, and a value that does not fit 64 bits gives -34
  // instead of wrapping.
  struct {
    const char *text;
    unsigned base;
    int result;
    uint64_t value;
  } cases[] = {
      {"+42\n", 0, 0, 42},
      {"42\n\n", 0, -22, 0},
      {"", 0, -22, 0},
      {"+", 0, -22, 0},
      {"18446744073709551616", 10, -34, 0},
      {"18446744073709551615", 10, 0, ~0ull},
      {"0xffffffffffffffff", 0, 0, ~0ull},
      {"0x10000000000000000", 0, -34, 0},
      {"0x", 16, -22, 0},
      {"12 ", 10, -22, 0},
  };
  for (auto &c : cases) {
    uint64_t v = 7;
    EXPECT_EQ(parse_unsigned_strict(c.text, c.base, &v), c.result) << c.text;
    EXPECT_EQ(v, c.result == 0 ? c.value : 7) << c.text << ": stored only on success";
  }
}

TEST(BootNumbers, ParseSizeSuffixed) {
  char *end;
  const char *t = "512M,";
  // Suffixes are binary multiples in either case: M shifts by 20, g by 30, E by 60. The cursor
  // ends after the suffix, on the comma.
  EXPECT_EQ(parse_size_suffixed(t, &end), 512ull << 20);
  EXPECT_EQ(end, t + 4);
  EXPECT_EQ(parse_size_suffixed("4g", nullptr), 4ull << 30);
  EXPECT_EQ(parse_size_suffixed("1E", nullptr), 1ull << 60);
  t = "12Z";
  // An unknown suffix is no error: the value stays 12 and the cursor stays on the Z for the caller
  // to judge.
  EXPECT_EQ(parse_size_suffixed(t, &end), 12u);
  EXPECT_EQ(end, t + 2);
}

TEST(BootCommandLine, ValueScannerTakesTheLastOccurrence) {
  const char *line = "a=1 b=2 a=3";
  char buf[16];
  EXPECT_EQ(find_option_value_at(addr(line), "a", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "3");
  char one[1] = {'x'};
  // With room for one byte only the terminator is stored, yet the result is still the full value
  // length.
  EXPECT_EQ(find_option_value_at(addr(line), "a", one, 1), 1);
  EXPECT_EQ(one[0], 0);
  // The result counts all 14 characters of the value although four plus the terminator fit, so a
  // caller can detect truncation by comparing it with the buffer size.
  EXPECT_EQ(find_option_value_at(addr("console=ttyS0,115200n8"), "console", buf, 5), 14);
  EXPECT_STREQ(buf, "ttyS");
  // The first word has a different name and the second has no equals sign, so neither supplies a
  // value. Absence gives -1, which differs from the 0 returned below for a value that is present
  // but empty.
  EXPECT_EQ(find_option_value_at(addr("xa=1 a"), "a", buf, sizeof buf), -1);
  EXPECT_EQ(find_option_value_at(addr("ab=1"), "a", buf, sizeof buf), -1);
  EXPECT_EQ(find_option_value_at(addr("a==1\tb"), "a", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "=1");
  EXPECT_EQ(find_option_value_at(addr("a="), "a", buf, sizeof buf), 0);
  EXPECT_EQ(find_option_value_at(addr("k=\xe9t\xe9"), "k", buf, sizeof buf), 3)
      << "bytes above 0x7F belong to words";
  EXPECT_EQ(find_option_value_at(0, "a", buf, sizeof buf), -1);
}

TEST(BootCommandLine, FlagScannerMatchesWholeWords) {
  // The result is the word's offset plus one: the second word starts at offset 8, giving 9. That
  // leaves 0 free for a missing flag and -1 for a missing command line.
  EXPECT_EQ(find_option_flag_at(addr("quietly quiet"), "quiet"), 9);
  EXPECT_EQ(find_option_flag_at(addr("quiet=1"), "quiet"), 0);
  EXPECT_EQ(find_option_flag_at(addr("  nokaslr"), "nokaslr"), 3);
  EXPECT_EQ(find_option_flag_at(addr("a mem_encrypt=on"), "mem_encrypt=on"), 3);
  EXPECT_EQ(find_option_flag_at(addr("xquiet"), "quiet"), 0);
  EXPECT_EQ(find_option_flag_at(addr(""), "quiet"), 0);
  EXPECT_EQ(find_option_flag_at(0, "quiet"), -1);
}

TEST(BootCommandLine, ScanStopsAt64KiBFromTheAlignedStart) {
  // No NUL anywhere: a read past the block would be caught by ASan.
  constexpr size_t SIZE = 65536;
  auto *block = static_cast<char *>(std::aligned_alloc(16, SIZE));
  std::memset(block, 'x', SIZE);
  // These four bytes end one short of the block, so one filler x follows the 1 and the value is
  // "1x". Starting at block + 3 must not extend the scan, since the bound counts from the address
  // rounded down to 16.
  std::memcpy(block + SIZE - 5, " a=1", 4);  // value runs to the bound
  char buf[8];
  EXPECT_EQ(find_option_value_at(addr(block + 3), "a", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "1x");
  // The word now fills the last five bytes with no separator after it. Reaching the bound ends a
  // value, as above, but does not complete a flag word.
  std::memcpy(block + SIZE - 6, " quiet", 6);
  EXPECT_EQ(find_option_flag_at(addr(block + 3), "quiet"), 0)
      << "the bound is not the end of a word";
  std::free(block);
}

TEST(BootCommandLine, ReadsTheBootParamsCommandLine) {
  boot_params bp{};
  static char line[] = "earlyprintk=serial nokaslr";
  uint64_t a = addr(line);
  // The boot parameters carry the 64-bit address as two 32-bit halves, which command_line_address
  // must join again.
  bp.hdr.cmd_line_ptr = static_cast<uint32_t>(a);
  bp.ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
  boot_params_pointer = &bp;
  char buf[16];
  EXPECT_EQ(command_line_address(), a);
  EXPECT_EQ(find_option_value("earlyprintk", buf, sizeof buf), 6);
  EXPECT_EQ(find_option_flag("nokaslr"), 20);
  bp.hdr.cmd_line_ptr = 0;
  bp.ext_cmd_line_ptr = 0;
  EXPECT_EQ(find_option_flag("nokaslr"), -1);
  boot_params_pointer = nullptr;
}

TEST(BootCommandLine, OneWhoseScanWindowPassesTheLimitIsNone) {
  // Nothing is read here: the address alone decides, for every reader.
  constexpr uint64_t L = 1ull << 40;
  // The window is 65536 bytes from the address rounded down to 16. In the wrapping row the start
  // rounds to 0xFFFFFFFFFFFFFFF0 and the end becomes 0xFFF0, which a plain comparison of the end
  // with the limit would accept.
  struct {
    uint64_t at, limit, want;
  } cases[] = {
      {L - 65536, L, L - 65536},                    // the window ends at the limit
      {L - 65536 + 15, L, L - 65536 + 15},          // the same 16-byte-aligned window
      {L - 65536 + 16, L, 0},                       // 16 bytes past it
      {L, L, 0},                                    // at the limit
      {0xFFFFFFFFFFFFFFF8ull, L, 0},                // the window wraps
      {1ull << 47, SETUP_DATA_CANONICAL_LIMIT, 0},  // not canonical (the head's default)
      {(1ull << 47) - 65536, SETUP_DATA_CANONICAL_LIMIT, (1ull << 47) - 65536},
  };
  boot_params bp{};
  boot_params_pointer = &bp;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.at));
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(c.at);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(c.at >> 32);
    physical_address_limit = c.limit;
    // The loader's address is returned as given, whatever the limit; the check belongs to
    // command_line_address.
    EXPECT_EQ(loader_command_line_address(), c.at);
    EXPECT_EQ(command_line_address(), c.want);
    // Accepted addresses are not scanned, because they point at memory this test does not own.
    if (!c.want) EXPECT_EQ(find_option_flag("nokaslr"), -1) << "read as no command line";
  }
  // Both globals outlive the test, and the pointer refers to a local, so they are reset for the
  // tests that follow.
  physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
  boot_params_pointer = nullptr;
}

TEST(BootArguments, SplitNextParameter) {
  // The splitter ends each piece inside the text itself, so the input has to be a writable array
  // and not a string literal.
  char text[] = "name=\"a b\" second \"quoted word\" k=\"v\" last";
  char *param, *value;
  char *rest = split_next_parameter(text, &param, &value);
  EXPECT_STREQ(param, "name");
  EXPECT_STREQ(value, "a b");
  EXPECT_STREQ(rest, "second \"quoted word\" k=\"v\" last");
  rest = split_next_parameter(rest, &param, &value);
  EXPECT_STREQ(param, "second");
  EXPECT_EQ(value, nullptr);
  rest = split_next_parameter(rest, &param, &value);
  EXPECT_STREQ(param, "quoted word");
  EXPECT_EQ(value, nullptr);
  rest = split_next_parameter(rest, &param, &value);
  EXPECT_STREQ(param, "k");
  EXPECT_STREQ(value, "v");
  rest = split_next_parameter(rest, &param, &value);
  EXPECT_STREQ(param, "last");
  // After the last parameter the cursor rests on the terminator, which is how a loop over the
  // parameters can tell that it is done.
  EXPECT_EQ(*rest, 0);
  char eq[] = "=x";
  split_next_parameter(eq, &param, &value);
  EXPECT_STREQ(param, "=x") << "an = at position 0 does not split";
  EXPECT_EQ(value, nullptr);
  char empty[] = "";
  EXPECT_EQ(split_next_parameter(empty, &param, &value), empty);
  EXPECT_STREQ(skip_blanks(" \t\xa0x"), "x");
}

TEST(BootArguments, ListContainsWord) {
  EXPECT_TRUE(list_contains_word("debug,novamap", "novamap"));
  EXPECT_TRUE(list_contains_word("debug,novamap", "debug"));
  // A match must span a whole comma-separated item, so a prefix of one does not count.
  EXPECT_FALSE(list_contains_word("debug,novamap", "nova"));
  EXPECT_FALSE(list_contains_word("debugger", "debug"));
  EXPECT_FALSE(list_contains_word("", "debug"));
  EXPECT_FALSE(list_contains_word(nullptr, "debug"));
}

TEST(BootArguments, IntegerLists) {
  // The count limits the array including array[0], so a count of 3 leaves room for two values:
  // "1,2,3,4" stores 1 and 2 and stops at offset 4, on the 3. A descending range such as 5-2 keeps
  // its first number and stops at the dash.
  struct {
    const char *text;
    int count;
    std::vector<int> want;  // array[0] (the count) first
    int rest;               // offset of the returned cursor
  } cases[] = {
      {"1,3-6,9", 16, {6, 1, 3, 4, 5, 6, 9}, 7},
      {"1,2,3,4", 3, {2, 1, 2}, 4},
      {"0x10,-2", 8, {2, 16, -2}, 7},
      {"5-2,7", 8, {1, 5}, 1},
      {"1,x", 8, {1, 1}, 2},
      {"2-5", 3, {2, 2, 3}, 2},
      {"", 4, {0}, 0},
  };
  for (auto &c : cases) {
    // The -99 filler makes an expected slot that was not written show up in the comparison.
    std::vector<int> array(c.count + 1, -99);
    char *rest = take_integer_list(c.text, c.count, array.data());
    std::vector<int> got(array.begin(), array.begin() + c.want.size());
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(rest - c.text, c.rest) << c.text;
  }
  int only = -1;
  // No values are stored, but the total still goes to array[0], so one int is needed: 1, the four
  // numbers of 3-6, and 9 make 6.
  take_integer_list("1,3-6,9", 0, &only);
  EXPECT_EQ(only, 6) << "count 0 only counts";
}

}  // namespace
