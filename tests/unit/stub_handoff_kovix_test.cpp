// The kernel hand-off on the simulated firmware: which road a kernel's
// header picks, the LoadImage road with its load options and LoadFile2
// initrd, the Secure Boot override, the handover road's boot_params, and
// what each road leaves behind when the kernel comes back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel-image/interface/bootparam.h"
#include "src/boot/device-path-util.h"
#include "src/boot/kovix.h"
#include "src/boot/kovix_x86.h"
#include "src/boot/secure-boot.h"
#include "tests/unit/stub_core_fixture.h"
#include "tests/unit/stub_core_pe_image.h"
#include "tests/unit/stub_handoff_support.h"

namespace {

// The optional header follows the four-byte PE signature and the 20-byte file header.
constexpr size_t OPT = TEST_PE_OFFSET + 24;

// Records are laid end to end with no padding or terminator, since a reader steps from one to the
// next by the size byte.
std::vector<uint8_t> compat_records(const std::vector<std::vector<uint8_t>> &records) {
  std::vector<uint8_t> b;
  for (auto &r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}
// The size byte is a parameter and not computed, so that a case can state a wrong one. The other
// numbers are little-endian: machine 0x8664 becomes 64 86 and entry 0x1000 becomes 00 10 00 00.
std::vector<uint8_t> compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
  std::vector<uint8_t> r = {type, size, (uint8_t)machine, (uint8_t)(machine >> 8)};
  for (int i = 0; i < 4; i++) r.push_back((uint8_t)(entry >> (8 * i)));
  return r;
}

// A kernel PE file as the firmware's loader (and the simulated one) takes it.
std::vector<uint8_t> kernel_pe(uint16_t machine, uint16_t version,
                               std::vector<TestSection> sections = {}) {
  // The code section goes first, so a section passed by a test has index 1. The
  // test_section_field(1, ...) calls below depend on that.
  sections.insert(sections.begin(), TestSection{".text", test_bytes("kernel code")});
  std::vector<uint8_t> b = build_test_pe(sections, machine);
  // Offset 44 is the major image version, which decides between the two roads.
  put16(b, OPT + 44, version);
  // SizeOfImage is the file size rounded up to whole 4 KiB pages: 0x1234 bytes would give 0x2000.
  // Tests that patch the file later keep its length, so the value stays right.
  put32(b, OPT + 56, (uint32_t)((b.size() + 0xFFF) & ~size_t(0xFFF)));
  put32(b, OPT + 60, 0x1000);
  return b;
}

// The bytes in a block of exactly their size, so that ASan sees any read
// past the end.
struct ExactBytes {
  std::unique_ptr<uint8_t[]> p;
  size_t n;
  // A vector may own more memory than it uses, which would hide a short overrun; the array is
  // allocated at exactly v.size().
  explicit ExactBytes(const std::vector<uint8_t> &v) : p(new uint8_t[v.size()]), n(v.size()) {
    memcpy(p.get(), v.data(), n);
  }
};

// One kernel and what kovix_read_header makes of it. When the status is an error, the road and
// entry are placeholders that the loop does not compare. An entry of 0 stands for no compat entry
// point.
struct RoadCase {
  const char *what;
  std::vector<uint8_t> kernel;
  EFI_STATUS status;
  KovixRoad road;
  uint32_t compat_entry;
};

TEST(KovixRoad, ChoiceByHeader) {
  std::vector<RoadCase> cases = {
      {"x86-64, version 3", kernel_pe(0x8664, 3), EFI_SUCCESS, KOVIX_ROAD_LOAD_IMAGE, 0},
      {"x86-64, version 0", kernel_pe(0x8664, 0), EFI_SUCCESS, KOVIX_ROAD_HANDOVER, 0},
      {"machine 0, version 0", kernel_pe(0, 0), EFI_SUCCESS, KOVIX_ROAD_HANDOVER, 0},
      {"i386 refused", kernel_pe(0x014C, 3), EFI_LOAD_ERROR, KOVIX_ROAD_LOAD_IMAGE, 0},
      {"machine 0, no .compat", kernel_pe(0, 1), EFI_SUCCESS, KOVIX_ROAD_HANDOVER, 0},
      {"second record is x86-64",
       kernel_pe(0, 1,
                 {{".compat", compat_records({compat_record(1, 8, 0x014C, 0x2000),
                                              compat_record(1, 8, 0x8664, 0x1000)})}}),
       EFI_SUCCESS, KOVIX_ROAD_LOAD_IMAGE, 0x1000},
      {"skipped record, then only 7 bytes left",
       kernel_pe(0, 1,
                 {{".compat",
                   compat_records({{2, 9, 0, 0, 0, 0, 0, 0, 0}, {1, 7, 0x64, 0x86, 0, 0x10, 0}})}}),
       EFI_SUCCESS, KOVIX_ROAD_HANDOVER, 0},
      {"entry point 0", kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0)}}), EFI_SUCCESS,
       KOVIX_ROAD_HANDOVER, 0},
      {"record of size 0 ends the walk",
       kernel_pe(0, 1,
                 {{".compat", compat_records({compat_record(1, 0, 0x8664, 0x1000),
                                              compat_record(1, 8, 0x8664, 0x1000)})}}),
       EFI_SUCCESS, KOVIX_ROAD_HANDOVER, 0},
      {"entry point outside the image",
       kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0x7FFFFFF0)}}), EFI_LOAD_ERROR,
       KOVIX_ROAD_LOAD_IMAGE, 0},
  };

  // .compat read at its file offset: its RVA may point anywhere.
  std::vector<uint8_t> far_rva =
      kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0x1000)}});
  put32(far_rva, test_section_field(1, 12), 0x40000000);
  cases.push_back({"RVA beyond the file", far_rva, EFI_SUCCESS, KOVIX_ROAD_LOAD_IMAGE, 0x1000});

  std::vector<uint8_t> past_end =
      kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0x1000)}});
  put32(past_end, test_section_field(1, 20), (uint32_t)past_end.size() - 4);
  cases.push_back(
      {"records cut off at the file's end", past_end, EFI_SUCCESS, KOVIX_ROAD_HANDOVER, 0});

  // The header's own bound: an entry at SizeOfImage lies just outside the
  // image, the byte before it inside.
  uint32_t size_of_image;
  std::vector<uint8_t> sized = kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0)}});
  memcpy(&size_of_image, &sized[OPT + 56], 4);
  cases.push_back({"entry point at SizeOfImage",
                   kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, size_of_image)}}),
                   EFI_LOAD_ERROR, KOVIX_ROAD_LOAD_IMAGE, 0});
  cases.push_back({"entry point at the image's last byte",
                   kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, size_of_image - 1)}}),
                   EFI_SUCCESS, KOVIX_ROAD_LOAD_IMAGE, size_of_image - 1});

  std::vector<uint8_t> table_past_end = kernel_pe(0, 1);
  put16(table_past_end, TEST_PE_OFFSET + 6, 0x7FFF);
  cases.push_back(
      {"section table past the end", table_past_end, EFI_LOAD_ERROR, KOVIX_ROAD_LOAD_IMAGE, 0});

  std::vector<uint8_t> short_opt = kernel_pe(0x8664, 1);
  put16(short_opt, TEST_PE_OFFSET + 0x14, 40);
  cases.push_back(
      {"optional header too short", short_opt, EFI_LOAD_ERROR, KOVIX_ROAD_LOAD_IMAGE, 0});

  std::vector<uint8_t> late_pe = kernel_pe(0x8664, 1);
  put32(late_pe, 0x3C, (uint32_t)late_pe.size() - 8);
  cases.push_back({"PE header past the end", late_pe, EFI_LOAD_ERROR, KOVIX_ROAD_LOAD_IMAGE, 0});
  cases.push_back(
      {"not MZ", test_bytes(std::string(0x200, 'x')), EFI_LOAD_ERROR, KOVIX_ROAD_LOAD_IMAGE, 0});

  for (const RoadCase &c : cases) {
    SCOPED_TRACE(c.what);
    ExactBytes k(c.kernel);
    KovixHeader h = {};
    ASSERT_EQ(kovix_read_header(k.p.get(), k.n, &h), c.status);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(h.road, c.road);
    EXPECT_EQ(h.compat_entry, c.compat_entry);
  }
}

