// The devicetree header check and the root "compatible" reader over
// arbitrary bytes, in a buffer of exactly their size (ASan sees any read
// past it). Properties: an accepted header describes blocks inside the
// buffer, a found compatible lies inside the blob's structure block with its
// NUL, and the comparison agrees with the reader.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/devicetree.h"
#include "tests/fuzz/stub_text_firmware.h"

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  // malloc'd blocks are aligned, as the readers require.
  uint8_t *blob = (uint8_t *)malloc(size ? size : 1);
  if (size) memcpy(blob, data, size);

  bool valid = devicetree_header_valid(blob, size);
  if (valid) {
    if (size < FDT_HEADER_SIZE || be32(blob) != FDT_MAGIC) abort();
    uint64_t total = be32(blob + 4);
    if (total > size || (uint64_t)be32(blob + 8) + be32(blob + 36) > total ||
        (uint64_t)be32(blob + 12) + be32(blob + 32) > total)
      abort();
  }

  // The reader trusts totalsize, so it only sees blobs whose buffer
  // holds totalsize bytes; that is what the comparison checks first.
  EFI_STATUS m = size >= FDT_HEADER_SIZE ? devicetree_match_by_compatible(blob, size, "acme,board")
                                         : EFI_INVALID_PARAMETER;
  if (size >= FDT_HEADER_SIZE && be32(blob + 4) <= size) {
    const char *c = devicetree_get_compatible(blob);
    if (c) {
      const uint8_t *s = blob + be32(blob + 8), *e = s + be32(blob + 36);
      if ((const uint8_t *)c < s || (const uint8_t *)c >= e) abort();
      if (!memchr(c, 0, (size_t)(e - (const uint8_t *)c))) abort();
      if ((m == EFI_SUCCESS) != (strcmp(c, "acme,board") == 0)) abort();
    } else if (m != EFI_INVALID_PARAMETER) {
      abort();
    }
  }
  free(blob);
  return 0;
}
