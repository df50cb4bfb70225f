// The EFI stub's initrd and trust-state steps on the simulated firmware: the
// LoadFile2 road and its fall-through rules, the "initrd=" file road, the
// initrd table, PCR 9 events through TCG2 or CC, the Secure Boot state, the
// memory-overwrite request and the event-log table, and one 32-bit call.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/initrd.h"
#include "kernel-image/efi-stub/measure.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/protocol-calls.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"
#include "tests/unit/efi_stub_event_log_support.h"
#include "tests/unit/efi_stub_flow_support.h"
#include "tests/unit/sim/sim.h"

namespace {

// Copies the characters only, without a terminating NUL, so the result can be compared with the
// contents of a file made from the same string.
std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }
// Gives byte i the value seed + 7i + i/256, cut to 8 bits. The last term is needed because 7i
// alone repeats every 256 bytes: with seed 1, v[0] is 1, v[1] is 8 and v[256] is 2, not 1 again. A
// block copied to the wrong offset therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// A loader's LoadFile2 initrd provider on the initrd media device path.
struct LoadFile2Fake {
  EFI_LOAD_FILE2_PROTOCOL proto;
  // The default is the normal answer to a size query with a null buffer, so a test that sets only
  // the data gets a working provider.
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS load_status = EFI_SUCCESS;
  std::vector<uint8_t> data;
  // Counts size probes and real reads alike, and also calls refused for bad arguments, so zero
  // means that the provider was not touched at all.
  unsigned calls = 0;
  // LoadFile is a plain function pointer and does not look up its object from the protocol
  // argument, so the object is found here. The constructor overwrites it: the fake built last gets
  // the calls, and only one can be in use at a time.
  static inline LoadFile2Fake *self;
  // Plays the two-step LoadFile2 exchange: a call with a null buffer reports the size, and a
  // second call with a large enough buffer gets the bytes. The two steps have separate statuses,
  // so a test can break one and leave the other working.
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *dp,
                                    BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
    LoadFile2Fake &f = *self;
    f.calls++;
    // The rest of the path is the end node; BootPolicy must be FALSE for LoadFile2.
    if (boot_policy || !dp || dp->Type != 0x7F) return EFI_INVALID_PARAMETER;
    // The size is written whatever probe_status says, so a caller that trusts the size without
    // looking at the status would carry on with a plausible number.
    if (!buffer) {
      *size = f.data.size();
      return f.probe_status;
    }
    if (*size < f.data.size()) return EFI_BUFFER_TOO_SMALL;
    // An injected read error is returned only after the size check and before the copy, so the
    // buffer is left unwritten, as in a read that failed at once.
    if (f.load_status != EFI_SUCCESS) return f.load_status;
    memcpy(buffer, f.data.data(), f.data.size());
    *size = f.data.size();
    return EFI_SUCCESS;
  }
  LoadFile2Fake() {
    proto.LoadFile = LoadFile;
    self = this;
  }
  // Puts the device path and the protocol on one handle, which is how a loader offers its initrd.
  // The 24 bytes hold a vendor media node (4-byte header and 16-byte GUID) and the 4-byte end
  // node. The protocol is registered by address, so this object has to stay alive while the stub
  // may call it.
  void install(SimFirmware &fw) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&initrd_media_device_path);
    EFI_HANDLE h = fw.install_device_path(nullptr, std::vector<uint8_t>(p, p + 24));
    fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &proto);
  }
};

// Reads the initrd through the table's base as an ordinary pointer, which works because the
// simulated firmware hands out addresses of this process. The table must not be null, so tests
// assert that or a successful load first.
std::vector<uint8_t> contents(const initrd_table *t) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(t->base));
  return {p, p + t->size};
}

// The stub's globals as at the start of a boot, on this firmware.
void attach(SimFirmware &sim) {
  // The stub keeps its state in globals, so this must run for each new SimFirmware before any stub
  // code does. Otherwise pointers would still lead to the previous test's firmware.
  stub_system_table = sim.system_table();
  efi_call_init(sim.system_table());
  flow_support::reset();
  // Tests set these flags and do not put them back (one leaves stub_flag_nochunk at 1), so they
  // are cleared here for the next one.
  stub_flag_noinitrd = stub_flag_nochunk = 0;
  warned_load_option_descriptor = warned_optional_data = 1;
  // Clears the converter pointer so that none from an earlier simulated firmware is carried over.
  device_path_from_text = nullptr;
  efi_stub_log_level = 10;
}

// The console with CR LF read back as LF.
std::string console_text() {
  std::string out;
  // Drops each CR, not just those before an LF, so expected texts can be written with a plain \n.
  for (char c : flow_support::console)
    if (c != '\r') out += c;
  return out;
}

class StubInitrd : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so each test starts with its own
  // firmware and no files, variables or tables from another.
  SimFirmware fw;
  SimVolume *esp = nullptr;
  void SetUp() override {
    attach(fw);
    esp = &fw.add_volume(SimDevicePath().pci(1, 0).bytes());
    // The image path decides which volume plain "initrd=" names are read from: files added to esp
    // are found because the image itself was loaded from there.
    fw.set_image_path(*esp, u"\\EFI\\BOOT\\BOOTX64.EFI");
  }
  // Clears the out pointer before the call, so tests may pass an uninitialised one and still read
  // null after a failure. The limits are a soft one just under 2 GiB and a hard one that excludes
  // nothing.
  EFI_STATUS load(initrd_table **table) {
    *table = nullptr;
    return stub_load_initrd(fw.loaded_image(), 0x7FFFFFFF, ~0ull, table);
  }
  std::string log() { return console_text(); }
};

// ---- LoadFile2 road ------------------------------------------------------------

