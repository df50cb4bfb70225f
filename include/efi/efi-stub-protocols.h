// Protocols velmorn-stub talks to besides the console and storage: RNG, TPM
// (TCG2) and confidential-computing measurement, devicetree fix-up, the two
// security architecture protocols, shell parameters and shim's lock protocol.
#pragma once

#include "efi-base.h"
#include "efi-device-path.h"

// --- RNG -------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = efi_guid("3152bca5-eade-433d-862e-c01cdc291f44");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = efi_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID =
    efi_guid("44f0de6e-4d8c-4045-a8c7-4dd168856b9e");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID =
    efi_guid("a7af67cb-603b-4d42-ba21-70bfb6293f96");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_HMAC_256_GUID =
    efi_guid("c5149b43-ae85-4f53-9982-b94335d3a9e7");

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                              EFI_RNG_ALGORITHM *RNGAlgorithmList);
  // Algorithm NULL: the driver's default algorithm.
  EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                             UINTN RNGValueLength, UINT8 *RNGValue);
};

// --- TCG2 (TPM 2.0) ---------------------------------------------------------------
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = efi_guid("607f766c-7455-42be-930b-e4d76db2720f");

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;
typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

// HashLogExtendEvent flags.
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001ull;
inline constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010ull;

inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// TCG PC Client event types used here.
inline constexpr TCG_EVENTTYPE EV_PREBOOT_CERT = 0x00000000;
inline constexpr TCG_EVENTTYPE EV_POST_CODE = 0x00000001;
inline constexpr TCG_EVENTTYPE EV_NO_ACTION = 0x00000003;
inline constexpr TCG_EVENTTYPE EV_SEPARATOR = 0x00000004;
inline constexpr TCG_EVENTTYPE EV_ACTION = 0x00000005;
inline constexpr TCG_EVENTTYPE EV_EVENT_TAG = 0x00000006;
inline constexpr TCG_EVENTTYPE EV_IPL = 0x0000000D;
inline constexpr TCG_EVENTTYPE EV_EFI_EVENT_BASE = 0x80000000;
inline constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001;
inline constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_BOOT = 0x80000002;
inline constexpr TCG_EVENTTYPE EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003;
inline constexpr TCG_EVENTTYPE EV_EFI_ACTION = 0x80000007;
inline constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_AUTHORITY = 0x800000E0;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Naturally aligned (36 bytes). Firmware that answers with StructureVersion
// 1.0 fills an older layout instead, whose TPMPresentFlag is byte 10.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
inline constexpr UINTN EFI_TCG2_OLD_CAPABILITY_TPM_PRESENT_OFFSET = 10;

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// Event data of EV_EVENT_TAG.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);

// Event log records (TCG PC Client). The 1.2 form; the first event of a
// crypto-agile log also has this form, carrying TCG_LogHeaderEventHead.
struct __attribute__((packed)) TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT8 Digest[20];
  UINT32 EventSize;
  UINT8 Event[];
};
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

// Crypto-agile event: {PCRIndex; EventType; UINT32 digest count; per digest
// UINT16 AlgorithmId and the digest; UINT32 EventSize; event}. Variable
// length, so only its fixed head is a structure.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12);

// Data of the first event of a crypto-agile log: numberOfAlgorithms is at
// byte 24, followed by {UINT16 algorithmId; UINT16 digestSize} pairs.
struct __attribute__((packed)) TCG_LogHeaderEventHead {
  UINT8 signature[16];  // TCG_LOG_HEADER_SIGNATURE, NUL included
  UINT32 platformClass;
  UINT8 formatVersionMinor;
  UINT8 formatVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
};
static_assert(offsetof(TCG_LogHeaderEventHead, numberOfAlgorithms) == 24);

// The signature the TCG log format puts at the start of that data: fixed
// ASCII text and its NUL, 16 bytes. Readers and the tests' log builders
// share this one copy.
inline constexpr UINT8 TCG_LOG_HEADER_SIGNATURE[16] = {
    0x53, 0x70, 0x65, 0x63, 0x20, 0x49, 0x44, 0x20, 0x45, 0x76, 0x65, 0x6e, 0x74, 0x30, 0x33, 0x00};

inline constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
inline constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
inline constexpr UINT16 TPM_ALG_SHA384 = 0x000C;
inline constexpr UINT16 TPM_ALG_SHA512 = 0x000D;
inline constexpr UINT16 TPM_ALG_SM3_256 = 0x0012;

