// Storage: simple file system with the file protocol and its info records,
// block I/O, disk I/O, the GPT layout, and the load-file pair used to hand a
// buffer (the initrd) to an image that asks for it by device path.
#pragma once

#include "efi-base.h"
#include "efi-device-path.h"

// Declares the binary interface to firmware storage: GUIDs that identify protocols and record
// kinds, tables of function pointers to call through, and records filled from firmware or from
// disk blocks. File access runs from OpenVolume, which yields a root EFI_FILE_PROTOCOL, through
// Open on that handle to Read, GetInfo and Close. Raw access goes through block I/O in whole
// blocks or disk I/O at byte offsets, and both take the MediaId found in the media record. Member
// order and size are the contract, so the static_asserts pin offsets for 8-byte pointers; moving a
// member would send calls to the wrong function.
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    efi_guid("964e5b22-6459-11d2-8e39-00a0c969723b");
// Passed as InformationType to GetInfo or SetInfo, where it selects EFI_FILE_INFO as the record in
// the buffer; it does not name a protocol.
inline constexpr EFI_GUID EFI_FILE_INFO_ID = efi_guid("09576e92-6d3f-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID =
    efi_guid("09576e93-6d3f-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_FILE_SYSTEM_VOLUME_LABEL_ID =
    efi_guid("db47d7d3-fe81-11d3-9a35-0090273fc14d");
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID =
    efi_guid("964e5b21-6459-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID =
    efi_guid("ce345171-ba0b-11d2-8e4f-00a0c969723b");
inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID =
    efi_guid("56ec3091-954c-11d2-8e3f-00a0c969723b");
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    efi_guid("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
// GPT partition type of the EFI System Partition.
inline constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID =
    efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");

// --- File protocol ---------------------------------------------------------------
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
// Write is not valid alone: the accepted modes are read, read with write, and create with read and
// write.
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;
// The union of the attribute bits without the reserved one: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 =
// 0x37, so 0x08 stays out.
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x37;

inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Carries one asynchronous request of the revision 2 calls. With an Event, the token and its
// Buffer must stay alive until that event is signalled, and Status is valid from then on; a NULL
// Event makes the call blocking.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
};

// One instance stands for one open file or directory. Open resolves FileName against This, so a
// directory handle serves as the starting point for relative paths.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  // Closes the handle even when the deletion fails, so This must not be used or closed afterwards.
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  // BufferSize goes in as the capacity and comes back as the bytes read; zero with success means
  // end of file. On a directory, each successful call yields one EFI_FILE_INFO, and a size of zero
  // ends the listing.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  // A position of all one bits seeks to the end of the file. A directory accepts only 0, which
  // restarts its listing.
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  // A buffer that is too short gives EFI_BUFFER_TOO_SMALL and the needed size in *BufferSize, so
  // callers can ask once for the size and again for the data.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
  // Revision 2 only.
  EFI_STATUS(EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                             const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                             EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
// 8 bytes of Revision plus 14 pointers make 120. A revision 1 table ends after Flush, at byte 88,
// so check Revision before touching the members behind it.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
typedef EFI_FILE_PROTOCOL EFI_FILE;
typedef EFI_FILE_PROTOCOL *EFI_FILE_HANDLE;

// Size is the whole record, FileName included; the fixed part is 80 bytes.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
// Add the name's bytes, NUL included, to size a record: a six-character name needs 80 + 7 * 2 = 94
// bytes.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = 80;

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[];
};
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
// The label starts at 36, but 8-byte alignment rounds sizeof up to 40. Use the offset, not sizeof,
// to compute the label's position or length.
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // The caller owns the returned root handle and must Close it.
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

// --- Block I/O -------------------------------------------------------------------
struct EFI_BLOCK_IO_MEDIA {
  // Pass the current value to reads and writes; after a media change the old one is refused, which
  // keeps a request from reaching a different disk.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // 0 or 1 means that buffers need no special alignment; a larger value is the required alignment
  // in bytes.
  UINT32 IoAlign;
  // Inclusive, so the capacity is (LastBlock + 1) * BlockSize: 2047 with 512-byte blocks is 1 MiB.
  EFI_LBA LastBlock;
  // Revision 2 and later.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3 and later.
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // BufferSize is in bytes and must be a multiple of Media->BlockSize; Buffer must meet
  // Media->IoAlign.
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                 UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                  UINTN BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

// Takes byte offsets and lengths with no block alignment, which suits reading small structures
// such as a partition header.
struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ReadDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                               UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                UINTN BufferSize, const VOID *Buffer);
};

// --- GUID partition table ------------------------------------------------------------
inline constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645ull;  // "EFI PART"

// The header as it lies in its block (92 bytes; the rest of the block is reserved).
struct __attribute__((packed)) EFI_PARTITION_TABLE_HEADER {
  // The CRC covers HeaderSize bytes and is computed with the CRC32 field itself set to zero.
  EFI_TABLE_HEADER Header;  // Signature, Revision, HeaderSize, CRC32 (HeaderCRC32)
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  // Together with the entry size this gives the array length: 128 entries of 128 bytes are 16384
  // bytes, or 32 blocks of 512. Both values come from disk, so bound them before multiplying or
  // allocating.
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA) == 32);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry) == 84);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
// Packing keeps this at 92; the 8-byte members would otherwise round the size up to 96.
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);

// One entry; walk the array with SizeOfPartitionEntry, which may be larger.
struct EFI_PARTITION_ENTRY {
  // An all-zero type marks an unused entry, which a walk must skip rather than treat as the end.
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: a partition from 2048 to 4095 holds 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(offsetof(EFI_PARTITION_ENTRY, EndingLBA) == 40);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

// --- Load file ---------------------------------------------------------------
// With Buffer NULL (or *BufferSize too small) the provider answers
// EFI_BUFFER_TOO_SMALL and the size it needs.
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
};
// Both protocols share one layout, so the compiler cannot tell them apart; the GUID used to
// install or locate the interface decides which one it is. Under the LoadFile2 GUID, BootPolicy
// must be FALSE.
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
