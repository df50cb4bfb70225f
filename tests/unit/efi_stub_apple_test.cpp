// The EFI stub's Apple steps on the simulated firmware: the SMBIOS string
// walk that names the model, the device-properties record, set-os by model
// and version, and the properties record on 32-bit firmware.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/pci.h"
#include "tests/unit/efi_stub_services_support.h"

namespace {

using services_support::chain;
using services_support::rom_bytes;

// ---- SMBIOS ---------------------------------------------------------------------------------

TEST(SmbiosStrings, LookupTable) {
  // type 1, length 8, handle 0x0102, formatted bytes 1 2 0 4, then "A" "BB" "CCC".
  const uint8_t rec[] = {1, 8, 2, 1, 1, 2, 0, 4, 'A', 0, 'B', 'B', 0, 'C', 'C', 'C', 0, 0};
  const uint8_t empty[] = {1, 4, 0, 0, 0, 0};  // no strings: the set is just its terminator
  struct Case {
    const uint8_t *rec;
    size_t size;
    uint8_t number;
    const char *want;  // null: no string
  } cases[] = {
      {rec, sizeof rec, 1, "A"},
      {rec, sizeof rec, 2, "BB"},
      {rec, sizeof rec, 3, "CCC"},
      {rec, sizeof rec, 0, nullptr},  // number 0 names no string
      {rec, sizeof rec, 4, nullptr},  // past the last string
      {rec, sizeof rec, 255, nullptr},
      {empty, sizeof empty, 1, nullptr},
      {rec, 15, 3, nullptr},  // "CCC" is cut before its NUL
      {rec, 10, 1, "A"},
      {rec, 9, 1, nullptr},
      {rec, 8, 1, nullptr},
      {rec, 3, 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.number));
    // Exactly the readable bytes, so a read past them is an ASan report.
    std::vector<uint8_t> bytes(c.rec, c.rec + c.size);
    std::unique_ptr<uint8_t[]> tight(new uint8_t[c.size]);
    memcpy(tight.get(), bytes.data(), c.size);
    const char *got = smbios_record_string_within(tight.get(), c.size, c.number);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
  auto *header = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(rec);
  EXPECT_EQ(smbios_record_string(header, rec + 7), nullptr);  // field holding 4: past the end
  EXPECT_EQ(smbios_record_string(header, rec + 6), nullptr);  // field holding 0
  EXPECT_STREQ(smbios_record_string(header, rec + 5), "BB");
  EXPECT_EQ(smbios_record_string(nullptr, rec + 5), nullptr);
}

// ---- Apple -------------------------------------------------------------------------------------

class Apple : public ServicesTest {
 protected:
  std::u16string vendor = u"Apple";
  void SetUp() override {
    ServicesTest::SetUp();
    fw.system_table()->FirmwareVendor = vendor.data();
  }
};

TEST_F(Apple, PropertiesRecordIsAppendedAfterTheChain) {
  SimAppleProperties &props = fw.install_apple_properties();
  props.blob = rom_bytes(300, 9);
  boot_params bp{};
  setup_data loader{};
  bp.hdr.setup_data = uint64_t(uintptr_t(&loader));
  setup_apple_properties(&bp);
  std::vector<const setup_data *> recs = chain(bp);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]->type, uint32_t(SETUP_APPLE_PROPERTIES));
  EXPECT_EQ(recs[1]->len, 300u);
  EXPECT_EQ(memcmp(recs[1]->data, props.blob.data(), 300), 0);
  EXPECT_EQ(fw.pool_size(recs[1]), 316u);
  EXPECT_EQ(props.get_all_calls, 2u);
}

TEST_F(Apple, PropertiesRecordIsNotLinkedToALoopedOrUnreachableChain) {
  SimAppleProperties &props = fw.install_apple_properties();
  props.blob = rom_bytes(300, 9);
  setup_data loader{};
  struct {
    uint64_t next;
    const char *said;
  } cases[] = {
      {uint64_t(uintptr_t(&loader)),
       "EFI stub: ERROR: setup_data chain does not end, device properties left out\r\n"},
      {~0ull,
       "EFI stub: ERROR: setup_data record at 0xffffffffffffffff lies beyond 0x800000000000, "
       "device properties left out\r\n"},
  };
  for (auto &c : cases)
    services_support::expect_chain_left_alone(fw, loader, c.next, c.said, setup_apple_properties);
}

