// The initrd the stub assembles: the cpio archives it writes (byte-exact
// against golden fixtures), what the side-car archives take from a
// directory, the measurement flags they leave, and the joining of pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/boot/cpio.h"
#include "src/boot/initrd.h"
#include "src/boot/measure.h"
#include "tests/unit/stub_core_fixture.h"
#include "tests/unit/stub_handoff_support.h"

namespace {

// Golden archives. A record header is 110 bytes of text: magic, inode, mode,
// uid, gid, nlink, mtime, filesize, 4 device numbers, namesize, check.
#define HDR(ino, mode, size, namesize) \
  "070701" ino mode                    \
  "00000000"                           \
  "00000000"                           \
  "00000001"                           \
  "00000000" size                      \
  "00000000"                           \
  "00000000"                           \
  "00000000"                           \
  "00000000" namesize "00000000"
// The name size 0000000B is 11: ten letters and the NUL. Header and name make 121 bytes, so three
// more NULs pad the record to 124, a multiple of four. HDR starts a string literal of its own, and
// has to: joined to a preceding \0 in one literal, the digits of the magic would be read as the
// octal escape \007.
#define TRAILER HDR("00000000", "00000000", "00000000", "0000000B") "TRAILER!!!\0\0\0\0"

#define EXTRA_DIR HDR("00000001", "0000416d", "00000000", "00000007") ".extra\0\0\0\0"

// Mode 00008124 is octal 100444, a regular file that anyone may read. The 18-byte name ends the
// header at 128, so no padding follows it; the five data bytes are followed by three NULs that the
// size field does not count.
const char golden_embedded[] =
        EXTRA_DIR
        HDR("00000002", "00008124", "00000005", "00000012") ".extra/os-release\0" "ID=x\n\0\0\0"
        TRAILER;

// Credentials get tighter modes than extensions: 00004140 is octal 040500 and 00008100 is 0100400,
// which leaves access to the owner alone.
const char golden_credentials[] =
        EXTRA_DIR
        HDR("00000002", "00004140", "00000000", "00000013") ".extra/credentials\0\0\0\0"
        HDR("00000003", "00008100", "00000006", "0000001a") ".extra/credentials/a.cred\0" "secret\0\0"
        TRAILER;

const char golden_sysext[] =
        EXTRA_DIR
        HDR("00000002", "0000416d", "00000000", "0000000e") ".extra/sysext\0"
        HDR("00000003", "00008124", "00000003", "00000016") ".extra/sysext/foo.raw\0" "SYS\0"
        TRAILER;

// The name ends in .raw as a sysext's does, but .confext.raw puts the file here. Its 31-byte name
// takes the header to 141, padded to 144, while four bytes of data need no padding.
const char golden_confext[] =
        EXTRA_DIR
        HDR("00000002", "0000416d", "00000000", "0000000f") ".extra/confext\0\0\0\0"
        HDR("00000003", "00008124", "00000004", "0000001f") ".extra/confext/foo.confext.raw\0\0\0\0" "CONF"
        TRAILER;

// Taking the array by reference keeps its length, so the NULs inside an archive survive. N - 1
// drops just the terminator that the compiler adds to the literal.
template <size_t N>
std::string golden(const char (&g)[N]) {
  return std::string(g, N - 1);
}

// The explicit length keeps padding NULs, at which a conversion from a C string would stop.
std::string bytes_of(const iovec &v) { return std::string((const char *)v.iov_base, v.iov_len); }

// Gives a test a volume with the running image on it, and the slots and flags that the generator
// fills. Archives still in the slots at the end are released here, so a test frees just what it
// holds elsewhere.
class CpioTest : public StubCoreTest {
 protected:
  void SetUp() override {
    StubCoreTest::SetUp();
    vol = &fw.add_volume(SimDevicePath().pci(1, 0).bytes());
    // The generator looks for side-car files in a directory named after this path with .extra.d
    // added, which is where extra() puts them.
    fw.set_image_path(*vol, u"\\EFI\\Linux\\uki.efi");
  }
  void TearDown() override {
    // Slots of dropped archives are null, and the is_pool check passes over pointers that are not
    // live pool blocks. The loop runs before the base TearDown because it still needs the boot
    // services.
    for (iovec &v : slots)
      if (v.iov_base && fw.is_pool(v.iov_base)) BS->FreePool(v.iov_base);
    StubCoreTest::TearDown();
  }
  // Returns the node so that a test can alter what the firmware reports for the file afterwards:
  // its name, its size or a failing read.
  SimNode &extra(std::u16string_view name, std::string_view data) {
    return vol->add_file(std::u16string(u"\\EFI\\Linux\\uki.efi.extra.d\\") + std::u16string(name),
                         data);
  }
  void tpm() { fw.install_tcg2(); }
  void generate() {
    generate_sidecar_initrds(fw.loaded_image(), slots, &params, &sysext, &confext);
  }

