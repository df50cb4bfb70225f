// The system table with the boot and runtime services, configuration tables
// and the loaded-image protocol. Member order is the firmware's ABI: the
// offsets are checked below.
#pragma once

#include "efi-base.h"
#include "efi-console.h"
#include "efi-device-path.h"

// Describes the UEFI firmware interface as plain structs of function pointers, so code can call
// services through memory the firmware filled in. An image starts with an EFI_SYSTEM_TABLE pointer
// from its entry point, and from there follows BootServices, RuntimeServices and the
// ConfigurationTable array. The loaded-image protocol is reached by GUID through the boot services
// and leads back to the same system table. Each signature constant spells its text in
// little-endian order: the low byte 0x49 is the "I" that comes first in memory. Boot services end
// with a successful ExitBootServices, while runtime services remain.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;     // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// The fixed UINT32 base pins the width of this argument, so it cannot vary with the compiler's
// choice for enums.
enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE,
};

// Selects which of the other LocateHandle arguments count: AllHandles uses neither Protocol nor
// SearchKey, ByRegisterNotify takes the registration value from RegisterProtocolNotify as
// SearchKey, and ByProtocol matches on Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles,
  ByRegisterNotify,
  ByProtocol,
};

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific,
};

// Attributes for OpenProtocol. Each is a separate bit, but the one useful combination is BY_DRIVER
// with EXCLUSIVE, 0x10 | 0x20 = 0x30. TEST_PROTOCOL only asks whether the protocol is present and
// hands back no interface.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// One record of who has a protocol open; OpenProtocolInformation returns an array of these.
// Repeated opens by the same agent and controller with the same attributes raise OpenCount instead
// of adding a record.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// The payload starts HeaderSize bytes from the start of the capsule, which may lie beyond this
// struct, and CapsuleImageSize counts the header as well as the payload.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};

// Declared early because the entry point type below takes a pointer to it, while the full
// definition has to wait for the service tables.
struct EFI_SYSTEM_TABLE;

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

// Members that pass IN pointers take them const: the same ABI, and callers can
// hand over the constexpr GUIDs and literals directly.
struct EFI_BOOT_SERVICES {
  // The header takes 24 bytes, so the function pointer in slot n, counting from zero, sits at 24 +
  // 8 * n. The header's CRC32 covers the whole table, so replacing a pointer in place makes it
  // stale until it is recomputed.
  EFI_TABLE_HEADER Hdr;

