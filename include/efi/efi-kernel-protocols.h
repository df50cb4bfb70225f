// Protocols the kovix EFI stub uses: PCI I/O (option ROMs, bus-master
// disabling), memory attributes, memory acceptance, SMBIOS, and the Apple
// device-properties and set-os protocols found only on Apple firmware.
#pragma once

#include "efi-base.h"
#include "efi-device-path.h"

// --- PCI I/O ---------------------------------------------------------------------
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    efi_guid("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");

// Values run in three groups of four, so the low two bits give the element size as 1 << (width &
// 3): EfiPciIoWidthFifoUint32 is 6, 6 & 3 is 2, hence 4 bytes. Plain widths advance both the
// device address and the buffer, Fifo holds the device address still, and Fill holds the buffer
// still.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  // An upper bound for range checks, not a width to pass.
  EfiPciIoWidthMaximum,
};

// Directions are seen from the device: BusMasterRead means that the device reads system memory, so
// the CPU fills the buffer first.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  // For memory that the CPU and the device both access while it is mapped; such a buffer must come
  // from AllocateBuffer.
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum,
};

// Get and Supported report through Result. Set replaces the whole attribute mask, while Enable and
// Disable change just the bits passed in, so use those two to alter one bit and keep the rest.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum,
};

inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
// Passing this bit with the Disable operation stops the device from starting DMA and leaves its
// other attributes as they were.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE = 0x2000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO_16 = 0x10000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16 = 0x20000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 = 0x40000;

// Declared ahead because the function types below take a pointer to the protocol, whose definition
// in turn uses those types.
struct EFI_PCI_IO_PROTOCOL;

// Reads repeatedly until (value & Mask) == Value or until Delay, counted in 100 ns units, runs
// out. Result receives the last value read, also on a timeout.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                            UINT8 BarIndex, UINT64 Offset,
                                                            UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                            UINT64 *Result);
// Count is in elements of Width, not bytes: EfiPciIoWidthUint32 with a Count of 4 moves 16 bytes,
// and Buffer must hold that much. Offset is relative to the BAR chosen by BarIndex.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count,
                                                       VOID *Buffer);
// Configuration space has no BAR, so Offset counts from the start of the function's own
// configuration header; Count is again in elements.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);

// Embedded by value in the protocol, so each pair takes two 8-byte slots: Mem lies at 16, Io at
// 32, Pci at 48 and CopyMem at 64.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Each instance belongs to one PCI function, so the calls need no bus address. The member order
// must match the firmware's table.
struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                              UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex,
                              UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is in and out: firmware may map less than requested, so check it and map the
  // remainder separately. Program the device with DeviceAddress, which can differ from
  // HostAddress, and keep Mapping for Unmap.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                          VOID *HostAddress, UINTN *NumberOfBytes,
                          EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  // Completes the transfer as well as releasing the mapping: after a BusMasterWrite, data may
  // reach the host buffer only here, so read the buffer afterwards.
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                     EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
                                     UINT64 Attributes);
  // Pages and HostAddress must match those of the AllocateBuffer call; unmap the buffer first.
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  // Result may be NULL for Set, Enable and Disable, but Get and Supported need it.
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This,
                                 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64 *Result);
  // When Resources is requested, the returned descriptor list belongs to the caller, who releases
  // it with FreePool.
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                       VOID **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
                                       UINT64 *Offset, UINT64 *Length);
  // Size in bytes of the image at RomImage. Check both members before copying, since a device need
  // not have an option ROM.
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64);
// Six pointers from CopyMem to Flush take 48 bytes, and 64 + 48 = 112.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// --- Memory attributes -------------------------------------------------------------
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    efi_guid("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");

// Attributes are EFI_MEMORY_RP, EFI_MEMORY_XP and EFI_MEMORY_RO only.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  // Gives one answer for the whole range, so it fails when pages within the range differ.
  // BaseAddress and Length must be multiples of the 4 KiB page.
  EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                          UINT64 *Attributes);
  // Adds the given bits and leaves the others set. Making a writable, non-executable range
  // executable therefore takes two calls: set EFI_MEMORY_RO here, then clear EFI_MEMORY_XP below.
  EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                          UINT64 Attributes);
  EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                            EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                            UINT64 Attributes);
};

