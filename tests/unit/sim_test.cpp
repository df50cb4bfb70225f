// Self-test of the simulated firmware: the behaviours of real firmware that
// our code relies on and that a fake could easily get wrong.
#include <gtest/gtest.h>

#include "sim.h"

#include <cstring>

#include "kernel-image/interface/initrd-media.h"

// The definition is in sim_halt_fixture.cpp and no header declares it, so a change to its
// parameter list must be repeated here or the test no longer links.
[[noreturn]] void sim_fixture_halt_forever(EFI_BOOT_SERVICES *bs);

namespace {

// Calls go through the firmware's own service tables, so the tests use the same function pointers
// as code under test.
EFI_BOOT_SERVICES *BS(SimFirmware &s) { return s.boot_services(); }
EFI_RUNTIME_SERVICES *RT(SimFirmware &s) { return s.runtime_services(); }

// Differs from EFI_GLOBAL_VARIABLE, so the variable tests can show that a name alone does not
// identify a variable.
constexpr EFI_GUID TEST_VENDOR = efi_guid("11111111-2222-3333-4444-555555555555");

TEST(EfiDefinitions, GuidTextGivesTheWireBytes) {
  // The registry text of EFI_GLOBAL_VARIABLE and its bytes as firmware stores them.
  const uint8_t wire[16] = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                            0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
  // Data1 to Data3 are little-endian integers, so their bytes run opposite to the text; the last
  // eight bytes keep the text order.
  EXPECT_EQ(memcmp(&EFI_GLOBAL_VARIABLE, wire, 16), 0);
  EXPECT_TRUE(efi_guid_equal(&EFI_LOADED_IMAGE_PROTOCOL_GUID, &EFI_LOADED_IMAGE_PROTOCOL_GUID));
  EXPECT_FALSE(EFI_FILE_INFO_ID ==
               EFI_DEVICE_PATH_PROTOCOL_GUID);  // differ in Data1's last byte only
  EXPECT_TRUE(EFI_ERROR(EFI_BUFFER_TOO_SMALL));
  // Errors have the top bit of the status set and warnings do not, so a warning is neither
  // EFI_SUCCESS nor an error.
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_DELETE_FAILURE));
}

// --- memory ---------------------------------------------------------------------
TEST(SimMemory, MapKeyChangesOnAllocationAndExitChecksIt) {
  SimFirmware sim;
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 dver = 0;
  // The call fails, yet it still fills in the needed size and the descriptor size, which the next
  // lines use.
  ASSERT_EQ(BS(sim)->GetMemoryMap(&size, nullptr, &key, &dsize, &dver), EFI_BUFFER_TOO_SMALL);
  // This is the stride between entries, larger than the 40-byte descriptor itself. Code that steps
  // through the map by sizeof instead of dsize would misread every entry after the first.
  EXPECT_EQ(dsize, 48u);
  // Room for four more descriptors, so that entries added after the size query still fit.
  std::vector<uint8_t> buf(size + 4 * dsize);
  size = buf.size();
  ASSERT_EQ(BS(sim)->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &dver),
            EFI_SUCCESS);

  void *p = nullptr;
  // This allocation alone makes the key from the map above stale, so the exit below must be
  // refused and boot services must stay usable.
  ASSERT_EQ(BS(sim)->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS);
  EXPECT_EQ(BS(sim)->ExitBootServices(sim.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(sim.exited_boot_services());

  // GetMemoryMap overwrote size with the bytes it used, so the full capacity has to be put back
  // before each retry.
  size = buf.size();
  ASSERT_EQ(BS(sim)->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &dver),
            EFI_SUCCESS);
  EXPECT_EQ(BS(sim)->ExitBootServices(sim.image_handle(), key), EFI_SUCCESS);
  EXPECT_TRUE(sim.exited_boot_services());
  EXPECT_EQ(sim.calls_after_exit(), 0u);
  // A boot service called after a successful exit is counted, which lets a test of boot code prove
  // that it made no such call.
  BS(sim)->FreePool(p);
  EXPECT_EQ(sim.calls_after_exit(), 1u);
}

// Drives both retry paths a caller needs: a larger buffer when the map grew, and a fresh map and
// key when the exit is refused.
TEST(SimMemory, InjectedMapChangesAndGrowth) {
  SimFirmware sim;
  sim.faults.map_changes_before_exit = 1;
  sim.faults.map_grows_after_size_query = 3;
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 dver = 0;
  ASSERT_EQ(BS(sim)->GetMemoryMap(&size, nullptr, &key, &dsize, &dver), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buf(size);
  UINTN asked = size;
  // The map grew after the size query: the exact size no longer fits.
  EXPECT_EQ(BS(sim)->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &dver),
            EFI_BUFFER_TOO_SMALL);
  // Three descriptors more than first asked for; at 48 bytes each that is 144 bytes.
  EXPECT_EQ(size, asked + 3 * dsize);
  buf.resize(size);
  ASSERT_EQ(BS(sim)->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &dver),
            EFI_SUCCESS);
  // The key is the newest one handed out, but the single injected change makes it stale. With
  // map_changes_before_exit at 1, the second attempt goes through.
  EXPECT_EQ(BS(sim)->ExitBootServices(sim.image_handle(), key), EFI_INVALID_PARAMETER);
  // size still holds the byte count of the last map, and that is enough, since the injected change
  // renews the key without adding descriptors.
  ASSERT_EQ(BS(sim)->GetMemoryMap(&size, (EFI_MEMORY_DESCRIPTOR *)buf.data(), &key, &dsize, &dver),
            EFI_SUCCESS);
  EXPECT_EQ(BS(sim)->ExitBootServices(sim.image_handle(), key), EFI_SUCCESS);
}