// Runs kovix_exec on the simulated firmware with a made-up kernel. A test sets what the kernel
// does with kernel_entry(), then calls exec(), and checks what was loaded, started, unloaded and
// left allocated.
class KovixTest : public StubCoreTest {
 protected:
  void SetUp() override {
    StubCoreTest::SetUp();
    // The table of entry calls is global. Tests replace members of it, and TearDown puts the saved
    // copy back so that a replacement does not reach the next test.
    saved_calls = kovix_entry_calls;
    // Called for its size alone, so that kernel_entry() can be used before a test builds its
    // kernel.
    kernel_size = x86_kernel().size();
  }
  void TearDown() override {
    kovix_entry_calls = saved_calls;
    StubCoreTest::TearDown();
  }
  EFI_STATUS exec(const std::vector<uint8_t> &kernel, const CHAR16 *cmdline, iovec initrd,
                  bool *left = nullptr) {
    // The copy is a member so that the buffer outlives the call, and a test can compare its
    // address with the one the kernel was run from.
    kernel_bytes = kernel;
    iovec k = {kernel_bytes.data(), kernel_bytes.size()};
    return kovix_exec(fw.image_handle(), cmdline, &k, &initrd, left);
  }
  // The kernel the firmware runs: entry sees the image handle.
  void kernel_entry(std::function<EFI_STATUS(EFI_HANDLE)> entry) {
    // The size is captured by value now, so kernel_size must already be that of the kernel to be
    // run. The matcher knows the image by its length alone; a kernel of another length is not
    // matched.
    size_t n = kernel_size;
    fw.register_image(
        [n](const uint8_t *, size_t size, const EFI_DEVICE_PATH_PROTOCOL *) { return size == n; },
        [entry](EFI_HANDLE h, EFI_SYSTEM_TABLE *) { return entry(h); });
  }
  std::vector<uint8_t> x86_kernel() {
    std::vector<uint8_t> k = kernel_pe(0x8664, 1);
    kernel_size = k.size();
    return k;
  }
  void secure_boot_on() {
    fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  }
  EFI_HANDLE initrd_handle() {
    // LocateDevicePath moves the pointer it is given along the path, so it gets a local one and
    // the shared path object is left as it is.
    EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *)&initrd_media_device_path;
    EFI_HANDLE h = nullptr;
    return BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) == EFI_SUCCESS ? h
                                                                                       : nullptr;
  }

  KovixEntryCalls saved_calls;
  std::vector<uint8_t> kernel_bytes;
  // Length of the last x86_kernel(), which kernel_entry() uses to recognise the image.
  size_t kernel_size = 0;
};

