// The one way the EFI stub calls its firmware. On 64-bit firmware a call is a
// plain Microsoft-x64 call through the 64-bit table layout; on 32-bit firmware
// (mixed mode) the same call reads the 32-bit layout and goes through the
// trampoline that drops the processor back to 32-bit protected mode.
//
// A caller names a member by its place in both layouts (an efi_slot) and wraps
// each argument by kind, so the packing rules live here and nowhere else:
//
//   uint64_t addr = limit;
//   s = efi_call(efi_boot_services(), EFI_BS_AllocatePages,
//                efi_u32(AllocateMaxAddress), efi_u32(EfiLoaderData),
//                efi_uintn(pages), efi_ptr(&addr));            // EFI_PHYSICAL_ADDRESS *
//   void *li = nullptr;
//   s = efi_call(efi_boot_services(), EFI_BS_HandleProtocol,
//                efi_ptr(handle), efi_ptr(&guid), efi_out(&li)); // interface written 4 or 8 bytes
//   uint64_t size = 0, key = 0, dsize = 0; uint32_t dver = 0;
//   s = efi_call(efi_boot_services(), EFI_BS_GetMemoryMap, efi_out(&size), efi_ptr(map),
//                efi_out(&key), efi_out(&dsize), efi_ptr(&dver));
//   s = efi_call(efi_boot_services(), EFI_BS_ExitBootServices, efi_ptr(handle), efi_uintn(key));
//   s = efi_call(efi_boot_services(), EFI_BS_Exit, efi_ptr(handle), efi_status_in(status),
//                efi_uintn(0), efi_ptr(nullptr));
//   s = efi_protocol_call(rng, EFI_MEMBER(1), efi_ptr(alg), efi_uintn(n), efi_ptr(buf));
//
// Every status that comes back is the 64-bit EFI_STATUS (a 32-bit one widened).
#pragma once

#include <stddef.h>
#include <stdint.h>

// 1 in the image; the 32-bit entries clear it before the stub's code runs.
extern "C" uint8_t firmware_is_64bit;

// Far-calls the 32-bit firmware function at `function` with eight 32-bit
// argument words (cdecl order a1 first) and returns its 32-bit result. Only
// valid after a 32-bit entry switched to the stub's own identity tables.
extern "C" uint32_t call_firmware_32(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                     uint64_t a8);

// ---- where a member lives ---------------------------------------------------

// Byte offset of a member in the 64-bit and in the 32-bit layout of a table.
struct efi_slot {
  uint16_t off64;
  uint16_t off32;
};

// A table that starts with EFI_TABLE_HEADER (24 bytes in both layouts) and
// then holds only pointers: boot services, runtime services, DXE services.
constexpr efi_slot efi_service_slot(unsigned index) {
  return efi_slot{uint16_t(0x18 + 8 * index), uint16_t(0x18 + 4 * index)};
}
// Member `index` of a protocol interface made of pointer-sized members.
#define EFI_MEMBER(index) (efi_slot{uint16_t(8 * (index)), uint16_t(4 * (index))})

// EFI_TABLE_HEADER fields (same place in both layouts).
inline constexpr efi_slot EFI_HDR_Revision{0x08, 0x08};

// EFI_SYSTEM_TABLE.
inline constexpr efi_slot EFI_ST_FirmwareVendor{0x18, 0x18};
inline constexpr efi_slot EFI_ST_FirmwareRevision{0x20, 0x1C};  // UINT32
inline constexpr efi_slot EFI_ST_ConsoleInHandle{0x28, 0x20};
inline constexpr efi_slot EFI_ST_ConIn{0x30, 0x24};
inline constexpr efi_slot EFI_ST_ConsoleOutHandle{0x38, 0x28};
inline constexpr efi_slot EFI_ST_ConOut{0x40, 0x2C};
inline constexpr efi_slot EFI_ST_StandardErrorHandle{0x48, 0x30};
inline constexpr efi_slot EFI_ST_StdErr{0x50, 0x34};
inline constexpr efi_slot EFI_ST_RuntimeServices{0x58, 0x38};
inline constexpr efi_slot EFI_ST_BootServices{0x60, 0x3C};
inline constexpr efi_slot EFI_ST_NumberOfTableEntries{0x68, 0x40};
inline constexpr efi_slot EFI_ST_ConfigurationTable{0x70, 0x44};

