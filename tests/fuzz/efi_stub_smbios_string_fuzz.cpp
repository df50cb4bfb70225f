// The SMBIOS string walk over any bytes: the first byte is the string number,
// the rest is the record. The answer lies inside the record, after its
// formatted area, ends in a NUL inside it, and agrees with a reference walk.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel-image/efi-stub/pci.h"

namespace {

const uint8_t *reference(const uint8_t *rec, size_t size, uint8_t number) {
  if (number == 0 || size < 4) return nullptr;
  size_t at = rec[1];
  for (unsigned n = 1; at < size && rec[at] != 0; n++) {
    const void *nul = memchr(rec + at, 0, size - at);
    if (nul == nullptr) return nullptr;
    if (n == number) return rec + at;
    at = static_cast<const uint8_t *>(nul) - rec + 1;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t number = data[0];
  size_t n = size - 1;
  // Exactly the record's bytes, so a read past them is an ASan report.
  std::unique_ptr<uint8_t[]> rec(new uint8_t[n ? n : 1]);
  memcpy(rec.get(), data + 1, n);
  const char *got = smbios_record_string_within(rec.get(), n, number);
  const uint8_t *want = reference(rec.get(), n, number);
  if (reinterpret_cast<const uint8_t *>(got) != want) abort();
  if (got) {
    size_t off = reinterpret_cast<const uint8_t *>(got) - rec.get();
    if (off < rec[1] || off >= n || *got == 0) abort();
    if (memchr(got, 0, n - off) == nullptr) abort();
  }
  return 0;
}
