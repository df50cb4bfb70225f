// PE header checks, section-table location and section lookup with base and
// profile ranges, over images built byte by byte.
#include <gtest/gtest.h>

#include "src/boot/chid.h"
#include "src/boot/pe.h"
#include "tests/unit/stub_core_fixture.h"
#include "tests/unit/stub_core_pe_image.h"

namespace {

class PeTest : public StubCoreTest {
protected:
        std::vector<uint8_t> image;
        const PeSectionHeader *table = nullptr;
        size_t n = 0;
        PeSectionSpan s[UKI_SECTION_COUNT] = {};

        void load(std::vector<TestSection> sections) {
                image = build_test_pe(sections);
                ASSERT_EQ(pe_section_table_from_base(image.data(), image.size(), &table, &n), EFI_SUCCESS);
        }
        uint64_t base() const { return (uint64_t) (uintptr_t) image.data(); }
        EFI_STATUS locate(uint32_t profile) {
                return pe_locate_profile_sections(table, n, profile, base(), image.size(), s);
        }
        // The bytes a record describes, as text.
        std::string text(UkiSection i) const {
                return std::string((const char *) image.data() + s[i].offset_in_memory, s[i].size_in_memory);
        }
};

TEST(PeVerify, HeaderFields) {
        struct Case {
                const char *what;
                uint16_t machine, magic, n_sections;
                bool allow_compatibility, ok;
                bool bad_signature = false;
        } cases[] = {
                { "PE32+ x86-64", 0x8664, 0x20B, 1, false, true },
                { "PE32 x86-64", 0x8664, 0x10B, 1, false, true },
                { "machine 0 needs compatibility", 0, 0x20B, 1, false, false },
                { "machine 0 with compatibility", 0, 0x20B, 1, true, true },
                { "other machine", 0xAA64, 0x20B, 1, true, false },
                { "no sections", 0x8664, 0x20B, 0, false, false },
                { "ROM magic", 0x8664, 0x107, 1, false, false },
                { "bad signature", 0x8664, 0x20B, 1, false, false, true },
        };
        for (const Case &c : cases) {
                std::vector<uint8_t> b = build_test_pe({}, c.machine, c.magic);
                put16(b, TEST_PE_OFFSET + 6, c.n_sections);
                if (c.bad_signature)
                        b[TEST_PE_OFFSET + 2] = 'X';
                EXPECT_EQ(verify_pe((const DosFileHeader *) b.data(), (const PeHeader *) &b[TEST_PE_OFFSET],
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
                { { '.', 'd', 't', 'b', 'a', 'u', 't', 'o' }, ".dtbauto", true }, // no terminator in the header
                { { '.', 'd', 't', 'b', 'a', 'u', 't', 'o' }, ".dtb", false },
                { { '.', 'd', 't', 'b' }, ".dtbauto", false },
                { { '.', 'k', 'o', 'v', 'i', 'x' }, ".kovix", true },
                { { '.', 'k', 'o', 'v', 'i', 'x' }, ".kovi", false },
                { { 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' }, "abcdefghij", true }, // only 8 bytes count
        };
        for (const Case &c : cases)
                EXPECT_EQ(pe_section_name_equal(c.name, c.wanted), c.equal) << c.wanted;
}

TEST_F(PeTest, SectionTableOfAGoodImage) {
        load({ { ".kovix", test_bytes("kernel") }, { ".initrd", test_bytes("ramdisk") } });
        EXPECT_EQ((const uint8_t *) table, image.data() + TEST_SECTION_TABLE_OFFSET);
        EXPECT_EQ(n, 2u);
}

// Every broken header must give EFI_LOAD_ERROR without a read outside the
// image: the suite runs under AddressSanitizer, and each image is copied
// into a heap block of exactly its size.
TEST_F(PeTest, BrokenHeadersAreRefused) {
        struct Case {
                const char *what;
                void (*mutate)(std::vector<uint8_t> &);
        } cases[] = {
                { "no MZ", [](std::vector<uint8_t> &b) { b[1] = 'X'; } },
                { "e_lfanew inside the DOS header", [](std::vector<uint8_t> &b) { put32(b, 0x3C, 0x3F); } },
                { "e_lfanew past the image", [](std::vector<uint8_t> &b) { put32(b, 0x3C, 0xFFFFFFF0); } },
                { "PE header truncated", [](std::vector<uint8_t> &b) {
                          put32(b, 0x3C, (uint32_t) b.size() - 0x10);
                          memcpy(&b[b.size() - 0x10], "PE\0\0", 4);
                  } },
                { "PE header cut by the image end", [](std::vector<uint8_t> &b) { b.resize(TEST_PE_OFFSET + 0x19); } },
                { "only a DOS stub", [](std::vector<uint8_t> &b) { b.resize(0x30); } },
                { "section table past the image", [](std::vector<uint8_t> &b) { put16(b, TEST_PE_OFFSET + 6, 0xFFFF); } },
                { "optional header past the image", [](std::vector<uint8_t> &b) { put16(b, TEST_PE_OFFSET + 0x14, 0xFFFF); } },
                { "table cut by one byte", [](std::vector<uint8_t> &b) { b.resize(TEST_SECTION_TABLE_OFFSET + 2 * 40 - 1); } },
                { "machine 0", [](std::vector<uint8_t> &b) { put16(b, TEST_PE_OFFSET + 4, 0); } },
        };
        for (const Case &c : cases) {
                std::vector<uint8_t> b = build_test_pe({ { ".kovix", test_bytes("k") }, { ".initrd", test_bytes("i") } });
                c.mutate(b);
                std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
                memcpy(exact.get(), b.data(), b.size());
                const PeSectionHeader *t = nullptr;
                size_t count = 0;
                EXPECT_EQ(pe_section_table_from_base(exact.get(), b.size(), &t, &count), EFI_LOAD_ERROR) << c.what;
                EXPECT_EQ(pe_memory_locate_sections(exact.get(), b.size(), uki_section_names, s), EFI_LOAD_ERROR)
                        << c.what;
        }
}

TEST_F(PeTest, RecordFields) {
        load({ { ".kovix", test_bytes("first") },
               { ".kovix", test_bytes("second") },
               { ".initrd", test_bytes("0123456789"), UINT32_MAX, 4 },
               { ".uname", {}, 0 } });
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
        load({ { ".kovix", test_bytes("kernel") },
               { ".cmdline", test_bytes("base") },
               { ".profile", test_bytes("ID=one") },
               { ".cmdline", test_bytes("one") },
               { ".profile", test_bytes("ID=two") },
               { ".initrd", test_bytes("two-initrd") } });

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
        load({ { ".kovix", test_bytes("k") }, { ".initrd", test_bytes("i") } });
        ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
        EXPECT_EQ(text(UKI_SECTION_INITRD), "i");
        EXPECT_EQ(locate(0), EFI_NOT_FOUND);

        // A table that opens with .profile has an empty base range.
        memset(s, 0, sizeof(s));
        load({ { ".profile", test_bytes("ID=a") }, { ".kovix", test_bytes("k") } });
        ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
        EXPECT_EQ(s[UKI_SECTION_KOVIX].size_in_memory, 0u);
        ASSERT_EQ(locate(0), EFI_SUCCESS);
        EXPECT_EQ(text(UKI_SECTION_KOVIX), "k");

        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, PE_PROFILE_BASE, 0, 0, s), EFI_NOT_FOUND);
        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, 0, 0, s), EFI_NOT_FOUND);
}

TEST_F(PeTest, AddressRangeTest) {
        load({ { ".kovix", test_bytes("kernel") }, { ".initrd", test_bytes("ramdisk") } });
        const char *const names[] = { ".kovix", ".initrd", nullptr };

        // Base + VirtualAddress + VirtualSize would pass 2^64: skipped.
        PeSectionSpan r[2] = {};
        uint64_t high = UINT64_MAX - TEST_DATA_OFFSET - 3;
        pe_locate_sections(table, n, names, high, UINT64_MAX, r);
        EXPECT_EQ(r[0].size_in_memory, 0u);

        // A section reaching past the image is skipped too; the one before it is found.
        pe_locate_sections(table, n, names, base(), TEST_DATA_OFFSET + 16 + 3, r);
        EXPECT_EQ(r[0].size_in_memory, 6u);
        EXPECT_EQ(r[1].size_in_memory, 0u);

        // Without a base there is no range test at all.
        PeSectionSpan z[2] = {};
        pe_locate_sections(table, n, names, 0, 0, z);
        EXPECT_EQ(z[0].size_in_memory, 6u);
        EXPECT_EQ(z[1].size_in_memory, 7u);
}

TEST_F(PeTest, DtbautoNeedsABase) {
        load({ { ".kovix", test_bytes("k") }, { ".dtbauto", test_bytes("dtb") } });
        EXPECT_ASSERTION(pe_locate_sections(table, n, uki_section_names, 0, 0, s), "validate_base != 0");
}

TEST_F(PeTest, DtbautoWithoutAMatchingMachine) {
        load({ { ".kovix", test_bytes("k") },
               { ".dtbauto", test_bytes("dtb") },
               { ".hwids", std::vector<uint8_t>(28, 0) } });

        // No firmware devicetree, a .hwids section, no matching entry: one
        // notice in light grey, and no .dtbauto chosen.
        ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
        EXPECT_EQ(s[UKI_SECTION_DTBAUTO].size_in_memory, 0u);
        EXPECT_EQ(text(UKI_SECTION_HWIDS).size(), 28u);
        EXPECT_NE(console().find("@pe_locate_sections: HWID matching failed, no DT blob will be selected.\r\n"),
                  std::string::npos)
                << console();
        bool grey = false;
        for (const SimTextRun &run : fw.con_out.runs())
                grey |= run.attribute == LOG_ATTR_NOTICE && sim_utf8(run.text).find("HWID") != std::string::npos;
        EXPECT_TRUE(grey);

        // With a devicetree of the firmware's own, .hwids is not consulted.
        fw.con_out.clear_record();
        static uint8_t firmware_dtb[8];
        ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, firmware_dtb), EFI_SUCCESS);
        memset(s, 0, sizeof(s));
        ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
        EXPECT_EQ(console(), "");
        EXPECT_EQ(text(UKI_SECTION_KOVIX), "k");
}

