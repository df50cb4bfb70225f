// The security override around one LoadImage call, and its two validators:
// one lets the kernel embedded in the stub's own (already verified) image
// load under Secure Boot without a signature of its own, the other asks
// shim about an add-on.
#include "src/boot/secure-boot.h"

#include "src/boot/device-path-util.h"
#include "src/boot/file-util.h"
#include "src/boot/util.h"

SecurityOverride security_override = {};

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file) {
  (void)This;
  ASSERT(security_override.validator);
  ASSERT(security_override.security);
  ASSERT(security_override.original_hook);

  if (security_override.validator(security_override.validator_context, file, nullptr, 0))
    return EFI_SUCCESS;
  return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                 const EFI_DEVICE_PATH_PROTOCOL *device_path, VOID *file_buffer,
                                 UINTN file_size, BOOLEAN boot_policy) {
  (void)This;
  ASSERT(security_override.validator);
  ASSERT(security_override.security2);
  ASSERT(security_override.original_hook2);

  if (security_override.validator(security_override.validator_context, device_path, file_buffer,
                                  file_size))
    return EFI_SUCCESS;
  return security_override.original_hook2(security_override.security2, device_path, file_buffer,
                                          file_size, boot_policy);
}

void security_override_install(SecurityValidator validator, const void *context) {
  security_override = SecurityOverride{};
  security_override.validator = validator;
  security_override.validator_context = context;

  EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
  if (BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, (void **)&security) ==
          EFI_SUCCESS &&
      security) {
    security_override.security = security;
    security_override.original_hook = security->FileAuthenticationState;
    security->FileAuthenticationState = security_hook;
  }

  EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
  if (BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, (void **)&security2) ==
          EFI_SUCCESS &&
      security2) {
    security_override.security2 = security2;
    security_override.original_hook2 = security2->FileAuthentication;
    security2->FileAuthentication = security2_hook;
  }
}

void security_override_restore(void) {
  if (security_override.security && security_override.original_hook)
    security_override.security->FileAuthenticationState = security_override.original_hook;
  if (security_override.security2 && security_override.original_hook2)
    security_override.security2->FileAuthentication = security_override.original_hook2;
  // Forget what was put back: a later restore without an install must
  // not write hooks saved from protocols that may be gone or changed.
  security_override = SecurityOverride{};
}

bool validate_payload(const void *context, const EFI_DEVICE_PATH *device_path,
                      const void *file_buffer, size_t file_size) {
  ASSERT(context);
  const PayloadValidationContext *c = (const PayloadValidationContext *)context;

  // The object's address, not its contents: anyone could build a path
  // with the same bytes.
  if (device_path != c->device_path) return false;
  return !file_buffer || (file_buffer == c->image_address && file_size == c->image_size);
}

static bool shim_verify(const void *buffer, size_t size) {
  SHIM_LOCK *shim = nullptr;
  if (BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, (void **)&shim) != EFI_SUCCESS || !shim ||
      !shim->Verify)
    return false;
  return shim->Verify(buffer, (UINT32)size) == EFI_SUCCESS;
}

bool shim_lock_validate(const void *context, const EFI_DEVICE_PATH *device_path,
                        const void *file_buffer, size_t file_size) {
  (void)context;

  if (file_buffer) return shim_verify(file_buffer, file_size);
  if (!device_path) return false;

  // The firmware named the file only by its path: read it ourselves
  // from the volume the path starts with.
  EFI_DEVICE_PATH *rest = (EFI_DEVICE_PATH *)device_path;
  EFI_HANDLE handle = nullptr;
  if (BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) != EFI_SUCCESS ||
      !rest)
    return false;

  EFI_FILE_PROTOCOL *root = nullptr;
  if (open_volume(handle, &root) != EFI_SUCCESS) return false;

  bool ok = false;
  CHAR16 *name = nullptr;
  char *data = nullptr;
  size_t size = 0;
  if (device_path_to_str(rest, &name) == EFI_SUCCESS &&
      file_read(root, name, &data, &size) == EFI_SUCCESS)
    ok = shim_verify(data, size);
  pool_free(data);
  pool_free(name);
  (void)root->Close(root);
  return ok;
}
