// Fuzzes sanitize_cmdline on CHAR16 text: the result has no blank at either
// end and no blank but U+0020, keeps every ordinary unit in order, turns each
// inner blank into exactly one space, and is left as it is by a second pass.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

bool blank(char16_t c) { return (c >= 0x01 && c <= 0x20) || c == 0x7F; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  size_t units = size / 2;
  char16_t *s = (char16_t *)malloc((units + 1) * sizeof(char16_t));
  memcpy(s, data, units * sizeof(char16_t));
  s[units] = 0;
  std::u16string in(s);

  // Expected: the input between its first and last ordinary unit, blanks as spaces.
  size_t first = 0, last = in.size();
  while (first < in.size() && blank(in[first])) first++;
  while (last > first && blank(in[last - 1])) last--;
  std::u16string want = in.substr(first, last - first);
  for (char16_t &c : want)
    if (blank(c)) c = u' ';

  sanitize_cmdline(s);
  std::u16string got(s);
  if (got != want) abort();
  sanitize_cmdline(s);
  if (std::u16string(s) != got) abort();

  free(s);
  return 0;
}
