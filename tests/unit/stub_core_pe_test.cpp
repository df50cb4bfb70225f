// The PE parser: header checks, section-table location and section lookup
// with base and profile ranges, over images built byte by byte.
#include <gtest/gtest.h>

#include "src/boot/pe.h"
#include "tests/unit/stub_core_fixture.h"
#include "tests/unit/stub_core_pe_image.h"

namespace {

class PeTest : public StubCoreTest, protected TestPeLookup {
 protected:
  void load(std::vector<TestSection> sections) { ASSERT_TRUE(load_image(sections)); }
  // The records of profile's range, as the main flow looks them up
  // (without the .dtbauto choice, which these images do not need).
  EFI_STATUS locate(uint32_t profile) {
    const PeSectionHeader *start;
    size_t count;
    EFI_STATUS err = pe_section_table_find_profile(table, n, profile, &start, &count);
    if (err == EFI_SUCCESS)
      pe_locate_named_sections(start, count, uki_section_names, base(), image.size(), nullptr, s);
    return err;
  }
};

TEST(PeVerify, HeaderFields) {
  struct Case {
    const char *what;
    uint16_t machine, magic, n_sections;
    bool allow_compatibility, ok;
    bool bad_signature = false;
  } cases[] = {
      {"PE32+ x86-64", 0x8664, 0x20B, 1, false, true},
      {"PE32 x86-64", 0x8664, 0x10B, 1, false, true},
      {"machine 0 needs compatibility", 0, 0x20B, 1, false, false},
      {"machine 0 with compatibility", 0, 0x20B, 1, true, true},
      {"other machine", 0xAA64, 0x20B, 1, true, false},
      {"no sections", 0x8664, 0x20B, 0, false, false},
      {"ROM magic", 0x8664, 0x107, 1, false, false},
      {"bad signature", 0x8664, 0x20B, 1, false, false, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = build_test_pe({}, c.machine, c.magic);
    put16(b, TEST_PE_OFFSET + 6, c.n_sections);
    if (c.bad_signature) b[TEST_PE_OFFSET + 2] = 'X';
    EXPECT_EQ(verify_pe((const DosFileHeader *)b.data(), (const PeHeader *)&b[TEST_PE_OFFSET],
                        c.allow_compatibility),
              c.ok)
        << c.what;
  }
}

TEST(PeSectionName, ComparesAtMostEightBytes) {
  struct Case {
    const char name[8];
    const char *wanted;
    bool equal;
  } cases[] = {
      {{'.', 'd', 't', 'b', 'a', 'u', 't', 'o'}, ".dtbauto", true},  // no terminator in the header
      {{'.', 'd', 't', 'b', 'a', 'u', 't', 'o'}, ".dtb", false},
      {{'.', 'd', 't', 'b'}, ".dtbauto", false},
      {{'.', 'k', 'o', 'v', 'i', 'x'}, ".kovix", true},
      {{'.', 'k', 'o', 'v', 'i', 'x'}, ".kovi", false},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, "abcdefghij", true},  // only 8 bytes count
  };
  for (const Case &c : cases)
    EXPECT_EQ(pe_section_name_equal(c.name, c.wanted), c.equal) << c.wanted;
}

TEST_F(PeTest, SectionTableOfAGoodImage) {
  load({{".kovix", test_bytes("kernel")}, {".initrd", test_bytes("ramdisk")}});
  EXPECT_EQ((const uint8_t *)table, image.data() + TEST_SECTION_TABLE_OFFSET);
  EXPECT_EQ(n, 2u);
}

// Every broken header must give EFI_LOAD_ERROR without a read outside the
// image: the suite runs under AddressSanitizer, and each image is copied
// into a heap block of exactly its size.
TEST_F(PeTest, BrokenHeadersAreRefused) {
  for (const BrokenHeaderCase &c : broken_header_cases()) {
    std::vector<uint8_t> b =
        build_test_pe({{".kovix", test_bytes("k")}, {".initrd", test_bytes("i")}});
    c.mutate(b);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
    memcpy(exact.get(), b.data(), b.size());
    const PeSectionHeader *t = nullptr;
    size_t count = 0;
    EXPECT_EQ(pe_section_table_from_base(exact.get(), b.size(), &t, &count), EFI_LOAD_ERROR)
        << c.what;
  }
}

TEST_F(PeTest, RecordFields) {
  load({{".kovix", test_bytes("first")},
        {".kovix", test_bytes("second")},
        {".initrd", test_bytes("0123456789"), UINT32_MAX, 4},
        {".uname", {}, 0}});
  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);

  // The first of two equal names wins.
  EXPECT_EQ(text(UKI_SECTION_KOVIX), "first");
  EXPECT_EQ(s[UKI_SECTION_KOVIX].offset_in_file, s[UKI_SECTION_KOVIX].offset_in_memory);
  // A shorter raw size bounds only the file size.
  EXPECT_EQ(s[UKI_SECTION_INITRD].size_in_memory, 10u);
  EXPECT_EQ(s[UKI_SECTION_INITRD].size_in_file, 4u);
  // VirtualSize 0 is written, and reads as absent.
  EXPECT_EQ(s[UKI_SECTION_UNAME].size_in_memory, 0u);
  EXPECT_NE(s[UKI_SECTION_UNAME].offset_in_memory, 0u);
  EXPECT_EQ(s[UKI_SECTION_CMDLINE].size_in_memory, 0u);
}

