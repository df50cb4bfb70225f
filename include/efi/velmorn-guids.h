// GUIDs this system defines for itself (variables, media device paths,
// configuration tables shared between velmorn-stub, kovix and the kernel
// proper). The values are part of the boot interface: never change them.
#pragma once

#include "efi-base.h"

// Vendor GUID of every Loader* and Stub* variable.
inline constexpr EFI_GUID LOADER_VENDOR_GUID = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");

// Vendor media node of the kernel image the stub loads. The initrd's, which
// the stub serves over LoadFile2 and kovix also names its initrd table by,
// is part of the initrd hand-over (kernel-image/interface/initrd-media.h).
inline constexpr EFI_GUID KERNEL_IMAGE_MEDIA_GUID =
    efi_guid("55c5d1f8-04cd-46b5-8a20-e56cbb3052d0");

// Configuration tables handed to the kernel proper.
inline constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
inline constexpr EFI_GUID TPM_EVENT_LOG_TABLE_GUID =
    efi_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");
inline constexpr EFI_GUID MEMORY_MAP_TABLE_GUID = efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
inline constexpr EFI_GUID UNACCEPTED_MEMORY_TABLE_GUID =
    efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");
// AMD SEV-SNP: the cc_blob (CPUID and secrets pages) published by the firmware.
inline constexpr EFI_GUID CC_BLOB_TABLE_GUID = efi_guid("067b1f5f-cf26-44c5-8554-93d777912d42");
