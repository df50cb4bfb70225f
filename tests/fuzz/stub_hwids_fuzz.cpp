// The .hwids walk and matching over arbitrary section bytes, on a machine
// without SMBIOS (every field empty). Properties: the entries counted end
// before the section does, a matched entry is one of them, and a named
// compatible string lies inside the section with its NUL.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/chid.h"
#include "tests/fuzz/stub_text_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  uint8_t *sec = (uint8_t *)malloc(size ? size : 1);
  if (size) memcpy(sec, data, size);

  size_t n = 0;
  EFI_STATUS counted = chid_count_entries(sec, size, &n);
  if (counted == EFI_SUCCESS && n > 0 && n * sizeof(HwidsDeviceEntry) >= size) abort();

  const HwidsDeviceEntry *dev = nullptr;
  EFI_STATUS err = chid_match(sec, size, &dev);
  if (err != counted && !(counted == EFI_SUCCESS && err == EFI_NOT_FOUND)) abort();
  if (err == EFI_SUCCESS) {
    if (counted != EFI_SUCCESS || !dev) abort();
    size_t index = (size_t)((const uint8_t *)dev - sec) / sizeof(HwidsDeviceEntry);
    if ((const uint8_t *)dev < sec || index >= n ||
        ((const uint8_t *)dev - sec) % sizeof(HwidsDeviceEntry) != 0)
      abort();
    const char *c = chid_entry_compatible(sec, size, dev);
    if (c && ((const uint8_t *)c < sec || (const uint8_t *)c >= sec + size ||
              !memchr(c, 0, sec + size - (const uint8_t *)c)))
      abort();
  }
  free(sec);
  return 0;
}
