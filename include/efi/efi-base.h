// Base UEFI types: integer names, EFI_STATUS and its codes, EFI_GUID, memory
// types and descriptors, time, events and variable attributes. Freestanding;
// every later header builds on this one.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives freestanding code the types and constants it needs to talk to 64-bit UEFI firmware, with
// layouts that must match the firmware's byte for byte. Status values are built by EFIERR and
// tested by EFI_ERROR. GUIDs are parsed from text during compilation by efi_guid, through the
// helpers in efi_detail, so no parsing happens at run time. Static asserts pin many sizes and
// offsets, so an edit that shifts a checked field stops the build. EFIAPI selects the Microsoft
// x64 calling convention; a function pointer shared with the firmware without it would pass
// arguments in the wrong registers.
#define EFIAPI __attribute__((ms_abi))

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// A whole byte rather than C++ bool, so a value from firmware may be something other than 0 or 1.
// Test it for non-zero instead of comparing it with TRUE.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// As char16_t this is two bytes whatever the width of wchar_t, and u"..." literals convert to
// const CHAR16 * without a cast.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain void pointers, so the compiler will not notice if one is
// passed where the other is expected.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#ifndef TRUE
// One guard covers both names: if TRUE is already defined, FALSE must be too.
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif

// UINTN follows the pointer width, and the shift by 63 below is valid only if EFI_STATUS has 64
// bits.
static_assert(sizeof(UINTN) == 8, "these definitions are for 64-bit firmware");

// --- Status codes ----------------------------------------------------------
inline constexpr EFI_STATUS EFI_ERROR_BIT = (EFI_STATUS)1 << 63;
// Sets the high bit on a small number: EFIERR(14) is 0x800000000000000E. Warnings reuse the same
// small numbers without the bit, so 5 is EFI_WARN_STALE_DATA while EFIERR(5) is
// EFI_BUFFER_TOO_SMALL.
constexpr EFI_STATUS EFIERR(EFI_STATUS code) { return EFI_ERROR_BIT | code; }
// Looks at the high bit alone, so it is false for warnings as well as for EFI_SUCCESS. Code that
// needs complete success must compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
inline constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
// The numbering skips 29 and 30, so a table indexed by code needs gaps there.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFIERR(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EFIERR(35);

// Warnings: high bit clear, not errors.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
// Deleting a file can return this when the handle was closed but the file remains. EFI_ERROR does
// not report it.
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// --- GUID ------------------------------------------------------------------
struct EFI_GUID {
  // Data1 to Data3 are little-endian integers in memory, while Data4 keeps the byte order of the
  // text. Text starting "387477c2" is therefore stored as c2 77 74 38.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// Compares field by field, so it works in constant expressions and needs no memcmp. Both pointers
// must be non-null.
constexpr bool efi_guid_equal(const EFI_GUID *a, const EFI_GUID *b) {
  if (a->Data1 != b->Data1 || a->Data2 != b->Data2 || a->Data3 != b->Data3) return false;
  for (int i = 0; i < 8; i++)
    if (a->Data4[i] != b->Data4[i]) return false;
  return true;
}
constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return efi_guid_equal(&a, &b); }

