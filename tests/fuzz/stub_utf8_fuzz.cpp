// Fuzzes xstrn8_to_str16: the output stays within n units and holds no
// surrogate, the input is never read past its n bytes, and a well-formed
// UTF-8 text of BMP characters (no NUL) comes back unchanged when the
// result is encoded again.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

// Strict decoder for the round-trip check: shortest forms of U+0001-U+FFFF
// outside the surrogates only.
bool is_plain_bmp_utf8(const uint8_t *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b == 0) return false;
    if (b < 0x80) {
      i++;
      continue;
    }
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t v = b & (len == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      v = (v << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (v >= 0xD800 && v <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string encode_utf8(const char16_t *s) {
  std::string out;
  for (; *s; s++) {
    uint32_t c = *s;
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
  memcpy(copy, data, size);

  CHAR16 *out = xstrn8_to_str16((const char *)copy, size);
  if (size == 0) {
    if (out) abort();
    free(copy);
    return 0;
  }
  if (!out) abort();
  size_t len = strlen16(out);
  if (len > size) abort();
  for (size_t i = 0; i < len; i++)
    if (out[i] >= 0xD800 && out[i] <= 0xDFFF) abort();
  if (is_plain_bmp_utf8(copy, size) && encode_utf8(out) != std::string((const char *)copy, size))
    abort();

  BS->FreePool(out);
  free(copy);
  return 0;
}
