// Which profile of the image boots and which kernel command line it gets:
// the arguments passed from outside (shell or load options) with their
// leading profile selector "@N", the choice between them and the image's
// own .cmdline, and the appended add-on and SMBIOS texts.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/measure.h"
#include "src/boot/pe.h"

// Name of the SMBIOS OEM string (type 11) whose value the stub appends to
// the kernel command line: "<key>=<text>".
inline constexpr char SMBIOS_CMDLINE_KEY[] = "org.velmorn.stub.kernel-command-line";
static_assert(sizeof(SMBIOS_CMDLINE_KEY) - 1 == 36);

// Profile number and the passed command line (NULL when none was passed;
// the caller frees it). Shell arguments win over the load options. A copy
// the pool cannot hold is logged and its status returned; *ret_cmdline may
// then hold a text that is not to be used, which the caller frees.
EFI_STATUS process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint32_t *ret_profile, CHAR16 **ret_cmdline);

// True when arg is exactly "@" and decimal digits worth at most 0xFFFFFFFF.
bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile);
// When *cmdline starts with such a selector followed by a blank or the end,
// *ret_profile is its number and *cmdline is replaced by a new copy of the
// text after it (one blank skipped). Otherwise, or when that copy cannot be
// made (its status is returned), the text stays as it is and *ret_profile
// is 0.
EFI_STATUS parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile);

// The passed command line or the image's .cmdline: with Secure Boot on the
// image's own text wins, and in a confidential VM without one a passed text
// is dropped. A passed text that is used is measured into PCR 12 and folded
// into *parameters_measured. A .cmdline the pool cannot hold as CHAR16 is
// logged and its status returned, with *cmdline NULL.
EFI_STATUS settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionSpan sections[UKI_SECTION_COUNT], CHAR16 **cmdline,
                               MeasuredFlag *parameters_measured);

// Appends the add-ons' joined .cmdline text (sanitised, measured) to *cmdline.
void cmdline_append_addons(const CHAR16 *addon_cmdline, CHAR16 **cmdline,
                           MeasuredFlag *parameters_measured);
// Appends the SMBIOS OEM string's text (sanitised, measured) to *cmdline;
// not looked at in a confidential VM, where the host must not add to it.
void cmdline_append_smbios(CHAR16 **cmdline, MeasuredFlag *parameters_measured);

// The value after "<key>=" in a string of the first type 11 structure, in
// place in the firmware's table (NUL-terminated), or NULL.
const char *smbios_find_oem_string(const char *key);