namespace efi_detail {
// Not constexpr on purpose: reaching it during constant evaluation turns a
// mistyped GUID literal into a compile error.
void guid_text_is_malformed();

// Accepts either letter case. The return after the malformed call merely gives every path a value;
// constant evaluation has already failed by then.
consteval UINT32 hex_digit(char c) {
  if (c >= '0' && c <= '9') return (UINT32)(c - '0');
  if (c >= 'a' && c <= 'f') return (UINT32)(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return (UINT32)(c - 'A' + 10);
  guid_text_is_malformed();
  return 0;
}
// Each digit moves the earlier ones up four bits: "0a03" goes 0, 0xa, 0xa0, 0xa03. The callers ask
// for 8, 4 or 2 digits, so their narrowing casts lose nothing.
consteval UINT64 hex_field(const char *s, int digits) {
  UINT64 v = 0;
  for (int i = 0; i < digits; i++) v = (v << 4) | hex_digit(s[i]);
  return v;
}
}  // namespace efi_detail

// A GUID from its registry form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", so that
// the values below can be compared with their published text at a glance.
template <size_t N>
consteval EFI_GUID efi_guid(const char (&s)[N]) {
  // N counts the terminating NUL, hence 37 for 36 characters.
  static_assert(N == 37, "GUID text has 36 characters");
  // Checks that dashes stand where they belong. A dash anywhere else is read as a digit and
  // rejected by hex_digit.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    efi_detail::guid_text_is_malformed();
  EFI_GUID g{};
  g.Data1 = (UINT32)efi_detail::hex_field(s, 8);
  g.Data2 = (UINT16)efi_detail::hex_field(s + 9, 4);
  g.Data3 = (UINT16)efi_detail::hex_field(s + 14, 4);
  // A dash after the second byte splits Data4 in the text, so two bytes come from offsets 19 and
  // 21 and the other six from offset 24 on. The last step, i = 5, reads characters 34 and 35.
  g.Data4[0] = (UINT8)efi_detail::hex_field(s + 19, 2);
  g.Data4[1] = (UINT8)efi_detail::hex_field(s + 21, 2);
  for (int i = 0; i < 6; i++) g.Data4[2 + i] = (UINT8)efi_detail::hex_field(s + 24 + 2 * i, 2);
  return g;
}

// --- Tables ------------------------------------------------------------------
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Size of the whole table, not just this header. CRC32 is computed over that many bytes with the
  // CRC32 field itself taken as zero.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Major version in the upper 16 bits, minor times ten in the lower: 2.7 is 0x00020046 and 2.10 is
// 0x00020064. A plain integer comparison therefore orders 2.10 after 2.7.
inline constexpr UINT32 EFI_2_100_SYSTEM_TABLE_REVISION = (2 << 16) | 100;
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;
inline constexpr UINT32 EFI_2_00_SYSTEM_TABLE_REVISION = (2 << 16) | 0;
inline constexpr UINT32 EFI_1_10_SYSTEM_TABLE_REVISION = (1 << 16) | 10;

// --- Memory ------------------------------------------------------------------
enum EFI_ALLOCATE_TYPE : UINT32 {
  // The type decides how AllocatePages reads the address passed in: ignored here, an upper limit
  // for AllocateMaxAddress, the exact start for AllocateAddress.
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType,
};

// The position of each name is the firmware's number for it, for example EfiConventionalMemory =
// 7, so names must not be reordered or inserted in the middle.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType,
};

// In a memory map these bits say what a range is capable of, not necessarily how it is mapped now.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x10;
// Belongs to neither mask below, so masking with the cache or the access set drops it.
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_NV = 0x8000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x40000;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
inline constexpr UINT64 EFI_MEMORY_ISA_VALID = 0x4000000000000000ull;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
inline constexpr UINT64 EFI_MEMORY_ISA_MASK = 0x0FFFF00000000000ull;
inline constexpr UINT64 EFI_CACHE_ATTRIBUTE_MASK =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE;
// Works out to 0x26000. Clearing these bits leaves the cache bits of an attribute value untouched.
inline constexpr UINT64 EFI_MEMORY_ACCESS_MASK = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up by testing the remainder instead of adding 4095 first, so sizes near the maximum
// cannot wrap. 0 gives 0, 4096 gives 1 and 4097 gives 2.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) ? 1 : 0);
}
// The page count must be below 2^52, or high bits are shifted out.
constexpr UINT64 EFI_PAGES_TO_SIZE(UINT64 pages) { return pages << EFI_PAGE_SHIFT; }

// Walk a memory map with the firmware's DescriptorSize, never sizeof(): the
// firmware may hand out larger descriptors than this layout.
struct EFI_MEMORY_DESCRIPTOR {
  // Holds an EFI_MEMORY_TYPE number as a plain integer, so values outside that enum fit too. Four
  // bytes of padding follow it.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages. The range ends, exclusively, at PhysicalStart +
  // EFI_PAGES_TO_SIZE(NumberOfPages).
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// --- Time ------------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills the eighth byte so that Nanosecond starts at offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Offset from UTC in minutes, -1440 to 1440. EFI_UNSPECIFIED_TIMEZONE (2047) lies outside that
  // range and marks local time, so check for it before doing arithmetic.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8 && offsetof(EFI_TIME, TimeZone) == 12);

inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// --- Events, timers, task priority levels ----------------------------------
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Contains the EVT_NOTIFY_SIGNAL bit plus 1, so compare the whole value to tell it from an
// ordinary signal event.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

enum EFI_TIMER_DELAY : UINT32 {
  // SetTimer takes its time in 100 ns units: 10,000,000 is one second. TimerRelative fires once,
  // TimerPeriodic repeats.
  TimerCancel,
  TimerPeriodic,
  TimerRelative,
};

// A higher number is a higher priority. Code raised to a level holds off notifications at that
// level and below, so it should restore the old level soon.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// --- Variables ---------------------------------------------------------------
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
// Must be combined with EFI_VARIABLE_BOOTSERVICE_ACCESS; the firmware rejects runtime access
// alone.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
// Tells SetVariable to append to the existing data. It describes the write and is not kept as an
// attribute of the variable.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x80;
