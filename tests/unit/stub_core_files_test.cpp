// Volumes, directories and whole-file reads on the simulated firmware's file
// system, with its short reads, read errors and allocation limits.
#include <gtest/gtest.h>

#include "src/boot/file-util.h"
#include "tests/unit/stub_core_fixture.h"

namespace {

class FilesTest : public StubCoreTest {
 protected:
  SimVolume *vol = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;

  void SetUp() override {
    StubCoreTest::SetUp();
    vol = &fw.add_volume(SimDevicePath().pci(1, 0).bytes());
    ASSERT_EQ(open_volume(vol->handle, &root), EFI_SUCCESS);
    ASSERT_NE(root, nullptr);
    mark_pool();
  }
  void TearDown() override {
    if (root) root->Close(root);
    EXPECT_EQ(fw.open_files(), 0u);
    StubCoreTest::TearDown();
  }

  struct Read {
    EFI_STATUS err;
    std::vector<uint8_t> block;  // the whole pool block, terminator included
    size_t size;
  };
  Read read(const char16_t *name) {
    char *data = nullptr;
    size_t size = SIZE_MAX;
    EFI_STATUS err = file_read(root, name, &data, &size);
    Read r{err, {}, size};
    if (err == EFI_SUCCESS) {
      EXPECT_TRUE(fw.is_pool(data));
      size_t block = fw.pool_.at(data).size;
      r.block.assign((uint8_t *)data, (uint8_t *)data + block);
      pool_free(data);
    }
    EXPECT_EQ(fw.open_files(), 1u) << "only the root stays open";
    expect_no_leak();
    return r;
  }
};

TEST_F(FilesTest, OpenVolume) {
  EFI_FILE_PROTOCOL *f = (EFI_FILE_PROTOCOL *)0x1234;
  EFI_HANDLE plain = fw.install_device_path(nullptr, SimDevicePath().pci(2, 0).bytes());
  EXPECT_NE(open_volume(plain, &f), EFI_SUCCESS);
  EXPECT_EQ(f, (EFI_FILE_PROTOCOL *)0x1234);

  vol->open_volume_status = EFI_MEDIA_CHANGED;
  EXPECT_EQ(open_volume(vol->handle, &f), EFI_MEDIA_CHANGED);
  EXPECT_EQ(f, (EFI_FILE_PROTOCOL *)0x1234);

  EXPECT_ASSERTION(open_volume(vol->handle, nullptr), "ret_file");
}

TEST_F(FilesTest, SmallFilesEndInZeroBytes) {
  vol->add_file(u"\\empty", "");
  vol->add_file(u"\\three", "abc");
  vol->add_file(u"\\four", "abcd");

  // An empty file: two zero bytes and no Read at all.
  Read r = read(u"\\empty");
  ASSERT_EQ(r.err, EFI_SUCCESS);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.block, std::vector<uint8_t>({0, 0}));
  EXPECT_EQ(vol->find(u"\\empty")->read_calls, 0u);

  // An odd size gets a third zero byte so that CHAR16 text ends whole.
  r = read(u"\\three");
  ASSERT_EQ(r.err, EFI_SUCCESS);
  EXPECT_EQ(r.size, 3u);
  EXPECT_EQ(r.block, std::vector<uint8_t>({'a', 'b', 'c', 0, 0, 0}));

  r = read(u"\\four");
  ASSERT_EQ(r.err, EFI_SUCCESS);
  EXPECT_EQ(r.block, std::vector<uint8_t>({'a', 'b', 'c', 'd', 0, 0}));
}

TEST_F(FilesTest, LargeFileIsReadInMebibyteChunks) {
  std::vector<uint8_t> big(5 * 512 * 1024);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 7 + i / 4096);
  vol->add_file(u"\\big", big);

  Read r = read(u"\\big");
  ASSERT_EQ(r.err, EFI_SUCCESS);
  EXPECT_EQ(r.size, big.size());
  EXPECT_EQ(vol->find(u"\\big")->read_calls, 3u);  // 1 MiB, 1 MiB, 0.5 MiB
  ASSERT_EQ(r.block.size(), big.size() + 2);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), r.block.begin()));
}

