// The EFI stub's firmware-facing steps on the simulated firmware: pages and
// memory-map snapshots, the exit from boot services with its retry, the
// random-seed table and placement, load options, and the main flow from the
// entry to the jump.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel-image/common/boot-string.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/exit.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/initrd.h"
#include "kernel-image/efi-stub/main.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/random.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "tests/unit/efi_stub_flow_support.h"
#include "tests/unit/sim/sim.h"

namespace {

// Runs the stub against a simulated firmware whose boot services are wrapped by Recorder, so a
// test can check the results as well as which calls were made and in what order. StubFirmware
// gives each test a fixed four-entry memory map and resets the stub's globals and the recorder's
// static state, which would otherwise carry over. StubFlow builds on it to run the whole flow from
// the entry; the jump, the firmware's Exit and a halt come back to the test as exceptions. The
// 32-bit test uses its own simulated firmware and puts the shared state back itself.
constexpr uint64_t P = 4096, M2 = 0x200000;

// Thrown by the recorder's Exit, because the real service does not return to the image that calls
// it. It takes the status out to the test.
struct exit_called {
  EFI_STATUS status;
};

// Records the page and pool calls that pass through, then forwards them.
struct Recorder {
  // The service table as it was before the hooks went in. The hooks forward through it; going
  // through the live table would make them call themselves. It is static because a firmware
  // function pointer has no room for an object.
  static inline EFI_BOOT_SERVICES original;
  // Entry i here belongs to entry i of page_counts, since AllocatePages appends to both in the
  // same call.
  static inline std::vector<std::pair<uint32_t, uint64_t>> pages_requests;  // type, address
  static inline std::vector<uint64_t> page_counts;
  static inline std::vector<std::pair<uint64_t, uint64_t>> frees;  // address, pages
  static inline std::vector<std::pair<uint32_t, uint64_t>> pools;  // type, size
  static inline bool fake_fixed_pages = true;  // AllocateAddress succeeds without memory
  static inline std::vector<std::string> calls;
  static inline bool memory_map_query_succeeds = false;
  static inline uint64_t memory_map_query_size = 0;  // non-zero: the size query answers this
  // Memory below this address is short: MaxAddress requests under it answer
  // EFI_OUT_OF_RESOURCES.
  static inline uint64_t short_below = 0;

  // Records before forwarding, because *address is both input and output: what is kept is the
  // limit or address asked for, not the one granted.
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *address) {
    calls.push_back("AllocatePages");
    pages_requests.push_back({type, *address});
    page_counts.push_back(pages);
    // A fixed address from the made-up memory map need not exist in the test process, so success
    // is reported without memory behind it.
    if (type == AllocateAddress && fake_fixed_pages) return EFI_SUCCESS;
    // The comparison is strict: with short_below at 0x80000000 a limit of 0x7FFFFFFF is refused,
    // while an all-ones limit goes on to the simulation.
    if (type == AllocateMaxAddress && *address < short_below) return EFI_OUT_OF_RESOURCES;
    return original.AllocatePages(type, mt, pages, address);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
    calls.push_back("FreePages");
    frees.push_back({address, pages});
    // The simulation does not know pages that were granted without memory, so freeing them
    // succeeds here and is not forwarded.
    if (!SimFirmware::current().is_pages(address, pages)) return EFI_SUCCESS;  // a faked one
    return original.FreePages(address, pages);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **out) {
    calls.push_back("AllocatePool");
    pools.push_back({type, size});
    return original.AllocatePool(type, size, out);
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                        UINTN *dsize, UINT32 *version) {
    calls.push_back("GetMemoryMap");
    // A size of 0 marks the size query. Success to it is an answer that makes no sense, and the
    // outputs stay untouched.
    if (memory_map_query_succeeds && *size == 0) return EFI_SUCCESS;
    // Changes just the size query, so a test can feed the stub a size that no real map has.
    if (memory_map_query_size && *size == 0) {
      *size = memory_map_query_size;
      *dsize = 48;
      return EFI_BUFFER_TOO_SMALL;
    }
    return original.GetMemoryMap(size, map, key, dsize, version);
  }
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE handle, UINTN key) {
    calls.push_back("ExitBootServices");
    return original.ExitBootServices(handle, key);
  }
  // Is not forwarded; the exception unwinds through the stub's frames to the helper that started
  // the flow.
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS status, UINTN, CHAR16 *) {
    calls.push_back("Exit");
    throw exit_called{status};
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
    calls.push_back("InstallConfigurationTable");
    return original.InstallConfigurationTable(guid, table);
  }

  // Empties the records but leaves the hooks and the switches as they are, for tests that go
  // through several rounds.
  static void clear() {
    pages_requests.clear();
    page_counts.clear();
    frees.clear();
    pools.clear();
    calls.clear();
  }
  static void attach(SimFirmware &fw) {
    EFI_BOOT_SERVICES *bs = fw.boot_services();
    // Has to come before the assignments below; afterwards the table holds the hooks themselves.
    original = *bs;
    pages_requests.clear();
    page_counts.clear();
    frees.clear();
    pools.clear();
    calls.clear();
    // The switches are static and outlive a test, so each one goes back to its default here.
    fake_fixed_pages = true;
    memory_map_query_succeeds = false;
    memory_map_query_size = 0;
    short_below = 0;
    bs->AllocatePages = AllocatePages;
    bs->FreePages = FreePages;
    bs->AllocatePool = AllocatePool;
    bs->GetMemoryMap = GetMemoryMap;
    bs->ExitBootServices = ExitBootServices;
    bs->Exit = Exit;
    bs->InstallConfigurationTable = InstallConfigurationTable;
  }
  static size_t count(const char *name) {
    size_t n = 0;
    for (const auto &c : calls) n += c == name;
    return n;
  }
};

