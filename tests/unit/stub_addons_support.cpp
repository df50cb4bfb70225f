// Devicetree and add-on image builders for the add-on and devicetree suites.
#include "tests/unit/stub_addons_support.h"

// Builds devicetree blobs by growing the structure and strings blocks separately, then placing
// both behind a header once their sizes are known. Values are big-endian throughout. The add-on
// builder instead patches size fields into a finished test PE.
static void be32(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}

static void pad4(std::vector<uint8_t> &b) {
  while (b.size() % 4) b.push_back(0);
}

// Overwrites in place and never grows the vector, so off + 3 must lie inside it.
void fdt_put32(std::vector<uint8_t> &fdt, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) fdt[off + i] = (uint8_t)(v >> (24 - 8 * i));
}

std::vector<uint8_t> build_fdt(const std::vector<FdtProp> &props, bool child) {
  std::string strings;
  // Repeated names are stored again, not shared; offsets count from the strings block's start.
  auto name_offset = [&](const std::string &name) {
    size_t at = strings.size();
    strings += name;
    strings.push_back('\0');
    return (uint32_t)at;
  };
  std::vector<uint8_t> st;
  auto prop = [&](const FdtProp &p) {
    be32(st, 3);
    be32(st, (uint32_t)p.value.size());
    be32(st, name_offset(p.name));
    st.insert(st.end(), p.value.begin(), p.value.end());
    // The recorded length excludes this padding: an 11-byte value occupies 12, keeping the next
    // token aligned.
    pad4(st);
  };
  be32(st, 1);
  be32(st, 0);  // the root's empty name
  for (auto &p : props) prop(p);
  if (child) {
    be32(st, 1);
    st.insert(st.end(), {'c', 'p', 'u', 0});
    prop({"compatible", std::string("acme,child\0", 11)});
    be32(st, 2);
  }
  be32(st, 2);
  be32(st, 9);

  const uint32_t header = 40, rsvmap = 16;
  uint32_t off_struct = header + rsvmap, off_strings = off_struct + (uint32_t)st.size();
  uint32_t total = off_strings + (uint32_t)strings.size();
  // Zero filling also supplies the reservation map's terminating entry.
  std::vector<uint8_t> b(total, 0);
  fdt_put32(b, 0, 0xD00DFEED);
  fdt_put32(b, 4, total);
  fdt_put32(b, 8, off_struct);
  fdt_put32(b, 12, off_strings);
  fdt_put32(b, 16, header);
  fdt_put32(b, 20, 17);
  fdt_put32(b, 24, 16);
  fdt_put32(b, 32, (uint32_t)strings.size());
  fdt_put32(b, 36, (uint32_t)st.size());
  std::copy(st.begin(), st.end(), b.begin() + off_struct);
  std::copy(strings.begin(), strings.end(), b.begin() + off_strings);
  return b;
}

std::vector<uint8_t> build_addon(const std::vector<TestSection> &sections) {
  std::vector<uint8_t> b = build_test_pe(sections);
  // Rounds up to whole 4 KiB pages: 0x1201 bytes give 0x2000.
  put32(b, TEST_PE_OFFSET + 24 + 56, (uint32_t)((b.size() + 0xFFF) & ~size_t(0xFFF)));
  put32(b, TEST_PE_OFFSET + 24 + 60, TEST_DATA_OFFSET);
  return b;
}
