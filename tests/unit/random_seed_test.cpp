// The random-seed refresh on the simulated firmware: the seeds written to
// the ESP file and installed as the table, checked against the derivation
// rebuilt here and hashed by hashlib, the cases where nothing may be written,
// and the messages for a damaged seed file or failing firmware.
#include <gtest/gtest.h>

#include "efi/velmorn-guids.h"
#include "src/boot/part-discovery.h"
#include "src/boot/random-seed.h"
#include "src/fundamental/sha256-fundamental.h"
#include "tests/unit/gpt_disk.h"
#include "tests/unit/hashlib_reference.h"
#include "tests/unit/stub_core_fixture.h"

namespace {

// Appends x low byte first on any host, so 0x1234 becomes 34 12 and six zero bytes.
void put_u64(std::vector<uint8_t> &v, uint64_t x) {
  for (int i = 0; i < 8; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
void put(std::vector<uint8_t> &v, const void *p, size_t n) {
  v.insert(v.end(), (const uint8_t *)p, (const uint8_t *)p + n);
}

// The hash input as the refresh must build it; absent sources are given
// as std::nullopt and contribute their zero length only.
struct Reference {
  // Tests fill this struct by position: previous table, RNG bytes, token, file, counter, time. The
  // first four share one type, so swapping two of them still compiles and only shows up as a wrong
  // hash.
  std::optional<std::vector<uint8_t>> previous, rng, token, file;
  std::optional<uint64_t> counter;  // the counter after the call (0 when it failed)
  std::optional<EFI_TIME> time;

  // Each source goes in as a 64-bit length followed by its bytes. Moving a byte from one source to
  // its neighbour therefore changes the hash, even though the joined bytes would be the same.
  std::vector<uint8_t> digest() const {
    std::vector<uint8_t> in;
    // The label has 33 characters, so its terminating NUL stays out of the hash.
    put(in, "velmorn-boot random seed label v1", 33);
    for (auto *src : {&previous, &rng, &token, &file}) {
      put_u64(in, *src ? (*src)->size() : 0);
      // An absent source and a present but empty one give the same input: eight zero bytes of
      // length and no data.
      if (*src) put(in, (*src)->data(), (*src)->size());
    }
    // The counter keeps its length of 8 even when it could not be read, and only its value drops
    // to 0. The time differs: without it the length itself is 0 and no bytes follow.
    put_u64(in, 8);
    put_u64(in, counter.value_or(0));
    put_u64(in, time ? 16 : 0);
    // EFI_TIME is hashed as its raw 16 bytes, padding fields included.
    if (time) put(in, &*time, 16);
    return hashlib_sha256(in);
  }
  // Hashes the 32-byte digest plus one suffix byte, 33 bytes in all. The suffix is 0 for the file
  // and 1 for the table, so the two seeds differ although they share every source.
  std::vector<uint8_t> seed(uint8_t suffix) const {
    std::vector<uint8_t> h = digest();
    h.push_back(suffix);
    return hashlib_sha256(h);
  }
};

// Makes recognisable test bytes: pattern(3, 0x10) is 10 17 1E. The step of 7 is odd, so values
// repeat only after 256 bytes, and a shifted or truncated copy does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(start + i * 7);
  return v;
}

// Catches what the refresh frees: the previous table must be wiped first.
std::vector<uint8_t> g_freed_previous;
// These are globals because FreePool is a plain function pointer and carries no context to the
// hook. SetUp clears the pointer and the captured bytes for each test.
void *g_previous = nullptr;
size_t g_previous_size = 0;
EFI_STATUS(EFIAPI *g_real_free_pool)(VOID *);
// Copies the watched block before passing the call on, since its contents can't be read once it is
// freed. The test for a null p keeps a free of null from matching while no table is being watched.
EFI_STATUS EFIAPI watching_free_pool(VOID *p) {
  if (p && p == g_previous) g_freed_previous.assign((uint8_t *)p, (uint8_t *)p + g_previous_size);
  return g_real_free_pool(p);
}

// The members are public because the setup lambdas of the no-write cases, which are not part of
// the class, change the fixture through them.
class RandomSeedTest : public StubCoreTest {
 public:
  SimFirmware &sim() { return fw; }
  SimVolume *esp = nullptr;
  SimNode *seed_file = nullptr;
  // The file's contents before the refresh. They serve as the file source of the expected hash, as
  // the size the file must keep, and as what an untouched file must still hold.
  std::vector<uint8_t> old_seed;

  void SetUp() override {
    StubCoreTest::SetUp();
    SimDevicePath base = SimDevicePath().pci(2, 0);
    GptDisk d = make_gpt_disk(2048, {{ESP_PARTITION_TYPE_GUID, TEST_ESP_UUID, 64, 1023}});
    fw.add_block_device(base.bytes(), d.bytes);
    SimDevicePath esp_path = base;
    // The device path has to describe the same partition as the GPT entry: blocks 64 to 1023
    // inclusive are 1023 - 64 + 1 = 960 blocks.
    esp_path.hard_drive(1, 64, 960, TEST_ESP_UUID);
    esp = &fw.add_volume(esp_path.bytes());
    // The partition's block device goes on the volume's own handle, so file system and block
    // access are found on one handle.
    fw.add_block_device(esp_path.bytes(), {}, 512, esp->handle);
    fw.set_image_path(*esp, u"\\EFI\\BOOT\\BOOTX64.EFI");
    // At 100 bytes the default file is longer than a 32-byte seed, which lets expect_refreshed
    // check the zeroed remainder too.
    set_seed_file(pattern(100, 0x40));
    fw.monotonic_count = 0x1234;
    g_previous = nullptr;
    g_freed_previous.clear();
    // The real function must be saved before the hook replaces it, or the hook would end up
    // calling itself.
    g_real_free_pool = BS->FreePool;
    BS->FreePool = watching_free_pool;
  }

  // Call this again before a second refresh in the same test: it brings old_seed back in step with
  // the file, which the first refresh has rewritten.
  void set_seed_file(const std::vector<uint8_t> &bytes) {
    old_seed = bytes;
    seed_file = &esp->add_file(u"\\loader\\random-seed", bytes);
    seed_file->data = bytes;
  }
  void set_token(const std::vector<uint8_t> &t) {
    fw.put_variable(
        u"LoaderSystemToken", LOADER_VENDOR_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        t);
  }
  // An earlier loader's table in pool, as the firmware would keep it.
  RandomSeedTable *install_previous(const std::vector<uint8_t> &seed) {
    // The table is a 4-byte size field followed by the seed, so a 40-byte seed takes 44 bytes.
    auto *t = (RandomSeedTable *)xmalloc(4 + seed.size());
    t->size = (uint32_t)seed.size();
    memcpy(t->seed, seed.data(), seed.size());
    EXPECT_EQ(BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, t), EFI_SUCCESS);
    // From here on the free hook watches this block, size field included.
    g_previous = t;
    g_previous_size = 4 + seed.size();
    return t;
  }

  // The pool mark is taken here, after the test's own setup, so an installed previous table is
  // part of the baseline. The checks after the call hold for refreshes that stop early as well as
  // for complete ones: no file left open, no pages held, no bad free.
  void refresh() {
    mark_pool();
    refresh_random_seed(fw.loaded_image());
    EXPECT_EQ(fw.open_files(), 0u);
    EXPECT_EQ(fw.pages_in_use(), 0u);
    EXPECT_EQ(fw.bad_frees(), 0u);
  }
  const RandomSeedTable *table() const {
    return (const RandomSeedTable *)fw.find_config_table(RANDOM_SEED_TABLE_GUID);
  }
  // Looks the file up again by path and accepts a missing one, which the case without a seed file
  // needs. It also demands that no table is installed, so a test with a previous table has to
  // compare by hand.
  bool untouched() const {
    SimNode *n = esp->find(u"\\loader\\random-seed");
    return (!n || n->data == old_seed) && table() == nullptr;
  }
  // The file and table as a refresh over ref must leave them.
  void expect_refreshed(const Reference &ref) {
    std::vector<uint8_t> file_seed = ref.seed(0x00), table_seed = ref.seed(0x01);
    // A failed ASSERT returns from this helper only, and the calling test runs on. An empty result
    // from hashlib stops here, before it is compared with anything.
    ASSERT_EQ(file_seed.size(), 32u) << "python3 hashlib not available";
    ASSERT_EQ(seed_file->data.size(), old_seed.size()) << "the file keeps its size";
    EXPECT_EQ(std::vector<uint8_t>(seed_file->data.begin(), seed_file->data.begin() + 32),
              file_seed);
    // Everything after the new seed must be zero, which for the default file means bytes 32 to 99.
    // A 32-byte file leaves nothing to check.
    for (size_t i = 32; i < seed_file->data.size(); i++)
      ASSERT_EQ(seed_file->data[i], 0) << "byte " << i;
    const RandomSeedTable *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 32u);
    EXPECT_EQ(std::vector<uint8_t>(t->seed, t->seed + 32), table_seed);
    // This memory type is kept after boot services end, so the operating system can still read the
    // seed.
    EXPECT_EQ(fw.pool_type(t), EfiACPIReclaimMemory);
  }
};