TEST_F(KovixTest, LoadImageRoadHandsOverCmdlineAndInitrd) {
  static const char initrd_data[] = "initrd bytes";
  const CHAR16 *cmdline = u"console=ttyS0 quiet";
  std::string got;
  EFI_LOADED_IMAGE_PROTOCOL seen = {};
  std::vector<EFI_STATUS> load_file;
  std::vector<UINTN> sizes;
  kernel_entry([&](EFI_HANDLE h) {
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    EXPECT_EQ(BS->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li), EFI_SUCCESS);
    seen = *li;
    EFI_HANDLE ih = initrd_handle();
    EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
    EXPECT_EQ(BS->HandleProtocol(ih, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&lf), EFI_SUCCESS);
    if (!lf) return EFI_ABORTED;
    EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *)&initrd_media_device_path;
    char buf[64];
    UINTN size = 0;
    load_file.push_back(lf->LoadFile(lf, dp, false, &size, nullptr));
    sizes.push_back(size);
    size = sizeof initrd_data - 2;  // one byte too small
    load_file.push_back(lf->LoadFile(lf, dp, false, &size, buf));
    sizes.push_back(size);
    load_file.push_back(lf->LoadFile(lf, dp, true, &size, buf));
    load_file.push_back(lf->LoadFile(lf, nullptr, false, &size, buf));
    size = sizeof buf;
    load_file.push_back(lf->LoadFile(lf, dp, false, &size, buf));
    sizes.push_back(size);
    got.assign(buf, size);
    return EFI_ABORTED;
  });
  std::vector<uint8_t> kernel = x86_kernel();
  mark_pool();
  bool left = true;
  EXPECT_EQ(exec(kernel, cmdline, {(void *)initrd_data, sizeof initrd_data - 1}, &left),
            EFI_ABORTED);

  EXPECT_EQ(seen.LoadOptions, (const void *)cmdline);  // the string itself, with its NUL counted
  EXPECT_EQ(seen.LoadOptionsSize, (strlen16(cmdline) + 1) * 2);
  EXPECT_EQ(load_file,
            (std::vector<EFI_STATUS>{EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED,
                                     EFI_INVALID_PARAMETER, EFI_SUCCESS}));
  EXPECT_EQ(sizes, (std::vector<UINTN>{12, 12, 12}));
  EXPECT_EQ(got, "initrd bytes");

  ASSERT_EQ(fw.load_calls().size(), 1u);
  const SimLoadCall &call = fw.load_calls()[0];
  media_vendor_device_path kdp = kernel_image_device_path();
  EXPECT_EQ(call.device_path, std::vector<uint8_t>((uint8_t *)&kdp, (uint8_t *)&kdp + sizeof kdp));
  EXPECT_FALSE(call.boot_policy);
  EXPECT_EQ(call.parent, fw.image_handle());

  EXPECT_NE(console().find("Error starting kernel image: Aborted"), std::string::npos) << console();
  // Afterwards: the initrd handle is gone, its provider freed, the image unloaded.
  EXPECT_EQ(initrd_handle(), nullptr);
  EXPECT_FALSE(left);
  EXPECT_EQ(fw.unload_calls, 1u);
  expect_no_leak();
}

// A CHAR16 text of 2^31 units and its NUL: 4 GiB + 2 bytes, one more unit
// than LoadOptionsSize can count. Every 1 MiB of it maps the same block, so
// it takes address space, not memory.
class HugeText {
 public:
  HugeText() {
    // An in-memory file backs the block, since a shared mapping of a file can be repeated at many
    // addresses.
    fd_ = memfd_create("huge-text", 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, kChunk), 0);
    void *block = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(block, MAP_FAILED);
    std::fill_n((CHAR16 *)block, kChunk / sizeof(CHAR16), u'a');
    // The letters stay in the file, so this first view of them is no longer needed.
    munmap(block, kChunk);