// --- Memory acceptance ---------------------------------------------------------------
// The firmware's protocol through which an OS loader announces that it
// accepts memory itself, so the firmware need not accept all memory before
// ExitBootServices. Only its first member is called; only the status counts.
inline constexpr EFI_GUID MEMORY_ACCEPTANCE_PROTOCOL_GUID =
    efi_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649");

struct MEMORY_ACCEPTANCE_PROTOCOL {
  // After success, memory may still be unaccepted at ExitBootServices and is listed under its own
  // type in the memory map; the loader or kernel must accept it before touching it.
  EFI_STATUS(EFIAPI *AllowUnacceptedMemory)(MEMORY_ACCEPTANCE_PROTOCOL *This);
};

// --- SMBIOS --------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID =
    efi_guid("03583ff6-cb36-4940-947e-b9b39f4afaf7");

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
// Also usable in Add, where it asks the firmware to pick a free handle instead of using a given
// one.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_ANY = 0xFF;

struct __attribute__((packed)) EFI_SMBIOS_TABLE_HEADER {
  UINT8 Type;
  // Covers the formatted area, including this 4-byte header, but not the strings. Those start at
  // the record address plus Length, each NUL-terminated, with an extra NUL closing the set.
  UINT8 Length;
  UINT16 Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL {
  EFI_STATUS(EFIAPI *Add)(EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                          EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record);
  // StringNumber counts from 1, as string fields in a record do; 0 in such a field means no
  // string.
  EFI_STATUS(EFIAPI *UpdateString)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                                   UINTN *StringNumber, CHAR8 *String);
  EFI_STATUS(EFIAPI *Remove)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE SmbiosHandle);
  // *SmbiosHandle SMBIOS_HANDLE_PI_RESERVED starts the search; Type NULL
  // matches every type; ProducerHandle may be NULL.
  EFI_STATUS(EFIAPI *GetNext)(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                              EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                              EFI_HANDLE *ProducerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);

// --- Apple firmware ------------------------------------------------------------------
inline constexpr EFI_GUID APPLE_PROPERTIES_PROTOCOL_GUID =
    efi_guid("91bd12fe-f6c3-44fb-a5b7-5122ab303ae0");
inline constexpr EFI_GUID APPLE_SET_OS_PROTOCOL_GUID =
    efi_guid("c5c5da95-7d5c-45e6-b2f1-3fd52bb10077");
inline constexpr UINTN APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

// Device properties; only get_all (the whole blob; EFI_BUFFER_TOO_SMALL with
// the needed size when buffer is NULL or short) is used.
struct APPLE_PROPERTIES_PROTOCOL {
  UINTN version;
  // Sizes here are UINT32, unlike the UINTN sizes of the UEFI calls; a UINTN variable passed by
  // cast would have only half its bytes written.
  EFI_STATUS(EFIAPI *get)(APPLE_PROPERTIES_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *device,
                          const CHAR16 *property, VOID *buffer, UINT32 *size);
  EFI_STATUS(EFIAPI *set)(APPLE_PROPERTIES_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *device,
                          const CHAR16 *property, const VOID *value, UINT32 size);
  EFI_STATUS(EFIAPI *del)(APPLE_PROPERTIES_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *device,
                          const CHAR16 *property);
  EFI_STATUS(EFIAPI *get_all)(APPLE_PROPERTIES_PROTOCOL *This, VOID *buffer, UINT32 *size);
};
// The version and three pointers come first, 4 * 8 = 32, so the unused members must stay to keep
// get_all in its slot.
static_assert(offsetof(APPLE_PROPERTIES_PROTOCOL, get_all) == 32);

// Unlike the other protocols here, its functions take no This pointer, and their strings are 8-bit
// CHAR8, not CHAR16. Adding a This parameter would shift the string out of its argument register.
struct APPLE_SET_OS_PROTOCOL {
  UINTN version;
  EFI_STATUS(EFIAPI *set_os_version)(const CHAR8 *version);
  EFI_STATUS(EFIAPI *set_os_vendor)(const CHAR8 *vendor);
};