  SimVolume *vol = nullptr;
  iovec slots[INITRD_SLOT_COUNT] = {};
  // The parameters' flag is folded into, so its starting value matters. The two extension flags
  // are outputs: they start at a value other than the -1 expected when no extension is found,
  // which shows that the generator wrote them.
  MeasuredFlag params = MEASURED_NOTHING_YET, sysext = MEASURED_NO, confext = MEASURED_NO;
};

TEST(CpioWriter, TrailerAndWords) {
  EXPECT_EQ(std::string((const char *)cpio_trailer_record, CPIO_TRAILER_SIZE), golden(TRAILER));
  // Exactly eight bytes, the width of a header field: the writer has no room for a terminating NUL
  // and must not add one.
  char buf[8];
  write_cpio_word(buf, 0xDEADBEEFu);
  EXPECT_EQ(std::string(buf, 8), "deadbeef");
}

TEST_F(CpioTest, EmbeddedOneFileArchiveIsGolden) {
  iovec out = {};
  // The two modes are permission bits for the directory and the file. The packer adds the type
  // bits, which turns 0555 into 0000416d and 0444 into 00008124 in the golden archive.
  ASSERT_EQ(pack_cpio_literal("ID=x\n", 5, ".extra", u"os-release", 0555, 0444, &out), EFI_SUCCESS);
  EXPECT_EQ(bytes_of(out), golden(golden_embedded));
  BS->FreePool(out.iov_base);
}

TEST_F(CpioTest, SidecarArchivesAreGoldenAndGoToTheirSlots) {
  extra(u"a.cred", "secret");
  extra(u"foo.raw", "SYS");
  extra(u"foo.confext.raw", "CONF");
  vol->add_file(u"\\loader\\credentials\\g.cred", "G");
  // Marked after the files are added, so that the pool count below covers just what generate()
  // allocates.
  mark_pool();
  generate();

  EXPECT_EQ(bytes_of(slots[INITRD_SLOT_CREDENTIALS]), golden(golden_credentials));
  EXPECT_EQ(bytes_of(slots[INITRD_SLOT_SYSEXT]), golden(golden_sysext));
  EXPECT_EQ(bytes_of(slots[INITRD_SLOT_CONFEXT]), golden(golden_confext));
  std::vector<CpioEntry> global = parse_cpio(bytes_of(slots[INITRD_SLOT_GLOBAL_CREDENTIALS]));
  ASSERT_EQ(global.size(), 3u);
  EXPECT_EQ(global[1].name, ".extra/global_credentials");
  EXPECT_EQ(global[2].name, ".extra/global_credentials/g.cred");
  EXPECT_EQ(global[2].mode, 0100400u);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.open_files(), 0u);
  // The four archives are all that is left allocated.
  EXPECT_EQ(fw.pool_in_use(), pool_at_start + 4);
}

