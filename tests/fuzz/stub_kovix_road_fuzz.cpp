// The kernel-road choice over arbitrary kernel bytes. Beyond staying inside
// the buffer: only machines x86-64 and 0 are accepted, a .compat entry is
// reported only for machine 0 on the LoadImage road, and it always lies
// inside the image.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/kovix.h"
#include "tests/fuzz/stub_text_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
  memcpy(copy, data, size);

  KovixHeader h;
  memset(&h, 0xA5, sizeof h);
  if (kovix_read_header(copy, size, &h) == EFI_SUCCESS) {
    if (h.machine != 0x8664 && h.machine != 0) abort();
    if (h.compat_entry != 0 &&
        (h.machine != 0 || h.road != KOVIX_ROAD_LOAD_IMAGE || h.compat_entry >= h.size_of_image))
      abort();
    if (h.machine == 0 && h.road == KOVIX_ROAD_LOAD_IMAGE && h.compat_entry == 0) abort();
  }
  free(copy);
  return 0;
}