TEST_F(StubInitrd, LoadFile2InitrdIsMeasuredAndPublished) {
  LoadFile2Fake lf;
  // 9000 bytes end in the middle of a third 4 KiB page, so the contents check also shows that the
  // table carries the exact size and not a page-rounded one.
  lf.data = pattern(9000, 3);
  lf.install(fw);
  SimTcg2 &tpm = fw.install_tcg2();
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(contents(t), lf.data);
  // The returned pointer has to be the very table the kernel will find in the configuration
  // tables, not a copy of it.
  EXPECT_EQ(fw.find_config_table(KOVIX_EFI_INITRD_MEDIA_GUID), t);
  EXPECT_EQ(fw.pool_type(t), EfiLoaderData);
  EXPECT_EQ(fw.pages_type(t->base), EfiLoaderData);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].index, 9u);
  // Type 6 is EV_EVENT_TAG in the TCG PC Client specification: the event data is a tagged record,
  // checked below.
  EXPECT_EQ(tpm.events[0].event_type, 6u);
  EXPECT_EQ(tpm.events[0].data, lf.data);
  // The length field 0x0D is 13: the 12 characters of the text and its NUL. The expected vector
  // uses sizeof, which counts that NUL too, and so has 8 + 13 = 21 bytes.
  const char tag[] = "\xEC\x22\x3B\x8F\x0D\x00\x00\x00Kovix initrd";
  EXPECT_EQ(tpm.events[0].event_data, std::vector<uint8_t>(tag, tag + sizeof tag));
  EXPECT_NE(log().find("Loaded initrd from KOVIX_EFI_INITRD_MEDIA_GUID device path\n"),
            std::string::npos);
  EXPECT_NE(log().find("Measured initrd data into PCR 9\n"), std::string::npos);
  EXPECT_EQ(fw.pool_in_use(), 1u) << "only the table stays in pool";
}

// Which LoadFile2 answers fall through to the "initrd=" file, which mean no
// initrd, and which end the boot.
TEST(StubInitrdCases, LoadFile2AnswersDecideTheRoad) {
  struct Case {
    const char *what;
    EFI_STATUS probe, load;
    size_t size;
    // 0 injects no fault; 1 makes the first page allocation fail.
    unsigned fail_pages_at;
    EFI_STATUS result;
    const char *from;  // "lf2", "file" or nullptr (no initrd)
  } cases[] = {
      {"size probe succeeds", EFI_SUCCESS, EFI_SUCCESS, 100, 0, EFI_LOAD_ERROR, nullptr},
      {"probe fails otherwise", EFI_DEVICE_ERROR, EFI_SUCCESS, 100, 0, EFI_LOAD_ERROR, nullptr},
      {"probe answers not found", EFI_NOT_FOUND, EFI_SUCCESS, 100, 0, EFI_SUCCESS, "file"},
      {"provider has an empty initrd", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, 0, EFI_SUCCESS,
       nullptr},
      {"the real read fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, 100, 0, EFI_LOAD_ERROR,
       nullptr},
      {"pages cannot be had", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 100, 1, EFI_OUT_OF_RESOURCES,
       nullptr},
  };
  for (const Case &c : cases) {
    SimFirmware sim;
    // Attaching anew for each case also matters for the console checks: error text left from a
    // failing case would otherwise be found in the next successful one.
    attach(sim);
    SimVolume &v = sim.add_volume(SimDevicePath().pci(1, 0).bytes());
    // The file is present and named in the options in every case. Where no initrd is expected, the
    // null table therefore shows that the stub did not turn to the file, for example when the
    // provider reports a size of 0.
    v.add_file(u"\\file.img", "from the file");
    sim.set_image_path(v, u"\\EFI\\BOOT\\BOOTX64.EFI");
    sim.set_load_options(u"initrd=\\file.img");
    LoadFile2Fake lf;
    lf.probe_status = c.probe;
    lf.load_status = c.load;
    // The filler differs from the file's text, so the contents tell which road delivered the
    // initrd.
    lf.data = std::vector<uint8_t>(c.size, 0x5A);
    lf.install(sim);
    sim.faults.fail_pages_at = c.fail_pages_at;
    initrd_table *t = nullptr;
    EXPECT_EQ(stub_load_initrd(sim.loaded_image(), 0x7FFFFFFF, ~0ull, &t), c.result) << c.what;
    if (!c.from) {
      EXPECT_EQ(t, nullptr) << c.what;
      EXPECT_EQ(sim.find_config_table(KOVIX_EFI_INITRD_MEDIA_GUID), nullptr) << c.what;
    } else {
      ASSERT_NE(t, nullptr) << c.what;
      EXPECT_EQ(contents(t), bytes_of("from the file")) << c.what;
    }
    // The error line is compared with the expected outcome in both directions: it must appear on
    // failure and must be absent when there is merely no initrd.
    bool failed = c.result != EFI_SUCCESS;
    EXPECT_EQ(console_text().find("ERROR: Failed to load initrd: 0x") != std::string::npos, failed)
        << c.what;
    // A failed read comes after the buffer was allocated, so this catches a buffer left behind on
    // the way out.
    if (failed) EXPECT_EQ(sim.pages_in_use(), 0u) << c.what;
  }
}

TEST_F(StubInitrd, NoinitrdAsksNobody) {
  LoadFile2Fake lf;
  lf.data = pattern(100, 1);
  lf.install(fw);
  // Set after SetUp, because attach() clears the flag. A provider is installed and ready, so the
  // null result comes from the flag alone.
  stub_flag_noinitrd = 1;
  initrd_table *t;
  EXPECT_EQ(load(&t), EFI_SUCCESS);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(lf.calls, 0u);
  EXPECT_EQ(fw.config_table_count(), 0u);
}

TEST_F(StubInitrd, HandoverRoadWithoutProviderHasNoInitrd) {
  // The options and the file would give an initrd if they were looked at. With a null loaded image
  // the stub has no load options to scan, and the result is success with no table.
  fw.set_load_options(u"initrd=\\a.img");
  esp->add_file(u"\\a.img", "aaaa");
  initrd_table *t = nullptr;
  EXPECT_EQ(stub_load_initrd(nullptr, 0x7FFFFFFF, ~0ull, &t), EFI_SUCCESS);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(fw.open_files(), 0u);
}

