// The stub's entry point and the first steps of its main flow on the
// simulated firmware.
#include <gtest/gtest.h>

#include <regex>

#include "src/boot/stub.h"
#include "tests/unit/stub_core_fixture.h"
#include "tests/unit/stub_core_pe_image.h"

// The image's first byte, which the stack guard mixes in without an RNG.
extern "C" const uint8_t __ImageBase[1] __asm__("velmorn_host__ImageBase") = {0};

namespace {

class StubTest : public StubCoreTest {
 protected:
  EFI_STATUS boot(const std::vector<uint8_t> &image) {
    fw.set_image_buffer(image);
    mark_pool();
    return stub_pe_entry(fw.image_handle(), fw.system_table());
  }
  // The one line logged, checked for its prefix and colour; "" if none.
  std::string only_line() {
    std::vector<SimTextRun> red;
    for (const SimTextRun &r : fw.con_out.runs())
      if (r.attribute == LOG_ATTR_ERROR) red.push_back(r);
    if (red.empty()) return "";
    EXPECT_EQ(red.size(), 1u) << console();
    std::string line = sim_utf8(red[0].text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.erase(0, 1);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, std::regex("[^ ]*stub\\.cpp:[0-9]+@([a-z_]+: .*)")))
        << line;
    return m.size() > 1 ? m[1].str() : line;
  }
};

TEST_F(StubTest, MissingKovixSection) {
  EFI_STATUS err =
      boot(build_test_pe({{".initrd", test_bytes("ramdisk")}, {".cmdline", test_bytes("quiet")}}));
  EXPECT_EQ(err, EFI_NOT_FOUND);
  EXPECT_EQ(only_line(), "find_sections: Image lacks .kovix section.");
  EXPECT_NE(console().find("Image lacks .kovix section.\r\n"), std::string::npos);
  // One line logged: one pause of 2.5 s before returning.
  EXPECT_EQ(fw.stall_calls(), std::vector<UINTN>({2500000}));
  EXPECT_EQ(log_message_count, 0u);
  expect_no_leak();
}

TEST_F(StubTest, LocatedImageGoesOnToTheKernel) {
  EFI_STATUS err = boot(
      build_test_pe({{".kovix", test_bytes("MZ kernel")}, {".initrd", test_bytes("ramdisk")}}));
  // Located, then handed to the kernel start, which refuses these bytes.
  EXPECT_EQ(err, EFI_LOAD_ERROR);
  EXPECT_NE(console().find("kovix_exec: Bad kernel image: Load error\r\n"), std::string::npos)
      << console();
  expect_no_leak();
}

TEST_F(StubTest, OwnHeaderUnusable) {
  std::vector<uint8_t> image = build_test_pe({{".kovix", test_bytes("k")}});
  put16(image, TEST_PE_OFFSET + 6, 0x7FFF);  // section table far past the image
  EXPECT_EQ(boot(image), EFI_LOAD_ERROR);
  EXPECT_EQ(only_line(), "find_sections: Unable to locate PE section table: Load error");
  expect_no_leak();
}

TEST_F(StubTest, NoLoadedImage) {
  EFI_HANDLE other = fw.install_device_path(nullptr, SimDevicePath().pci(1, 0).bytes());
  EFI_STATUS err = stub_pe_entry(other, fw.system_table());
  EXPECT_TRUE(EFI_ERROR(err));
  EXPECT_EQ(only_line().rfind("run: Error getting a LoadedImageProtocol handle: ", 0), 0u)
      << console();
  EXPECT_EQ(fw.stall_calls(), std::vector<UINTN>({2500000}));
}

TEST_F(StubTest, ProfileChoice) {
  PeSectionSpan s[UKI_SECTION_COUNT] = {};

  // Profile 0 of an image without profiles is the base range; profile 1 is not there.
  fw.set_image_buffer(build_test_pe({{".kovix", test_bytes("k")}}));
  EXPECT_EQ(find_sections(fw.loaded_image(), 0, s), EFI_SUCCESS);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(find_sections(fw.loaded_image(), 1, s), EFI_NOT_FOUND);
  EXPECT_EQ(only_line(),
            "find_sections: Unable to locate embedded per-profile PE sections: Not found");

  // The base selector ignores the profiles; a profile without its own
  // .kovix keeps the base one.
  fw.con_out.clear_record();
  fw.set_image_buffer(build_test_pe({{".kovix", test_bytes("k")},
                                     {".cmdline", test_bytes("base")},
                                     {".profile", test_bytes("ID=a")},
                                     {".cmdline", test_bytes("a")}}));
  memset(s, 0, sizeof(s));
  ASSERT_EQ(find_sections(fw.loaded_image(), PE_PROFILE_BASE, s), EFI_SUCCESS);
  EXPECT_EQ(s[UKI_SECTION_CMDLINE].size_in_memory, 4u);
  EXPECT_EQ(s[UKI_SECTION_PROFILE].size_in_memory, 0u);
  memset(s, 0, sizeof(s));
  ASSERT_EQ(find_sections(fw.loaded_image(), 0, s), EFI_SUCCESS);
  EXPECT_EQ(s[UKI_SECTION_CMDLINE].size_in_memory, 1u);
  EXPECT_EQ(s[UKI_SECTION_KOVIX].size_in_memory, 1u);
  EXPECT_EQ(console(), "");

  // A profile that carries the only .kovix is fine; the base alone is not.
  fw.set_image_buffer(
      build_test_pe({{".profile", test_bytes("ID=a")}, {".kovix", test_bytes("k")}}));
  memset(s, 0, sizeof(s));
  EXPECT_EQ(find_sections(fw.loaded_image(), 0, s), EFI_SUCCESS);
  memset(s, 0, sizeof(s));
  EXPECT_EQ(find_sections(fw.loaded_image(), PE_PROFILE_BASE, s), EFI_NOT_FOUND);
}

}  // namespace
