// The EFI road's unaccepted-memory table on the simulated firmware: built from
// the pre-exit map or taken from the firmware, its failures, the recording of
// each unaccepted range (bits for whole units, acceptance of the rest), and
// the whole exit from boot services with unaccepted memory in the map.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/velmorn-guids.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/exit.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"
#include "kernel-image/efi-stub/unaccepted-memory.h"
#include "tests/unit/efi_stub_flow_support.h"
#include "tests/unit/sim/sim.h"

namespace {
// Ranges passed to accept_memory_range, in call order. It keeps growing across calls, so tests
// clear it before they compare.
std::vector<std::pair<uint64_t, uint64_t>> accepted;
}
// Takes the place of real acceptance: it only records the half-open range. It stands outside the
// unnamed namespace because a function in there would have internal linkage and the stub's code
// could not link to it.
extern "C" void accept_memory_range(uint64_t start, uint64_t end) {
  accepted.push_back({start, end});
}

namespace {

constexpr uint64_t P = 4096, M = 0x100000, M2 = 0x200000, G = 0x40000000;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Sizes are given in bytes and divided down to pages, so they must be multiples of 4096. The tests
// pass type 15 for unaccepted memory.
EFI_MEMORY_DESCRIPTOR desc(uint32_t type, uint64_t start, uint64_t bytes) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = bytes / P;
  return d;
}

// A snapshot of the given descriptors at the firmware's 48-byte stride.
std::vector<uint8_t> snapshot(const std::vector<EFI_MEMORY_DESCRIPTOR> &descs) {
  // The stride is larger than the descriptor structure, leaving zeroed padding after each entry.
  // Code that steps by sizeof instead of desc_size would misread every entry after the first.
  std::vector<uint8_t> b(sizeof(memory_map_snapshot) + descs.size() * 48);
  auto *m = reinterpret_cast<memory_map_snapshot *>(b.data());
  m->desc_size = 48;
  m->map_size = descs.size() * 48;
  for (size_t i = 0; i < descs.size(); i++)
    std::memcpy(m->descriptors + i * 48, &descs[i], sizeof descs[i]);
  return b;
}

// Lists the numbers of the set bits, lowest bit of each byte first: unit 10 is bit 2 of byte 1.
std::vector<uint64_t> set_bits(const unaccepted_memory_table *t) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < t->bitmap_size * 8; i++)
    if ((t->bitmap[i / 8] >> (i % 8)) & 1) v.push_back(i);
  return v;
}
// Both ends are included, unlike std::iota's range: iota(1, 3) is {1, 2, 3}.
std::vector<uint64_t> iota(uint64_t first, uint64_t last) {
  std::vector<uint64_t> v;
  for (uint64_t i = first; i <= last; i++) v.push_back(i);
  return v;
}

class Unaccepted : public ::testing::Test {
 protected:
  SimFirmware fw;
  // Tests also call this between cases to reset the stub's globals. The firmware object survives
  // such a call with its faults and configuration tables, so a case must undo those itself.
  void SetUp() override {
    fw.memory_map_include_allocations = false;
    stub_system_table = fw.system_table();
    efi_call_init(fw.system_table());
    flow_support::reset();
    exit_boot_services_called = false;
    efi_stub_log_level = 5;
    unaccepted_table = nullptr;
    accepted.clear();
  }
  // The pointer may refer to a test's stack buffer or to memory owned by fw, neither of which
  // outlives the test.
  void TearDown() override { unaccepted_table = nullptr; }
  // Joins the firmware console and the flow support's own text, so a message is found whichever of
  // the two received it.
  std::string console() { return fw.con_out.text_utf8() + flow_support::console; }
  // The snapshot is gone once this returns, so the installed table cannot rely on pointers into
  // it.
  EFI_STATUS install(const std::vector<EFI_MEMORY_DESCRIPTOR> &descs) {
    auto map = snapshot(descs);
    return install_unaccepted_table(descs.size(),
                                    reinterpret_cast<memory_map_snapshot *>(map.data()));
  }
};

// ---- building and reusing the table -----------------------------------------------