TEST_F(RandomSeedTest, AllSourcesDeriveFileAndTableSeeds) {
  // The previous table is longer than 32 bytes on purpose: all 40 bytes must reach the hash, not
  // just a seed's worth.
  std::vector<uint8_t> previous = pattern(40, 0x10), rng = pattern(32, 0x80),
                       token = pattern(32, 0x20);
  install_previous(previous);
  fw.install_rng().pattern = rng;
  set_token(token);
  refresh();
  expect_refreshed({previous, rng, token, old_seed, 0x1234, fw.time});
  // The earlier table went only after the new one was in: wiped, then freed.
  EXPECT_EQ(fw.pool_in_use(), pool_at_start) << "new table kept, previous table freed";
  // 4 bytes of size field plus 40 of seed: the wipe has to cover the whole table.
  ASSERT_EQ(g_freed_previous.size(), 44u);
  EXPECT_EQ(g_freed_previous, std::vector<uint8_t>(44, 0));
  EXPECT_EQ(console(), "");
}

TEST_F(RandomSeedTest, SourcesThatMayBeMissing) {
  // A 32-byte token alone is enough without firmware entropy; time and
  // counter failures change the hash only by their zero lengths.
  set_token(pattern(32, 1));
  fw.faults.get_time_status = EFI_UNSUPPORTED;
  // 32 bytes is the smallest file accepted; the no-write cases show 31 being refused.
  set_seed_file(pattern(32, 9));
  refresh();
  expect_refreshed({std::nullopt, std::nullopt, pattern(32, 1), old_seed, 0x1234, std::nullopt});
  EXPECT_EQ(console(), "");
}

