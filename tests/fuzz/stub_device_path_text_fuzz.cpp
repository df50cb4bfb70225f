// The built-in device-path text over arbitrary node lists. Beyond staying
// inside the buffer: a path accepted as text must end in an end-of-path node
// within the input, and the text must be terminated where it claims.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/device-path-util.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

// Offset just past the first end-of-entire-path node reached by a walk that
// trusts Length, or 0 when the walk leaves the buffer or meets Length < 4.
static size_t reference_end(const uint8_t *p, size_t n) {
  size_t off = 0;
  while (off + 4 <= n) {
    size_t len = p[off + 2] | p[off + 3] << 8;
    if (len < 4 || len > n - off) return 0;
    if (p[off] == 0x7F && p[off + 1] == 0xFF) return off + len;
    off += len;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();

  uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
  memcpy(buf, data, size);

  CHAR16 *text = nullptr;
  EFI_STATUS err = device_path_to_str_builtin((const EFI_DEVICE_PATH *)buf, &text, size);
  bool well_formed = reference_end(buf, size) != 0;
  if ((err == EFI_SUCCESS) != well_formed) abort();
  if (err == EFI_SUCCESS) {
    if (!text) abort();
    (void)strlen16(text);
    pool_free(text);
  }

  free(buf);
  return 0;
}
