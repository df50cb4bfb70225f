// Profile selectors, passed arguments and the command-line settlement: the
// Secure Boot and confidential-VM matrix, the appended add-on and SMBIOS
// texts, and what of it is measured.
#include <gtest/gtest.h>

#include <optional>

#include "src/boot/cmdline.h"
#include "src/boot/efi-string.h"
#include "src/boot/stub.h"
#include "tests/unit/stub_core_pe_image.h"
#include "tests/unit/stub_params_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string text(const CHAR16 *s) { return s ? sim_utf8(s) : "<none>"; }

// Makes a pool copy, because the tests hand the text over by address and release whatever comes
// back with pool_free.
CHAR16 *dup(const std::u16string &s) { return xstrdup16(s.c_str()); }

class CmdlineTest : public ParamsTest {
 protected:
  // An AMD SEV guest, as the confidential-VM test sees it.
  void confidential_vm() {
    cpu.vendor("AuthenticAMD", 0x10);
    // The highest extended CPUID leaf has to reach 0x8000001F, or that leaf does not count as
    // present.
    cpu.leaves[0x80000000].eax = 0x8000001F;
    cpu.leaves[0x8000001F].eax = 1u << 1;
    cpu.sev_status = 1;
  }
};

TEST(ProfileSelector, Argument) {
  // Only "@" followed by decimal digits up to the end is a selector; leading zeros are fine, while
  // signs, blanks and trailing letters are not. 4294967295 is the largest value that fits 32 bits,
  // and one more must be refused rather than wrap to 0.
  struct Case {
    const char16_t *arg;
    std::optional<uint32_t> profile;
  } cases[] = {
      {u"@1", 1u},
      {u"@0", 0u},
      {u"@007", 7u},
      {u"@4294967295", 0xFFFFFFFFu},
      {u"@4294967296", std::nullopt},
      {u"@99999999999999999999999", std::nullopt},  // overflows 64 bits too
      {u"@", std::nullopt},
      {u"@1x", std::nullopt},
      {u"@1 ", std::nullopt},
      {u"@-1", std::nullopt},
      {u"@+1", std::nullopt},
      {u"@ 1", std::nullopt},
      {u"1", std::nullopt},
      {u"", std::nullopt},
  };
  for (const Case &c : cases) {
    uint32_t p = 12345;
    bool ok = parse_profile_from_argument(c.arg, &p);
    EXPECT_EQ(ok, c.profile.has_value()) << sim_utf8(c.arg);
    // The number is compared only after a success; what a refused argument leaves in p is not laid
    // down here.
    if (ok) EXPECT_EQ(p, *c.profile) << sim_utf8(c.arg);
  }
}

class ProfileCmdline : public ParamsTest {};

TEST_F(ProfileCmdline, SelectorIsCutOff) {
  struct Case {
    const char16_t *in;
    uint32_t profile;
    const char *out;
  } cases[] = {
      {u"@2 quiet splash", 2, "quiet splash"},
      {u"@2", 2, ""},
      {u"@3  two", 3, " two"},  // only one blank goes
      {u"@2x", 0, "@2x"},
      {u"@2\tquiet", 0, "@2\tquiet"},
      {u"@4294967296 more", 0, "@4294967296 more"},
      {u"@18446744073709551616 x", 0, "@18446744073709551616 x"},
      {u"@4294967295", 0xFFFFFFFF, ""},
      {u"@ 1", 0, "@ 1"},
      {u"quiet @1", 0, "quiet @1"},
  };
  mark_pool();
  for (const Case &c : cases) {
    CHAR16 *s = dup(c.in);
    uint32_t p = 12345;
    EXPECT_EQ(parse_profile_from_cmdline(&s, &p), EFI_SUCCESS) << sim_utf8(c.in);
    EXPECT_EQ(p, c.profile) << sim_utf8(c.in);
    EXPECT_EQ(text(s), c.out) << sim_utf8(c.in);
    pool_free(s);
  }
  expect_no_leak();
}

class Arguments : public ParamsTest {
 protected:
  uint32_t profile = 99;
  CHAR16 *cmdline = nullptr;
  void process() {
    EXPECT_EQ(process_arguments(fw.image_handle(), fw.loaded_image(), &profile, &cmdline),
              EFI_SUCCESS);
  }
  void TearDown() override {
    pool_free(cmdline);
    ParamsTest::TearDown();
  }
};

