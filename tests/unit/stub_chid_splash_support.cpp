// Fixture and builders of the hardware-ID and splash suites (see the header),
// and the stand-in devicetree readers the .dtbauto choice calls.
#include "tests/unit/stub_chid_splash_support.h"

#include <string>

#include "src/boot/smbios.h"

// Supplies the data the hardware-ID tests run on: fake devicetree blobs with readers for them, an
// SMBIOS machine and .hwids sections. The fixture installs its tables through the simulated boot
// services, where the code under test looks them up. The SMBIOS field cache outlives a single
// test, so it is emptied around each test and whenever a machine is published.
const char *devicetree_get_compatible(const void *dtb) {
  const char *p = (const char *)dtb;
  if (memcmp(p, "FDT:", 4) != 0 || p[4] == '\0') return nullptr;
  return p + 4;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat) {
  // The size check comes first so the memcmp stays in bounds, and the final NUL bounds the strcmp
  // below.
  if (dtb_size < 5 || memcmp(dtb, "FDT:", 4) != 0 || ((const char *)dtb)[dtb_size - 1] != '\0')
    return EFI_INVALID_PARAMETER;
  const char *c = devicetree_get_compatible(dtb);
  if (!c) return EFI_INVALID_PARAMETER;
  return strcmp(c, compat) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

std::vector<uint8_t> fake_dtb(const char *compatible) {
  std::string s = std::string("FDT:") + (compatible ? compatible : "");
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

void ChidSplashTest::SetUp() {
  StubCoreTest::SetUp();
  chid_smbios_cache = {};
}

void ChidSplashTest::TearDown() {
  chid_smbios_cache = {};
  StubCoreTest::TearDown();
}

static void put_struct(std::vector<uint8_t> &t, uint8_t type, const std::vector<uint8_t> &formatted,
                       const std::vector<std::string> &strings) {
  t.push_back(type);
  t.push_back((uint8_t)(4 + formatted.size()));
  // The handle is the low byte of the table's length at this point, so the first structure gets 2.
  t.push_back((uint8_t)t.size());
  t.push_back(0);
  t.insert(t.end(), formatted.begin(), formatted.end());
  for (const std::string &s : strings) {
    t.insert(t.end(), s.begin(), s.end());
    t.push_back(0);
  }
  // A structure ends in two NULs; without strings, no string's own NUL provides the first.
  if (strings.empty()) t.push_back(0);
  t.push_back(0);
}

void ChidSplashTest::publish_machine(bool type2) {
  std::vector<uint8_t> t;
  // 0x17 bytes plus the 4-byte header reach offset 0x1A, the family field. Offsets count from the
  // header, hence the "- 4".
  std::vector<uint8_t> t1(0x17, 0);
  t1[0x04 - 4] = 1;  // manufacturer
  t1[0x05 - 4] = 2;  // product name
  t1[0x19 - 4] = 3;  // SKU
  t1[0x1A - 4] = 4;  // family
  put_struct(t, 1, t1, {"  Velmorn Labs  ", "VM-1000", "00SKU-7 ", "Kovix Family"});
  if (type2) put_struct(t, 2, {1, 2, 0, 0}, {"Board Co", "BB-2 "});
  put_struct(t, 127, {}, {});
  smbios_keep.push_back(t);
  const std::vector<uint8_t> &table = smbios_keep.back();

  SMBIOS_TABLE_3_0_ENTRY_POINT e{};
  memcpy(e.AnchorString, "_SM3_", 5);
  e.EntryPointLength = sizeof(e);
  e.TableMaximumSize = (uint32_t)table.size();
  e.TableAddress = (uint64_t)(uintptr_t)table.data();
  // Inserting in front moves the table's vector but not its heap buffer, so TableAddress stays
  // valid. The `table` reference does not.
  smbios_keep.insert(smbios_keep.begin(),
                     std::vector<uint8_t>((uint8_t *)&e, (uint8_t *)&e + sizeof(e)));
  ASSERT_EQ(BS->InstallConfigurationTable(&SMBIOS3_TABLE_GUID, smbios_keep.front().data()),
            EFI_SUCCESS);
  chid_smbios_cache = {};
}

void ChidSplashTest::set_firmware_dtb(const void *table) {
  EFI_STATUS err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, (void *)table);
  // Removing a table that was not installed is fine.
  ASSERT_TRUE(err == EFI_SUCCESS || (!table && err == EFI_NOT_FOUND));
}

std::vector<uint8_t> HwidsBuilder::entries_only() const {
  std::vector<uint8_t> out;
  for (const Entry &e : entries) {
    HwidsDeviceEntry d{};
    d.descriptor = e.descriptor;
    d.chid = e.chid;
    out.insert(out.end(), (uint8_t *)&d, (uint8_t *)&d + sizeof(d));
  }
  return out;
}

std::vector<uint8_t> HwidsBuilder::bytes() const {
  std::vector<uint8_t> out;
  // Offsets count from the section start: two entries put the strings at 3 * 28 = 84, and after
  // "acme,a" the next is at 91.
  size_t strings_at = (entries.size() + 1) * sizeof(HwidsDeviceEntry);
  std::vector<uint8_t> strings;
  for (const Entry &e : entries) {
    HwidsDeviceEntry d{};
    d.descriptor = e.descriptor;
    d.chid = e.chid;
    // A null compatible keeps offset 0, which names nothing.
    if (e.compatible) {
      d.compatible_offset = (uint32_t)(strings_at + strings.size());
      strings.insert(strings.end(), e.compatible, e.compatible + strlen(e.compatible) + 1);
    }
    out.insert(out.end(), (uint8_t *)&d, (uint8_t *)&d + sizeof(d));
  }
  // The zero fill is the terminator entry.
  out.resize(strings_at, 0);
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}
