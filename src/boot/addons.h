// Add-ons: small signed PE images beside the UKI that carry extra command
// line text, devicetrees, initrds and microcode. The loader finds them,
// has the firmware (and shim, when present) verify them, and keeps copies of
// their payload sections for the later boot steps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/file-util.h"

// One section collected from an add-on: owned copies of the add-on's file
// name and of the section's bytes.
struct NamedAddon {
  CHAR16 *filename;
  void *data;
  size_t size;
};

// Frees every entry's name and data, then the array itself.
void named_addon_free_many(NamedAddon *addons, size_t n_addons);

// Loads the "*.addon.efi" files of dirpath on the stub's volume in name
// order and appends their sections to the arrays (in/out; each grows by one
// entry per append) and their .cmdline texts, blank-separated, to
// *cmdline_addons. uname is the UKI's own .uname text or NULL. Damaged,
// refused or foreign add-ons are logged and skipped; an error status means
// the directory could not be walked, and what was collected stays. The
// volume is the run's shared one (NULL: opened and closed in here).
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                       const CHAR16 *dirpath, const char *uname, CHAR16 **cmdline_addons,
                       NamedAddon **devicetree_addons, size_t *n_devicetree_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons,
                       NamedAddon **ucode_addons, size_t *n_ucode_addons,
                       ImageVolume *volume = nullptr);

// Name order of the add-ons: NULL first, then code-unit order, case kept.
int load_addons_compare_names(const CHAR16 *a, const CHAR16 *b);

// True for a directory entry that names an add-on: not hidden, not a
// directory, at most 255 units of 7-bit text ending in ".addon.efi" (any case).
bool addon_file_name_wanted(const EFI_FILE_INFO *info);
