// Synthetic GPT disks for the partition-discovery and random-seed suites:
// a primary header at LBA 1 with its entries at LBA 2, the backup entries
// and header at the end, both CRCs filled in, and helpers to damage them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "efi/efi.h"
#include "src/boot/part-discovery.h"
#include "tests/unit/sim/sim.h"

struct GptPart {
  EFI_GUID type;
  EFI_GUID uuid;
  uint64_t first, last;
};

struct GptDisk {
  std::vector<uint8_t> bytes;
  uint32_t block = 512;
  uint64_t blocks = 0;
  uint32_t n_entries = 128, entry_size = 128;

  uint64_t last_lba() const { return blocks - 1; }
  uint64_t entry_blocks() const { return ((uint64_t)n_entries * entry_size + block - 1) / block; }
  GptHeader *header(uint64_t lba) { return (GptHeader *)(bytes.data() + lba * block); }
  uint8_t *entries(uint64_t lba) { return bytes.data() + lba * block; }

  // Recomputes the header CRC of the header at lba (after a test edits it).
  void reseal(uint64_t lba) {
    GptHeader *h = header(lba);
    h->HeaderCRC32 = 0;
    h->HeaderCRC32 = sim_crc32(h, h->HeaderSize < block ? h->HeaderSize : block);
  }
  // Recomputes the entry-array CRC of the header at lba, then its own CRC.
  void reseal_entries(uint64_t lba) {
    GptHeader *h = header(lba);
    h->PartitionEntryArrayCRC32 =
        sim_crc32(entries(h->PartitionEntryLBA),
                  (size_t)h->NumberOfPartitionEntries * h->SizeOfPartitionEntry);
    reseal(lba);
  }
};

inline GptDisk make_gpt_disk(uint64_t blocks, const std::vector<GptPart> &parts,
                             uint32_t n_entries = 128, uint32_t entry_size = 128,
                             uint32_t block = 512) {
  GptDisk d;
  d.block = block;
  d.blocks = blocks;
  d.n_entries = n_entries;
  d.entry_size = entry_size;
  d.bytes.assign(blocks * block, 0);
  std::vector<uint8_t> array((size_t)n_entries * entry_size, 0);
  for (size_t i = 0; i < parts.size() && i < n_entries; i++) {
    GptPartitionEntry e{parts[i].type, parts[i].uuid, parts[i].first, parts[i].last};
    memcpy(array.data() + i * entry_size, &e, sizeof(e));
  }
  uint64_t backup_entries = blocks - 1 - d.entry_blocks();
  for (int copy = 0; copy < 2; copy++) {
    uint64_t my = copy ? blocks - 1 : 1, alt = copy ? 1 : blocks - 1;
    uint64_t entry_lba = copy ? backup_entries : 2;
    memcpy(d.entries(entry_lba), array.data(), array.size());
    GptHeader *h = d.header(my);
    memcpy(h->Signature, "EFI PART", 8);
    h->Revision = GPT_HEADER_REVISION;
    h->HeaderSize = 92;
    h->MyLBA = my;
    h->AlternateLBA = alt;
    h->FirstUsableLBA = 2 + d.entry_blocks();
    h->LastUsableLBA = backup_entries - 1;
    h->PartitionEntryLBA = entry_lba;
    h->NumberOfPartitionEntries = n_entries;
    h->SizeOfPartitionEntry = entry_size;
    d.reseal_entries(my);
  }
  return d;
}

inline constexpr EFI_GUID TEST_LINUX_TYPE = efi_guid("0fc63daf-8483-4772-8e79-3d69d8477de4");
inline constexpr EFI_GUID TEST_ESP_UUID = efi_guid("11111111-2222-3333-4444-555555555555");
inline constexpr EFI_GUID TEST_ROOT_UUID = efi_guid("66666666-7777-8888-9999-aaaaaaaaaaaa");
