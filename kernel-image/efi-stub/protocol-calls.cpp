// Typed wrappers of the protocol members the initrd and measurement steps
// call, natively or through the 32-bit trampoline (see efi-call.h).

#include "kernel-image/efi-stub/protocol-calls.h"

#include "kernel-image/efi-stub/efi-call.h"

namespace {

// EFI_FILE_PROTOCOL and EFI_SIMPLE_FILE_SYSTEM_PROTOCOL begin with a UINT64
// Revision, so their members sit 8 bytes in, pointer-sized after that.
constexpr efi_slot after_revision(unsigned index) {
  // The first number is the 64-bit offset, the second the 32-bit one. Index 3 gives 32 and 20,
  // index 7 gives 64 and 36; Revision takes 8 bytes in both layouts.
  return efi_slot{uint16_t(8 + 8 * index), uint16_t(8 + 4 * index)};
}
constexpr efi_slot SFS_OpenVolume = after_revision(0);
constexpr efi_slot FILE_Open = after_revision(0);
constexpr efi_slot FILE_Close = after_revision(1);
// Indexes count the protocol's members after Revision, including those not called here: Delete
// sits at 2, between Close and Read.
constexpr efi_slot FILE_Read = after_revision(3);
constexpr efi_slot FILE_GetInfo = after_revision(7);
static_assert(FILE_Read.off64 == 32 && FILE_GetInfo.off64 == 64 && FILE_GetInfo.off32 == 36);

// These protocols have no Revision in front, so plain member indexes apply.
constexpr efi_slot LOAD_FILE_LoadFile = EFI_MEMBER(0);
constexpr efi_slot FROM_TEXT_ConvertTextToDevicePath = EFI_MEMBER(1);
constexpr efi_slot MEASURE_GetEventLog = EFI_MEMBER(1);
constexpr efi_slot MEASURE_HashLogExtendEvent = EFI_MEMBER(2);
// This slot is valid on the CC protocol only; in TCG2 the same position holds SubmitCommand, which
// takes other arguments.
constexpr efi_slot CC_MapPcrToMrIndex = EFI_MEMBER(3);

}  // namespace

EFI_STATUS fw_locate_device_path(const EFI_GUID *protocol, const void **device_path,
                                 EFI_HANDLE *handle) {
  // device_path is read and written: on success the firmware moves it to the part of the path that
  // the found handle does not cover.
  return efi_call(efi_boot_services(), EFI_BS_LocateDevicePath, efi_ptr(protocol),
                  efi_out(device_path), efi_out(handle));
}

EFI_STATUS fw_load_file(void *load_file, const void *device_path, uint64_t *size, void *buffer) {
  // size carries the buffer's capacity in and the file's size out, so a call with a null buffer
  // reports EFI_BUFFER_TOO_SMALL and the size to allocate.
  return efi_protocol_call(load_file, LOAD_FILE_LoadFile, efi_ptr(device_path), efi_u32(0),
                           efi_out(size), efi_ptr(buffer));
}

void *fw_text_to_device_path(void *from_text, const char16_t *text) {
  // This member takes the text alone: no protocol pointer in front of it.
  uint64_t r = efi_call(from_text, FROM_TEXT_ConvertTextToDevicePath, efi_ptr(text));
  // A 32-bit pointer came back through the status widening: undo it.
  if (!firmware_is_64bit) r = efi_narrow_status(r);
  return reinterpret_cast<void *>(static_cast<uintptr_t>(r));
}

EFI_HANDLE fw_loaded_image_device(void *loaded_image) {
  // DeviceHandle is a data field, so it is read at its layout's offset and no firmware code runs.
  return efi_read_pointer<void>(loaded_image, EFI_LI_DeviceHandle);
}

EFI_STATUS fw_open_volume(void *file_system, void **root) {
  // The root is an open file handle and has to be closed with fw_file_close like any other.
  return efi_protocol_call(file_system, SFS_OpenVolume, efi_out(root));
}

EFI_STATUS fw_file_open(void *directory, void **file, const char16_t *name, uint64_t mode,
                        uint64_t attributes) {
  // Mode and attributes are UINT64 in both layouts, so they go through efi_u64 and not the
  // pointer-sized form.
  return efi_protocol_call(directory, FILE_Open, efi_out(file), efi_ptr(name), efi_u64(mode),
                           efi_u64(attributes));
}

EFI_STATUS fw_file_close(void *file) { return efi_protocol_call(file, FILE_Close); }

EFI_STATUS fw_file_read(void *file, uint64_t *size, void *buffer) {
  // size is the buffer's capacity on entry and the bytes read on return. A successful read may
  // return fewer than asked, and 0 means end of file.
  return efi_protocol_call(file, FILE_Read, efi_out(size), efi_ptr(buffer));
}

EFI_STATUS fw_file_get_info(void *file, const EFI_GUID *type, uint64_t *size, void *buffer) {
  // type selects which information record is returned. If the buffer is too small, size comes back
  // as the length needed.
  return efi_protocol_call(file, FILE_GetInfo, efi_ptr(type), efi_out(size), efi_ptr(buffer));
}

EFI_STATUS fw_measure_get_event_log(void *protocol, uint32_t format, uint64_t *location,
                                    uint64_t *last_entry, uint8_t *truncated) {
  // EFI_PHYSICAL_ADDRESS outputs are 64 bits wide in both layouts.
  return efi_protocol_call(protocol, MEASURE_GetEventLog, efi_u32(format), efi_ptr(location),
                           efi_ptr(last_entry), efi_ptr(truncated));
}

EFI_STATUS fw_measure_hash_log_extend(void *protocol, uint64_t flags, uint64_t data, uint64_t size,
                                      void *event) {
  // data is a plain 64-bit address and not a pointer argument, because the protocol declares it as
  // EFI_PHYSICAL_ADDRESS in both layouts.
  return efi_protocol_call(protocol, MEASURE_HashLogExtendEvent, efi_u64(flags), efi_u64(data),
                           efi_u64(size), efi_ptr(event));
}

EFI_STATUS fw_cc_map_pcr_to_mr_index(void *protocol, uint32_t pcr, uint32_t *mr_index) {
  // The output is a 32-bit value on either firmware, so a plain pointer is enough and no high half
  // needs clearing.
  return efi_protocol_call(protocol, CC_MapPcrToMrIndex, efi_u32(pcr), efi_ptr(mr_index));
}
