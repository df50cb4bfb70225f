// Starting the kernel image found in the .kovix section: the choice of road
// by its PE header, the firmware's LoadImage/StartImage road with the
// command line as load options and the initrd served over LoadFile2, and
// the device paths that name the kernel and the initrd.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/interface/initrd-media.h"
#include "src/boot/util.h"

// The kernel's load and the initrd's LoadFile2 handle are named to the
// firmware by a vendor media path (media_vendor_device_path); the initrd's,
// initrd_media_device_path, is the hand-over kovix's EFI stub looks for.
// Built anew for each load: the path LoadImage gets for the kernel bytes.
media_vendor_device_path kernel_image_device_path(void);

// The LoadFile2 protocol the initrd handle carries; the installed interface
// is the provider's own address.
struct InitrdProvider {
  EFI_LOAD_FILE2_PROTOCOL load_file;
  const void *address;
  size_t length;
};

EFI_STATUS EFIAPI initrd_load_file2(EFI_LOAD_FILE2_PROTOCOL *This,
                                    EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                    UINTN *BufferSize, VOID *Buffer);

enum KovixRoad {
  KOVIX_ROAD_LOAD_IMAGE,  // LoadImage/StartImage (with compat_entry as fall-back when non-zero)
  KOVIX_ROAD_HANDOVER,    // the kernel's 64-bit EFI handover entry
};

// What the kernel's PE header says about how to start it.
struct KovixHeader {
  KovixRoad road;
  uint16_t machine;
  uint32_t compat_entry;  // RVA of the x86-64 .compat entry, 0 for none
  uint32_t size_of_image;
};

// Reads the kernel's DOS and PE headers, its section table and its .compat
// records at their file offsets, never past len. EFI_LOAD_ERROR for bytes
// that are not a PE image of machine x86-64 or 0, or whose .compat entry
// lies outside the image.
EFI_STATUS kovix_read_header(const void *kernel, size_t len, KovixHeader *ret);

// Starts the kernel; returns only when it could not be started or came back.
// *ret_initrd_left_installed (when given) is set when the initrd's LoadFile2
// handle could not be removed afterwards: the buffers it serves must then
// stay allocated.
EFI_STATUS kovix_exec(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel,
                      const iovec *initrd, bool *ret_initrd_left_installed = nullptr);