// EFI_BOOT_SERVICES, in table order.
inline constexpr efi_slot EFI_BS_RaiseTPL = efi_service_slot(0);
inline constexpr efi_slot EFI_BS_RestoreTPL = efi_service_slot(1);
inline constexpr efi_slot EFI_BS_AllocatePages = efi_service_slot(2);
inline constexpr efi_slot EFI_BS_FreePages = efi_service_slot(3);
inline constexpr efi_slot EFI_BS_GetMemoryMap = efi_service_slot(4);
inline constexpr efi_slot EFI_BS_AllocatePool = efi_service_slot(5);
inline constexpr efi_slot EFI_BS_FreePool = efi_service_slot(6);
inline constexpr efi_slot EFI_BS_CreateEvent = efi_service_slot(7);
inline constexpr efi_slot EFI_BS_SetTimer = efi_service_slot(8);
inline constexpr efi_slot EFI_BS_WaitForEvent = efi_service_slot(9);
inline constexpr efi_slot EFI_BS_SignalEvent = efi_service_slot(10);
inline constexpr efi_slot EFI_BS_CloseEvent = efi_service_slot(11);
inline constexpr efi_slot EFI_BS_CheckEvent = efi_service_slot(12);
inline constexpr efi_slot EFI_BS_InstallProtocolInterface = efi_service_slot(13);
inline constexpr efi_slot EFI_BS_ReinstallProtocolInterface = efi_service_slot(14);
inline constexpr efi_slot EFI_BS_UninstallProtocolInterface = efi_service_slot(15);
inline constexpr efi_slot EFI_BS_HandleProtocol = efi_service_slot(16);
inline constexpr efi_slot EFI_BS_RegisterProtocolNotify = efi_service_slot(18);
inline constexpr efi_slot EFI_BS_LocateHandle = efi_service_slot(19);
inline constexpr efi_slot EFI_BS_LocateDevicePath = efi_service_slot(20);
inline constexpr efi_slot EFI_BS_InstallConfigurationTable = efi_service_slot(21);
inline constexpr efi_slot EFI_BS_LoadImage = efi_service_slot(22);
inline constexpr efi_slot EFI_BS_StartImage = efi_service_slot(23);
inline constexpr efi_slot EFI_BS_Exit = efi_service_slot(24);
inline constexpr efi_slot EFI_BS_UnloadImage = efi_service_slot(25);
inline constexpr efi_slot EFI_BS_ExitBootServices = efi_service_slot(26);
inline constexpr efi_slot EFI_BS_GetNextMonotonicCount = efi_service_slot(27);
inline constexpr efi_slot EFI_BS_Stall = efi_service_slot(28);
inline constexpr efi_slot EFI_BS_SetWatchdogTimer = efi_service_slot(29);
inline constexpr efi_slot EFI_BS_ConnectController = efi_service_slot(30);
inline constexpr efi_slot EFI_BS_DisconnectController = efi_service_slot(31);
inline constexpr efi_slot EFI_BS_OpenProtocol = efi_service_slot(32);
inline constexpr efi_slot EFI_BS_CloseProtocol = efi_service_slot(33);
inline constexpr efi_slot EFI_BS_OpenProtocolInformation = efi_service_slot(34);
inline constexpr efi_slot EFI_BS_ProtocolsPerHandle = efi_service_slot(35);
inline constexpr efi_slot EFI_BS_LocateHandleBuffer = efi_service_slot(36);
inline constexpr efi_slot EFI_BS_LocateProtocol = efi_service_slot(37);
inline constexpr efi_slot EFI_BS_CalculateCrc32 = efi_service_slot(40);
inline constexpr efi_slot EFI_BS_CopyMem = efi_service_slot(41);
inline constexpr efi_slot EFI_BS_SetMem = efi_service_slot(42);
inline constexpr efi_slot EFI_BS_CreateEventEx = efi_service_slot(43);
static_assert(EFI_BS_FreePool.off64 == 0x48 && EFI_BS_FreePool.off32 == 0x30);
static_assert(EFI_BS_HandleProtocol.off64 == 0x98 && EFI_BS_HandleProtocol.off32 == 0x58);
static_assert(EFI_BS_ExitBootServices.off64 == 0xE8 && EFI_BS_LocateProtocol.off64 == 0x140);