TEST(AppleVendor, OnlyExactlyAppleCounts) {
  for (const char16_t *v : {u"Apple Inc.", u"Appl", u"apple", u""}) {
    SimFirmware fw;
    services_support::attach(fw);
    // An exact-size copy: comparing past its terminator is an ASan report.
    std::u16string text(v);
    std::unique_ptr<char16_t[]> tight(new char16_t[text.size() + 1]);
    memcpy(tight.get(), v, (text.size() + 1) * 2);
    fw.system_table()->FirmwareVendor = tight.get();
    SimAppleProperties &props = fw.install_apple_properties();
    props.blob = {1, 2, 3};
    SimSmbios &s = fw.install_smbios();
    s.add_record(1, {1, 2}, {"Apple Inc.", "MacBookPro15,1"});
    SimAppleSetOs &set_os = fw.install_apple_set_os();
    boot_params bp{};
    setup_apple_properties(&bp);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    EXPECT_EQ(props.get_all_calls, 0u);
    EXPECT_TRUE(set_os.vendors.empty() && set_os.versions.empty());
  }
  EXPECT_FALSE(firmware_vendor_is_apple(nullptr));
}

// get_all answers that the test scripts call by call.
struct ScriptedProperties {
  APPLE_PROPERTIES_PROTOCOL proto;
  static inline std::vector<std::pair<EFI_STATUS, uint32_t>> answers;  // status, size reported
  static inline size_t calls;
  static EFI_STATUS EFIAPI GetAll(APPLE_PROPERTIES_PROTOCOL *, VOID *, UINT32 *size) {
    auto a = answers[calls < answers.size() ? calls : answers.size() - 1];
    calls++;
    *size = a.second;
    return a.first;
  }
};

TEST_F(Apple, PropertiesGrowLoopIsBoundedAndOnlySuccessAppends) {
  struct Case {
    std::vector<std::pair<EFI_STATUS, uint32_t>> answers;
    size_t calls;
    bool appended;
    const char *message;
  } cases[] = {
      {{{EFI_BUFFER_TOO_SMALL, 16}, {EFI_BUFFER_TOO_SMALL, 32}, {EFI_SUCCESS, 32}}, 3, true, ""},
      // Growing for ever: the size query and then a bounded number of tries.
      {{{EFI_BUFFER_TOO_SMALL, 16}, {EFI_BUFFER_TOO_SMALL, 0x10000}},
       1 + APPLE_PROPERTIES_ATTEMPTS,
       false,
       "EFI stub: ERROR: Device properties kept growing, giving up\r\n"},
      {{{EFI_BUFFER_TOO_SMALL, 16}, {EFI_DEVICE_ERROR, 16}},
       2,
       false,
       "EFI stub: ERROR: Failed to get device properties\r\n"},
      {{{EFI_SUCCESS, 0}}, 1, false, ""},  // nothing to hand over
  };
  ScriptedProperties props{};
  props.proto.version = APPLE_PROPERTIES_PROTOCOL_VERSION;
  props.proto.get_all = ScriptedProperties::GetAll;
  fw.install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, &props.proto);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.calls);
    flow_support::reset();
    ScriptedProperties::answers = c.answers;
    ScriptedProperties::calls = 0;
    boot_params bp{};
    size_t pool_before = fw.pool_in_use();
    setup_apple_properties(&bp);
    EXPECT_EQ(ScriptedProperties::calls, c.calls);
    EXPECT_EQ(bp.hdr.setup_data != 0, c.appended);
    EXPECT_EQ(fw.pool_in_use(), pool_before + (c.appended ? 1 : 0));
    EXPECT_EQ(console(), c.message);
  }
  props.proto.version = 0x20000;
  flow_support::reset();
  boot_params bp{};
  setup_apple_properties(&bp);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
  EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST(AppleSetOs, ByModelAndVersion) {
  struct Case {
    const char *product;
    UINTN version;
    bool short_record;
    std::vector<std::string> vendors, versions;
  } cases[] = {
      {"MacBookPro15,1", 2, false, {"Apple Inc."}, {"Mac OS X 10.9"}},
      {"MacBookPro16,4", 3, false, {"Apple Inc."}, {"Mac OS X 10.9"}},
      {"MacBookPro11,3", 1, false, {}, {"Mac OS X 10.9"}},
      {"MacBookPro11,3", 0, false, {}, {}},
      {"MacBookPro15,2", 2, false, {}, {}},
      {"MacBookPro15,1x", 2, false, {}, {}},
      {"MacBookPro15", 2, false, {}, {}},
      // A record too short for the product-name field: offset 5 would
      // otherwise read the first string's 0x02 and pick "MacBookPro15,1".
      {"MacBookPro15,1", 2, true, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.product) + " v" + std::to_string(c.version));
    SimFirmware fw;
    services_support::attach(fw);
    std::u16string v = u"Apple";
    fw.system_table()->FirmwareVendor = v.data();
    SimSmbios &s = fw.install_smbios();
    s.add_record(2, {1}, {"board"});
    if (c.short_record)
      s.add_record(1, {1}, {"\x02X", c.product});
    else
      s.add_record(1, {1, 2}, {"Apple Inc.", c.product});
    SimAppleSetOs &set_os = fw.install_apple_set_os();
    set_os.proto.version = c.version;
    boot_params bp{};
    setup_apple_properties(&bp);
    EXPECT_EQ(set_os.vendors, c.vendors);
    EXPECT_EQ(set_os.versions, c.versions);
  }
}