// Firmware with a small, fixed map (allocations are not part of it), the
// stub's globals reset and every call recorded.
class StubFirmware : public ::testing::Test {
 protected:
  SimFirmware fw;
  void SetUp() override {
    // The stub's own allocations would add descriptors; without them the map has four entries
    // however much is allocated.
    fw.memory_map_include_allocations = false;
    // Usable memory runs from 1 MiB to 128 MiB and, after 16 pages of ACPI data, on to 1 GiB. No
    // two neighbours are both adjacent and of the same e820 type, so four descriptors become four
    // entries.
    fw.memory_map_base = {
        desc(EfiBootServicesCode, 0, 0x9F),
        desc(EfiConventionalMemory, 0x100000, (0x8000000 - 0x100000) / P),
        desc(EfiACPIReclaimMemory, 0x8000000, 16),
        desc(EfiConventionalMemory, 0x8010000, (0x40000000 - 0x8010000) / P),
    };
    // The hooks go in before efi_call_init is handed the system table, so the stub starts out with
    // the recorded services.
    Recorder::attach(fw);
    efi_call_init_for_test();
    flow_support::reset();
    exit_boot_services_called = false;
    // Options parsed in one test stay set in these globals, so a "nokaslr" would otherwise reach
    // the next test.
    stub_flag_nokaslr = stub_flag_noinitrd = stub_flag_no5lvl = 0;
    stub_flag_nochunk = stub_flag_nosoftreserve = stub_flag_disable_early_pci_dma = 0;
    stub_mem_encrypt = 0;
    efi_stub_log_level = 5;
    stub_loaded_image = nullptr;
    // These make the load-option warnings appear once; left set, they would silence them in a
    // later test.
    warned_load_option_descriptor = warned_optional_data = 0;
  }
  void efi_call_init_for_test() {
    stub_system_table = fw.system_table();
    efi_call_init(fw.system_table());
  }
  static EFI_MEMORY_DESCRIPTOR desc(uint32_t type, uint64_t start, uint64_t pages,
                                    uint64_t attribute = 0) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
  }
  // Joins what went to the firmware's console with what went to the support code's console, in
  // that order and not by time. An empty string means that neither got any output.
  std::string console() { return fw.con_out.text_utf8() + flow_support::console; }
};

// ---- pages ---------------------------------------------------------------

