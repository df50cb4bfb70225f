// Measurement records on the simulated TPM and confidential-computing
// services, the fold of their reports into a flag, and the main flow's
// measuring steps: which events reach which log, in which order, and which
// PCR variables they earn.
#include <gtest/gtest.h>

#include <string.h>

#include "src/boot/measure.h"
#include "src/boot/stub.h"
#include "tests/unit/stub_core_pe_image.h"
#include "tests/unit/stub_params_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks measurement in two layers. The MeasureTest cases call one logging function at a time, and
// which simulated services a case installs first decides where the event can go. The
// FlowMeasureTest cases boot a small image instead, then read the TPM's event list and the
// exported loader variables. Throughout, the return status and the measured flag are separate
// answers: success with a false flag means that no service took the event. The flag is therefore
// usually preset to the value that would expose a call which wrongly left it alone or wrongly
// changed it.
Bytes str8z(const char *s) { return Bytes(s, s + strlen(s) + 1); }

// Builds the expected payload of a tagged event: tag, size, then the UTF-16 description with its
// terminator. The size counts the description only, not the 8 header bytes, so u"1" gives size 4
// and 12 bytes in all.
Bytes tagged_data(uint32_t tag, const std::u16string &desc) {
  Bytes d = u16_bytes(desc), out(8);
  uint32_t size = (uint32_t)d.size();
  memcpy(&out[0], &tag, 4);
  memcpy(&out[4], &size, 4);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Goes through uintptr_t so that the pointer becomes an integer of its own width before it turns
// into the firmware's address type.
EFI_PHYSICAL_ADDRESS addr(const void *p) { return (EFI_PHYSICAL_ADDRESS)(uintptr_t)p; }

class MeasureTest : public ParamsTest {};

// A flag with no reports stays at -1, distinct from a failure, and a single false report is final:
// true, false, true folds to 1, 0, 0. The last case catches a fold that merely keeps the latest
// report.
TEST(MeasuredFlags, Fold) {
  struct Case {
    std::vector<bool> reports;
    int flag;
  } cases[] = {
      {{}, -1},
      {{true}, 1},
      {{false}, 0},
      {{true, true, true}, 1},
      {{true, false, true}, 0},
      {{false, true}, 0},
  };
  for (const Case &c : cases) {
    MeasuredFlag flag = MEASURED_NOTHING_YET;
    for (bool m : c.reports) measured_flag_fold(&flag, m);
    EXPECT_EQ(flag, c.flag);
  }
}

// With no service installed, each call must succeed and still clear the flag. It is set to true
// again before each call, since otherwise the false left by the previous one would hide a call
// that never writes it.
TEST_F(MeasureTest, NothingToMeasureIsSuccessUnmeasured) {
  const char data[] = "abc";
  bool m = true;
  EXPECT_EQ(tpm_log_ipl_event(12, addr(data), 3, u"d", &m), EFI_SUCCESS);
  EXPECT_FALSE(m);
  m = true;
  EXPECT_EQ(tpm_log_tagged_event(addr(data), 3, EVENT_TAG_PROFILE, u"d", &m), EFI_SUCCESS);
  EXPECT_FALSE(m);
  m = true;
  EXPECT_EQ(tpm_log_load_options(u"quiet", &m), EFI_SUCCESS);
  EXPECT_FALSE(m);
  EXPECT_EQ(console(), "");
}

TEST_F(MeasureTest, IplEventRecord) {
  SimTcg2 &tpm = fw.install_tcg2();
  const char data[] = "payload";
  bool m = false;
  // The mark comes before the call, so the leak check at the end covers what the call allocates
  // for its event record.
  mark_pool();
  // The length 7 leaves out the literal's terminator: raw data is measured exactly as long as the
  // caller says, while the description is recorded with its NUL.
  EXPECT_EQ(tpm_log_ipl_event(13, addr(data), 7, u"System extension initrd", &m), EFI_SUCCESS);
  EXPECT_TRUE(m);
  ASSERT_EQ(tpm.events.size(), 1u);
  const SimMeasuredEvent &e = tpm.events[0];
  EXPECT_EQ(e.index, 13u);
  EXPECT_EQ(e.event_type, EV_IPL);
  EXPECT_EQ(e.flags, 0u);
  EXPECT_EQ(e.data, Bytes(data, data + 7));
  EXPECT_EQ(e.event_data, u16_bytes(u"System extension initrd"));
  expect_no_leak();
}

// The command line serves as both the measured data and the description, so the two byte strings
// must match.
TEST_F(MeasureTest, LoadOptionsAreMeasuredWithTheirNul) {
  SimTcg2 &tpm = fw.install_tcg2();
  bool m = false;
  EXPECT_EQ(tpm_log_load_options(u"quiet", &m), EFI_SUCCESS);
  EXPECT_TRUE(m);
  // An empty command line is still an event: with n = 0 the terminator alone is measured, which is
  // 2 bytes.
  EXPECT_EQ(tpm_log_load_options(u"", &m), EFI_SUCCESS);
  ASSERT_EQ(tpm.events.size(), 2u);
  EXPECT_EQ(tpm.events[0].index, 12u);
  EXPECT_EQ(tpm.events[0].data, u16_bytes(u"quiet"));  // 2n + 2 bytes
  EXPECT_EQ(tpm.events[0].event_data, u16_bytes(u"quiet"));
  EXPECT_EQ(tpm.events[1].data.size(), 2u);
  EXPECT_EQ(tpm.events[1].event_data, Bytes(2, 0));
}

// The caller gives no PCR here; the function picks 11 itself and widens the 8-bit name to UTF-16
// for the description.
TEST_F(MeasureTest, SectionNamesGoToPcr11) {
  SimTcg2 &tpm = fw.install_tcg2();
  const char data[] = "x";
  bool m = false;
  EXPECT_EQ(tpm_log_ipl_event_str8(addr(data), 1, ".osrel", &m), EFI_SUCCESS);
  EXPECT_TRUE(m);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].index, 11u);
  EXPECT_EQ(tpm.events[0].event_data, u16_bytes(u".osrel"));
}

