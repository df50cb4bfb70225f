// The firmware services the EFI stub's flow uses, each one call wide. Every
// call is made natively on 64-bit firmware and through the 32-bit trampoline
// on 32-bit firmware, reading the tables in the matching layout; statuses
// come back widened to 64 bits either way.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// System table.
uint64_t fw_system_table_signature();
uint32_t fw_system_table_revision();
const char16_t *fw_firmware_vendor();
uint64_t fw_config_table_count();
// Entry i of the configuration table: its GUID (copied out) and its table.
void *fw_config_table_entry(uint64_t i, EFI_GUID *guid);

// EFI_LOADED_IMAGE_PROTOCOL fields.
const void *fw_loaded_image_load_options(void *loaded_image);
uint32_t fw_loaded_image_load_options_size(void *loaded_image);

// Boot services.
EFI_STATUS fw_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages,
                             uint64_t *address);
EFI_STATUS fw_free_pages(uint64_t address, uint64_t pages);
EFI_STATUS fw_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key, uint64_t *desc_size,
                             uint32_t *desc_version);
EFI_STATUS fw_allocate_pool(uint32_t memory_type, uint64_t size, void **buffer);
EFI_STATUS fw_free_pool(void *buffer);
EFI_STATUS fw_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
EFI_STATUS fw_locate_protocol(const EFI_GUID *guid, void **interface);
EFI_STATUS fw_install_configuration_table(const EFI_GUID *guid, void *table);
EFI_STATUS fw_exit(EFI_HANDLE handle, EFI_STATUS status);
EFI_STATUS fw_exit_boot_services(EFI_HANDLE handle, uint64_t map_key);

// Runtime services.
EFI_STATUS fw_get_variable(const char16_t *name, const EFI_GUID *guid, uint32_t *attributes,
                           uint64_t *size, void *data);
EFI_STATUS fw_set_variable(const char16_t *name, const EFI_GUID *guid, uint32_t attributes,
                           uint64_t size, const void *data);

// Protocol members.
EFI_STATUS fw_rng_get_rng(void *rng, const EFI_GUID *algorithm, uint64_t length, void *buffer);
// The protocol's first member called with the protocol as its only argument.
EFI_STATUS fw_call_first_member(void *protocol);