TEST_F(CpioTest, SidecarFilterAndOrder) {
  // Four of these survive: B.cred, a.cred, C.CRED and x.CRED, so the suffix matches in either
  // case. The leading dot, the non-ASCII letter, the wrong suffix and the slash each rule out one
  // of the others.
  for (auto name : {u"B.cred", u"a.cred", u"C.CRED", u"x.CRED", u".hidden.cred", u"\u00e9.cred",
                    u"note.txt", u"sub/evil.cred"})
    extra(name, "x");
  vol->add_dir(u"\\EFI\\Linux\\uki.efi.extra.d\\d.cred");
  // 250 letters and the five of .cred make 255 units, the longest name taken; the next line makes
  // 256 and is left out.
  extra(std::u16string(250, u'n') + u".cred", "255");
  extra(std::u16string(251, u'o') + u".cred", "256");
  // This name passes the filter but its first read fails. An unreadable file costs its own record
  // and a console line, not the whole archive.
  SimNode &bad = extra(u"bad.cred", "unreadable");
  bad.fail_read_at = 1;

  generate();
  std::vector<CpioEntry> e = parse_cpio(bytes_of(slots[INITRD_SLOT_CREDENTIALS]));
  std::vector<std::string> names;
  // Starts at 2 to step over the directory records for .extra and .extra/credentials.
  for (size_t i = 2; i < e.size(); i++)
    names.push_back(e[i].name.substr(strlen(".extra/credentials/")));
  // Unsigned code-unit order, no case folding.
  EXPECT_EQ(names, (std::vector<std::string>{"B.cred", "C.CRED", "a.cred",
                                             std::string(250, 'n') + ".cred", "x.CRED"}));
  EXPECT_NE(console().find("Failed to read bad.cred, ignoring: "), std::string::npos) << console();
}

TEST_F(CpioTest, FileAbove4GiBDropsItsArchiveWithoutBeingRead) {
  extra(u"a.cred", "small");
  SimNode &big = extra(u"big.cred", "huge");
  // 2^32 is one more than the largest value that the eight hex digits of the filesize field can
  // hold, 0xFFFFFFFF. Just the reported size is changed; the content stays a few bytes long.
  big.reported_size = UINT64_C(0x100000000);
  SimNode &bigger = extra(u"c.cred", "huger");
  bigger.reported_size = UINT64_C(0x200000000);
  extra(u"x.raw", "sysext");

  generate();
  EXPECT_EQ(slots[INITRD_SLOT_CREDENTIALS].iov_base, nullptr)
      << "the credentials archive is dropped";
  EXPECT_NE(slots[INITRD_SLOT_SYSEXT].iov_base, nullptr) << "the other rows still run";
  // The counts are unsigned, so a sum of zero means that neither file was read: the size alone
  // decides.
  EXPECT_EQ(big.read_calls + bigger.read_calls, 0u);
  // One line, naming the first such file in packing order.
  EXPECT_NE(console().find("Failed to pack cpio file big.cred: Load error"), std::string::npos)
      << console();
  EXPECT_EQ(console().find("c.cred"), std::string::npos) << console();
  EXPECT_EQ(params, -1) << "no archive, nothing measured: the flag stays";
}

TEST_F(CpioTest, SubdirectorySeparatorInNameIsSkipped) {
  // The simulated volume splits paths at '\', so a name with '\' cannot
  // be made through it; the filter sees the record the firmware gives.
  SimNode &n = extra(u"ok.cred", "x");
  n.name = u"..\\up.cred";
  SimNode &m = extra(u"ok2.cred", "y");
  m.name = u"a\\b.cred";
  generate();
  // With both names filtered out no file is left, and the result is an empty slot rather than an
  // archive holding just directories.
  EXPECT_EQ(slots[INITRD_SLOT_CREDENTIALS].iov_base, nullptr);
}