TEST_F(MeasureTest, TaggedEventRecord) {
  SimTcg2 &tpm = fw.install_tcg2();
  // The second service is installed only so that its empty log at the end means something: the
  // event could have gone there and did not.
  fw.install_cc_measurement();
  const char dtb[] = "\xd0\x0d\xfe\xed";
  bool m = false;
  EXPECT_EQ(tpm_log_tagged_event(addr(dtb), 4, EVENT_TAG_DTB_ADDON, u"a.addon.efi", &m),
            EFI_SUCCESS);
  EXPECT_TRUE(m);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].index, 12u);
  EXPECT_EQ(tpm.events[0].event_type, EV_EVENT_TAG);
  EXPECT_EQ(tpm.events[0].data, Bytes(dtb, dtb + 4));
  // Size 26 + description bytes: the sim derives event_data from Size.
  EXPECT_EQ(tpm.events[0].event_data, tagged_data(0x6C46F751, u"a.addon.efi"));
  // Tagged events never go to the confidential-computing log.
  EXPECT_TRUE(fw.cc()->events.empty());
}

TEST_F(MeasureTest, ConfidentialComputingOnly) {
  SimCc &cc = fw.install_cc_measurement();
  const char data[] = "abc";
  bool m = false;
  // One service is enough for the event to count as measured.
  EXPECT_EQ(tpm_log_ipl_event(12, addr(data), 3, u"d", &m), EFI_SUCCESS);
  EXPECT_TRUE(m);
  ASSERT_EQ(cc.events.size(), 1u);
  EXPECT_EQ(cc.events[0].index, 3u);  // RTMR[2], the register PCR 12 maps to
  EXPECT_EQ(cc.events[0].event_type, EV_IPL);
  EXPECT_EQ(cc.events[0].event_data, u16_bytes(u"d"));

  // Without a TPM a tagged event has nowhere to go, so the call succeeds, the flag drops to false
  // and the count stays at the one event logged above.
  m = true;
  EXPECT_EQ(tpm_log_tagged_event(addr(data), 3, EVENT_TAG_PROFILE, u"1", &m), EFI_SUCCESS);
  EXPECT_FALSE(m);
  EXPECT_EQ(cc.events.size(), 1u);
}

TEST_F(MeasureTest, BothServicesLogOnceEach) {
  SimTcg2 &tpm = fw.install_tcg2();
  SimCc &cc = fw.install_cc_measurement();
  const char data[] = "abc";
  bool m = false;
  EXPECT_EQ(tpm_log_ipl_event(11, addr(data), 3, u".kovix", &m), EFI_SUCCESS);
  EXPECT_TRUE(m);
  // Both counts are asserted before any element is read, because indexing an empty list would be
  // undefined behaviour.
  ASSERT_EQ(cc.events.size(), 1u);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(cc.events[0].data, tpm.events[0].data);
  EXPECT_EQ(tpm.events[0].index, 11u);
}