TEST_F(StubFirmware, PagesBelowALimitAskForTheLastByteOfTheLastWholePage) {
  // The limit is the last byte allowed. For 0x12345 the last page that ends at or below it ends at
  // 0x11FFF, and for 4095 page 0 just fits.
  struct Case {
    uint64_t max, requested;
  } cases[] = {
      {~0ull, ~0ull},     {0x7FFFFFFF, 0x7FFFFFFF},
      {0x12345, 0x11FFF}, {0x1000, 0xFFF},  // 4096 lies in the next page
      {4095, 4095},
  };
  for (const auto &c : cases) {
    uint64_t out = 0;
    Recorder::pages_requests.clear();
    // 4097 bytes need two pages. The status is left unchecked here, as the request itself is what
    // is being tested.
    allocate_pages_below(4097, &out, c.max);
    ASSERT_EQ(Recorder::pages_requests.size(), 1u);
    EXPECT_EQ(Recorder::pages_requests[0].first, uint32_t(AllocateMaxAddress));
    EXPECT_EQ(Recorder::pages_requests[0].second, c.requested) << std::hex << c.max;
    EXPECT_EQ(Recorder::page_counts.back(), 2u);
  }
  // No page lies wholly below 4095: refused before the firmware is asked.
  for (uint64_t max : {0ull, 1ull, 4094ull}) {
    // 77 is a marker: if it is still there afterwards, the function did not write its output.
    uint64_t out = 77;
    Recorder::pages_requests.clear();
    EXPECT_EQ(allocate_pages_below(4096, &out, max), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Recorder::pages_requests.empty());
    EXPECT_EQ(out, 77u);
  }
  // The address is written only on success.
  fw.faults.fail_pages_at = fw.pages_calls() + 1;
  uint64_t out = 77;
  EXPECT_NE(allocate_pages_below(4096, &out, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(out, 77u);
}

TEST_F(StubFirmware, FreeingPagesCountsWholePagesAndSkipsEmptyRanges) {
  // A size of zero makes no call at all, even with a non-zero address.
  free_pages_range(0, 0x5000000);
  EXPECT_TRUE(Recorder::frees.empty());
  // Sizes round up to whole pages: 4097 bytes free two and 4096 free one. The addresses were not
  // allocated, which the hook answers with success.
  free_pages_range(4097, 0x5000000);
  free_pages_range(4096, 0x6000000);
  ASSERT_EQ(Recorder::frees.size(), 2u);
  EXPECT_EQ(Recorder::frees[0].second, 2u);
  EXPECT_EQ(Recorder::frees[1].second, 1u);
}

// ---- memory-map snapshots ---------------------------------------------------------

TEST_F(StubFirmware, SnapshotHasRoomFor32MoreDescriptors) {
  memory_map_snapshot *map = nullptr;
  // The map grows between the size query and the read: 4 + 32 = 36 descriptors fill the buffer
  // exactly.
  fw.faults.map_grows_after_size_query = 32;
  ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
  EXPECT_EQ(map->map_size, 36 * fw.descriptor_size);
  EXPECT_EQ(map->buffer_size, (4 + 32) * fw.descriptor_size);
  EXPECT_EQ(map->desc_size, fw.descriptor_size);
  // A snapshot that is not installed is plain loader data; the installed kind in the next test
  // lies in ACPI reclaim memory.
  EXPECT_EQ(fw.pool_type(map), EfiLoaderData);
  free_pool_ref(reinterpret_cast<void *const *>(&map));

  // Taken after the first snapshot was freed, so the failing call below has to give back whatever
  // it allocated.
  size_t pool = fw.pool_in_use();
  // One descriptor more than the slack: 37 do not fit in room for 36, so the call fails and leaves
  // no snapshot behind.
  fw.faults.map_grows_after_size_query = 33;
  map = nullptr;
  EXPECT_EQ(fetch_memory_map(&map, false), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(fw.pool_in_use(), pool);
}

TEST_F(StubFirmware, InstalledSnapshotIsWithdrawnWhenTheMapCannotBeRead) {
  static const EFI_GUID map_guid = efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
  memory_map_snapshot *map = nullptr;
  ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
  EXPECT_EQ(fw.find_config_table(map_guid), map);
  EXPECT_EQ(fw.pool_type(map), EfiACPIReclaimMemory);

  // The first snapshot is still allocated, so this baseline includes it; the failing call must
  // free its own snapshot and nothing else.
  size_t pool = fw.pool_in_use(), tables = fw.config_table_count();
  fw.faults.map_grows_after_size_query = 40;
  memory_map_snapshot *second = nullptr;
  EXPECT_EQ(fetch_memory_map(&second, true), EFI_BUFFER_TOO_SMALL);
  // Both snapshots are published under one GUID. Installing the second displaces the first, and
  // the withdrawal then leaves no entry.
  EXPECT_EQ(fw.find_config_table(map_guid), nullptr);  // withdrawn, the earlier one too
  EXPECT_EQ(fw.pool_in_use(), pool);
  EXPECT_LE(fw.config_table_count(), tables);
}

TEST_F(StubFirmware, OddMemoryMapAnswersAreRefused) {
  size_t pool = fw.pool_in_use();
  memory_map_snapshot *map = nullptr;
  Recorder::memory_map_query_succeeds = true;  // the size query "succeeds"
  EXPECT_EQ(fetch_memory_map(&map, false), EFI_LOAD_ERROR);
  Recorder::memory_map_query_succeeds = false;
  // Sizes whose slack or header would overflow are refused, not wrapped into
  // a small allocation.
  for (uint64_t huge : {~0ull - 100, ~0ull - 48 * 32 + 1}) {
    Recorder::pools.clear();
    Recorder::memory_map_query_size = huge;
    // The second size is 2^64 - 1536, and the slack of 32 descriptors of 48 bytes is 1536, so the
    // sum wraps to exactly 0. The refusal has to come before the pool is asked.
    EXPECT_NE(fetch_memory_map(&map, false), EFI_SUCCESS);
    EXPECT_TRUE(Recorder::pools.empty());
  }
  // Back to the simulation's own answer, so that the descriptor size set next is what gets
  // refused.
  Recorder::memory_map_query_size = 0;
  fw.descriptor_size = 24;  // shorter than a UEFI descriptor: cannot be walked
  EXPECT_NE(fetch_memory_map(&map, false), EFI_SUCCESS);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(fw.pool_in_use(), pool);
}

TEST_F(StubFirmware, ConfigTableLookupTakesTheFirstMatch) {
  static const EFI_GUID g = efi_guid("01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(find_config_table(g), nullptr);
  int a = 0, b = 0;
  // Pushed straight into the list, because installing a table under a GUID that is already there
  // replaces the entry and could not produce a duplicate.
  fw.config_.push_back(EFI_CONFIGURATION_TABLE{g, &a});
  fw.config_.push_back(EFI_CONFIGURATION_TABLE{g, &b});
  // The vector may have moved while it grew, so the system table needs the new pointer along with
  // the new count.
  fw.system_table()->NumberOfTableEntries = fw.config_.size();
  fw.system_table()->ConfigurationTable = fw.config_.data();
  EXPECT_EQ(find_config_table(g), &a);
}

// ---- exit from boot services ----------------------------------------------------

EFI_STATUS failing_callback(memory_map_snapshot *, void *) { return EFI_ABORTED; }

TEST_F(StubFirmware, ExitRetriesOnceWithTheMapReReadIntoTheSameSnapshot) {
  boot_params bp{};
  // The context passes the boot_params and its efi_info as 64-bit integers, which the callback
  // turns back into pointers.
  exit_boot_context ctx = {uint64_t(uintptr_t(&bp)), uint64_t(uintptr_t(&bp.efi_info))};
  // The map changes once just before the exit, so the key from the first read is stale and the
  // first try is refused.
  fw.faults.map_changes_before_exit = 1;
  ASSERT_EQ(exit_boot_services_with_retry(fw.image_handle(), &ctx, fill_efi_info_from_map),
            EFI_SUCCESS);
  EXPECT_TRUE(fw.exited_boot_services());
  EXPECT_EQ(Recorder::count("ExitBootServices"), 2u);
  EXPECT_EQ(Recorder::count("GetMemoryMap"), 3u);  // size query, map, one re-read
  EXPECT_EQ(Recorder::count("AllocatePool"), 1u);  // one snapshot for both tries
  // Between the first ExitBootServices and the end, only GetMemoryMap.
  auto first = std::find(Recorder::calls.begin(), Recorder::calls.end(), "ExitBootServices");
  EXPECT_EQ(std::vector<std::string>(first, Recorder::calls.end()),
            (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
  EXPECT_EQ(uint64_t(bp.efi_info.efi_loader_signature), EFI64_LOADER_SIGNATURE);
  EXPECT_EQ(boot_params_join(bp.efi_info.efi_systab, bp.efi_info.efi_systab_hi),
            uint64_t(uintptr_t(fw.system_table())));
  EXPECT_EQ(uint64_t(bp.efi_info.efi_memdesc_size), fw.descriptor_size);
  // Four descriptors again: the map that is read leaves out the stub's own allocations.
  EXPECT_EQ(uint64_t(bp.efi_info.efi_memmap_size), 4 * fw.descriptor_size);
}

TEST_F(StubFirmware, ASecondStaleKeyEndsTheExitWithThatStatus) {
  boot_params bp{};
  exit_boot_context ctx = {uint64_t(uintptr_t(&bp)), uint64_t(uintptr_t(&bp.efi_info))};
  // Makes the key stale for both tries; there is no third one, so the firmware's status comes back
  // to the caller.
  fw.faults.map_changes_before_exit = 2;
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &ctx, fill_efi_info_from_map),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Recorder::count("ExitBootServices"), 2u);
  // The flag is set by the attempt, not by its success. The main flow depends on that to stay away
  // from the firmware after a failed exit.
  EXPECT_TRUE(exit_boot_services_called);
}

TEST_F(StubFirmware, AFailingCallbackWithdrawsAndFreesTheSnapshot) {
  static const EFI_GUID map_guid = efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
  size_t pool = fw.pool_in_use();
  // A null context will do, since this callback ignores it. It fails before the first
  // ExitBootServices, so boot services are still up and the snapshot can be freed.
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), nullptr, failing_callback),
            EFI_ABORTED);
  EXPECT_EQ(fw.find_config_table(map_guid), nullptr);
  EXPECT_EQ(fw.pool_in_use(), pool);
  EXPECT_EQ(Recorder::count("ExitBootServices"), 0u);
  // Still false, so the caller may go on using the console and Exit.
  EXPECT_FALSE(exit_boot_services_called);
}

TEST_F(StubFirmware, ExtensionRoomIsAllocatedFrom97PreExitDescriptors) {
  // The map may grow by 32 before the exit and the block holds 128 entries, so n descriptors need
  // room for n + 32 - 128 = n - 96 more: none for 96, one for 97, 44 for 140.
  for (size_t n : {96u, 97u, 140u}) {
    SCOPED_TRACE(n);
    fw.memory_map_base.clear();
    for (size_t i = 0; i < n; i++)
      fw.memory_map_base.push_back(
          desc(i % 2 ? EfiConventionalMemory : EfiACPIMemoryNVS, 0x100000 + i * 2 * P, 1));
    Recorder::clear();
    // Puts the simulated firmware back to before the exit, so the next round can leave it again.
    fw.exited_ = false;
    exit_boot_services_called = false;
    boot_params bp{};
    ASSERT_EQ(exit_boot(fw.image_handle(), &bp), EFI_SUCCESS);
    size_t extension_allocs = 0;
    // Looks for the exact size, header plus n - 96 entries: 36 bytes for 97 descriptors and 896
    // for 140.
    for (const auto &p : Recorder::pools)
      if (p.first == EfiLoaderData && p.second == 16 + (n - 96) * 20) extension_allocs++;
    EXPECT_EQ(extension_allocs, n > 96 ? 1u : 0u);
    EXPECT_EQ(uint64_t(bp.alt_mem_k), 0x8000u);
    // Alternating types never merge: one entry per descriptor.
    EXPECT_EQ(uint64_t(bp.e820_entries), n < 128 ? n : 128u);
    // With 140 descriptors, 12 entries of 20 bytes go to the extension. With 97 it is allocated,
    // but the block is large enough and the chain stays empty.
    if (n > 128) {
      setup_data *ext;
      ASSERT_TRUE(setup_data_last(&bp, SETUP_DATA_CANONICAL_LIMIT, &ext));
      ASSERT_NE(ext, nullptr);
      EXPECT_EQ(uint32_t(ext->len), (n - 128) * 20);
    } else {
      EXPECT_EQ(uint64_t(bp.hdr.setup_data), 0u);
    }
  }
}

// ---- randomness ----------------------------------------------------------------

constexpr EFI_GUID kSeedGuid = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");

// size counts the seed bytes alone, without its own four bytes, so a table occupies 4 + size.
struct SeedTable {
  uint32_t size;
  uint8_t seed[];
};

// Plays an earlier boot stage that has already published a seed. The filling byte lets a test
// recognise these bytes in the merged table.
SeedTable *install_earlier_table(SimFirmware &fw, uint32_t size, uint8_t fill) {
  void *p = nullptr;
  fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + size, &p);
  auto *t = static_cast<SeedTable *>(p);
  t->size = size;
  memset(t->seed, fill, size);
  fw.boot_services()->InstallConfigurationTable(&kSeedGuid, t);
  return t;
}