TEST_F(StubInitrd, TableInstallFailureFreesEverything) {
  LoadFile2Fake lf;
  lf.data = pattern(5000, 2);
  lf.install(fw);
  // Installing the table is the last step, so at this point both the data pages and the table in
  // pool exist and have to be given back.
  fw.faults.install_config_table_status = EFI_OUT_OF_RESOURCES;
  initrd_table *t;
  EXPECT_EQ(load(&t), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(fw.pages_in_use(), 0u);
  EXPECT_EQ(fw.pool_in_use(), 0u);
  // On 64-bit firmware an error status has bit 63 set; EFI_OUT_OF_RESOURCES is error 9, hence this
  // number.
  EXPECT_NE(log().find("ERROR: Failed to load initrd: 0x8000000000000009"), std::string::npos);
}

// ---- "initrd=" files --------------------------------------------------------------

TEST_F(StubInitrd, FilesAreConcatenatedInOrderAndMeasuredOnce) {
  // 3000 + 1000 bytes make 4000, which still fits the single 4096-byte page allocated for the
  // first file. The second file must be appended there without another allocation.
  auto a = pattern(3000, 1), b = pattern(1000, 9);
  esp->add_file(u"\\a.img", a);
  esp->add_file(u"\\b.img", b);
  // One name starts with a backslash and the other does not; both are looked up from the root of
  // the volume. Options that are not "initrd=", such as quiet, are passed over.
  fw.set_load_options(u"quiet initrd=\\a.img initrd=b.img");
  SimTcg2 &tpm = fw.install_tcg2();
  // Only the difference is checked, so page allocations made before the load do not count.
  unsigned pages_before = fw.pages_calls();
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  auto both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(contents(t), both);
  EXPECT_EQ(fw.pages_calls() - pages_before, 1u) << "b.img fits into a.img's page";
  ASSERT_EQ(tpm.events.size(), 1u);
  // The measurement covers the joined bytes in one event. Measuring file by file would give a
  // different PCR value.
  EXPECT_EQ(tpm.events[0].data, both);
  EXPECT_NE(log().find("Loaded initrd from command line option\n"), std::string::npos);
  EXPECT_EQ(fw.open_files(), 0u);
}

TEST_F(StubInitrd, AGrowingBufferMovesTheEarlierFiles) {
  // 3000 bytes take one page, but the total of 9000 needs three, so the second file forces a new
  // buffer and a copy of the first 3000 bytes. A leaked first buffer would make the page count
  // below 4 instead of 3.
  auto a = pattern(3000, 1), b = pattern(6000, 9);
  esp->add_file(u"\\a.img", a);
  esp->add_file(u"\\b.img", b);
  fw.set_load_options(u"initrd=a.img initrd=b.img");
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  auto both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(contents(t), both);
  EXPECT_EQ(fw.pages_in_use(), 3u) << "the first buffer is freed";
  EXPECT_LE(t->base + t->size, 0x80000000u) << "below the soft limit";
}

TEST(StubInitrdCases, OptionScanFindsNamesAsTheFirmwareWroteThem) {
  // A doubled leading slash shrinks to one and slashes become backslashes. The option is matched
  // even inside a longer word, but only in lower case. A space ends a name while a tab does not,
  // and a name that is empty or only a slash counts as no initrd.
  struct Case {
    const char16_t *options;
    const char16_t *file;  // nullptr: no initrd
  } cases[] = {
      {u"initrd=//boot/x.img", u"\\boot\\x.img"},
      {u"xinitrd=y.img", u"\\y.img"},
      {u"initrd=\\tab\tname.img", u"\\tab\tname.img"},
      {u"root=/dev/sda initrd=", nullptr},
      {u"initrd=/ ", nullptr},
      {u"no options here", nullptr},
      {u"INITRD=y.img", nullptr},
  };
  for (const Case &c : cases) {
    SimFirmware sim;
    attach(sim);
    SimVolume &v = sim.add_volume(SimDevicePath().pci(1, 0).bytes());
    sim.set_image_path(v, u"\\EFI\\BOOT\\BOOTX64.EFI");
    sim.set_load_options(c.options);
    // Only the expected file exists. Had the stub tried any other name, the open would fail with
    // EFI_NOT_FOUND and the status check would catch it, also in the cases that expect no initrd.
    if (c.file) v.add_file(c.file, "contents");
    initrd_table *t = nullptr;
    EXPECT_EQ(stub_load_initrd(sim.loaded_image(), 0x7FFFFFFF, ~0ull, &t), EFI_SUCCESS)
        << sim_utf8(c.options);
    EXPECT_EQ(t != nullptr, c.file != nullptr) << sim_utf8(c.options);
  }
}

// Firmware that hands over a whole EFI_LOAD_OPTION: only its OptionalData
// is scanned, so a Description that mentions initrd= loads nothing.
TEST_F(StubInitrd, WrappedLoadOptionsAreScannedInTheirOptionalData) {
  // Both files exist, so scanning the description would not go unnoticed: it would load the wrong
  // text or both texts joined.
  esp->add_file(u"\\a.img", "from optional data");
  esp->add_file(u"\\d.img", "from the description");
  std::vector<uint8_t> raw = {1, 0, 0, 0, 4, 0};  // ACTIVE, FilePathListLength 4
  // Writes each character as little-endian UTF-16. The description takes 24 bytes after the 6-byte
  // header, then come 2 bytes of NUL and 4 of path list, so the optional data starts at offset 36
  // of 60.
  for (char16_t c : std::u16string(u"initrd=d.img")) raw.insert(raw.end(), {uint8_t(c), 0});
  raw.insert(raw.end(), {0, 0, 0x7F, 0xFF, 4, 0});  // NUL, end of the path list
  for (char16_t c : std::u16string(u"initrd=a.img")) raw.insert(raw.end(), {uint8_t(c), 0});
  fw.set_load_options_raw(raw);
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  EXPECT_EQ(contents(t), bytes_of("from optional data"));
}

TEST(InitrdOptionScanner, LongNamesAreCutAndTheScanResumesAfterThem) {
  std::u16string text = u"initrd=" + std::u16string(300, u'n') + u" initrd=z";
  std::vector<uint8_t> raw(text.size() * 2 + 1);  // odd offset: no alignment is assumed
  // Copies the text to an odd address, so a scanner that read it through a char16_t pointer would
  // make misaligned accesses.
  memcpy(raw.data() + 1, text.data(), text.size() * 2);
  option_value v;
  ASSERT_TRUE(next_option_value(raw.data() + 1, text.size(), 0, u"initrd=", 7, &v));
  EXPECT_EQ(v.name, 7u);
  EXPECT_EQ(v.name_units, 255u);
  // The scan resumes at 262, right behind the part that was kept and still among the n characters.
  // The 45 left over contain no option, so the next match is the real second one, with its name at
  // 7 + 300 + 1 + 7 = 315.
  EXPECT_EQ(v.resume, 7u + 255);
  ASSERT_TRUE(next_option_value(raw.data() + 1, text.size(), v.resume, u"initrd=", 7, &v));
  EXPECT_EQ(v.name, 7u + 300 + 1 + 7);
  EXPECT_EQ(v.name_units, 1u);
  // After the last name the scanner reports the end instead of finding the same option again.
  EXPECT_FALSE(next_option_value(raw.data() + 1, text.size(), v.resume, u"initrd=", 7, &v));
}

TEST_F(StubInitrd, ChunkedReadsUnlessNochunk) {
  // 5 MiB read in five calls comes to 1 MiB per call; with stub_flag_nochunk set, the whole file
  // is asked for in one call.
  esp->add_file(u"\\big.img", pattern(5 << 20, 4));
  fw.set_load_options(u"initrd=big.img");
  for (uint8_t nochunk : {0, 1}) {
    stub_flag_nochunk = nochunk;
    SimNode *n = esp->find(u"\\big.img");
    // Both rounds use the same firmware and the same file node, so the counter starts again for
    // each round.
    n->read_calls = 0;
    initrd_table *t;
    ASSERT_EQ(load(&t), EFI_SUCCESS);
    EXPECT_EQ(n->read_calls, nochunk ? 1u : 5u);
    EXPECT_EQ(t->size, 5u << 20);
  }
}

// Every failure after the scan began frees what was loaded and is returned,
// except EFI_UNSUPPORTED, which means "no initrd".
TEST(StubInitrdCases, FileFailuresFreeEarlierFiles) {
  struct Case {
    const char *what;
    // Runs after a.img and the options are in place and spoils b.img or the volume. In the
    // overflow case 5000 plus the claimed size wraps round to 4991, which would seem to fit the
    // buffer already held, so the sum itself has to be checked.
    std::function<void(SimVolume &)> setup;
    EFI_STATUS status;
    const char *message;
  } cases[] = {
      {"missing file", [](SimVolume &) {}, EFI_NOT_FOUND, "ERROR: Failed to open file: b.img\n"},
      {"read error",
       [](SimVolume &v) {
         auto &n = v.add_file(u"\\b.img", "bbbb");
         // The first read of b.img fails, by which time a.img has been read in full.
         n.fail_read_at = 1;
       },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
      {"file shorter than it says",
       [](SimVolume &v) { v.add_file(u"\\b.img", "bbbb").reported_size = 4000; }, EFI_END_OF_FILE,
       "ERROR: Failed to read file\n"},
      {"info fails",
       [](SimVolume &v) { v.add_file(u"\\b.img", "bbbb").info_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {"sizes overflow",
       [](SimVolume &v) { v.add_file(u"\\b.img", "bbbb").reported_size = ~0ull - 8; },
       EFI_BAD_BUFFER_SIZE, "ERROR: Failed to allocate memory for files\n"},
      {"volume will not open", [](SimVolume &v) { v.open_volume_status = EFI_UNSUPPORTED; },
       EFI_SUCCESS, "ERROR: Failed to open volume\n"},
  };
  for (const Case &c : cases) {
    SimFirmware sim;
    attach(sim);
    SimVolume &v = sim.add_volume(SimDevicePath().pci(1, 0).bytes());
    sim.set_image_path(v, u"\\EFI\\BOOT\\BOOTX64.EFI");
    // a.img is intact and loaded first, so in the b.img cases there are pages in use when the
    // error strikes, and the zero count below proves that they were freed.
    v.add_file(u"\\a.img", pattern(5000, 1));
    sim.set_load_options(u"initrd=a.img initrd=b.img");
    c.setup(v);
    initrd_table *t = nullptr;
    EXPECT_EQ(stub_load_initrd(sim.loaded_image(), 0x7FFFFFFF, ~0ull, &t), c.status) << c.what;
    EXPECT_EQ(t, nullptr) << c.what;
    EXPECT_EQ(sim.pages_in_use(), 0u) << c.what;
    EXPECT_EQ(sim.open_files(), 0u) << c.what;
    EXPECT_NE(console_text().find(c.message), std::string::npos) << c.what << "\n"
                                                                 << console_text();
    // A volume that cannot be opened logs its own error but ends in success, so the closing
    // "Failed to load initrd" line must be missing there.
    bool reported = console_text().find("Failed to load initrd") != std::string::npos;
    EXPECT_EQ(reported, c.status != EFI_SUCCESS) << c.what;
  }
}

TEST_F(StubInitrd, ImageDeviceWithoutFileSystemMeansNoInitrd) {
  fw.set_load_options(u"initrd=a.img");
  // The image handle stands in for a device, so looking up the file system fails before any file
  // is opened. The stub logs that, yet treats it as having no initrd and not as a failed load.
  fw.loaded_image()->DeviceHandle = fw.image_handle();  // carries no file system
  initrd_table *t;
  EXPECT_EQ(load(&t), EFI_SUCCESS);
  EXPECT_EQ(t, nullptr);
  EXPECT_NE(log().find("ERROR: Failed to handle fs_proto\n"), std::string::npos);
  EXPECT_EQ(log().find("Failed to load initrd"), std::string::npos);
}

TEST_F(StubInitrd, TextDevicePathThatNamesNoVolumeFallsBackToTheImageVolume) {
  SimDevicePathText &text = fw.install_device_path_text(false, true);
  esp->add_file(u"\\a.img", "via fallback");
  fw.set_load_options(u"initrd=a.img");
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  EXPECT_EQ(contents(t), bytes_of("via fallback"));
  EXPECT_EQ(text.calls, 1u);
  // The name goes to the converter as written, with no backslash put in front.
  EXPECT_EQ(text.texts, std::vector<std::u16string>{u"a.img"})
      << "the converter gets the name itself";
  EXPECT_EQ(fw.pool_in_use(), 1u) << "the converted path is freed";
}

TEST_F(StubInitrd, TextDevicePathNamingAnotherVolumeIsReadFromThere) {
  SimDevicePathText &text = fw.install_device_path_text(false, true);
  SimVolume &other = fw.add_volume(SimDevicePath().pci(2, 0).bytes());
  other.add_file(u"\b.img", "from the other volume");
  esp->add_file(u"\b.img", "from the image volume");
  text.paths[u"Pci(2,0)/\b.img"] = SimDevicePath().pci(2, 0).file(u"\b.img").bytes();
  fw.set_load_options(u"initrd=Pci(2,0)/\b.img");
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  EXPECT_EQ(contents(t), bytes_of("from the other volume"));
}

// The converter may answer with a file node longer than the name buffer: its
// first 255 units are the name, opened on the volume the path names.
TEST_F(StubInitrd, AConvertedFileNodeIsCutTo255Units) {
  SimDevicePathText &text = fw.install_device_path_text(false, true);
  // The backslash and 254 letters make exactly 255 units, and 45 more bring the node to 300. Only
  // the 255-unit name exists on the volume, so a name cut anywhere else would not be found.
  std::u16string kept = u"\\" + std::u16string(254, u'k');
  std::u16string node = kept + std::u16string(45, u'x');  // 300 units, then the NUL
  text.paths[u"long"] = SimDevicePath().pci(1, 0).file(node).bytes();
  esp->add_file(kept, "the first 255 units");
  fw.set_load_options(u"initrd=long");
  initrd_table *t;
  ASSERT_EQ(load(&t), EFI_SUCCESS);
  EXPECT_EQ(contents(t), bytes_of("the first 255 units"));
  EXPECT_EQ(text.texts, std::vector<std::u16string>{u"long"});
  // Exactly one open, under the cut name: the stub does not try the full name first.
  EXPECT_EQ(esp->open_names, std::vector<std::u16string>{kept});
  EXPECT_EQ(fw.pool_in_use(), 1u) << "the converted path is freed";
}

// ---- measurement -------------------------------------------------------------------

TEST_F(StubInitrd, MeasurementGoesToTheTpmFirstThenToCc) {
  std::vector<uint8_t> data = pattern(64, 5);
  uint64_t at = uint64_t(uintptr_t(data.data()));
  // The test adds one protocol at a time on the same firmware, so the order matters: first
  // neither, then CC alone, then both.
  EXPECT_EQ(tpm_measure_event_data(at, data.size(), MEASURED_LOAD_OPTIONS), EFI_UNSUPPORTED);
  EXPECT_EQ(log(), "") << "no protocol: no message";

  SimCc &cc = fw.install_cc_measurement();
  ASSERT_EQ(tpm_measure_event_data(at, data.size(), MEASURED_LOAD_OPTIONS), EFI_SUCCESS);
  ASSERT_EQ(cc.events.size(), 1u);
  EXPECT_EQ(cc.events[0].index, 3u) << "PCR 9 maps to RTMR[2], MR 3";
  // The length field 0x1A is 26: the 25 characters of the text and its NUL.
  const char tag[] = "\xED\x22\x3B\x8F\x1A\x00\x00\x00LOADED_IMAGE::LoadOptions";
  EXPECT_EQ(cc.events[0].event_data, std::vector<uint8_t>(tag, tag + sizeof tag));

  SimTcg2 &tpm = fw.install_tcg2();
  ASSERT_EQ(tpm_measure_event_data(at, data.size(), MEASURED_INITRD), EFI_SUCCESS);
  EXPECT_EQ(tpm.events.size(), 1u);
  // The count is still 1 from the call before, so the initrd event did not go to CC as well.
  EXPECT_EQ(cc.events.size(), 1u) << "with both, only the TPM";
  EXPECT_EQ(fw.pool_in_use(), 0u) << "the record is freed";

  tpm.extend_status = EFI_DEVICE_ERROR;
  // The firmware's error is handed back unchanged besides being logged. MEASURED_INITRD is the
  // event printed as 0.
  EXPECT_EQ(tpm_measure_event_data(at, data.size(), MEASURED_INITRD), EFI_DEVICE_ERROR);
  EXPECT_NE(log().find("WARNING: Failed to measure data for event 0: 0x8000000000000007\n"),
            std::string::npos);
}

TEST_F(StubInitrd, CcMappingFailureIsReported) {
  SimCc &cc = fw.install_cc_measurement();
  // The PCR has to be mapped to a measurement register before anything is extended, so when the
  // mapping fails no event may be recorded.
  cc.map_status = EFI_INVALID_PARAMETER;
  uint8_t b = 0;
  EXPECT_EQ(tpm_measure_event_data(uint64_t(uintptr_t(&b)), 1, MEASURED_INITRD),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(cc.events.empty());
  EXPECT_NE(log().find("WARNING: Failed to measure data for event 0: 0x8000000000000002\n"),
            std::string::npos);
}

// ---- Secure Boot state and memory-overwrite request ------------------------------------

const EFI_GUID SHIM_VENDOR = efi_guid("605dab50-e046-4300-abb6-3dd810dd8b23");
// Access bits without the non-volatile one. A MokSBStateRT with just these is honoured; adding
// EFI_VARIABLE_NON_VOLATILE makes the stub ignore it, and the state goes from 2 back to 3.
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST(StubInitrdCases, SecureBootStateFromTheVariables) {
  struct Case {
    const char *what;
    int secure_boot, setup_mode, moksb;  // -1: absent
    UINT32 moksb_attributes;
    EFI_STATUS fault;
    // State 3 goes with the "enabled" message and 1 with the "could not determine" error; 2 prints
    // neither.
    uint8_t state;
  } cases[] = {
      {"no SecureBoot", -1, -1, -1, 0, EFI_SUCCESS, 2},
      {"off", 0, 0, -1, 0, EFI_SUCCESS, 2},
      {"on in setup mode", 1, 1, -1, 0, EFI_SUCCESS, 2},
      {"on", 1, 0, -1, 0, EFI_SUCCESS, 3},
      {"on, no SetupMode", 1, -1, -1, 0, EFI_SUCCESS, 3},
      {"on, shim validation off", 1, 0, 1, BS_RT, EFI_SUCCESS, 2},
      {"on, planted persistent MokSBStateRT", 1, 0, 1, BS_RT | EFI_VARIABLE_NON_VOLATILE,
       EFI_SUCCESS, 3},
      {"device error", 1, 0, -1, 0, EFI_DEVICE_ERROR, 1},
  };
  for (const Case &c : cases) {
    SimFirmware sim;
    attach(sim);
    // A value of -1 leaves the variable out altogether, which is a different case from 0: a
    // missing SecureBoot counts as off, and a missing SetupMode does not stop Secure Boot from
    // counting as on.
    if (c.secure_boot >= 0)
      sim.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {uint8_t(c.secure_boot)});
    if (c.setup_mode >= 0)
      sim.put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, {uint8_t(c.setup_mode)});
    if (c.moksb >= 0)
      sim.put_variable(u"MokSBStateRT", SHIM_VENDOR, c.moksb_attributes, {uint8_t(c.moksb)});
    sim.faults.get_variable_status = c.fault;
    EXPECT_EQ(query_secure_boot_state(), c.state) << c.what;
    EXPECT_EQ(console_text().find("UEFI Secure Boot is enabled.\n") != std::string::npos,
              c.state == 3)
        << c.what;
    EXPECT_EQ(console_text().find("ERROR: Could not determine UEFI Secure Boot status.\n") !=
                  std::string::npos,
              c.state == 1)
        << c.what;
  }
}

TEST_F(StubInitrd, MemoryOverwriteIsRequestedOnlyWhereTheVariableExists) {
  // The first call finds no such variable and must not create one, since firmware without it does
  // not support the request.
  request_memory_overwrite();
  EXPECT_EQ(fw.variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID), nullptr);
  constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
  fw.put_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, NV_BS_RT, {0});
  request_memory_overwrite();
  const SimVariable *v =
      fw.variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, std::vector<uint8_t>{1});
  // The value changes from 0 to 1 while the attributes stay as they were; UEFI refuses to rewrite
  // an existing variable with different attributes.
  EXPECT_EQ(v->attributes, NV_BS_RT);
}