// EFI_RUNTIME_SERVICES, in table order.
inline constexpr efi_slot EFI_RT_GetTime = efi_service_slot(0);
inline constexpr efi_slot EFI_RT_SetTime = efi_service_slot(1);
inline constexpr efi_slot EFI_RT_GetWakeupTime = efi_service_slot(2);
inline constexpr efi_slot EFI_RT_SetWakeupTime = efi_service_slot(3);
inline constexpr efi_slot EFI_RT_SetVirtualAddressMap = efi_service_slot(4);
inline constexpr efi_slot EFI_RT_ConvertPointer = efi_service_slot(5);
inline constexpr efi_slot EFI_RT_GetVariable = efi_service_slot(6);
inline constexpr efi_slot EFI_RT_GetNextVariableName = efi_service_slot(7);
inline constexpr efi_slot EFI_RT_SetVariable = efi_service_slot(8);
inline constexpr efi_slot EFI_RT_GetNextHighMonotonicCount = efi_service_slot(9);
inline constexpr efi_slot EFI_RT_ResetSystem = efi_service_slot(10);
inline constexpr efi_slot EFI_RT_UpdateCapsule = efi_service_slot(11);
inline constexpr efi_slot EFI_RT_QueryCapsuleCapabilities = efi_service_slot(12);
inline constexpr efi_slot EFI_RT_QueryVariableInfo = efi_service_slot(13);

// EFI_LOADED_IMAGE_PROTOCOL (UINT64 members 8-byte aligned in both layouts).
inline constexpr efi_slot EFI_LI_Revision{0x00, 0x00};  // UINT32
inline constexpr efi_slot EFI_LI_ParentHandle{0x08, 0x04};
inline constexpr efi_slot EFI_LI_SystemTable{0x10, 0x08};
inline constexpr efi_slot EFI_LI_DeviceHandle{0x18, 0x0C};
inline constexpr efi_slot EFI_LI_FilePath{0x20, 0x10};
inline constexpr efi_slot EFI_LI_LoadOptionsSize{0x30, 0x18};  // UINT32
inline constexpr efi_slot EFI_LI_LoadOptions{0x38, 0x1C};
inline constexpr efi_slot EFI_LI_ImageBase{0x40, 0x20};
inline constexpr efi_slot EFI_LI_ImageSize{0x48, 0x28};      // UINT64
inline constexpr efi_slot EFI_LI_ImageCodeType{0x50, 0x30};  // UINT32
inline constexpr efi_slot EFI_LI_ImageDataType{0x54, 0x34};  // UINT32
inline constexpr efi_slot EFI_LI_Unload{0x58, 0x38};

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.
inline constexpr efi_slot EFI_TEXT_Reset = EFI_MEMBER(0);
inline constexpr efi_slot EFI_TEXT_OutputString = EFI_MEMBER(1);
inline constexpr efi_slot EFI_TEXT_TestString = EFI_MEMBER(2);
inline constexpr efi_slot EFI_TEXT_QueryMode = EFI_MEMBER(3);
inline constexpr efi_slot EFI_TEXT_SetMode = EFI_MEMBER(4);
inline constexpr efi_slot EFI_TEXT_SetAttribute = EFI_MEMBER(5);
inline constexpr efi_slot EFI_TEXT_ClearScreen = EFI_MEMBER(6);
inline constexpr efi_slot EFI_TEXT_SetCursorPosition = EFI_MEMBER(7);
inline constexpr efi_slot EFI_TEXT_EnableCursor = EFI_MEMBER(8);
inline constexpr efi_slot EFI_TEXT_Mode = EFI_MEMBER(9);

// Protocols whose members are all pointer-sized (index = member number).
inline constexpr efi_slot EFI_RNG_GetInfo = EFI_MEMBER(0);
inline constexpr efi_slot EFI_RNG_GetRNG = EFI_MEMBER(1);
inline constexpr efi_slot EFI_LOAD_FILE2_LoadFile = EFI_MEMBER(0);
inline constexpr efi_slot EFI_MEMATTR_GetMemoryAttributes = EFI_MEMBER(0);
inline constexpr efi_slot EFI_MEMATTR_SetMemoryAttributes = EFI_MEMBER(1);
inline constexpr efi_slot EFI_MEMATTR_ClearMemoryAttributes = EFI_MEMBER(2);
inline constexpr efi_slot EFI_TCG2_GetCapability = EFI_MEMBER(0);
inline constexpr efi_slot EFI_TCG2_GetEventLog = EFI_MEMBER(1);
inline constexpr efi_slot EFI_TCG2_HashLogExtendEvent = EFI_MEMBER(2);
inline constexpr efi_slot EFI_CC_GetCapability = EFI_MEMBER(0);
inline constexpr efi_slot EFI_CC_GetEventLog = EFI_MEMBER(1);
inline constexpr efi_slot EFI_CC_HashLogExtendEvent = EFI_MEMBER(2);
inline constexpr efi_slot EFI_CC_MapPcrToMrIndex = EFI_MEMBER(3);
inline constexpr efi_slot EFI_GOP_QueryMode = EFI_MEMBER(0);
inline constexpr efi_slot EFI_GOP_SetMode = EFI_MEMBER(1);
inline constexpr efi_slot EFI_GOP_Blt = EFI_MEMBER(2);
inline constexpr efi_slot EFI_GOP_Mode = EFI_MEMBER(3);
// Apple's device-properties protocol: a UINTN version, then get, set, del, get_all.
inline constexpr efi_slot EFI_APPLE_PROPERTIES_GetAll = EFI_MEMBER(4);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE (Info points at a pointer-free record).
inline constexpr efi_slot EFI_GOP_MODE_MaxMode{0x00, 0x00};  // UINT32
inline constexpr efi_slot EFI_GOP_MODE_Mode{0x04, 0x04};     // UINT32
inline constexpr efi_slot EFI_GOP_MODE_Info{0x08, 0x08};
inline constexpr efi_slot EFI_GOP_MODE_SizeOfInfo{0x10, 0x0C};
inline constexpr efi_slot EFI_GOP_MODE_FrameBufferBase{0x18, 0x10};  // UINT64
inline constexpr efi_slot EFI_GOP_MODE_FrameBufferSize{0x20, 0x18};

