// The cpio writer round trip: an archive of a directory prefix and files
// made from the input is read back by a small reader of our own, which must
// find every record 4-aligned, in order, with the names, modes, inodes and
// contents that went in, and the trailer at the very end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "src/boot/cpio.h"
#include "src/boot/firmware-tables.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

struct Entry {
  std::string name;
  uint32_t mode, ino;
  std::string data;
};

uint32_t field(const std::string &a, size_t at) {
  if (at + 8 > a.size()) abort();
  uint32_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    char c = a[at + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) abort();
    v = v << 4 | (uint32_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

std::vector<Entry> read_archive(const std::string &a) {
  std::vector<Entry> out;
  size_t p = 0;
  for (;;) {
    if (p % 4 || p + 110 > a.size() || a.compare(p, 6, "070701") != 0) abort();
    uint32_t ino = field(a, p + 6), mode = field(a, p + 14), size = field(a, p + 54),
             namesize = field(a, p + 94);
    if (field(a, p + 38) != 1 || namesize == 0 || p + 110 + namesize > a.size() ||
        a[p + 110 + namesize - 1] != 0)
      abort();
    std::string name = a.substr(p + 110, namesize - 1);
    size_t d = (p + 110 + namesize + 3) & ~(size_t)3;
    if (name == "TRAILER!!!") {
      if (d != a.size()) abort();
      return out;
    }
    if (d + size > a.size()) abort();
    out.push_back({name, mode, ino, a.substr(d, size)});
    p = (d + size + 3) & ~(size_t)3;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();
  // Input: a prefix line, then files "name\ncontents" separated by 0xFF.
  std::string in((const char *)data, size);
  std::vector<std::string> parts;
  for (size_t s = 0;;) {
    size_t e = in.find('\xff', s);
    parts.push_back(in.substr(s, e == std::string::npos ? std::string::npos : e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  if (parts.size() > 64) return 0;
  auto seven_bit = [](const std::string &s) {
    std::string r;
    for (char c : s)
      if (c > 0 && c < 0x7F && c != '\n') r += c;
    return r;
  };
  std::string prefix = seven_bit(parts[0]);
  // A record named like the trailer ends any reader early: not ours to write.
  if (prefix.find("TRAILER!!!") != std::string::npos) return 0;

  CpioOutput out = {nullptr, 0, 1};
  std::vector<Entry> want;
  if (pack_cpio_prefix(prefix.c_str(), 0500, &out) != EFI_SUCCESS) abort();
  // The directories the prefix makes: one per '/' ending a non-empty stretch, then the whole.
  for (size_t i = 1; i < prefix.size(); i++)
    if (prefix[i] == '/' && prefix[i - 1] != '/')
      want.push_back({prefix.substr(0, i), 040555, 0, ""});
  want.push_back({prefix, 040500, 0, ""});

  for (size_t i = 1; i < parts.size(); i++) {
    size_t nl = parts[i].find('\n');
    std::string name = seven_bit(parts[i].substr(0, nl));
    if (name.find("TRAILER!!!") != std::string::npos) break;
    std::string contents = nl == std::string::npos ? "" : parts[i].substr(nl + 1);
    std::u16string name16(name.begin(), name.end());
    uint32_t mode = (uint32_t)(i * 0x49) & 0777;
    if (pack_cpio_one(name16.c_str(), contents.data(), contents.size(), prefix.c_str(), mode,
                      &out) != EFI_SUCCESS)
      abort();
    want.push_back({prefix + "/" + name, 0100000 | mode, 0, contents});
  }
  if (pack_cpio_trailer(&out) != EFI_SUCCESS) abort();

  std::vector<Entry> got =
      read_archive(std::string((const char *)out.cpio_buffer, out.cpio_buffer_size));
  if (got.size() != want.size()) abort();
  for (size_t i = 0; i < got.size(); i++)
    if (got[i].name != want[i].name || got[i].mode != want[i].mode || got[i].ino != i + 1 ||
        got[i].data != want[i].data)
      abort();
  BS->FreePool(out.cpio_buffer);
  return 0;
}