// ---- event-log table -------------------------------------------------------------------

using namespace event_log;
// Each pair is a hash algorithm and its digest size in bytes. The log header lists them, and an
// event's digests can only be stepped over with these sizes.
const auto TWO_BANKS = {std::pair<uint16_t, uint16_t>{SHA1, 20}, {SHA256, 32}};

struct TableView {
  uint32_t size, final_events_size;
  uint8_t version;
  std::vector<uint8_t> log;
};
// Takes the published table apart by byte offset: log size at 0, final-events size at 4, version
// at 8 and the log itself from 9 on. It also checks the memory type and the allocation size for
// each test that uses it.
TableView table_in(SimFirmware &fw) {
  auto *t = static_cast<const uint8_t *>(fw.find_config_table(TPM_EVENT_LOG_TABLE_GUID));
  // With no table the size comes back as 0xFFFFFFFF, so the caller's size check fails instead of
  // the test reading through null.
  if (!t) return {0xFFFFFFFF, 0, 0, {}};
  TableView v;
  memcpy(&v.size, t, 4);
  memcpy(&v.final_events_size, t + 4, 4);
  v.version = t[8];
  v.log.assign(t + 9, t + 9 + v.size);
  EXPECT_EQ(fw.pool_type(t), EfiACPIReclaimMemory);
  // The header's 9 bytes count as 12 when rounded up to 4-byte alignment, so the allocation is 3
  // bytes longer than header and log together.
  EXPECT_EQ(fw.pool_size(t), v.size + 12u);
  return v;
}