TEST_F(Arguments, LoadOptions) {
  // In the first row the selector goes with one blank, leaving "quiet\t splash "; the tab then
  // becomes a blank and the trailing blank is cut, which gives two blanks in the middle. A lone
  // "@2" leaves an empty text, whereas options that are refused outright leave none at all.
  struct Case {
    Bytes raw;
    uint32_t profile;
    const char *cmdline;
  } cases[] = {
      {u16_bytes(u"@2 quiet\t splash "), 2, "quiet  splash"},  // sanitised, runs kept
      {u16_bytes(u"@2"), 2, ""},
      {u16_bytes(u"@2x"), 0, "@2x"},
      {u16_bytes(u"@4294967296 quiet"), 0, "@4294967296 quiet"},
      {{'a'}, 0, "<none>"},              // one byte
      {{0x1F, 0, 'a', 0}, 0, "<none>"},  // starts with a control unit
      {{'a', 0, 'b', 0, 'c'}, 0, "ab"},  // the odd byte is dropped
      {{'a', 0, 'b', 0}, 0, "ab"},       // no NUL in the options
      {{'a', 0, 0, 0, 'b', 0}, 0, "a"},  // stops at a NUL
  };
  for (const Case &c : cases) {
    fw.set_load_options_raw(c.raw);
    pool_free(cmdline);
    cmdline = nullptr;
    process();
    // The profile is not reset between rows: "@2x" comes after a row that left 2, so its 0 shows
    // that a refused selector clears the old value.
    EXPECT_EQ(profile, c.profile);
    EXPECT_EQ(text(cmdline), c.cmdline);
  }
}

TEST_F(Arguments, NullLoadOptionsWithASizeAreNone) {
  fw.loaded_image()->LoadOptions = nullptr;
  // The size alone claims ten bytes, so code that looked only at it would read through the null
  // pointer.
  fw.loaded_image()->LoadOptionsSize = 10;
  process();
  EXPECT_EQ(profile, 0u);
  EXPECT_EQ(cmdline, nullptr);
}

TEST_F(Arguments, ShellArguments) {
  // The first argument is the program's name and is skipped. A selector counts only as the whole
  // second argument; the rest is joined with single blanks, so " a\t" and "@2" become " a\t @2"
  // with the later "@2" kept as plain text. A selector with nothing behind it gives no text here,
  // unlike "@2" in the load options, which gives an empty one.
  struct Case {
    std::vector<std::u16string> argv;
    uint32_t profile;
    const char *cmdline;
  } cases[] = {
      {{u"stub.efi"}, 0, "<none>"},
      {{u"stub.efi", u"@1"}, 1, "<none>"},
      {{u"stub.efi", u"@1", u"quiet", u"x=1"}, 1, "quiet x=1"},
      {{u"stub.efi", u"a", u"b"}, 0, "a b"},
      {{u"stub.efi", u"@1x", u"b"}, 0, "@1x b"},
      {{u"stub.efi", u" a\t", u"@2"}, 0, " a\t @2"},  // not sanitised
  };
  // Load options exist too: the shell's arguments win.
  fw.set_load_options(u"stub.efi ignored");
  for (const Case &c : cases) {
    fw.set_shell_arguments(c.argv);
    pool_free(cmdline);
    cmdline = nullptr;
    process();
    EXPECT_EQ(profile, c.profile);
    EXPECT_EQ(text(cmdline), c.cmdline);
  }
}

// --- Settlement --------------------------------------------------------------------

class Settle : public CmdlineTest {
 protected:
  // The section is the 16 bytes after "xx": two blanks, the 13 characters of root=/dev/vda and a
  // newline. The expected text has neither the blanks nor the newline, and an "xx" in it would
  // mean that the offset was ignored.
  std::string image_bytes = "xx  root=/dev/vda\n";  // .cmdline at offset 2
  PeSectionSpan sections[UKI_SECTION_COUNT] = {};
  MeasuredFlag flag = MEASURED_NOTHING_YET;

  std::string settle(const char16_t *passed, bool own) {
    fw.loaded_image()->ImageBase = image_bytes.data();
    sections[UKI_SECTION_CMDLINE] =
        own ? PeSectionSpan{image_bytes.size() - 2, 2, 0, 0} : PeSectionSpan{};
    CHAR16 *cmdline = passed ? dup(passed) : nullptr;
    EXPECT_EQ(settle_command_line(fw.loaded_image(), sections, &cmdline, &flag), EFI_SUCCESS);
    std::string s = text(cmdline);
    pool_free(cmdline);
    return s;
  }
};

