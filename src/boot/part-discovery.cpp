// GPT partition discovery: from a device's path to the disk below it, the
// GPT read and checked block by block (primary, AlternateLBA, last block),
// and the matching partition's file system opened through its own path.
#include "src/boot/part-discovery.h"

#include "src/boot/device-path-util.h"
#include "src/boot/file-util.h"

namespace {

// Turns one device handle into the root directory of a partition on the same disk. partition_open
// picks the hard-drive node out of the device's path, find_partition removes it to reach the whole
// disk, and try_gpt reads one copy of the table and describes the matching entry as a new
// hard-drive node. That node is what travels back up: partition_open puts it in the old one's
// place and lets the firmware find the handle. No state outlives a call.
constexpr uint8_t GPT_SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr size_t GPT_SECTOR = 512;

constexpr bool is_power_of_two(UINTN x) { return x != 0 && (x & (x - 1)) == 0; }
#define ISPOWEROF2(x) is_power_of_two(x)

// Bytes one header read asks for: 512, or a whole block on disks with larger
// blocks (ReadBlocks takes whole blocks only and the page holds up to 4 KiB).
size_t header_read_size(const EFI_BLOCK_IO_MEDIA *media) {
  // A block size of 2048 or 4096 is returned as it is; 520 or 8192 falls back to 512, which
  // ReadBlocks on such a disk answers with an error status.
  uint32_t bs = media->BlockSize;
  if (bs > GPT_SECTOR && bs <= EFI_PAGE_SIZE && bs % GPT_SECTOR == 0) return bs;
  return GPT_SECTOR;
}

size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Page allocations are only 4 KiB aligned, so a stricter alignment is met by asking for more pages
// and giving back those on either side of the aligned run. The result records just the n_pages
// kept, so the surplus has to be returned here.
PageAllocation xmalloc_aligned_pages(size_t n_pages, size_t alignment) {
  EFI_ALLOCATE_TYPE type = AllocateMaxAddress;
  EFI_MEMORY_TYPE memory_type = EfiLoaderData;
  if (alignment <= EFI_PAGE_SIZE) {
    if (alignment > 1) ASSERT(ISPOWEROF2(alignment));
    EFI_PHYSICAL_ADDRESS aligned = UINT64_MAX;
    ASSERT(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
    return PageAllocation{aligned, n_pages};
  }
  ASSERT(ISPOWEROF2(alignment));

  size_t extra = alignment / EFI_PAGE_SIZE;
  size_t total_pages = n_pages;
  ASSERT(INC_SAFE(&total_pages, extra));
  EFI_PHYSICAL_ADDRESS addr = UINT64_MAX;
  ASSERT(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

  // For one page at 16 KiB alignment five pages are allocated. An address of 0x5000 rounds up to
  // 0x8000, so three pages in front and one behind, at 0x9000, are freed.
  EFI_PHYSICAL_ADDRESS aligned = (addr + alignment - 1) & ~((EFI_PHYSICAL_ADDRESS)alignment - 1);
  size_t unaligned_pages = (size_t)((aligned - addr) / EFI_PAGE_SIZE);
  if (unaligned_pages > 0) ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
  unaligned_pages = total_pages - unaligned_pages - n_pages;
  if (unaligned_pages > 0) {
    addr = aligned + (EFI_PHYSICAL_ADDRESS)n_pages * EFI_PAGE_SIZE;
    ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
  }
  return PageAllocation{aligned, n_pages};
}

bool verify_gpt(GptHeader *h, EFI_LBA lba) {
  ASSERT(h);

  if (efi_memcmp(h->Signature, GPT_SIGNATURE, sizeof(GPT_SIGNATURE)) != 0) return false;
  // Must come before the checksum, which runs over HeaderSize bytes: an unchecked size could read
  // past the 512 bytes that h has to hold.
  if (h->HeaderSize < GPT_HEADER_MIN_SIZE || h->HeaderSize > GPT_HEADER_MAX_SIZE) return false;
  if (h->Revision != GPT_HEADER_REVISION) return false;

  uint32_t stored = h->HeaderCRC32, crc = 0;
  // The stored checksum was computed with this field as zero, so it is cleared first and put back
  // before the result is judged.
  h->HeaderCRC32 = 0;
  EFI_STATUS err = BS->CalculateCrc32(h, h->HeaderSize, &crc);
  h->HeaderCRC32 = stored;
  if (err != EFI_SUCCESS || crc != stored) return false;

  if (h->MyLBA != lba) return false;
  // An entry size of 0 would pass the multiple test but has no fields to walk.
  if (h->SizeOfPartitionEntry == 0 || h->SizeOfPartitionEntry % 128 != 0 ||
      h->SizeOfPartitionEntry > GPT_MAX_ENTRY_SIZE)
    return false;
  if (h->NumberOfPartitionEntries == 0 || h->NumberOfPartitionEntries > GPT_MAX_ENTRIES)
    return false;
  return true;
}

EFI_STATUS try_gpt(const EFI_GUID *type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba,
                   EFI_LBA *ret_alternate_lba, HARDDRIVE_DEVICE_PATH *ret_node) {
  ASSERT(type);
  ASSERT(block_io);
  ASSERT(block_io->Media);
  ASSERT(ret_node);

  EFI_BLOCK_IO_MEDIA *media = block_io->Media;
  PageAllocation header_pages = xmalloc_aligned_pages(1, media->IoAlign);
  // Starts empty because out frees both allocations, even when the header read failed and no entry
  // array was allocated.
  PageAllocation entry_pages{};
  EFI_STATUS err;
  GptHeader *h = (GptHeader *)(uintptr_t)header_pages.addr;
  size_t read_size = header_read_size(media);

  err = block_io->ReadBlocks(block_io, media->MediaId, lba, read_size, h);
  if (err != EFI_SUCCESS) goto out;

  if (ret_alternate_lba) *ret_alternate_lba = h->AlternateLBA;

  if (!verify_gpt(h, lba)) {
    err = EFI_NOT_FOUND;
    goto out;
  }

  {
    // verify_gpt bounds both factors: at most 1024 x 4096 bytes.
    size_t array_bytes = (size_t)h->NumberOfPartitionEntries * h->SizeOfPartitionEntry;
    // ReadBlocks takes whole blocks while the checksum covers only the array, so both sizes are
    // kept: three entries of 128 bytes are 384 bytes to check but 512 to read.
    size_t array_read = align_up(array_bytes, read_size);
    entry_pages = xmalloc_aligned_pages(EFI_SIZE_TO_PAGES(array_read), media->IoAlign);
    const uint8_t *entries = (const uint8_t *)(uintptr_t)entry_pages.addr;

    err = block_io->ReadBlocks(block_io, media->MediaId, h->PartitionEntryLBA, array_read,
                               (void *)entries);
    if (err != EFI_SUCCESS) goto out;

    uint32_t crc = 0;
    err = BS->CalculateCrc32(entries, array_bytes, &crc);
    if (err != EFI_SUCCESS || crc != h->PartitionEntryArrayCRC32) {
      err = EFI_CRC_ERROR;
      goto out;
    }

    err = EFI_NOT_FOUND;
    for (uint32_t i = 0; i < h->NumberOfPartitionEntries; i++) {
      GptPartitionEntry entry;
      // The stride is the header's entry size, not the size of the struct, which holds just the
      // leading fields: with 256-byte entries, entry 2 starts at byte 512.
      efi_memcpy(&entry, entries + (size_t)i * h->SizeOfPartitionEntry, sizeof(entry));
      if (!efi_guid_equal(&entry.PartitionTypeGUID, type)) continue;
      if (entry.EndingLBA < entry.StartingLBA) continue;

      HARDDRIVE_DEVICE_PATH node{};
      node.Header.Type = MEDIA_DEVICE_PATH;
      node.Header.SubType = MEDIA_HARDDRIVE_DP;
      node.Header.Length[0] = (UINT8)sizeof(HARDDRIVE_DEVICE_PATH);
      node.Header.Length[1] = 0;
      // Numbers count from 1, so entry 0 is partition 1. These fields have to agree with the node
      // the firmware built for the partition, or the lookup in partition_open cannot match it.
      node.PartitionNumber = i + 1;
      node.PartitionStart = entry.StartingLBA;
      // EndingLBA is inclusive: blocks 2048 to 4095 make a size of 2048. The check above keeps the
      // difference from wrapping.
      node.PartitionSize = entry.EndingLBA - entry.StartingLBA + 1;
      efi_memcpy(node.Signature, &entry.UniquePartitionGUID, sizeof(node.Signature));
      node.MBRType = 2;        // GPT
      node.SignatureType = 2;  // GUID
      *ret_node = node;
      err = EFI_SUCCESS;
      break;
    }
  }

out:
  page_allocation_free(&header_pages);
  page_allocation_free(&entry_pages);
  return err;
}

namespace {

// The last hard-drive node before the end of the path, or NULL. A node
// shorter than its header ends the walk: the firmware's path is damaged.
const EFI_DEVICE_PATH *last_hard_drive_node(const EFI_DEVICE_PATH *path) {
  const EFI_DEVICE_PATH *found = nullptr;
  for (const EFI_DEVICE_PATH *n = path; !device_path_is_end(n);) {
    size_t len = device_path_node_length(n);
    // A length of 0 would visit the same node for ever, and 1 to 3 would step into the middle of
    // one.
    if (len < 4) return nullptr;
    if (n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_HARDDRIVE_DP) found = n;
    n = (const EFI_DEVICE_PATH *)((const uint8_t *)n + len);
  }
  return found;
}

EFI_STATUS find_partition(const EFI_GUID *type, const EFI_DEVICE_PATH *path,
                          const EFI_DEVICE_PATH *hd_node, HARDDRIVE_DEVICE_PATH *ret_node) {
  // hd_node must point into path. LocateDevicePath moves remaining forward, so disk_path keeps the
  // start for pool_free.
  EFI_DEVICE_PATH *disk_path = device_path_replace_node(path, hd_node, nullptr);
  EFI_DEVICE_PATH *remaining = disk_path;
  EFI_HANDLE disk_handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  EFI_STATUS err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk_handle);
  if (err != EFI_SUCCESS) goto out;

  (void)BS->ConnectController(disk_handle, nullptr, nullptr, TRUE);

  err = BS->HandleProtocol(disk_handle, &EFI_BLOCK_IO_PROTOCOL_GUID, (void **)&block_io);
  if (err != EFI_SUCCESS) goto out;
  ASSERT(block_io);
  ASSERT(block_io->Media);

  // Turns away a drive without media, a handle that is itself a partition, and a disk that ends at
  // or before block 1, where the primary header sits.
  if (!block_io->Media->MediaPresent || block_io->Media->LogicalPartition ||
      block_io->Media->LastBlock <= 1) {
    err = EFI_NOT_FOUND;
    goto out;
  }

  {
    EFI_LBA alternate = 0;
    const EFI_LBA last = block_io->Media->LastBlock;
    err = try_gpt(type, block_io, 1, &alternate, ret_node);
    if (err == EFI_SUCCESS || err == EFI_NOT_FOUND) goto out;
    if (alternate != 0) {
      err = try_gpt(type, block_io, alternate, nullptr, ret_node);
      if (err == EFI_SUCCESS || err == EFI_NOT_FOUND) goto out;
    }
    // Skipped when the alternate header was in the last block, as that copy has just been tried.
    if (last != alternate) err = try_gpt(type, block_io, last, nullptr, ret_node);
  }

out:
  pool_free(disk_path);
  return err;
}

}  // namespace

EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device,
                          EFI_FILE_PROTOCOL **ret_root_dir) {
  ASSERT(type);
  ASSERT(device);
  ASSERT(ret_root_dir);

  EFI_DEVICE_PATH *path = nullptr;
  EFI_STATUS err = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&path);
  if (err != EFI_SUCCESS) return err;
  ASSERT(path);

  const EFI_DEVICE_PATH *hd_node = last_hard_drive_node(path);
  if (!hd_node) return EFI_NOT_FOUND;

  HARDDRIVE_DEVICE_PATH node;
  err = find_partition(type, path, hd_node, &node);
  if (err != EFI_SUCCESS) return err;

  EFI_DEVICE_PATH *part_path = device_path_replace_node(path, hd_node, &node.Header);
  EFI_DEVICE_PATH *remaining = part_path;
  EFI_HANDLE part_handle = nullptr;
  err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &part_handle);
  if (err == EFI_SUCCESS) err = open_volume(part_handle, ret_root_dir);
  pool_free(part_path);
  return err;
}
