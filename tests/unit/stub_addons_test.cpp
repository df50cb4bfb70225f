// The add-on loader on the simulated firmware: which files count as add-ons
// and in what order, what an add-on hands over, which add-ons are refused
// (UKIs, another kernel release, damaged images), Secure Boot through shim,
// directory failures, and a whole boot with an embedded and an add-on
// devicetree whose clean-up puts the right table back.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "src/boot/addons.h"
#include "src/boot/device-path-util.h"
#include "src/boot/devicetree.h"
#include "src/boot/measure.h"
#include "src/boot/stub.h"
#include "src/boot/util.h"
#include "tests/unit/stub_addons_support.h"
#include "tests/unit/stub_core_fixture.h"

// The image's first byte, which the stack guard mixes in without an RNG.
extern "C" const uint8_t __ImageBase[1] __asm__("velmorn_host__ImageBase") = {0};

namespace {

const std::u16string kGlobal = u"\\loader\\addons";
const std::u16string kExtra = u"\\EFI\\Linux\\uki.efi.extra.d";

std::vector<uint8_t> cmdline_addon(const std::string &text) {
  return build_addon({{".cmdline", test_bytes(text)}});
}

// HandleProtocol that finds no loaded-image protocol on the n-th image
// loaded after the stub's own (counted by the handles asked about).
EFI_STATUS(EFIAPI *g_real_handle_protocol)(EFI_HANDLE, const EFI_GUID *, VOID **);
EFI_HANDLE g_stub_image = nullptr;
std::vector<EFI_HANDLE> g_images_asked;
size_t g_image_without_protocol = 0;
EFI_STATUS EFIAPI handle_protocol_losing_an_image(EFI_HANDLE h, const EFI_GUID *guid,
                                                  VOID **iface) {
  if (h != g_stub_image && efi_guid_equal(guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
    g_images_asked.push_back(h);
    if (g_images_asked.size() == g_image_without_protocol) return EFI_UNSUPPORTED;
  }
  return g_real_handle_protocol(h, guid, iface);
}

// A TPM whose extend fails for the devicetree add-on tag and works otherwise.
decltype(EFI_TCG2_PROTOCOL::HashLogExtendEvent) g_real_extend;
unsigned g_dtb_extends = 0;
EFI_STATUS EFIAPI extend_failing_dtb_addons(EFI_TCG2_PROTOCOL *tcg, UINT64 flags,
                                            EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                            EFI_TCG2_EVENT *event) {
  if (event->Header.EventType == EV_EVENT_TAG &&
      ((const TCG_PCClientTaggedEvent *)event->Event)->taggedEventID == EVENT_TAG_DTB_ADDON) {
    g_dtb_extends++;
    return EFI_DEVICE_ERROR;
  }
  return g_real_extend(tcg, flags, data, size, event);
}

class AddonsTest : public StubCoreTest {
 protected:
  SimVolume *vol = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  std::vector<uint8_t> volume_path = SimDevicePath().pci(1, 0).bytes();

  CHAR16 *cmdline = nullptr;
  NamedAddon *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
  size_t n_dt = 0, n_initrd = 0, n_ucode = 0;

  void SetUp() override {
    StubCoreTest::SetUp();
    vol = &fw.add_volume(volume_path);
    fw.set_image_path(*vol, u"\\EFI\\Linux\\uki.efi");
    ASSERT_EQ(BS->HandleProtocol(fw.image_handle(), (EFI_GUID *)&EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                 (void **)&li),
              EFI_SUCCESS);
  }
  void TearDown() override {
    release_collected();
    StubCoreTest::TearDown();
  }
  // Frees what the loads collected and starts the arrays and the text
  // afresh, so that a test can check the pool for leaks.
  void release_collected() {
    named_addon_free_many(dt, n_dt);
    named_addon_free_many(initrd, n_initrd);
    named_addon_free_many(ucode, n_ucode);
    pool_free(cmdline);
    dt = initrd = ucode = nullptr;
    n_dt = n_initrd = n_ucode = 0;
    cmdline = nullptr;
  }

  EFI_STATUS load(const std::u16string &dir, const char *uname = nullptr) {
    return load_addons(fw.image_handle(), li, (const CHAR16 *)dir.c_str(), uname, &cmdline, &dt,
                       &n_dt, &initrd, &n_initrd, &ucode, &n_ucode);
  }
  void add(const std::u16string &dir, const std::u16string &name,
           const std::vector<uint8_t> &bytes) {
    vol->add_file(dir + u"\\" + name, bytes);
  }
  std::string cmd() const { return cmdline ? sim_utf8(cmdline) : "<none>"; }

  // Boots a UKI of the image at \\EFI\\Linux\\uki.efi whose kernel records
  // its load options and the root compatible of the devicetree it
  // finds installed, then returns EFI_ABORTED.
  EFI_STATUS boot_uki(std::vector<TestSection> sections) {
    std::vector<uint8_t> kernel = build_test_pe({{".text", test_bytes("kernel code, returns")}});
    put16(kernel, TEST_PE_OFFSET + 24 + 44, 1);  // image version 1: the LoadImage road
    put32(kernel, TEST_PE_OFFSET + 24 + 56, 0x2000);
    put32(kernel, TEST_PE_OFFSET + 24 + 60, 0x1000);
    size_t n = kernel.size();
    fw.register_image(
        [n](const uint8_t *, size_t size, const EFI_DEVICE_PATH_PROTOCOL *) { return size == n; },
        [this](EFI_HANDLE h, EFI_SYSTEM_TABLE *) {
          EFI_LOADED_IMAGE_PROTOCOL *k = nullptr;
          BS->HandleProtocol(h, (EFI_GUID *)&EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&k);
          if (k && k->LoadOptions) seen_cmdline = sim_utf8((const CHAR16 *)k->LoadOptions);
          seen_table = fw.find_config_table(EFI_DTB_TABLE_GUID);
          const char *c = seen_table ? devicetree_get_compatible(seen_table) : nullptr;
          seen_compat = c ? c : "<none>";
          return EFI_ABORTED;
        });
    sections.insert(sections.begin(), TestSection{".kovix", kernel});
    fw.set_image_buffer(build_test_pe(sections));
    fw.set_image_path(*vol, u"\\EFI\\Linux\\uki.efi");
    return stub_pe_entry(fw.image_handle(), fw.system_table());
  }
  std::string seen_cmdline, seen_compat = "<not started>";
  void *seen_table = nullptr;
  static std::string bytes_of(const NamedAddon &a) {
    return std::string((const char *)a.data, a.size);
  }
  bool logged(const std::string &s) const { return console().find(s) != std::string::npos; }
};

TEST_F(AddonsTest, NamedAddonFreeMany) {
  mark_pool();
  NamedAddon *a = (NamedAddon *)xmalloc(2 * sizeof(NamedAddon));
  a[0] = {(CHAR16 *)xmalloc(8), xmalloc(3), 3};
  a[1] = {(CHAR16 *)xmalloc(8), nullptr, 0};
  named_addon_free_many(a, 2);
  named_addon_free_many(nullptr, 0);
  expect_no_leak();
  EXPECT_EQ(fw.bad_frees(), 0u);

  EXPECT_ASSERTION(named_addon_free_many(nullptr, 1), "a || n == 0");
}

TEST_F(AddonsTest, GlobalAddonsComeFirstEachDirectoryInNameOrder) {
  add(kGlobal, u"b.addon.efi", cmdline_addon("y"));
  add(kGlobal, u"a.addon.efi", cmdline_addon("x"));
  add(kGlobal, u"Q.ADDON.EFI", cmdline_addon("q"));  // any case; upper case sorts first
  add(kExtra, u"c.addon.efi", cmdline_addon("z"));
  // Not add-ons: other suffix, hidden, a directory, 8-bit name, too long.
  add(kGlobal, u"foo.efi", cmdline_addon("no-suffix"));
  add(kGlobal, u".hidden.addon.efi", cmdline_addon("hidden"));
  vol->add_dir(kGlobal + u"\\d.addon.efi");
  add(kGlobal, u"\u00e9.addon.efi", cmdline_addon("eight-bit"));
  add(kGlobal, std::u16string(246, u'l') + u".addon.efi", cmdline_addon("long"));
  add(kGlobal, std::u16string(245, u'k') + u".addon.efi", cmdline_addon("k255"));

  mark_pool();
  ASSERT_EQ(load(kGlobal, nullptr), EFI_SUCCESS);
  CHAR16 *extra = image_extra_dir_path(li->FilePath);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(sim_utf8(extra), "\\EFI\\Linux\\uki.efi.extra.d");
  ASSERT_EQ(load(std::u16string((const char16_t *)extra)), EFI_SUCCESS);
  pool_free(extra);

  EXPECT_EQ(cmd(), "q x y k255 z");
  ASSERT_EQ(fw.load_calls().size(), 5u);
  // LoadImage is handed the volume's path plus one file-path node, and
  // each add-on is unloaded again, never started.
  EXPECT_EQ(fw.load_calls()[0].device_path,
            SimDevicePath().pci(1, 0).file(u"\\loader\\addons\\Q.ADDON.EFI").bytes());
  EXPECT_EQ(fw.load_calls()[0].parent, fw.image_handle());
  EXPECT_FALSE(fw.load_calls()[0].boot_policy);
  EXPECT_EQ(fw.unload_calls, 5u);
  EXPECT_EQ(fw.start_calls, 0u);
  EXPECT_EQ(fw.open_files(), 0u);
  pool_free(cmdline);
  cmdline = nullptr;
  expect_no_leak();
}

TEST_F(AddonsTest, PayloadSectionsAreCopiedAndOutliveTheImage) {
  std::vector<uint8_t> fdt = build_fdt({{"compatible", std::string("acme,board\0", 11)}});
  add(kGlobal, u"all.addon.efi",
      build_addon({{".cmdline", test_bytes("quiet")},
                   {".dtb", fdt},
                   {".initrd", test_bytes("INITRD-1")},
                   {".ucode", test_bytes("UCODE")},
                   {".osrel", test_bytes("ID=ignored")}}));
  add(kGlobal, u"i.addon.efi", build_addon({{".initrd", test_bytes("INITRD-2")}}));

  ASSERT_EQ(load(kGlobal), EFI_SUCCESS);
  EXPECT_EQ(cmd(), "quiet");
  ASSERT_EQ(n_dt, 1u);
  ASSERT_EQ(n_initrd, 2u);
  ASSERT_EQ(n_ucode, 1u);
  EXPECT_EQ(sim_utf8(dt[0].filename), "all.addon.efi");
  EXPECT_EQ(bytes_of(dt[0]), std::string(fdt.begin(), fdt.end()));
  EXPECT_EQ(sim_utf8(initrd[0].filename), "all.addon.efi");
  EXPECT_EQ(bytes_of(initrd[0]), "INITRD-1");
  EXPECT_EQ(sim_utf8(initrd[1].filename), "i.addon.efi");
  EXPECT_EQ(bytes_of(initrd[1]), "INITRD-2");
  EXPECT_EQ(bytes_of(ucode[0]), "UCODE");
  EXPECT_TRUE(fw.is_pool(initrd[1].data));
  EXPECT_EQ(fw.unload_calls, 2u);

  // A second directory extends the same arrays; the text joins with one blank.
  add(kExtra, u"e.addon.efi",
      build_addon({{".cmdline", test_bytes("debug\n")}, {".ucode", test_bytes("U2")}}));
  ASSERT_EQ(load(kExtra), EFI_SUCCESS);
  EXPECT_EQ(cmd(), "quiet debug");
  ASSERT_EQ(n_ucode, 2u);
  EXPECT_EQ(bytes_of(ucode[0]), "UCODE");
  EXPECT_EQ(bytes_of(ucode[1]), "U2");
}

TEST_F(AddonsTest, ForeignDamagedAndOtherReleaseAddonsAreSkippedWithTheirLogLine) {
  std::vector<uint8_t> table_past_image =
      build_addon({{".cmdline", test_bytes("tp")}, {".initrd", std::vector<uint8_t>(0x2000, 'i')}});
  put16(table_past_image, TEST_PE_OFFSET + 6, 100);  // 100 headers: the table ends at 0x1128
  put32(table_past_image, TEST_PE_OFFSET + 24 + 56, 0x1000);  // but only one page is mapped
  std::vector<uint8_t> section_past_image = cmdline_addon("sp");
  put32(section_past_image, test_section_field(0, 8), 0x100000);  // VirtualSize beyond SizeOfImage

  struct Case {
    std::u16string name;
    std::vector<uint8_t> file;
    const char *log;  // nullptr: accepted, its .cmdline is used
  };
  const Case cases[] = {
      {u"a1.addon.efi", build_addon({{".kovix", test_bytes("k")}, {".cmdline", test_bytes("uki")}}),
       "a1.addon.efi is a UKI, not an addon, ignoring."},
      {u"a2.addon.efi",
       build_addon({{".uname", test_bytes(std::string("6.18.60-y\0", 10))},
                    {".cmdline", test_bytes("other")}}),
       ".uname mismatch between a2.addon.efi and UKI, ignoring"},
      {u"a3.addon.efi",
       build_addon({{".uname", test_bytes(std::string("6.18.60-x\0", 10))},
                    {".cmdline", test_bytes("same")}}),
       nullptr},
      {u"a4.addon.efi",
       build_addon({{".uname", test_bytes("6.18")}, {".cmdline", test_bytes("prefix")}}), nullptr},
      {u"a5.addon.efi", build_addon({{".cmdline", test_bytes("no-uname")}}), nullptr},
      {u"a6.addon.efi", build_addon({{".osrel", test_bytes("ID=x")}}),
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a6.addon.efi, "
       "ignoring"},
      {u"a7.addon.efi", table_past_image,
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a7.addon.efi, "
       "ignoring"},
      {u"a8.addon.efi", section_past_image,
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a8.addon.efi, "
       "ignoring"},
      {u"a9.addon.efi", test_bytes("not a PE image"),
       "Failed to read 'a9.addon.efi' from '\\loader\\addons\\a9.addon.efi', ignoring"},
  };
  for (const Case &c : cases) add(kGlobal, c.name, c.file);

  ASSERT_EQ(load(kGlobal, "6.18.60-x"), EFI_SUCCESS);
  EXPECT_EQ(cmd(), "same prefix no-uname");
  for (const Case &c : cases)
    if (c.log) EXPECT_TRUE(logged(c.log)) << c.log << "\n" << console();
  EXPECT_EQ(n_dt + n_initrd + n_ucode, 0u);
  // Every image that loaded was unloaded again, refused or not.
  EXPECT_EQ(fw.unload_calls, 8u);

  // A UKI without .uname refuses no add-on for its .uname.
  vol->add_file(kExtra + u"\\r.addon.efi", cases[1].file);
  ASSERT_EQ(load(kExtra, nullptr), EFI_SUCCESS);
  EXPECT_EQ(cmd(), "same prefix no-uname other");
}

// The sections are copied at the add-on's own size: one too large for the
// pool left is skipped whole with a line naming it (its devicetree copy,
// made first, is not kept either), and the next add-on still loads.
TEST_F(AddonsTest, AddonWhoseCopiesDoNotFitIsSkippedWhole) {
  add(kGlobal, u"a-big.addon.efi",
      build_addon({{".cmdline", test_bytes("big")},
                   {".dtb", build_fdt({{"compatible", std::string("acme,big\0", 9)}})},
                   {".initrd", std::vector<uint8_t>(64 * 1024, 'I')}}));
  add(kGlobal, u"b-small.addon.efi",
      build_addon({{".cmdline", test_bytes("small")}, {".initrd", test_bytes("i")}}));
  fw.faults.max_allocation = 32 * 1024;
  mark_pool();

  ASSERT_EQ(load(kGlobal), EFI_SUCCESS);
  EXPECT_TRUE(logged("Unable to copy the sections of a-big.addon.efi, ignoring: Out of resources"))
      << console();
  EXPECT_EQ(cmd(), "small");
  EXPECT_EQ(n_dt, 0u);
  ASSERT_EQ(n_initrd, 1u);
  EXPECT_EQ(bytes_of(initrd[0]), "i");
  EXPECT_EQ(fw.unload_calls, 2u);

  release_collected();
  expect_no_leak();
}

// An add-on's .cmdline becomes CHAR16 text twice its size, then joins the
// text so far: either step can find no room. That add-on is skipped whole
// with a line naming it (its initrd is not kept), the text so far stays, and
// the next add-on still loads.
TEST_F(AddonsTest, AddonWhoseCommandLineDoesNotFitIsSkippedWhole) {
  struct Case {
    const char16_t *dir;   // one directory per case
    size_t first, second;  // bytes of .cmdline text in a and b
  } cases[] = {
      {u"\\conversion", 4, 20 * 1024},    // 40 KiB as CHAR16
      {u"\\join", 10 * 1024, 10 * 1024},  // 20 KiB each, 40 KiB joined
  };
  fw.faults.max_allocation = 32 * 1024;
  for (const Case &c : cases) {
    std::u16string dir = c.dir;
    SCOPED_TRACE(sim_utf8(dir.c_str()));
    std::string first(c.first, 'a'), second(c.second, 'b');
    add(dir, u"a.addon.efi", cmdline_addon(first));
    add(dir, u"b-big.addon.efi",
        build_addon({{".cmdline", test_bytes(second)}, {".initrd", test_bytes("big")}}));
    add(dir, u"c.addon.efi", build_addon({{".initrd", test_bytes("c")}}));
    fw.con_out.clear_record();
    unsigned unloaded = fw.unload_calls;
    mark_pool();

    ASSERT_EQ(load(dir), EFI_SUCCESS);
    EXPECT_TRUE(
        logged("@addon_collect: Unable to add the command line of b-big.addon.efi, ignoring: "
               "Out of resources"))
        << console();
    EXPECT_EQ(cmd(), first);
    ASSERT_EQ(n_initrd, 1u);
    EXPECT_EQ(bytes_of(initrd[0]), "c");
    EXPECT_EQ(fw.unload_calls - unloaded, 3u);

    release_collected();
    expect_no_leak();
  }
}

TEST_F(AddonsTest, DirectoryFailuresAndEmptyPlaces) {
  add(kGlobal, u"a.addon.efi", cmdline_addon("x"));

  EXPECT_EQ(load(u"\\no\\such\\dir"), EFI_SUCCESS);

  SimNode *dir = vol->find(kGlobal);
  ASSERT_NE(dir, nullptr);
  dir->open_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(load(kGlobal), EFI_ACCESS_DENIED);
  EXPECT_TRUE(logged("Failed to open addons directory '\\loader\\addons': ")) << console();
  dir->open_status = EFI_SUCCESS;

  dir->fail_read_at = 1;
  EXPECT_EQ(load(kGlobal), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Failed to read addons directory of loaded image: ")) << console();

  vol->open_volume_status = EFI_MEDIA_CHANGED;
  EXPECT_EQ(load(kGlobal), EFI_MEDIA_CHANGED);
  EXPECT_TRUE(logged("Unable to open root directory: ")) << console();
  vol->open_volume_status = EFI_UNSUPPORTED;
  EXPECT_EQ(load(kGlobal), EFI_SUCCESS);

  li->DeviceHandle = nullptr;
  EXPECT_EQ(load(kGlobal), EFI_SUCCESS);

  EXPECT_EQ(cmd(), "<none>");
  EXPECT_EQ(fw.load_calls().size(), 0u);
  EXPECT_EQ(fw.open_files(), 0u);
}

// Secure Boot with and without shim: whose verdict lets an add-on in, and
// the firmware's hooks are back in place afterwards.
struct ShimCase {
  const char *what;
  bool shim, secure_boot;
  EFI_STATUS shim_verdict, firmware_verdict;
  bool accepted;
  // Verify calls: the Security2 hook shows the buffer, the Security
  // hook only the path (the file is read again by that path).
  size_t shim_asked;
};

class AddonsShimTest : public AddonsTest, public ::testing::WithParamInterface<ShimCase> {};

TEST_P(AddonsShimTest, LoadImageVerdict) {
  const ShimCase &c = GetParam();
  SimSecurity &sec = fw.install_security_arch();
  sec.verdict = c.firmware_verdict;
  auto hook1 = sec.iface1.proto.FileAuthenticationState;
  auto hook2 = sec.iface2.proto.FileAuthentication;
  SimShimLock *shim = nullptr;
  if (c.shim) {
    shim = &fw.install_shim_lock();
    shim->verdict = c.shim_verdict;
  }
  if (c.secure_boot)
    fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  std::vector<uint8_t> file = cmdline_addon("signed");
  add(kGlobal, u"s.addon.efi", file);

  ASSERT_EQ(load(kGlobal), EFI_SUCCESS);
  EXPECT_EQ(cmd(), c.accepted ? "signed" : "<none>");
  if (!c.accepted)
    EXPECT_TRUE(
        logged("Failed to read 's.addon.efi' from '\\loader\\addons\\s.addon.efi', ignoring"));
  if (shim) {
    ASSERT_EQ(shim->verified.size(), c.shim_asked);
    for (auto &v : shim->verified) EXPECT_EQ(v, file);
  }
  EXPECT_EQ(sec.iface1.proto.FileAuthenticationState, hook1);
  EXPECT_EQ(sec.iface2.proto.FileAuthentication, hook2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddonsShimTest,
    ::testing::Values(ShimCase{"shim accepts what the firmware refuses", true, true, EFI_SUCCESS,
                               EFI_SECURITY_VIOLATION, true, 2},
                      ShimCase{"both refuse", true, true, EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION,
                               false, 1},
                      ShimCase{"shim refuses, the firmware accepts", true, true, EFI_ACCESS_DENIED,
                               EFI_SUCCESS, true, 2},
                      ShimCase{"Secure Boot off: no override", true, false, EFI_SUCCESS,
                               EFI_SECURITY_VIOLATION, false, 0},
                      ShimCase{"no shim: the firmware alone refuses", false, true, EFI_SUCCESS,
                               EFI_SECURITY_VIOLATION, false, 0},
                      ShimCase{"no shim: the firmware alone accepts", false, true, EFI_SUCCESS,
                               EFI_SUCCESS, true, 0}),
    [](const ::testing::TestParamInfo<ShimCase> &i) { return std::to_string(i.index); });

TEST_F(AddonsTest, RefusedAddonThatTheFirmwareLoadedAnywayIsUnloaded) {
  // Firmware may load an image its checks refuse and hand back the handle
  // with EFI_SECURITY_VIOLATION; such an add-on must not stay loaded.
  fw.install_security_arch();  // refuses with EFI_SECURITY_VIOLATION
  fw.refused_images_load = true;
  fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  add(kGlobal, u"s.addon.efi", cmdline_addon("unsigned"));

  ASSERT_EQ(load(kGlobal), EFI_SUCCESS);
  EXPECT_EQ(cmd(), "<none>");
  EXPECT_TRUE(
      logged("Failed to read 's.addon.efi' from '\\loader\\addons\\s.addon.efi', ignoring"));
  ASSERT_EQ(fw.load_calls().size(), 1u);
  EXPECT_EQ(fw.load_calls()[0].status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(fw.unload_calls, 1u);
  EXPECT_EQ(fw.start_calls, 0u);
}

// A whole boot: the embedded devicetree and then an add-on's are installed
// (a damaged add-on blob is refused on the way), the kernel sees the add-on's copy and command
// line, and when the kernel comes back the embedded copy is current again and only the add-on's
// copy is freed.
TEST_F(AddonsTest, BootInstallsEmbeddedThenAddonDevicetreeAndCleanUpRestoresTheEmbedded) {
  int firmware_table = 0;
  BS->InstallConfigurationTable((EFI_GUID *)&EFI_DTB_TABLE_GUID, &firmware_table);
  std::vector<uint8_t> embedded = build_fdt({{"compatible", std::string("acme,embedded\0", 14)}});
  std::vector<uint8_t> addon = build_fdt({{"compatible", std::string("acme,addon\0", 11)}});
  add(kGlobal, u"dt.addon.efi",
      build_addon({{".dtb", addon}, {".cmdline", test_bytes("from-addon=1")}}));
  // Loaded first; its header claims more than the section holds.
  std::vector<uint8_t> damaged = addon;
  fdt_put32(damaged, 4, (uint32_t)damaged.size() + 64);
  add(kGlobal, u"damaged.addon.efi", build_addon({{".dtb", damaged}}));

  EXPECT_EQ(boot_uki({{".cmdline", test_bytes("root=/dev/vda")}, {".dtb", embedded}}), EFI_ABORTED);
  EXPECT_EQ(seen_compat, "acme,addon");
  EXPECT_TRUE(logged("Error loading addon devicetree, ignoring: ")) << console();
  EXPECT_NE(seen_cmdline.find("root=/dev/vda"), std::string::npos) << seen_cmdline;
  EXPECT_NE(seen_cmdline.find("from-addon=1"), std::string::npos) << seen_cmdline;

  void *after = fw.find_config_table(EFI_DTB_TABLE_GUID);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, &firmware_table);
  ASSERT_NE(devicetree_get_compatible(after), nullptr);
  EXPECT_STREQ(devicetree_get_compatible(after), "acme,embedded");
  EXPECT_TRUE(fw.is_pages((EFI_PHYSICAL_ADDRESS)(uintptr_t)after, 1));
  EXPECT_FALSE(fw.is_pages((EFI_PHYSICAL_ADDRESS)(uintptr_t)seen_table, 1));
}

// The devicetree add-ons are measured once installed; a failed extend stops
// the loop there. The add-on installed stays: the kernel gets it, the next
// add-on is never installed, and the parameters no longer count as measured.
TEST_F(AddonsTest, DevicetreeAddonMeasurementFailureStopsTheLoopAndKeepsItInstalled) {
  fw.install_tcg2();
  g_real_extend = fw.tcg2()->iface.proto.HashLogExtendEvent;
  fw.tcg2()->iface.proto.HashLogExtendEvent = extend_failing_dtb_addons;
  g_dtb_extends = 0;
  // a's command line is measured first, so the parameters count as measured until the extend fails.
  add(kGlobal, u"a.addon.efi",
      build_addon({{".cmdline", test_bytes("from-a")},
                   {".dtb", build_fdt({{"compatible", std::string("acme,a\0", 7)}})}}));
  add(kGlobal, u"b.addon.efi",
      build_addon({{".dtb", build_fdt({{"compatible", std::string("acme,b\0", 7)}})}}));

  EXPECT_EQ(boot_uki({{".cmdline", test_bytes("root=/dev/vda")}}), EFI_ABORTED);
  EXPECT_TRUE(logged("Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device error"))
      << console();
  EXPECT_EQ(g_dtb_extends, 1u) << "b is never reached";
  EXPECT_EQ(seen_compat, "acme,a");
  EXPECT_EQ(fw.variable(u"StubPcrKernelParameters", LOADER_VENDOR_GUID), nullptr);
}

TEST_F(AddonsTest, EmbeddedDevicetreeThatCannotBeInstalledIsLoggedAndTheBootGoesOn) {
  fw.install_dt_fixup().status = EFI_DEVICE_ERROR;
  EXPECT_EQ(boot_uki({{".dtb", build_fdt({{"compatible", std::string("acme,embedded\0", 14)}})}}),
            EFI_ABORTED);
  EXPECT_TRUE(logged("Error loading embedded devicetree, ignoring: Device error")) << console();
  EXPECT_EQ(seen_compat, "<none>") << "the kernel still starts, without a devicetree";
}

// Two ways the loader loses an add-on's image half-way: no device path of
// its volume, no loaded-image protocol on the image. Each ends the call
// with its line and status; what earlier add-ons gave stays.
TEST_F(AddonsTest, AddonLoadingThatLosesItsFootingEndsTheCall) {
  add(kGlobal, u"a.addon.efi", cmdline_addon("a"));
  add(kGlobal, u"b.addon.efi", cmdline_addon("b"));
  add(kExtra, u"c.addon.efi", cmdline_addon("c"));

  g_real_handle_protocol = BS->HandleProtocol;
  g_stub_image = fw.image_handle();
  g_images_asked.clear();
  g_image_without_protocol = 2;
  BS->HandleProtocol = handle_protocol_losing_an_image;
  EFI_STATUS err = load(kGlobal);
  BS->HandleProtocol = g_real_handle_protocol;
  EXPECT_EQ(err, EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("Failed to find protocol in b.addon.efi: Unsupported")) << console();
  EXPECT_EQ(cmd(), "a");
  EXPECT_EQ(fw.unload_calls, 2u) << "b's image is unloaded too";

  // A volume path whose first node is too short for its own header.
  vol->device_path[2] = 3;
  EXPECT_EQ(load(kExtra), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged(
      "Error making device path for \\EFI\\Linux\\uki.efi.extra.d\\c.addon.efi: Invalid parameter"))
      << console();
  EXPECT_EQ(cmd(), "a");
  EXPECT_EQ(fw.load_calls().size(), 2u);
  EXPECT_EQ(fw.open_files(), 0u);
}

}  // namespace
