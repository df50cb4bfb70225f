// The device path of a file on the volume an application was loaded from
// (the volume's path with a file node in place of its end), and LoadImage of
// that file.
#pragma once

#include "include/efi/efi.h"

// Writes the path of file (a literal such as u"\\kovix.efi") on device into
// buffer and returns it, or nullptr when device's nodes do not end within
// 400 bytes (or a node is shorter than its header).
template <size_t FILE_UNITS>
const EFI_DEVICE_PATH_PROTOCOL *file_path_on(const EFI_DEVICE_PATH_PROTOCOL *device,
                                             const char16_t (&file)[FILE_UNITS],
                                             volatile uint8_t (&buffer)[512]) {
  static_assert(4 + sizeof file + 4 <= 512 - 400, "the file node fits behind the device's");
  const uint8_t *p = reinterpret_cast<const uint8_t *>(device);
  size_t n = 0;
  while (n + 4 <= 400 && !(p[n] == 0x7F && p[n + 1] == 0xFF)) {
    size_t len = p[n + 2] | p[n + 3] << 8;
    if (len < 4) return nullptr;
    n += len;
  }
  if (n + 4 > 400) return nullptr;
  for (size_t i = 0; i < n; i++) buffer[i] = p[i];
  size_t file_bytes = sizeof file;
  buffer[n] = MEDIA_DEVICE_PATH;
  buffer[n + 1] = MEDIA_FILEPATH_DP;
  buffer[n + 2] = uint8_t(4 + file_bytes);
  buffer[n + 3] = 0;
  const uint8_t *f = reinterpret_cast<const uint8_t *>(file);
  for (size_t i = 0; i < file_bytes; i++) buffer[n + 4 + i] = f[i];
  size_t end = n + 4 + file_bytes;
  buffer[end] = 0x7F;
  buffer[end + 1] = 0xFF;
  buffer[end + 2] = 4;
  buffer[end + 3] = 0;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(buffer));
}

// Loads file from the volume image was loaded from (building its path in
// buffer) into *child, with image's loaded image protocol in *loaded_image;
// out(text) says what failed ("no device path", "LoadImage failed").
template <size_t FILE_UNITS, typename Out>
EFI_STATUS load_from_own_volume(EFI_HANDLE image, EFI_BOOT_SERVICES *bs,
                                const char16_t (&file)[FILE_UNITS], volatile uint8_t (&buffer)[512],
                                EFI_HANDLE *child, EFI_LOADED_IMAGE_PROTOCOL **loaded_image,
                                Out out) {
  EFI_DEVICE_PATH_PROTOCOL *device = nullptr;
  if (bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)loaded_image) !=
          EFI_SUCCESS ||
      bs->HandleProtocol((*loaded_image)->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                         (void **)&device) != EFI_SUCCESS) {
    out(u"no device path\r\n");
    return EFI_NOT_FOUND;
  }
  const EFI_DEVICE_PATH_PROTOCOL *path = file_path_on(device, file, buffer);
  EFI_STATUS s = path ? bs->LoadImage(FALSE, image, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path),
                                      nullptr, 0, child)
                      : EFI_NOT_FOUND;
  if (s != EFI_SUCCESS) out(u"LoadImage failed\r\n");
  return s;
}
