// Flattened devicetrees for the kernel: checking a blob's header, reading the
// root node's "compatible", and installing a copy as the firmware's
// devicetree configuration table after the firmware's fix-ups.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

inline constexpr uint32_t FDT_MAGIC = 0xD00DFEED;
// magic, totalsize, off_dt_struct, off_dt_strings, off_mem_rsvmap, version,
// last_comp_version, boot_cpuid_phys, size_dt_strings, size_dt_struct.
inline constexpr size_t FDT_HEADER_SIZE = 40;

// What the devicetree installs of one boot leave behind: the last copy's
// pages and the table that was current before it. The caller starts it
// zeroed and, when the kernel comes back, puts previous_table back and frees
// the pages.
struct DevicetreeState {
  EFI_PHYSICAL_ADDRESS address;
  uint64_t page_count;
  void *previous_table;
};
static_assert(sizeof(DevicetreeState) == 24);

// New EfiACPIReclaimMemory pages for size bytes into the state (its page
// fields are left alone on failure).
EFI_STATUS devicetree_allocate(DevicetreeState *state, size_t size);

// True when the size bytes at blob hold an FDT header whose magic is right
// and whose totalsize, structure block and strings block lie within size.
bool devicetree_header_valid(const void *blob, size_t size);

// The root node's "compatible" value (in place, NUL-terminated), or NULL for
// an unaligned or unusable blob or a root without one before its first child.
const char *devicetree_get_compatible(const void *dtb);

// EFI_SUCCESS when the first string of the blob's root "compatible" equals
// compat, EFI_NOT_FOUND when it differs, EFI_INVALID_PARAMETER for a blob that
// is unaligned, shorter than its header says or without a root compatible.
EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat);

// Copies the blob into new pages, lets the firmware's fix-up protocol patch
// it (growing the copy once when asked) and installs it as the devicetree
// configuration table. A blob whose header is damaged is refused with
// EFI_INVALID_PARAMETER before anything is allocated. After a failure past
// the allocation the state describes the (not installed) copy.
EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer,
                                          size_t dtb_length);
