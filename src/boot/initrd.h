// The initrd the kernel receives: its slots, the archives the stub builds at
// boot (side-car files beside the image, one-file archives of its own
// sections), and the gathering, measuring and joining of all initrd pieces
// into the one block the kernel gets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/addons.h"
#include "src/boot/measure.h"
#include "src/boot/pe.h"
#include "src/boot/util.h"

// Slots of the initrds array, in the order their contents reach the kernel.
// UCODE and BASE point into the loaded image; the others own pool buffers.
enum InitrdSlot : uint32_t {
  INITRD_SLOT_UCODE,
  INITRD_SLOT_BASE,
  INITRD_SLOT_CREDENTIALS,
  INITRD_SLOT_GLOBAL_CREDENTIALS,
  INITRD_SLOT_SYSEXT,
  INITRD_SLOT_CONFEXT,
  INITRD_SLOT_PCRSIG,
  INITRD_SLOT_PCRPKEY,
  INITRD_SLOT_OSREL,
  INITRD_SLOT_PROFILE,
  INITRD_SLOT_COUNT,
};
static_assert(INITRD_SLOT_PROFILE == 9 && INITRD_SLOT_COUNT == 10);

// Frees the pool buffers of the owned slots (CREDENTIALS..PROFILE) and
// empties them; UCODE and BASE are left alone. Harmless to call twice.
void initrds_free(iovec initrds[INITRD_SLOT_COUNT]);

// One side-car archive: the regular files of source_dir (NULL: the image's
// extra directory) on the image's volume whose names end with match_suffix
// (and not with exclude_suffix), below target_dir_prefix, measured into pcr.
// An empty outcome (no volume, no directory, nothing matches) is EFI_SUCCESS
// with *ret_buffer {NULL, 0} and *ret_measured false. The archive belongs to
// the caller. When the measurement itself fails the archive is discarded,
// its status returned and *ret_measurement_failed (if given) set. The
// volume is the run's shared one (NULL: opened and closed in here).
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *source_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix,
                     const char *target_dir_prefix, uint32_t dir_mode, uint32_t access_mode,
                     uint32_t tpm_pcr, const CHAR16 *tpm_description, iovec *ret_buffer,
                     bool *ret_measured, bool *ret_measurement_failed = nullptr,
                     ImageVolume *volume = nullptr);

// A one-file archive "<target_dir_prefix>/<target_filename>" of data (not
// measured). The archive belongs to the caller.
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer);

// The four side-car archives into slots 2-5; folds the credential archives'
// reports into *parameters_measured and stores the extensions' reports. A
// failed or empty archive leaves its slot empty and its flag as it was.
// All four read through volume (NULL: each archive opens its own).
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                              iovec initrds[INITRD_SLOT_COUNT], MeasuredFlag *parameters_measured,
                              MeasuredFlag *sysext_measured, MeasuredFlag *confext_measured,
                              ImageVolume *volume = nullptr);
// One-file archives of .pcrsig, .pcrpkey, .profile and .osrel into their slots.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionSpan sections[UKI_SECTION_COUNT],
                               iovec initrds[INITRD_SLOT_COUNT]);
// Slots 1 (.initrd) and 0 (.ucode) pointing into the loaded image.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const PeSectionSpan sections[UKI_SECTION_COUNT],
                             iovec initrds[INITRD_SLOT_COUNT]);

// Appends {base, size} to the pool list *list (grown by one record) when
// both are non-zero; the bytes are not copied.
void initrd_list_append(iovec **list, size_t *n_list, const void *base, size_t size);
// Microcode add-ons from the last loaded to the first, initrd add-ons in load
// order, each measured into PCR 12 before it is appended; a failed
// measurement is logged and ends its group.
void measure_and_append_ucode_addons(const NamedAddon *addons, size_t n_addons, iovec **list,
                                     size_t *n_list, MeasuredFlag *parameters_measured);
void measure_and_append_initrd_addons(const NamedAddon *addons, size_t n_addons, iovec **list,
                                      size_t *n_list, MeasuredFlag *parameters_measured);

// Joins the pieces: none gives {NULL, 0}, one is handed over in place, more
// are copied (each zero-padded to 4) into pages below 4 GiB when possible,
// recorded in *ret_pages (the caller frees them), and the archive slots are
// released at once. EFI_OUT_OF_RESOURCES when the sizes overflow (silently),
// or the firmware's status, logged, when no pages can hold the pieces.
EFI_STATUS combine_initrds(const iovec *list, size_t n_list, iovec initrds[INITRD_SLOT_COUNT],
                           iovec *ret_initrd, PageAllocation *ret_pages);