TEST_F(StubFirmware, SeedTableWithoutSourcesLeavesTheEarlierOne) {
  SeedTable *earlier = install_earlier_table(fw, 32, 0x5A);
  // With neither an RNG nor a seed variable there is nothing fresh to add, so the call fails,
  // prints nothing and leaves the published table in place.
  EXPECT_NE(install_random_seed_table(), EFI_SUCCESS);
  EXPECT_EQ(fw.find_config_table(kSeedGuid), earlier);
  EXPECT_EQ(console(), "");
}

TEST_F(StubFirmware, SeedTableKeepsTheEarlierBytesAfterFreshOnes) {
  SimRng &rng = fw.install_rng();
  rng.pattern = {0x11};
  SeedTable *earlier = install_earlier_table(fw, 32, 0x5A);
  size_t pool = fw.pool_in_use();
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  auto *t = static_cast<SeedTable *>(fw.find_config_table(kSeedGuid));
  ASSERT_NE(t, earlier);
  // 32 bytes from the RNG come first and the 32 earlier ones follow, so the fill byte changes at
  // index 32.
  ASSERT_EQ(t->size, 64u);
  EXPECT_EQ(t->seed[0], 0x11);
  EXPECT_EQ(t->seed[31], 0x11);
  EXPECT_EQ(t->seed[32], 0x5A);
  EXPECT_EQ(t->seed[63], 0x5A);
  EXPECT_FALSE(fw.is_pool(earlier));  // zeroed and freed
  // One table came and one went, so the pool figure is where it started.
  EXPECT_EQ(fw.pool_in_use(), pool);
  ASSERT_FALSE(rng.algorithms_requested.empty());
  EXPECT_EQ(rng.algorithms_requested[0], EFI_RNG_ALGORITHM_RAW);
}

TEST_F(StubFirmware, SeedTableSources) {
  // The variable adds its bytes and is deleted; an RNG without the raw
  // algorithm is asked again with its default.
  SimRng &rng = fw.install_rng();
  // This status holds for each request, so both the raw and the default algorithm fail and the
  // variable is the sole source left.
  rng.status = EFI_UNSUPPORTED;
  fw.put_variable(u"RandomSeed", kSeedGuid,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  std::vector<uint8_t>(16, 0x77));
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  auto *t = static_cast<SeedTable *>(fw.find_config_table(kSeedGuid));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, 16u);  // the RNG kept failing
  EXPECT_EQ(t->seed[0], 0x77);
  // The variable is gone after use, so the same seed cannot be handed out again at the next boot.
  EXPECT_EQ(fw.variable(u"RandomSeed", kSeedGuid), nullptr);
  ASSERT_EQ(rng.algorithms_requested.size(), 2u);
  EXPECT_EQ(rng.algorithms_requested[1], EFI_GUID{});
}

TEST_F(StubFirmware, AVariableThatCannotBeDeletedAddsNothing) {
  fw.install_rng().pattern = {0x22};
  fw.put_variable(u"RandomSeed", kSeedGuid,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                  std::vector<uint8_t>(16, 0x77));
  // A seed that cannot be deleted would return on every boot, so its bytes must not count: the
  // size stays at the RNG's 32.
  fw.set_variable_read_only(u"RandomSeed", kSeedGuid);
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  auto *t = static_cast<SeedTable *>(fw.find_config_table(kSeedGuid));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, 32u);
  // These positions lie past the declared size, where the variable's 16 bytes would have followed
  // the RNG's 32.
  for (int i = 32; i < 48; i++) EXPECT_EQ(t->seed[i], 0) << i;  // wiped, not handed on
}