    // Reserves the whole range without access first. The MAP_FIXED calls that follow then replace
    // parts of this reservation and cannot land on someone else's mapping.
    base_ = (uint8_t *)mmap(nullptr, kUnits * 2 + kChunk, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    // 4 GiB in steps of 1 MiB makes 4096 mappings, all of them read-only.
    for (size_t off = 0; off < kUnits * 2; off += kChunk)
      EXPECT_NE(mmap(base_ + off, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, 0), MAP_FAILED);
    // The NUL, in a zero-filled chunk of its own.
    EXPECT_NE(
        mmap(base_ + kUnits * 2, kChunk, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
        MAP_FAILED);
  }
  ~HugeText() {
    // One call removes the reservation and the mappings placed inside it.
    munmap(base_, kUnits * 2 + kChunk);
    close(fd_);
  }
  // Valid as long as the object lives.
  const CHAR16 *text() const { return (const CHAR16 *)base_; }

  // 2^31 units of two bytes are 4294967296 bytes, and the NUL makes 4294967298. Cut to 32 bits
  // that would be 2, the wrapped size the test below guards against.
  static constexpr size_t kUnits = size_t(1) << 31, kChunk = size_t(1) << 20;

 private:
  int fd_ = -1;
  uint8_t *base_ = nullptr;
};

// The add-ons can make the command line as long as memory allows; one whose
// size the load options cannot hold is refused before the kernel starts,
// rather than reaching it cut at a wrapped size.
TEST_F(KovixTest, CommandLineTooLongForLoadOptionsIsRefused) {
  HugeText huge;
  kernel_entry([&](EFI_HANDLE) {
    ADD_FAILURE() << "the kernel was started";
    return EFI_ABORTED;
  });
  std::vector<uint8_t> kernel = x86_kernel();
  mark_pool();
  EXPECT_EQ(exec(kernel, huge.text(), {}), EFI_BAD_BUFFER_SIZE);
  EXPECT_NE(console().find(
                "@kovix_exec: Kernel command line of 4294967298 bytes too long for load options: "
                "Bad buffer size"),
            std::string::npos)
      << console();
  EXPECT_EQ(fw.start_calls, 0u);
  // The length is refused after the image was loaded, so it has to be unloaded again though it
  // never ran.
  EXPECT_EQ(fw.unload_calls, 1u);
  expect_no_leak();
}

TEST_F(KovixTest, KernelThatReturnsSuccessIsStillAnError) {
  kernel_entry([&](EFI_HANDLE) {
    EXPECT_EQ(initrd_handle(), nullptr);  // no initrd, no handle
    return EFI_SUCCESS;
  });
  // The kernel's own status is passed on unchanged. A caller cannot take EFI_SUCCESS here to mean
  // that the kernel is running; the console line tells that it came back.
  EXPECT_EQ(exec(x86_kernel(), nullptr, {}), EFI_SUCCESS);
  EXPECT_NE(console().find("Error starting kernel image: Success"), std::string::npos) << console();
  EXPECT_EQ(fw.start_calls, 1u);
}

TEST_F(KovixTest, ExistingInitrdHandleIsAlreadyStarted) {
  media_vendor_device_path dp = initrd_media_device_path;
  EFI_HANDLE other =
      fw.install_device_path(nullptr, std::vector<uint8_t>((uint8_t *)&dp, (uint8_t *)&dp + 24));
  static EFI_LOAD_FILE2_PROTOCOL someone_elses = {};
  fw.install_protocol(other, EFI_LOAD_FILE2_PROTOCOL_GUID, &someone_elses);
  mark_pool();
  EXPECT_EQ(exec(x86_kernel(), nullptr, {(void *)"x", 1}), EFI_ALREADY_STARTED);
  EXPECT_NE(console().find("Error registering initrd: "), std::string::npos) << console();
  EXPECT_EQ(fw.start_calls, 0u);
  EXPECT_EQ(fw.unload_calls, 1u);
  expect_no_leak();
}

TEST_F(KovixTest, BadKernelIsRefused) {
  EXPECT_EQ(exec(kernel_pe(0x014C, 1), nullptr, {}), EFI_LOAD_ERROR);
  EXPECT_NE(console().find("Bad kernel image: Load error"), std::string::npos) << console();
  // The header check comes first, and the firmware never sees a kernel that fails it.
  EXPECT_TRUE(fw.load_calls().empty());
}

// Some firmware returns a handle along with a refusal; it must not linger.
decltype(EFI_BOOT_SERVICES::LoadImage) real_load_image;
// Calls the real function, so that a genuine handle is stored in ret, then turns its success into
// a refusal. The real pointer sits outside the test because a firmware function cannot capture
// anything.
EFI_STATUS EFIAPI load_image_with_refusal(BOOLEAN bp, EFI_HANDLE parent,
                                          const EFI_DEVICE_PATH_PROTOCOL *dp, VOID *src, UINTN size,
                                          EFI_HANDLE *ret) {
  EFI_STATUS err = real_load_image(bp, parent, dp, src, size, ret);
  return err == EFI_SUCCESS ? EFI_SECURITY_VIOLATION : err;
}

TEST_F(KovixTest, HandleReturnedWithLoadErrorIsUnloaded) {
  real_load_image = BS->LoadImage;
  BS->LoadImage = load_image_with_refusal;
  EXPECT_EQ(exec(x86_kernel(), nullptr, {}), EFI_SECURITY_VIOLATION);
  // Put back before the checks, so that a failing one cannot leave the replacement in place.
  BS->LoadImage = real_load_image;
  EXPECT_NE(console().find("Error loading kernel image: "), std::string::npos) << console();
  EXPECT_EQ(fw.start_calls, 0u);
  EXPECT_EQ(fw.unload_calls, 1u);
}

EFI_STATUS EFIAPI uninstall_refused(EFI_HANDLE, ...) { return EFI_ACCESS_DENIED; }

TEST_F(KovixTest, InitrdHandleThatCannotBeRemovedKeepsItsProvider) {
  kernel_entry([&](EFI_HANDLE) { return EFI_LOAD_ERROR; });
  auto real = BS->UninstallMultipleProtocolInterfaces;
  BS->UninstallMultipleProtocolInterfaces = uninstall_refused;
  mark_pool();
  // Starts as false, the opposite of what is expected, so the result must have been written.
  bool left = false;
  EXPECT_EQ(exec(x86_kernel(), nullptr, {(void *)"x", 1}, &left), EFI_LOAD_ERROR);
  BS->UninstallMultipleProtocolInterfaces = real;
  EXPECT_TRUE(left);
  // The provider behind the still-installed handle stays allocated.
  EXPECT_NE(initrd_handle(), nullptr);
  // The one block left is the provider. Freeing it would leave a handle whose LoadFile pointer
  // leads into released memory.
  EXPECT_EQ(fw.pool_in_use(), pool_at_start + 1);
}

TEST_F(KovixTest, CompatEntryWhenFirmwareCannotStartTheImage) {
  std::vector<uint8_t> kernel = kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0x1000)}});
  // The replacement below must convert to a plain function pointer and so cannot capture; static
  // variables carry its findings out. They are reset by hand in case the test runs more than once
  // in a process.
  static uintptr_t called_at, image_base;
  called_at = image_base = 0;
  kovix_entry_calls.compat = [](uintptr_t entry, EFI_HANDLE h, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
    called_at = entry;
    // Read during the call, while the image is still loaded.
    image_base = (uintptr_t)SimFirmware::current().image(h)->loaded_image.ImageBase;
    EXPECT_EQ(st, ST);
    return EFI_PROTOCOL_ERROR;
  };
  EXPECT_EQ(exec(kernel, nullptr, {}), EFI_PROTOCOL_ERROR);
  // The record's 0x1000 is relative to the image, so the address called is the load address plus
  // that.
  EXPECT_EQ(called_at, image_base + 0x1000);
  EXPECT_NE(console().find("Error starting kernel image: Protocol error"), std::string::npos)
      << console();
  EXPECT_EQ(fw.unload_calls, 1u);
}

