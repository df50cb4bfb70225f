// Device-path text (the firmware's protocol and our own form), the extra
// directory of the image, the GPT partition GUID and path cutting, with
// malformed nodes that must stop a walk instead of looping or over-reading.
#include <gtest/gtest.h>

#include <memory>

#include "src/boot/device-path-util.h"
#include "tests/unit/stub_core_fixture.h"

namespace {

std::vector<uint8_t> raw_node(uint8_t type, uint8_t subtype, uint16_t length,
                              std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> b = {type, subtype, (uint8_t)length, (uint8_t)(length >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

const std::vector<uint8_t> END_NODE = raw_node(0x7F, 0xFF, 4);
const std::vector<uint8_t> END_INSTANCE = raw_node(0x7F, 0x01, 4);

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (auto &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The nodes of a built path without its end node.
std::vector<uint8_t> nodes(const SimDevicePath &p) {
  std::vector<uint8_t> b = p.bytes();
  b.resize(b.size() - 4);
  return b;
}
std::vector<uint8_t> file_node(std::u16string_view name) {
  return nodes(SimDevicePath().file(name));
}

// Path bytes in a heap block of exactly their size, so that a read past the
// end is caught.
struct ExactPath {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  explicit ExactPath(const std::vector<uint8_t> &b) : bytes(new uint8_t[b.size()]), size(b.size()) {
    memcpy(bytes.get(), b.data(), b.size());
  }
  const EFI_DEVICE_PATH *dp() const { return (const EFI_DEVICE_PATH *)bytes.get(); }
};

// A stand-in for the firmware's device-path-to-text protocol.
std::u16string fake_text = u"";
bool fake_returns_null = false;
int fake_calls = 0;
CHAR16 *EFIAPI fake_path_to_text(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN display_only,
                                 BOOLEAN allow_shortcuts) {
  fake_calls++;
  EXPECT_FALSE(display_only);
  EXPECT_FALSE(allow_shortcuts);
  if (fake_returns_null) return nullptr;
  CHAR16 *t = nullptr;
  BS->AllocatePool(EfiBootServicesData, (fake_text.size() + 1) * 2, (void **)&t);
  memcpy(t, fake_text.c_str(), (fake_text.size() + 1) * 2);
  return t;
}
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL fake_to_text = {nullptr, fake_path_to_text};

class DevicePathTest : public StubCoreTest {
 protected:
  void install_text_protocol(std::u16string text) {
    fake_text = std::move(text);
    fake_returns_null = false;
    fw.install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &fake_to_text);
  }
  // device_path_to_str as text, or "<error>".
  std::string to_str(const std::vector<uint8_t> &path) {
    ExactPath p(path);
    CHAR16 *text = nullptr;
    if (device_path_to_str(p.dp(), &text, p.size) != EFI_SUCCESS) return "<error>";
    std::string s = sim_utf8(text);
    EXPECT_TRUE(fw.is_pool(text));
    pool_free(text);
    return s;
  }
  std::string extra_dir(const std::vector<uint8_t> &path) {
    ExactPath p(path);
    CHAR16 *dir = image_extra_dir_path(p.dp(), p.size);
    if (!dir) return "<null>";
    std::string s = sim_utf8(dir);
    pool_free(dir);
    return s;
  }
};

TEST_F(DevicePathTest, BuiltInText) {
  struct Case {
    const char *what;
    std::vector<uint8_t> path;
    const char *text;
  } cases[] = {
      {"end only", END_NODE, ""},
      {"one file node", SimDevicePath().file(u"\\EFI\\Linux\\x.efi").bytes(),
       "\\EFI\\Linux\\x.efi"},
      {"two file nodes", SimDevicePath().file(u"EFI").file(u"x.efi").bytes(), "EFI\\x.efi"},
      {"ACPI then PCI", SimDevicePath().acpi(EISA_PNP_ID(0x0A03), 0).pci(0x1F, 0).bytes(),
       "Path(2,1,d041030a00000000)/Path(1,1,001f)"},
      {"header only", cat({raw_node(1, 2, 4), END_NODE}), "Path(1,2)"},
      {"two instances", cat({file_node(u"a"), END_INSTANCE, file_node(u"b"), END_NODE}), "a\\,\\b"},
      {"instance end first", cat({END_INSTANCE, file_node(u"b"), END_NODE}), ",\\b"},
      {"other end subtype", cat({raw_node(0x7F, 0x02, 4), END_NODE}), "Path(127,2)"},
      // The name stops at the node's end even without a NUL unit.
      {"unterminated name", cat({raw_node(4, 4, 10, {'a', 0, 'b', 0, 'c', 0}), END_NODE}), "abc"},
      // An odd Length leaves half a unit that is not read.
      {"odd length name", cat({raw_node(4, 4, 7, {'a', 0, 'b'}), END_NODE}), "a"},
  };
  for (const Case &c : cases) EXPECT_EQ(to_str(c.path), c.text) << c.what;
  expect_no_leak();
}

TEST_F(DevicePathTest, MalformedNodesStopTheWalk) {
  struct Case {
    const char *what;
    std::vector<uint8_t> path;
    const char *refusal;  // the node it is refused at
  } cases[] = {
      {"Length 0", cat({nodes(SimDevicePath().pci(1, 0)), raw_node(1, 1, 0), END_NODE}),
       "node 1/1 has bad length 0,"},
      {"Length 0 first", cat({raw_node(4, 4, 0), END_NODE}), "node 4/4 has bad length 0,"},
      // Taken for a node, the 3 bytes would put the walk inside the end node.
      {"Length below the header", cat({raw_node(1, 2, 3), END_NODE}), "node 1/2 has bad length 3,"},
      {"node past the end", cat({raw_node(1, 1, 200, {0, 0}), END_NODE}),
       "node 1/1 has bad length 200,"},
      {"no end node", file_node(u"x"), "ends inside a node header"},
      {"half a header", {4, 4}, "ends inside a node header"},
  };
  for (const Case &c : cases) {
    fw.con_out.clear_record();
    mark_pool();
    EXPECT_EQ(to_str(c.path), "<error>") << c.what;
    EXPECT_NE(console().find(std::string(c.refusal)), std::string::npos)
        << c.what << ": " << console();
    EXPECT_NE(console().find("ignoring the path."), std::string::npos)
        << c.what << ": " << console();
    expect_no_leak();
    EXPECT_EQ(extra_dir(c.path), "<null>") << c.what;
  }
}

TEST_F(DevicePathTest, FirmwareText) {
  install_text_protocol(u"PciRoot(0x0)/Pci(0x1F,0x0)");
  EXPECT_EQ(to_str(SimDevicePath().pci(0x1F, 0).bytes()), "PciRoot(0x0)/Pci(0x1F,0x0)");

  fake_returns_null = true;
  CHAR16 *text = nullptr;
  std::vector<uint8_t> path = SimDevicePath().pci(0x1F, 0).bytes();
  EXPECT_EQ(device_path_to_str((const EFI_DEVICE_PATH *)path.data(), &text), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(text, nullptr);

  // A path with a Length-0 node never reaches the firmware, which would
  // walk it for ever.
  fake_calls = 0;
  EXPECT_EQ(to_str(cat({raw_node(1, 1, 0), END_NODE})), "<error>");
  EXPECT_EQ(fake_calls, 0);
}

TEST_F(DevicePathTest, ExtraDirectory) {
  struct Case {
    std::u16string path;
    const char *dir;
  } cases[] = {
      {u"\\EFI\\images\\demo+3-1.efi", "\\EFI\\images\\demo.efi.extra.d"},
      {u"\\EFI\\images\\demo+3.efi", "\\EFI\\images\\demo.efi.extra.d"},
      {u"\\EFI\\images\\demo+3", "\\EFI\\images\\demo.extra.d"},
      {u"\\demo+x.efi", "\\demo+x.efi.extra.d"},
      {u"\\demo+3-.efi", "\\demo+3-.efi.extra.d"},
      {u"\\demo+3a.efi", "\\demo+3a.efi.extra.d"},
      {u"\\demo+.efi", "\\demo+.efi.extra.d"},
      {u"\\demo+18446744073709551615-0.efi", "\\demo.efi.extra.d"},
      {u"\\demo+18446744073709551616.efi", "\\demo+18446744073709551616.efi.extra.d"},
      {u"\\demo+1-18446744073709551616.efi", "\\demo+1-18446744073709551616.efi.extra.d"},
      // Only the first '+' is looked at.
      {u"\\a+b\\demo+3.efi", "\\a+b\\demo+3.efi.extra.d"},
      {u"/EFI//images\\\\/x.efi", "\\EFI\\images\\x.efi.extra.d"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(extra_dir(SimDevicePath().file(c.path).bytes()), c.dir) << sim_utf8(c.path);

  // Split over several file-path nodes.
  EXPECT_EQ(extra_dir(SimDevicePath().file(u"\\EFI").file(u"Linux/").file(u"uki+2.efi").bytes()),
            "\\EFI\\Linux\\uki.efi.extra.d");

  // Anything but file-path nodes gives no directory.
  EXPECT_EQ(extra_dir(SimDevicePath().pci(1, 0).file(u"\\x.efi").bytes()), "<null>");
  EXPECT_EQ(extra_dir(cat({file_node(u"\\a"), END_INSTANCE, file_node(u"\\b"), END_NODE})),
            "<null>");
  EXPECT_EQ(image_extra_dir_path(nullptr), nullptr);
  expect_no_leak();
}

TEST_F(DevicePathTest, ExtraDirectoryFromFirmwareText) {
  install_text_protocol(u"\\EFI/Linux//uki+5-0.efi");
  EXPECT_EQ(extra_dir(SimDevicePath().file(u"ignored by the fake").bytes()),
            "\\EFI\\Linux\\uki.efi.extra.d");
  fake_returns_null = true;
  EXPECT_EQ(extra_dir(SimDevicePath().file(u"\\x").bytes()), "<null>");
}

TEST_F(DevicePathTest, PartitionUuid) {
  const EFI_GUID guid = efi_guid("01234567-89ab-cdef-0011-223344556677");
  auto uuid = [&](const std::vector<uint8_t> &path) -> std::string {
    EFI_HANDLE h = fw.install_device_path(nullptr, path);
    CHAR16 *text = partition_uuid_from_handle(h);
    if (!text) return "<null>";
    std::string s = sim_utf8(text);
    pool_free(text);
    return s;
  };

  EXPECT_EQ(uuid(SimDevicePath().pci(1, 0).hard_drive(1, 2048, 4096, guid).file(u"\\x").bytes()),
            "01234567-89AB-CDEF-0011-223344556677");

  // An MBR partition (signature type 1) has no GUID.
  std::vector<uint8_t> mbr(38, 0);
  mbr[36] = 1;  // MBRType
  mbr[37] = 1;  // SignatureType
  EXPECT_EQ(uuid(cat({raw_node(4, 1, 42, mbr), END_NODE})), "<null>");

  // A hard-drive node too short for its layout is passed over, not
  // read past its end; a whole one after it still counts.
  std::vector<uint8_t> short_hd = raw_node(4, 1, 24, std::vector<uint8_t>(20, 2));
  EXPECT_EQ(uuid(cat({short_hd, END_NODE})), "<null>");
  EXPECT_EQ(uuid(cat({short_hd, END_INSTANCE, SimDevicePath().hard_drive(2, 1, 1, guid).bytes()})),
            "01234567-89AB-CDEF-0011-223344556677");

  // A Length-0 node ends the walk instead of looping.
  EXPECT_EQ(uuid(cat({raw_node(1, 1, 0), SimDevicePath().hard_drive(2, 1, 1, guid).bytes()})),
            "<null>");

  EXPECT_EQ(partition_uuid_from_handle(nullptr), nullptr);
  EXPECT_EQ(
      partition_uuid_from_handle(fw.install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, (void *)1)),
      nullptr);
  expect_no_leak();
}

TEST_F(DevicePathTest, ReplaceNode) {
  std::vector<uint8_t> path = SimDevicePath().pci(1, 0).file(u"\\x.efi").bytes();
  const EFI_DEVICE_PATH *dp = (const EFI_DEVICE_PATH *)path.data();
  const EFI_DEVICE_PATH *file = (const EFI_DEVICE_PATH *)(path.data() + 6);
  std::vector<uint8_t> vendor = SimDevicePath().vendor(4, LOADER_VENDOR_GUID).bytes();

  EFI_DEVICE_PATH *r = device_path_replace_node(dp, file, (const EFI_DEVICE_PATH *)vendor.data());
  std::vector<uint8_t> want = cat({std::vector<uint8_t>(path.begin(), path.begin() + 6), vendor});
  ASSERT_EQ(fw.pool_.at(r).size, want.size());
  EXPECT_EQ(memcmp(r, want.data(), want.size()), 0);
  pool_free(r);

  r = device_path_replace_node(dp, file, nullptr);
  want = cat({std::vector<uint8_t>(path.begin(), path.begin() + 6), END_NODE});
  ASSERT_EQ(fw.pool_.at(r).size, want.size());
  EXPECT_EQ(memcmp(r, want.data(), want.size()), 0);
  pool_free(r);

  EXPECT_TRUE(device_path_is_end((const EFI_DEVICE_PATH *)END_NODE.data()));
  EXPECT_FALSE(device_path_is_end((const EFI_DEVICE_PATH *)END_INSTANCE.data()));
  EXPECT_ASSERTION(device_path_replace_node(nullptr, file, nullptr), "path");
}

}  // namespace