// EFI_PCI_IO_PROTOCOL: eighteen function pointers (Mem, Io and Pci are
// Read/Write pairs), then UINT64 RomSize and RomImage.
inline constexpr efi_slot EFI_PCI_IO_PciRead = EFI_MEMBER(6);
inline constexpr efi_slot EFI_PCI_IO_PciWrite = EFI_MEMBER(7);
inline constexpr efi_slot EFI_PCI_IO_GetLocation = EFI_MEMBER(14);
inline constexpr efi_slot EFI_PCI_IO_Attributes = EFI_MEMBER(15);
inline constexpr efi_slot EFI_PCI_IO_RomSize{0x90, 0x48};  // UINT64
inline constexpr efi_slot EFI_PCI_IO_RomImage{0x98, 0x50};

// EFI_FILE_PROTOCOL and EFI_SIMPLE_FILE_SYSTEM_PROTOCOL start with a UINT64
// Revision; their members follow it.
constexpr efi_slot efi_file_slot(unsigned index) {
  return efi_slot{uint16_t(8 + 8 * index), uint16_t(8 + 4 * index)};
}
inline constexpr efi_slot EFI_FILE_Open = efi_file_slot(0);
inline constexpr efi_slot EFI_FILE_Close = efi_file_slot(1);
inline constexpr efi_slot EFI_FILE_Read = efi_file_slot(3);
inline constexpr efi_slot EFI_FILE_GetPosition = efi_file_slot(5);
inline constexpr efi_slot EFI_FILE_SetPosition = efi_file_slot(6);
inline constexpr efi_slot EFI_FILE_GetInfo = efi_file_slot(7);
inline constexpr efi_slot EFI_SIMPLE_FS_OpenVolume = efi_file_slot(0);

// The PI DXE services table (header, then pointers in table order).
inline constexpr efi_slot EFI_DXE_GetMemorySpaceDescriptor = efi_service_slot(4);
inline constexpr efi_slot EFI_DXE_SetMemorySpaceAttributes = efi_service_slot(5);
inline constexpr efi_slot EFI_DXE_SetMemorySpaceCapabilities = efi_service_slot(17);

// Sizes that differ between the layouts.
inline size_t efi_firmware_pointer_size() { return firmware_is_64bit ? 8 : 4; }
inline size_t efi_config_table_entry_size() { return firmware_is_64bit ? 24 : 20; }

// ---- arguments ---------------------------------------------------------------

// One argument of a firmware call, tagged with how it travels in each form.
struct efi_arg {
  enum kind_t : uint8_t {
    word,       // pointer, UINTN or a 32-bit value: one word, low 32 bits
    wide,       // a UINT64 value: two words on 32-bit firmware, low half first
    out_word,   // pointer to a 64-bit variable the firmware fills as UINTN/pointer
    status_in,  // an EFI_STATUS handed to the firmware: narrowed as OR of halves
  };
  uint64_t value;
  kind_t kind;
};

inline efi_arg efi_ptr(const void *p) {
  return efi_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), efi_arg::word};
}
inline efi_arg efi_uintn(uint64_t v) { return efi_arg{v, efi_arg::word}; }
inline efi_arg efi_u32(uint32_t v) { return efi_arg{v, efi_arg::word}; }
inline efi_arg efi_u64(uint64_t v) { return efi_arg{v, efi_arg::wide}; }
inline efi_arg efi_status_in(uint64_t status) { return efi_arg{status, efi_arg::status_in}; }
// `p` points at a 64-bit variable (uint64_t, a pointer, a handle) that the
// firmware writes as a UINTN or pointer. On 32-bit firmware its high half is
// cleared before the call, so the 4 bytes written read back as the value.
template <typename T>
inline efi_arg efi_out(T *p) {
  static_assert(sizeof(T) == 8, "efi_out takes a 64-bit variable");
  return efi_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), efi_arg::out_word};
}