// The .compat entry is called only inside what the firmware says it loaded:
// a loader that accounts for less than the header's SizeOfImage leaves the
// image unstarted, with StartImage's answer.
TEST_F(KovixTest, CompatEntryOnlyInsideTheLoadedImage) {
  std::vector<uint8_t> kernel = kernel_pe(0, 1, {{".compat", compat_record(1, 8, 0x8664, 0x1000)}});
  static unsigned calls;
  kovix_entry_calls.compat = [](uintptr_t, EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    calls++;
    return EFI_PROTOCOL_ERROR;
  };
  struct Case {
    UINTN image_size;
    bool called;
  } cases[] = {{0x800, false}, {0x1000, false}, {0x1001, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image_size);
    calls = 0;
    fw.reported_image_size = c.image_size;
    fw.con_out.clear_record();
    EXPECT_EQ(exec(kernel, nullptr, {}), c.called ? EFI_PROTOCOL_ERROR : EFI_UNSUPPORTED);
    EXPECT_EQ(calls, c.called ? 1u : 0u);
    EXPECT_NE(console().find(c.called ? "Error starting kernel image: Protocol error"
                                      : "Error starting kernel image: Unsupported"),
              std::string::npos)
        << console();
  }
}

// --- Secure Boot --------------------------------------------------------------------

TEST_F(KovixTest, SecureBootAcceptsExactlyTheEmbeddedKernel) {
  SimSecurity &sec = fw.install_security_arch();  // refuses everything
  auto hook1 = sec.iface1.proto.FileAuthenticationState;
  auto hook2 = sec.iface2.proto.FileAuthentication;
  // Returns an error other than the firmware's refusal, so the status tells whether the kernel was
  // reached.
  kernel_entry([](EFI_HANDLE) { return EFI_LOAD_ERROR; });

  // Without Secure Boot there is no override: the firmware's own verdict stands.
  EXPECT_EQ(exec(x86_kernel(), nullptr, {}), EFI_SECURITY_VIOLATION);
  EXPECT_NE(console().find("Error loading kernel image: "), std::string::npos) << console();

  // The simulated LoadImage shows Security2 a copy of the buffer, not
  // the caller's; real firmware shows the caller's own. Leave it the
  // path-only check, which the override answers by the path object.
  ASSERT_EQ(BS->UninstallProtocolInterface(sec.handle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID,
                                           &sec.iface2.proto),
            EFI_SUCCESS);
  secure_boot_on();
  EXPECT_EQ(exec(x86_kernel(), nullptr, {}), EFI_LOAD_ERROR);
  // Just the second run started the kernel; the refusal in the first came from LoadImage.
  EXPECT_EQ(fw.start_calls, 1u);
  // The override is in place for the load alone, and both functions must be the firmware's own
  // again afterwards.
  EXPECT_EQ(sec.iface1.proto.FileAuthenticationState, hook1);
  EXPECT_EQ(sec.iface2.proto.FileAuthentication, hook2);
}