TEST_F(PeTest, ProfilesReplaceBaseRecords) {
  load({{".kovix", test_bytes("kernel")},
        {".cmdline", test_bytes("base")},
        {".profile", test_bytes("ID=one")},
        {".cmdline", test_bytes("one")},
        {".profile", test_bytes("ID=two")},
        {".initrd", test_bytes("two-initrd")}});

  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
  EXPECT_EQ(text(UKI_SECTION_KOVIX), "kernel");
  EXPECT_EQ(text(UKI_SECTION_CMDLINE), "base");
  EXPECT_EQ(s[UKI_SECTION_PROFILE].size_in_memory, 0u);
  EXPECT_EQ(s[UKI_SECTION_INITRD].size_in_memory, 0u);
  PeSectionSpan base_records[UKI_SECTION_COUNT];
  memcpy(base_records, s, sizeof(s));

  ASSERT_EQ(locate(0), EFI_SUCCESS);
  EXPECT_EQ(text(UKI_SECTION_CMDLINE), "one");
  EXPECT_EQ(text(UKI_SECTION_PROFILE), "ID=one");
  EXPECT_EQ(s[UKI_SECTION_INITRD].size_in_memory, 0u);

  memcpy(s, base_records, sizeof(s));
  ASSERT_EQ(locate(1), EFI_SUCCESS);
  EXPECT_EQ(text(UKI_SECTION_CMDLINE), "base");
  EXPECT_EQ(text(UKI_SECTION_PROFILE), "ID=two");
  EXPECT_EQ(text(UKI_SECTION_INITRD), "two-initrd");

  PeSectionSpan before[UKI_SECTION_COUNT];
  memcpy(before, s, sizeof(s));
  EXPECT_EQ(locate(2), EFI_NOT_FOUND);
  EXPECT_EQ(memcmp(before, s, sizeof(s)), 0);
}

TEST_F(PeTest, RangesWithoutOrBeforeProfiles) {
  load({{".kovix", test_bytes("k")}, {".initrd", test_bytes("i")}});
  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
  EXPECT_EQ(text(UKI_SECTION_INITRD), "i");
  EXPECT_EQ(locate(0), EFI_NOT_FOUND);

  // A table that opens with .profile has an empty base range.
  memset(s, 0, sizeof(s));
  load({{".profile", test_bytes("ID=a")}, {".kovix", test_bytes("k")}});
  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
  EXPECT_EQ(s[UKI_SECTION_KOVIX].size_in_memory, 0u);
  ASSERT_EQ(locate(0), EFI_SUCCESS);
  EXPECT_EQ(text(UKI_SECTION_KOVIX), "k");

  const PeSectionHeader *start;
  size_t count;
  EXPECT_EQ(pe_section_table_find_profile(nullptr, 0, PE_PROFILE_BASE, &start, &count),
            EFI_NOT_FOUND);
  EXPECT_EQ(pe_section_table_find_profile(nullptr, 0, 0, &start, &count), EFI_NOT_FOUND);
}

TEST_F(PeTest, AddressRangeTest) {
  load({{".kovix", test_bytes("kernel")}, {".initrd", test_bytes("ramdisk")}});
  const char *const names[] = {".kovix", ".initrd", nullptr};

  // Base + VirtualAddress + VirtualSize would pass 2^64: skipped.
  PeSectionSpan r[2] = {};
  uint64_t high = UINT64_MAX - TEST_DATA_OFFSET - 3;
  pe_locate_named_sections(table, n, names, high, UINT64_MAX, nullptr, r);
  EXPECT_EQ(r[0].size_in_memory, 0u);

  // A section reaching past the image is skipped too; the one before it is found.
  pe_locate_named_sections(table, n, names, base(), TEST_DATA_OFFSET + 16 + 3, nullptr, r);
  EXPECT_EQ(r[0].size_in_memory, 6u);
  EXPECT_EQ(r[1].size_in_memory, 0u);

  // Without a base there is no range test at all.
  PeSectionSpan z[2] = {};
  pe_locate_named_sections(table, n, names, 0, 0, nullptr, z);
  EXPECT_EQ(z[0].size_in_memory, 6u);
  EXPECT_EQ(z[1].size_in_memory, 7u);
}

TEST_F(PeTest, SectionAsText) {
  load({{".uname", test_bytes(std::string("6.1.0\0junk", 10))}, {".kovix", test_bytes("k")}});
  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
  char *uname = nullptr;
  ASSERT_EQ(pe_section_to_str8(image.data(), &s[UKI_SECTION_UNAME], &uname), EFI_SUCCESS);
  EXPECT_STREQ(uname, "6.1.0");
  pool_free(uname);
  char *osrel = (char *)"x";
  EXPECT_EQ(pe_section_to_str8(image.data(), &s[UKI_SECTION_OSREL], &osrel), EFI_SUCCESS);
  EXPECT_EQ(osrel, nullptr);
}

}  // namespace