TEST_F(StubInitrd, CryptoAgileLogIsCopiedWithTheFinalEventsSize) {
  std::vector<uint8_t> log = log_header_event(TWO_BANKS);
  append(log, event(0, 1, TWO_BANKS, "first"));
  // The firmware reports where the last entry starts, not where the log ends. The stub has to work
  // out that entry's length from its digests and data to arrive at used.
  size_t last = log.size();
  append(log, event(9, 6, TWO_BANKS, "0123456789"));
  size_t used = log.size();
  log.resize(used + 256, 0);  // the firmware's log area goes on, unused
  auto fin = event(7, 0x800000e0, TWO_BANKS, "late");
  std::vector<uint8_t> final_table(16, 0);
  // The final-events table starts with two 64-bit fields, the version and the number of events, so
  // the count of 2 goes at offset 8 and the events follow at 16.
  final_table[8] = 2;
  append(final_table, fin);
  append(final_table, fin);

  SimTcg2 &tpm = fw.install_tcg2();
  // The two low bits stand for the TCG 1.2 and the crypto-agile log format, so both are on offer
  // and the stub should take the second.
  tpm.capability.SupportedEventLogs = 3;
  tpm.log_location = uint64_t(uintptr_t(log.data()));
  tpm.log_last_entry = tpm.log_location + last;
  fw.install_protocol(nullptr, EFI_GUID{}, nullptr);  // unrelated handle: ignored
  fw.boot_services()->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                                final_table.data());
  install_tpm_event_log();
  TableView v = table_in(fw);
  EXPECT_EQ(v.version, 2);
  EXPECT_EQ(v.size, used);
  // Only the events count here; the 16-byte header of the final-events table is not included.
  EXPECT_EQ(v.final_events_size, 2 * fin.size());
  EXPECT_EQ(v.log, std::vector<uint8_t>(log.begin(), log.begin() + used));
}