TEST_F(StubFirmware, AnOversizedEarlierTableIsNeitherMergedNorFreed) {
  fw.install_rng().pattern = {0x33};
  // A table of 513 bytes is treated as too large to take over. The new one holds just the 32 fresh
  // bytes, and the old block stays allocated with its content unchanged.
  SeedTable *earlier = install_earlier_table(fw, 513, 0x5A);
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  auto *t = static_cast<SeedTable *>(fw.find_config_table(kSeedGuid));
  EXPECT_EQ(t->size, 32u);
  EXPECT_TRUE(fw.is_pool(earlier));
  EXPECT_EQ(earlier->seed[0], 0x5A);
}

TEST_F(StubFirmware, RandomPlacementTakesTheSlotTheValuePicks) {
  // 64 MiB at 2 MiB alignment from 16 MiB: 25 slots in the first range (16 to
  // 64 MiB), then 416 in the second; the private map is freed every time.
  size_t pool = fw.pool_in_use();
  uint64_t out = 0;
  ASSERT_EQ(random_aligned_alloc(0x4000000, M2, &out, 0, EfiLoaderCode, 0x1000000, ~0ull),
            EFI_SUCCESS);
  EXPECT_EQ(out, 0x1000000u);
  // The slot is computed first and then requested by its exact address, which the recorder grants
  // without real memory.
  EXPECT_EQ(Recorder::pages_requests.back().first, uint32_t(AllocateAddress));
  EXPECT_EQ(Recorder::page_counts.back(), 0x4000000 / P);
  ASSERT_EQ(random_aligned_alloc(0x4000000, M2, &out, 0xFFFFFFFF, EfiLoaderCode, 0x1000000, ~0ull),
            EFI_SUCCESS);
  // 25 + 416 = 441 slots, so the highest value picks index 440, which ends exactly at 1 GiB.
  EXPECT_EQ(out, 0x40000000u - 0x4000000);  // the last slot
  // 1 GiB is larger than either usable range, so there is no slot to pick.
  EXPECT_EQ(random_aligned_alloc(0x40000000, M2, &out, 0, EfiLoaderCode, 0x1000000, ~0ull),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.pool_in_use(), pool);
}

// ---- load options ----------------------------------------------------------------

TEST_F(StubFirmware, LoadOptionsBecomeThePoolCommandLine) {
  fw.set_load_options(u"root=/dev/vda console=ttyS0");
  char *line = load_options_to_cmdline(fw.loaded_image());
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/vda console=ttyS0");
  EXPECT_EQ(fw.pool_type(line), EfiLoaderData);

  // An odd size drops the last byte: "ab" plus half a unit.
  fw.set_load_options_raw({'a', 0, 'b', 0, 'c'});
  // The size is in bytes while the text is in 16-bit units, so five bytes hold two whole
  // characters.
  EXPECT_STREQ(load_options_to_cmdline(fw.loaded_image()), "ab");

  // Nothing at all, and a null pointer that claims a size: both empty.
  fw.set_load_options_raw({});
  EXPECT_STREQ(load_options_to_cmdline(fw.loaded_image()), "");
  fw.loaded_image()->LoadOptions = nullptr;
  fw.loaded_image()->LoadOptionsSize = 64;
  EXPECT_STREQ(load_options_to_cmdline(fw.loaded_image()), "");

  fw.set_load_options(u"x");
  fw.faults.fail_pool_at = fw.pool_calls() + 1;
  // Null is kept for the failed allocation, so a caller can tell it from an empty command line.
  EXPECT_EQ(load_options_to_cmdline(fw.loaded_image()), nullptr);
}

TEST_F(StubFirmware, TooLongLoadOptionsAreCutWithOneError) {
  std::u16string text = u"abc " + std::u16string(2100, u'x');
  fw.set_load_options(text);
  char *line = load_options_to_cmdline(fw.loaded_image());
  ASSERT_NE(line, nullptr);
  // The cut goes back to the blank before the overlong word, so no half option is passed on; "abc"
  // is the 3 bytes the message names.
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(console(), "EFI stub: ERROR: Command line is too long: truncated to 3 bytes\r\n");
}

// An EFI_LOAD_OPTION as faulty firmware hands it over: ACTIVE, Description
// "B", a file node and the end node, then "quiet nokaslr" as OptionalData.
std::vector<uint8_t> wrapped_load_option() {
  std::vector<uint8_t> rec = {1,    0,    0,    0,   12, 0, 'B', 0,    0,    0,    0x04,
                              0x04, 0x08, 0x00, 'a', 0,  0, 0,   0x7F, 0xFF, 0x04, 0x00};
  // Each UTF-16 unit goes in low byte first, as the firmware stores it.
  for (char16_t c : std::u16string(u"quiet nokaslr")) {
    rec.push_back(uint8_t(c));
    rec.push_back(uint8_t(c >> 8));
  }
  return rec;
}

TEST_F(StubFirmware, AWrappedLoadOptionIsUnwrappedWithTwoWarningsOnce) {
  fw.set_load_options_raw(wrapped_load_option());
  EXPECT_STREQ(load_options_to_cmdline(fw.loaded_image()), "quiet nokaslr");
  // The second call unwraps the record again but adds no further warnings; the text compared below
  // holds each of them once.
  EXPECT_STREQ(load_options_to_cmdline(fw.loaded_image()), "quiet nokaslr");
  EXPECT_EQ(console(),
            "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
            "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
}

// The measurement sees the load options as the firmware gave them, wrapper
// and all: one tagged PCR 9 event over the whole record.
TEST_F(StubFirmware, WrappedLoadOptionsAreMeasuredWhole) {
  std::vector<uint8_t> rec = wrapped_load_option();
  fw.set_load_options_raw(rec);
  SimTcg2 &tpm = fw.install_tcg2();
  EXPECT_STREQ(load_options_to_cmdline(fw.loaded_image()), "quiet nokaslr");
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].flags, 0u);
  EXPECT_EQ(tpm.events[0].index, 9u);
  EXPECT_EQ(tpm.events[0].event_type, 6u) << "EV_EVENT_TAG";
  // The event covers the record as it was set, while the command line above already comes from the
  // part inside it.
  EXPECT_EQ(tpm.events[0].data, rec);
  // taggedEventID, taggedEventDataSize, the description with its NUL.
  const char tag[] = "\xED\x22\x3B\x8F\x1A\x00\x00\x00LOADED_IMAGE::LoadOptions";
  // sizeof includes the literal's terminating NUL, which is part of the event data.
  EXPECT_EQ(tpm.events[0].event_data, std::vector<uint8_t>(tag, tag + sizeof tag));
}

