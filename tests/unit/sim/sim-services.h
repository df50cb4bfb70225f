// Internal to the simulated firmware: the ms_abi service implementations that
// each sim-*.cpp file provides for the tables built in sim-core.cpp.
#pragma once

#include "sim.h"

namespace simsvc {

// UEFI services are plain functions without a context argument, so this is how an implementation
// finds its state. A SimFirmware must be alive whenever one of them runs.
inline SimFirmware &S() { return SimFirmware::current(); }

// Device-path helpers.
bool device_path_is_prefix(const EFI_DEVICE_PATH_PROTOCOL *prefix,
                           const EFI_DEVICE_PATH_PROTOCOL *path,
                           const EFI_DEVICE_PATH_PROTOCOL **rest);
bool device_path_equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b);

// sim-handles.cpp
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *, const EFI_GUID *, EFI_INTERFACE_TYPE,
                                           VOID *);
// In the UEFI signature the first interface pointer is the old one and the second is its
// replacement.
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, const EFI_GUID *, VOID **);
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **);
// The UINTN is the buffer size in bytes, not a count of handles.
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *,
                               EFI_HANDLE *);
// The path argument is both input and output: UEFI moves it to the part left over after the
// matched device.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *);
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *, VOID *);
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                            EFI_HANDLE *);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **);
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE);
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
// The two trailing handles are the agent that opens the protocol and the controller it acts for,
// in that order.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE, const EFI_GUID *, VOID **, EFI_HANDLE, EFI_HANDLE,
                               UINT32);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE);
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *);
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID ***, UINTN *);
// Here the UINTN returns a number of handles, unlike the byte size in LocateHandle, and the array
// is allocated for the caller.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *,
                                     EFI_HANDLE **);
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *, VOID *, VOID **);
// The variable arguments are pairs of GUID and interface ended by a null GUID. They are passed
// under EFIAPI, so the implementation must read them with the matching va_list kind.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE, ...);

// sim-vars.cpp
EFI_STATUS EFIAPI GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *);
// Each call continues from the name and GUID left by the previous one, so the caller must hand
// both back unchanged.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *);
// One entry point creates, replaces, appends and deletes; the attributes and the size decide
// which.
EFI_STATUS EFIAPI SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *);
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *);

// sim-console.cpp
void console_init(SimConsole &c);
void conin_init(SimConIn &c);

// sim-core.cpp (used by others): pool allocation for buffers the caller frees.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **);
EFI_STATUS EFIAPI FreePool(VOID *);
// The UINTN counts 4 KiB pages, not bytes, and the address is read as well as written for some
// allocation types.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
// The page count is passed again because UEFI frees by range.
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN);

// sim-fs.cpp
void volume_init(SimVolume &v);
void block_init(SimBlockDevice &b);
// Reads the file that the remaining device path (file-path nodes) names on a
// volume; used by LoadImage without a buffer.
EFI_STATUS volume_read_path(SimVolume &v, const EFI_DEVICE_PATH_PROTOCOL *rest,
                            std::vector<uint8_t> *out);

// sim-measure.cpp
void tcg2_init(SimTcg2 &t);
void cc_init(SimCc &c);
void rng_init(SimRng &r);
void security_init(SimSecurity &s);

}  // namespace simsvc
