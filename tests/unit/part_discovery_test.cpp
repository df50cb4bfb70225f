// GPT discovery over synthetic disks on the simulated firmware: which copy
// of the table is used, what a damaged header or array gives, and that the
// partition found is opened through its own path.
#include <gtest/gtest.h>

#include "src/boot/device-path-util.h"
#include "src/boot/file-util.h"
#include "src/boot/part-discovery.h"
#include "tests/unit/gpt_disk.h"
#include "tests/unit/stub_core_fixture.h"

namespace {

// Every ReadBlocks of the disk under test, for checks of what was read.
struct ReadRecord {
  EFI_LBA lba;
  UINTN size;
};
// build() empties this after adding the disk, so a test sees the reads made since then, in the
// order they were issued.
std::vector<ReadRecord> g_reads;
EFI_STATUS(EFIAPI *g_real_read)(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *);
EFI_STATUS EFIAPI recording_read(EFI_BLOCK_IO_PROTOCOL *This, UINT32 id, EFI_LBA lba, UINTN size,
                                 VOID *buf) {
  // Noted before the call is passed on, so a read that fails is listed too; the cases with an
  // unreadable block count on that.
  g_reads.push_back({lba, size});
  return g_real_read(This, id, lba, size, buf);
}

constexpr uint64_t DISK_BLOCKS = 2048;
const GptPart ESP = {ESP_PARTITION_TYPE_GUID, TEST_ESP_UUID, 64, 1023};
const GptPart ROOT = {TEST_LINUX_TYPE, TEST_ROOT_UUID, 1024, 2000};

class PartDiscoveryTest : public StubCoreTest {
 protected:
  SimBlockDevice *disk = nullptr;
  SimVolume *esp = nullptr;
  EFI_HANDLE stub_device = nullptr;

  // The partition number of the entry with uuid in the primary array.
  static UINT32 number_of(GptDisk &d, const EFI_GUID &uuid) {
    // The geometry comes from d and not from the header on the disk, so a header that a test has
    // already spoilt does not mislead the search. Index 0 is partition number 1.
    for (UINT32 i = 0; i < d.n_entries; i++) {
      GptPartitionEntry e;
      memcpy(&e, d.entries(2) + (size_t)i * d.entry_size, sizeof(e));
      if (e.UniquePartitionGUID == uuid) return i + 1;
    }
    // Reached when a test builds a disk without this partition, such as {ESP} alone. The path
    // still gets a number, so build() can add both volumes whatever the table holds.
    return 99;
  }

  // The disk at pci(1,0) (below `outer` when given), the ESP with a
  // marker file, the stub's partition beside it.
  void build(GptDisk d, const std::vector<uint8_t> &outer = {}) {
    SimDevicePath base = SimDevicePath().pci(1, 0);
    if (!outer.empty())
      base.node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, outer.data(), outer.size());
    disk = &fw.add_block_device(base.bytes(), d.bytes, d.block);
    g_reads.clear();
    // The original must be saved before the hook goes in; the other way round recording_read would
    // call itself without end.
    g_real_read = disk->iface.proto.ReadBlocks;
    disk->iface.proto.ReadBlocks = recording_read;

    SimDevicePath esp_path = base;
    // These values must equal what discovery takes from the table, because the ESP is opened by
    // its path. For {ROOT, ESP} they are number 2, start 64, size 1023 - 64 + 1 = 960 and
    // TEST_ESP_UUID.
    esp_path.hard_drive(number_of(d, ESP.uuid), ESP.first, ESP.last - ESP.first + 1, ESP.uuid);
    esp = &fw.add_volume(esp_path.bytes());
    fw.add_block_device(esp_path.bytes(), {}, d.block, esp->handle);
    esp->add_file(u"\\marker", "esp");

    SimDevicePath root_path = base;
    root_path.hard_drive(number_of(d, ROOT.uuid), ROOT.first, ROOT.last - ROOT.first + 1,
                         ROOT.uuid);
    SimVolume &root = fw.add_volume(root_path.bytes());
    fw.add_block_device(root_path.bytes(), {}, d.block, root.handle);
    // Discovery starts from ROOT, whose volume has no \marker, so reading that file proves that
    // another partition was opened.
    stub_device = root.handle;
  }

