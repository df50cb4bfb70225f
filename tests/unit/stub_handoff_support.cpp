// Helpers of the hand-off suites (see stub_handoff_support.h).
#include "tests/unit/stub_handoff_support.h"

#include <gtest/gtest.h>

// Reads eight hex digits of either case, most significant first, so "0000000A" gives 10. A text
// that ends too soon or another character gives false and leaves *ret as it was.
static bool hex_field(const std::string &a, size_t at, uint32_t *ret) {
  if (at + 8 > a.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    char c = a[at + i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | (uint32_t)d;
  }
  *ret = v;
  return true;
}

std::vector<CpioEntry> parse_cpio(const std::string &a) {
  std::vector<CpioEntry> out;
  size_t p = 0;
  for (;;) {
    uint32_t f[13];
    // The header is 6 magic bytes and 13 fields of 8 digits, 110 in all; its length is checked
    // before the magic is compared.
    if (p % 4 != 0 || p + 110 > a.size() || a.compare(p, 6, "070701") != 0) {
      ADD_FAILURE() << "bad record at " << p;
      return out;
    }
    for (int i = 0; i < 13; i++)
      if (!hex_field(a, p + 6 + 8 * i, &f[i])) {
        ADD_FAILURE() << "bad field at " << p;
        return out;
      }
    uint32_t ino = f[0], mode = f[1], filesize = f[6], namesize = f[11];
    size_t name_at = p + 110;
    // namesize counts the closing NUL, so 0 is refused before the last name byte is looked at.
    if (namesize == 0 || name_at + namesize > a.size() || a[name_at + namesize - 1] != 0) {
      ADD_FAILURE() << "bad name at " << p;
      return out;
    }
    std::string name = a.substr(name_at, namesize - 1);
    // Contents start on the next multiple of 4: for a trailer at 0, 110 + 11 = 121 becomes 124.
    size_t data_at = (name_at + namesize + 3) & ~(size_t)3;
    if (name == "TRAILER!!!") {
      if (data_at != a.size()) ADD_FAILURE() << "bytes after the trailer";
      return out;
    }
    if (data_at + filesize > a.size()) {
      ADD_FAILURE() << "short contents at " << p;
      return out;
    }
    out.push_back({name, ino, mode, a.substr(data_at, filesize)});
    p = (data_at + filesize + 3) & ~(size_t)3;
  }
}

namespace {
decltype(EFI_TCG2_PROTOCOL::HashLogExtendEvent) original_extend;
unsigned extend_countdown;
EFI_STATUS extend_fault;

EFI_STATUS EFIAPI failing_extend(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                 UINT64 len, EFI_TCG2_EVENT *event) {
  // Reaching 0 fires the fault once; from then on the first test is false and calls go through. An
  // nth of 0 never fires.
  if (extend_countdown > 0 && --extend_countdown == 0) return extend_fault;
  return original_extend(This, flags, data, len, event);
}
}  // namespace

void fail_tcg2_extend_at(SimFirmware &fw, unsigned nth, EFI_STATUS status) {
  SimTcg2 *t = fw.tcg2();
  ASSERT_NE(t, nullptr);
  // When the hook is already in place, saving it again would make failing_extend call itself
  // without end.
  if (t->iface.proto.HashLogExtendEvent != failing_extend)
    original_extend = t->iface.proto.HashLogExtendEvent;
  t->iface.proto.HashLogExtendEvent = failing_extend;
  extend_countdown = nth;
  extend_fault = status;
}