TEST_F(Unaccepted, TheTableSpansTheUnacceptedMemoryOfThePreExitMap) {
  struct Case {
    const char *name;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    // One bit covers 2 MiB, so 2 GiB needs 1024 bits, or 128 bytes. A single unit still takes a
    // whole byte.
    uint64_t base, bitmap_size;
  } cases[] = {
      {"2 GiB at 4 GiB",
       {desc(EfiConventionalMemory, 0, 640 * 1024), desc(15, 4 * G, 2 * G)},
       4 * G,
       128},
      {"unaligned ends round outwards",
       {desc(15, 3 * M, 4 * M), desc(EfiConventionalMemory, 8 * M, 8 * M),
        desc(15, 20 * M, 1 * M + P)},
       2 * M,
       2},  // [2 MiB, 22 MiB): 10 units, 2 bytes
      {"one unit", {desc(15, 6 * M2, M2)}, 6 * M2, 1},
  };
  for (const auto &c : cases) {
    SetUp();
    size_t tables = fw.config_table_count();
    ASSERT_EQ(install(c.map), EFI_SUCCESS) << c.name;
    auto *t =
        static_cast<unaccepted_memory_table *>(fw.find_config_table(UNACCEPTED_MEMORY_TABLE_GUID));
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t, unaccepted_table) << c.name;
    // Exactly one entry is added to the configuration tables, which also shows that the previous
    // case removed its own.
    EXPECT_EQ(fw.config_table_count(), tables + 1) << c.name;
    EXPECT_EQ(fw.pool_type(t), EfiACPIReclaimMemory) << c.name;
    // 0x18 is the size of the fixed fields before the bitmap.
    EXPECT_EQ(fw.pool_size(t), 0x18 + c.bitmap_size) << c.name;
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->unit_size, M2);
    EXPECT_EQ(t->phys_base, c.base) << c.name;
    EXPECT_EQ(t->bitmap_size, c.bitmap_size) << c.name;
    EXPECT_TRUE(set_bits(t).empty())
        << c.name << ": the pool arrives poisoned, the bitmap must be zeroed";
    // Installing NULL for a GUID removes its entry. Left in place, the table would be taken for
    // the firmware's own by the next case and used as it is.
    fw.boot_services()->InstallConfigurationTable(
        const_cast<EFI_GUID *>(&UNACCEPTED_MEMORY_TABLE_GUID), nullptr);
  }
}

TEST_F(Unaccepted, NoUnacceptedMemoryBuildsNoTable) {
  unsigned pools = fw.pool_calls();
  EXPECT_EQ(
      install({desc(EfiConventionalMemory, 0, 64 * M), desc(EfiACPIReclaimMemory, 64 * M, M)}),
      EFI_SUCCESS);
  EXPECT_EQ(unaccepted_table, nullptr);
  // The pool counter shows that nothing was even allocated, not merely that nothing was published.
  EXPECT_EQ(fw.pool_calls(), pools);
  EXPECT_EQ(fw.find_config_table(UNACCEPTED_MEMORY_TABLE_GUID), nullptr);
}

