// The initrd hand-over between velmorn-stub and kovix's EFI stub on the
// firmware's image-loader road: the stub offers the initrd through
// LoadFile2 on a handle that carries this device path, and kovix finds the
// handle by the path and asks it for the initrd. The same GUID names the
// configuration table in which kovix hands the initrd it loaded to the
// kernel proper. Part of the boot interface: never change it.
#pragma once

#include <stddef.h>

#include "efi/efi-base.h"
#include "efi/efi-device-path.h"

inline constexpr EFI_GUID KOVIX_EFI_INITRD_MEDIA_GUID =
    efi_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");

// A whole device path of one vendor media node: the node, then the end node.
// Byte-packed, as device paths are read at any address.
struct __attribute__((packed)) media_vendor_device_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH end;
};
static_assert(sizeof(media_vendor_device_path) == 24);
static_assert(alignof(media_vendor_device_path) == 1);
static_assert(offsetof(media_vendor_device_path, vendor) == 0);
static_assert(__builtin_offsetof(media_vendor_device_path, vendor.Guid) == 4);
static_assert(offsetof(media_vendor_device_path, end) == 20);

// The path of a vendor media node with `guid`: node length 20, end length 4.
constexpr media_vendor_device_path media_vendor_path(const EFI_GUID &guid) {
  return media_vendor_device_path{
      .vendor = {.Header = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                 .Guid = guid},
      .end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
  };
}

// The initrd handle's device path: the stub installs it, kovix looks it up.
inline constexpr media_vendor_device_path initrd_media_device_path =
    media_vendor_path(KOVIX_EFI_INITRD_MEDIA_GUID);
