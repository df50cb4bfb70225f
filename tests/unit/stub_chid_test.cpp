// Hardware IDs and the .dtbauto choice on the simulated firmware: SHA-1
// against known digests, CHIDs against a Python reference, the .hwids walk
// and its bounds, which blob suits the machine, and the section lookups
// that make the choice.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "src/boot/chid.h"
#include "src/boot/dtbauto.h"
#include "src/boot/efi-string.h"
#include "src/fundamental/sha1-fundamental.h"
#include "tests/unit/stub_chid_splash_support.h"
#include "tests/unit/stub_core_pe_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string sha1_hex(const void *data, size_t len, size_t split = SIZE_MAX) {
  Sha1Context ctx;
  sha1_init_ctx(&ctx);
  const uint8_t *p = (const uint8_t *)data;
  // Fed in two pieces when split is given, to cross the block buffer.
  size_t first = split < len ? split : len;
  sha1_process_bytes(p, first, &ctx);
  sha1_process_bytes(p + first, len - first, &ctx);
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_finish_ctx(&ctx, d);
  static const Sha1Context zero{};
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0) << "context not wiped";
  std::string s;
  for (uint8_t b : d) {
    char h[3];
    snprintf(h, sizeof(h), "%02x", b);
    s += h;
  }
  return s;
}

// Digests from Python's hashlib.sha1 (FIPS 180-4 example messages, plus
// lengths around the padding boundary).
TEST(Sha1, KnownDigests) {
  EXPECT_EQ(sha1_hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const char *m448 =
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 56 bytes: padding needs a 2nd
                                                                   // block
  for (size_t split : {SIZE_MAX, (size_t)1, (size_t)55})
    EXPECT_EQ(sha1_hex(m448, 56, split), "84983e441c3bd26ebaae4aa1f95129e5e54670f1") << split;
  std::string million(1000000, 'a');
  EXPECT_EQ(sha1_hex(million.data(), million.size(), 63),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  Bytes ramp;
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 256; b++) ramp.push_back((uint8_t)b);
  EXPECT_EQ(sha1_hex(ramp.data(), ramp.size(), 129), "ac2a264c8ec1f4232a40854e8239bc3a697ab1d2");
}

class ChidTest : public ChidSplashTest {};

TEST_F(ChidTest, NormalizeField) {
  struct Case {
    const char *in;
    const char16_t *out;  // nullptr: no text
  } cases[] = {
      {"Velmorn", u"Velmorn"},
      {"  Velmorn Labs  ", u"Velmorn Labs"},
      {"0000000000", nullptr},  // a SKU of zeros is no SKU
      {"  007 ", u"7"},
      {" 0 A ", u" A"},  // blanks, then zeros, each trimmed once
      {"", nullptr},
      {"   ", nullptr},
      {"A00", u"A00"},  // only leading zeros go
      {"Caf\xc3\xa9", u"Caf\u00e9"},
  };
  for (const Case &c : cases) {
    CHAR16 *s = chid_normalize_field(c.in);
    if (!c.out)
      EXPECT_EQ(s, nullptr) << c.in;
    else {
      ASSERT_NE(s, nullptr) << c.in;
      EXPECT_EQ(std::u16string(s), std::u16string(c.out)) << c.in;
    }
    pool_free(s);
  }
  CHAR16 *empty = chid_normalize_field(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], u'\0');
  pool_free(empty);
}