// ---- 32-bit firmware ----------------------------------------------------------------

// The simulated 32-bit firmware's system table and boot services, whose
// members are numbered functions; its recorder sees the argument words.
TEST(ThirtyTwoBitFirmware, CallsUseThe32BitLayoutAndWords) {
  SimFirmware32 fw32;
  fw32.on(SIM32_BS(FreePages), [](const uint32_t *) { return 0u; });
  std::vector<uint64_t> max_addresses;  // what each AllocatePages found in its address
  // The fourth word is the 32-bit address of a 64-bit in/out value; reading it here shows the
  // limit the stub asked for.
  fw32.on(SIM32_BS(AllocatePages), [&](const uint32_t *w) {
    max_addresses.push_back(*SimFirmware32::at<uint64_t>(w[3]));
    return 0u;
  });
  // FreePool "fails": widened on the way back.
  fw32.on(SIM32_BS(FreePool), [](const uint32_t *) { return 0x80000005u; });
  const std::vector<SimFirmware32::Call> &calls = fw32.calls;
  flow_support::reset();
  // Routes the stub's 32-bit calls to the simulation, with the function number and the argument
  // words.
  flow_support::firmware32 = [&](uint32_t fn, const uint32_t *w) { return fw32.call(fn, w); };
  // Set before efi_call_init, which gets the 32-bit system table and has to read it in that
  // layout.
  firmware_is_64bit = 0;
  efi_call_init(fw32.system_table());
  EXPECT_EQ(firmware_address_limit(), 0xFFFFFFFFu);

  // A 64-bit address takes two words, low half first, so the page count moves to the third word.
  free_pages_range(4097, 0x12345000);  // FreePages(address as two words, pages)
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, SIM32_BS(FreePages));
  EXPECT_EQ(calls[0].words[0], 0x12345000u);
  EXPECT_EQ(calls[0].words[1], 0u);
  EXPECT_EQ(calls[0].words[2], 2u);

  // AllocatePages(MaxAddress, LoaderData, 2, &address): no limit means 4 GiB - 1
  // here, and the initrd's 2 GiB - 1 is passed as it is.
  fw32.run_on_low_stack([] {
    // The firmware gets the address of this variable as one 32-bit word, so it has to live on a
    // stack in low memory.
    uint64_t out = 0;
    allocate_pages_below(8192, &out, ~0ull);
    allocate_pages_below(8192, &out, 0x7FFFFFFF);
  });
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].function, SIM32_BS(AllocatePages));
  EXPECT_EQ(calls[1].words[0], uint32_t(AllocateMaxAddress));
  EXPECT_EQ(calls[1].words[1], uint32_t(EfiLoaderData));
  EXPECT_EQ(calls[1].words[2], 2u);
  // The all-ones limit is cut to the last byte that 32-bit firmware can address; the smaller limit
  // passes unchanged.
  EXPECT_EQ(max_addresses, (std::vector<uint64_t>{0xFFFFFFFF, 0x7FFFFFFF}));

  // The handler does not look at the pointer, so the address of a local variable will do.
  int dummy;
  void *p = &dummy;
  free_pool_ref(&p);
  EXPECT_EQ(calls.back().function, SIM32_BS(FreePool));

  memory_map_snapshot map{};
  map.desc_size = 48;
  map.desc_version = 1;
  // 480 / 48 stands for ten descriptors, none of which are present, since the callback is checked
  // here for the signature alone.
  map.map_size = 480;
  boot_params bp{};
  exit_boot_context ctx = {uint64_t(uintptr_t(&bp)), uint64_t(uintptr_t(&bp.efi_info))};
  fill_efi_info_from_map(&map, &ctx);
  EXPECT_EQ(uint32_t(bp.efi_info.efi_loader_signature), EFI32_LOADER_SIGNATURE);
  // This test has no fixture to reset the global, and later tests expect 64-bit firmware.
  firmware_is_64bit = 1;
  flow_support::reset();
}

// ---- the main flow ----------------------------------------------------------------------

class StubFlow : public StubFirmware {
 protected:
  // A null bp takes the road where the stub builds its own block; a non-null one is the handover
  // road. If the flow ends in Exit, the test is marked as failed and an empty result returned, so
  // callers check bp before they follow it.
  flow_jumped run_to_jump(boot_params *bp = nullptr) {
    try {
      efi_stub_entry(fw.image_handle(), fw.system_table(), bp);
    } catch (const flow_jumped &j) {
      return j;
    } catch (const exit_called &e) {
      ADD_FAILURE() << "the flow ended in Exit(0x" << std::hex << e.status << "): " << console();
      return {};
    }
    ADD_FAILURE() << "the flow did not reach the jump";
    return {};
  }
  // Catches Exit alone. A jump or a halt is another exception and leaves the test as a failure.
  EFI_STATUS run_to_exit(boot_params *bp = nullptr) {
    try {
      efi_stub_entry(fw.image_handle(), fw.system_table(), bp);
    } catch (const exit_called &e) {
      return e.status;
    }
    ADD_FAILURE() << "the flow did not call Exit";
    return EFI_SUCCESS;
  }
};