  // Task priority.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  // Takes the level that the matching RaiseTPL returned, so nested raises must be undone in
  // reverse order. Notifications held back by the higher level can run before this returns.
  VOID(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

  // Memory.
  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory);
  // Counts in 4 KiB pages, not bytes: 5 pages are 20480 bytes. The address goes by value here,
  // whereas AllocatePages takes a pointer because it can both read a requested address and write
  // the result.
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize is in and out: a buffer that is too small yields EFI_BUFFER_TOO_SMALL and the
  // size needed. Allocating that buffer can itself add descriptors, so leave spare room. Walk the
  // result in steps of DescriptorSize, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR).
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                   UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);

  // Events and timers.
  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event);
  // TriggerTime is in units of 100 ns, so one second is 10,000,000.
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // Blocks until one event is signaled and stores its position in Index. It works only at the
  // application priority level, so it cannot be used between RaiseTPL and RestoreTPL.
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  // The polling counterpart of WaitForEvent: it returns EFI_NOT_READY instead of blocking, and a
  // successful check clears the signaled state.
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);

  // Protocol handlers.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 VOID *OldInterface, VOID *NewInterface);
  // Interface must be the same pointer that was installed. Removing the last protocol from a
  // handle also destroys the handle.
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  // Holds slot 17, 24 + 8 * 17 = 160. Without it RegisterProtocolNotify and everything after it
  // would be read 8 bytes too early and call the wrong service.
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                             VOID **Registration);
  // BufferSize is in bytes, not handles: three handles need 24. LocateHandleBuffer below reports a
  // handle count instead and allocates the array itself.
  EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                   VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  // DevicePath is in and out: on success it is moved forward to the part of the path that the
  // found device does not cover.
  EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol,
                                       EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  // Stores the pointer rather than a copy, so the table must outlive its entry. An existing GUID
  // has its pointer replaced, and a null Table removes the entry.
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);

  // Images.
  EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                UINTN SourceSize, EFI_HANDLE *ImageHandle);
  // Returns once the image returns from its entry point or calls Exit. Any ExitData comes from the
  // pool and is the caller's to release with FreePool.
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                           CHAR16 *ExitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
  // MapKey must come from the latest GetMemoryMap. Any allocation or release in between can make
  // it stale; the call then fails, and the map must be fetched again before retrying.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

  // Miscellaneous.
  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
  EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
  // Timeout is in seconds, unlike the microseconds of Stall, and zero turns the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                       const CHAR16 *WatchdogData);

  // Driver support.
  EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                        BOOLEAN Recursive);
  // A null DriverImageHandle means every driver managing the controller, and a null ChildHandle
  // means all its children.
  EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);

  // Open and close protocol.
  EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                   UINT32 Attributes);
  // The agent and controller must be those given to OpenProtocol, since they identify the open
  // being closed.
  EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                              UINTN *EntryCount);

  // Library.
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                         UINTN *ProtocolBufferCount);
  // The returned array is a pool allocation that the caller releases with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                         const EFI_GUID *Protocol, VOID *SearchKey,
                                         UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration,
                                     VOID **Interface);
  // Pairs of (const EFI_GUID *, VOID *) ended by a NULL GUID pointer.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
  // Takes the handle by value and the same list of pairs as the install call. The terminator must
  // be a pointer-sized null, because a variadic call does not convert a plain 0 to a pointer.
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

  // CRC and memory.
  EFI_STATUS(EFIAPI *CalculateCrc32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
  VOID(EFIAPI *CopyMem)(VOID *Destination, const VOID *Source, UINTN Length);
  // Size comes before Value, the reverse of memset: clearing 64 bytes is SetMem(buffer, 64, 0).
  VOID(EFIAPI *SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                    EFI_EVENT *Event);
};
// These offsets assume 8-byte pointers. Inserting or dropping a slot shifts everything behind it
// and stops the build here.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 96);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 160);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 176);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 208);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 216);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 224);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 256);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 264);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 360);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);
// 24 header bytes plus 44 slots of 8 bytes make 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// Unlike the boot services, these stay callable after ExitBootServices. Once SetVirtualAddressMap
// has succeeded, they must be reached through the new virtual addresses.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Time.
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS(EFIAPI *SetTime)(const EFI_TIME *Time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN Enable, const EFI_TIME *Time);

  // Virtual memory.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                           UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR *VirtualMap);
  // Rewrites the pointer at Address in place, and is usable only while SetVirtualAddressMap is
  // being processed.
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, VOID **Address);

  // Variables.
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  // Iterates by feeding each returned name and GUID back in, starting from an empty name and
  // ending with EFI_NOT_FOUND. VariableNameSize is in bytes, so it must be reset to the buffer's
  // capacity before each call.
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                          EFI_GUID *VendorGuid);
  // DataSize is in bytes, and a zero size without the append attribute deletes the variable.
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  UINT32 Attributes, UINTN DataSize, const VOID *Data);

  // Miscellaneous.
  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *HighCount);
  VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                            const VOID *ResetData);

  // Capsules and variable information.
  EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                               UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                               EFI_RESET_TYPE *ResetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                        UINT64 *RemainingVariableStorageSize,
                                        UINT64 *MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
// Four time services precede this one: 24 + 4 * 8 = 56.
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// A 16-byte GUID and an 8-byte pointer. Consumers scan the array for a matching VendorGuid, and
// what VendorTable points to depends on that GUID.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes at offset 32; the compiler pads to 40 so that the next handle is 8-byte aligned.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Must not be used after ExitBootServices succeeds, and the same holds for the console handles
  // and protocols above.
  EFI_BOOT_SERVICES *BootServices;
  // Counts entries, not bytes; entry i lies i * 24 bytes into ConfigurationTable.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 80);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// --- Loaded image ----------------------------------------------------------------
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    efi_guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// Describes a running image; an image gets its own by passing its ImageHandle to HandleProtocol
// with the GUID above.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Size of LoadOptions in bytes, so a CHAR16 command line holds half as many units. Padding after
  // it puts the pointer at 56.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  // The two 4-byte types share offsets 80 to 87, so Unload follows at 88 without padding.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // The image itself sets this if it supports being unloaded; UnloadImage calls it for an image
  // that has been started.
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
typedef EFI_LOADED_IMAGE_PROTOCOL EFI_LOADED_IMAGE;
