// The boot-loader interface variables: volatile variables under
// LOADER_VENDOR_GUID that tell the operating system where the stub was
// started from, on which firmware, which stub and profile it is.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/measure.h"

// Value of StubFeatures: every feature bit this stub announces.
inline constexpr uint64_t STUB_FEATURES = 0x7FF;
// Value of StubInfo.
inline constexpr const CHAR16 *STUB_INFO = u"velmorn-stub 1.0";

// LoaderDevicePartUUID, LoaderImageIdentifier, LoaderFirmwareInfo and
// LoaderFirmwareType, each only when an earlier boot component did not set
// it already.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
// StubInfo, StubFeatures, StubProfile, and StubDevicePartUUID and
// StubImageIdentifier when their texts can be had: always written.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);
// The PCR variables from run's measurement flags: each only when its whole
// group reached a register; a variable whose group did not is left alone.
void export_pcr_variables(MeasuredFlag sections_measured, MeasuredFlag parameters_measured,
                          MeasuredFlag sysext_measured, MeasuredFlag confext_measured);