TEST_F(StubFlow, NokaslrBootsAtTheFirstSlotWithTheLinkOffset) {
  fw.set_load_options(u"console=ttyS0 nokaslr");
  flow_jumped j = run_to_jump();
  ASSERT_NE(j.bp, nullptr);
  boot_params *bp = j.bp;
  EXPECT_EQ(flow_support::unpack_output, 0x1000000u);
  EXPECT_EQ(flow_support::unpack_virtual_offset, 0x1000000u);
  // The unpacker's result is an offset from where the kernel was placed, so the entry is the sum
  // of both.
  EXPECT_EQ(j.entry, 0x1000000u + flow_support::unpack_result);
  EXPECT_EQ(uint64_t(bp->hdr.loadflags & KASLR_FLAG), 0);
  EXPECT_EQ(uint64_t(bp->hdr.root_flags), 1);
  EXPECT_EQ(uint64_t(bp->hdr.vid_mode), 0xFFFF);
  EXPECT_EQ(uint64_t(bp->hdr.type_of_loader), 0x21);
  EXPECT_EQ(uint64_t(bp->hdr.initrd_addr_max), 0x7FFFFFFFu);
  // The command line's address is split over two 32-bit fields and has to be joined before it can
  // be read.
  EXPECT_STREQ(reinterpret_cast<const char *>(
                   uintptr_t(boot_params_join(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr))),
               "console=ttyS0 nokaslr");
  // The simulated firmware has no "SecureBoot" variable: disabled.
  EXPECT_EQ(uint64_t(bp->secure_boot), BOOT_SECURE_BOOT_DISABLED);
  EXPECT_EQ(uint64_t(bp->efi_info.efi_loader_signature), EFI64_LOADER_SIGNATURE);
  EXPECT_EQ(uint64_t(bp->alt_mem_k), 0x8000u);
  EXPECT_EQ(uint64_t(bp->e820_entries), 4);
  EXPECT_EQ(uint64_t(bp->e820_table[1].type), 1u);
  EXPECT_EQ(boot_params_pointer, bp);
  EXPECT_TRUE(fw.exited_boot_services());
  // Once boot services are gone, a single call into them would be an error.
  EXPECT_EQ(fw.calls_after_exit(), 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(StubFlow, RandomisationMovesBothOffsetsAndSetsTheFlag) {
  // A fixed pattern, with the support code's entropy at zero, makes the run repeatable. The checks
  // ask that both offsets leave the default of 16 MiB and stay multiples of 2 MiB.
  fw.install_rng().pattern = {0, 0, 0, 0x80, 0, 0, 0, 0x80};
  flow_support::entropy = 0;
  flow_jumped j = run_to_jump();
  EXPECT_NE(uint64_t(j.bp->hdr.loadflags & KASLR_FLAG), 0);
  EXPECT_NE(flow_support::unpack_virtual_offset, 0x1000000u);
  EXPECT_EQ(flow_support::unpack_virtual_offset % M2, 0u);
  EXPECT_NE(flow_support::unpack_output, 0x1000000u);
  EXPECT_EQ(flow_support::unpack_output % M2, 0u);
}

TEST_F(StubFlow, OldAmiFirmwareKeepsTheFirstSlotButNotTheVirtualOffset) {
  static char16_t ami[] = u"American Megatrends";
  fw.install_rng().pattern = {0, 0, 0, 0x80, 0, 0, 0, 0x80};
  fw.system_table()->FirmwareVendor = ami;
  // The first revision is the last one treated as old, the second the first one that is not.
  for (uint32_t revision : {0x20000u, 0x20001u}) {
    SCOPED_TRACE(revision);
    fw.system_table()->Hdr.Revision = revision;
    // Both the simulation and the stub remember the exit, so both are set back before the flow
    // runs again.
    fw.exited_ = false;
    exit_boot_services_called = false;
    // The message looked for is a debug message, which the fixture's level of 5 need not show.
    efi_stub_log_level = 10;
    flow_support::console.clear();
    fw.con_out.clear_record();
    flow_jumped j = run_to_jump();
    EXPECT_NE(uint64_t(j.bp->hdr.loadflags & KASLR_FLAG), 0);
    EXPECT_NE(flow_support::unpack_virtual_offset, 0x1000000u);
    bool old = revision == 0x20000;
    // With old firmware the physical address stays at the first slot; with the newer revision it
    // has to move. The virtual offset moves in both.
    EXPECT_EQ(flow_support::unpack_output == 0x1000000u, old);
    EXPECT_EQ(console().find("DEBUG: AMI firmware v2.0 or older detected") != std::string::npos,
              old);
  }
}

TEST_F(StubFlow, AMemoryOptionTurnsOffOnlyThePhysicalPart) {
  fw.install_rng().pattern = {0, 0, 0, 0x80, 0, 0, 0, 0x80};
  fw.set_load_options(u"quiet memmap=1G$4G efi=debug");
  flow_jumped j = run_to_jump();
  EXPECT_EQ(flow_support::unpack_output, 0x1000000u);
  // The flag stays set because the virtual offset is still randomised although the physical
  // address is fixed.
  EXPECT_NE(uint64_t(j.bp->hdr.loadflags & KASLR_FLAG), 0);
  EXPECT_NE(
      console().find("memmap= detected on the kernel command line - disabling physical KASLR"),
      std::string::npos);
}

TEST_F(StubFlow, HandoverRoadUsesTheLoadersBlock) {
  static char line[] = "nokaslr mem_encrypt=on";
  boot_params bp{};
  bp.hdr.cmd_line_ptr = uint32_t(uintptr_t(line));
  bp.ext_cmd_line_ptr = uint32_t(uint64_t(uintptr_t(line)) >> 32);
  bp.hdr.ramdisk_image = 0x3000000;
  bp.hdr.ramdisk_size = 0x1000;
  // The simulated firmware has no "SecureBoot" variable and would give disabled, so finding
  // enabled at the end shows that the loader's value was kept.
  bp.secure_boot = BOOT_SECURE_BOOT_ENABLED;
  fw.set_load_options(u"noinitrd");  // never read on this road
  flow_jumped j = run_to_jump(&bp);
  EXPECT_EQ(j.bp, &bp);
  // On this road the loaded image is not looked up, so its load options cannot add "noinitrd".
  EXPECT_EQ(stub_loaded_image, nullptr);
  EXPECT_EQ(stub_flag_noinitrd, 0);
  // "mem_encrypt=on" from the loader's command line arrives as a bit in the header, which shows
  // that this line was parsed.
  EXPECT_NE(uint64_t(bp.hdr.xloadflags & XLF_MEM_ENCRYPTION), 0);
  EXPECT_EQ(uint64_t(bp.hdr.ramdisk_image), 0x3000000u);
  EXPECT_EQ(uint64_t(bp.secure_boot), BOOT_SECURE_BOOT_ENABLED);
  EXPECT_EQ(boot_params_join(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr), uint64_t(uintptr_t(line)));
}

// The initrd's pages: a loader's LoadFile2 initrd may lie anywhere (the hard
// limit, all ones); "initrd=" files go below initrd_addr_max (2 GiB - 1 on
// this road) and below the hard limit only when low memory is short.
struct InitrdRoad {
  const char *name;
  bool load_file2, low_memory_short;
  std::vector<uint64_t> limits;  // the MaxAddress of each initrd page request
};
// Lets the test framework print the road's name in messages instead of the raw bytes of the
// structure.
void PrintTo(const InitrdRoad &road, std::ostream *os) { *os << road.name; }
class StubFlowInitrd : public StubFlow, public ::testing::WithParamInterface<InitrdRoad> {};

TEST_P(StubFlowInitrd, PagesAskForTheLimitsOfTheRoad) {
  const InitrdRoad &road = GetParam();
  // The page count serves as a fingerprint for finding the initrd's requests among the others, and
  // the 100 missing bytes make the size differ from a whole number of pages.
  constexpr uint64_t INITRD_PAGES = 19, INITRD_BYTES = INITRD_PAGES * P - 100;
  std::vector<uint8_t> data(INITRD_BYTES, 0x3C);
  SimVolume &esp = fw.add_volume(SimDevicePath().pci(1, 0).bytes());
  fw.set_image_path(esp, u"\\EFI\\BOOT\\BOOTX64.EFI");
  // "initrd=" is given on each road. On the LoadFile2 road no such file exists on the volume, so
  // the data has to come from the loader's protocol.
  fw.set_load_options(u"nokaslr initrd=initrd.img");
  if (road.load_file2) {
    const uint8_t *path = reinterpret_cast<const uint8_t *>(&initrd_media_device_path);
    fw.install_load_file2({path, path + sizeof initrd_media_device_path}, data);
  } else {
    esp.add_file(u"\\initrd.img", data);
  }
  // Requests limited to 2 GiB - 1 now fail, which forces the second try with the hard limit.
  if (road.low_memory_short) Recorder::short_below = 0x80000000;
  flow_jumped j = run_to_jump();
  ASSERT_NE(j.bp, nullptr);
  std::vector<uint64_t> limits;
  for (size_t i = 0; i < Recorder::pages_requests.size(); i++)
    if (Recorder::page_counts[i] == INITRD_PAGES) {
      EXPECT_EQ(Recorder::pages_requests[i].first, uint32_t(AllocateMaxAddress));
      limits.push_back(Recorder::pages_requests[i].second);
    }
  // Compares the order as well: the low limit has to be tried first and the hard limit after it.
  EXPECT_EQ(limits, road.limits);
  uint64_t base = boot_params_join(j.bp->hdr.ramdisk_image, j.bp->ext_ramdisk_image);
  EXPECT_EQ(boot_params_join(j.bp->hdr.ramdisk_size, j.bp->ext_ramdisk_size), INITRD_BYTES);
  EXPECT_TRUE(fw.is_pages(base, INITRD_PAGES));
  // The last byte shows that the data was copied right to its end.
  EXPECT_EQ(*reinterpret_cast<const uint8_t *>(uintptr_t(base + INITRD_BYTES - 1)), 0x3C);
}

// The third road lists two limits because its first request is refused. The names become part of
// the test names, so they may hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Roads, StubFlowInitrd,
    ::testing::Values(InitrdRoad{"LoadFile2", true, false, {~0ull}},
                      InitrdRoad{"FileBelow2GiB", false, false, {0x7FFFFFFF}},
                      InitrdRoad{"FileWithLowMemoryShort", false, true, {0x7FFFFFFF, ~0ull}}),
    [](const ::testing::TestParamInfo<InitrdRoad> &info) { return std::string(info.param.name); });

TEST_F(StubFlow, FailuresBeforeTheExitReportAndCallExit) {
  // A bad signature: nothing allocated, no message.
  fw.system_table()->Hdr.Signature = 0;
  EXPECT_EQ(run_to_exit(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Recorder::pools.empty());
  EXPECT_TRUE(Recorder::pages_requests.empty());
  fw.system_table()->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;

  // The kernel proper does not unpack: its pages go back, EFI_LOAD_ERROR.
  fw.set_load_options(u"nokaslr");
  // A message here makes the simulated unpacking fail, and its text has to turn up in the warning.
  flow_support::unpack_message = "ZSTD-compressed data is corrupt";
  EXPECT_EQ(run_to_exit(), EFI_LOAD_ERROR);
  EXPECT_EQ(console(),
            "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\r\n"
            "EFI stub: ERROR: Failed to decompress kernel\r\n"
            "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
  ASSERT_FALSE(Recorder::frees.empty());
  EXPECT_EQ(Recorder::frees.back().first, 0x1000000u);
  // The whole area reserved for unpacking goes back: 0x4400000 bytes are 0x4400 pages.
  EXPECT_EQ(Recorder::frees.back().second, 0x4400000u / P);

  // No room for the command line: the block page is freed again.
  flow_support::reset();
  // Drops the pages freed by the previous failure, so the count below belongs to this run.
  Recorder::frees.clear();
  // The next pool request is the one for the command line. By then the block page is allocated,
  // and it is the one page that has to be freed.
  fw.faults.fail_pool_at = fw.pool_calls() + 1;
  EXPECT_EQ(run_to_exit(), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Recorder::frees.size(), 1u);
  EXPECT_EQ(Recorder::frees[0].second, 1u);
}

TEST_F(StubFlow, AFailureAfterTheFirstExitCallHaltsWithoutTheFirmware) {
  fw.set_load_options(u"nokaslr");
  fw.faults.map_changes_before_exit = 2;
  // Called directly, because neither helper catches flow_halted.
  EXPECT_THROW(efi_stub_entry(fw.image_handle(), fw.system_table(), nullptr), flow_halted);
  auto first = std::find(Recorder::calls.begin(), Recorder::calls.end(), "ExitBootServices");
  ASSERT_NE(first, Recorder::calls.end());
  // Neither Exit nor a free follows the second refusal: after the first ExitBootServices the stub
  // may ask for the map and try again, nothing more.
  EXPECT_EQ(std::vector<std::string>(first, Recorder::calls.end()),
            (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
  EXPECT_EQ(console(), "");  // not even the failure message
}

}  // namespace
