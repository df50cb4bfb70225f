// The whole stub on the simulated firmware, from its entry to a kernel that
// comes back: what the kernel is handed (command line, joined initrd) and
// what the clean-up releases, or keeps when the initrd is still served.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/boot/kovix.h"
#include "src/boot/stub.h"
#include "tests/unit/stub_core_fixture.h"
#include "tests/unit/stub_core_pe_image.h"
#include "tests/unit/stub_handoff_support.h"

// The image's first byte, which the stack guard mixes in without an RNG.
extern "C" const uint8_t __ImageBase[1] __asm__("velmorn_host__ImageBase") = {0};

namespace {

std::vector<uint8_t> returning_kernel() {
  std::vector<uint8_t> b = build_test_pe({{".text", test_bytes("kernel code, returns")}});
  put16(b, TEST_PE_OFFSET + 24 + 44, 1);  // image version 1: the LoadImage road
  put32(b, TEST_PE_OFFSET + 24 + 56, 0x2000);
  put32(b, TEST_PE_OFFSET + 24 + 60, 0x1000);
  return b;
}

EFI_STATUS EFIAPI uninstall_refused(EFI_HANDLE, ...) { return EFI_ACCESS_DENIED; }

class StubRunTest : public StubCoreTest {
 protected:
  // Boots a UKI whose kernel reports what it was handed and returns
  // EFI_ABORTED.
  EFI_STATUS boot(std::vector<TestSection> sections) {
    std::vector<uint8_t> kernel = returning_kernel();
    sections.insert(sections.begin(), TestSection{".kovix", kernel});
    size_t n = kernel.size();
    fw.register_image(
        [n](const uint8_t *, size_t size, const EFI_DEVICE_PATH_PROTOCOL *) { return size == n; },
        [this](EFI_HANDLE h, EFI_SYSTEM_TABLE *) {
          inspect(h);
          return EFI_ABORTED;
        });
    fw.set_image_buffer(build_test_pe(sections));
    mark_pool();
    pages_at_start = fw.pages_in_use();
    return stub_pe_entry(fw.image_handle(), fw.system_table());
  }
  void inspect(EFI_HANDLE h) {
    started = true;
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    BS->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li);
    if (li && li->LoadOptions) cmdline = sim_utf8((const CHAR16 *)li->LoadOptions);
    EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *)&initrd_media_device_path;
    EFI_HANDLE ih = nullptr;
    if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &ih) != EFI_SUCCESS) return;
    EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
    BS->HandleProtocol(ih, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&lf);
    UINTN size = 0;
    dp = (EFI_DEVICE_PATH *)&initrd_media_device_path;
    if (lf->LoadFile(lf, dp, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return;
    initrd.resize(size);
    lf->LoadFile(lf, dp, false, &size, initrd.data());
  }
  EFI_HANDLE initrd_handle() {
    EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *)&initrd_media_device_path;
    EFI_HANDLE h = nullptr;
    return BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) == EFI_SUCCESS ? h
                                                                                       : nullptr;
  }

  bool started = false;
  std::string cmdline;
  std::string initrd;
  size_t pages_at_start = 0;
};

TEST_F(StubRunTest, KernelGetsJoinedInitrdAndCleanUpReleasesIt) {
  // The kernel left the console in graphics mode; the stub takes it back.
  SimConsoleControl &cc = fw.install_console_control();
  cc.mode = EfiConsoleControlScreenGraphics;
  EFI_STATUS err = boot({{".initrd", test_bytes("hello")},
                         {".osrel", test_bytes("ID=x\n")},
                         {".cmdline", test_bytes("quiet")}});
  EXPECT_EQ(err, EFI_ABORTED);
  ASSERT_TRUE(started);
  EXPECT_EQ(cmdline, "quiet");
  // .initrd padded to 4, then the one-file archive of .osrel.
  ASSERT_GE(initrd.size(), 8u);
  EXPECT_EQ(initrd.substr(0, 8), std::string("hello\0\0\0", 8));
  std::vector<CpioEntry> e = parse_cpio(initrd.substr(8));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].name, ".extra/os-release");
  EXPECT_EQ(e[1].mode, 0100444u);
  EXPECT_EQ(e[1].data, "ID=x\n");

  EXPECT_NE(console().find("Error starting kernel image: Aborted"), std::string::npos) << console();
  EXPECT_EQ(cc.mode, EfiConsoleControlScreenText);
  EXPECT_EQ(initrd_handle(), nullptr);
  EXPECT_EQ(fw.pages_in_use(), pages_at_start);
  expect_no_leak();
}

TEST_F(StubRunTest, SingleInitrdPieceIsServedInPlace) {
  EXPECT_EQ(boot({{".initrd", test_bytes("hello")}}), EFI_ABORTED);
  EXPECT_EQ(initrd, "hello");  // not rounded, nothing joined
  EXPECT_EQ(fw.pages_in_use(), pages_at_start);
  expect_no_leak();
}