TEST_F(Settle, SecureBootAndConfidentialVmMatrix) {
  // A passed text that is not empty wins unless Secure Boot is on and there is also either a
  // .cmdline section or a confidential VM. Otherwise .cmdline is used if there is one: "quiet"
  // with Secure Boot alone stays, with a section it gives way to root=/dev/vda, and in a
  // confidential VM without a section nothing is left.
  struct Case {
    const char16_t *passed;
    bool own, secure_boot, cvm;
    const char *want;
    // 1 goes with exactly one logged event, -1 with none.
    int flag;  // parameters_measured afterwards (with a TPM)
  } cases[] = {
      {u"quiet", false, false, false, "quiet", 1},
      {u"quiet", true, false, false, "quiet", 1},
      {u"quiet", false, false, true, "quiet", 1},
      {u"quiet", true, true, false, "root=/dev/vda", -1},
      {u"quiet", true, true, true, "root=/dev/vda", -1},
      {u"quiet", false, true, true, "<none>", -1},
      {u"quiet", false, true, false, "quiet", 1},
      {u"", true, false, false, "root=/dev/vda", -1},
      {nullptr, true, true, false, "root=/dev/vda", -1},
      {nullptr, false, false, false, "<none>", -1},
  };
  SimTcg2 &tpm = fw.install_tcg2();
  for (const Case &c : cases) {
    FakeCpu plain;
    // confidential_vm() only sets values and never takes them back, so without a fresh CPU the
    // third row's guest would carry over into the fourth.
    cpu = plain;
    if (c.cvm) confidential_vm();
    secure_boot(c.secure_boot);
    tpm.events.clear();
    flag = MEASURED_NOTHING_YET;
    mark_pool();
    std::string what = std::string(c.passed ? sim_utf8(c.passed) : "<none>") +
                       (c.own ? " own" : "") + (c.secure_boot ? " sb" : "") + (c.cvm ? " cvm" : "");
    EXPECT_EQ(settle(c.passed, c.own), c.want) << what;
    EXPECT_EQ(flag, c.flag) << what;
    // Only a passed text that is used is measured, never .cmdline.
    EXPECT_EQ(tpm.events.size(), c.flag == 1 ? 1u : 0u) << what;
    expect_no_leak();
  }
}

TEST_F(Settle, FailedMeasurementStillUsesTheText) {
  fw.install_tcg2().extend_status = EFI_DEVICE_ERROR;
  // The flag starts as a success, so the 0 below shows that a later failure overrides an earlier
  // good measurement.
  flag = MEASURED_YES;
  EXPECT_EQ(settle(u"quiet", false), "quiet");
  EXPECT_EQ(flag, 0);
}

// --- Appended texts ------------------------------------------------------------------

class Append : public CmdlineTest {
 protected:
  MeasuredFlag flag = MEASURED_NOTHING_YET;
  // The type 1 structure with its own string comes first, so the lookup has to step over a whole
  // structure of another type before it reaches the type 11 strings.
  std::string oem(const std::vector<std::string> &strings, std::vector<uint8_t> formatted = {0}) {
    publish_smbios(
        smbios_table({{1, std::vector<uint8_t>(0x17), {"vendor"}}, {11, formatted, strings}}));
    const char *v = smbios_find_oem_string(SMBIOS_CMDLINE_KEY);
    return v ? v : "<none>";
  }
};

TEST(SmbiosKey, IsThirtySixCharacters) {
  EXPECT_EQ(std::string(SMBIOS_CMDLINE_KEY), "org.velmorn.stub.kernel-command-line");
  // OemStringLookup cuts the key to 35 characters to get one that is a single character short,
  // which holds only while the length is 36.
  EXPECT_EQ(std::string(SMBIOS_CMDLINE_KEY).size(), 36u);
}

