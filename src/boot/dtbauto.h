// The .dtbauto choice: which of an image's .dtbauto devicetrees suits this
// machine, judged against the firmware's own devicetree when it has one and
// otherwise against the .hwids entry whose hardware IDs match this machine.
// It wraps the PE parser's lookup, so the UKI's and the add-ons' section
// lookups go through here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/chid.h"
#include "src/boot/pe.h"

// True when one of section_names is ".dtbauto".
bool looking_for_dbauto(const char *const section_names[]);

// Whether the .dtbauto blob of header number section_nr (within its range)
// suits this machine: with a firmware devicetree, when their root
// "compatible" strings agree; without one, when the blob's equals the string
// the matched .hwids entry (device, may be NULL) names.
bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, size_t hwids_size,
                     const HwidsDeviceEntry *device, size_t section_nr);

// pe_locate_named_sections with the .dtbauto choice: a wanted ".dtbauto"
// is the first one of the range that suits this machine (validate_base must
// then be set), with the .hwids of the same range consulted only when the
// firmware has no devicetree. A failed hardware-ID match is logged and
// leaves .dtbauto unfound.
void pe_locate_sections(const PeSectionHeader *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base,
                        uint64_t validate_size, PeSectionSpan sections[]);

// pe_section_table_from_base, then pe_locate_sections over the whole table.
EFI_STATUS pe_memory_locate_sections(const void *base, size_t image_size,
                                     const char *const section_names[], PeSectionSpan sections[]);

// Looks up uki_section_names in the range of profile (PE_PROFILE_BASE: the
// base range). EFI_NOT_FOUND, records untouched, when there is no such range.
EFI_STATUS pe_locate_profile_sections(const PeSectionHeader *section_table, size_t n_section_table,
                                      uint32_t profile, uint64_t validate_base,
                                      uint64_t validate_size, PeSectionSpan sections[]);
