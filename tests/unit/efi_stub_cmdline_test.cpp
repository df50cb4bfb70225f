// Load options to command line, EFI_LOAD_OPTION unwrapping and the stub's own
// option scan, on plain buffers (the firmware-facing parts are in the flow
// suite).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel-image/efi-stub/main.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/stub-console.h"

namespace {

std::string convert(const std::u16string &text, size_t units, cmdline_extent *out = nullptr) {
  cmdline_extent e = measure_load_options(text.data(), units);
  std::string s(e.bytes + 1, '\xAA');
  convert_load_options(s.data(), text.data(), e);
  EXPECT_EQ(s[e.bytes], '\0');
  s.resize(e.bytes);
  if (out) *out = e;
  return s;
}
std::string convert(const std::u16string &text, cmdline_extent *out = nullptr) {
  return convert(text, text.size(), out);
}

TEST(LoadOptionsText, ConvertsAndStopsWhereTheTextEnds) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"root=/dev/vda quiet", "root=/dev/vda quiet"},
      {u"first line\nsecond", "first line"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {u"caf\u00e9", "caf\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!"},  // a pair is one 4-byte character
      {u"a\xDC00"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // lone low surrogate: U+FFFD
      {u"\xD83D"
       "a",
       "\xEF\xBF\xBD"
       "a"},                                // high surrogate, no low one
      {u"x\xD83D", "x"},                    // half a pair at the end: dropped
      {u"say \"a b\" c", "say \"a b\" c"},  // quotes stay
  };
  for (const auto &c : cases) {
    cmdline_extent e;
    EXPECT_EQ(convert(c.in, &e), c.out);
    EXPECT_FALSE(e.truncated);
  }
}

TEST(LoadOptionsText, NeverReadsPastTheGivenUnits) {
  // The units after the count are poison: a NUL-seeking reader would take them.
  std::u16string text = u"abc\xD83D\xDE00zz";
  EXPECT_EQ(convert(text, 3), "abc");
  EXPECT_EQ(convert(text, 4), "abc");  // the high half alone at the end
  EXPECT_EQ(convert(text, 5), "abc\xF0\x9F\x98\x80");
}

TEST(LoadOptionsText, LimitCutsAtTheLastBlankOutsideQuotes) {
  std::u16string exact(2047, u'a');
  cmdline_extent e;
  EXPECT_EQ(convert(exact, &e).size(), 2047u);
  EXPECT_FALSE(e.truncated);

  std::u16string over = u"one two" + std::u16string(2041, u'a');  // 2048 bytes
  std::string s = convert(over, &e);
  EXPECT_TRUE(e.truncated);
  EXPECT_EQ(s, "one");

  std::u16string solid(2048, u'a');
  EXPECT_EQ(convert(solid, &e), "");
  EXPECT_TRUE(e.truncated);
  EXPECT_EQ(e.bytes, 0u);

  // Blanks inside quotes are no cut points.
  std::u16string quoted = u"a \"b c" + std::u16string(2045, u'x') + u"\"";
  EXPECT_EQ(convert(quoted, &e), "a");
  EXPECT_TRUE(e.truncated);

  // A 2-byte character that would pass the limit is not split.
  std::u16string wide = u"k " + std::u16string(2044, u'a') + u"\u00e9";
  EXPECT_EQ(convert(wide, &e), "k");
  EXPECT_TRUE(e.truncated);

  // Every blank of the class counts: TAB, VT, FF, CR.
  for (char16_t blank : {u'\t', u'\v', u'\f', u'\r'}) {
    std::u16string t = u"ab" + std::u16string(1, blank) + std::u16string(2046, u'z');
    EXPECT_EQ(convert(t, &e), "ab");
  }
}

// An EFI_LOAD_OPTION: Attributes, FilePathListLength, Description, paths, data.
std::vector<uint8_t> load_option(uint32_t attributes, const std::u16string &description,
                                 const std::vector<uint8_t> &paths, const std::u16string &data,
                                 int path_length_delta = 0) {
  std::vector<uint8_t> v;
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(attributes >> (8 * i)));
  uint16_t pl = uint16_t(paths.size() + path_length_delta);
  v.push_back(uint8_t(pl));
  v.push_back(uint8_t(pl >> 8));
  for (char16_t c : description + u'\0') {
    v.push_back(uint8_t(c));
    v.push_back(uint8_t(c >> 8));
  }
  v.insert(v.end(), paths.begin(), paths.end());
  for (char16_t c : data) {
    v.push_back(uint8_t(c));
    v.push_back(uint8_t(c >> 8));
  }
  return v;
}

