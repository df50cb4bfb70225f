// Device paths: the node header, the node types and subtypes we build or read,
// the fixed layouts of the nodes we look inside, and the two text protocols.
// Nodes are byte-packed and may sit at any address.
#pragma once

#include "efi-base.h"

// Lays out device paths, the chains of variable-length nodes by which firmware names hardware,
// partitions and files. A reader takes the header, chooses a layout by Type and SubType, checks
// Length against that layout, and steps forward by Length until the end-entire node. The packed
// structs give each field its exact byte offset and an alignment of 1, so they can describe a node
// at an odd address. The text protocols convert nodes and whole paths to strings and back.
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    efi_guid("09576e91-6d3f-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID =
    efi_guid("bc62157e-3e33-4fec-9920-2d3b36d750df");
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID =
    efi_guid("8b843e20-8132-4852-90cc-551a4e4a7f1c");
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    efi_guid("05c99a21-c70f-4ad2-8a5f-35df3343f51e");

// Every node starts with this header; Length (little-endian, header included)
// is split in two bytes because nodes are not aligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // The value is Length[0] | Length[1] << 8, so a 42-byte node holds 2A 00. A walk must reject
  // anything below 4: zero would never advance, and 1 to 3 would land inside the same header.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// End subtypes.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// Ends the whole path. The 0x01 subtype ends just one instance and another follows, so a walk that
// stops on Type alone would cut a multi-instance path short.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = 4;

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;

// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
// A subtype has meaning only together with its Type: 0x02 is this under ACPI, HW_PCCARD_DP under
// hardware, MSG_SCSI_DP under messaging and MEDIA_CDROM_DP under media.
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;

// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
// The numbering jumps from 0x06 to 0x09 here, so subtypes cannot be taken as one unbroken range.
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_SASEX_DP = 0x16;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;

// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// BBS subtype.
inline constexpr UINT8 BBS_BBS_DP = 0x01;

struct __attribute__((packed)) PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual written order. There is no bus number;
  // the bus follows from the earlier nodes in the path.
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct __attribute__((packed)) MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Takes the numbers of EFI_MEMORY_TYPE.
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

// Vendor node of any type (hardware, messaging, media); vendor data follows.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Tells whose data follows. That data occupies Length - 20 bytes, possibly none, and its format
  // depends on this GUID.
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
typedef VENDOR_DEVICE_PATH VENDOR_DEFINED_DEVICE_PATH;
typedef VENDOR_DEVICE_PATH MEDIA_VENDOR_DEVICE_PATH;

struct __attribute__((packed)) ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

// Compressed EISA id as ACPI nodes carry it ("PNP0A03" = EISA_PNP_ID(0x0A03)).
constexpr UINT32 EISA_PNP_ID(UINT32 pnp) { return (pnp << 16) | 0x41D0; }

struct __attribute__((packed)) USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct __attribute__((packed)) SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);

struct __attribute__((packed)) NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  // Holds the eight-byte EUI-64 of the namespace, not a 16-byte UUID. Zero means the device has
  // none, so it cannot identify a disk by itself.
  UINT64 NamespaceUuid;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);

// Hard-drive node: 42 bytes. A node shorter than that must not be read as one.
struct __attribute__((packed)) HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Partitions count from 1; 0 stands for the whole disk.
  UINT32 PartitionNumber;
  // Start and size are in logical blocks, not bytes, so converting them needs the block size of
  // the disk.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides the reading: a partition GUID in all 16 bytes, or a 32-bit MBR signature
  // in the first four. Check the type before comparing, and copy the bytes into an EFI_GUID rather
  // than casting, because this field may be unaligned.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 16);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);
// 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42. Without the packed attribute, tail padding would raise it to 48
// and the size would no longer match Length.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

// The two MBR_TYPE values belong in MBRType and the three after them in SignatureType. Both sets
// use 1 and 2, so a mix-up compiles unnoticed.
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

struct __attribute__((packed)) CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Index into the El Torito boot catalog of the disc, where 0 is the default entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

// File-path node: a NUL-terminated CHAR16 name of (Length - 4) / 2 units at
// most. The name is unaligned; copy it out rather than read it in place.
struct __attribute__((packed)) FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Adds nothing to sizeof, so a builder must add the name itself: three characters and a NUL take
  // 8 bytes, giving a Length of 12. A long path may be spread over several such nodes in a row.
  CHAR16 PathName[];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = 4;

struct __attribute__((packed)) MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Puts StartingOffset at offset 8.
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);

// --- Text conversion protocols -------------------------------------------------
// Results are pool memory the caller frees with FreePool.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  // These functions return no EFI_STATUS; a null pointer signals failure. Pass FALSE for both
  // flags if the text is to be parsed again, as the display and shortcut forms may drop details.
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                            BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  // As above, null means failure, and there is no This parameter.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};