TEST(SimMemory, PagesHonourTypeAndLimitsAndSubRangeFrees) {
  SimFirmware sim;
  // With AllocateMaxAddress this is the highest address allowed on input and the start of the
  // allocation on return.
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
  ASSERT_EQ(BS(sim)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
  // The limit is inclusive and applies to the last byte of the last page, not to the start
  // address.
  EXPECT_LE(a + 4 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFull);
  EXPECT_EQ(a % EFI_PAGE_SIZE, 0u);
  // The address is usable directly as a host pointer. The fill byte exposes callers that assume
  // fresh pages are zero.
  EXPECT_EQ(*(uint8_t *)a, 0xAF);  // not zeroed, like real firmware
  EXPECT_EQ(sim.pages_type(a), EfiLoaderData);
  // Trim the first and last page, as aligning callers do.
  EXPECT_EQ(BS(sim)->FreePages(a, 1), EFI_SUCCESS);
  EXPECT_EQ(BS(sim)->FreePages(a + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  // Of the four pages, the first and last are gone. The middle two must stay one valid range that
  // can be checked and freed by itself.
  EXPECT_EQ(sim.pages_in_use(), 2u);
  EXPECT_TRUE(sim.is_pages(a + EFI_PAGE_SIZE, 2));
  // The refused free is counted in bad_frees and leaves the remaining two pages alone.
  EXPECT_EQ(BS(sim)->FreePages(a, 1), EFI_NOT_FOUND);  // already freed
  EXPECT_EQ(sim.bad_frees(), 1u);
  EXPECT_EQ(BS(sim)->FreePages(a + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(sim.pages_in_use(), 0u);

  EFI_PHYSICAL_ADDRESS low = 0x100000 - 1;  // below 1 MiB: nothing the host can give
  EXPECT_EQ(BS(sim)->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &low), EFI_NOT_FOUND);
}

TEST(SimMemory, PoolFaultsAndLeakAccounting) {
  SimFirmware sim;
  // Counts AllocatePool calls from 1 and hits just that one call: the second fails and the third
  // succeeds again.
  sim.faults.fail_pool_at = 2;
  sim.faults.max_allocation = 1 << 20;
  void *p1 = nullptr, *p2 = nullptr, *p3 = nullptr, *big = nullptr;
  EXPECT_EQ(BS(sim)->AllocatePool(EfiLoaderData, 8, &p1), EFI_SUCCESS);
  EXPECT_EQ(BS(sim)->AllocatePool(EfiLoaderData, 8, &p2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(BS(sim)->AllocatePool(EfiACPIReclaimMemory, 8, &p3), EFI_SUCCESS);
  // One byte over the 1 MiB cap. This limit is separate from fail_pool_at, which has already been
  // used up.
  EXPECT_EQ(BS(sim)->AllocatePool(EfiLoaderData, (1 << 20) + 1, &big), EFI_OUT_OF_RESOURCES);
  // Four requests, two refused: only p1 and p3 count, so a failed allocation never shows up as a
  // leak.
  EXPECT_EQ(sim.pool_in_use(), 2u);
  EXPECT_EQ(sim.pool_type(p3), EfiACPIReclaimMemory);
  EXPECT_EQ(BS(sim)->FreePool(p1), EFI_SUCCESS);
  EXPECT_EQ(BS(sim)->FreePool(p1), EFI_INVALID_PARAMETER);  // double free is caught, not run
  EXPECT_EQ(sim.bad_frees(), 1u);
  BS(sim)->FreePool(p3);
  EXPECT_EQ(sim.pool_in_use(), 0u);
}

// --- time and halts -------------------------------------------------------------
TEST(SimTime, StallForeverEndsInSimHalt) {
  SimFirmware sim;
  // 120 seconds of simulated time. Stall only adds to a counter, so the test does not really wait.
  sim.halt_after_us = 120ull * 1000 * 1000;
  EXPECT_EQ(BS(sim)->Stall(2500000), EFI_SUCCESS);
  EXPECT_EQ(sim.stall_total_us(), 2500000u);
  // The stall total goes from 2.5 s to 62.5 s and then 122.5 s, passing the budget on the second
  // trip round the loop. The loop has no exit of its own, so without SimHalt the test would hang
  // instead of failing.
  EXPECT_THROW(
      {
        for (;;) BS(sim)->Stall(60000000);
      },
      SimHalt);
}

TEST(SimTime, HaltInFreestandingCodeReachesTheTest) {
  SimFirmware sim;
  // The exception has to unwind through the fixture's frame. If that file were built without
  // unwind tables, the program would terminate here before EXPECT_THROW could catch anything.
  // Leaving a [[noreturn]] function by an exception is allowed.
  EXPECT_THROW(sim_fixture_halt_forever(sim.boot_services()), SimHalt);
  EXPECT_GE(sim.stall_total_us(), sim.halt_after_us);
}

TEST(SimTime, WaitForEventUsesTimersKeysAndHaltsWhenNothingCanFire) {
  SimFirmware sim;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(BS(sim)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // Timer units are 100 ns, so 100000 units make 10 ms.
  ASSERT_EQ(BS(sim)->SetTimer(timer, TimerRelative, 10 * 1000 * 10), EFI_SUCCESS);  // 10 ms
  // The key arrives at 50000 µs, after the timer's 10000 µs, so the timer must win the first wait.
  sim.con_in.queue_key(0, u'x', 50000);
  EFI_EVENT events[2] = {sim.system_table()->ConIn->WaitForKey, timer};
  // Neither valid index, so a wait that fails to write its result cannot pass by accident.
  UINTN index = 9;
  ASSERT_EQ(BS(sim)->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The wait moves the simulated clock exactly to the moment the event is due, not to the key's
  // later arrival.
  EXPECT_EQ(sim.now_us(), 10000u);
  EFI_INPUT_KEY key{};
  // At 10 ms the key is queued but has not arrived yet, so it must not be readable early.
  EXPECT_EQ(sim.system_table()->ConIn->ReadKeyStroke(sim.system_table()->ConIn, &key),
            EFI_NOT_READY);
  ASSERT_EQ(BS(sim)->WaitForEvent(2, events, &index), EFI_SUCCESS);
  // A TimerRelative timer fires once. It does not signal again, so this wait runs on until the
  // key.
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(sim.system_table()->ConIn->ReadKeyStroke(sim.system_table()->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'x');
  EXPECT_THROW(BS(sim)->WaitForEvent(1, events, &index), SimHalt);  // no key will ever come
  EXPECT_EQ(BS(sim)->CloseEvent(timer), EFI_SUCCESS);
  // Only events made with CreateEvent count; the WaitForKey event belongs to the console and is
  // not a leak.
  EXPECT_EQ(sim.open_events(), 0u);
}

// --- variables -------------------------------------------------------------------
TEST(SimVariables, SizeQueryAttributesAndDelete) {
  SimFirmware sim;
  const UINT32 bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // The size is 5, so the terminating NUL of the literal is not stored; callers that want a string
  // must use the returned size.
  ASSERT_EQ(RT(sim)->SetVariable(u"Test", &TEST_VENDOR, bs_rt, 5, "hello"), EFI_SUCCESS);

  UINT32 attrs = 0;
  UINTN size = 2;
  char buf[8] = {};
  EXPECT_EQ(RT(sim)->GetVariable(u"Test", &TEST_VENDOR, &attrs, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buf[0], 0);  // nothing written on a size query
  // The failed call above set size to 5, so the same call now fits the 8-byte buffer.
  EXPECT_EQ(RT(sim)->GetVariable(u"Test", &TEST_VENDOR, &attrs, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(buf, size), "hello");
  EXPECT_EQ(attrs, bs_rt);
  // Same name, other vendor GUID: a variable is identified by the pair.
  EXPECT_EQ(RT(sim)->GetVariable(u"Test", &EFI_GLOBAL_VARIABLE, &attrs, &size, buf), EFI_NOT_FOUND);

  // Rewriting with other attributes is refused; runtime access needs boot-service access.
  EXPECT_EQ(RT(sim)->SetVariable(u"Test", &TEST_VENDOR, bs_rt | EFI_VARIABLE_NON_VOLATILE, 1, "x"),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(RT(sim)->SetVariable(u"Other", &TEST_VENDOR, EFI_VARIABLE_RUNTIME_ACCESS, 1, "x"),
            EFI_INVALID_PARAMETER);
  // Size 0 deletes; deleting a missing variable is EFI_NOT_FOUND.
  EXPECT_EQ(RT(sim)->SetVariable(u"Test", &TEST_VENDOR, bs_rt, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(sim.variable(u"Test", TEST_VENDOR), nullptr);
  EXPECT_EQ(RT(sim)->SetVariable(u"Test", &TEST_VENDOR, bs_rt, 0, nullptr), EFI_NOT_FOUND);

  ASSERT_EQ(RT(sim)->SetVariable(u"Vol", &TEST_VENDOR, bs_rt, 1, "v"), EFI_SUCCESS);
  ASSERT_EQ(RT(sim)->SetVariable(u"Keep", &TEST_VENDOR, bs_rt | EFI_VARIABLE_NON_VOLATILE, 1, "k"),
            EFI_SUCCESS);
  // Keeps the variables with EFI_VARIABLE_NON_VOLATILE, as a reboot would.
  sim.drop_volatile_variables();
  EXPECT_EQ(sim.variable(u"Vol", TEST_VENDOR), nullptr);
  EXPECT_NE(sim.variable(u"Keep", TEST_VENDOR), nullptr);
}

TEST(SimVariables, NameEnumerationWithShortBuffer) {
  SimFirmware sim;
  sim.put_variable(u"A", TEST_VENDOR, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  sim.put_variable(u"LongerName", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  // An empty name starts the enumeration. After that, name and guid carry the position from call
  // to call, so a caller must pass back what it received.
  ASSERT_EQ(RT(sim)->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"A");
  // "LongerName" has 10 characters plus the NUL, at 2 bytes each.
  size = 4;  // the next name needs 22 bytes
  EXPECT_EQ(RT(sim)->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u);
  // This returns the name that did not fit before, so the short call left name and guid unchanged.
  // Had it advanced them, the entry would have been skipped.
  ASSERT_EQ(RT(sim)->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongerName");
  EXPECT_TRUE(guid == EFI_GLOBAL_VARIABLE);
  size = sizeof(name);
  // The end of the list is reported as EFI_NOT_FOUND, which an enumerating caller must treat as
  // success.
  EXPECT_EQ(RT(sim)->GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);
}

// --- handles and device paths ------------------------------------------------------
TEST(SimHandles, LocateDevicePathTakesTheLongestPrefix) {
  SimFirmware sim;
  // The partition's path is the disk's path plus one hard drive node, so the disk's path is a
  // prefix of everything on the partition and both devices are candidates below.
  std::vector<uint8_t> disk = SimDevicePath().acpi(EISA_PNP_ID(0x0A03), 0).pci(2, 0).bytes();
  std::vector<uint8_t> part = SimDevicePath()
                                  .acpi(EISA_PNP_ID(0x0A03), 0)
                                  .pci(2, 0)
                                  .hard_drive(1, 2048, 8192, TEST_VENDOR)
                                  .bytes();
  // d is still used after another device is added, so the sim has to keep its devices where adding
  // one does not move the others.
  SimBlockDevice &d = sim.add_block_device(disk, std::vector<uint8_t>(64 * 512));
  SimBlockDevice &p = sim.add_block_device(part, std::vector<uint8_t>(8 * 512));
  // Passing p.handle puts the file system on the partition's existing handle, so block I/O and
  // files are found on the same one.
  sim.add_volume(part, p.handle);

  std::vector<uint8_t> file = SimDevicePath()
                                  .acpi(EISA_PNP_ID(0x0A03), 0)
                                  .pci(2, 0)
                                  .hard_drive(1, 2048, 8192, TEST_VENDOR)
                                  .file(u"\\EFI\\x.efi")
                                  .bytes();
  EFI_DEVICE_PATH_PROTOCOL *dp = (EFI_DEVICE_PATH_PROTOCOL *)file.data();
  EFI_HANDLE h = nullptr;
  // On success dp is moved past the part that matched. Here the PCI root, PCI and hard drive nodes
  // are consumed and the file node is left.
  ASSERT_EQ(BS(sim)->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &dp, &h), EFI_SUCCESS);
  EXPECT_EQ(h, p.handle);
  EXPECT_EQ(dp->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(dp->SubType, MEDIA_FILEPATH_DP);

  // The disk path alone stops at the disk; a protocol nobody has on the path is not found.
  dp = (EFI_DEVICE_PATH_PROTOCOL *)disk.data();
  ASSERT_EQ(BS(sim)->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &dp, &h), EFI_SUCCESS);
  EXPECT_EQ(h, d.handle);
  EXPECT_EQ(dp->Type, END_DEVICE_PATH_TYPE);
  // Each successful lookup moves dp, so it is set back to the start of the path before the next
  // one.
  dp = (EFI_DEVICE_PATH_PROTOCOL *)disk.data();
  // The partition does have a file system, but its path is longer than the one asked for. Only
  // handles whose whole path is a prefix may match.
  EXPECT_EQ(BS(sim)->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &dp, &h),
            EFI_NOT_FOUND);
}

TEST(SimHandles, MultipleInterfacesAreAllOrNothing) {
  SimFirmware sim;
  std::vector<uint8_t> media =
      SimDevicePath().vendor(MEDIA_DEVICE_PATH, KOVIX_EFI_INITRD_MEDIA_GUID).bytes();
  // Equal bytes at another address. The refusal below therefore has to come from comparing path
  // contents; comparing pointers would let the duplicate in.
  std::vector<uint8_t> copy = media;
  // Only the address matters: it serves as the interface pointer and nothing in this test calls
  // through it.
  int lf2 = 0;
  EFI_HANDLE h = nullptr;
  // A null handle on input asks for a new one. The argument list is pairs of GUID and interface,
  // ended by the nullptr.
  ASSERT_EQ(
      BS(sim)->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, media.data(),
                                                 &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, nullptr),
      EFI_SUCCESS);
  size_t handles = sim.handle_count();
  EFI_HANDLE h2 = nullptr;
  EXPECT_EQ(
      BS(sim)->InstallMultipleProtocolInterfaces(&h2, &EFI_DEVICE_PATH_PROTOCOL_GUID, copy.data(),
                                                 &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, nullptr),
      EFI_ALREADY_STARTED);
  // The refused install must not leave behind the handle it would have created.
  EXPECT_EQ(sim.handle_count(), handles);

  int other = 0;
  // The device path pair matches, but &other is not the interface installed for the second GUID.
  // The whole call must fail, and the next check shows that the device path is still in place.
  EXPECT_EQ(
      BS(sim)->UninstallMultipleProtocolInterfaces(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, media.data(),
                                                   &EFI_LOAD_FILE2_PROTOCOL_GUID, &other, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_NE(sim.protocol_on(h, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(
      BS(sim)->UninstallMultipleProtocolInterfaces(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, media.data(),
                                                   &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, nullptr),
      EFI_SUCCESS);
  // Removing the last protocol removes the handle itself, so h must not be used after this.
  EXPECT_FALSE(sim.handle_exists(h));
  void *iface = nullptr;
  EXPECT_EQ(BS(sim)->LocateProtocol(&EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &iface), EFI_NOT_FOUND);
}

TEST(SimHandles, ConfigurationTableAddReplaceRemove) {
  SimFirmware sim;
  int a = 0, b = 0;
  EFI_SYSTEM_TABLE *st = sim.system_table();
  // A null table means remove, and there is no entry to remove yet.
  EXPECT_EQ(BS(sim)->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(BS(sim)->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &a), EFI_SUCCESS);
  ASSERT_EQ(BS(sim)->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &b), EFI_SUCCESS);
  // Installing under a GUID already present replaces the pointer in place and adds no second
  // entry.
  EXPECT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &b);
  ASSERT_EQ(BS(sim)->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  // The header CRC stays valid for code that checks the table.
  UINT32 crc = st->Hdr.CRC32;
  // The CRC is defined over the table with its own CRC field set to zero, so the field is cleared
  // for the calculation and restored afterwards.
  st->Hdr.CRC32 = 0;
  EXPECT_EQ(sim_crc32(st, sizeof(*st)), crc);
  st->Hdr.CRC32 = crc;
}

// --- files ---------------------------------------------------------------------------
struct FileFixture : ::testing::Test {
  SimFirmware sim;
  SimVolume *vol = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
  void SetUp() override {
    vol = &sim.add_volume(SimDevicePath().pci(1, 0).bytes());
    vol->add_file(u"\\EFI\\Linux\\kernel.conf", "0123456789");
    vol->add_dir(u"\\EFI\\Empty");
    auto *fs = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)sim.protocol_on(
        vol->handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  }
  // Once the root is closed no file may remain open, so each test must close every handle it
  // opened or this check fails it.
  void TearDown() override {
    root->Close(root);
    EXPECT_EQ(sim.open_files(), 0u);
  }
};

TEST_F(FileFixture, OpenIsCaseInsensitiveAndReadsCanBeShortOrFail) {
  EFI_FILE_PROTOCOL *f = nullptr;
  ASSERT_EQ(root->Open(root, &f, u"\\efi\\LINUX\\Kernel.CONF", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  SimNode *node = vol->find(u"\\EFI\\Linux\\kernel.conf");
  // The faults are set after the file was opened and still take effect, because the open file
  // refers to this same node. With 10 bytes, the reads give "0123", "4567", an error, "89" and
  // then nothing.
  node->short_read = 4;
  node->fail_read_at = 3;
  char buf[16];
  UINTN n = sizeof(buf);
  EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
  EXPECT_EQ(n, 4u);
  // Read replaces n with the bytes delivered, so it must be reset to the buffer size each time.
  n = sizeof(buf);
  EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "4567");
  n = sizeof(buf);
  EXPECT_EQ(f->Read(f, &n, buf), EFI_DEVICE_ERROR);
  n = sizeof(buf);
  // The failed read did not move the file position, so a retry continues at byte 8.
  EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "89");
  n = sizeof(buf);
  EXPECT_EQ(f->Read(f, &n, buf), EFI_SUCCESS);  // end of file: 0 bytes, success
  EXPECT_EQ(n, 0u);
  f->Close(f);

  EXPECT_EQ(root->Open(root, &f, u"\\EFI\\missing", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // Only the write is affected by this switch: the same volume opened files for reading before.
  vol->read_only = true;
  EXPECT_EQ(root->Open(root, &f, u"\\EFI\\new",
                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_WRITE_PROTECTED);
}

TEST_F(FileFixture, InfoAndDirectoryReadsUseSizeQueries) {
  EFI_FILE_PROTOCOL *f = nullptr;
  ASSERT_EQ(root->Open(root, &f, u"EFI\\Linux\\kernel.conf", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // Changes just the size the file claims, here 1 TiB for 10 bytes, so size limits in callers can
  // be tested without the data.
  vol->find(u"\\EFI\\Linux\\kernel.conf")->reported_size = 1ull << 40;
  // The buffer is read as an EFI_FILE_INFO, whose 64-bit fields need 8-byte alignment.
  alignas(8) uint8_t buf[256];
  UINTN n = SIZE_OF_EFI_FILE_INFO;
  EXPECT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &n, buf), EFI_BUFFER_TOO_SMALL);
  // The name adds 24 bytes: 11 characters and the NUL, 2 bytes each.
  EXPECT_EQ(n, SIZE_OF_EFI_FILE_INFO + sizeof(u"kernel.conf"));
  ASSERT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &n, buf), EFI_SUCCESS);
  auto *info = (EFI_FILE_INFO *)buf;
  EXPECT_EQ(info->FileSize, 1ull << 40);
  EXPECT_EQ(std::u16string(info->FileName), u"kernel.conf");
  f->Close(f);

  vol->dot_entries = true;
  EFI_FILE_PROTOCOL *dir = nullptr;
  ASSERT_EQ(root->Open(root, &dir, u"\\EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<std::u16string> names;
  for (;;) {
    // Too small for any entry, so each one takes two reads: the first reports the size in n and
    // must not step to the next entry, the second fetches it. At the end even this small size
    // succeeds, with n set to 0.
    n = 8;
    EFI_STATUS r = dir->Read(dir, &n, buf);
    if (r == EFI_BUFFER_TOO_SMALL) r = dir->Read(dir, &n, buf);
    ASSERT_EQ(r, EFI_SUCCESS);
    if (n == 0) break;
    info = (EFI_FILE_INFO *)buf;
    EXPECT_TRUE(info->Attribute & EFI_FILE_DIRECTORY);
    names.push_back(info->FileName);
  }
  // The dot entries come first, then the children in the order SetUp added them.
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"Linux", u"Empty"}));
  dir->Close(dir);
}

// --- console --------------------------------------------------------------------------
TEST(SimConsole, RecordsAttributesPerRunAndTracksTheCursor) {
  SimFirmware sim;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = sim.system_table()->ConOut;
  out->OutputString(out, u"ab");
  EXPECT_EQ(sim.con_out.cursor_column(), 2u);
  out->SetAttribute(out, EFI_LIGHTRED);
  // A change of attribute starts a new run; text printed under one attribute stays together, line
  // ending included.
  out->OutputString(out, u"err\r\n");
  EXPECT_EQ(sim.con_out.cursor_column(), 0u);
  auto runs = sim.con_out.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, u"ab");
  // No attribute was set before "ab", so this is the console's starting colour.
  EXPECT_EQ(runs[0].attribute, EFI_LIGHTGRAY);
  EXPECT_EQ(runs[1].text, u"err\r\n");
  EXPECT_EQ(runs[1].attribute, EFI_LIGHTRED);
  EXPECT_EQ(sim.con_out.text_utf8(), "aberr\r\n");
}

// --- measurement --------------------------------------------------------------------------
TEST(SimMeasure, Tcg2RecordsEventsAndRejectsBadHeaders) {
  SimFirmware sim;
  SimTcg2 &tpm = sim.install_tcg2();
  EFI_TCG2_PROTOCOL *p = nullptr;
  ASSERT_EQ(BS(sim)->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&p), EFI_SUCCESS);
  alignas(8) uint8_t rec[sizeof(EFI_TCG2_EVENT) + 4];
  auto *ev = (EFI_TCG2_EVENT *)rec;
  // Size covers the fixed part and the four bytes of event data. It is the only thing that tells
  // the receiver where "desc" ends, as no NUL is stored.
  ev->Size = sizeof(rec);
  ev->Header = {sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, 11, EV_IPL};
  memcpy(ev->Event, "desc", 4);
  const char data[] = "payload";
  // 7 leaves out the terminating NUL of the 8-byte array, so only the text is measured.
  ASSERT_EQ(p->HashLogExtendEvent(p, 0, (EFI_PHYSICAL_ADDRESS)data, 7, ev), EFI_SUCCESS);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].index, 11u);
  EXPECT_EQ(tpm.events[0].event_type, EV_IPL);
  EXPECT_EQ(std::string(tpm.events[0].data.begin(), tpm.events[0].data.end()), "payload");
  EXPECT_EQ(std::string(tpm.events[0].event_data.begin(), tpm.events[0].event_data.end()), "desc");

  // The packed header is 4 + 2 + 4 + 4 = 14 bytes; with natural alignment the compiler would make
  // it 16.
  ev->Header.HeaderSize = 16;  // a record laid out without packing
  EXPECT_EQ(p->HashLogExtendEvent(p, 0, (EFI_PHYSICAL_ADDRESS)data, 7, ev), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tpm.events.size(), 1u);
}

// --- images -------------------------------------------------------------------------------
TEST(SimImages, StartRunsTheRegisteredEntryAndSecurityCanRefuse) {
  SimFirmware sim;
  std::vector<uint8_t> kernel = {'K', 'I', 'M', 'G', 1, 2, 3};
  EFI_HANDLE seen = nullptr;
  // The image is recognised by its first four bytes, and the lambda runs in place of its code. It
  // captures seen by reference, which works because both live until the test ends.
  sim.register_image_prefix({'K', 'I', 'M', 'G'},
                            [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
                              seen = image;
                              st->BootServices->Exit(image, EFI_ABORTED, 0, nullptr);
                              return EFI_SUCCESS;  // not reached: Exit returns to StartImage
                            });
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(
      BS(sim)->LoadImage(FALSE, sim.image_handle(), nullptr, kernel.data(), kernel.size(), &h),
      EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  ASSERT_EQ(BS(sim)->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li), EFI_SUCCESS);
  EXPECT_EQ(li->ParentHandle, sim.image_handle());
  EXPECT_EQ(memcmp(li->ImageBase, kernel.data(), kernel.size()), 0);
  EXPECT_EQ(BS(sim)->StartImage(h, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(seen, h);
  EXPECT_EQ(BS(sim)->UnloadImage(h), EFI_SUCCESS);

  std::vector<uint8_t> junk = {1, 2, 3};
  // These bytes match no registered prefix and are no PE file.
  EXPECT_EQ(BS(sim)->LoadImage(FALSE, sim.image_handle(), nullptr, junk.data(), junk.size(), &h),
            EFI_LOAD_ERROR);

  SimSecurity &sec = sim.install_security_arch();
  // Until a verdict is set, the installed check refuses, so the same bytes that loaded before are
  // now rejected.
  EXPECT_EQ(
      BS(sim)->LoadImage(FALSE, sim.image_handle(), nullptr, kernel.data(), kernel.size(), &h),
      EFI_SECURITY_VIOLATION);
  EXPECT_EQ(sec.calls2, 1u);
  sec.verdict = EFI_SUCCESS;
  EXPECT_EQ(
      BS(sim)->LoadImage(FALSE, sim.image_handle(), nullptr, kernel.data(), kernel.size(), &h),
      EFI_SUCCESS);
  // One call after two loads: the refused load stopped at the check counted by calls2 and did not
  // get to this one.
  EXPECT_EQ(sec.calls1, 1u);
  // Refused loads are recorded too: the kernel, the junk, the violation and the accepted one.
  EXPECT_EQ(sim.load_calls().size(), 4u);

  // The image under test leaving through Exit ends the test's call.
  EXPECT_THROW(BS(sim)->Exit(sim.image_handle(), EFI_LOAD_ERROR, 0, nullptr), SimExit);
  EXPECT_EQ(sim.calls_to("LoadImage"), 4u);
}

// --- device fakes ---------------------------------------------------------------------
TEST(SimDevices, SmbiosGetNextFiltersByTypeAndEnds) {
  SimFirmware sim;
  SimSmbios &smbios = sim.install_smbios();
  smbios.add_record(0, {1, 2}, {"vendor"});
  EFI_SMBIOS_HANDLE sys = smbios.add_record(1, {1}, {"QEMU"});
  smbios.add_record(11, {}, {"a=b"});
  EFI_SMBIOS_PROTOCOL *p = nullptr;
  ASSERT_EQ(BS(sim)->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, (void **)&p), EFI_SUCCESS);
  // This reserved value asks GetNext to start at the first record; afterwards h holds the record
  // found and the next call goes on from there.
  EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = 1;
  EFI_SMBIOS_TABLE_HEADER *rec = nullptr;
  ASSERT_EQ(p->GetNext(p, &h, &type, &rec, nullptr), EFI_SUCCESS);
  EXPECT_EQ(h, sys);
  // Four header bytes plus the one data byte given. The strings are not part of Length; they
  // follow directly behind it.
  EXPECT_EQ(rec->Length, 5);
  EXPECT_STREQ((const char *)rec + rec->Length, "QEMU");
  EXPECT_EQ(p->GetNext(p, &h, &type, &rec, nullptr), EFI_NOT_FOUND);
}

TEST(SimDevices, MemoryAttributesArePerPage) {
  SimFirmware sim;
  SimMemoryAttribute &ma = sim.install_memory_attribute();
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *p = &ma.iface.proto;
  UINT64 attrs = 0;
  // Pages start with execute protection on, so it is cleared here to leave the first page with the
  // read-only bit alone.
  ASSERT_EQ(p->ClearMemoryAttributes(p, 0x200000, 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
  ASSERT_EQ(p->SetMemoryAttributes(p, 0x200000, 0x1000, EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_EQ(p->GetMemoryAttributes(p, 0x200000, 0x1000, &attrs), EFI_SUCCESS);
  EXPECT_EQ(attrs, EFI_MEMORY_RO);
  // The two pages differ, so there is no single answer for the range.
  EXPECT_EQ(p->GetMemoryAttributes(p, 0x200000, 0x2000, &attrs),
            EFI_NO_MAPPING);  // second page still XP
  EXPECT_EQ(p->SetMemoryAttributes(p, 0x200001, 0x1000, EFI_MEMORY_RO), EFI_INVALID_PARAMETER);
  // EFI_MEMORY_WB is a cache attribute; this protocol takes only access protections.
  EXPECT_EQ(p->SetMemoryAttributes(p, 0x200000, 0x1000, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
}

TEST(SimDevices, GopModesFillAndBounds) {
  SimFirmware sim;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION m{0, 8, 4, PixelBlueGreenRedReserved8BitPerColor, {}, 8};
  SimGop &gop = sim.install_gop({m, {0, 16, 8, PixelBlueGreenRedReserved8BitPerColor, {}, 16}});
  EFI_GRAPHICS_OUTPUT_PROTOCOL *p = &gop.iface.proto;
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(p->QueryMode(p, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 16u);
  EXPECT_TRUE(sim.is_pool(info));  // the caller frees it
  BS(sim)->FreePool(info);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xFF, 0};
  // Fills columns 6 and 7 of rows 2 and 3. Pixel (7, 3) is the last one inside and (5, 3) lies
  // just outside. The blue byte comes first in memory, so red reads back as 0x00FF0000.
  ASSERT_EQ(p->Blt(p, &red, EfiBltVideoFill, 0, 0, 6, 2, 2, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(gop.pixel(7, 3), 0x00FF0000u);
  EXPECT_EQ(gop.pixel(5, 3), 0u);
  // Columns 7 and 8 would be needed but mode 0 has only 0 to 7. It would fit mode 1's 16 columns,
  // so this also shows that QueryMode did not switch modes.
  EXPECT_EQ(p->Blt(p, &red, EfiBltVideoFill, 0, 0, 7, 0, 2, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim.handles_with(EFI_CONSOLE_OUT_DEVICE_GUID).size(), 2u);  // ConOut's and the GOP's
}

// A minimal PE32+ file: one section of 8 bytes at RVA 0x1000, file offset 0x200.
std::vector<uint8_t> tiny_pe(uint16_t machine) {
  // 0x200 bytes of headers followed by 0x200 bytes of section data; whatever is not written below
  // stays zero.
  std::vector<uint8_t> b(0x400);
  auto put16 = [&](size_t o, uint16_t v) { memcpy(&b[o], &v, 2); };
  auto put32 = [&](size_t o, uint32_t v) { memcpy(&b[o], &v, 4); };
  b[0] = 'M', b[1] = 'Z';
  // Offset of the PE signature. The file header follows at 0x44 and the optional header at 0x58,
  // which is 0x40 + 4 + 20.
  put32(0x3C, 0x40);
  memcpy(&b[0x40], "PE\0\0", 4);
  put16(0x44, machine);
  put16(0x46, 1);     // sections
  put16(0x54, 0xF0);  // optional header size
  put16(0x58, 0x20B);
  put32(0x58 + 56, 0x2000);  // SizeOfImage
  put32(0x58 + 60, 0x200);   // SizeOfHeaders
  // The section table starts right after the optional header, at 0x148, so this must agree with
  // the size stored at 0x54.
  size_t sec = 0x58 + 0xF0;
  memcpy(&b[sec], ".text", 5);
  // Virtual size, address in memory, size in the file and offset in the file, in that order.
  // Address and offset differ on purpose, so a loader that merely copies the file puts the data in
  // the wrong place.
  put32(sec + 8, 8);
  put32(sec + 12, 0x1000);
  put32(sec + 16, 0x200);
  put32(sec + 20, 0x200);
  memcpy(&b[0x200], "SECTDATA", 8);
  return b;
}

TEST(SimImages, LoadsAFileByDevicePathAndMapsSectionsByAddress) {
  SimFirmware sim;
  std::vector<uint8_t> vol_path = SimDevicePath().pci(3, 0).bytes();
  SimVolume &vol = sim.add_volume(vol_path);
  vol.add_file(u"\\loader\\addons\\a.efi", tiny_pe(0x8664));
  vol.add_file(u"\\loader\\addons\\foreign.efi", tiny_pe(0));
  SimSecurity &sec = sim.install_security_arch();
  sec.verdict = EFI_SUCCESS;

  // The case differs from the stored name, so loading by device path must ignore case as Open
  // does.
  std::vector<uint8_t> file = SimDevicePath().pci(3, 0).file(u"\\loader\\addons\\A.EFI").bytes();
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(BS(sim)->LoadImage(FALSE, sim.image_handle(), (EFI_DEVICE_PATH_PROTOCOL *)file.data(),
                               nullptr, 0, &h),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  ASSERT_EQ(BS(sim)->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li), EFI_SUCCESS);
  // SizeOfImage from the header, not the 0x400 bytes of the file.
  EXPECT_EQ(li->ImageSize, 0x2000u);
  EXPECT_EQ(memcmp((uint8_t *)li->ImageBase + 0x1000, "SECTDATA", 8), 0);
  EXPECT_EQ(li->DeviceHandle, vol.handle);
  // The unmapped file, since a hash or signature covers the bytes on disk and not the laid-out
  // image.
  EXPECT_EQ(sim.load_calls().back().source.size(), 0x400u);  // what the security check saw
  EXPECT_EQ(BS(sim)->StartImage(h, nullptr, nullptr), EFI_SUCCESS);

  std::vector<uint8_t> foreign =
      SimDevicePath().pci(3, 0).file(u"\\loader\\addons\\foreign.efi").bytes();
  ASSERT_EQ(BS(sim)->LoadImage(FALSE, sim.image_handle(),
                               (EFI_DEVICE_PATH_PROTOCOL *)foreign.data(), nullptr, 0, &h),
            EFI_SUCCESS);
  // A foreign machine type can be loaded and its sections read, but it cannot be started.
  EXPECT_EQ(BS(sim)->StartImage(h, nullptr, nullptr), EFI_UNSUPPORTED);
  // Switches to the other behaviour, where the load itself is refused, so callers can be tested
  // against both.
  sim.foreign_images_load = false;
  EXPECT_EQ(BS(sim)->LoadImage(FALSE, sim.image_handle(),
                               (EFI_DEVICE_PATH_PROTOCOL *)foreign.data(), nullptr, 0, &h),
            EFI_UNSUPPORTED);

  std::vector<uint8_t> missing = SimDevicePath().pci(3, 0).file(u"\\nothing.efi").bytes();
  EXPECT_EQ(BS(sim)->LoadImage(FALSE, sim.image_handle(),
                               (EFI_DEVICE_PATH_PROTOCOL *)missing.data(), nullptr, 0, &h),
            EFI_NOT_FOUND);
}

}  // namespace