TEST_F(Unaccepted, AFirmwareTableIsUsedAsItIsOrRefused) {
  struct Case {
    uint32_t version, unit;
    EFI_STATUS status;
    const char *message;
  } cases[] = {
      {1, 4 * M2, EFI_SUCCESS, nullptr},
      {2, M2, EFI_UNSUPPORTED, "ERROR: Unknown version of unaccepted memory table\r\n"},
      {1, 0, EFI_UNSUPPORTED, "ERROR: Invalid unaccepted memory table\r\n"},
  };
  for (const auto &c : cases) {
    SetUp();
    // Fixed fields plus 4 bitmap bytes. The alignment is needed because the buffer is accessed
    // through a structure with 64-bit fields.
    alignas(8) uint8_t bytes[0x18 + 4] = {};
    auto *fw_table = reinterpret_cast<unaccepted_memory_table *>(bytes);
    *fw_table = {c.version, c.unit, 8 * M2, 4};
    fw.append_config_table(UNACCEPTED_MEMORY_TABLE_GUID, fw_table);
    unsigned pools = fw.pool_calls();
    // The map describes memory at 4 GiB, yet an existing table keeps its base of 16 MiB: it is
    // neither rebuilt nor resized to fit the map.
    EXPECT_EQ(install({desc(15, 4 * G, 2 * G)}), c.status) << c.version;
    EXPECT_EQ(fw.pool_calls(), pools) << "nothing built";
    EXPECT_EQ(unaccepted_table, c.status == EFI_SUCCESS ? fw_table : nullptr);
    if (c.message)
      EXPECT_NE(console().find(c.message), std::string::npos) << "[" << console() << "]";
    if (c.status == EFI_SUCCESS) {
      // Its own base (16 MiB) and unit (8 MiB): [24 MiB, 41 MiB) sets units 1 and 2
      // and accepts the unaligned last MiB.
      defer_unaccepted_range(8 * M2 + 4 * M2, 8 * M2 + 12 * M2 + M);
      // Bits count from the table's base in its own units: (24 - 16) / 8 = 1 is the first, and (40
      // - 16) / 8 = 3 is the end, not included.
      EXPECT_EQ(set_bits(fw_table), (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(accepted, (Ranges{{8 * M2 + 12 * M2, 8 * M2 + 12 * M2 + M}}));
    }
    // The entry points at this pass's stack buffer, so it has to go before the buffer does and
    // before the next pass looks the GUID up.
    fw.boot_services()->InstallConfigurationTable(
        const_cast<EFI_GUID *>(&UNACCEPTED_MEMORY_TABLE_GUID), nullptr);
  }
}

TEST_F(Unaccepted, AllocationAndInstallationFailuresAreReported) {
  {
    fw.faults.fail_pool_at = fw.pool_calls() + 1;
    EXPECT_EQ(install({desc(15, 0, 64 * M)}), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(console().find("ERROR: Failed to allocate unaccepted memory config table\r\n"),
              std::string::npos);
    EXPECT_EQ(unaccepted_table, nullptr);
  }
  SetUp();
  // SetUp leaves the firmware's faults alone, so the pool fault is switched off here; this half
  // needs the allocation to succeed and only the installation to fail.
  fw.faults.fail_pool_at = 0;
  fw.faults.install_config_table_status = EFI_OUT_OF_RESOURCES;
  // Taken before the call, so that equality afterwards proves the table's block was released.
  size_t in_use = fw.pool_in_use();
  EXPECT_EQ(install({desc(15, 0, 64 * M)}), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(console().find("ERROR: Failed to install unaccepted memory config table!\r\n"),
            std::string::npos);
  EXPECT_EQ(fw.pool_in_use(), in_use) << "the table is freed";
  EXPECT_EQ(unaccepted_table, nullptr) << "no pointer to freed memory is left";
}

// ---- recording one range ------------------------------------------------------------

TEST_F(Unaccepted, WholeUnitsAreRecordedAndTheRestAcceptedAtOnce) {
  // The expected split follows from 2 MiB units. [1 MiB, 9 MiB) records [2 MiB, 8 MiB) as bits 1
  // to 3 and accepts both edges. A range shorter than two units (4 MiB) is accepted in full even
  // when a whole unit lies inside it, as [2 MiB, 5 MiB) does with [2 MiB, 4 MiB).
  struct Case {
    const char *name;
    uint64_t base;  // of a table of 8 bytes: 64 units, 128 MiB
    uint64_t start, end;
    std::vector<uint64_t> bits;
    Ranges accepted;
  } cases[] = {
      {"unaligned both ends", 0, 1 * M, 9 * M, iota(1, 3), {{1 * M, 2 * M}, {8 * M, 9 * M}}},
      {"3 MiB is accepted in full", 0, 2 * M, 5 * M, {}, {{2 * M, 5 * M}}},
      {"shorter than two units though holding one", 0, 1 * M, 4 * M + P, {}, {{1 * M, 4 * M + P}}},
      {"part below the table", 16 * M, 4 * M, 24 * M, iota(0, 3), {{4 * M, 16 * M}}},
      {"entirely below the table", 64 * M, 4 * M, 24 * M, {}, {{4 * M, 24 * M}}},
      {"part beyond the covered span", 0, 120 * M, 140 * M, iota(60, 63), {{128 * M, 140 * M}}},
      {"entirely beyond the covered span", 0, 200 * M, 210 * M, {}, {{200 * M, 210 * M}}},
      {"exactly the covered span", 0, 0, 128 * M, iota(0, 63), {}},
  };
  for (const auto &c : cases) {
    accepted.clear();
    alignas(8) uint8_t bytes[0x18 + 8] = {};
    auto *t = reinterpret_cast<unaccepted_memory_table *>(bytes);
    *t = {1, uint32_t(M2), c.base, 8};
    // Set directly, without the install step, so that base and span can be chosen per case.
    unaccepted_table = t;
    defer_unaccepted_range(c.start, c.end);
    EXPECT_EQ(set_bits(t), c.bits) << c.name;
    // The order counts too: the piece at the low end must be accepted before the one at the high
    // end.
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
  unaccepted_table = nullptr;
  accepted.clear();
  defer_unaccepted_range(0, 64 * M);
  EXPECT_EQ(accepted, (Ranges{{0, 64 * M}})) << "without a table everything is accepted";
}

// ---- the whole exit with unaccepted memory ---------------------------------------------

TEST_F(Unaccepted, ExitBootRecordsTheFinalMapsUnacceptedMemory) {
  fw.memory_map_base = {
      desc(EfiConventionalMemory, 0, 640 * 1024),
      desc(EfiConventionalMemory, M, 63 * M),
      desc(15, 64 * M, 3 * M),  // accepted at once
      desc(EfiACPIReclaimMemory, 67 * M, M),
      desc(EfiConventionalMemory, G, 3 * G),
      desc(15, 4 * G, 2 * G),  // 1024 units
  };
  SimMemoryAcceptance &protocol = fw.install_memory_acceptance();
  boot_params bp{};
  ASSERT_EQ(exit_boot(fw.image_handle(), &bp), EFI_SUCCESS) << console();
  EXPECT_EQ(protocol.calls, 1u);
  auto *t =
      static_cast<unaccepted_memory_table *>(fw.find_config_table(UNACCEPTED_MEMORY_TABLE_GUID));
  ASSERT_NE(t, nullptr);
  // The base comes from the lowest unaccepted descriptor, even though those 3 MiB are too short to
  // be recorded and end up accepted.
  EXPECT_EQ(t->phys_base, 64 * M);
  // A bitmap byte covers 8 units, or 16 MiB, so the span of 6080 MiB takes 380 bytes.
  EXPECT_EQ(t->bitmap_size, (6 * G - 64 * M) / (16 * M));
  // Bits 2016 to 3039, the 1024 units of the 2 GiB range; the ones before stand for the gap
  // between 64 MiB and 4 GiB and stay clear.
  std::vector<uint64_t> want = iota((4 * G - 64 * M) / M2, (6 * G - 64 * M) / M2 - 1);
  EXPECT_EQ(set_bits(t), want);
  EXPECT_EQ(accepted, (Ranges{{64 * M, 67 * M}}));
  // Unaccepted ranges become ordinary memory, merged with their neighbours.
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> e820;
  for (unsigned i = 0; i < bp.e820_entries; i++) {
    uint64_t addr = bp.e820_table[i].addr, size = bp.e820_table[i].size;  // packed
    uint32_t type = bp.e820_table[i].type;
    e820.push_back({addr, size, type});
  }
  // 63 MiB of ordinary memory and the 3 MiB accepted behind it form one 66 MiB entry. The ACPI
  // range keeps its own type and ends the merge, while 3 GiB and the 2 GiB still recorded as
  // unaccepted become one entry of 5 GiB.
  EXPECT_EQ(e820, (std::vector<std::tuple<uint64_t, uint64_t, uint32_t>>{
                      {0, 640 * 1024, 1}, {M, 66 * M, 1}, {67 * M, M, 3}, {G, 5 * G, 1}}));
}

}  // namespace
