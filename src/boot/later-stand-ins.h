// Boot steps whose own code is still to come: the splash, the random-seed
// refresh, the add-on loader and the devicetree install, declared as their
// callers will use them. later-stand-ins.cpp answers for them until then.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/pe.h"
#include "src/boot/stub.h"

// Shows .splash centred on a cleared screen; the caller ignores the status.
EFI_STATUS display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionSpan sections[UKI_SECTION_COUNT]);

// Mixes the boot's entropy into the seed file and the seed table; logs its
// own failures.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// Loads the "*.addon.efi" files of dirpath and appends their sections to the
// arrays (in/out) and their .cmdline texts to *cmdline_addons.
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dirpath,
                       const char *uname, CHAR16 **cmdline_addons, NamedAddon **devicetree_addons,
                       size_t *n_devicetree_addons, NamedAddon **initrd_addons, size_t *n_initrd_addons,
                       NamedAddon **ucode_addons, size_t *n_ucode_addons);

// What the devicetree installs of one boot leave behind: the last copy's
// pages and the table that was current before it.
struct DevicetreeState {
        EFI_PHYSICAL_ADDRESS address;
        uint64_t page_count;
        void *previous_table;
};

// Copies the blob into pages, lets the firmware fix it up and installs it
// as the devicetree configuration table.
EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer, size_t dtb_length);