TEST_F(RandomSeedTest, ShortPreviousTableWithRngToleratesMissingTokenAndCounter) {
  // A 31-byte table is too short to count as firmware seeding, yet it is still hashed once the RNG
  // has delivered.
  std::vector<uint8_t> previous = pattern(31, 3), rng = pattern(32, 5);
  install_previous(previous);
  fw.install_rng().pattern = rng;
  // With RNG data a failing counter is tolerated and hashed as 0. Without firmware entropy the
  // same failure stops the refresh, as the last no-write case shows.
  fw.faults.monotonic_count_status = EFI_DEVICE_ERROR;
  refresh();
  expect_refreshed({previous, rng, std::nullopt, old_seed, std::nullopt, fw.time});
}

TEST_F(RandomSeedTest, ShortPreviousTableWithoutRngIsNotFirmwareSeeding) {
  // 31 bytes are one short of a seed: without an RNG or a token the
  // refresh has nothing to go on and writes nothing.
  std::vector<uint8_t> previous = pattern(31, 3);
  RandomSeedTable *prev = install_previous(previous);
  refresh();
  // untouched() can't be used here because it expects no table, while the previous one must still
  // be installed and intact.
  EXPECT_EQ(seed_file->data, old_seed);
  EXPECT_EQ(table(), prev);
  EXPECT_EQ(prev->size, 31u);
  EXPECT_EQ(std::vector<uint8_t>(prev->seed, prev->seed + 31), previous);
  EXPECT_EQ(console(), "");
}

