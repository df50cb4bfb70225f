// Typed wrappers of the firmware services the flow uses, over the one call
// layer (efi-call.h) that picks the native or the 32-bit form. Out-values the
// firmware writes as UINTN or pointers are passed so that their high halves
// are cleared first on 32-bit firmware.

#include "kernel-image/efi-stub/stub-services.h"

#include "kernel-image/efi-stub/efi-call.h"

namespace {

// Each wrapper fetches the table it needs through the call layer, names a slot in it and tags
// every argument with its firmware type, so that the layer can pass it in the width the running
// firmware expects. No state is kept here, and statuses go back to the caller uninterpreted.
// Callers must respect the firmware's own order: boot services end with a successful
// fw_exit_boot_services, while the two variable calls go through the runtime table.
constexpr efi_slot EFI_HDR_Signature{0x00, 0x00};
// GetRNG is the protocol's second member, after GetInfo, hence index 1.
constexpr efi_slot RNG_GetRNG = EFI_MEMBER(1);

const void *bs() { return efi_boot_services(); }
const void *rt() { return efi_runtime_services(); }

}  // namespace

uint64_t fw_system_table_signature() { return efi_read_u64(efi_system_table(), EFI_HDR_Signature); }
uint32_t fw_system_table_revision() { return efi_read_u32(efi_system_table(), EFI_HDR_Revision); }
const char16_t *fw_firmware_vendor() {
  return efi_read_pointer<const char16_t>(efi_system_table(), EFI_ST_FirmwareVendor);
}
uint64_t fw_config_table_count() { return efi_config_table_count(); }

// The GUID is copied bytewise into the caller's storage, and the table address, held as an
// integer, is turned back into a pointer. i must be below fw_config_table_count().
void *fw_config_table_entry(uint64_t i, EFI_GUID *guid) {
  const uint8_t *g = static_cast<const uint8_t *>(efi_config_table_guid(i));
  uint8_t *out = reinterpret_cast<uint8_t *>(guid);
  for (int b = 0; b < 16; b++) out[b] = g[b];
  return reinterpret_cast<void *>(static_cast<uintptr_t>(efi_config_table_value(i)));
}

const void *fw_loaded_image_load_options(void *loaded_image) {
  return efi_read_pointer<const void>(loaded_image, EFI_LI_LoadOptions);
}
uint32_t fw_loaded_image_load_options_size(void *loaded_image) {
  return efi_read_u32(loaded_image, EFI_LI_LoadOptionsSize);
}

// *address is input as well as output: for AllocateAddress it holds the wanted page address on
// entry.
EFI_STATUS fw_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages,
                             uint64_t *address) {
  // The address is an EFI_PHYSICAL_ADDRESS (64 bits) in both layouts.
  return efi_call(bs(), EFI_BS_AllocatePages, efi_u32(allocate_type), efi_u32(memory_type),
                  efi_uintn(pages), efi_ptr(address));
}

EFI_STATUS fw_free_pages(uint64_t address, uint64_t pages) {
  return efi_call(bs(), EFI_BS_FreePages, efi_u64(address), efi_uintn(pages));
}

// *map_size carries the buffer size in and the map's size out, including the size needed when the
// buffer is too small. The descriptor version is a 32-bit value in both layouts, so it goes as a
// plain pointer.
EFI_STATUS fw_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key, uint64_t *desc_size,
                             uint32_t *desc_version) {
  return efi_call(bs(), EFI_BS_GetMemoryMap, efi_out(map_size), efi_ptr(map), efi_out(map_key),
                  efi_out(desc_size), efi_ptr(desc_version));
}

EFI_STATUS fw_allocate_pool(uint32_t memory_type, uint64_t size, void **buffer) {
  return efi_call(bs(), EFI_BS_AllocatePool, efi_u32(memory_type), efi_uintn(size),
                  efi_out(buffer));
}

EFI_STATUS fw_free_pool(void *buffer) { return efi_call(bs(), EFI_BS_FreePool, efi_ptr(buffer)); }

EFI_STATUS fw_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  return efi_call(bs(), EFI_BS_HandleProtocol, efi_ptr(handle), efi_ptr(guid), efi_out(interface));
}

// The null second argument is the optional registration key: the first instance found is returned.
EFI_STATUS fw_locate_protocol(const EFI_GUID *guid, void **interface) {
  return efi_call(bs(), EFI_BS_LocateProtocol, efi_ptr(guid), efi_ptr(nullptr), efi_out(interface));
}

EFI_STATUS fw_install_configuration_table(const EFI_GUID *guid, void *table) {
  return efi_call(bs(), EFI_BS_InstallConfigurationTable, efi_ptr(guid), efi_ptr(table));
}

// The 0 and null say that there is no exit data.
EFI_STATUS fw_exit(EFI_HANDLE handle, EFI_STATUS status) {
  return efi_call(bs(), EFI_BS_Exit, efi_ptr(handle), efi_status_in(status), efi_uintn(0),
                  efi_ptr(nullptr));
}

// map_key must come from the latest fw_get_memory_map; an allocation or free in between can change
// the map and make the firmware refuse the key.
EFI_STATUS fw_exit_boot_services(EFI_HANDLE handle, uint64_t map_key) {
  return efi_call(bs(), EFI_BS_ExitBootServices, efi_ptr(handle), efi_uintn(map_key));
}

// *size is the buffer's capacity on entry and the data's size on return, which is how
// install_random_seed_table first learns the length.
EFI_STATUS fw_get_variable(const char16_t *name, const EFI_GUID *guid, uint32_t *attributes,
                           uint64_t *size, void *data) {
  return efi_call(rt(), EFI_RT_GetVariable, efi_ptr(name), efi_ptr(guid), efi_ptr(attributes),
                  efi_out(size), efi_ptr(data));
}

// Size 0 with attributes 0 deletes the variable, the form install_random_seed_table uses to
// consume its seed.
EFI_STATUS fw_set_variable(const char16_t *name, const EFI_GUID *guid, uint32_t attributes,
                           uint64_t size, const void *data) {
  return efi_call(rt(), EFI_RT_SetVariable, efi_ptr(name), efi_ptr(guid), efi_u32(attributes),
                  efi_uintn(size), efi_ptr(data));
}

EFI_STATUS fw_rng_get_rng(void *rng, const EFI_GUID *algorithm, uint64_t length, void *buffer) {
  // efi_protocol_call supplies rng itself as the member's first argument, so only the remaining
  // three are listed.
  return efi_protocol_call(rng, RNG_GetRNG, efi_ptr(algorithm), efi_uintn(length), efi_ptr(buffer));
}

EFI_STATUS fw_call_first_member(void *protocol) {
  return efi_protocol_call(protocol, EFI_MEMBER(0));
}
