// Computer hardware IDs: name-based (version 5, SHA-1) UUIDs over SMBIOS
// identification strings, and the .hwids table that maps them to devicetree
// compatible strings. The .dtbauto choice (dtbauto.h) asks chid_match which
// entry names this machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

inline constexpr uint32_t HWIDS_DEVICE_DESCRIPTOR = 0x1000001C;

// One .hwids record; compatible_offset counts from the section's start.
struct __attribute__((packed)) HwidsDeviceEntry {
  uint32_t descriptor;         // HWIDS_DEVICE_DESCRIPTOR; 0 ends the list
  EFI_GUID chid;               // in EFI_GUID memory layout
  uint32_t name_offset;        // not read by the stub
  uint32_t compatible_offset;  // 0 = names no devicetree
};
static_assert(sizeof(HwidsDeviceEntry) == 28);
static_assert(offsetof(HwidsDeviceEntry, chid) == 4 &&
              offsetof(HwidsDeviceEntry, compatible_offset) == 24);

// The SMBIOS strings CHIDs are made of, by bit number in a CHID type's mask.
enum ChidField : unsigned {
  CHID_SMBIOS_MANUFACTURER,
  CHID_SMBIOS_FAMILY,
  CHID_SMBIOS_PRODUCT_NAME,
  CHID_SMBIOS_PRODUCT_SKU,
  CHID_SMBIOS_BASEBOARD_MANUFACTURER,
  CHID_SMBIOS_BASEBOARD_PRODUCT,
  CHID_SMBIOS_FIELDS_MAX,
};

inline constexpr size_t CHID_TYPES_MAX = 15;

// The SMBIOS strings, read once per boot by the first chid_match and reused
// by every later one. They point into the firmware's table (NULL = absent).
// Tests clear `loaded` to make the next chid_match read the table again.
struct ChidSmbiosCache {
  const char *fields[CHID_SMBIOS_FIELDS_MAX];  // indexed by ChidField
  bool loaded;
};
extern ChidSmbiosCache chid_smbios_cache;

// Trims leading blanks, then leading '0's, then trailing blanks, and decodes
// the rest as UTF-8. A new pool string, or NULL when nothing is left; NULL in
// gives a new empty string. The caller frees the result.
CHAR16 *chid_normalize_field(const char *field);

// The CHIDs of the normalised fields (NULL = no text), in EFI_GUID layout;
// types whose mask is 0 are 16 zero bytes.
void chid_calculate(const CHAR16 *const fields[CHID_SMBIOS_FIELDS_MAX],
                    EFI_GUID ret_chids[CHID_TYPES_MAX]);

// Number of device entries chid_match would examine in a .hwids section of
// size bytes, or EFI_UNSUPPORTED for an unknown descriptor among them.
EFI_STATUS chid_count_entries(const void *hwids, size_t size, size_t *ret_n);

// The NUL-terminated compatible string a device entry names inside the
// section, or NULL when its offset is 0, outside the section, or the string
// has no NUL before the section ends.
const char *chid_entry_compatible(const void *hwids, size_t size, const HwidsDeviceEntry *device);

// The .hwids device entry of this machine: the first entry whose CHID equals
// one of the machine's, trying the CHID types from the most specific on.
// EFI_NOT_FOUND when the list is empty or nothing matches, EFI_UNSUPPORTED
// for an entry of an unknown kind. *ret_device points into the section.
EFI_STATUS chid_match(const void *hwids_buffer, size_t hwids_length,
                      const HwidsDeviceEntry **ret_device);