TEST_F(Append, AddonText) {
  // The add-on text is trimmed first and joined with one blank only if there is something before
  // it, so a null or empty command line gives "quiet" with no leading blank. An add-on of nothing
  // but blanks changes nothing and logs no event.
  struct Case {
    const char16_t *cmdline, *addon;
    const char *want;
    unsigned events;
  } cases[] = {
      {u"root=/dev/vda", u" quiet\t", "root=/dev/vda quiet", 1},
      {nullptr, u"quiet", "quiet", 1},
      {u"", u"quiet", "quiet", 1},
      {u"root=/dev/vda", u"  \t ", "root=/dev/vda", 0},
      {u"root=/dev/vda", nullptr, "root=/dev/vda", 0},
  };
  SimTcg2 &tpm = fw.install_tcg2();
  for (const Case &c : cases) {
    tpm.events.clear();
    mark_pool();
    CHAR16 *cmdline = c.cmdline ? dup(c.cmdline) : nullptr;
    cmdline_append_addons(c.addon, &cmdline, &flag);
    EXPECT_EQ(text(cmdline), c.want);
    ASSERT_EQ(tpm.events.size(), c.events);
    // The event holds just the appended part, not the joined command line.
    if (c.events) EXPECT_EQ(tpm.events[0].data, u16_bytes(u"quiet"));  // sanitised first
    pool_free(cmdline);
    expect_no_leak();
  }
}

// The add-on and SMBIOS texts are as long as their sources make them: each
// allocation on the way (the copy or conversion, the join, the measurement's
// event record) can find no pool. A text that cannot be joined is left out
// with one line, unmeasured; one whose measurement fails is still used and
// folds 0, as any failed measurement does.
TEST_F(Append, TextsThatFindNoPool) {
  const std::string addon_line =
      "@cmdline_append_addons: Unable to append the add-on command line, ignoring: ";
  const std::string smbios_line =
      "@cmdline_append_smbios: Unable to append the SMBIOS command line, ignoring: ";
  const std::string measure_line =
      "Unable to add load options (i.e. kernel command) line measurement to PCR 12: ";
  struct Case {
    bool smbios;
    // Each append makes its pool calls in the order copy or conversion, join, event record. The
    // first two failures leave the command line as it was; the third comes when the text is
    // already joined.
    unsigned fail_at;  // the pool call that fails, counted from the append
    const char *want;
    int flag;
    std::string line;
  } cases[] = {
      {false, 1, "root=/dev/vda", MEASURED_NOTHING_YET, addon_line},  // the copy
      {false, 2, "root=/dev/vda", MEASURED_NOTHING_YET, addon_line},  // the join
      {false, 3, "root=/dev/vda quiet", 0, measure_line},             // the event record
      {true, 1, "root=/dev/vda", MEASURED_NOTHING_YET, smbios_line},  // the conversion
      {true, 2, "root=/dev/vda", MEASURED_NOTHING_YET, smbios_line},  // the join
      {true, 3, "root=/dev/vda quiet", 0, measure_line},
  };
  SimTcg2 &tpm = fw.install_tcg2();
  publish_smbios(smbios_table({{11, {1}, {std::string(SMBIOS_CMDLINE_KEY) + "=quiet"}}}));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.smbios ? "smbios" : "add-on") + ", pool call " +
                 std::to_string(c.fail_at));
    tpm.events.clear();
    // The third and the last row expect the same message, so the record is emptied to make sure
    // the line found belongs to this row.
    fw.con_out.clear_record();
    flag = MEASURED_NOTHING_YET;
    mark_pool();
    CHAR16 *cmdline = dup(u"root=/dev/vda");
    // The fault takes an absolute call number: with 10 calls made so far, a fail_at of 2 makes the
    // 12th fail. It has to be set after dup(), whose own allocation would otherwise be the first
    // one counted.
    fw.faults.fail_pool_at = fw.pool_calls() + c.fail_at;
    if (c.smbios)
      cmdline_append_smbios(&cmdline, &flag);
    else
      cmdline_append_addons(u"quiet", &cmdline, &flag);
    EXPECT_EQ(text(cmdline), c.want);
    EXPECT_EQ(flag, c.flag);
    // This holds for the measurement rows too: without pool for the event record nothing gets as
    // far as the TPM's log.
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_NE(fw.con_out.text_utf8().find(c.line + "Out of resources"), std::string::npos)
        << fw.con_out.text_utf8();
    pool_free(cmdline);
    expect_no_leak();
  }
}

