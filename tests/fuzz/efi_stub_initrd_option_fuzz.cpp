// The "initrd=" scanner over arbitrary load options (UTF-16 units at an odd
// address, so nothing may assume alignment). Every match must name units
// inside the options that follow the option text and its separators, hold no
// terminator, stay within 255 units, and move the scan forward.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel-image/efi-stub/initrd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> buf(size + 1);
  memcpy(buf.data() + 1, data, size);
  const uint8_t *text = buf.data() + 1;
  size_t units = size / 2;
  auto unit = [&](size_t i) { return char16_t(text[2 * i] | text[2 * i + 1] << 8); };
  static const char16_t option[] = u"initrd=";
  option_value v;
  size_t from = 0;
  while (next_option_value(text, units, from, option, 7, &v)) {
    if (v.name < from + 7 || v.name > units || v.name_units > INITRD_NAME_UNITS) abort();
    if (v.name + v.name_units > units || v.resume <= from || v.resume > units) abort();
    size_t at = v.name;  // back over the separators to the option text
    while (at > from + 7 && (unit(at - 1) == u'/' || unit(at - 1) == u'\\')) at--;
    bool found = false;
    for (size_t s = at; !found && s >= from + 7 && s + 0 <= v.name; s++) {
      size_t k = 0;
      while (k < 7 && unit(s - 7 + k) == option[k]) k++;
      found = k == 7;
    }
    if (!found) abort();
    for (size_t i = 0; i < v.name_units; i++) {
      char16_t c = unit(v.name + i);
      if (c == 0 || c == u'\n' || c == u' ') abort();
    }
    if (v.name_units && (unit(v.name) == u'/' || unit(v.name) == u'\\')) abort();
    from = v.resume;
  }
  return 0;
}