TEST_F(FilesTest, ShortReads) {
  // The firmware hands out 100 bytes a call: the reading goes on.
  std::string text(250, 'x');
  vol->add_file(u"\\chunky", text).short_read = 100;
  Read r = read(u"\\chunky");
  ASSERT_EQ(r.err, EFI_SUCCESS);
  EXPECT_EQ(r.size, 250u);
  EXPECT_EQ(vol->find(u"\\chunky")->read_calls, 3u);

  // The file is shorter than its FileSize: the zero bytes go right
  // after the 4 bytes that came, not after FileSize bytes.
  vol->add_file(u"\\shrunk", "abcd").reported_size = 11;
  r = read(u"\\shrunk");
  ASSERT_EQ(r.err, EFI_SUCCESS);
  EXPECT_EQ(r.size, 4u);
  ASSERT_EQ(r.block.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(r.block.begin(), r.block.begin() + 7),
            std::vector<uint8_t>({'a', 'b', 'c', 'd', 0, 0, 0}));
}

TEST_F(FilesTest, SizeLimits) {
  // One byte above 16 GiB: refused before any allocation or Read. (The
  // allocation limit keeps a regression from taking 16 GiB of memory.)
  fw.faults.max_allocation = 64 * 1024 * 1024;
  SimNode &huge = vol->add_file(u"\\huge", "x");
  huge.reported_size = FILE_READ_MAX_SIZE + 1;
  unsigned pool_calls = fw.pool_calls();
  EXPECT_EQ(read(u"\\huge").err, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(huge.read_calls, 0u);
  // Only the info record was allocated.
  EXPECT_EQ(fw.pool_calls(), pool_calls + 1);

  // Exactly 16 GiB passes the check but not the allocation: the caller
  // gets EFI_OUT_OF_RESOURCES to skip the file, and the boot goes on.
  huge.reported_size = FILE_READ_MAX_SIZE;
  EXPECT_EQ(read(u"\\huge").err, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(huge.read_calls, 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(FilesTest, FailuresCloseTheFile) {
  struct Case {
    const char *what;
    void (*fault)(SimNode &);
    EFI_STATUS expected;
  } cases[] = {
      {"open fails", [](SimNode &n) { n.open_status = EFI_ACCESS_DENIED; }, EFI_ACCESS_DENIED},
      {"info fails", [](SimNode &n) { n.info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR},
      {"first read fails", [](SimNode &n) { n.fail_read_at = 1; }, EFI_DEVICE_ERROR},
      {"second read fails",
       [](SimNode &n) {
         n.short_read = 2;
         n.fail_read_at = 2;
         n.fail_read_status = EFI_VOLUME_CORRUPTED;
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) {
    std::u16string name = u"\\" + sim_utf16(c.what);
    c.fault(vol->add_file(name, "contents"));
    EXPECT_EQ(read(name.c_str()).err, c.expected) << c.what;
  }
  EXPECT_EQ(read(u"\\missing").err, EFI_NOT_FOUND);
}

TEST_F(FilesTest, ArgumentChecks) {
  char *data;
  EXPECT_ASSERTION(file_read(nullptr, u"x", &data, nullptr), "dir");
}

TEST_F(FilesTest, OpenDirectory) {
  vol->add_file(u"\\loader\\addons\\a.addon.efi", "x");
  vol->add_file(u"\\loader\\file", "x");

  EFI_FILE_PROTOCOL *dir = nullptr;
  ASSERT_EQ(open_directory(root, u"\\loader\\addons", &dir), EFI_SUCCESS);
  EXPECT_EQ(fw.open_files(), 2u);
  dir->Close(dir);

  // A regular file is not a directory, and is closed again.
  dir = nullptr;
  EXPECT_EQ(open_directory(root, u"\\loader\\file", &dir), EFI_LOAD_ERROR);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(open_directory(root, u"\\nothere", &dir), EFI_NOT_FOUND);
  EXPECT_EQ(fw.open_files(), 1u);
  expect_no_leak();

  EXPECT_ASSERTION(open_directory(nullptr, u"\\loader", &dir), "root");
}

// One root for every reader of a run, and a directory found missing is not
// looked for again; one that exists is opened afresh each time.
TEST_F(FilesTest, ImageVolumeOpensOnceAndRemembersWhatIsMissing) {
  fw.set_image_path(*vol, u"\\EFI\\BOOT\\BOOTX64.EFI");
  vol->add_dir(u"\\loader\\credentials");
  unsigned volume_calls = vol->open_volume_calls;
  ImageVolume v = image_volume(fw.loaded_image());

  EFI_FILE_PROTOCOL *r1 = nullptr, *r2 = nullptr, *dir = nullptr;
  ASSERT_EQ(image_volume_root(&v, &r1), EFI_SUCCESS);
  ASSERT_EQ(image_volume_root(&v, &r2), EFI_SUCCESS);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(vol->open_volume_calls, volume_calls + 1);

  const CHAR16 *extra = image_extra_dir(&v);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(sim_utf8(extra), "\\EFI\\BOOT\\BOOTX64.EFI.extra.d");
  EXPECT_EQ(image_extra_dir(&v), extra);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(image_volume_open_directory(&v, extra, &dir), EFI_NOT_FOUND);
  EXPECT_EQ(vol->opens_of(extra), 1u);

  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(image_volume_open_directory(&v, u"\\loader\\credentials", &dir), EFI_SUCCESS);
    dir->Close(dir);
  }
  EXPECT_EQ(vol->opens_of(u"\\loader\\credentials"), 2u);

  image_volume_close(&v);
  image_volume_close(&v);
  EXPECT_EQ(fw.open_files(), 1u) << "only the fixture's root stays open";
  expect_no_leak();
  // Closed, it starts over: the root and the directory are asked for again.
  EXPECT_EQ(image_volume_open_directory(&v, u"\\EFI\\BOOT\\BOOTX64.EFI.extra.d", &dir),
            EFI_NOT_FOUND);
  EXPECT_EQ(vol->open_volume_calls, volume_calls + 2);
  image_volume_close(&v);
}

// The root's refusal is every later caller's answer, without a second try.
TEST_F(FilesTest, ImageVolumeKeepsTheRootsRefusal) {
  fw.set_image_path(*vol, u"\\EFI\\BOOT\\BOOTX64.EFI");
  vol->open_volume_status = EFI_MEDIA_CHANGED;
  unsigned volume_calls = vol->open_volume_calls;
  ImageVolume v = image_volume(fw.loaded_image());
  EFI_FILE_PROTOCOL *r = nullptr;
  EXPECT_EQ(image_volume_root(&v, &r), EFI_MEDIA_CHANGED);
  EXPECT_EQ(image_volume_root(&v, &r), EFI_MEDIA_CHANGED);
  EXPECT_EQ(image_volume_open_directory(&v, u"\\loader", &r), EFI_MEDIA_CHANGED);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(vol->open_volume_calls, volume_calls + 1);
  image_volume_close(&v);
  expect_no_leak();
}

TEST_F(FilesTest, ReaddirListsAndEnds) {
  vol->add_dir(u"\\empty");
  std::u16string long_name(300, u'n');
  vol->add_file(u"\\full\\short.cred", "x");
  vol->add_file(u"\\full\\" + long_name, "y");

  EFI_FILE_PROTOCOL *dir;
  EFI_FILE_INFO *info = nullptr;
  size_t info_size = 0;

  // An empty directory ends at once, with the buffer given back.
  ASSERT_EQ(open_directory(root, u"\\empty", &dir), EFI_SUCCESS);
  EXPECT_EQ(readdir(dir, &info, &info_size), EFI_SUCCESS);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(info_size, 0u);
  dir->Close(dir);
  expect_no_leak();

  // A name too long for 592 bytes comes after one regrowth.
  ASSERT_EQ(open_directory(root, u"\\full", &dir), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (;;) {
    ASSERT_EQ(readdir(dir, &info, &info_size), EFI_SUCCESS);
    if (!info) break;
    names.push_back(info->FileName);
    EXPECT_GE(info_size, FILE_INFO_BUFFER_SIZE);
  }
  dir->Close(dir);
  EXPECT_EQ(info_size, 0u);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), long_name), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"short.cred"), names.end());
  expect_no_leak();
}

TEST_F(FilesTest, FileInfoRegrows) {
  std::u16string long_name(400, u'q');
  vol->add_file(u"\\" + long_name, "data!");
  EFI_FILE_PROTOCOL *f;
  ASSERT_EQ(root->Open(root, &f, (u"\\" + long_name).c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(get_file_info(f, &info), EFI_SUCCESS);
  EXPECT_EQ(info->FileSize, 5u);
  EXPECT_EQ(std::u16string(info->FileName), long_name);
  pool_free(info);

  vol->find(u"\\" + long_name)->info_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(get_file_info(f, &info), EFI_DEVICE_ERROR);
  f->Close(f);
  expect_no_leak();
}

}  // namespace
