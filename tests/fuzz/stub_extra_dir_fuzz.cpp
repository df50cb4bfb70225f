// image_extra_dir_path over arbitrary file paths. A result must be the
// cleaned path text with ".extra.d" appended: no '/', no doubled '\'.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/device-path-util.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();

  uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
  memcpy(buf, data, size);

  CHAR16 *dir = image_extra_dir_path((const EFI_DEVICE_PATH *)buf, size);
  if (dir) {
    size_t n = strlen16(dir);
    static const char16_t suffix[] = u".extra.d";
    if (n < 8 || memcmp(dir + n - 8, suffix, 8 * sizeof(char16_t)) != 0) abort();
    for (size_t i = 0; i < n; i++)
      if (dir[i] == u'/' || (i > 0 && dir[i] == u'\\' && dir[i - 1] == u'\\')) abort();
    pool_free(dir);
  }

  free(buf);
  return 0;
}