// The CC half runs first: when it fails, the TPM never sees the event.
TEST_F(MeasureTest, ConfidentialComputingFailureKeepsTpmOut) {
  struct Case {
    EFI_STATUS map_status, extend_status, want;
  } cases[] = {
      {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_NOT_FOUND},  // any map failure reads as not found
      {EFI_SUCCESS, EFI_VOLUME_FULL, EFI_VOLUME_FULL},
  };
  SimTcg2 &tpm = fw.install_tcg2();
  SimCc &cc = fw.install_cc_measurement();
  // The cases share both services. Each sets both statuses afresh, and as no event may be logged
  // in either case, the lists need no clearing in between.
  for (const Case &c : cases) {
    cc.map_status = c.map_status;
    cc.extend_status = c.extend_status;
    const char data[] = "abc";
    bool m = true;
    EXPECT_EQ(tpm_log_ipl_event(12, addr(data), 3, u"d", &m), c.want);
    EXPECT_TRUE(m);  // left as it was
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_TRUE(cc.events.empty());
  }
}

TEST_F(MeasureTest, TpmFailureIsReturnedAndLoadOptionsLogIt) {
  SimTcg2 &tpm = fw.install_tcg2();
  // No confidential-computing service is installed here, so the error can come only from the TPM
  // half. It is passed on unchanged and the flag keeps its value.
  tpm.extend_status = EFI_DEVICE_ERROR;
  const char data[] = "abc";
  bool m = true;
  EXPECT_EQ(tpm_log_ipl_event(12, addr(data), 3, u"d", &m), EFI_DEVICE_ERROR);
  EXPECT_TRUE(m);
  EXPECT_EQ(tpm_log_tagged_event(addr(data), 3, EVENT_TAG_UCODE_ADDON, u"d", &m), EFI_DEVICE_ERROR);
  // This check has to stay ahead of the load-options call below, which does write to the console.
  EXPECT_EQ(console(), "");  // only the load-options form logs

  mark_pool();
  EXPECT_EQ(tpm_log_load_options(u"quiet", &m), EFI_DEVICE_ERROR);
  EXPECT_NE(
      console().find("Unable to add load options (i.e. kernel command) line measurement to PCR 12: "
                     "Device error"),
      std::string::npos)
      << console();
  expect_no_leak();
}

