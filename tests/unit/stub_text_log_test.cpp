// Log lines, the log pause, the console mode switch, assertion failures and
// halts, and the stack-guard set-up, on the simulated firmware's console.
#include <functional>
#include <string>
#include <vector>

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"
#include "tests/unit/stub_text_support.h"

// The first byte of the image as the test support defines it.
extern "C" const uint8_t __ImageBase[16] VELMORN_HOST_RENAME(__ImageBase);

namespace {

using StubLogTest = StubText;

// Runs once with the cursor at the line start and once in column 7; only the second may begin with
// a line break.
TEST_F(StubLogTest, LineStartsFreshAndRestoresAttribute) {
  for (int column : {0, 7}) {
    SCOPED_TRACE(column);
    fw.con_out.clear_record();
    fw.con_out.mode.CursorColumn = column;
    // Differs from the light red of the message, so a missing restore would be seen at the end.
    fw.con_out.mode.Attribute = 0x1F;
    // The logger hands back the status it was given, so a caller can log and return in one
    // statement.
    EXPECT_EQ(log_error_status(EFI_NOT_FOUND, "Image lacks %s section: %m", ".kovix"),
              EFI_NOT_FOUND);

    std::u16string lead = column > 0 ? u"\r\n" : u"";
    std::u16string text = fw.con_out.text();
    // Head and tail are compared separately. The line number between them is not checked, so
    // moving the call within the file does not break the test.
    std::u16string prefix = lead + sim_utf16(__FILE__) + u":";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << fw.con_out.text_utf8();
    std::u16string tail = u"@TestBody: Image lacks .kovix section: Not found\r\n";
    // Without this check a short text would make the subtraction below wrap, and substr would
    // throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(fw.con_out.attribute(), 0x1Fu);

    // The message itself in light red.
    std::u16string red;
    // Joins all light red runs, so the message is found even if it was written in several pieces.
    for (const SimTextRun &r : fw.con_out.runs())
      if (r.attribute == 0x0C) red += r.text;
    EXPECT_NE(red.find(u"Image lacks .kovix section: Not found"), std::u16string::npos);
  }
  // One count for each of the two rounds; clearing the console record does not touch the counter.
  EXPECT_EQ(log_message_count, 2u);
}

// The macros take the function name from where they are used, and inside a lambda that is
// "operator()", hence the "@operator(): " searched for below.
TEST_F(StubLogTest, KindsCarryTheirAttribute) {
  struct {
    UINT8 attr;
    std::function<void()> log;
    std::u16string text;
  } cases[] = {
      {0x0C, [] { log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m"); },
       u"Bad kernel image: Load error"},
      {0x0E,
       [] {
         log_warning_status(EFI_NOT_READY, "Failed to acquire RNG data, proceeding without: %m");
       },
       u"Failed to acquire RNG data, proceeding without: Not ready"},
      {0x07,
       [] { log_notice_status(EFI_SUCCESS, "HWID matching failed, no DT blob will be selected."); },
       u"HWID matching failed, no DT blob will be selected."},
  };
  for (auto &c : cases) {
    fw.con_out.clear_record();
    // Not one of the three expected attributes, so a run matches only if the logger set the colour
    // itself.
    fw.con_out.mode.Attribute = 0x0F;
    c.log();
    bool seen = false;
    for (const SimTextRun &r : fw.con_out.runs())
      seen |= r.attribute == c.attr &&
              r.text.find(u"@operator(): " + c.text + u"\r\n") != std::u16string::npos;
    EXPECT_TRUE(seen) << (int)c.attr << ": " << fw.con_out.text_utf8();
  }
}

// 500 characters outgrow the engine's 128-unit stack buffer, so the line is built in the pool. The
// caller never sees that block, so the logger has to free it.
TEST_F(StubLogTest, LongLineIsWrittenWholeAndFreed) {
  std::string word(500, 'w');
  log_error_status(EFI_SUCCESS, "%s", word.c_str());
  EXPECT_NE(fw.con_out.text().find(sim_utf16(word) + u"\r\n"), std::u16string::npos);
  EXPECT_EQ(fw.pool_in_use(), 0u);
}

// Each counted line costs 2.5 s, up to four: 3 lines give 7,500,000 microseconds, while 4 and 5
// both give 10,000,000. With no lines there must be no Stall call at all, not one of length 0.
TEST_F(StubLogTest, PauseStallsPerLineAtMostFour) {
  struct {
    unsigned lines;
    std::vector<UINTN> stalls;
  } cases[] = {{0, {}}, {1, {2500000}}, {3, {7500000}}, {4, {10000000}}, {5, {10000000}}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.lines);
    // The firmware's stall record grows across the cases, so only the entries added after this
    // point are compared.
    size_t before = fw.stall_calls().size();
    for (unsigned i = 0; i < c.lines; i++) log_error_status(EFI_SUCCESS, "line %u", i);
    log_pause();
    log_pause();  // the count starts again: no second stall
    std::vector<UINTN> got(fw.stall_calls().begin() + (ptrdiff_t)before, fw.stall_calls().end());
    EXPECT_EQ(got, c.stalls);
    EXPECT_EQ(log_message_count, 0u);
  }
}

// A console-control protocol that records its calls.
struct FakeConsoleControl {
  EFI_CONSOLE_CONTROL_PROTOCOL proto;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  // The field order matters: ConsoleModeSwitch fills this struct by position.
  EFI_STATUS get_status = EFI_SUCCESS, set_status = EFI_SUCCESS;
  std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set_calls;
};
// The callbacks are plain functions that ignore their protocol argument, so they reach the current
// fake through this pointer. It refers to a local of the test loop and must be set before the
// protocol is used.
FakeConsoleControl *fake_cc;

// Fills the outputs even when get_status is an error. In the "GetMode fails" case the reported
// mode is text and graphics is wanted, so only a check of the status keeps SetMode from being
// called.
EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                              BOOLEAN *gop, BOOLEAN *locked) {
  *mode = fake_cc->mode;
  *gop = TRUE;
  *locked = FALSE;
  return fake_cc->get_status;
}
EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *,
                              EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  // Recorded before the status is looked at, so a refused switch still counts as a call, but the
  // mode changes only on success.
  fake_cc->set_calls.push_back(mode);
  if (fake_cc->set_status == EFI_SUCCESS) fake_cc->mode = mode;
  return fake_cc->set_status;
}