TEST(StubInitrdCases, LastEntryBelowTheLogStartLeavesNoTable) {
  std::vector<uint8_t> log = log_header_event(TWO_BANKS);
  append(log, event(9, 6, TWO_BANKS, "x"));
  SimFirmware sim;
  attach(sim);
  SimTcg2 &tpm = sim.install_tcg2();
  tpm.capability.SupportedEventLogs = 3;
  // Moving the log start forward by 16 lets the last entry lie below it while both addresses stay
  // inside the vector. Subtracting them would wrap to a huge size, so the stub has to give up and
  // leave nothing allocated.
  tpm.log_location = uint64_t(uintptr_t(log.data())) + 16;
  tpm.log_last_entry = tpm.log_location - 16;
  install_tpm_event_log();
  EXPECT_EQ(sim.find_config_table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_EQ(sim.pool_in_use(), 0u);
}

TEST_F(StubInitrd, MalformedTailsArePublishedWithoutThem) {
  // The last entry names one digest where the header lists two, and the
  // final-events table's second event an algorithm the header does not list:
  // the kernel still gets every event before them.
  std::vector<uint8_t> log = log_header_event(TWO_BANKS);
  append(log, event(0, 1, TWO_BANKS, "first"));
  size_t last = log.size();
  append(log, event(9, 6, {{SHA1, 20}}, "one digest too few"));
  auto fin = event(7, 0x800000e0, TWO_BANKS, "late");
  std::vector<uint8_t> final_table(16, 0);
  final_table[8] = 2;
  append(final_table, fin);
  append(final_table, event(9, 6, {{SHA1, 20}, {0x0C, 48}}, "x"));

  SimTcg2 &tpm = fw.install_tcg2();
  tpm.capability.SupportedEventLogs = 3;
  tpm.log_location = uint64_t(uintptr_t(log.data()));
  tpm.log_last_entry = tpm.log_location + last;
  fw.boot_services()->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                                final_table.data());
  install_tpm_event_log();
  TableView v = table_in(fw);
  EXPECT_EQ(v.version, 2);
  // The size ends where the bad entry begins, and the final-events size covers one event although
  // the table's count says 2.
  EXPECT_EQ(v.size, last);
  EXPECT_EQ(v.final_events_size, fin.size());
  EXPECT_EQ(v.log, std::vector<uint8_t>(log.begin(), log.begin() + last));
}