// Reference values: for each type, with `name` the included normalised
// fields joined by "&",
//   /usr/bin/python3 -c 'import uuid,hashlib; ns=uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000");
//     print(uuid.UUID(bytes=hashlib.sha1(ns.bytes+name.encode("utf-16-le")).digest()[:16],
//     version=5))'
// which is uuid.uuid5 over the UTF-16LE name.
struct ChidRef {
  unsigned type;
  EFI_GUID chid;
};
// Fields: "Velmorn Labs", "Kovix Family", "VM-1000", "SKU-7", "Board Co", "BB-2".
const ChidRef full_refs[] = {
    {3, efi_guid("6a10d1fb-ab22-5e55-92a0-aef95f952b01")},
    {4, efi_guid("aa2917b7-7ca1-5055-8843-53c3f4ab1e99")},
    {5, efi_guid("f6c95fdd-9fe3-5966-be44-dd92029168ac")},
    {6, efi_guid("014852f3-fa76-5688-b400-3ecf66aaddbd")},
    {7, efi_guid("aea638b0-8262-5aff-81b4-52d48c31bcd7")},
    {8, efi_guid("ecdce33a-cc05-52e3-b9d2-b9b6f4eb9905")},
    {9, efi_guid("0bc04fb5-abf0-5420-9965-d023d743194f")},
    {10, efi_guid("8f9294f5-5af6-5a5b-ba81-61b34136f114")},
    {11, efi_guid("b3414060-8429-5d26-8b47-88d5534972e9")},
    {13, efi_guid("7ba6618d-7985-5f6f-a8d5-a404cb9ce519")},
};
// The same machine without a type-2 structure: baseboard fields empty, their
// "&" separators kept.
const ChidRef no_type2_refs[] = {
    {3, efi_guid("e1eabefa-d6cf-51be-8bc0-7585a1acedc0")},
    {6, efi_guid("b8411771-a671-58b8-aba5-2c30a7eafb28")},
    {8, efi_guid("c94edafb-b8b3-5926-9399-42212242a3d4")},
    {10, efi_guid("6f460292-089b-5001-87a4-13ad9d820ea4")},
    {13, efi_guid("2bd0e119-71f6-598d-8ac0-257957b5ef07")},
    {11, efi_guid("b3414060-8429-5d26-8b47-88d5534972e9")},
};

TEST_F(ChidTest, ValuesMatchReference) {
  const CHAR16 *full[CHID_SMBIOS_FIELDS_MAX] = {u"Velmorn Labs", u"Kovix Family", u"VM-1000",
                                                u"SKU-7",        u"Board Co",     u"BB-2"};
  EFI_GUID chids[CHID_TYPES_MAX];
  chid_calculate(full, chids);
  for (const ChidRef &r : full_refs) EXPECT_TRUE(chids[r.type] == r.chid) << "type " << r.type;
  for (unsigned t : {0u, 1u, 2u, 12u, 14u}) EXPECT_TRUE(chids[t] == EFI_GUID{}) << "type " << t;

  const CHAR16 *no_board[CHID_SMBIOS_FIELDS_MAX] = {u"Velmorn Labs", u"Kovix Family", u"VM-1000",
                                                    u"SKU-7",        nullptr,         nullptr};
  chid_calculate(no_board, chids);
  for (const ChidRef &r : no_type2_refs) EXPECT_TRUE(chids[r.type] == r.chid) << "type " << r.type;
}

// Reads the fields from SMBIOS (with blanks and zeros to trim) and prefers a
// type-3 entry over an earlier type-11 one.
TEST_F(ChidTest, MatchReadsSmbiosAndPrefersSpecificTypes) {
  publish_machine(true);
  HwidsBuilder h;
  h.entry(full_refs[8].chid, "acme,generic");  // type 11
  h.entry(efi_guid("00000000-1111-5222-8333-444444444444"), "acme,other");
  h.entry(full_refs[0].chid, "acme,exact");  // type 3
  Bytes sec = h.bytes();
  const HwidsDeviceEntry *dev = nullptr;
  mark_pool();
  ASSERT_EQ(chid_match(sec.data(), sec.size(), &dev), EFI_SUCCESS);
  expect_no_leak();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ((const uint8_t *)dev - sec.data(), 2 * 28);
  EXPECT_STREQ(chid_entry_compatible(sec.data(), sec.size(), dev), "acme,exact");
}

