// EFI variables of the stub: reading a variable whole, the Secure Boot state,
// and writing the volatile text variables under the loader's vendor GUID.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// LOADER_VENDOR_GUID (efi/velmorn-guids.h) is the vendor of every Loader*
// and Stub* variable the stub reads or writes.

// Attributes of the variables written here: volatile, gone at the next boot.
inline constexpr UINT32 EFIVAR_VOLATILE_ATTRIBUTES =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads the variable into a new pool block (*ret_data, the caller frees it;
// with ret_data NULL the call only tests for existence and size). On any
// failure, and for a variable without bytes, the out-parameters are left
// alone, so callers set them to NULL and 0 first.
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data,
                          size_t *ret_size);

// SecureBoot reads and its first byte is not 0.
bool secure_boot_active(void);

// Stores value with its NUL unit; a NULL value deletes the variable.
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value);
// Stores the decimal text of value; the SetVariable status is not passed on.
void efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value);
