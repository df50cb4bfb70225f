// Fuzzes the format engine with outside text as %s and %ls arguments, through
// both front ends (xasprintf16 and log_message), and checks the text written
// against a plain model of the string directives: sign-widened 8-bit bytes,
// CHAR16 units as they are, precision cut, blank fill and alignment.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

struct Directive {
  const char *format;
  bool wide;
  size_t precision;  // SIZE_MAX: none
  size_t width;
  bool left;
};

const Directive directives[] = {
    {"%s", false, SIZE_MAX, 0, false},      {"%ls", true, SIZE_MAX, 0, false},
    {"%.5s", false, 5, 0, false},           {"%.3ls", true, 3, 0, false},
    {"%8s", false, SIZE_MAX, 8, false},     {"%-8s", false, SIZE_MAX, 8, true},
    {"%10ls", true, SIZE_MAX, 10, false},   {"%-12.4ls", true, 4, 12, true},
    {"%200s", false, SIZE_MAX, 200, false}, {"%lls", false, SIZE_MAX, 0, false},
};

std::u16string model(const Directive &d, const char *s8, const char16_t *s16) {
  std::u16string text;
  if (d.wide) {
    const char16_t *s = s16 ? s16 : u"(null)";
    for (size_t i = 0; i < d.precision && s[i]; i++) text += s[i];
  } else {
    const char *s = s8 ? s8 : "(null)";
    for (size_t i = 0; i < d.precision && s[i]; i++) text += (char16_t)(int16_t)(int8_t)s[i];
  }
  if (text.size() < d.width) {
    std::u16string fill(d.width - text.size(), u' ');
    text = d.left ? text + fill : fill + text;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz_firmware_init();
  const Directive &d = directives[data[0] % ELEMENTSOF(directives)];
  bool null_arg = data[0] >= 0xF0;
  data++, size--;

  // Exactly sized copies, so a read past the terminator is an ASan report.
  char *s8 = (char *)malloc(size + 1);
  memcpy(s8, data, size);
  s8[size] = 0;
  size_t units = size / 2;
  char16_t *s16 = (char16_t *)malloc((units + 1) * sizeof(char16_t));
  memcpy(s16, data, units * sizeof(char16_t));
  s16[units] = 0;
  const void *arg = null_arg ? nullptr : d.wide ? (const void *)s16 : (const void *)s8;

  std::u16string want = model(d, null_arg ? nullptr : s8, null_arg ? nullptr : s16);

  CHAR16 *got = xasprintf16(d.format, arg);
  if (std::u16string(got) != want) abort();
  BS->FreePool(got);

  // The log front end: literal text around the directive, CR LF for the
  // format's own newline, and one line end after the message.
  std::string line = std::string("x\n") + d.format + "|";
  log_message(EFI_SUCCESS, LOG_ATTR_ERROR, line.c_str(), arg);
  if (fuzz_console_text() != u"x\r\n" + want + u"|\r\n") abort();

  free(s8);
  free(s16);
  return 0;
}