TEST_F(RandomSeedTest, FirmwareSeededByPreviousTableAlone) {
  std::vector<uint8_t> previous = pattern(32, 3);
  install_previous(previous);
  set_token(pattern(5, 1));  // short, but the table is enough
  refresh();
  expect_refreshed({previous, std::nullopt, pattern(5, 1), old_seed, 0x1234, fw.time});
}

// One way to prevent the write. setup is a plain function pointer, so its lambdas can't capture
// and get everything through the fixture; it runs after SetUp and before the refresh.
struct NoWriteCase {
  const char *name;
  void (*setup)(RandomSeedTest &);
  const char *message;  // nullptr: silent
};

class RandomSeedNoWriteTest : public RandomSeedTest,
                              public ::testing::WithParamInterface<NoWriteCase> {};

TEST_P(RandomSeedNoWriteTest, FileAndTablesStayAsTheyWere) {
  const NoWriteCase &c = GetParam();
  c.setup(*this);
  refresh();
  EXPECT_TRUE(untouched());
  EXPECT_EQ(fw.pool_in_use(), pool_at_start);
  std::string text = console();
  if (c.message)
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  else
    EXPECT_EQ(text, "");
}

// Most cases first set a 32-byte token, which is enough for a refresh by itself. The one thing
// changed after that is then the only reason left for writing nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RandomSeedNoWriteTest,
    ::testing::Values(NoWriteCase{"LoaderFeatures bit 6",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    // 0x40 in the first of eight little-endian bytes is bit 6.
                                    t.sim().put_variable(u"LoaderFeatures", LOADER_VENDOR_GUID,
                                                         EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                         {0x40, 0, 0, 0, 0, 0, 0, 0});
                                  },
                                  nullptr},
                      NoWriteCase{"no device handle",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.sim().loaded_image()->DeviceHandle = nullptr;
                                  },
                                  nullptr},
                      NoWriteCase{"no seed file",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.esp->root->children.clear();
                                  },
                                  nullptr},
                      NoWriteCase{"write-protected ESP",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.esp->read_only = true;
                                  },
                                  nullptr},
                      NoWriteCase{"no firmware entropy and a 31-byte token",
                                  [](RandomSeedTest &t) { t.set_token(pattern(31, 1)); }, nullptr},
                      NoWriteCase{"no firmware entropy and no token", [](RandomSeedTest &) {},
                                  nullptr},
                      NoWriteCase{"Secure Boot without firmware entropy",
                                  [](RandomSeedTest &t) {
                                    // The same token suffices when Secure Boot is off, so this
                                    // case shows that turning it on makes firmware entropy a
                                    // requirement.
                                    t.set_token(pattern(32, 1));
                                    t.sim().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                                                         EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
                                  },
                                  nullptr},
                      NoWriteCase{"empty token", [](RandomSeedTest &t) { t.set_token({}); },
                                  "System token too short, ignoring."},
                      NoWriteCase{"token unreadable",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.sim().faults.get_variable_status = EFI_DEVICE_ERROR;
                                  },
                                  "Failed to read LoaderSystemToken EFI variable: Device error"},
                      NoWriteCase{"seed file of 31 bytes",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.set_seed_file(pattern(31, 0));
                                  },
                                  "Random seed file is too short."},
                      NoWriteCase{"seed file of 32769 bytes",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    // 32769 is one byte more than 32 KiB.
                                    t.set_seed_file(pattern(32769, 0));
                                  },
                                  "Random seed file is too large."},
                      NoWriteCase{"short read",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.seed_file->short_read = 50;
                                  },
                                  "Short read on random seed file."},
                      NoWriteCase{"read error",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.seed_file->fail_read_at = 1;
                                  },
                                  "Failed to read random seed file: Device error"},
                      NoWriteCase{"file info",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.seed_file->info_status = EFI_DEVICE_ERROR;
                                  },
                                  "Failed to get file info for random seed: Device error"},
                      NoWriteCase{"open error",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.seed_file->open_status = EFI_ACCESS_DENIED;
                                  },
                                  "Failed to open random seed file: Access denied"},
                      NoWriteCase{"no monotonic counter without firmware entropy",
                                  [](RandomSeedTest &t) {
                                    t.set_token(pattern(32, 1));
                                    t.sim().faults.monotonic_count_status = EFI_DEVICE_ERROR;
                                  },
                                  "Failed to acquire UEFI monotonic counter: Device error"}));