const std::vector<uint8_t> kPaths = {
    0x04, 0x04, 0x08, 0x00, 'a', 0, 'b', 0,  // a file-path node of 8 bytes
    0x7F, 0xFF, 0x04, 0x00,                  // end of entire path
};

TEST(LoadOptionDescriptor, OptionalDataOfAWellFormedRecordIsTaken) {
  auto rec = load_option(1, u"Boot", kPaths, u"root=/dev/sda");
  const void *p = rec.data();
  uint32_t size = uint32_t(rec.size());
  unwrap_load_option_descriptor(&p, &size);
  EXPECT_EQ(size, 13u * 2);
  EXPECT_EQ(p, rec.data() + rec.size() - 26);

  // Category bits and HIDDEN are allowed; a record with no data gives none.
  auto empty = load_option(1 | 8 | 0x100, u"B", kPaths, u"");
  p = empty.data();
  size = uint32_t(empty.size());
  unwrap_load_option_descriptor(&p, &size);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(LoadOptionDescriptor, AnythingMalformedIsLeftAsText) {
  std::vector<uint8_t> bad_end = kPaths;
  bad_end[9] = 0x01;  // end-of-instance, not end of entire path: the walk runs off
  std::vector<uint8_t> short_node = kPaths;
  short_node[2] = 0x03;  // Length below 4
  std::vector<uint8_t> long_node = kPaths;
  long_node[2] = 0x40;  // Length beyond the bytes left
  std::vector<std::vector<uint8_t>> cases = {
      load_option(2, u"Boot", kPaths, u"x"),         // FORCE_RECONNECT
      load_option(1u << 31, u"Boot", kPaths, u"x"),  // an unknown high bit
      load_option(1, u"Boot", kPaths, u"x", +2),     // path length disagrees
      load_option(1, u"Boot", kPaths, u"x", -4),
      load_option(1, u"Boot", bad_end, u""),
      load_option(1, u"Boot", short_node, u"x"),
      load_option(1, u"Boot", long_node, u"x"),
      {1, 0, 0, 0, 12, 0, 'B', 0, 'o'},  // Description without its NUL
      {1, 0, 0},                         // shorter than the fixed part
  };
  for (auto &rec : cases) {
    const void *p = rec.data();
    uint32_t size = uint32_t(rec.size());
    unwrap_load_option_descriptor(&p, &size);
    EXPECT_EQ(p, rec.data());
    EXPECT_EQ(size, rec.size());
  }
  const void *none = nullptr;
  uint32_t size = 100;
  unwrap_load_option_descriptor(&none, &size);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(size, 100u);
}

struct OptionState {
  uint8_t nokaslr, noinitrd, no5lvl, nochunk, nosoftreserve, pci;
  int32_t mem_encrypt, level;
};

OptionState run_options(const char *line) {
  stub_flag_nokaslr = stub_flag_noinitrd = stub_flag_no5lvl = 0;
  stub_flag_nochunk = stub_flag_nosoftreserve = stub_flag_disable_early_pci_dma = 0;
  stub_mem_encrypt = 0;
  efi_stub_log_level = 5;
  std::string copy = line;
  apply_stub_options(copy.data());
  return {stub_flag_nokaslr, stub_flag_noinitrd,      stub_flag_no5lvl,
          stub_flag_nochunk, stub_flag_nosoftreserve, stub_flag_disable_early_pci_dma,
          stub_mem_encrypt,  efi_stub_log_level};
}

TEST(StubOptions, EachOptionHasItsEffect) {
  struct Case {
    const char *line;
    OptionState want;
  } cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"nokaslr=0 noinitrd no5lvl", {1, 1, 1, 0, 0, 0, 0, 5}},
      {"  quiet", {0, 0, 0, 0, 0, 0, 0, 4}},
      {"quiet efi=debug", {0, 0, 0, 0, 0, 0, 0, 10}},
      {"efi=debug quiet", {0, 0, 0, 0, 0, 0, 0, 4}},
      {"mem_encrypt=on,off", {0, 0, 0, 0, 0, 0, 1, 5}},
      {"mem_encrypt=off", {0, 0, 0, 0, 0, 0, -1, 5}},
      {"mem_encrypt mem_encrypt=maybe", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"efi=debug,nochunk", {0, 0, 0, 1, 0, 0, 0, 10}},
      {"efi=nochunk efi=debug", {0, 0, 0, 0, 0, 0, 0, 10}},
      {"efi=nosoftreserve", {0, 0, 0, 0, 1, 0, 0, 5}},
      {"efi=disable_early_pci_dma", {0, 0, 0, 0, 0, 1, 0, 5}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"efi=disable_early_pci_dma efi=novamap", {0, 0, 0, 0, 0, 1, 0, 5}},
      {"efi=nochunky,debugx", {0, 0, 0, 0, 0, 0, 0, 5}},  // items match whole
      {"quiet -- nokaslr", {0, 0, 0, 0, 0, 0, 0, 4}},
      {"nokaslrx xnokaslr NOKASLR", {0, 0, 0, 0, 0, 0, 0, 5}},
      {"\"nokaslr\"", {1, 0, 0, 0, 0, 0, 0, 5}},
      {"a=\"x y\" nokaslr", {1, 0, 0, 0, 0, 0, 0, 5}},
      {"--=1 nokaslr", {1, 0, 0, 0, 0, 0, 0, 5}},  // "--" with a value does not end it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    OptionState got = run_options(c.line);
    EXPECT_EQ(got.nokaslr, c.want.nokaslr);
    EXPECT_EQ(got.noinitrd, c.want.noinitrd);
    EXPECT_EQ(got.no5lvl, c.want.no5lvl);
    EXPECT_EQ(got.nochunk, c.want.nochunk);
    EXPECT_EQ(got.nosoftreserve, c.want.nosoftreserve);
    EXPECT_EQ(got.pci, c.want.pci);
    EXPECT_EQ(got.mem_encrypt, c.want.mem_encrypt);
    EXPECT_EQ(got.level, c.want.level);
  }
  run_options("efi=nosoftreserve");
  EXPECT_FALSE(soft_reserve_honoured());
  run_options("efi=nosoftreserve efi=debug");
  EXPECT_TRUE(soft_reserve_honoured());
}