// An empty archive measured nothing, so it must not pull a flag to 0; a
// built one folds (credentials) or sets (extensions) what it measured.
struct FlagCase {
  // The parameters' flag is seeded with params_before, while params and sysext are the values
  // expected after generate(). As the cases spell them, -1 is nothing measured yet, 0 is not
  // measured and 1 is measured.
  const char *what;
  bool tpm, creds, sysext_file;
  int params_before, params, sysext;
};

class CpioFlagTest : public CpioTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(CpioFlagTest, MeasurementFlags) {
  const FlagCase &c = GetParam();
  if (c.tpm) tpm();
  if (c.creds) extra(u"a.cred", "s");
  if (c.sysext_file) extra(u"x.raw", "s");
  // Seeded before generate() because folding works like a logical AND over what was used. An
  // earlier 0 stays 0 even when the credentials are measured, and an earlier 1 stays 1 when there
  // is nothing to add.
  params = (MeasuredFlag)c.params_before;
  generate();
  EXPECT_EQ(params, c.params);
  EXPECT_EQ(sysext, c.sysext);
  EXPECT_EQ(confext, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpioFlagTest,
    ::testing::Values(FlagCase{"nothing, no TPM", false, false, false, -1, -1, -1},
                      FlagCase{"nothing, TPM", true, false, false, -1, -1, -1},
                      FlagCase{"measured cmdline kept", true, false, false, 1, 1, -1},
                      FlagCase{"creds, no TPM", false, true, true, -1, 0, 0},
                      FlagCase{"creds, TPM", true, true, true, -1, 1, 1},
                      FlagCase{"creds, TPM, earlier 0", true, true, false, 0, 0, -1}));

TEST_F(CpioTest, FailedMeasurementDropsArchive) {
  extra(u"a.cred", "s");
  tpm();
  fw.tcg2()->extend_status = EFI_DEVICE_ERROR;
  mark_pool();
  // Starts at measured, so that the drop to 0 can come from nothing but the failed extend.
  params = MEASURED_YES;
  generate();
  EXPECT_EQ(slots[INITRD_SLOT_CREDENTIALS].iov_base, nullptr);
  // The failed measurement counts against the parameters even though
  // the archive it was for is not handed over.
  EXPECT_EQ(params, 0);
  EXPECT_NE(console().find(
                "Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: "),
            std::string::npos)
      << console();
  expect_no_leak();
}

// The archive grows by what the files hold: when the pool has no room for
// the grown archive, the row is dropped with its packing line, its flag
// stays as for any failed archive, and the other rows still run.
TEST_F(CpioTest, ArchiveThatCannotGrowIsDroppedAndTheBootGoesOn) {
  extra(u"a.cred", std::string(8192, 'a'));
  extra(u"b.cred", std::string(65536, 'b'));
  extra(u"x.raw", "sysext");
  tpm();
  generate();
  ASSERT_NE(slots[INITRD_SLOT_CREDENTIALS].iov_base, nullptr);
  // A first run without limits gives the full length, from which the cases derive theirs. Here it
  // is 252 bytes of directories, 8328 for a.cred, 65672 for b.cred and 124 of trailer, 74376 in
  // total.
  const size_t whole = slots[INITRD_SLOT_CREDENTIALS].iov_len;
  struct Case {
    const char *what;
    // One byte less than the archive needs at the step under test: 74251 stops b.cred's record and
    // 74375 stops the trailer. Both limits leave room to read b.cred's 65536 bytes, because the
    // archive also carries a.cred.
    size_t max_allocation;
    const char *line;
  } cases[] = {
      // b.cred itself is still read: only the archive outgrows the pool.
      {"b.cred's record", whole - CPIO_TRAILER_SIZE - 1,
       "Failed to pack cpio file b.cred: Out of resources"},
      {"the trailer", whole - 1, "Failed to pack cpio trailer: Out of resources"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round's archives go before mark_pool(), or the count of one remaining block
    // would be off and an old pointer could pass for a new archive.
    for (iovec &v : slots) {
      pool_free(v.iov_base);
      v = {};
    }
    fw.con_out.clear_record();
    fw.faults.max_allocation = c.max_allocation;
    params = MEASURED_YES;
    sysext = confext = MEASURED_NO;
    mark_pool();
    generate();
    EXPECT_EQ(slots[INITRD_SLOT_CREDENTIALS].iov_base, nullptr);
    EXPECT_NE(console().find(c.line), std::string::npos) << console();
    EXPECT_EQ(params, 1) << "a dropped archive leaves the flag as it was";
    ASSERT_NE(slots[INITRD_SLOT_SYSEXT].iov_base, nullptr) << "the next rows still run";
    EXPECT_EQ(sysext, 1);
    EXPECT_EQ(fw.pool_in_use(), pool_at_start + 1) << "only the sysext archive is left";
    EXPECT_EQ(fw.open_files(), 0u);
  }
}

TEST_F(CpioTest, NoVolumeOrDirectoryIsEmptyWithoutError) {
  generate();  // no extra directory, no \loader\credentials
  // Without a device handle there is no volume to open at all, which is treated like a volume that
  // lacks the directories.
  fw.loaded_image()->DeviceHandle = nullptr;
  generate();
  for (const iovec &v : slots) EXPECT_EQ(v.iov_base, nullptr);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(params, -1);
}

TEST_F(CpioTest, ZeroByteFileAndWriterLimits) {
  // No buffer, no bytes, and 1 as the next inode number. The pack calls grow the buffer in place
  // and the caller frees it.
  CpioOutput out = {nullptr, 0, 1};
  ASSERT_EQ(pack_cpio_one(u"empty", nullptr, 0, "", 0400, &out), EFI_SUCCESS);
  // The pack calls write records without a trailer, so the golden one is added for the parser,
  // which does not count it as an entry.
  std::vector<CpioEntry> e = parse_cpio(
      std::string((const char *)out.cpio_buffer, out.cpio_buffer_size) + golden(TRAILER));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "/empty");  // the '/' stands even with no prefix
  EXPECT_EQ(e[0].data, "");
  // 110 bytes of header and seven of name, NUL included, are 117, padded to 120. An empty file
  // adds no data bytes.
  EXPECT_EQ(out.cpio_buffer_size, 120u);

  size_t before = out.cpio_buffer_size;
  // The data is two bytes long in truth, so the size has to be refused before anything is copied.
  EXPECT_EQ(pack_cpio_one(u"big", "x", UINT64_C(0x100000000), "", 0400, &out), EFI_LOAD_ERROR);
  // With the inode counter at its maximum there is no next number to hand out, so files and
  // directories are both refused, and the output keeps its length.
  out.inode_counter = UINT32_MAX;
  EXPECT_EQ(pack_cpio_one(u"x", "x", 1, "", 0400, &out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pack_cpio_dir("d", 0555, &out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(out.cpio_buffer_size, before);
  BS->FreePool(out.cpio_buffer);
}

TEST_F(CpioTest, PrefixMakesEveryLeadingDirectory) {
  CpioOutput out = {nullptr, 0, 1};
  ASSERT_EQ(pack_cpio_prefix("", 0500, &out), EFI_SUCCESS);  // nothing to walk, one record
  // An empty name still has its NUL: 111 bytes, padded to 112.
  EXPECT_EQ(out.cpio_buffer_size, 112u);
  BS->FreePool(out.cpio_buffer);
  out = {nullptr, 0, 1};
  // A record is written where a component ends, named by the text up to there. The leading slash
  // and the doubled one end no component, so neither makes a record.
  ASSERT_EQ(pack_cpio_prefix("/a//b/c", 0500, &out), EFI_SUCCESS);
  std::vector<CpioEntry> e = parse_cpio(
      std::string((const char *)out.cpio_buffer, out.cpio_buffer_size) + golden(TRAILER));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "/a");
  EXPECT_EQ(e[1].name, "/a//b");
  EXPECT_EQ(e[2].name, "/a//b/c");
  // Leading directories get 0555 whatever the caller asks; the 0500 passed in applies to the last
  // one.
  EXPECT_EQ(e[0].mode, 040555u);
  EXPECT_EQ(e[2].mode, 040500u);
  EXPECT_EQ(e[2].ino, 3u);
  BS->FreePool(out.cpio_buffer);
}

// --- gathering and joining ---------------------------------------------------------

TEST_F(CpioTest, InitrdsFree) {
  // These two slots point into static storage, as pieces inside a loaded image would. Handing them
  // to FreePool would show up in bad_frees().
  static uint8_t in_image[2][4];
  iovec initrds[INITRD_SLOT_COUNT] = {};
  initrds[INITRD_SLOT_UCODE] = {in_image[0], 4};
  initrds[INITRD_SLOT_BASE] = {in_image[1], 4};
  mark_pool();
  for (size_t i : {INITRD_SLOT_CREDENTIALS, INITRD_SLOT_SYSEXT, INITRD_SLOT_PROFILE})
    initrds[i] = {xmalloc(16), 16};

  initrds_free(initrds);
  // The second call must find nothing to free, because the first one cleared the pointers it
  // released.
  initrds_free(initrds);
  expect_no_leak();
  EXPECT_EQ(fw.bad_frees(), 0u);
  EXPECT_EQ(initrds[INITRD_SLOT_UCODE].iov_base, in_image[0]);
  EXPECT_EQ(initrds[INITRD_SLOT_BASE].iov_len, 4u);
  // Relies on the slot order: from the credentials slot upwards the pieces are pool memory, and
  // the slots before it are borrowed.
  for (size_t i = INITRD_SLOT_CREDENTIALS; i < INITRD_SLOT_COUNT; i++)
    EXPECT_TRUE(initrds[i].iov_base == nullptr && initrds[i].iov_len == 0) << i;

  EXPECT_ASSERTION(initrds_free(nullptr), "initrds");
}

TEST_F(CpioTest, JoinPadsEachPieceToFour) {
  char *archive = (char *)xmalloc(3);
  memcpy(archive, "abc", 3);
  slots[INITRD_SLOT_CREDENTIALS] = {archive, 3};
  // The list borrows the same pointer that the slot owns, so the archive is freed through the slot
  // and not through the list.
  iovec list[] = {{(void *)"hello", 5}, {archive, 3}};
  iovec joined;
  PageAllocation pages;
  ASSERT_EQ(combine_initrds(list, 2, slots, &joined, &pages), EFI_SUCCESS);
  // Five bytes are padded to eight and three to four, which makes twelve.
  EXPECT_EQ(bytes_of(joined), std::string("hello\0\0\0abc\0", 12));
  EXPECT_LE((uint64_t)(uintptr_t)joined.iov_base + 12, UINT64_C(0x100000000));
  EXPECT_EQ(pages.addr, (EFI_PHYSICAL_ADDRESS)(uintptr_t)joined.iov_base);
  EXPECT_EQ(pages.n_pages, 1u);
  EXPECT_TRUE(fw.is_pages(pages.addr, 1));
  // The archives were copied and are released at once.
  EXPECT_FALSE(fw.is_pool(archive));
  EXPECT_EQ(slots[INITRD_SLOT_CREDENTIALS].iov_base, nullptr);
  page_allocation_free(&pages);
}

TEST_F(CpioTest, JoinEdgeCases) {
  iovec joined;
  PageAllocation pages;
  ASSERT_EQ(combine_initrds(nullptr, 0, slots, &joined, &pages), EFI_SUCCESS);
  EXPECT_EQ(joined.iov_base, nullptr);
  EXPECT_EQ(joined.iov_len, 0u);

  iovec one[] = {{(void *)"hello", 5}};
  ASSERT_EQ(combine_initrds(one, 1, slots, &joined, &pages), EFI_SUCCESS);
  EXPECT_EQ(joined.iov_base, one[0].iov_base);  // in place, not rounded
  EXPECT_EQ(joined.iov_len, 5u);
  // No pages were allocated for a single piece, so the caller has none to free and the result
  // lives as long as the piece does.
  EXPECT_EQ(pages.n_pages, 0u);

  unsigned calls = fw.pages_calls();
  // Rounding SIZE_MAX - 2 up to a multiple of four wraps to 0, and the sum would come to 8.
  // Without an overflow check a tiny block would be allocated for a huge copy.
  iovec huge[] = {{(void *)"x", SIZE_MAX - 2}, {(void *)"y", 8}};
  EXPECT_EQ(combine_initrds(huge, 2, slots, &joined, &pages), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.pages_calls(), calls);

  // No memory below 4 GiB: anywhere will do.
  fw.faults.fail_pages_at = fw.pages_calls() + 1;
  iovec two[] = {{(void *)"a", 1}, {(void *)"b", 1}};
  // The injected fault hits one call, so the second attempt, without the address limit, succeeds.
  ASSERT_EQ(combine_initrds(two, 2, slots, &joined, &pages), EFI_SUCCESS);
  EXPECT_EQ(bytes_of(joined), std::string("a\0\0\0b\0\0\0", 8));
  page_allocation_free(&pages);
}

TEST_F(CpioTest, AddonOrderAndMeasurementFailure) {
  tpm();
  NamedAddon ucode[3], initrd[2];
  const char *u[] = {"u1", "u2", "u3"}, *i[] = {"i1", "i2"};
  for (int k = 0; k < 3; k++) ucode[k] = {(CHAR16 *)u"u.addon.efi", (void *)u[k], 2};
  for (int k = 0; k < 2; k++) initrd[k] = {(CHAR16 *)u"i.addon.efi", (void *)i[k], 2};

  iovec *list = nullptr;
  size_t n = 0;
  measure_and_append_ucode_addons(ucode, 3, &list, &n, &params);
  initrd_list_append(&list, &n, "base", 4);
  initrd_list_append(&list, &n, nullptr, 4);  // absent pieces are left out
  initrd_list_append(&list, &n, "zero", 0);
  measure_and_append_initrd_addons(initrd, 2, &list, &n, &params);
  std::vector<std::string> got;
  for (size_t k = 0; k < n; k++) got.push_back(bytes_of(list[k]));
  // Microcode add-ons are appended last to first, the initrd ones in the order given.
  EXPECT_EQ(got, (std::vector<std::string>{"u3", "u2", "u1", "base", "i1", "i2"}));
  EXPECT_EQ(params, 1);
  // Three microcode and two initrd add-ons; initrd_list_append itself measures nothing.
  ASSERT_EQ(fw.tcg2()->events.size(), 5u);
  EXPECT_EQ(fw.tcg2()->events[0].data, std::vector<uint8_t>({'u', '3'}));
  EXPECT_EQ(fw.tcg2()->events[0].index, 12u);
  // Just the list is pool memory; the pieces it points to belong to others.
  BS->FreePool(list);

  // The second measurement (B of A, B, C) fails: C is in, B and A are not.
  list = nullptr;
  n = 0;
  fail_tcg2_extend_at(fw, 2, EFI_DEVICE_ERROR);
  params = MEASURED_NOTHING_YET;
  measure_and_append_ucode_addons(ucode, 3, &list, &n, &params);
  // An add-on is appended after its own measurement succeeds, and the first failure ends the walk.
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(bytes_of(list[0]), "u3");
  EXPECT_EQ(params, 0) << "a failed extend leaves the parameters unmeasured";
  EXPECT_NE(console().find("Unable to extend PCR 12 with UCODE addon 'u.addon.efi': "),
            std::string::npos)
      << console();
  BS->FreePool(list);
}

}  // namespace
