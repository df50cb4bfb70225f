// Load options (raw bytes as the firmware hands them, EFI_LOAD_OPTION records
// included) to the command line. Checked against a plain reference: the text
// up to NUL or LF, decoded with U+FFFD for lone surrogates, UTF-8 encoded;
// when that exceeds 2047 bytes the result is its prefix up to a blank that
// lies outside quotes (or empty).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/options.h"

namespace {

void put_utf8(std::string &o, uint32_t c) {
  if (c < 0x80) {
    o += char(c);
  } else if (c < 0x800) {
    o += char(0xC0 | c >> 6);
    o += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    o += char(0xE0 | c >> 12);
    o += char(0x80 | (c >> 6 & 0x3F));
    o += char(0x80 | (c & 0x3F));
  } else {
    o += char(0xF0 | c >> 18);
    o += char(0x80 | (c >> 12 & 0x3F));
    o += char(0x80 | (c >> 6 & 0x3F));
    o += char(0x80 | (c & 0x3F));
  }
}

// The whole text, without a limit; quote-outside blank positions in `cuts`.
std::string reference(const char16_t *u, size_t n, std::vector<size_t> &cuts) {
  std::string o;
  bool quoted = false;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = u[i];
    if (c == 0 || c == '\n') break;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == n) break;
      if (u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        i++;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t' || c == 0x0B || c == 0x0C || c == '\r'))
      cuts.push_back(o.size());
    put_utf8(o, c);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  // A heap copy of exactly the bytes: ASan catches any read beyond them.
  uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
  memcpy(copy, data, size);
  const void *options = copy;
  uint32_t n = uint32_t(size);
  unwrap_load_option_descriptor(&options, &n);
  if (options) {
    const uint8_t *p = static_cast<const uint8_t *>(options);
    if (p < copy || p + n > copy + size) abort();  // the data lies inside the record
  } else if (n != 0) {
    abort();
  }

  // The product reads the units where the record leaves them (inside the exact
  // heap copy, at an odd address when the device path's length is odd); the
  // reference reads an aligned copy of the same units.
  const load_option_unit *text = static_cast<const load_option_unit *>(options);
  size_t units = text ? n / 2 : 0;
  std::vector<char16_t> aligned(units + 1);
  if (units) memcpy(aligned.data(), options, units * 2);
  cmdline_extent e = measure_load_options(text, units);
  std::string out(e.bytes + 1, '\x7F');
  convert_load_options(out.data(), text, e);
  if (out[e.bytes] != 0 || strlen(out.c_str()) > e.bytes || e.bytes > COMMAND_LINE_MAX) abort();
  out.resize(e.bytes);

  std::vector<size_t> cuts;
  std::string ref = reference(aligned.data(), units, cuts);
  if (ref.size() <= COMMAND_LINE_MAX) {
    if (e.truncated || out != ref) abort();
  } else {
    if (!e.truncated || ref.compare(0, out.size(), out) != 0) abort();
    size_t want = 0;
    for (size_t c : cuts)
      if (c <= COMMAND_LINE_MAX) want = c;
    // The cut is the last blank outside quotes whose prefix fits.
    if (out.size() != want) abort();
  }
  free(copy);
  return 0;
}
