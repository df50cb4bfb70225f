// The Secure Boot security override: for the one LoadImage call of an image
// the stub itself vouches for (the kernel inside its own signed image, an
// add-on shim has verified), the firmware's two security hooks are replaced
// by ours, which accept what a validator accepts and ask the saved hooks
// about everything else.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// True when the image is accepted without the firmware's own check. buffer
// is NULL (size 0) when the firmware only names the file by its path.
typedef bool (*SecurityValidator)(const void *context, const EFI_DEVICE_PATH *device_path,
                                  const void *file_buffer, size_t file_size);

// The state of the override while it is in place (one at a time).
struct SecurityOverride {
  EFI_SECURITY_ARCH_PROTOCOL *security;
  EFI_SECURITY2_ARCH_PROTOCOL *security2;
  EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
  EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
  SecurityValidator validator;
  const void *validator_context;
};
extern SecurityOverride security_override;

// Puts our hooks into whichever of the two protocols the firmware has.
void security_override_install(SecurityValidator validator, const void *context);
// Writes the saved hooks back and forgets them; harmless when nothing is
// installed.
void security_override_restore(void);

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                UINT32 authentication_status, const EFI_DEVICE_PATH_PROTOCOL *file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                 const EFI_DEVICE_PATH_PROTOCOL *device_path, VOID *file_buffer,
                                 UINTN file_size, BOOLEAN boot_policy);

// The kernel load's validator: accepts exactly the load made with this
// context's device-path object (the same address) and, when the firmware
// shows a buffer, this context's bytes.
struct PayloadValidationContext {
  const void *image_address;
  size_t image_size;
  const EFI_DEVICE_PATH *device_path;
};
bool validate_payload(const void *context, const EFI_DEVICE_PATH *device_path,
                      const void *file_buffer, size_t file_size);

// The security-override validator of add-on loads: accepts what shim's
// Verify accepts, reading the file the device path names when the firmware
// shows no buffer.
bool shim_lock_validate(const void *context, const EFI_DEVICE_PATH *device_path,
                        const void *file_buffer, size_t file_size);