TEST_F(StubLogTest, ConsoleModeSwitch) {
  struct Case {
    const char *name;
    bool installed;
    EFI_CONSOLE_CONTROL_SCREEN_MODE current;
    EFI_STATUS get_status, set_status;
    bool graphics;
    EFI_STATUS want;
    bool switches;  // SetMode called, after a pause
  } cases[] = {
      {"no protocol", false, EfiConsoleControlScreenText, EFI_SUCCESS, EFI_SUCCESS, true,
       EFI_SUCCESS, false},
      {"already graphics", true, EfiConsoleControlScreenGraphics, EFI_SUCCESS, EFI_SUCCESS, true,
       EFI_SUCCESS, false},
      {"already text", true, EfiConsoleControlScreenText, EFI_SUCCESS, EFI_SUCCESS, false,
       EFI_SUCCESS, false},
      {"to graphics", true, EfiConsoleControlScreenText, EFI_SUCCESS, EFI_SUCCESS, true,
       EFI_SUCCESS, true},
      {"to text", true, EfiConsoleControlScreenGraphics, EFI_SUCCESS, EFI_SUCCESS, false,
       EFI_SUCCESS, true},
      {"GetMode fails", true, EfiConsoleControlScreenText, EFI_DEVICE_ERROR, EFI_SUCCESS, true,
       EFI_DEVICE_ERROR, false},
      {"SetMode fails", true, EfiConsoleControlScreenText, EFI_SUCCESS, EFI_UNSUPPORTED, true,
       EFI_UNSUPPORTED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsoleControl cc{
        {cc_get_mode, cc_set_mode, nullptr}, c.current, c.get_status, c.set_status, {}};
    fake_cc = &cc;
    // With no handle the protocol cannot be found, and the switch is expected to report success
    // without doing anything.
    EFI_HANDLE handle =
        c.installed ? fw.install_protocol(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &cc.proto)
                    : nullptr;
    // Made visible for each case, so a hidden cursor afterwards is the work of this switch. It is
    // expected to be hidden even when SetMode is refused.
    fw.con_out.mode.CursorVisible = TRUE;
    size_t stalls_before = fw.stall_calls().size();

    // Gives the pause something to wait for. With no counted line the stall list would be empty
    // whether or not the pause was called.
    log_error_status(EFI_SUCCESS, "pending");
    EXPECT_EQ(console_set_graphics_mode(c.graphics), c.want);
    std::vector<UINTN> stalls(fw.stall_calls().begin() + (ptrdiff_t)stalls_before,
                              fw.stall_calls().end());
    if (c.switches) {
      ASSERT_EQ(cc.set_calls.size(), 1u);
      EXPECT_EQ(cc.set_calls[0],
                c.graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText);
      EXPECT_EQ(stalls, std::vector<UINTN>{2500000});  // the pending line, before the switch
      EXPECT_FALSE(fw.con_out.mode.CursorVisible);
    } else {
      EXPECT_TRUE(cc.set_calls.empty());
      EXPECT_TRUE(stalls.empty());
    }
    // cc ends with this round, so the firmware must not keep a pointer to it or offer it to the
    // next case.
    if (handle)
      ASSERT_EQ(
          BS->UninstallProtocolInterface(handle, &EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &cc.proto),
          EFI_SUCCESS);
    // Cases without a switch never pause, so their line stays counted. Left alone, the first three
    // would add up with the fourth's own line to a stall of 10,000,000 instead of 2,500,000.
    log_message_count = 0;
  }
  fake_cc = nullptr;
}

TEST_F(StubLogTest, AssertionMessageAndHalt) {
  // A column other than 0 makes the report start with a line break, checked below.
  fw.con_out.mode.CursorColumn = 3;
  std::string text = halt_text([] { ASSERT(1 + 1 == 3); });
  // The prefix names the assertion routine, then the failed check's place.
  std::string want = assertion_text("1 + 1 == 3") + __FILE__ + ":";
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  EXPECT_NE(text.find("log.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("@efi_assert: " + want), std::string::npos) << text;
  EXPECT_NE(text.find("@operator(), halting.\r\n"), std::string::npos) << text;
  EXPECT_TRUE(assertion_active);
  // It waits for ever in 60 s steps.
  ASSERT_GE(fw.stall_calls().size(), 2u);
  // A pause for counted log lines would show up here as a multiple of 2,500,000.
  for (UINTN us : fw.stall_calls()) EXPECT_EQ(us, 60000000u);
}

TEST_F(StubLogTest, NestedAssertionHaltsAtOnce) {
  // The first message outgrows the stack buffer; with the pool exhausted its
  // growth fails a second assertion while the first is being reported.
  fw.faults.fail_pool_at = fw.pool_calls() + 1;
  std::string expr(200, 'x');
  std::string text = halt_text([&] { efi_assert(expr.c_str(), "f.cpp", 1, "fn"); });
  EXPECT_NE(text.find("velmorn-boot: Nested assertion failure, halting."), std::string::npos)
      << text;
  // The first message is lost as a whole: none of it may reach the console before the nested halt.
  EXPECT_EQ(text.find(expr), std::string::npos);
}

TEST_F(StubLogTest, FixedHalts) {
  struct {
    std::function<void()> halt;
    std::u16string message;
  } cases[] = {
      {[] { __stack_chk_fail(); }, u"velmorn-boot: Stack check failed, halting."},
      {[] { __stack_chk_fail_local(); }, u"velmorn-boot: Stack check failed, halting."},
      {[] { halt_unknown_error(); }, u"velmorn-boot: Unknown error, halting."},
  };
  for (auto &c : cases) {
    // Run again by hand, since each case ends in a halt and the next needs a fresh firmware state.
    SetUp();
    fw.con_out.clear_record();
    fw.con_out.mode.CursorColumn = 0;
    halt_text(c.halt);
    // No line end after it, in light red, and not counted as a log line.
    std::vector<SimTextRun> runs = fw.con_out.runs();
    // A single run means that nothing, not even a line break, was written before or after the
    // message or in another colour.
    ASSERT_EQ(runs.size(), 1u) << fw.con_out.text_utf8();
    EXPECT_EQ(runs[0].text, c.message);
    EXPECT_EQ(runs[0].attribute, 0x0Cu);
    EXPECT_EQ(log_message_count, 0u);
  }
}

TEST_F(StubLogTest, StackGuardInit) {
  // The guard is a global of the whole test process, so its value is kept here and put back at the
  // end for later tests.
  const uint64_t build_value = __stack_chk_guard;

  // Without an RNG the load address is mixed in.
  stack_guard_init();
  EXPECT_EQ(__stack_chk_guard, build_value ^ (uint64_t)(uintptr_t)__ImageBase);

  // With one, its bytes replace the guard.
  __stack_chk_guard = build_value;
  // Installed only now, because the first part needs a firmware without an RNG.
  SimRng &rng = fw.install_rng();
  rng.pattern = {1, 2, 3, 4, 5, 6, 7, 8};
  stack_guard_init();
  // The pattern bytes 1 to 8 read as a little-endian number. No trace of the build value or the
  // load address is left in it.
  EXPECT_EQ(__stack_chk_guard, 0x0807060504030201u);
  ASSERT_EQ(rng.algorithms_requested.size(), 1u);
  EXPECT_EQ(rng.algorithms_requested[0], EFI_GUID{});  // the default algorithm

  // A failing GetRNG is not looked at: no fallback to the load address.
  __stack_chk_guard = build_value;
  rng.status = EFI_DEVICE_ERROR;
  stack_guard_init();
  // Rules out only the load address mix; what the guard holds after a failed GetRNG is not pinned
  // down.
  EXPECT_NE(__stack_chk_guard, build_value ^ (uint64_t)(uintptr_t)__ImageBase);
  __stack_chk_guard = build_value;
}

}  // namespace