// The final-events configuration tables (TCG2 and CC) share this header;
// crypto-agile events follow.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  // UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
inline constexpr UINT64 EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This,
                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_TCG2_EVENT *EfiTcgEvent);
  EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8 *OutputParameterBlock);
  EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This,
                                                   UINT32 *OperationPresent, UINT32 *Response);
};

// --- Confidential-computing measurement --------------------------------------------
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    efi_guid("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");

typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_BITMAP;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
typedef UINT32 EFI_CC_EVENT_ALGORITHM_BITMAP;

inline constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
inline constexpr EFI_CC_EVENT_ALGORITHM_BITMAP EFI_CC_BOOT_HASH_ALG_SHA384 = 0x00000004;
inline constexpr UINT64 EFI_CC_FLAG_EXTEND_ONLY = 0x0000000000000001ull;
inline constexpr UINT64 EFI_CC_FLAG_PE_COFF_IMAGE = 0x0000000000000010ull;
inline constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

inline constexpr UINT8 EFI_CC_TYPE_NONE = 0;
inline constexpr UINT8 EFI_CC_TYPE_SEV = 1;
inline constexpr UINT8 EFI_CC_TYPE_TDX = 2;

struct EFI_CC_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};

struct EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_CC_VERSION StructureVersion;
  EFI_CC_VERSION ProtocolVersion;
  EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
  EFI_CC_TYPE CcType;
};
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);

// Same layout as EFI_TCG2_EVENT, with the measurement-register index in place
// of the PCR index.
struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                    EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                  EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_CC_EVENT *EfiCcEvent);
  EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, TCG_PCRINDEX PcrIndex,
                                      EFI_CC_MR_INDEX *MrIndex);
};

// --- Devicetree fix-up -----------------------------------------------------------
inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID =
    efi_guid("e617d64c-fe08-46da-f4dc-bbd5870c7300");
inline constexpr UINT64 EFI_DT_FIXUP_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT32 EFI_DT_APPLY_FIXUPS = 0x00000001;
inline constexpr UINT32 EFI_DT_RESERVE_MEMORY = 0x00000002;

struct EFI_DT_FIXUP_PROTOCOL {
  UINT64 Revision;
  // On EFI_BUFFER_TOO_SMALL, *BufferSize holds the size the fix-ups need.
  EFI_STATUS(EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *This, VOID *Fdt, UINTN *BufferSize,
                            UINT32 Flags);
};

// --- Security architecture protocols (PI) -------------------------------------------
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID =
    efi_guid("a46423e3-4617-49f1-b9ff-d1bfa9115839");
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID =
    efi_guid("94ab2f58-1438-4ef1-9152-18941a3a0e68");

struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(
    const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
    const EFI_DEVICE_PATH_PROTOCOL *File);
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(
    const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
    VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};

// --- Shell parameters ------------------------------------------------------------
inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID =
    efi_guid("752f3136-4e16-4fdc-a22a-e5f46812f4ca");

typedef VOID *SHELL_FILE_HANDLE;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);

// --- Shim lock -------------------------------------------------------------------
// shim's protocol; its GUID is also shim's vendor GUID for variables such as
// "MokSBStateRT".
inline constexpr EFI_GUID SHIM_LOCK_GUID = efi_guid("605dab50-e046-4300-abb6-3dd810dd8b23");
inline constexpr EFI_GUID SHIM_VENDOR_GUID = SHIM_LOCK_GUID;

// shim builds its protocol members with the System V calling convention on
// x86-64, not the UEFI one: arguments in rdi/rsi, not rcx/rdx.
#define SHIMAPI __attribute__((sysv_abi))

struct SHIM_LOCK {
  // EFI_SUCCESS: shim accepts the image in buffer.
  EFI_STATUS(SHIMAPI *Verify)(const VOID *buffer, UINT32 size);
  // The two members below take shim-internal types; we never call them.
  EFI_STATUS(SHIMAPI *Hash)(CHAR8 *data, INT32 datasize, VOID *context, UINT8 *sha256hash,
                            UINT8 *sha1hash);
  EFI_STATUS(SHIMAPI *Context)(VOID *data, UINT32 datasize, VOID *context);
};
