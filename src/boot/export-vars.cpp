// Writes the Loader* and Stub* variables. Nothing here ends the boot: a
// variable that cannot be written is simply missing afterwards.
#include "src/boot/export-vars.h"

#include "src/boot/device-path-util.h"
#include "src/boot/efi-string.h"
#include "src/boot/efivars.h"
#include "src/boot/util.h"

// A Loader variable an earlier component wrote, of whatever content, stays.
static bool loader_variable_unset(const CHAR16 *name) {
  return efivar_get_raw(&LOADER_VENDOR_GUID, name, nullptr, nullptr) != EFI_SUCCESS;
}

// The text of the image's file path, or NULL; the caller frees it.
static CHAR16 *image_identifier(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  if (!loaded_image->FilePath) return nullptr;
  CHAR16 *s = nullptr;
  if (device_path_to_str(loaded_image->FilePath, &s) != EFI_SUCCESS) return nullptr;
  return s;
}

// Revisions print as "major.minor" with the minor half at least two digits.
static CHAR16 *revision_text(const char *format, const CHAR16 *prefix, uint32_t revision) {
  unsigned major = revision >> 16, minor = revision & 0xFFFF;
  return prefix ? xasprintf16(format, prefix, major, minor) : xasprintf16(format, major, minor);
}

static void set_and_free(const CHAR16 *name, CHAR16 *value) {
  if (value) (void)efivar_set_str16(&LOADER_VENDOR_GUID, name, value);
  pool_free(value);
}

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT(loaded_image);

  if (loader_variable_unset(u"LoaderDevicePartUUID") && loaded_image->DeviceHandle)
    set_and_free(u"LoaderDevicePartUUID", partition_uuid_from_handle(loaded_image->DeviceHandle));

  if (loader_variable_unset(u"LoaderImageIdentifier"))
    set_and_free(u"LoaderImageIdentifier", image_identifier(loaded_image));

  if (loader_variable_unset(u"LoaderFirmwareInfo"))
    set_and_free(u"LoaderFirmwareInfo",
                 revision_text("%ls %u.%02u", ST->FirmwareVendor ? ST->FirmwareVendor : u"",
                               ST->FirmwareRevision));

  if (loader_variable_unset(u"LoaderFirmwareType"))
    set_and_free(u"LoaderFirmwareType", revision_text("UEFI %u.%02u", nullptr, ST->Hdr.Revision));
}

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
  ASSERT(loaded_image);

  (void)efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", STUB_INFO);

  // The one raw value: 8 bytes, little-endian.
  uint64_t features = STUB_FEATURES;
  (void)RT->SetVariable(u"StubFeatures", &LOADER_VENDOR_GUID, EFIVAR_VOLATILE_ATTRIBUTES,
                        sizeof(features), &features);

  efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubProfile", profile);

  if (loaded_image->DeviceHandle)
    set_and_free(u"StubDevicePartUUID", partition_uuid_from_handle(loaded_image->DeviceHandle));

  set_and_free(u"StubImageIdentifier", image_identifier(loaded_image));
}

void export_pcr_variables(MeasuredFlag sections_measured, MeasuredFlag parameters_measured,
                          MeasuredFlag sysext_measured, MeasuredFlag confext_measured) {
  if (sections_measured == MEASURED_YES)
    efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubPcrKernelImage", 11);
  if (parameters_measured == MEASURED_YES)
    efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubPcrKernelParameters", 12);
  if (sysext_measured == MEASURED_YES)
    efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubPcrInitRDSysExts", 13);
  if (confext_measured == MEASURED_YES)
    efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubPcrInitRDConfExts", 12);
}