TEST_F(RandomSeedTest, LoaderFeaturesOfAnotherLengthDoesNotStopTheRefresh) {
  set_token(pattern(32, 1));
  // The same bit is set as in the no-write case, but in four bytes instead of eight, so the value
  // must be ignored.
  fw.put_variable(u"LoaderFeatures", LOADER_VENDOR_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  {0x40, 0, 0, 0});
  refresh();
  expect_refreshed({std::nullopt, std::nullopt, pattern(32, 1), old_seed, 0x1234, fw.time});
}

TEST_F(RandomSeedTest, FailingRngWarnsInYellowAndTheTokenCarriesOn) {
  fw.install_rng().status = EFI_DEVICE_ERROR;
  set_token(pattern(32, 1));
  refresh();
  expect_refreshed({std::nullopt, std::nullopt, pattern(32, 1), old_seed, 0x1234, fw.time});
  bool yellow = false;
  // console() returns text without colours, so the runs are searched for one that has both the
  // message and attribute 0x0E, yellow on black.
  for (const SimTextRun &r : fw.con_out.runs())
    if (r.attribute == 0x0E &&
        sim_utf8(r.text).find("Failed to acquire RNG data, proceeding without: Device error") !=
            std::string::npos)
      yellow = true;
  EXPECT_TRUE(yellow) << console();

  // EFI_NOT_READY is an RNG that has nothing yet: no message.
  fw.con_out.clear_record();
  fw.install_rng().status = EFI_NOT_READY;
  // The file must be reset first: the earlier refresh already changed it, and the final comparison
  // with old_seed would pass even if the second refresh did nothing.
  set_seed_file(pattern(64, 2));
  refresh();
  EXPECT_EQ(console(), "");
  EXPECT_NE(seed_file->data, old_seed);
}

TEST_F(RandomSeedTest, TableInstallFailureKeepsTheNewFileAndThePreviousTable) {
  std::vector<uint8_t> previous = pattern(32, 3);
  RandomSeedTable *prev = install_previous(previous);
  // Set only after install_previous, which uses the same firmware call and expects it to succeed.
  fw.faults.install_config_table_status = EFI_OUT_OF_RESOURCES;
  refresh();
  EXPECT_NE(console().find("Failed to install EFI table for random seed: Out of resources"),
            std::string::npos)
      << console();
  Reference ref{previous, std::nullopt, std::nullopt, old_seed, 0x1234, fw.time};
  // The file is written before the table is installed, so it already holds the new seed when the
  // installation fails.
  EXPECT_EQ(std::vector<uint8_t>(seed_file->data.begin(), seed_file->data.begin() + 32),
            ref.seed(0));
  EXPECT_EQ(table(), prev);
  EXPECT_EQ(std::vector<uint8_t>(prev->seed, prev->seed + 32), previous);
  EXPECT_EQ(fw.pool_in_use(), pool_at_start) << "the uninstalled table is freed";
}

TEST_F(RandomSeedTest, OversizedPreviousTableIsNeitherReadNorDestroyed) {
  // A size field of 4 GiB must not send the hash or the wipe through memory.
  RandomSeedTable *prev = install_previous(pattern(32, 3));
  // The block really holds 36 bytes. The expected hash below treats this table as absent, with
  // length zero.
  prev->size = 0xFFFFFFF0;
  set_token(pattern(32, 1));
  refresh();
  expect_refreshed({std::nullopt, std::nullopt, pattern(32, 1), old_seed, 0x1234, fw.time});
  // The new table has replaced this one, but with a size that can't be trusted the old block must
  // stay allocated.
  EXPECT_TRUE(fw.is_pool(prev));
  prev->size = 32;
}

TEST_F(RandomSeedTest, AssertsOnMissingArguments) {
  EXPECT_ASSERTION(refresh_random_seed(nullptr), "loaded_image");
  // Cleared between the checks so that each one starts without the assertion state of the one
  // before.
  assertion_active = false;
  EXPECT_ASSERTION(process_random_seed(nullptr), "root_dir");
  assertion_active = false;
  EXPECT_ASSERTION(sha256_process_bytes("x", 1, nullptr), "ctx");
}

}  // namespace
