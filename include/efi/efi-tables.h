// GUIDs of standard configuration tables and variable namespaces, and the
// layouts of the small tables we read through them.
#pragma once

#include "efi-base.h"

// Configuration tables.
inline constexpr EFI_GUID ACPI_TABLE_GUID = efi_guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
inline constexpr EFI_GUID ACPI_10_TABLE_GUID = ACPI_TABLE_GUID;
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = efi_guid("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = efi_guid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    efi_guid("1e2ed096-30e2-4254-bd89-863bbef82325");
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID =
    efi_guid("dd4a4648-2de7-4665-964d-21d9ef5fb446");
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTES_TABLE_GUID =
    efi_guid("dcfa911d-26eb-469f-a220-38b7dc461220");
// DXE_SERVICES_TABLE_GUID lives in efi-dxe.h with the table.

// Variable namespaces.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = efi_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID =
    efi_guid("d719b2cb-3d3a-4596-a3bc-dad00e67656f");
// TCG platform-reset-attack mitigation: "MemoryOverwriteRequestControl".
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID =
    efi_guid("e20939be-32d4-41be-a150-897f85d49829");

// Boot#### and similar load options (a variable's data). The head is
// followed by a NUL-terminated CHAR16 Description, FilePathListLength bytes of
// device paths, and optional data up to the end of the variable.
struct __attribute__((packed)) EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  // CHAR16 Description[]; EFI_DEVICE_PATH_PROTOCOL FilePathList[]; UINT8 OptionalData[];
};
static_assert(sizeof(EFI_LOAD_OPTION) == 6);
inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

// SMBIOS entry points as the configuration tables above point to them.
struct __attribute__((packed)) SMBIOS_TABLE_ENTRY_POINT {
  UINT8 AnchorString[4];  // "_SM_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];  // "_DMI_"
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableLength) == 0x16);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 0x18);
static_assert(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 0x1F);

struct __attribute__((packed)) SMBIOS_TABLE_3_0_ENTRY_POINT {
  UINT8 AnchorString[5];  // "_SM3_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize) == 0x0C);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress) == 0x10);
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 0x18);
