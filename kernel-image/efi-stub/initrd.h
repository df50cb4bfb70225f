// Initrd loading of the EFI stub: the LoadFile2 handle a loader offers under
// initrd_media_device_path (interface/initrd-media.h), else the files that
// "initrd=" values in the load options name, published to the kernel proper
// as `initrd_table`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/interface/initrd-media.h"

// The configuration table under KOVIX_EFI_INITRD_MEDIA_GUID: {base, size} of
// the loaded initrd, in EfiLoaderData pool.
struct initrd_table {
  uint64_t base;
  uint64_t size;
};
// Loads the initrd (none after "noinitrd" or when nothing offers one),
// measures it and publishes the table, which *out (when out is not null)
// then names; without an initrd *out is left alone.
EFI_STATUS stub_load_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                            initrd_table **out);

constexpr size_t INITRD_NAME_UNITS = 255;

// One option value found by the "initrd=" scanner over UTF-16 load options
// (`units` 2-byte units at `options`, read byte by byte: the options need not
// be aligned). The name is units [name, name + name_units); the scan goes on
// at `resume`.
struct option_value {
  size_t name;
  size_t name_units;
  size_t resume;
};
// The next match of `option` (`option_units` units) at or after `from`: any
// unit position, at least one unit after it, leading "/" and "\" skipped, the
// name ending at NUL, LF, space, the end or INITRD_NAME_UNITS units.
bool next_option_value(const uint8_t *options, size_t units, size_t from, const char16_t *option,
                       size_t option_units, option_value *out);

// The device-path-from-text protocol, located on the first file that needs it.
extern void *device_path_from_text;

EFI_STATUS load_files_from_option(void *loaded_image, const char16_t *option, uint64_t option_bytes,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t *base,
                                  uint64_t *size);