TEST_F(KovixTest, OverrideHooksAskTheValidatorThenTheFirmware) {
  SimSecurity &sec = fw.install_security_arch();
  auto hook2 = sec.iface2.proto.FileAuthentication;
  static const char bytes[] = "kernel";
  media_vendor_device_path dp = kernel_image_device_path(), same_bytes = kernel_image_device_path();
  PayloadValidationContext ctx = {bytes, sizeof bytes, &dp.vendor.Header};

  security_override_install(validate_payload, &ctx);
  EFI_SECURITY2_ARCH_PROTOCOL *s2 = &sec.iface2.proto;
  EFI_SECURITY_ARCH_PROTOCOL *s1 = &sec.iface1.proto;
  EXPECT_EQ(s2->FileAuthentication(s2, &dp.vendor.Header, (void *)bytes, sizeof bytes, false),
            EFI_SUCCESS);
  EXPECT_EQ(s2->FileAuthentication(s2, &dp.vendor.Header, nullptr, 0, false), EFI_SUCCESS);
  EXPECT_EQ(s1->FileAuthenticationState(s1, 0, &dp.vendor.Header), EFI_SUCCESS);
  // A path with the same bytes is someone else's; so are other buffers.
  EXPECT_EQ(
      s2->FileAuthentication(s2, &same_bytes.vendor.Header, (void *)bytes, sizeof bytes, false),
      EFI_SECURITY_VIOLATION);
  EXPECT_EQ(s2->FileAuthentication(s2, &dp.vendor.Header, (void *)bytes, sizeof bytes - 1, false),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(s1->FileAuthenticationState(s1, 0, &same_bytes.vendor.Header), EFI_SECURITY_VIOLATION);
  security_override_restore();
  EXPECT_EQ(sec.iface2.proto.FileAuthentication, hook2);
  EXPECT_EQ(s2->FileAuthentication(s2, &dp.vendor.Header, (void *)bytes, sizeof bytes, false),
            EFI_SECURITY_VIOLATION);
}

// shim's verdict on an add-on: on the buffer the firmware shows, or on the
// file the device path names (made by make_file_device_path), read again
// from its volume.
TEST_F(KovixTest, ShimValidateReadsTheFileAPathNames) {
  std::vector<uint8_t> volume_path = SimDevicePath().pci(1, 0).bytes();
  SimVolume &vol = fw.add_volume(volume_path);
  SimShimLock &shim = fw.install_shim_lock();
  std::vector<uint8_t> file = test_bytes("an add-on's bytes");
  vol.add_file(u"\\loader\\addons\\p.addon.efi", file);

  EFI_DEVICE_PATH *dp = make_file_device_path((const EFI_DEVICE_PATH *)volume_path.data(),
                                              u"\\loader\\addons\\p.addon.efi");
  ASSERT_NE(dp, nullptr);
  EXPECT_TRUE(shim_lock_validate(nullptr, dp, nullptr, 0));
  ASSERT_EQ(shim.verified.size(), 1u);
  // No buffer was passed, so these bytes must have been read from the volume through the path.
  EXPECT_EQ(shim.verified[0], file);

  shim.verdict = EFI_SECURITY_VIOLATION;
  EXPECT_FALSE(shim_lock_validate(nullptr, dp, nullptr, 0));
  EXPECT_FALSE(shim_lock_validate(nullptr, nullptr, nullptr, 0));
  EFI_DEVICE_PATH *missing =
      make_file_device_path((const EFI_DEVICE_PATH *)volume_path.data(), u"\\nothing");
  // Set back to success, so that the false for the missing file comes from the failed read and not
  // from the verdict.
  shim.verdict = EFI_SUCCESS;
  EXPECT_FALSE(shim_lock_validate(nullptr, missing, nullptr, 0));
  // A buffer goes to Verify as it is.
  EXPECT_TRUE(shim_lock_validate(nullptr, nullptr, "abc", 3));
  EXPECT_EQ(shim.verified.back(), test_bytes("abc"));
  pool_free(dp);
  pool_free(missing);
  EXPECT_EQ(fw.open_files(), 0u);

  // A path too long for one node cannot be made.
  std::u16string huge(40000, u'x');
  // A node's length is a 16-bit field that counts bytes. 40000 units take 80000 bytes, above its
  // limit of 65535.
  EXPECT_EQ(make_file_device_path((const EFI_DEVICE_PATH *)volume_path.data(),
                                  (const CHAR16 *)huge.c_str()),
            nullptr);
}

// --- handover road ------------------------------------------------------------------

constexpr uint32_t HANDOVER_OFFSET = 0x190;

// Builds a kernel whose image version 0 sends it down the handover road, then writes the setup
// header fields at their fixed file offsets. The extra section makes the file longer than the 4096
// bytes the road requires but, by default, shorter than SizeOfImage, which forces a copy.
std::vector<uint8_t> handover_kernel(uint16_t version, uint16_t xloadflags,
                                     uint32_t size_of_image = 0x3000) {
  std::vector<uint8_t> k = kernel_pe(0x8664, 0, {{".setup", std::vector<uint8_t>(0x1000, 0xCC)}});
  put32(k, OPT + 56, size_of_image);
  k[0x1F1] = 0;  // setup_sects: 0 means 4
  put16(k, 0x1FE, 0xAA55);
  // A short jump, whose second byte also gives the header's end: 0x202 + 0x6A = 0x26C. Counted
  // from 0x1F1 that is 0x7B bytes, the length that the boot_params check uses.
  k[0x200] = 0xEB;
  k[0x201] = 0x6A;
  memcpy(&k[0x202], "HdrS", 4);
  put16(k, 0x206, version);
  k[0x234] = 1;
  put16(k, 0x236, xloadflags);
  // The longest command line this kernel takes, without its NUL.
  put32(k, 0x238, 2047);
  put32(k, 0x264, HANDOVER_OFFSET);
  return k;
}

// What the entry was called with. Page contents are copied, not pointed to, because the road frees
// its pages once the entry returns.
struct HandoverSeen {
  bool called = false;
  uintptr_t entry = 0;
  EFI_HANDLE image = nullptr;
  std::vector<uint8_t> params;
  std::string cmdline;
  std::vector<uint8_t> kernel;
  uint64_t params_addr = 0, kernel_addr = 0;
};
// Global because the entry call is a plain function pointer. HandoverTest::SetUp resets it for
// each test.
HandoverSeen seen;

// Stands in for the kernel's entry and returns, which a real one would not do on success; that
// lets the tests see the clean-up.
void record_handover(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *, boot_params *bp) {
  seen.called = true;
  seen.entry = entry;
  seen.image = image;
  seen.params.assign((uint8_t *)bp, (uint8_t *)bp + 4096);
  seen.params_addr = (uintptr_t)bp;
  // The address is split: the low half is in the setup header and the high half elsewhere in the
  // page.
  uint64_t cl = bp->hdr.cmd_line_ptr | (uint64_t)bp->ext_cmd_line_ptr << 32;
  if (cl) seen.cmdline = (const char *)(uintptr_t)cl;
  // code32_start points past the boot sector and four setup sectors, 5 * 512 = 2560 bytes into the
  // kernel, so this steps back to its first byte.
  seen.kernel_addr = bp->hdr.code32_start - 5 * 512;
  // Reads 0x3000 bytes, the default SizeOfImage of handover_kernel(). A test that uses a smaller
  // one must change this too.
  seen.kernel.assign((uint8_t *)seen.kernel_addr, (uint8_t *)seen.kernel_addr + 0x3000);
}

class HandoverTest : public KovixTest {
 protected:
  void SetUp() override {
    KovixTest::SetUp();
    seen = HandoverSeen{};
    // KovixTest::TearDown restores the real call.
    kovix_entry_calls.handover = record_handover;
  }
  // A view of the copied page; it has bytes behind it just after the entry was called, so tests
  // assert seen.called first.
  const boot_params &bp() const { return *(const boot_params *)seen.params.data(); }
};

TEST_F(HandoverTest, BuildsBootParamsAndCallsTheEntry) {
  std::vector<uint8_t> kernel =
      handover_kernel(0x20F, XLF_EFI_HANDOVER_64 | XLF_CAN_BE_LOADED_ABOVE_4G);
  std::u16string cmdline = u"a\u00e9" + std::u16string(2998, u'x');  // 3000 units
  static const char initrd[] = "hello";
  size_t pages = fw.pages_in_use();

  // Whatever the entry does, coming back from it counts as a failure and yields EFI_LOAD_ERROR.
  EXPECT_EQ(exec(kernel, cmdline.c_str(), {(void *)initrd, 5}), EFI_LOAD_ERROR);
  ASSERT_TRUE(seen.called);
  EXPECT_EQ(console(), "");  // a returning entry says nothing
  EXPECT_EQ(seen.image, fw.image_handle());

  // The unary plus makes a value of the field. The structure is packed, and the macros would
  // otherwise bind a reference to a member that may be misaligned; it also makes byte fields print
  // as numbers.
  EXPECT_EQ(+bp().hdr.type_of_loader, 0xFF);
  // The file says 0, and the copy handed to the kernel has the 4 that this stands for.
  EXPECT_EQ(+bp().hdr.setup_sects, 4);
  EXPECT_EQ(+bp().hdr.header, SETUP_HEADER_MAGIC);
  EXPECT_EQ(+bp().hdr.handover_offset, HANDOVER_OFFSET);
  // Only the header was copied: the rest of the page is zero but for
  // the high halves of the ramdisk and command-line fields.
  for (size_t i = 0; i < 4096; i++)
    if ((i < 0x1F1 || i >= 0x1F1 + 0x7B) && !(i >= 0xC0 && i < 0xCC))
      ASSERT_EQ(seen.params[i], 0) << i;

  // The kernel was shorter than SizeOfImage: a copy, zero-filled to it, below 4 GiB.
  EXPECT_NE(seen.kernel_addr, (uintptr_t)kernel_bytes.data());
  EXPECT_LT(seen.kernel_addr + 0x3000, UINT64_C(0x100000000));
  EXPECT_EQ(std::vector<uint8_t>(seen.kernel.begin(), seen.kernel.begin() + kernel.size()), kernel);
  EXPECT_EQ(seen.kernel[0x2FFF], 0);
  // 2560 bytes of setup, 0x190 of handover offset and 512 more for the 64-bit entry: 3472 bytes
  // into the kernel.
  EXPECT_EQ(seen.entry, seen.kernel_addr + 5 * 512 + HANDOVER_OFFSET + 512);

  // The 3000 units are cut to the 2047 that the header allows.
  ASSERT_EQ(seen.cmdline.size(), 2047u);
  // The accented letter has no ASCII form and becomes a space, so the length is kept.
  EXPECT_EQ(seen.cmdline.substr(0, 3), "a x");
  // can_4g: the initrd is used where it is.
  EXPECT_EQ(+bp().hdr.ramdisk_image | (uint64_t)bp().ext_ramdisk_image << 32, (uintptr_t)initrd);
  EXPECT_EQ(+bp().hdr.ramdisk_size, 5u);
  EXPECT_EQ(+bp().ext_ramdisk_size, 0u);

  EXPECT_EQ(fw.pages_in_use(), pages);  // everything freed after the return
}

TEST_F(HandoverTest, OldProtocolPlacesEverythingBelow4G) {
  // 2.11: xloadflags do not exist yet, whatever they hold.
  std::vector<uint8_t> kernel = handover_kernel(0x20B, 0);
  std::vector<uint8_t> initrd(100, 0x5A);
  // Where the host places the vector is not known. Just when it ends above 4 GiB does the last
  // check require a copy at another address.
  bool high = (uintptr_t)initrd.data() + initrd.size() > UINT32_MAX;
  EXPECT_EQ(exec(kernel, nullptr, {initrd.data(), initrd.size()}), EFI_LOAD_ERROR);
  ASSERT_TRUE(seen.called);
  EXPECT_LT(seen.params_addr, UINT64_C(0x100000000));
  EXPECT_EQ(+bp().hdr.cmd_line_ptr, 0u);
  uint64_t rd = bp().hdr.ramdisk_image | (uint64_t)bp().ext_ramdisk_image << 32;
  EXPECT_LT(rd + 100, UINT64_C(0x100000000));
  if (high) EXPECT_NE(rd, (uintptr_t)initrd.data());
}

// The copies' sizes are the kernel's, the initrd's and the command line's:
// pages that cannot be had end the road with the firmware's answer and one
// line, and what was placed before is released.
TEST_F(HandoverTest, PagesThatCannotBeHadEndTheRoadWithAStatus) {
  // An initrd above 4 GiB, which a kernel without XLF_CAN_BE_LOADED_ABOVE_4G needs copied.
  void *high = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(high, MAP_FAILED);
  // A precondition of the second case: a low initrd would need no copy, and allocation 2 would
  // then be the one for boot_params.
  ASSERT_GT((uintptr_t)high, UINT32_MAX) << "the host placed the mapping low";
  struct Case {
    const char *what;
    uint16_t version, xloadflags;
    const CHAR16 *cmdline;
    unsigned failing_call;  // page allocations in order: kernel, initrd, boot_params, command line
    const char *message;
  } cases[] = {
      {"kernel copy", 0x20B, 0, nullptr, 1,
       "Unable to allocate pages for the kernel image below 4 GiB: "},
      {"initrd copy", 0x20B, 0, nullptr, 2,
       "Unable to allocate pages for the initrd below 4 GiB: "},
      {"command line", 0x20F, XLF_EFI_HANDOVER_64 | XLF_CAN_BE_LOADED_ABOVE_4G, u"quiet", 3,
       "Unable to allocate pages for the command line: "},
  };
  size_t pages = fw.pages_in_use();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.con_out.clear_record();
    // Counted from the calls made so far, since earlier rounds have already raised the total.
    fw.faults.fail_pages_at = fw.pages_calls() + c.failing_call;
    EXPECT_EQ(exec(handover_kernel(c.version, c.xloadflags), c.cmdline, {high, 100}),
              EFI_OUT_OF_RESOURCES);
    EXPECT_NE(console().find(std::string(c.message) + "Out of resources"), std::string::npos)
        << console();
    EXPECT_FALSE(seen.called);
    EXPECT_EQ(fw.pages_in_use(), pages);
  }
  munmap(high, 4096);
}

