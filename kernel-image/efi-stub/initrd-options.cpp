// The "initrd=" scanner over UTF-16 load options: no firmware calls, so it is
// tested and fuzzed on plain buffers. The options are outside input: every
// read stays inside their units, and no alignment is assumed.

#include "kernel-image/efi-stub/initrd.h"

namespace {

char16_t unit_at(const uint8_t *p, size_t i) { return char16_t(p[2 * i] | p[2 * i + 1] << 8); }

}  // namespace

bool next_option_value(const uint8_t *options, size_t units, size_t from, const char16_t *option,
                       size_t option_units, option_value *out) {
  if (option_units == 0) return false;
  for (size_t i = from; i < units && units - i > option_units; i++) {
    size_t k = 0;
    while (k < option_units && unit_at(options, i + k) == option[k]) k++;
    if (k < option_units) continue;
    size_t at = i + option_units;
    while (at < units && (unit_at(options, at) == u'/' || unit_at(options, at) == u'\\')) at++;
    size_t n = 0;
    while (at + n < units && n < INITRD_NAME_UNITS) {
      char16_t c = unit_at(options, at + n);
      if (c == 0 || c == u'\n' || c == u' ') break;
      n++;
    }
    out->name = at;
    out->name_units = n;
    // Past the terminator when there is one, right after the name otherwise.
    bool terminated = at + n < units && n < INITRD_NAME_UNITS;
    out->resume = at + n + (terminated ? 1 : 0);
    return true;
  }
  return false;
}