TEST_F(PeTest, DtbautoWithAnUnreadableHwidsTable) {
        // An entry of an unknown kind: the table cannot be read at all, which
        // is an error in light red, not the notice that nothing matched.
        std::vector<uint8_t> hwids(2 * sizeof(HwidsDeviceEntry), 0);
        hwids[0] = 0xEF;
        load({ { ".kovix", test_bytes("k") }, { ".dtbauto", test_bytes("dtb") }, { ".hwids", hwids } });
        ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
        EXPECT_EQ(s[UKI_SECTION_DTBAUTO].size_in_memory, 0u);
        const char *line = "@pe_locate_sections: HWID matching failed, no DT blob will be selected: Unsupported\r\n";
        EXPECT_NE(console().find(line), std::string::npos) << console();
        bool red = false;
        for (const SimTextRun &run : fw.con_out.runs())
                red |= run.attribute == LOG_ATTR_ERROR && sim_utf8(run.text).find("HWID") != std::string::npos;
        EXPECT_TRUE(red);
}

TEST_F(PeTest, SectionAsText) {
        load({ { ".uname", test_bytes(std::string("6.1.0\0junk", 10)) }, { ".kovix", test_bytes("k") } });
        ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
        char *uname = pe_section_to_str8(image.data(), &s[UKI_SECTION_UNAME]);
        EXPECT_STREQ(uname, "6.1.0");
        pool_free(uname);
        EXPECT_EQ(pe_section_to_str8(image.data(), &s[UKI_SECTION_OSREL]), nullptr);
}

} // namespace