  // partition_open from the stub's partition; on success the ESP's
  // marker must be readable through the directory returned.
  EFI_STATUS open_esp() {
    EFI_FILE_PROTOCOL *dir = nullptr;
    EFI_STATUS err = partition_open(&ESP_PARTITION_TYPE_GUID, stub_device, &dir);
    if (err == EFI_SUCCESS) {
      char *data = nullptr;
      size_t size = 0;
      // EXPECT rather than ASSERT: the function returns a value, and dir must be closed even when
      // the read fails.
      EXPECT_EQ(file_read(dir, u"\\marker", &data, &size), EFI_SUCCESS);
      EXPECT_EQ(std::string(data ? data : "", size), "esp");
      pool_free(data);
      dir->Close(dir);
    }
    // Checked on success and on failure, so the tests with a damaged table also cover the release
    // of buffers on the error paths.
    EXPECT_EQ(fw.pages_in_use(), 0u) << "GPT buffers leaked";
    EXPECT_EQ(fw.open_files(), 0u);
    return err;
  }

  // A header is told from an entry array by its size alone: one block against the 16384 bytes of
  // the default array. An array that fits in one block would be counted as a header.
  std::vector<EFI_LBA> header_lbas() const {
    std::vector<EFI_LBA> v;
    for (auto &r : g_reads)
      if (r.size == disk->media.BlockSize) v.push_back(r.lba);
    return v;
  }
};

TEST_F(PartDiscoveryTest, FindsTheEspOfTheStubsDiskFromAnotherPartition) {
  build(make_gpt_disk(DISK_BLOCKS, {ROOT, ESP}));
  // Set after build(), so that allocations made while setting up the disk are not counted against
  // open_esp().
  mark_pool();
  EXPECT_EQ(open_esp(), EFI_SUCCESS);
  expect_no_leak();
  // Primary header, then its 128 x 128-byte array (32 blocks) at LBA 2.
  ASSERT_EQ(g_reads.size(), 2u);
  EXPECT_EQ(g_reads[0].lba, 1u);
  EXPECT_EQ(g_reads[1].lba, 2u);
  EXPECT_EQ(g_reads[1].size, 16384u);
}

TEST_F(PartDiscoveryTest, ReplacesTheLastOfTwoHardDriveNodes) {
  // A disk that itself lies in a partition of an outer disk.
  HARDDRIVE_DEVICE_PATH outer{};
  outer.PartitionNumber = 7;
  outer.PartitionStart = 4096;
  outer.MBRType = 2;
  outer.SignatureType = 2;
  // node() is given type and subtype separately, so the payload starts after the 4-byte node
  // header.
  std::vector<uint8_t> payload((uint8_t *)&outer + 4, (uint8_t *)&outer + sizeof(outer));
  // The stub's path is now pci, outer node 7, ROOT, and the ESP's is pci, outer node 7, ESP.
  // Replacing the first hard-drive node instead would give a path that no handle has.
  build(make_gpt_disk(DISK_BLOCKS, {ESP, ROOT}), payload);
  EXPECT_EQ(open_esp(), EFI_SUCCESS);
}

// Which copies are read, and the outcome, for damage to the primary copy.
struct CopyCase {
  const char *name;
  // Edits to d reach the device when the test copies d.bytes back; a read fault is set on b
  // directly.
  void (*damage)(GptDisk &d, SimBlockDevice &b);
  EFI_STATUS expected;
  std::vector<EFI_LBA> headers_read;
};

class GptCopyTest : public PartDiscoveryTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(GptCopyTest, FallsBackToBackupCopiesOnlyAfterReadAndCrcErrors) {
  const CopyCase &c = GetParam();
  SCOPED_TRACE(c.name);
  GptDisk d = make_gpt_disk(DISK_BLOCKS, {ROOT, ESP});
  // Built from the intact image: the partition paths are taken from its entries, and the damage
  // function needs the device to exist.
  build(d);
  c.damage(d, *disk);
  disk->data = d.bytes;
  EXPECT_EQ(open_esp(), c.expected);
  EXPECT_EQ(header_lbas(), c.headers_read);
}