// ---- 32-bit firmware -------------------------------------------------------------------------

// On 32-bit Apple firmware the properties record is built, but set-os (and
// the SMBIOS lookup it needs) is never reached.
TEST(ThirtyTwoBitFirmware, ApplePropertiesWithoutSetOs) {
  SimFirmware32 fw32;
  fw32.set_firmware_vendor(u"Apple");
  uint8_t *props = fw32.add_apple_properties(0x3001, 0x10000);  // get_all is 0x3004
  // The GUID lies in the test binary, above 4 GiB: the call list shows that
  // the protocol is asked for once.
  fw32.located = props;
  const uint8_t blob[] = {9, 8, 7, 6, 5};
  fw32.on(0x3004, [&](const uint32_t *w) -> uint32_t {  // get_all(this, buffer, &size)
    EXPECT_EQ(w[0], SimFirmware32::low32(props));
    if (w[1] == 0) {
      *SimFirmware32::at<uint32_t>(w[2]) = sizeof blob;
      return 0x80000005u;  // EFI_BUFFER_TOO_SMALL
    }
    memcpy(SimFirmware32::at<uint8_t>(w[1]), blob, sizeof blob);
    return 0;
  });
  boot_params *bp = services_support::run_as_32bit_firmware(fw32, setup_apple_properties);

  EXPECT_EQ(fw32.functions_called(), (std::vector<uint32_t>{SIM32_BS(LocateProtocol), 0x3004,
                                                            SIM32_BS(AllocatePool), 0x3004}));
  EXPECT_EQ(fw32.calls[2].words[1], sizeof blob + 16);
  ASSERT_EQ(fw32.pool_blocks.size(), 1u);
  ASSERT_EQ(bp->hdr.setup_data, uint64_t(uintptr_t(fw32.pool_blocks[0])));
  auto *rec = reinterpret_cast<const setup_data *>(fw32.pool_blocks[0]);
  EXPECT_EQ(rec->type, uint32_t(SETUP_APPLE_PROPERTIES));
  EXPECT_EQ(rec->len, sizeof blob);
  EXPECT_EQ(memcmp(rec->data, blob, sizeof blob), 0);
}

}  // namespace