// The record carries the description, a command line as long as the add-ons
// make it: a record that finds no pool fails that measurement with the
// firmware's status, as a refused extend does, in either half.
TEST_F(MeasureTest, EventRecordWithoutPoolFailsTheMeasurement) {
  SimTcg2 &tpm = fw.install_tcg2();
  // 1000 characters and a terminator make 2002 bytes of description, which puts the record well
  // past the 1024-byte allocation limit set next.
  std::u16string text(1000, u'q');
  fw.faults.max_allocation = 1024;  // the record needs 18 + 2002 bytes
  mark_pool();
  bool m = false;
  EXPECT_EQ(tpm_log_load_options(text.c_str(), &m), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(m);
  EXPECT_NE(
      console().find("Unable to add load options (i.e. kernel command) line measurement to PCR 12: "
                     "Out of resources"),
      std::string::npos)
      << console();

  // Until now only the TPM half could fail. Once this service is installed its half runs first, so
  // the same shortage is met there, and the TPM is not reached.
  SimCc &cc = fw.install_cc_measurement();
  m = true;
  // The data length omits the terminator, but it has no bearing on the failure: the description
  // alone makes the record too large.
  EXPECT_EQ(tpm_log_ipl_event(12, addr(text.c_str()), 2 * text.size(), text.c_str(), &m),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(m);  // left as it was
  EXPECT_TRUE(cc.events.empty());
  EXPECT_TRUE(tpm.events.empty());
  expect_no_leak();
}

TEST_F(MeasureTest, TpmPresence) {
  struct Case {
    const char *what;
    uint8_t major, minor;
    // byte10 is the raw byte at offset 10 of the capability structure. It counts as a presence
    // flag only for version 1.0: set to 1, it makes a 1.0 TPM present but leaves a 1.1 TPM absent.
    // Version 1.0 accepts either flag.
    uint8_t byte10, present_flag;
    EFI_STATUS capability_status;
    bool present;
  } cases[] = {
      {"1.1 with the flag", 1, 1, 0, 1, EFI_SUCCESS, true},
      {"1.1 without the flag", 1, 1, 1, 0, EFI_SUCCESS, false},
      {"1.0, old layout flag", 1, 0, 1, 0, EFI_SUCCESS, true},
      {"1.0, new layout flag", 1, 0, 0, 1, EFI_SUCCESS, true},
      {"1.0, neither", 1, 0, 0, 0, EFI_SUCCESS, false},
      {"capability fails", 1, 1, 0, 1, EFI_DEVICE_ERROR, false},
  };
  // Has to run before the service is installed, as it covers the lookup finding no protocol.
  EXPECT_EQ(tcg2_find_present_protocol(), nullptr);  // no protocol at all
  SimTcg2 &tpm = fw.install_tcg2();
  for (const Case &c : cases) {
    tpm.capability.StructureVersion = {c.major, c.minor};
    ((uint8_t *)&tpm.capability)[10] = c.byte10;
    tpm.capability.TPMPresentFlag = c.present_flag;
    // A failing capability call means absent, even though that case also sets the present flag.
    tpm.capability_status = c.capability_status;
    EXPECT_EQ(tcg2_find_present_protocol() != nullptr, c.present) << c.what;
  }
}

TEST_F(MeasureTest, CcWithoutTcg2LogIsSkipped) {
  SimCc &cc = fw.install_cc_measurement();
  // Announces a log format other than TCG2. The service is then treated as if it were not there:
  // success, flag false, nothing logged.
  cc.capability.SupportedEventLogs = 1;
  const char data[] = "abc";
  bool m = true;
  EXPECT_EQ(tpm_log_ipl_event(12, addr(data), 3, u"d", &m), EFI_SUCCESS);
  EXPECT_FALSE(m);
  EXPECT_TRUE(cc.events.empty());
}

// --- The main flow's measurements -----------------------------------------------------

class FlowMeasureTest : public ParamsTest {
 protected:
  // A UKI with base sections and two profiles; profile 1 has its own .cmdline.
  Bytes image() {
    // A .profile section opens a profile that runs up to the next .profile. The first .cmdline
    // therefore belongs to the base, and profile 0, which has none of its own, uses it; the last
    // one belongs to profile 1.
    return build_test_pe({{".kovix", test_bytes("KERNEL")},
                          {".osrel", test_bytes("ID=test\n")},
                          {".cmdline", test_bytes("root=/dev/vda")},
                          {".pcrsig", test_bytes("{sig}")},
                          {".profile", test_bytes("ID=zero\n")},
                          {".profile", test_bytes("ID=one\n")},
                          {".cmdline", test_bytes("one")}});
  }
  // Services, load options and faults must be in place before this call. The flow's result is
  // dropped because these tests judge only the events and variables it leaves behind.
  void boot(const Bytes &img) {
    fw.set_image_buffer(img);
    (void)run(fw.image_handle());
  }
};

TEST_F(FlowMeasureTest, SectionsIntoPcr11InSectionOrderWithoutPcrsig) {
  SimTcg2 &tpm = fw.install_tcg2();
  boot(image());

  // Each pair holds the section's name with its NUL and its contents. No load options are set, so
  // profile 0 is chosen and profile 1's two sections must be absent, as must .pcrsig.
  std::vector<std::pair<Bytes, Bytes>> want = {
      {str8z(".kovix"), test_bytes("KERNEL")},
      {str8z(".osrel"), test_bytes("ID=test\n")},
      {str8z(".cmdline"), test_bytes("root=/dev/vda")},
      {str8z(".profile"), test_bytes("ID=zero\n")},  // profile 0's range is in use
  };
  std::vector<SimMeasuredEvent> pcr11;
  for (const SimMeasuredEvent &e : tpm.events)
    if (e.index == 11) pcr11.push_back(e);
  // Every section gives two events, the name at 2i and the contents at 2i + 1, so four sections
  // make eight. Both carry the section name as description.
  ASSERT_EQ(pcr11.size(), 2 * want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const std::string name((const char *)want[i].first.data());
    for (size_t j = 0; j < 2; j++) {
      EXPECT_EQ(pcr11[2 * i + j].event_type, EV_IPL);
      EXPECT_EQ(pcr11[2 * i + j].event_data, u16_bytes(sim_utf16(name)));
    }
    EXPECT_EQ(pcr11[2 * i].data, want[i].first);
    EXPECT_EQ(pcr11[2 * i + 1].data, want[i].second);
  }
  EXPECT_EQ(loader_var(u"StubPcrKernelImage"), "11");
  // Nothing came from outside: no kernel-parameter measurement at all.
  EXPECT_EQ(loader_var(u"StubPcrKernelParameters"), "<unset>");
  EXPECT_EQ(loader_var(u"StubProfile"), "0");
}

TEST_F(FlowMeasureTest, ProfileAndPassedCommandLineIntoPcr12) {
  SimTcg2 &tpm = fw.install_tcg2();
  // The selector is split from the rest: "1" is measured as a tagged event and "quiet" as the
  // command line, without the "@1 " in front.
  fw.set_load_options(u"@1 quiet");
  boot(image());

  std::vector<SimMeasuredEvent> pcr12;
  for (const SimMeasuredEvent &e : tpm.events)
    if (e.index == 12) pcr12.push_back(e);
  ASSERT_EQ(pcr12.size(), 2u);
  EXPECT_EQ(pcr12[0].event_type, EV_EVENT_TAG);
  EXPECT_EQ(pcr12[0].data, u16_bytes(u"1"));
  EXPECT_EQ(pcr12[0].event_data, tagged_data(0x13AED6DB, u"1"));
  EXPECT_EQ(pcr12[1].event_type, EV_IPL);
  EXPECT_EQ(pcr12[1].data, u16_bytes(u"quiet"));
  // The profile was measured before any section.
  EXPECT_EQ(tpm.events.front().index, 12u);
  // Profile 1's .cmdline replaced the base one in PCR 11.
  bool one = false;
  // Searches the whole log, so the check does not depend on where the section falls in the order.
  for (const SimMeasuredEvent &e : tpm.events) one |= e.index == 11 && e.data == test_bytes("one");
  EXPECT_TRUE(one);

  EXPECT_EQ(loader_var(u"StubProfile"), "1");
  EXPECT_EQ(loader_var(u"StubPcrKernelParameters"), "12");
  EXPECT_EQ(loader_var(u"StubPcrKernelImage"), "11");
}

// A failed measurement folds 0: the profile reached the TPM, the command line
// did not (the CC half failed first), so the parameters are not all measured.
TEST_F(FlowMeasureTest, FailedMeasurementFoldsZero) {
  fw.install_tcg2();
  // Every event that takes the confidential-computing path now fails before the TPM half. The
  // tagged profile event skips that path, which is why it alone gets through.
  fw.install_cc_measurement().map_status = EFI_DEVICE_ERROR;
  fw.set_load_options(u"@1 quiet");
  boot(image());

  EXPECT_EQ(fw.tcg2()->events.size(), 1u);  // the tagged profile event only
  EXPECT_EQ(loader_var(u"StubPcrKernelParameters"), "<unset>");
  // The section measurements fail in the same way, so the kernel image variable is withheld too.
  EXPECT_EQ(loader_var(u"StubPcrKernelImage"), "<unset>");
  EXPECT_NE(console().find("measurement to PCR 12"), std::string::npos) << console();
}

TEST_F(FlowMeasureTest, NoMeasurementServicesWriteNoPcrVariables) {
  fw.set_load_options(u"@1 quiet");
  boot(image());
  for (const char16_t *name : {u"StubPcrKernelImage", u"StubPcrKernelParameters",
                               u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts"})
    EXPECT_EQ(loader_var(name), "<unset>") << sim_utf8(name);
  // These two variables do not depend on measuring. Their presence shows that the flow reached its
  // exports, so the unset names above are not the result of an early stop.
  EXPECT_EQ(loader_var(u"StubInfo"), "velmorn-stub 1.0");
  EXPECT_EQ(loader_var(u"StubProfile"), "1");
}

// The base-range selector is still a selected profile: measured and exported.
TEST_F(FlowMeasureTest, BaseRangeSelectorIsMeasured) {
  SimTcg2 &tpm = fw.install_tcg2();
  // The number is the largest 32-bit value, 0xFFFFFFFF. It names no profile in the image, so the
  // base .cmdline must be the one measured.
  fw.set_load_options(u"@4294967295");
  boot(image());
  ASSERT_FALSE(tpm.events.empty());
  EXPECT_EQ(tpm.events[0].data, u16_bytes(u"4294967295"));
  EXPECT_EQ(loader_var(u"StubProfile"), "4294967295");
  bool base_cmdline = false;
  for (const SimMeasuredEvent &e : tpm.events)
    base_cmdline |= e.index == 11 && e.data == test_bytes("root=/dev/vda");
  EXPECT_TRUE(base_cmdline);
}

}  // namespace