constexpr uint64_t LAST = DISK_BLOCKS - 1;
INSTANTIATE_TEST_SUITE_P(
    Copies, GptCopyTest,
    ::testing::Values(CopyCase{"primary header unreadable: AlternateLBA unknown, last block used",
                               [](GptDisk &, SimBlockDevice &b) { b.fail_read_lba = 1; },
                               EFI_SUCCESS,
                               {1, LAST}},
                      CopyCase{"primary header CRC wrong: an invalid header ends the search",
                               [](GptDisk &d, SimBlockDevice &) { d.header(1)->HeaderCRC32 ^= 1; },
                               EFI_NOT_FOUND,
                               {1}},
                      CopyCase{"primary array CRC wrong: backup at AlternateLBA",
                               [](GptDisk &d, SimBlockDevice &) { d.entries(2)[200] ^= 1; },
                               EFI_SUCCESS,
                               {1, LAST}},
                      CopyCase{"both arrays damaged, AlternateLBA is the last block: no third try",
                               [](GptDisk &d, SimBlockDevice &) {
                                 // Byte 200 is byte 72 of the second entry, inside its name. Type,
                                 // GUID and range stay right, so only the array's CRC gives the
                                 // damage away, while the header itself remains valid.
                                 d.entries(2)[200] ^= 1;
                                 // The backup array is found through the backup header's own
                                 // PartitionEntryLBA, since it does not lie at LBA 2.
                                 d.entries(d.header(d.last_lba())->PartitionEntryLBA)[200] ^= 1;
                               },
                               EFI_CRC_ERROR,
                               {1, LAST}},
                      CopyCase{"AlternateLBA unreadable: the last block is tried third",
                               [](GptDisk &d, SimBlockDevice &) {
                                 d.entries(2)[200] ^= 1;
                                 d.header(1)->AlternateLBA = UINT64_MAX / 2;  // beyond the disk
                                 // Without a matching CRC the header would count as invalid and
                                 // the search would end after block 1, as in the second case.
                                 d.reseal(1);
                               },
                               EFI_SUCCESS,
                               {1, UINT64_MAX / 2, LAST}},
                      CopyCase{"primary array beyond the disk: read error, backup used",
                               [](GptDisk &d, SimBlockDevice &) {
                                 // The failed array read is missing from the expected list because
                                 // header_lbas() keeps reads of one block only. AlternateLBA is
                                 // untouched, so block 2047 comes next.
                                 d.header(1)->PartitionEntryLBA = UINT64_MAX - 1;
                                 d.reseal(1);
                               },
                               EFI_SUCCESS,
                               {1, LAST}}));

// Headers that must be refused, each with a correct CRC so that only the
// field under test is wrong.
struct HeaderCase {
  const char *name;
  void (*edit)(GptHeader *h);
};

class GptHeaderTest : public PartDiscoveryTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(GptHeaderTest, InvalidHeaderIsNotFoundWithoutReadingEntries) {
  SCOPED_TRACE(GetParam().name);
  // The table does hold an ESP, so EFI_NOT_FOUND must come from the refused header; the single
  // read shows that the array was not asked for.
  GptDisk d = make_gpt_disk(DISK_BLOCKS, {ESP});
  GetParam().edit(d.header(1));
  d.reseal(1);
  build(d);
  HARDDRIVE_DEVICE_PATH node{};
  EFI_LBA alt = 0;
  EXPECT_EQ(try_gpt(&ESP_PARTITION_TYPE_GUID, &disk->iface.proto, 1, &alt, &node), EFI_NOT_FOUND);
  EXPECT_EQ(g_reads.size(), 1u);
  EXPECT_EQ(fw.pages_in_use(), 0u);
}

// Sizes 91 and 513 lie one byte outside the range 92 to 512. An entry size of 2^31 times 128
// entries is 2^38, which is 0 in 32 bits, so a product of that width would look harmless.
INSTANTIATE_TEST_SUITE_P(
    Headers, GptHeaderTest,
    ::testing::Values(
        HeaderCase{"signature", [](GptHeader *h) { h->Signature[0] = 'X'; }},
        HeaderCase{"HeaderSize 91", [](GptHeader *h) { h->HeaderSize = 91; }},
        HeaderCase{"HeaderSize 513", [](GptHeader *h) { h->HeaderSize = 513; }},
        HeaderCase{"HeaderSize huge", [](GptHeader *h) { h->HeaderSize = 0xFFFFFFFF; }},
        HeaderCase{"revision", [](GptHeader *h) { h->Revision = 0x00010001; }},
        HeaderCase{"MyLBA", [](GptHeader *h) { h->MyLBA = 2; }},
        HeaderCase{"entry size 0", [](GptHeader *h) { h->SizeOfPartitionEntry = 0; }},
        HeaderCase{"entry size 100", [](GptHeader *h) { h->SizeOfPartitionEntry = 100; }},
        HeaderCase{"entry size 8192", [](GptHeader *h) { h->SizeOfPartitionEntry = 8192; }},
        HeaderCase{"entry size 2^31", [](GptHeader *h) { h->SizeOfPartitionEntry = 1u << 31; }},
        HeaderCase{"0 entries", [](GptHeader *h) { h->NumberOfPartitionEntries = 0; }},
        HeaderCase{"1025 entries", [](GptHeader *h) { h->NumberOfPartitionEntries = 1025; }}));

