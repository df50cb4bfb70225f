// The GPT reader over arbitrary disk bytes, the way partition_open walks the
// copies (LBA 1, its AlternateLBA, the last block). The first input byte
// chooses whether the CRCs of the primary and backup copies are made right
// (so the walk gets past them) and the media's IoAlign; the rest is the disk.
// Beyond staying inside the buffers: a partition found must be the entry the
// disk really holds, and every page taken is given back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "src/boot/part-discovery.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

uint32_t crc32(const void *data, size_t n) {
  const uint8_t *p = (const uint8_t *)data;
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & -(c & 1));
  }
  return ~c;
}

EFI_STATUS EFIAPI fuzz_crc32(const VOID *data, UINTN size, UINT32 *out) {
  if (!data || !out || size == 0) return EFI_INVALID_PARAMETER;
  *out = crc32(data, size);
  return EFI_SUCCESS;
}

// Page allocations: each a block of its own; partial frees must stay inside one.
struct PageBlock {
  void *mem;
  size_t pages, live;
};
std::map<uintptr_t, PageBlock> g_blocks;
size_t g_live_pages;

EFI_STATUS EFIAPI fuzz_allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN n,
                                      EFI_PHYSICAL_ADDRESS *addr) {
  if (n == 0 || n > 4096) abort();  // the reader must never ask for more than 16 MiB
  void *m = aligned_alloc(4096, n * 4096);
  memset(m, 0xA5, n * 4096);
  g_blocks[(uintptr_t)m] = {m, n, n};
  g_live_pages += n;
  *addr = (uintptr_t)m;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fuzz_free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN n) {
  auto it = g_blocks.upper_bound((uintptr_t)addr);
  if (it == g_blocks.begin()) abort();
  --it;
  PageBlock &b = it->second;
  if (addr + n * 4096 > it->first + b.pages * 4096 || n > b.live) abort();
  b.live -= n;
  g_live_pages -= n;
  if (b.live == 0) {
    free(b.mem);
    g_blocks.erase(it);
  }
  return EFI_SUCCESS;
}

struct Disk {
  EFI_BLOCK_IO_PROTOCOL proto;
  EFI_BLOCK_IO_MEDIA media;
  std::vector<uint8_t> bytes;
};

EFI_STATUS EFIAPI fuzz_read_blocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 id, EFI_LBA lba, UINTN size,
                                   VOID *buf) {
  Disk *d = (Disk *)This;
  if (id != d->media.MediaId || !buf || size % d->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
  uint64_t blocks = size / d->media.BlockSize;
  if (lba > d->media.LastBlock || blocks > d->media.LastBlock + 1 - lba)
    return EFI_INVALID_PARAMETER;
  memcpy(buf, d->bytes.data() + lba * d->media.BlockSize, size);
  return EFI_SUCCESS;
}

// Makes the CRCs of the header at lba right where its fields allow it.
void seal(std::vector<uint8_t> &disk, uint64_t lba) {
  if ((lba + 1) * 512 > disk.size()) return;
  GptHeader *h = (GptHeader *)(disk.data() + lba * 512);
  uint64_t array = (uint64_t)h->NumberOfPartitionEntries * h->SizeOfPartitionEntry;
  if (h->PartitionEntryLBA < disk.size() / 512 &&
      array <= disk.size() - h->PartitionEntryLBA * 512 && array)
    h->PartitionEntryArrayCRC32 = crc32(disk.data() + h->PartitionEntryLBA * 512, array);
  if (h->HeaderSize >= 92 && h->HeaderSize <= 512) {
    h->HeaderCRC32 = 0;
    h->HeaderCRC32 = crc32(h, h->HeaderSize);
  }
}

// The partition node must describe the entry the disk holds at that index
// of the array named by the header at lba.
void check_node(const std::vector<uint8_t> &disk, EFI_LBA lba, const HARDDRIVE_DEVICE_PATH &node) {
  const GptHeader *h = (const GptHeader *)(disk.data() + lba * 512);
  if (node.PartitionNumber < 1 || node.PartitionNumber > h->NumberOfPartitionEntries) abort();
  size_t off =
      h->PartitionEntryLBA * 512 + (size_t)(node.PartitionNumber - 1) * h->SizeOfPartitionEntry;
  if (off + sizeof(GptPartitionEntry) > disk.size()) abort();
  GptPartitionEntry e;
  memcpy(&e, disk.data() + off, sizeof(e));
  if (!(e.PartitionTypeGUID == ESP_PARTITION_TYPE_GUID) || e.StartingLBA != node.PartitionStart ||
      e.EndingLBA < e.StartingLBA || node.PartitionSize != e.EndingLBA - e.StartingLBA + 1 ||
      memcmp(node.Signature, &e.UniquePartitionGUID, 16) != 0 || node.MBRType != 2 ||
      node.SignatureType != 2)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz_firmware_init();
  BS->AllocatePages = fuzz_allocate_pages;
  BS->FreePages = fuzz_free_pages;
  BS->CalculateCrc32 = fuzz_crc32;

  uint8_t flags = data[0];
  static Disk d;
  d.bytes.assign(data + 1, data + size);
  d.bytes.resize((d.bytes.size() + 511) / 512 * 512);
  if (d.bytes.size() < 3 * 512) return 0;
  d.media = EFI_BLOCK_IO_MEDIA{};
  d.media.MediaId = 7;
  d.media.MediaPresent = TRUE;
  d.media.BlockSize = 512;
  d.media.IoAlign = (flags & 4) ? 8192 : 1;
  d.media.LastBlock = d.bytes.size() / 512 - 1;
  d.proto = EFI_BLOCK_IO_PROTOCOL{};
  d.proto.Media = &d.media;
  d.proto.ReadBlocks = fuzz_read_blocks;
  if (flags & 1) seal(d.bytes, 1);
  if (flags & 2) seal(d.bytes, d.media.LastBlock);

  HARDDRIVE_DEVICE_PATH node;
  EFI_LBA alternate = 0;
  EFI_LBA tried[3] = {1, 0, 0};
  size_t n_tried = 1;
  EFI_STATUS err = try_gpt(&ESP_PARTITION_TYPE_GUID, &d.proto, 1, &alternate, &node);
  if (err != EFI_SUCCESS && err != EFI_NOT_FOUND && alternate != 0) {
    tried[n_tried++] = alternate;
    err = try_gpt(&ESP_PARTITION_TYPE_GUID, &d.proto, alternate, nullptr, &node);
  }
  if (err != EFI_SUCCESS && err != EFI_NOT_FOUND && d.media.LastBlock != alternate) {
    tried[n_tried++] = d.media.LastBlock;
    err = try_gpt(&ESP_PARTITION_TYPE_GUID, &d.proto, d.media.LastBlock, nullptr, &node);
  }
  if (err == EFI_SUCCESS) check_node(d.bytes, tried[n_tried - 1], node);
  if (g_live_pages != 0) abort();
  return 0;
}