TEST_F(ChidTest, MachineWithoutBaseboard) {
  publish_machine(false);
  HwidsBuilder h;
  h.entry(full_refs[0].chid, "acme,with-board");  // would need type 2
  h.entry(no_type2_refs[0].chid, "acme,no-board");
  Bytes sec = h.bytes();
  const HwidsDeviceEntry *dev = nullptr;
  ASSERT_EQ(chid_match(sec.data(), sec.size(), &dev), EFI_SUCCESS);
  EXPECT_STREQ(chid_entry_compatible(sec.data(), sec.size(), dev), "acme,no-board");
}

// The fields are read once per boot; later matches reuse them.
TEST_F(ChidTest, SmbiosReadOnce) {
  publish_machine(true);
  HwidsBuilder h;
  h.entry(full_refs[0].chid, "acme,exact");
  Bytes sec = h.bytes();
  const HwidsDeviceEntry *dev = nullptr;
  ASSERT_EQ(chid_match(sec.data(), sec.size(), &dev), EFI_SUCCESS);
  // The entry point is gone; the table it named stays in place.
  ASSERT_EQ(BS->InstallConfigurationTable(&SMBIOS3_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(chid_match(sec.data(), sec.size(), &dev), EFI_SUCCESS);
}

TEST_F(ChidTest, EntryListBounds) {
  publish_machine(true);
  const HwidsDeviceEntry *dev = nullptr;

  HwidsBuilder one;
  one.entry(full_refs[0].chid, nullptr);
  Bytes only = one.entries_only();  // exactly 28 bytes, no terminator
  ASSERT_EQ(only.size(), 28u);
  EXPECT_EQ(chid_match(only.data(), only.size(), &dev), EFI_NOT_FOUND);
  Bytes with_end = only;
  with_end.resize(56, 0);
  EXPECT_EQ(chid_match(with_end.data(), with_end.size(), &dev), EFI_SUCCESS);

  Bytes empty(28, 0);
  EXPECT_EQ(chid_match(empty.data(), empty.size(), &dev), EFI_NOT_FOUND);

  // An unknown descriptor fails the whole section, even after a match.
  HwidsBuilder bad;
  bad.entry(full_refs[0].chid, nullptr);
  bad.entry(full_refs[1].chid, nullptr, 0x2000001C);
  Bytes b = bad.bytes();
  EXPECT_EQ(chid_match(b.data(), b.size(), &dev), EFI_UNSUPPORTED);

  // A zero CHID (an uncomputed type) never matches.
  HwidsBuilder zero;
  zero.entry(EFI_GUID{}, nullptr);
  Bytes z = zero.bytes();
  EXPECT_EQ(chid_match(z.data(), z.size(), &dev), EFI_NOT_FOUND);
}

TEST_F(ChidTest, EntryCompatibleStaysInsideSection) {
  HwidsBuilder h;
  h.entry(full_refs[0].chid, "acme,x");
  Bytes sec = h.bytes();
  HwidsDeviceEntry e;
  memcpy(&e, sec.data(), sizeof(e));
  struct Case {
    uint32_t offset;
    size_t size;
    bool found;
  } cases[] = {
      {e.compatible_offset, sec.size(), true},      {0, sec.size(), false},
      {(uint32_t)sec.size(), sec.size(), false},    {0xFFFFFFFF, sec.size(), false},
      {e.compatible_offset, sec.size() - 1, false},  // NUL cut off
  };
  for (const Case &c : cases) {
    Exact ex(Bytes(sec.begin(), sec.begin() + c.size));
    HwidsDeviceEntry d = e;
    d.compatible_offset = c.offset;
    EXPECT_EQ(chid_entry_compatible(ex.p.get(), ex.n, &d) != nullptr, c.found)
        << c.offset << "/" << c.size;
  }
}

// Which .dtbauto suits: the firmware's devicetree decides alone when there is
// one; otherwise the matched entry's compatible string.
TEST_F(ChidTest, DtbautoChoice) {
  HwidsBuilder h;
  h.entry(full_refs[0].chid, "acme,b");
  h.entry(full_refs[1].chid, nullptr);
  h.entry(full_refs[2].chid, "acme,nul-less");
  Bytes hw = h.bytes();
  auto entry = [&](size_t i) { return (const HwidsDeviceEntry *)(hw.data() + 28 * i); };

  Bytes fw_a = fake_dtb("acme,a"), fw_none = fake_dtb(nullptr);
  Bytes a = fake_dtb("acme,a"), b = fake_dtb("acme,b"), bad = Bytes{'j', 'u', 'n', 'k'};

  struct Case {
    const char *what;
    Bytes *firmware;  // nullptr: no firmware devicetree
    Bytes *blob;
    bool with_device;
    size_t entry;
    bool suits;
  } cases[] = {
      {"firmware compatible equal", &fw_a, &a, false, 0, true},
      {"firmware compatible differs, entry names it", &fw_a, &b, true, 0, false},
      {"firmware tree without compatible", &fw_none, &a, true, 0, false},
      {"entry names the blob", nullptr, &b, true, 0, true},
      {"entry names another", nullptr, &a, true, 0, false},
      {"no device entry", nullptr, &b, false, 0, false},
      {"entry names nothing", nullptr, &b, true, 1, false},
      {"bad blob", nullptr, &bad, true, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_firmware_dtb(c.firmware ? c.firmware->data() : nullptr);
    fw.con_out.clear_record();
    bool got = pe_use_this_dtb(c.blob->data(), c.blob->size(), c.with_device ? hw.data() : nullptr,
                               hw.size(), c.with_device ? entry(c.entry) : nullptr, 5);
    EXPECT_EQ(got, c.suits);
    bool logged = console().find("Found bad DT blob in PE section 5") != std::string::npos;
    EXPECT_EQ(logged, c.blob == &bad) << console();
  }

  // A string that runs to the section's end without a NUL names nothing.
  set_firmware_dtb(nullptr);
  Bytes cut(hw.begin(), hw.end() - 1);
  Bytes nul_less = fake_dtb("acme,nul-less");
  Exact ex(cut);
  EXPECT_FALSE(pe_use_this_dtb(nul_less.data(), nul_less.size(), ex.p.get(), ex.n,
                               (const HwidsDeviceEntry *)(ex.p.get() + 56), 0));
}

// End to end through the section lookup: of two .dtbauto sections the one the
// .hwids entry of this machine names is located.
TEST_F(ChidTest, SectionLookupPicksMatchingDtbauto) {
  publish_machine(true);
  HwidsBuilder h;
  h.entry(full_refs[3].chid, "acme,b");  // type 6
  Bytes hw = h.bytes();
  Bytes a = fake_dtb("acme,a"), b = fake_dtb("acme,b");

  Bytes image(0x4000, 0);
  std::vector<PeSectionHeader> table;
  auto add = [&](const char *name, uint32_t va, const Bytes &data) {
    PeSectionHeader s{};
    memcpy(s.Name, name, strlen(name));
    s.VirtualAddress = va;
    s.VirtualSize = (uint32_t)data.size();
    s.SizeOfRawData = (uint32_t)data.size();
    memcpy(image.data() + va, data.data(), data.size());
    table.push_back(s);
  };
  add(".dtbauto", 0x1000, a);
  add(".dtbauto", 0x2000, b);
  add(".hwids", 0x3000, hw);

  const char *const names[] = {".dtbauto", nullptr};
  PeSectionSpan found[1] = {};
  pe_locate_sections(table.data(), table.size(), names, (uint64_t)(uintptr_t)image.data(),
                     image.size(), found);
  EXPECT_EQ(found[0].offset_in_memory, 0x2000u);
  EXPECT_EQ(found[0].size_in_memory, b.size());

  // No machine entry: no .dtbauto at all, and the notice says why.
  chid_smbios_cache = {};
  Bytes zeros(hw.size(), 0);
  memcpy(image.data() + 0x3000, zeros.data(), zeros.size());
  PeSectionSpan none[1] = {};
  pe_locate_sections(table.data(), table.size(), names, (uint64_t)(uintptr_t)image.data(),
                     image.size(), none);
  EXPECT_EQ(none[0].size_in_memory, 0u);
  EXPECT_NE(console().find("HWID matching failed, no DT blob will be selected."), std::string::npos)
      << console();
}

// The section lookups with the choice over whole images, as the main flow
// (by profile) and the add-on loader (the whole image) make them.
class DtbautoTest : public ChidSplashTest, protected TestPeLookup {
 protected:
  void load(std::vector<TestSection> sections) { ASSERT_TRUE(load_image(sections)); }
  EFI_STATUS locate(uint32_t profile) {
    return pe_locate_profile_sections(table, n, profile, base(), image.size(), s);
  }
};

// The add-on loader's lookup refuses what the parser refuses, without a
// read outside the image.
TEST_F(DtbautoTest, MemoryLookupRefusesBrokenHeaders) {
  for (const BrokenHeaderCase &c : broken_header_cases()) {
    Bytes b = build_test_pe({{".kovix", test_bytes("k")}, {".initrd", test_bytes("i")}});
    c.mutate(b);
    Exact exact(b);
    EXPECT_EQ(pe_memory_locate_sections(exact.p.get(), exact.n, uki_section_names, s),
              EFI_LOAD_ERROR)
        << c.what;
  }
}

TEST_F(DtbautoTest, NeedsABase) {
  load({{".kovix", test_bytes("k")}, {".dtbauto", test_bytes("dtb")}});
  EXPECT_ASSERTION(pe_locate_sections(table, n, uki_section_names, 0, 0, s), "validate_base != 0");
}

TEST_F(DtbautoTest, WithoutAMatchingMachine) {
  load({{".kovix", test_bytes("k")},
        {".dtbauto", test_bytes("dtb")},
        {".hwids", std::vector<uint8_t>(28, 0)}});

  // No firmware devicetree, a .hwids section, no matching entry: one
  // notice in light grey, and no .dtbauto chosen.
  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
  EXPECT_EQ(s[UKI_SECTION_DTBAUTO].size_in_memory, 0u);
  EXPECT_EQ(text(UKI_SECTION_HWIDS).size(), 28u);
  EXPECT_NE(
      console().find("@pe_locate_sections: HWID matching failed, no DT blob will be selected.\r\n"),
      std::string::npos)
      << console();
  bool grey = false;
  for (const SimTextRun &run : fw.con_out.runs())
    grey |=
        run.attribute == LOG_ATTR_NOTICE && sim_utf8(run.text).find("HWID") != std::string::npos;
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

TEST_F(DtbautoTest, WithAnUnreadableHwidsTable) {
  // An entry of an unknown kind: the table cannot be read at all, which
  // is an error in light red, not the notice that nothing matched.
  std::vector<uint8_t> hwids(2 * sizeof(HwidsDeviceEntry), 0);
  hwids[0] = 0xEF;
  load({{".kovix", test_bytes("k")}, {".dtbauto", test_bytes("dtb")}, {".hwids", hwids}});
  ASSERT_EQ(locate(PE_PROFILE_BASE), EFI_SUCCESS);
  EXPECT_EQ(s[UKI_SECTION_DTBAUTO].size_in_memory, 0u);
  const char *line =
      "@pe_locate_sections: HWID matching failed, no DT blob will be selected: Unsupported\r\n";
  EXPECT_NE(console().find(line), std::string::npos) << console();
  bool red = false;
  for (const SimTextRun &run : fw.con_out.runs())
    red |= run.attribute == LOG_ATTR_ERROR && sim_utf8(run.text).find("HWID") != std::string::npos;
  EXPECT_TRUE(red);
}

}  // namespace