// What a plain boot asks of the firmware: the image's volume is opened once
// for every reader, each directory that is not there is looked for once
// (the extra directory by the add-on loader and three side-car archives),
// and without a TPM or CC service those are looked up once, not per section.
TEST_F(StubRunTest, PlainBootAsksTheFirmwareOnce) {
  SimVolume &vol = fw.add_volume(SimDevicePath().pci(1, 0).bytes());
  fw.set_image_path(vol, u"\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(boot({{".initrd", test_bytes("hello")}, {".cmdline", test_bytes("quiet")}}),
            EFI_ABORTED);
  ASSERT_TRUE(started);
  EXPECT_EQ(initrd, "hello");

  EXPECT_EQ(vol.open_volume_calls, 1u);
  for (const char16_t *dir :
       {u"\\loader\\addons", u"\\EFI\\BOOT\\BOOTX64.EFI.extra.d", u"\\loader\\credentials"})
    EXPECT_EQ(vol.opens_of(dir), 1u) << sim_utf8(dir);
  EXPECT_EQ(fw.locate_calls(EFI_TCG2_PROTOCOL_GUID), 1u);
  EXPECT_EQ(fw.locate_calls(EFI_CC_MEASUREMENT_PROTOCOL_GUID), 1u);
  EXPECT_EQ(fw.open_files(), 0u);
  expect_no_leak();
}

TEST_F(StubRunTest, InitrdThatNoPagesHoldEndsTheBootWithOneLine) {
  // The pieces fit the pool one by one, but not joined.
  fw.faults.max_allocation = 128 * 1024;
  EFI_STATUS err =
      boot({{".initrd", std::vector<uint8_t>(200 * 1024, 'i')}, {".osrel", test_bytes("ID=x\n")}});
  EXPECT_EQ(err, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(started);
  // .initrd, then the 380-byte archive of .osrel: the size it would have had.
  const std::string text = console();
  EXPECT_NE(
      text.find(
          "@combine_initrds: Unable to assemble the initrd of 205180 bytes: Out of resources"),
      std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(fw.pages_in_use(), pages_at_start);
  expect_no_leak();
}

// The copies whose size the image or whoever started it chooses. One that
// the pool cannot hold ends the boot with one line naming it: the kernel is
// not started and nothing made before stays allocated.
struct CopyCase {
  const char *name;
  std::u16string load_options;
  std::vector<std::u16string> shell_arguments;  // none: started by the firmware
  std::vector<TestSection> sections;
  unsigned failing_big_request;  // 1: the first pool request of 32 KiB or more
  const char *line;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class StubRunCopyTest : public StubRunTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(StubRunCopyTest, CopyThatNoPoolHoldsEndsTheBootWithOneLine) {
  const CopyCase &c = GetParam();
  if (!c.load_options.empty()) fw.set_load_options(c.load_options);
  if (!c.shell_arguments.empty()) fw.set_shell_arguments(c.shell_arguments);
  unsigned big = 0;
  fw.faults.fail_pool_if = [&](UINTN size) {
    return size >= 32 * 1024 && ++big == c.failing_big_request;
  };
  EXPECT_EQ(boot(c.sections), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(started);
  EXPECT_EQ(big, c.failing_big_request);
  const std::string text = console();
  EXPECT_NE(text.find(c.line), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(fw.pages_in_use(), pages_at_start);
  expect_no_leak();
}

const std::u16string LONG_TEXT(32 * 1024, u'a');

INSTANTIATE_TEST_SUITE_P(
    SizedByInput, StubRunCopyTest,
    testing::Values(
        CopyCase{"LoadOptions",
                 LONG_TEXT,
                 {},
                 {},
                 1,
                 "@process_arguments: Unable to copy the load options of 65536 bytes: "
                 "Out of resources"},
        // The first copy is made; the text after the selector is not.
        CopyCase{"ProfileSelector",
                 u"@0 " + LONG_TEXT,
                 {},
                 {},
                 2,
                 "@process_arguments: Unable to copy the load options after the profile "
                 "selector: Out of resources"},
        CopyCase{"ShellArguments",
                 u"",
                 {u"stub.efi", LONG_TEXT, u"b"},
                 {},
                 1,
                 "@process_arguments: Unable to join the shell arguments: Out of resources"},
        // 32 KiB of UTF-8 take twice that as CHAR16.
        CopyCase{"CmdlineSection",
                 u"",
                 {},
                 {{".cmdline", std::vector<uint8_t>(32 * 1024, 'c')}},
                 1,
                 "@settle_command_line: Unable to copy the .cmdline section of 32768 bytes: "
                 "Out of resources"},
        CopyCase{"UnameSection",
                 u"",
                 {},
                 {{".uname", std::vector<uint8_t>(32 * 1024, 'u')}},
                 1,
                 "@run: Unable to copy the .uname section of 32768 bytes: Out of resources"}),
    [](const testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

TEST_F(StubRunTest, InitrdStillServedIsNotFreed) {
  auto real = fw.boot_services()->UninstallMultipleProtocolInterfaces;
  fw.boot_services()->UninstallMultipleProtocolInterfaces = uninstall_refused;
  EFI_STATUS err = boot({{".initrd", test_bytes("hello")}, {".osrel", test_bytes("ID=x\n")}});
  fw.boot_services()->UninstallMultipleProtocolInterfaces = real;
  EXPECT_EQ(err, EFI_ABORTED);
  // The handle still points at the joined initrd: its pages and the
  // provider must stay.
  EFI_HANDLE h = initrd_handle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fw.pages_in_use(), pages_at_start + 1);
  const InitrdProvider *p = (const InitrdProvider *)fw.protocol_on(h, EFI_LOAD_FILE2_PROTOCOL_GUID);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(fw.is_pages((EFI_PHYSICAL_ADDRESS)(uintptr_t)p->address, 1));
  EXPECT_EQ(std::string((const char *)p->address, 8), std::string("hello\0\0\0", 8));
}

}  // namespace
