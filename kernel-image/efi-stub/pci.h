// PCI and Apple firmware work of the EFI stub: SETUP_PCI records of the
// option ROMs the firmware holds, Apple's device-properties record and set-os
// call, the SMBIOS lookups that pick those models, and the early bus-master
// shutdown of PCI-to-PCI bridges.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/interface/boot-protocol.h"

// One option ROM and its device's identity, as the kernel proper reads it.
// Its first 16 bytes are the setup_data header (type SETUP_PCI, len =
// rom_size + 0x30); every field is naturally aligned.
struct pci_rom_record {
  uint64_t next;
  uint32_t type;
  uint32_t len;
  uint16_t vendor;
  uint16_t devid;
  uint32_t reserved;
  uint64_t rom_size;
  uint64_t segment;
  uint64_t bus;
  uint64_t device;
  uint64_t function;
  uint8_t rom[];
};
static_assert(offsetof(pci_rom_record, type) == offsetof(setup_data, type));
static_assert(offsetof(pci_rom_record, len) == offsetof(setup_data, len));
static_assert(offsetof(pci_rom_record, vendor) == 0x10);
static_assert(offsetof(pci_rom_record, devid) == 0x12);
static_assert(offsetof(pci_rom_record, rom_size) == 0x18);
static_assert(offsetof(pci_rom_record, segment) == 0x20);
static_assert(offsetof(pci_rom_record, function) == 0x38);
static_assert(sizeof(pci_rom_record) == 0x40);

// ROMs above this size are not copied.
constexpr uint64_t PCI_ROM_SIZE_MAX = 0x1000000;
// get_all answers that keep asking for more room are followed this often.
constexpr unsigned APPLE_PROPERTIES_ATTEMPTS = 8;

// Appends one SETUP_PCI record per PCI I/O handle with a ROM, in handle order.
void setup_pci_option_roms(boot_params *bp);
// On Apple firmware: the device-properties record, then (64-bit firmware
// only) set-os on the listed laptop models.
void setup_apple_properties(boot_params *bp);
// Disconnects drivers from devices off bus 0 (display controllers excepted)
// and clears bus mastering on every PCI-to-PCI bridge.
void disable_bridge_bus_mastering();

// True for exactly the UTF-16 string L"Apple" (compared up to its terminator).
bool firmware_vendor_is_apple(const char16_t *vendor);
// True for the models that get the set-os call.
bool apple_model_needs_set_os(const char *product);

// The first SMBIOS record of `type` (through the SMBIOS protocol), or null.
const EFI_SMBIOS_TABLE_HEADER *find_smbios_record(uint8_t type);
// The string whose number is the byte at `field` of `record`; null for number
// 0, for a number past the last string and for a null record.
const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *field);
// The same walk over a record of which only `size` bytes are readable; also
// null when the formatted area or the strings run past them.
const char *smbios_record_string_within(const uint8_t *record, size_t size, uint8_t number);
// Product name of a type-1 record, or null when its formatted area is too
// short to hold the field.
const char *smbios_product_name(const EFI_SMBIOS_TABLE_HEADER *record);