TEST_F(PartDiscoveryTest, HeaderCrcCoversHeaderSizeAndIsRestored) {
  // A 512-byte header: the CRC covers all of it, so a byte past 92 counts.
  GptDisk d = make_gpt_disk(DISK_BLOCKS, {ESP});
  d.header(1)->HeaderSize = 512;
  d.reseal(1);
  GptHeader *h = d.header(1);
  // The checksum treats its own field as zero, and verify_gpt works on the caller's buffer, so the
  // old value must be back in place afterwards.
  uint32_t crc = h->HeaderCRC32;
  EXPECT_TRUE(verify_gpt(h, 1));
  EXPECT_EQ(h->HeaderCRC32, crc);
  // Block 1 starts at byte 512, so this is header byte 300. h points into the same bytes and sees
  // the change.
  d.bytes[512 + 300] ^= 0x40;
  EXPECT_FALSE(verify_gpt(h, 1));
  EXPECT_FALSE(verify_gpt(d.header(1), 1 + 1)) << "MyLBA must match the block read";
}

TEST_F(PartDiscoveryTest, WalksEntriesInOrderAndSkipsBackwardsRanges) {
  // The type matches, so only the range check (last block 499 before first block 500) keeps entry
  // 2 from being returned.
  const GptPart backwards = {ESP_PARTITION_TYPE_GUID, TEST_ROOT_UUID, 500, 499};
  // A later match with a valid range: entry 3 must win over this entry 4.
  const GptPart second_esp = {ESP_PARTITION_TYPE_GUID, TEST_ROOT_UUID, 1500, 1599};
  GptDisk d = make_gpt_disk(DISK_BLOCKS, {ROOT, backwards, ESP, second_esp});
  build(d);
  HARDDRIVE_DEVICE_PATH node{};
  ASSERT_EQ(try_gpt(&ESP_PARTITION_TYPE_GUID, &disk->iface.proto, 1, nullptr, &node), EFI_SUCCESS);
  EXPECT_EQ(node.Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node.Header.SubType, MEDIA_HARDDRIVE_DP);
  EXPECT_EQ(device_path_node_length(&node.Header), 42u);
  EXPECT_EQ(node.PartitionNumber, 3u);
  EXPECT_EQ(node.PartitionStart, 64u);
  EXPECT_EQ(node.PartitionSize, 960u);
  EXPECT_EQ(memcmp(node.Signature, &TEST_ESP_UUID, 16), 0);
  EXPECT_EQ(node.MBRType, 2);
  EXPECT_EQ(node.SignatureType, 2);

  // Only the data is swapped. try_gpt works on the block protocol alone, so the paths made by
  // build() no longer matter.
  GptDisk none = make_gpt_disk(DISK_BLOCKS, {ROOT, backwards});
  disk->data = none.bytes;
  EXPECT_EQ(try_gpt(&ESP_PARTITION_TYPE_GUID, &disk->iface.proto, 1, nullptr, &node),
            EFI_NOT_FOUND);
}

TEST_F(PartDiscoveryTest, ValidTableWithoutEspStopsAfterFirstCopy) {
  build(make_gpt_disk(DISK_BLOCKS, {ROOT}));
  // A sound table that lacks the type is an answer and not an error, so the backup in block 2047
  // is left unread.
  EXPECT_EQ(open_esp(), EFI_NOT_FOUND);
  EXPECT_EQ(header_lbas(), std::vector<EFI_LBA>{1});
}

