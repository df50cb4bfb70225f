// The initrd the kernel receives: a cpio "newc" writer, the archives the stub
// builds at boot (side-car files beside the image, one-file archives of its
// own sections), and the gathering and joining of all initrd pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/pe.h"
#include "src/boot/stub.h"
#include "src/boot/util.h"

// The archive under construction. A new archive: {NULL, 0, 1}. The buffer is
// pool memory the caller frees.
struct CpioOutput {
        void *cpio_buffer;
        size_t cpio_buffer_size;
        uint32_t inode_counter;
};

inline constexpr size_t CPIO_HEADER_SIZE = 110;
inline constexpr size_t CPIO_TRAILER_SIZE = 124;
// The fixed record that closes every archive.
extern const uint8_t cpio_trailer_record[CPIO_TRAILER_SIZE];

// *ret := x rounded up to a multiple of 4; false when that overflows.
static inline bool align4_safe(size_t x, size_t *ret) {
        if (x > SIZE_MAX - 3)
                return false;
        *ret = (x + 3) & ~(size_t) 3;
        return true;
}

// 8 lower-case hex digits of value at p; returns the position after them.
char *write_cpio_word(char *p, uint32_t value);
// Zero bytes until (p - start) is a multiple of 4; returns the new position.
char *pad4(char *p, const char *start);

// Appends a file record named "<prefix>/<name>" (name 7-bit only) with mode
// access_mode | 0100000. EFI_LOAD_ERROR for contents above 0xFFFFFFFF bytes,
// EFI_OUT_OF_RESOURCES when the counter is exhausted, a length overflows or
// the archive cannot grow. A failed append leaves the archive as it was.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size, const char *target_dir_prefix,
                         uint32_t access_mode, CpioOutput *out);
// Appends one directory record for path with mode dir_mode | 040000.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t dir_mode, CpioOutput *out);
// Directory records for each leading part of path (mode 0555), then path.
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, CpioOutput *out);
// Appends the trailer record; EFI_OUT_OF_RESOURCES when the archive cannot grow.
EFI_STATUS pack_cpio_trailer(CpioOutput *out);

// Unsigned code-unit order, NULL first; -1, 0 or 1.
int pack_cpio_compare_names(const CHAR16 *a, const CHAR16 *b);

// One side-car archive: the regular files of source_dir (NULL: the image's
// extra directory) on the image's volume whose names end with match_suffix
// (and not with exclude_suffix), below target_dir_prefix, measured into pcr.
// An empty outcome (no volume, no directory, nothing matches) is EFI_SUCCESS
// with *ret_buffer {NULL, 0} and *ret_measured false. The archive belongs to
// the caller. When the measurement itself fails the archive is discarded,
// its status returned and *ret_measurement_failed (if given) set.
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *source_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     iovec *ret_buffer, bool *ret_measured, bool *ret_measurement_failed = nullptr);

// A one-file archive "<target_dir_prefix>/<target_filename>" of data (not
// measured). The archive belongs to the caller.
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer);

// The four side-car archives into slots 2-5; folds the credential archives'
// reports into *parameters_measured and stores the extensions' reports. A
// failed or empty archive leaves its slot empty and its flag as it was.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[INITRD_SLOT_COUNT],
                              int *parameters_measured, int *sysext_measured, int *confext_measured);
// One-file archives of .pcrsig, .pcrpkey, .profile and .osrel into their slots.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionSpan sections[UKI_SECTION_COUNT], iovec initrds[INITRD_SLOT_COUNT]);
// Slots 1 (.initrd) and 0 (.ucode) pointing into the loaded image.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const PeSectionSpan sections[UKI_SECTION_COUNT], iovec initrds[INITRD_SLOT_COUNT]);

// Appends {base, size} to the pool list *list (grown by one record) when
// both are non-zero; the bytes are not copied.
void initrd_list_append(iovec **list, size_t *n_list, const void *base, size_t size);
// Microcode add-ons from the last loaded to the first, initrd add-ons in load
// order, each measured into PCR 12 before it is appended; a failed
// measurement is logged and ends its group.
void measure_and_append_ucode_addons(const NamedAddon *addons, size_t n_addons, iovec **list, size_t *n_list,
                                     int *parameters_measured);
void measure_and_append_initrd_addons(const NamedAddon *addons, size_t n_addons, iovec **list, size_t *n_list,
                                      int *parameters_measured);

// Joins the pieces: none gives {NULL, 0}, one is handed over in place, more
// are copied (each zero-padded to 4) into pages below 4 GiB when possible,
// recorded in *ret_pages (the caller frees them), and the archive slots are
// released at once. EFI_OUT_OF_RESOURCES when the sizes overflow (silently),
// or the firmware's status, logged, when no pages can hold the pieces.
EFI_STATUS combine_initrds(const iovec *list, size_t n_list, iovec initrds[INITRD_SLOT_COUNT], iovec *ret_initrd,
                           PageAllocation *ret_pages);