TEST_F(Append, OemStringLookup) {
  const std::string key = SMBIOS_CMDLINE_KEY;
  // The key must match in full with "=" right behind it, and the first matching string wins over
  // later ones. Nothing after the "=" is still a match with an empty value, which differs from not
  // being found.
  struct Case {
    std::vector<std::string> strings;
    const char *want;
  } cases[] = {
      {{"a=b", key + "=console=ttyS0", key + "=second"}, "console=ttyS0"},
      {{key + " =x"}, "<none>"},
      {{key}, "<none>"},
      {{key + "x=y"}, "<none>"},
      {{key.substr(0, 35) + "=x"}, "<none>"},
      {{key + "="}, ""},
      {{}, "<none>"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(oem(c.strings), c.want);
  }
}

// The strings start where the structure's own length says, not after five
// bytes: here the sixth formatted byte is 0 and must not end the scan.
TEST_F(Append, OemScanStartsAfterTheFormattedArea) {
  // Four header bytes plus these two make the structure six bytes long, so its strings start at
  // offset 6; a scan from offset 5 would take the 0 there for the end.
  EXPECT_EQ(oem({std::string(SMBIOS_CMDLINE_KEY) + "=quiet"}, {1, 0}), "quiet");
}

TEST_F(Append, SmbiosText) {
  SimTcg2 &tpm = fw.install_tcg2();
  publish_smbios(smbios_table({{11, {1}, {std::string(SMBIOS_CMDLINE_KEY) + "= console=ttyS0 "}}}));
  // Appended outside confidential VMs, Secure Boot or not.
  secure_boot(true);
  CHAR16 *cmdline = dup(u"root=/dev/vda");
  // The key ends at the first "=", so the value is " console=ttyS0 " with its own "=" kept. It is
  // trimmed before it is both measured and joined with one blank.
  cmdline_append_smbios(&cmdline, &flag);
  EXPECT_EQ(text(cmdline), "root=/dev/vda console=ttyS0");
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].index, 12u);
  EXPECT_EQ(tpm.events[0].data, u16_bytes(u"console=ttyS0"));
  EXPECT_EQ(flag, 1);

  // In a confidential VM the host's SMBIOS text is not looked at.
  confidential_vm();
  // The same table is still published, so reading it again would append console=ttyS0 a second
  // time and log a second event.
  cmdline_append_smbios(&cmdline, &flag);
  EXPECT_EQ(text(cmdline), "root=/dev/vda console=ttyS0");
  EXPECT_EQ(tpm.events.size(), 1u);
  pool_free(cmdline);
}

// The host's SMBIOS table is untrusted input in a confidential VM: a whole
// run there never reads it, not even its entry point. Outside one it is
// read, and its text measured.
TEST_F(CmdlineTest, ConfidentialVmRunNeverReadsTheSmbiosTable) {
  SimTcg2 &tpm = fw.install_tcg2();
  fw.set_image_buffer(
      build_test_pe({{".kovix", test_bytes("KERNEL")}, {".cmdline", test_bytes("quiet")}}));
  SimWatchedBytes &smbios =
      publish_smbios(smbios_table({{11, {1}, {std::string(SMBIOS_CMDLINE_KEY) + "=from.host"}}}));
  auto smbios_text_measured = [&] {
    for (const SimMeasuredEvent &e : tpm.events)
      if (e.data == u16_bytes(u"from.host")) return true;
    return false;
  };

  confidential_vm();
  smbios.arm();
  (void)run(fw.image_handle());
  EXPECT_EQ(smbios.reads, 0u);
  EXPECT_FALSE(smbios_text_measured());

  cpu = FakeCpu{};
  smbios.arm();
  (void)run(fw.image_handle());
  EXPECT_EQ(smbios.reads, 1u);
  EXPECT_TRUE(smbios_text_measured());
}

TEST_F(Append, EmptySmbiosTextIsDropped) {
  // With a TPM present, the untouched flag below shows that no measurement was tried, not that
  // there was nothing to measure into.
  fw.install_tcg2();
  publish_smbios(smbios_table({{11, {1}, {std::string(SMBIOS_CMDLINE_KEY) + "=  "}}}));
  CHAR16 *cmdline = nullptr;
  mark_pool();
  cmdline_append_smbios(&cmdline, &flag);
  // The value is two blanks, which trim to nothing; a missing command line must then stay null and
  // not turn into an empty text.
  EXPECT_EQ(cmdline, nullptr);
  EXPECT_EQ(flag, MEASURED_NOTHING_YET);
  expect_no_leak();
}

}  // namespace
