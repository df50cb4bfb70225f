// The x86 roads into the kernel image that bypass the firmware's loader:
// the 64-bit EFI handover entry with a boot_params block built here, and
// the x86-64 entry named in the image's .compat section.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/util.h"

struct boot_params;

// Where the stub jumps into the kernel image. Tests put their own callers
// here; nothing else changes them.
struct KovixEntryCalls {
  // A UEFI image entry point (ms_abi) at entry.
  EFI_STATUS (*compat)(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
  // The 64-bit handover entry (System V) at entry; returns only on failure.
  void (*handover)(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                   boot_params *params);
};
extern KovixEntryCalls kovix_entry_calls;

inline constexpr uint64_t CMDLINE_PTR_MAX = 0xA0000;

// Builds boot_params from the kernel's setup header and calls its 64-bit
// handover entry. size_of_image is the PE header's SizeOfImage. Returns
// EFI_LOAD_ERROR when the entry comes back (all pages freed again), the
// refusal of a header check, or the firmware's answer, logged, when the
// kernel, initrd or command line find no pages where the kernel reaches.
EFI_STATUS kovix_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel,
                                   const iovec *initrd, uint32_t size_of_image);
