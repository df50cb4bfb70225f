// Neutral answers for the boot steps that are still to come: each does
// nothing and reports success, so the main flow around them runs as it will.
#include "src/boot/later-stand-ins.h"

// Will check the BMP in .splash and draw it centred through the GOP.
EFI_STATUS display_splash(const EFI_LOADED_IMAGE_PROTOCOL *, const PeSectionSpan *) { return EFI_SUCCESS; }

// Will hash the entropy sources into the ESP seed file and the seed table.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *) {}

// Will load and verify each add-on of dirpath and collect its sections.
EFI_STATUS load_addons(EFI_HANDLE, const EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, const char *, CHAR16 **,
                       NamedAddon **, size_t *, NamedAddon **, size_t *, NamedAddon **, size_t *) {
        return EFI_SUCCESS;
}

// Will copy, fix up and install the blob; leaves the state empty until then.
EFI_STATUS devicetree_install_from_memory(DevicetreeState *, const void *, size_t) { return EFI_SUCCESS; }