// ---- the calling rule ---------------------------------------------------------

// A 32-bit status as the 64-bit EFI_STATUS: bit 31 moves to bit 63.
constexpr uint64_t efi_widen_status(uint32_t status) {
  return (status & 0x7FFFFFFFu) | (uint64_t(status >> 31) << 63);
}
// A 64-bit status as 32-bit firmware takes it: the OR of its halves.
constexpr uint32_t efi_narrow_status(uint64_t status) {
  return uint32_t(status) | uint32_t(status >> 32);
}

// Packs the arguments into the eight words of the 32-bit form and applies the
// out-pointer rule; returns false when they need more than eight words.
bool efi_pack_words32(const efi_arg *args, size_t count, uint32_t words[8]);
// The 32-bit form of a call: function read as a u32 from the 32-bit layout.
uint64_t efi_call32(uint32_t function, const efi_arg *args, size_t count);

// The native value of an argument (64-bit form).
inline uint64_t efi_arg_native(const efi_arg &a) { return a.value; }

template <typename... A>
inline uint64_t efi_call_native(uint64_t function, A... native) {
  using fn = uint64_t(__attribute__((ms_abi)) *)(A...);
  return reinterpret_cast<fn>(static_cast<uintptr_t>(function))(native...);
}

// Reads a pointer-sized member (pointer or UINTN) of a firmware table in the
// layout of the running firmware; zero-extended on 32-bit firmware.
inline uint64_t efi_read_ptr(const void *table, efi_slot slot) {
  const uint8_t *t = static_cast<const uint8_t *>(table);
  if (firmware_is_64bit) return *reinterpret_cast<const uint64_t *>(t + slot.off64);
  return *reinterpret_cast<const uint32_t *>(t + slot.off32);
}
inline uint32_t efi_read_u32(const void *table, efi_slot slot) {
  const uint8_t *t = static_cast<const uint8_t *>(table);
  return *reinterpret_cast<const uint32_t *>(t + (firmware_is_64bit ? slot.off64 : slot.off32));
}
inline uint64_t efi_read_u64(const void *table, efi_slot slot) {
  const uint8_t *t = static_cast<const uint8_t *>(table);
  return *reinterpret_cast<const uint64_t *>(t + (firmware_is_64bit ? slot.off64 : slot.off32));
}
template <typename T = void>
inline T *efi_read_pointer(const void *table, efi_slot slot) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(efi_read_ptr(table, slot)));
}

// Calls member `slot` of `table` (a service table or a protocol interface)
// with the given arguments, natively or through the trampoline, and returns
// the 64-bit status. At most eight argument words in the 32-bit form.
template <typename... A>
inline uint64_t efi_call(const void *table, efi_slot slot, A... args) {
  static_assert(sizeof...(A) <= 8, "firmware calls take at most eight arguments");
  if (firmware_is_64bit) return efi_call_native(efi_read_ptr(table, slot), efi_arg_native(args)...);
  const efi_arg list[sizeof...(A) + 1] = {args..., efi_arg{0, efi_arg::word}};
  return efi_call32(uint32_t(efi_read_ptr(table, slot)), list, sizeof...(A));
}

// A protocol member: the interface itself is the first argument.
template <typename... A>
inline uint64_t efi_protocol_call(const void *protocol, efi_slot slot, A... args) {
  return efi_call(protocol, slot, efi_ptr(protocol), args...);
}

// ---- the tables -------------------------------------------------------------

// Remembers the system table given to the entry; every helper below reads the
// firmware's tables through it. Called once, first thing in the flow.
void efi_call_init(const void *system_table);
const void *efi_system_table();
const void *efi_boot_services();
const void *efi_runtime_services();

// Configuration table: count and entry i (GUID pointer into the firmware's
// entry, table address) in the running firmware's layout.
uint64_t efi_config_table_count();
const void *efi_config_table_guid(uint64_t i);
uint64_t efi_config_table_value(uint64_t i);

// Handle i of a handle buffer the firmware returned (4-byte handles on
// 32-bit firmware).
inline uint64_t efi_handle_at(const void *buffer, uint64_t i) {
  if (firmware_is_64bit) return static_cast<const uint64_t *>(buffer)[i];
  return static_cast<const uint32_t *>(buffer)[i];
}