TEST_F(StubInitrd, Tcg12OnlyFirmwareGivesAVersion1Log) {
  std::vector<uint8_t> log(32 + 32 + 10, 0);
  // A TCG 1.2 event has a 32-byte header with its data size at offset 28. The first event is empty
  // and the second, at 32, carries 10 bytes, so the log is 32 + 32 + 10 = 74 bytes long.
  log[32 + 28] = 10;
  SimTcg2 &tpm = fw.install_tcg2();
  tpm.capability.SupportedEventLogs = 1;  // GetEventLog refuses format 2
  tpm.log12_location = uint64_t(uintptr_t(log.data()));
  tpm.log12_last_entry = tpm.log12_location + 32;
  std::vector<uint8_t> unused_final(16, 0);
  fw.boot_services()->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                                unused_final.data());
  install_tpm_event_log();
  TableView v = table_in(fw);
  EXPECT_EQ(v.version, 1);
  EXPECT_EQ(v.size, log.size());
  EXPECT_EQ(v.final_events_size, 0u);
}

TEST_F(StubInitrd, NoMeasurementProtocolNoTable) {
  install_tpm_event_log();
  EXPECT_EQ(fw.config_table_count(), 0u);
  // A machine without a TPM is nothing unusual, so the step ends without a message.
  EXPECT_EQ(log(), "");
}

TEST_F(StubInitrd, CcLogIsCopiedWhenThereIsNoTpm) {
  // One bank with a 48-byte digest: entry lengths must follow the log's own header, not a fixed
  // set of banks.
  std::vector<uint8_t> log = log_header_event({{0x0C, 48}});
  size_t last = log.size();
  append(log, event(1, 6, {{0x0C, 48}}, "tdx"));
  SimCc &cc = fw.install_cc_measurement();
  cc.log_location = uint64_t(uintptr_t(log.data()));
  cc.log_last_entry = cc.log_location + last;
  install_tpm_event_log();
  TableView v = table_in(fw);
  EXPECT_EQ(v.version, 2);
  // The vector has no spare room behind the last event, so the copy has to match it from end to
  // end.
  EXPECT_EQ(v.log, log);
}

// ---- 32-bit firmware ------------------------------------------------------------------