TEST_F(PartDiscoveryTest, EntryArrayReadIsRoundedButCrcCoversOnlyTheEntries) {
  // 5 entries of 128 bytes: 1024 bytes read, the CRC over 640 of them,
  // so junk after the last entry does not matter.
  GptDisk d = make_gpt_disk(DISK_BLOCKS, {ESP}, 5, 128);
  // Written after the CRC was computed and not resealed, so a checksum over all 1024 bytes would
  // fail.
  memset(d.entries(2) + 640, 0xEE, 384);
  build(d);
  EXPECT_EQ(open_esp(), EFI_SUCCESS);
  ASSERT_EQ(g_reads.size(), 2u);
  EXPECT_EQ(g_reads[1].size, 1024u);

  // Entries of 256 bytes are walked with that stride.
  GptDisk wide = make_gpt_disk(DISK_BLOCKS, {ROOT, ESP}, 4, 256);
  disk->data = wide.bytes;
  HARDDRIVE_DEVICE_PATH node{};
  ASSERT_EQ(try_gpt(&ESP_PARTITION_TYPE_GUID, &disk->iface.proto, 1, nullptr, &node), EFI_SUCCESS);
  EXPECT_EQ(node.PartitionNumber, 2u);
}

TEST_F(PartDiscoveryTest, DiskWithLargeBlocks) {
  // 4 KiB blocks: the header is read as one whole block.
  GptDisk d =
      make_gpt_disk(512, {GptPart{ESP_PARTITION_TYPE_GUID, TEST_ESP_UUID, 8, 100}}, 128, 128, 4096);
  // The partition has its own range, 8 to 100, because the ESP constant ends at block 1023, beyond
  // this disk's 512 blocks.
  build(d);
  HARDDRIVE_DEVICE_PATH node{};
  EXPECT_EQ(try_gpt(&ESP_PARTITION_TYPE_GUID, &disk->iface.proto, 1, nullptr, &node), EFI_SUCCESS);
  EXPECT_EQ(node.PartitionStart, 8u);
}

TEST_F(PartDiscoveryTest, UnusableMediaIsNotFoundWithoutReading) {
  struct {
    const char *name;
    void (*edit)(EFI_BLOCK_IO_MEDIA *m);
  } cases[] = {
      {"no media", [](EFI_BLOCK_IO_MEDIA *m) { m->MediaPresent = FALSE; }},
      {"logical partition", [](EFI_BLOCK_IO_MEDIA *m) { m->LogicalPartition = TRUE; }},
      {"LastBlock 1", [](EFI_BLOCK_IO_MEDIA *m) { m->LastBlock = 1; }},
  };
  build(make_gpt_disk(DISK_BLOCKS, {ESP}));
  // Restored before each case, so that a case has only its own defect.
  EFI_BLOCK_IO_MEDIA good = disk->media;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    disk->media = good;
    c.edit(&disk->media);
    g_reads.clear();
    EXPECT_EQ(open_esp(), EFI_NOT_FOUND);
    EXPECT_TRUE(g_reads.empty());
  }
}

TEST_F(PartDiscoveryTest, DeviceWithoutPartitionNodeIsNotFound) {
  build(make_gpt_disk(DISK_BLOCKS, {ESP}));
  stub_device = disk->handle;  // the whole disk: no hard-drive node
  EXPECT_EQ(open_esp(), EFI_NOT_FOUND);
  EXPECT_TRUE(g_reads.empty());
  // A null device is a caller's mistake and asserts, unlike the missing node above, which returns
  // a status.
  EXPECT_ASSERTION(partition_open(&ESP_PARTITION_TYPE_GUID, nullptr, nullptr), "device");
}

TEST_F(PartDiscoveryTest, AlignedPagesKeepOnlyTheAlignedRange) {
  // 64 KiB is 16 pages, so a plain request for 3 pages gives no such alignment.
  PageAllocation p = xmalloc_aligned_pages(3, 64 * 1024);
  EXPECT_EQ(p.addr % (64 * 1024), 0u);
  EXPECT_EQ(p.n_pages, 3u);
  EXPECT_EQ(fw.pages_in_use(), 3u) << "head and tail pages must be given back";
  EXPECT_TRUE(fw.is_pages(p.addr, 3));
  page_allocation_free(&p);
  EXPECT_EQ(fw.bad_frees(), 0u);
  // 12288 is a multiple of the page size but not a power of two.
  EXPECT_ASSERTION(xmalloc_aligned_pages(1, 3 * 4096), "ISPOWEROF2(alignment)");
}

}  // namespace
