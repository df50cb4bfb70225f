// The Loader and Stub variables: names, values, volatile attributes, the
// "only when not already set" rule and the PCR variables' conditions.
#include <gtest/gtest.h>

#include <string.h>

#include "src/boot/export-vars.h"
#include "src/boot/stub.h"
#include "tests/unit/stub_params_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every field has distinct bytes, so a field printed in the wrong byte order cannot match
// PART_TEXT. The text shows the first three fields as numbers and the last eight bytes in stored
// order, all in upper case.
constexpr EFI_GUID PART_GUID = {
    0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
constexpr const char *PART_TEXT = "01234567-89AB-CDEF-0123-456789ABCDEF";

class VarsTest : public ParamsTest {
 protected:
  void SetUp() override {
    ParamsTest::SetUp();
    fw.system_table()->FirmwareVendor = (CHAR16 *)u"SimFW";
    // Major in the high 16 bits (2), minor in the low 16 bits (0x1E = 30), which is why
    // LoaderFirmwareInfo is expected to read "SimFW 2.30".
    fw.system_table()->FirmwareRevision = 0x0002001E;
    // Split the same way: major 1, minor 0, expected as "UEFI 1.00".
    fw.system_table()->Hdr.Revision = 0x00010000;
  }
  // The image on a GPT partition (or a bare PCI device).
  void image_on(bool gpt) {
    SimDevicePath dp;
    dp.pci(1, 0);
    // Only this node carries a partition GUID. Without it the device path ends at the PCI node,
    // while the image still has its file path.
    if (gpt) dp.hard_drive(1, 2048, 65536, PART_GUID);
    SimVolume &v = fw.add_volume(dp.bytes());
    fw.set_image_path(v, u"\\EFI\\Linux\\uki.efi");
  }
  // Compares for equality, so a non-volatile bit (7 instead of 6) fails as well. The ASSERT leaves
  // only this helper; the calling test carries on.
  void expect_volatile(const char16_t *name) {
    const SimVariable *v = fw.variable(name, LOADER_VENDOR_GUID);
    ASSERT_NE(v, nullptr) << sim_utf8(name);
    EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
        << sim_utf8(name);
  }
};

TEST_F(VarsTest, FreshBoot) {
  image_on(true);
  mark_pool();
  export_common_variables(fw.loaded_image());
  export_stub_variables(fw.loaded_image(), 3);
  expect_no_leak();

  EXPECT_EQ(loader_var(u"LoaderDevicePartUUID"), PART_TEXT);
  EXPECT_EQ(loader_var(u"LoaderImageIdentifier"), "\\EFI\\Linux\\uki.efi");
  EXPECT_EQ(loader_var(u"LoaderFirmwareInfo"), "SimFW 2.30");
  EXPECT_EQ(loader_var(u"LoaderFirmwareType"), "UEFI 1.00");
  EXPECT_EQ(loader_var(u"StubInfo"), "velmorn-stub 1.0");
  EXPECT_EQ(loader_var(u"StubDevicePartUUID"), PART_TEXT);
  EXPECT_EQ(loader_var(u"StubImageIdentifier"), "\\EFI\\Linux\\uki.efi");
  // Texts carry their NUL: "3" is 4 bytes.
  EXPECT_EQ(fw.variable(u"StubProfile", LOADER_VENDOR_GUID)->data, u16_bytes(u"3"));
  // Raw bytes rather than text, so loader_var is not used: a 64-bit little-endian mask, 0x7FF,
  // with bits 0 to 10 set. A change to the feature set has to change this value.
  const SimVariable *features = fw.variable(u"StubFeatures", LOADER_VENDOR_GUID);
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(features->data, Bytes({0xFF, 0x07, 0, 0, 0, 0, 0, 0}));

  // These nine names are also the entire variable store, as the count below checks. A newly
  // exported variable must be added to the list and to the count.
  for (const char16_t *name :
       {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
        u"LoaderFirmwareType", u"StubInfo", u"StubFeatures", u"StubProfile", u"StubDevicePartUUID",
        u"StubImageIdentifier"})
    expect_volatile(name);
  // Nothing else: the PCR variables are the flow's business.
  EXPECT_EQ(fw.variable_count(), 9u);
}

TEST_F(VarsTest, LoaderVariablesAlreadySetStay) {
  image_on(true);
  // Attributes 7 add the non-volatile bit to the 6 the exporter uses, so a rewrite would show in
  // the attributes even if the text were the same.
  fw.put_variable(u"LoaderImageIdentifier", LOADER_VENDOR_GUID, 7,
                  u16_bytes(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  fw.put_variable(u"LoaderDevicePartUUID", LOADER_VENDOR_GUID, 6, u16_bytes(u"x"));
  fw.put_variable(u"LoaderFirmwareType", LOADER_VENDOR_GUID, 6, {});  // empty, but set
  export_common_variables(fw.loaded_image());
  export_stub_variables(fw.loaded_image(), 0);

  EXPECT_EQ(loader_var(u"LoaderImageIdentifier"), "\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(fw.variable(u"LoaderImageIdentifier", LOADER_VENDOR_GUID)->attributes, 7u);
  EXPECT_EQ(loader_var(u"LoaderDevicePartUUID"), "x");
  // Presence decides, not size: a test for an empty value would have filled in "UEFI 1.00" here.
  EXPECT_TRUE(fw.variable(u"LoaderFirmwareType", LOADER_VENDOR_GUID)->data.empty());
  // The rule works for each variable by itself. This one was not set beforehand, so it is still
  // written.
  EXPECT_EQ(loader_var(u"LoaderFirmwareInfo"), "SimFW 2.30");
  // Our own variables always say what this stub saw.
  EXPECT_EQ(loader_var(u"StubImageIdentifier"), "\\EFI\\Linux\\uki.efi");
  EXPECT_EQ(loader_var(u"StubDevicePartUUID"), PART_TEXT);
  // Profile 0 is a value like the others and is written as "0", not left out.
  EXPECT_EQ(loader_var(u"StubProfile"), "0");
}

TEST_F(VarsTest, NoGptPartitionNoPartitionVariables) {
  image_on(false);
  export_common_variables(fw.loaded_image());
  export_stub_variables(fw.loaded_image(), 0);
  EXPECT_EQ(loader_var(u"LoaderDevicePartUUID"), "<unset>");
  EXPECT_EQ(loader_var(u"StubDevicePartUUID"), "<unset>");
  // The identifier comes from the file path, so it does not depend on a GPT partition being found.
  EXPECT_EQ(loader_var(u"LoaderImageIdentifier"), "\\EFI\\Linux\\uki.efi");
  EXPECT_EQ(loader_var(u"StubInfo"), "velmorn-stub 1.0");
}

// image_on is not called, so the loaded image has neither a device nor a file path to describe.
// The four variables derived from it must be skipped, while those about the firmware are still
// written.
TEST_F(VarsTest, NoDeviceNoPath) {
  mark_pool();
  export_common_variables(fw.loaded_image());
  export_stub_variables(fw.loaded_image(), 0);
  expect_no_leak();
  for (const char16_t *name : {u"LoaderDevicePartUUID", u"LoaderImageIdentifier",
                               u"StubDevicePartUUID", u"StubImageIdentifier"})
    EXPECT_EQ(loader_var(name), "<unset>") << sim_utf8(name);
  EXPECT_EQ(loader_var(u"LoaderFirmwareType"), "UEFI 1.00");
}

TEST_F(VarsTest, WriteFailuresAreIgnored) {
  image_on(true);
  // Every SetVariable now fails. The exporters must still free the texts they built, store nothing
  // and print nothing.
  fw.faults.set_variable_status = EFI_WRITE_PROTECTED;
  mark_pool();
  export_common_variables(fw.loaded_image());
  export_stub_variables(fw.loaded_image(), 1);
  expect_no_leak();
  EXPECT_EQ(fw.variable_count(), 0u);
  EXPECT_EQ(console(), "");
}

// Each flag governs one variable, and only MEASURED_YES writes it; MEASURED_NO and
// MEASURED_NOTHING_YET both leave it unset. Parameters and confexts share PCR 12, so the mixed
// last case tells their flags apart.
TEST_F(VarsTest, PcrVariables) {
  struct Case {
    MeasuredFlag sections, parameters, sysext, confext;
    const char *image, *params, *sys, *conf;
  } cases[] = {
      {MEASURED_YES, MEASURED_YES, MEASURED_YES, MEASURED_YES, "11", "12", "13", "12"},
      {MEASURED_NOTHING_YET, MEASURED_NOTHING_YET, MEASURED_NOTHING_YET, MEASURED_NOTHING_YET,
       "<unset>", "<unset>", "<unset>", "<unset>"},
      {MEASURED_NO, MEASURED_NO, MEASURED_NO, MEASURED_NO, "<unset>", "<unset>", "<unset>",
       "<unset>"},
      {MEASURED_YES, MEASURED_NOTHING_YET, MEASURED_NO, MEASURED_YES, "11", "<unset>", "<unset>",
       "12"},
  };
  for (const Case &c : cases) {
    // A SetVariable with size 0 deletes the variable. export_pcr_variables never deletes, so
    // without this the "11" of the first case would still be there when the second expects
    // "<unset>". The status is dropped because in the first round there is nothing to delete.
    for (const char16_t *name : {u"StubPcrKernelImage", u"StubPcrKernelParameters",
                                 u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts"})
      (void)fw.runtime_services()->SetVariable(name, &LOADER_VENDOR_GUID, 0, 0, nullptr);
    export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);
    EXPECT_EQ(loader_var(u"StubPcrKernelImage"), c.image);
    EXPECT_EQ(loader_var(u"StubPcrKernelParameters"), c.params);
    EXPECT_EQ(loader_var(u"StubPcrInitRDSysExts"), c.sys);
    EXPECT_EQ(loader_var(u"StubPcrInitRDConfExts"), c.conf);
  }
  expect_volatile(u"StubPcrKernelImage");

  // A variable whose group was not all measured is left alone, not deleted.
  fw.put_variable(u"StubPcrKernelImage", LOADER_VENDOR_GUID, 6, u16_bytes(u"old"));
  export_pcr_variables(MEASURED_NO, MEASURED_YES, MEASURED_NOTHING_YET, MEASURED_NOTHING_YET);
  EXPECT_EQ(loader_var(u"StubPcrKernelImage"), "old");
  // The last table case left this unset, so "12" proves that this call did write the group that
  // was measured.
  EXPECT_EQ(loader_var(u"StubPcrKernelParameters"), "12");
}

}  // namespace
