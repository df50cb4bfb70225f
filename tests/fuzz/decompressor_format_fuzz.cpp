// The formatter on arbitrary formats: a small buffer must hold a prefix of
// what a large one holds, with the same result, and nothing is stored beyond
// the size it was given.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel-image/common/format.h"

namespace {
// Valid as 8-bit text ("a") and as UTF-16 text (u"ab") alike.
const char16_t text16[] = {u'a', u'b', 0};
}  // namespace

#define A8(p) p, p, p, p, p, p, p, p
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string format(reinterpret_cast<const char *>(data + 1), size - 1);
  format = format.c_str();  // up to the first NUL
  // Every conversion takes at most one argument per "%" or "*".
  size_t needed = 0;
  for (char c : format) needed += c == '%' || c == '*';
  if (needed > 32) return 0;
  const void *p = text16;
  unsigned small_size = data[0];
  char small[256 + 16], big[4096];
  std::memset(small, 0x5A, sizeof small);
  int n_small = format_string(small, small_size, format.c_str(), A8(p), A8(p), A8(p), A8(p));
  int n_big = format_string(big, sizeof big, format.c_str(), A8(p), A8(p), A8(p), A8(p));
  if (n_small != n_big) std::abort();
  for (size_t i = small_size; i < sizeof small; i++)
    if (small[i] != 0x5A) std::abort();  // stored beyond the size
  if (small_size == 0) return 0;
  size_t k = strnlen(small, small_size);
  if (k >= small_size) std::abort();  // not terminated
  if (static_cast<uint64_t>(n_big) < sizeof big && std::memcmp(small, big, k) != 0) std::abort();
  return 0;
}
