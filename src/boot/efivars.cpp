// EFI variable access of the stub through the runtime services.
#include "src/boot/efivars.h"

#include "src/boot/efi-string.h"
#include "src/boot/util.h"

EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data,
                          size_t *ret_size) {
  ASSERT(vendor);
  ASSERT(name);

  size_t size = 0;
  EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  // A zero-size probe that succeeds means the variable has no bytes, so EFI_SUCCESS is returned
  // here with both out-parameters untouched.
  if (err != EFI_BUFFER_TOO_SMALL) return err;

  void *data = xmalloc(size);
  // size goes in as the capacity and comes back as the count read; a variable that grew since the
  // probe fails here and the block is freed.
  err = RT->GetVariable(name, vendor, nullptr, &size, data);
  if (err != EFI_SUCCESS) {
    pool_free(data);
    return err;
  }

  if (ret_data)
    *ret_data = data;
  else
    pool_free(data);
  if (ret_size) *ret_size = size;
  return EFI_SUCCESS;
}

bool secure_boot_active(void) {
  // The value is one byte: one read into a small buffer answers it, and only
  // a longer value takes the general read.
  uint8_t value[8];
  size_t size = sizeof(value);
  EFI_STATUS err = RT->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, value);
  if (err != EFI_BUFFER_TOO_SMALL) return err == EFI_SUCCESS && size > 0 && value[0] != 0;

  // Must start as NULL and 0: efivar_get_raw can succeed without setting them, and pool_free runs
  // on every outcome.
  uint8_t *data = nullptr;
  size = 0;
  bool active =
      efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", (void **)&data, &size) == EFI_SUCCESS &&
      size > 0 && data && data[0] != 0;
  pool_free(data);
  return active;
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value) {
  ASSERT(vendor);
  ASSERT(name);

  // Size 0 is what makes SetVariable delete; an empty text still has its NUL, 2 bytes, and is
  // stored.
  size_t size = value ? strsize16(value) : 0;
  return RT->SetVariable(name, vendor, EFIVAR_VOLATILE_ATTRIBUTES, size, (void *)value);
}

void efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value) {
  ASSERT(vendor);
  ASSERT(name);

  // %lu fetches a 64-bit argument; 11 becomes "11", stored as 6 bytes.
  CHAR16 *text = xasprintf16("%lu", (unsigned long)value);
  (void)efivar_set_str16(vendor, name, text);
  pool_free(text);
}
