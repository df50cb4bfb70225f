// Variable reads and writes through the simulated firmware's variable store.
#include <gtest/gtest.h>

#include "src/boot/efivars.h"
#include "tests/unit/stub_core_fixture.h"

namespace {

class EfivarsTest : public StubCoreTest {};

std::vector<uint8_t> utf16_bytes(std::u16string_view s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

TEST_F(EfivarsTest, WriteText) {
  mark_pool();
  ASSERT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", u"velmorn-stub 1"), EFI_SUCCESS);
  const SimVariable *v = fw.variable(u"StubInfo", LOADER_VENDOR_GUID);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(v->data, utf16_bytes(u"velmorn-stub 1"));

  // A NULL value deletes.
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"StubInfo", LOADER_VENDOR_GUID), nullptr);

  // 12 is stored as "12" with its NUL unit: 6 bytes.
  efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubPcrKernelImage", 12);
  v = fw.variable(u"StubPcrKernelImage", LOADER_VENDOR_GUID);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, utf16_bytes(u"12"));
  efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"Big", UINT64_MAX);
  EXPECT_EQ(fw.variable(u"Big", LOADER_VENDOR_GUID)->data, utf16_bytes(u"18446744073709551615"));

  // The SetVariable status is handed back by one writer and swallowed by the other.
  fw.faults.set_variable_status = EFI_WRITE_PROTECTED;
  EXPECT_EQ(efivar_set_str16(&LOADER_VENDOR_GUID, u"X", u"y"), EFI_WRITE_PROTECTED);
  efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"X", 1);
  expect_no_leak();

  EXPECT_ASSERTION(efivar_set_str16(nullptr, u"X", u"y"), "vendor");
}

TEST_F(EfivarsTest, ReadRaw) {
  fw.put_variable(u"LoaderDevicePartUUID", LOADER_VENDOR_GUID, 6, {1, 2, 3});
  fw.put_variable(u"Empty", LOADER_VENDOR_GUID, 6, {});
  mark_pool();

  void *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderDevicePartUUID", &data, &size),
            EFI_SUCCESS);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(memcmp(data, "\1\2\3", 3), 0);
  pool_free(data);

  // Without a data pointer: existence and size only.
  size = 0;
  EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderDevicePartUUID", nullptr, &size),
            EFI_SUCCESS);
  EXPECT_EQ(size, 3u);

  // Missing, or a vendor mismatch: the status, and the out-parameters untouched.
  data = (void *)0x1;
  size = 77;
  EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Nope", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"LoaderDevicePartUUID", &data, &size),
            EFI_NOT_FOUND);
  EXPECT_EQ(data, (void *)0x1);
  EXPECT_EQ(size, 77u);

  // A variable without bytes reads as success with no data.
  data = nullptr;
  size = 0;
  EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"Empty", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);

  fw.faults.get_variable_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(efivar_get_raw(&LOADER_VENDOR_GUID, u"LoaderDevicePartUUID", &data, &size),
            EFI_DEVICE_ERROR);
  expect_no_leak();
}

TEST_F(EfivarsTest, SecureBoot) {
  struct Case {
    const char *what;
    bool present;
    std::vector<uint8_t> value;
    bool active;
  } cases[] = {
      {"missing", false, {}, false},
      {"1", true, {1}, true},
      {"0", true, {0}, false},
      {"no bytes", true, {}, false},
      {"longer than one byte", true, {1, 0, 0, 0}, true},
      // Past the one small read: the general read decides, by the first byte.
      {"16 bytes, first 1", true, std::vector<uint8_t>(16, 1), true},
      {"16 bytes, first 0", true, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false},
  };
  for (const Case &c : cases) {
    RT->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 6, 0, nullptr);
    if (c.present) fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, c.value);
    EXPECT_EQ(secure_boot_active(), c.active) << c.what;
  }
  // Under our own vendor it does not count.
  RT->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, 6, 0, nullptr);
  fw.put_variable(u"SecureBoot", LOADER_VENDOR_GUID, 6, {1});
  EXPECT_FALSE(secure_boot_active());
}

}  // namespace