TEST(MemoryOptions, OnlyTheFirstOccurrenceOfEachTextCounts) {
  struct Case {
    const char *line;
    const char *want;
  } cases[] = {
      {"hugepages=16", "hugepages="},
      {"quiet memmap=1G$4G", "memmap="},
      {"quiet\tmem=2G", "mem="},
      {"quiet\xA0mem=2G", "mem="},  // 0xA0 is a blank of the class
      {"xmem=1G", nullptr},
      {"xmem=1G mem=2G", nullptr},       // the first "mem=" decides
      {"xmem=1G memmap=2G", "memmap="},  // ... but the next text is looked at
      {"mem=1G memmap=2G", "mem="},
      {"nothing here", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const char *got = find_memory_option(c.line);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
  EXPECT_EQ(find_memory_option(nullptr), nullptr);
}

TEST(FirmwareVendor, MatchesOnlyTheWholeString) {
  EXPECT_TRUE(firmware_vendor_is_ami(u"American Megatrends"));
  // A one-unit buffer: a comparison that read on would leave it (ASan sees it).
  std::unique_ptr<char16_t[]> tiny(new char16_t[1]{0});
  EXPECT_FALSE(firmware_vendor_is_ami(tiny.get()));
  std::unique_ptr<char16_t[]> prefix(new char16_t[4]{u'A', u'm', u'e', 0});
  EXPECT_FALSE(firmware_vendor_is_ami(prefix.get()));
  EXPECT_FALSE(firmware_vendor_is_ami(u"American Megatrends Inc."));
  EXPECT_FALSE(firmware_vendor_is_ami(u"EDK II"));
  EXPECT_FALSE(firmware_vendor_is_ami(nullptr));
}

TEST(VirtualOffset, StaysAlignedAndInsideTheMapping) {
  const uint64_t base = 0x1000000, span = 0x3F000000, size = 0x3A30000;
  EXPECT_EQ(virtual_offset_from_seed(0, base, span, size), base);
  uint64_t top = virtual_offset_from_seed(~0ull, base, span, size);
  EXPECT_EQ(top % 0x200000, 0u);
  EXPECT_LE(top + size, base + span);
  EXPECT_GT(top, base + span - size - 0x400000);
  // Only the high half of the seed moves it.
  EXPECT_EQ(virtual_offset_from_seed(0xFFFFFFFFull, base, span, size), base);
  EXPECT_EQ(virtual_offset_from_seed(0x8000000000000000ull, base, span, size),
            (base + (span - size) / 2) & ~0x1FFFFFull);
  EXPECT_EQ(virtual_offset_from_seed(~0ull, base, 0x100000, 0x200000), base);
}

}  // namespace
