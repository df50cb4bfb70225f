// The stub's entry point and main flow. The records its steps pass around
// live with the parts that own them; this header is for the entry alone.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/pe.h"

// Locates the UKI sections of the stub's own image: the base range, then the
// chosen profile's range over the same records (PE_PROFILE_BASE skips the
// latter). Logs and returns the failure, EFI_NOT_FOUND without .kovix.
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         PeSectionSpan sections[UKI_SECTION_COUNT]);

// The main flow; returns only when a step failed or the kernel came back.
EFI_STATUS run(EFI_HANDLE image);

// The PE entry point the firmware calls.
extern "C" EFI_STATUS EFIAPI stub_pe_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
