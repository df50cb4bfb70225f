// The firmware protocols the initrd and measurement steps use, each member
// one call wide over the call layer (efi-call.h): LoadFile2, device paths from
// text, the simple file system and its files, TCG2 and CC measurement.
// Out-values the firmware writes as UINTN or pointers are 64-bit variables
// here, their high halves cleared first on 32-bit firmware.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

EFI_STATUS fw_locate_device_path(const EFI_GUID *protocol, const void **device_path,
                                 EFI_HANDLE *handle);
// LoadFile(this, path, BootPolicy FALSE, size, buffer).
EFI_STATUS fw_load_file(void *load_file, const void *device_path, uint64_t *size, void *buffer);
// ConvertTextToDevicePath: a pool device path, or null.
void *fw_text_to_device_path(void *from_text, const char16_t *text);
// The loaded image's DeviceHandle.
EFI_HANDLE fw_loaded_image_device(void *loaded_image);

EFI_STATUS fw_open_volume(void *file_system, void **root);
EFI_STATUS fw_file_open(void *directory, void **file, const char16_t *name, uint64_t mode,
                        uint64_t attributes);
EFI_STATUS fw_file_close(void *file);
EFI_STATUS fw_file_read(void *file, uint64_t *size, void *buffer);
EFI_STATUS fw_file_get_info(void *file, const EFI_GUID *type, uint64_t *size, void *buffer);

// TCG2 and CC share the places of GetEventLog and HashLogExtendEvent.
EFI_STATUS fw_measure_get_event_log(void *protocol, uint32_t format, uint64_t *location,
                                    uint64_t *last_entry, uint8_t *truncated);
EFI_STATUS fw_measure_hash_log_extend(void *protocol, uint64_t flags, uint64_t data, uint64_t size,
                                      void *event);
EFI_STATUS fw_cc_map_pcr_to_mr_index(void *protocol, uint32_t pcr, uint32_t *mr_index);
