// PCI option ROMs, Apple firmware quirks and the early bus-master shutdown.
// Every PCI access is one 16-bit Pci.Read or Pci.Write through the PCI I/O
// protocol; every failure is skipped (and logged where the user can act).

#include "kernel-image/efi-stub/pci.h"

#include "kernel-image/common/boot-string.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

namespace {

// PCI option ROMs and Apple device properties are copied from firmware into pool records and
// linked to the setup_data chain in boot_params, where the kernel can find them after the stub.
// Once linked, a record belongs to the chain; before that, each failure path frees it. The set-os
// call depends on the SMBIOS helpers to read the product name. Bus-master shutdown is separate and
// walks the PCI I/O handles twice, drivers first and bridges second. Handle buffers come from
// locate_handle_buffer and are freed by the function that asked for them.
constexpr uint32_t PCI_VENDOR_ID = 0x00;
constexpr uint32_t PCI_DEVICE_ID = 0x02;
constexpr uint32_t PCI_COMMAND = 0x04;
// A 16-bit read here returns the base class in the high byte and the subclass in the low one, so
// 0x0604 is base class 06, subclass 04. The programming interface byte at 0x09 is left out of the
// comparison.
constexpr uint32_t PCI_CLASS_DEVICE = 0x0A;
constexpr uint16_t PCI_COMMAND_MASTER = 1u << 2;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// EFI_SMBIOS_PROTOCOL: Add, UpdateString, Remove, GetNext.
constexpr efi_slot SMBIOS_GetNext = EFI_MEMBER(3);
// APPLE_SET_OS_PROTOCOL: version, set_os_version, set_os_vendor (no This).
constexpr efi_slot APPLE_SET_OS_Version = EFI_MEMBER(0);
constexpr efi_slot APPLE_SET_OS_SetOsVersion = EFI_MEMBER(1);
constexpr efi_slot APPLE_SET_OS_SetOsVendor = EFI_MEMBER(2);
constexpr efi_slot APPLE_PROPERTIES_Version = EFI_MEMBER(0);

const void *bs() { return efi_boot_services(); }

// A chain nothing may be linked to (setup_data_last): one that does not end,
// or one that links past the addresses the stub can reach.
void report_unusable_chain(uint64_t out_of_reach, const char *left_out) {
  if (out_of_reach != 0)
    stub_log(STUB_LOG_ERROR "ERROR: setup_data record at 0x%llx lies beyond 0x%llx, %s left out\n",
             (unsigned long long)out_of_reach, (unsigned long long)identity_map_limit(), left_out);
  else
    stub_log(STUB_LOG_ERROR "ERROR: setup_data chain does not end, %s left out\n", left_out);
}

// On success the firmware allocates the buffer from pool, and the caller must release it with
// free_pool_ref.
EFI_STATUS locate_handle_buffer(const EFI_GUID *guid, uint64_t *count, void **buffer) {
  return efi_call(bs(), EFI_BS_LocateHandleBuffer, efi_u32(ByProtocol), efi_ptr(guid),
                  efi_ptr(nullptr), efi_out(count), efi_out(buffer));
}

// Null covers a handle that no longer carries the protocol, which callers skip without ending
// their loop.
void *pci_io_of(uint64_t handle) {
  void *pci = nullptr;
  if (fw_handle_protocol(reinterpret_cast<EFI_HANDLE>(handle), &EFI_PCI_IO_PROTOCOL_GUID, &pci) !=
      EFI_SUCCESS)
    return nullptr;
  return pci;
}

EFI_STATUS pci_read16(const void *pci, uint32_t offset, uint16_t *value) {
  // The count of 1 is in units of the chosen width, so exactly two bytes are written to value.
  return efi_protocol_call(pci, EFI_PCI_IO_PciRead, efi_u32(EfiPciIoWidthUint16), efi_u32(offset),
                           efi_uintn(1), efi_ptr(value));
}

EFI_STATUS pci_write16(const void *pci, uint32_t offset, uint16_t *value) {
  return efi_protocol_call(pci, EFI_PCI_IO_PciWrite, efi_u32(EfiPciIoWidthUint16), efi_u32(offset),
                           efi_uintn(1), efi_ptr(value));
}

// The four numbers are UINTN: on 32-bit firmware only their low halves are
// written, so the caller zeroes them first.
EFI_STATUS pci_location(const void *pci, uint64_t *segment, uint64_t *bus, uint64_t *device,
                        uint64_t *function) {
  return efi_protocol_call(pci, EFI_PCI_IO_GetLocation, efi_out(segment), efi_out(bus),
                           efi_out(device), efi_out(function));
}

void copy_bytes(uint8_t *to, const uint8_t *from, uint64_t n) {
  BOOT_LIBC_NAME(memcpy)(to, from, n);
}

// One record for the device behind `pci`, or null (nothing to copy, or a
// failure, which is logged where it has a message).
pci_rom_record *read_option_rom(const void *pci) {
  uint64_t rom_size = efi_read_u64(pci, EFI_PCI_IO_RomSize);
  const uint8_t *rom_image = efi_read_pointer<const uint8_t>(pci, EFI_PCI_IO_RomImage);
  // The upper limit also keeps the 32-bit len below from overflowing: its largest value is
  // 0x1000000 + 0x30.
  if (rom_image == nullptr || rom_size == 0 || rom_size > PCI_ROM_SIZE_MAX) return nullptr;

  void *memory = nullptr;
  if (fw_allocate_pool(EfiLoaderData, rom_size + sizeof(pci_rom_record), &memory) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto *rec = static_cast<pci_rom_record *>(memory);
  // Only the fixed part is cleared, as the ROM bytes are overwritten later. Clearing sets next to
  // 0 and gives pci_location the zeroed 64-bit fields it needs on 32-bit firmware.
  BOOT_LIBC_NAME(memset)(rec, 0, sizeof(pci_rom_record));
  rec->type = SETUP_PCI;
  // len leaves out the 16-byte setup_data header but counts the identity fields: a 0x10000-byte
  // ROM gives 0x10030.
  rec->len = uint32_t(rom_size + sizeof(pci_rom_record) - sizeof(setup_data));
  rec->rom_size = rom_size;

  bool ok = true;
  if (pci_read16(pci, PCI_VENDOR_ID, &rec->vendor) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
    ok = false;
  } else if (pci_read16(pci, PCI_DEVICE_ID, &rec->devid) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to read rom->devid\n");
    ok = false;
  } else if (pci_location(pci, &rec->segment, &rec->bus, &rec->device, &rec->function) !=
             EFI_SUCCESS) {
    ok = false;
  }
  if (!ok) {
    // The record is not linked yet, so this function still owns it and must free it.
    fw_free_pool(rec);
    return nullptr;
  }
  copy_bytes(rec->rom, rom_image, rom_size);
  return rec;
}

// b must not be null. "Appl" fails against "Apple" at its own NUL and "Apple Inc." fails at b's,
// so neither string is read past its end.
bool same_text16(const char16_t *a, const char16_t *b) {
  if (a == nullptr) return false;
  for (size_t i = 0;; i++) {
    if (a[i] != b[i]) return false;
    if (b[i] == 0) return true;
  }
}

// get_all into a record that grows to the size the firmware asks for, a
// bounded number of times; the record is linked only when the call succeeded.
void append_apple_properties(boot_params *bp, const void *properties) {
  uint32_t size = 0;
  efi_protocol_call(properties, EFI_APPLE_PROPERTIES_GetAll, efi_ptr(nullptr), efi_ptr(&size));
  if (size == 0) return;

  for (unsigned attempt = 0; attempt < APPLE_PROPERTIES_ATTEMPTS; attempt++) {
    void *memory = nullptr;
    if (fw_allocate_pool(EfiLoaderData, uint64_t(size) + sizeof(setup_data), &memory) !=
        EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    auto *rec = static_cast<setup_data *>(memory);
    EFI_STATUS status = efi_protocol_call(properties, EFI_APPLE_PROPERTIES_GetAll,
                                          efi_ptr(rec->data), efi_ptr(&size));
    if (status == EFI_BUFFER_TOO_SMALL) {
      fw_free_pool(rec);
      continue;
    }
    if (status != EFI_SUCCESS) {
      fw_free_pool(rec);
      stub_log(STUB_LOG_ERROR "ERROR: Failed to get device properties\n");
      return;
    }
    rec->next = 0;
    rec->type = SETUP_APPLE_PROPERTIES;
    rec->len = size;
    uint64_t out_of_reach;
    if (!setup_data_append(bp, identity_map_limit(), rec, &out_of_reach)) {
      fw_free_pool(rec);
      report_unusable_chain(out_of_reach, "device properties");
    }
    return;
  }
  stub_log(STUB_LOG_ERROR "ERROR: Device properties kept growing, giving up\n");
}

void apple_set_os() {
  // A failed lookup needs no check of its own: smbios_product_name turns a null record into a null
  // name, which ends the function below.
  const char *product = smbios_product_name(find_smbios_record(1));
  if (product == nullptr || !apple_model_needs_set_os(product)) return;
  void *set_os = nullptr;
  if (fw_locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, &set_os) != EFI_SUCCESS || set_os == nullptr)
    return;
  uint64_t version = efi_read_ptr(set_os, APPLE_SET_OS_Version);
  // Members exist only from a given protocol version on, so the version is tested before each
  // call. Version 1 gets the OS version alone; version 2 and up get the vendor first, then the
  // version. A failed vendor call does not stop the second one.
  if (version >= 2 &&
      efi_call(set_os, APPLE_SET_OS_SetOsVendor, efi_ptr("Apple Inc.")) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version >= 1 &&
      efi_call(set_os, APPLE_SET_OS_SetOsVersion, efi_ptr("Mac OS X 10.9")) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

void setup_pci_option_roms(boot_params *bp) {
  setup_data *last;
  uint64_t out_of_reach;
  if (!setup_data_last(bp, identity_map_limit(), &last, &out_of_reach)) {
    report_unusable_chain(out_of_reach, "PCI option ROMs");
    return;
  }
  uint64_t count = 0;
  void *handles = nullptr;
  if (locate_handle_buffer(&EFI_PCI_IO_PROTOCOL_GUID, &count, &handles) != EFI_SUCCESS) return;

  for (uint64_t i = 0; i < count; i++) {
    void *pci = pci_io_of(efi_handle_at(handles, i));
    if (pci == nullptr) continue;
    pci_rom_record *rec = read_option_rom(pci);
    if (rec != nullptr) last = setup_data_link_after(bp, last, reinterpret_cast<setup_data *>(rec));
  }
  free_pool_ref(&handles);
}

bool firmware_vendor_is_apple(const char16_t *vendor) { return same_text16(vendor, u"Apple"); }

bool apple_model_needs_set_os(const char *product) {
  // Each name has 14 characters, so 15 bytes just hold it with its NUL; a longer model name needs
  // a larger bound. strcmp wants a full match, so a mere prefix does not count.
  static const char models[8][15] = {
      "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
      "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
  };
  for (const auto &model : models)
    if (BOOT_LIBC_NAME(strcmp)(product, model) == 0) return true;
  return false;
}

void setup_apple_properties(boot_params *bp) {
  if (!firmware_vendor_is_apple(fw_firmware_vendor())) return;
  void *properties = nullptr;
  if (fw_locate_protocol(&APPLE_PROPERTIES_PROTOCOL_GUID, &properties) == EFI_SUCCESS &&
      properties != nullptr) {
    // An unexpected version skips the properties alone; the set-os step below still runs.
    if (efi_read_ptr(properties, APPLE_PROPERTIES_Version) != APPLE_PROPERTIES_PROTOCOL_VERSION)
      stub_log(STUB_LOG_ERROR "ERROR: Unsupported properties proto version\n");
    else
      append_apple_properties(bp, properties);
  }
  // set-os, like the SMBIOS lookup it needs, is used on 64-bit firmware only.
  if (firmware_is_64bit) apple_set_os();
}

// ---- SMBIOS -------------------------------------------------------------------------

const EFI_SMBIOS_TABLE_HEADER *find_smbios_record(uint8_t type) {
  void *smbios = nullptr;
  if (fw_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, &smbios) != EFI_SUCCESS || smbios == nullptr)
    return nullptr;
  // The reserved handle value tells GetNext to start from the first record. The firmware also
  // writes the found handle back through this pointer, hence a local variable.
  uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
  uint8_t wanted = type;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  if (efi_protocol_call(smbios, SMBIOS_GetNext, efi_ptr(&handle), efi_ptr(&wanted),
                        efi_out(&record), efi_ptr(nullptr)) != EFI_SUCCESS)
    return nullptr;
  // The pointer leads into the firmware's own table, so callers must not free it.
  return record;
}

const char *smbios_record_string_within(const uint8_t *record, size_t size, uint8_t number) {
  if (record == nullptr || number == 0 || size < sizeof(EFI_SMBIOS_TABLE_HEADER)) return nullptr;
  // Byte 1 is the record's Length. With Length 27 and strings "ab" and "cde", number 1 starts at
  // 27 and number 2 at 30; number 3 lands on the closing NUL at 34 and gives null.
  size_t at = record[1];  // the strings follow the formatted area
  for (unsigned n = 1;; n++) {
    if (at >= size || record[at] == 0) return nullptr;  // an empty string ends the set
    size_t end = at;
    while (end < size && record[end] != 0) end++;
    // A string without a NUL inside the readable bytes is refused, so a returned string always
    // ends within size.
    if (end >= size) return nullptr;
    if (n == number) return reinterpret_cast<const char *>(record + at);
    at = end + 1;
  }
}

const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *field) {
  if (record == nullptr) return nullptr;
  // SIZE_MAX lifts the bound, so the walk relies on the record's string set ending in an empty
  // string.
  return smbios_record_string_within(reinterpret_cast<const uint8_t *>(record), SIZE_MAX, *field);
}

const char *smbios_product_name(const EFI_SMBIOS_TABLE_HEADER *record) {
  constexpr uint8_t PRODUCT_NAME = 5;  // type 1: manufacturer at 4, product name at 5
  // Length must be at least 6 for byte 5 to lie in the formatted area; in a shorter record that
  // byte would already be string data.
  if (record == nullptr || record->Length <= PRODUCT_NAME) return nullptr;
  return smbios_record_string(record, reinterpret_cast<const uint8_t *>(record) + PRODUCT_NAME);
}

// ---- bus mastering ------------------------------------------------------------------------

void disable_bridge_bus_mastering() {
  uint64_t count = 0;
  void *handles = nullptr;
  if (locate_handle_buffer(&EFI_PCI_IO_PROTOCOL_GUID, &count, &handles) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    return;
  }

  // Drivers off bus 0 stop first, so nothing starts DMA again once the
  // bridges above them are closed; the display keeps its driver for the console.
  for (uint64_t i = 0; i < count; i++) {
    uint64_t handle = efi_handle_at(handles, i);
    void *pci = pci_io_of(handle);
    if (pci == nullptr) continue;
    // Zeroed because 32-bit firmware fills only the low halves, and a stale high half would make
    // bus 0 look nonzero.
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    if (pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
    if (bus == 0) continue;
    uint16_t class_word = 0;
    if (pci_read16(pci, PCI_CLASS_DEVICE, &class_word) != EFI_SUCCESS) continue;
    if (class_word == PCI_CLASS_DISPLAY_VGA) continue;
    // Null driver and child arguments ask for every driver on the handle to be disconnected. The
    // status is ignored, so a driver that refuses does not keep the bridges from being closed.
    efi_call(bs(), EFI_BS_DisconnectController, efi_uintn(handle), efi_ptr(nullptr),
             efi_ptr(nullptr));
  }

  // The protocol is looked up again for each handle, since disconnecting drivers may have removed
  // it from some. Unlike the first pass, this one includes bridges on bus 0.
  for (uint64_t i = 0; i < count; i++) {
    void *pci = pci_io_of(efi_handle_at(handles, i));
    if (pci == nullptr) continue;
    uint16_t class_word = 0, command = 0;
    if (pci_read16(pci, PCI_CLASS_DEVICE, &class_word) != EFI_SUCCESS) continue;
    if (class_word != PCI_CLASS_BRIDGE_PCI) continue;
    if (pci_read16(pci, PCI_COMMAND, &command) != EFI_SUCCESS) continue;
    if (!(command & PCI_COMMAND_MASTER)) continue;
    // Only bit 2 changes, for example 0x0007 to 0x0003, so memory and I/O decoding stay as the
    // firmware set them.
    command &= uint16_t(~PCI_COMMAND_MASTER);
    if (pci_write16(pci, PCI_COMMAND, &command) != EFI_SUCCESS)
      stub_log(STUB_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
  free_pool_ref(&handles);
}
