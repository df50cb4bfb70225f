// Finding a partition of a given type on the disk that holds a device: the
// GPT is read through the disk's block I/O (primary header, then the backup
// copies), checked with the firmware's CRC32, and the partition's file
// system is opened. Nothing here logs; every failure is a status.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/util.h"

// The EFI System Partition's type GUID.
inline constexpr EFI_GUID ESP_PARTITION_TYPE_GUID =
    efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");

// The GPT header as it lies in its block (little-endian, 92 bytes defined).
struct __attribute__((packed)) GptHeader {
  uint8_t Signature[8];
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t HeaderCRC32;
  uint32_t Reserved;
  uint64_t MyLBA;
  uint64_t AlternateLBA;
  uint64_t FirstUsableLBA;
  uint64_t LastUsableLBA;
  uint8_t DiskGUID[16];
  uint64_t PartitionEntryLBA;
  uint32_t NumberOfPartitionEntries;
  uint32_t SizeOfPartitionEntry;
  uint32_t PartitionEntryArrayCRC32;
};
static_assert(offsetof(GptHeader, Revision) == 8);
static_assert(offsetof(GptHeader, HeaderSize) == 12);
static_assert(offsetof(GptHeader, HeaderCRC32) == 16);
static_assert(offsetof(GptHeader, MyLBA) == 24);
static_assert(offsetof(GptHeader, AlternateLBA) == 32);
static_assert(offsetof(GptHeader, PartitionEntryLBA) == 72);
static_assert(offsetof(GptHeader, NumberOfPartitionEntries) == 80);
static_assert(offsetof(GptHeader, SizeOfPartitionEntry) == 84);
static_assert(offsetof(GptHeader, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(GptHeader) == 92);

// The fields of a partition entry that are read (an entry is at least 128 bytes).
struct GptPartitionEntry {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  uint64_t StartingLBA;
  uint64_t EndingLBA;
};
static_assert(offsetof(GptPartitionEntry, StartingLBA) == 32);
static_assert(offsetof(GptPartitionEntry, EndingLBA) == 40);

inline constexpr uint32_t GPT_HEADER_REVISION = 0x00010000;
inline constexpr uint32_t GPT_HEADER_MIN_SIZE = 92;
inline constexpr uint32_t GPT_HEADER_MAX_SIZE = 512;
inline constexpr uint32_t GPT_MAX_ENTRIES = 1024;
// Real disks use 128-byte entries; a bigger bound keeps a damaged header
// from asking for gigabytes of entry array (whose allocation would halt).
inline constexpr uint32_t GPT_MAX_ENTRY_SIZE = 4096;

// True when h (read from block lba) passes every header check: signature,
// HeaderSize 92..512, revision 1.0, header CRC, MyLBA, entry size a non-zero
// multiple of 128 up to GPT_MAX_ENTRY_SIZE, 1..1024 entries. The CRC field
// is zeroed for the check and restored. h must hold 512 readable bytes.
bool verify_gpt(GptHeader *h, EFI_LBA lba);

// Reads the header at lba and its entry array. EFI_SUCCESS and *ret_node
// for the first entry of type whose EndingLBA is not below StartingLBA;
// EFI_NOT_FOUND for an invalid header or no such entry; the ReadBlocks
// status or EFI_CRC_ERROR otherwise. *ret_alternate_lba (when given) gets
// the header's AlternateLBA once the block was read.
EFI_STATUS try_gpt(const EFI_GUID *type, EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba,
                   EFI_LBA *ret_alternate_lba, HARDDRIVE_DEVICE_PATH *ret_node);

// The root directory of the first partition of type on the disk holding
// device (the device's own hard-drive node is swapped for the one found).
// The caller closes *ret_root_dir.
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device,
                          EFI_FILE_PROTOCOL **ret_root_dir);

// n_pages of EfiLoaderData anywhere in memory whose address is a multiple
// of alignment (0, 1 or a power of two). Failure halts. Freed with
// page_allocation_free.
PageAllocation xmalloc_aligned_pages(size_t n_pages, size_t alignment);