// HashLogExtendEvent and LoadFile through the trampoline: the 64-bit values
// travel as two words each, out-values are 4 bytes with the high half
// cleared first, and protocol members are 4 bytes apart. (Everything the
// firmware writes lies below 4 GiB, as on real 32-bit firmware.)
TEST(InitrdThirtyTwoBit, ProtocolCallsUseThe32BitLayout) {
  // MAP_32BIT keeps the block at addresses that fit one 32-bit word. Pointers from the ordinary
  // heap or stack would lose their upper half on the way to the firmware.
  void *low =
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  uint8_t *mem = static_cast<uint8_t *>(low);
  uint32_t *protocol = reinterpret_cast<uint32_t *>(mem + 0x400);  // member i at 0x2000 + i
  for (uint32_t i = 0; i < 8; i++) protocol[i] = 0x2000 + i;
  uint8_t *record = mem + 0x800;
  uint64_t *size = reinterpret_cast<uint64_t *>(mem + 0x900);
  uint32_t p = uint32_t(uintptr_t(protocol));

  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> calls;
  flow_support::reset();
  // Stands in for the 32-bit firmware: it records the function address and the first eight
  // argument words of each call, which the checks below compare word by word.
  flow_support::firmware32 = [&](uint32_t fn, const uint32_t *w) -> uint32_t {
    calls.push_back({fn, std::vector<uint32_t>(w, w + 8)});
    if (fn == 0x2000) {  // LoadFile: writes its 4-byte size
      uint32_t need = 0x4321;
      memcpy(reinterpret_cast<void *>(uintptr_t(w[3])), &need, 4);
      // A 32-bit error has its flag in bit 31. The stub must move it to bit 63, or the comparison
      // with the 64-bit EFI_BUFFER_TOO_SMALL below would fail.
      return 0x80000005u;  // EFI_BUFFER_TOO_SMALL
    }
    return 0;
  };
  firmware_is_64bit = 0;
  EXPECT_EQ(fw_measure_hash_log_extend(protocol, 0, 0x123456789ull, 0x1000000002ull, record),
            EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 0x2000u + 2);
  // The flags, the address and the length are 64-bit and go low word first: 0x123456789 becomes
  // 0x23456789 and 0x1, and 0x1000000002 becomes 0x2 and 0x10. With the two pointers that makes
  // exactly eight words.
  const std::vector<uint32_t> words = {p,   0,   0,    0x23456789,
                                       0x1, 0x2, 0x10, uint32_t(uintptr_t(record))};
  EXPECT_EQ(calls[0].second, words);

  *size = 0xFFFFFFFF00000000ull;
  EXPECT_EQ(fw_load_file(protocol, record, size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, 0x2000u);
  const std::vector<uint32_t> lf_words = {
      p, uint32_t(uintptr_t(record)), 0, uint32_t(uintptr_t(size)), 0, 0, 0, 0};
  EXPECT_EQ(calls[1].second, lf_words);
  EXPECT_EQ(*size, 0x4321u) << "the high half is cleared before the call";

  // The file protocol starts with a UINT64 Revision: Open, Read and GetInfo
  // are 4-byte members from offset 8 on; OpenMode and Attributes are UINT64.
  uint8_t *file = mem + 0xA00;
  // Starting at offset 8 puts Open at 0x4000, Read, the fourth member, at 0x4003 and GetInfo, the
  // eighth, at 0x4007. Offsets that ignored the Revision field would pick other numbers.
  for (uint32_t i = 0; i < 10; i++) {
    uint32_t fn = 0x4000 + i;
    memcpy(file + 8 + 4 * i, &fn, 4);
  }
  auto *handle = reinterpret_cast<void **>(mem + 0xB00);
  uint32_t f = uint32_t(uintptr_t(file)), r = uint32_t(uintptr_t(record));
  uint32_t h = uint32_t(uintptr_t(handle)), sz = uint32_t(uintptr_t(size));
  calls.clear();
  fw_file_open(file, handle, reinterpret_cast<const char16_t *>(record), EFI_FILE_MODE_READ, 0);
  fw_file_read(file, size, record);
  fw_file_get_info(file, &EFI_FILE_INFO_ID, size, record);
  // GetEventLog(format, EFI_PHYSICAL_ADDRESS *location, *last, BOOLEAN *truncated).
  fw_measure_get_event_log(protocol, 2, size, size + 1, record);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].first, 0x4000u);
  // Mode 1 and attributes 0 take two words each, giving 1, 0, 0, 0 after the three pointers.
  EXPECT_EQ(calls[0].second, (std::vector<uint32_t>{f, h, r, 1, 0, 0, 0, 0}));
  EXPECT_EQ(calls[1].first, 0x4003u);
  EXPECT_EQ(calls[1].second, (std::vector<uint32_t>{f, sz, r, 0, 0, 0, 0, 0}));
  EXPECT_EQ(calls[2].first, 0x4007u);
  EXPECT_EQ(calls[2].second[2], sz);
  EXPECT_EQ(calls[3].first, 0x2001u);
  // The second out-value is one uint64_t further on, hence sz + 8; the pointers themselves take
  // one word each.
  EXPECT_EQ(calls[3].second, (std::vector<uint32_t>{p, 2, sz, sz + 8, r, 0, 0, 0}));

  // ConvertTextToDevicePath returns a pointer, not a status: an address with
  // bit 31 set must come back as that address.
  flow_support::firmware32 = [&](uint32_t fn, const uint32_t *) -> uint32_t {
    // Treated as a status, this value would have bit 31 moved to bit 63 and come back as a
    // different address.
    return fn == 0x2001 ? 0x80001000u : 0;
  };
  EXPECT_EQ(uintptr_t(fw_text_to_device_path(protocol, u"x")), 0x80001000u);
  // The mode and the firmware hook are global, so both are put back for the tests that follow, and
  // before the memory they refer to is unmapped.
  firmware_is_64bit = 1;
  flow_support::reset();
  munmap(low, 8192);
}

}  // namespace