TEST_F(HandoverTest, HeaderRefusals) {
  struct Case {
    const char *what;
    std::vector<uint8_t> kernel;
    EFI_STATUS status;
    const char *message;
  };
  std::vector<Case> cases;
  std::vector<uint8_t> k = handover_kernel(0x20F, XLF_EFI_HANDOVER_64);
  // 4095 bytes are one too few to hold the page in which the setup header is read; this refusal
  // prints nothing.
  cases.push_back({"shorter than a page", std::vector<uint8_t>(k.begin(), k.begin() + 4095),
                   EFI_LOAD_ERROR, ""});
  // Built anew after each push, so that a case has just one defect.
  k = handover_kernel(0x20F, XLF_EFI_HANDOVER_64);
  k[0x202] = 'X';
  cases.push_back({"no HdrS", k, EFI_UNSUPPORTED, "Unsupported kernel image."});
  k = handover_kernel(0x20F, XLF_EFI_HANDOVER_64);
  put16(k, 0x1FE, 0);
  cases.push_back({"no boot flag", k, EFI_UNSUPPORTED, "Unsupported kernel image."});
  // 0x20A is the last version refused; 0x20B is accepted in the tests above.
  cases.push_back(
      {"2.10", handover_kernel(0x20A, XLF_EFI_HANDOVER_64), EFI_UNSUPPORTED, "Kernel too old."});
  k = handover_kernel(0x20F, XLF_EFI_HANDOVER_64);
  k[0x234] = 0;
  cases.push_back({"not relocatable", k, EFI_UNSUPPORTED, "Kernel is not relocatable."});
  cases.push_back({"no 64-bit handover", handover_kernel(0x20F, XLF_EFI_HANDOVER_32),
                   EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol."});
  k = handover_kernel(0x20F, XLF_EFI_HANDOVER_64);
  // An offset near 2 GiB, far beyond the image size of 0x3000, must be caught before anything is
  // called.
  put32(k, 0x264, 0x7FFFFF00);
  cases.push_back({"entry outside the image", k, EFI_UNSUPPORTED, "Unsupported kernel image."});

  size_t pages = fw.pages_in_use();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.con_out.clear_record();
    kernel_bytes = c.kernel;
    iovec kv = {kernel_bytes.data(), kernel_bytes.size()}, none = {};
    // Calls the handover road directly, so the header check in kovix_exec cannot refuse a kernel
    // first. The image size is therefore passed by hand.
    EXPECT_EQ(kovix_exec_efi_handover(fw.image_handle(), nullptr, &kv, &none, 0x3000), c.status);
    if (*c.message)
      EXPECT_NE(console().find(c.message), std::string::npos) << console();
    else
      EXPECT_EQ(console(), "");
    EXPECT_FALSE(seen.called);
  }
  // The count is the same after seven refusals, so none of them left pages behind.
  EXPECT_EQ(fw.pages_in_use(), pages);
}

}  // namespace
