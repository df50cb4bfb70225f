// TDX guest support and the unaccepted-memory bitmap against a fake TDX
// module: detection, port I/O as hypercalls, page acceptance with its
// fallbacks, the platform choice, the bit operations and the acceptance of
// pending units, and the boot-protocol road's table lookup.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/velmorn-guids.h"
#include "kernel-image/cc-guest/accept-memory.h"
#include "kernel-image/cc-guest/tdx.h"
#include "kernel-image/common/boot-efi.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"
#include "tests/unit/decompressor_support.h"

// ---- neighbours: SEV-SNP and the EFI readers of the boot parameter block ------

namespace {
// Answers for the functions below, set by the tests. SetUp resets only the two SNP variables; the
// efi_ ones keep their values from test to test, so a test that depends on them must set them
// itself.
bool snp_guest = false;
std::vector<std::pair<uint64_t, uint64_t>> snp_private;
int efi_kind = BOOT_EFI_64;
int efi_tables_result = 0;
uint64_t efi_table_address = 0;  // what the GUID lookup finds
EFI_GUID efi_guid_asked = {};
}  // namespace

bool is_snp_guest() { return snp_guest; }
void make_range_private(uint64_t start, uint64_t end) { snp_private.push_back({start, end}); }
extern "C" {
int boot_efi_kind(const boot_params *) { return efi_kind; }
// The address and count are arbitrary, since the lookup below ignores both. They are written even
// when the result reports a failure.
int boot_efi_config_tables(const boot_params *, uint64_t *tables, uint32_t *count) {
  *tables = 0x1000;
  *count = 3;
  return efi_tables_result;
}
uint64_t boot_efi_find_config_table(const boot_params *, uint64_t, uint32_t, EFI_GUID guid) {
  // Kept so that a test can check which table was searched for.
  efi_guid_asked = guid;
  return efi_table_address;
}
}

namespace {

constexpr uint64_t K4 = 0x1000, M2 = 0x200000, G1 = 0x40000000;

// The fake TDX module: records each TDCALL's leaf and block, answers from a
// policy.
struct FakeModule {
  // The block is copied on entry, because the module may overwrite the caller's block with its
  // outputs.
  struct Call {
    uint64_t leaf;
    tdcall_register_block in;
  };
  std::vector<Call> calls;
  uint64_t status = 0;            // TDCALL status for leaf 0
  uint64_t hypercall_status = 0;  // r10 on return
  uint64_t read_value = 0;        // r11 on return of a read
  // For example, 1u << 2 refuses only 1 GiB pages, and 7 refuses 1 GiB, 2 MiB and 4 KiB pages
  // alike.
  uint64_t refuse_levels = 0;     // bit L set: acceptance at level L fails
  // tdcall is static and gets no object, so it finds the running test's module here; SetUp stores
  // it before installing the hook.
  static inline FakeModule *current = nullptr;

  static uint64_t tdcall(uint64_t leaf, tdcall_register_block *b) {
    FakeModule &m = *current;
    // Recorded before the answer is chosen, so refused and failed calls are counted as well.
    m.calls.push_back({leaf, *b});
    if (leaf == TDCALL_MEM_PAGE_ACCEPT) {
      // The low 12 bits of RCX carry the page level and the rest the page address: 0x40000001 is
      // the 2 MiB page at 1 GiB. An acceptance answers from refuse_levels alone; status plays no
      // part and the block stays as it was.
      uint64_t level = b->rcx & 0xFFF;
      return (m.refuse_levels >> level) & 1 ? 0xC000000000000000ull : 0;
    }
    // A failing TDCALL returns without writing any output, so the caller's block keeps its inputs.
    if (m.status) return m.status;
    // Outputs in every slot, so a wrapper that stores back too much shows.
    tdcall_register_block out;
    std::memset(&out, 0x5A, sizeof out);
    out.r10 = m.hypercall_status;
    out.r11 = m.read_value;
    *b = out;
    return 0;
  }
};

struct Cpu {
  // Must be exactly 12 characters, hence the four spaces: cpuid copies 12 bytes from it whatever
  // its length.
  static inline std::string tdx_name = "IntelTDX    ";
  static inline int leaf21_reads = 0;
  static cpuid_regs cpuid(uint32_t leaf, uint32_t) {
    cpuid_regs r = {};
    if (leaf == 0x21) {
      // Counts how often the name is read, which shows whether detection ran again.
      leaf21_reads++;
      std::memcpy(&r.ebx, tdx_name.data(), 4);
      std::memcpy(&r.edx, tdx_name.data() + 4, 4);
      std::memcpy(&r.ecx, tdx_name.data() + 8, 4);
    }
    return r;
  }
};

class Tdx : public ::testing::Test {
 protected:
  FakeModule module;
  console_recorder console;
  // Also called from inside a test to start a table row afresh. It does not clear module.calls or
  // the console record.
  void SetUp() override {
    FakeModule::current = &module;
    tdx_machine_ops.tdcall = FakeModule::tdcall;
    boot_cpu_ops.cpuid = Cpu::cpuid;
    Cpu::tdx_name = "IntelTDX    ";
    Cpu::leaf21_reads = 0;
    // The platform choice is kept in globals; without this reset the first acceptance of a test
    // would use the choice made by an earlier one.
    tdx_guest = platform_checked = 0;
    snp_guest = false;
    snp_private.clear();
    unaccepted_table = nullptr;
  }
  void TearDown() override {
    // The hooks lead to a module that dies with this test, so they are removed here.
    tdx_machine_ops = {};
    boot_cpu_ops.cpuid = nullptr;
    unaccepted_table = nullptr;
  }
  std::vector<std::pair<uint64_t, uint64_t>> accept_calls() const {  // address, level
    // Splits RCX of each acceptance back into page address and level, in call order, leaving out
    // hypercalls and other leaves.
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (auto &c : module.calls)
      if (c.leaf == TDCALL_MEM_PAGE_ACCEPT) v.push_back({c.in.rcx & ~0xFFFull, c.in.rcx & 0xFFF});
    return v;
  }
};

// ---- detection and port I/O --------------------------------------------------------

TEST_F(Tdx, DetectionReplacesThePortOperationsOnlyForTheExactName) {
  for (const char *name : {"IntelTDX    ", "IntelTDX   X", "GenuineIntel"}) {
    // Detection replaces the table only on a match, so it is refilled for each name; otherwise the
    // first, matching name would leave its functions in place for the others. The second name
    // differs in its last byte only, which shows that all 12 are compared.
    port_io_table = {port_in_byte, port_out_byte, port_out_word};
    Cpu::tdx_name = name;
    detect_tdx_guest();
    bool tdx = std::string(name) == "IntelTDX    ";
    EXPECT_EQ(port_io_table.read_byte == tdx_port_in_byte, tdx) << name;
    EXPECT_EQ(port_io_table.write_byte == tdx_port_out_byte, tdx) << name;
    EXPECT_EQ(port_io_table.write_word == tdx_port_out_word, tdx) << name;
  }
}

TEST_F(Tdx, PortAccessesAreInstructionIoHypercalls) {
  module.read_value = 0x1234;
  // A byte read keeps the low 8 bits of the value returned: 0x1234 gives 0x34.
  EXPECT_EQ(tdx_port_in_byte(0x3FD), 0x34);
  tdx_port_out_byte(0xAB, 0x3F8);
  tdx_port_out_word(0xBEEF, 0x3D4);
  ASSERT_EQ(module.calls.size(), 3u);
  // Size is in bytes; direction is 0 for a read and 1 for a write. A read passes 0 as its value.
  struct Want {
    uint64_t size, direction, port, value;
  } want[] = {{1, 0, 0x3FD, 0}, {1, 1, 0x3F8, 0xAB}, {2, 1, 0x3D4, 0xBEEF}};
  for (size_t i = 0; i < 3; i++) {
    const auto &b = module.calls[i].in;
    EXPECT_EQ(module.calls[i].leaf, TDCALL_VP_VMCALL);
    EXPECT_EQ(b.rcx, 0xFFCCu);
    EXPECT_EQ(b.r10, 0u);
    EXPECT_EQ(b.r11, 30u);
    EXPECT_EQ(b.r12, want[i].size);
    EXPECT_EQ(b.r13, want[i].direction);
    EXPECT_EQ(b.r14, want[i].port);
    EXPECT_EQ(b.r15, want[i].value);
    // The registers a port access does not use must go out as zero; one OR checks all six.
    EXPECT_EQ(b.rdx | b.r8 | b.r9 | b.rbx | b.rdi | b.rsi, 0u);
  }
}

TEST_F(Tdx, AFailedHypercallReadsAllOnesAndAFailedWriteIsIgnored) {
  // Here the TDCALL itself succeeds and the failure comes back in R10, so execution goes on. The
  // 0x12 in R11 must not be taken for the byte read.
  module.hypercall_status = 1;
  module.read_value = 0x12;
  EXPECT_EQ(tdx_port_in_byte(0x3FD), 0xFF);
  tdx_port_out_byte(1, 0x3F8);  // returns
  EXPECT_EQ(module.calls.size(), 2u);
}

TEST_F(Tdx, AFailingTdcallInsideAHypercallHalts) {
  // Now the TDCALL itself fails, not the request it carries, and the wrapper stops the machine
  // instead of returning.
  module.status = 0x8000000000000000ull;
  EXPECT_TRUE(halts([] { tdx_port_out_byte(1, 0x3F8); }));
  EXPECT_NE(console.serial().find("TDVMCALL failed. TDX module bug?"), std::string::npos);
}

// The console as a trust domain has it: every port access is a hypercall. The
// stop's own output must not go back through the TDCALL that failed (that
// recursed until the stack ran out); it still reaches the screen.
TEST_F(Tdx, AFailingTdcallOnTheTdxConsoleHaltsOnceAndTheScreenShowsWhy) {
  // Static because the hook lambda captures nothing, and zeroed by assignment because a static
  // keeps its value if the test is repeated in one process.
  static int halt_count;
  halt_count = 0;
  boot_halt_hook = [] {
    halt_count++;
    // Throwing leaves the code under test at the point where the machine would stop.
    throw boot_halted{};
  };
  // SetUp has left the TDX name in place, so this routes the port operations, and with them the
  // console, through hypercalls.
  detect_tdx_guest();
  ASSERT_EQ(port_io_table.read_byte, tdx_port_in_byte);
  boot_params bp{};
  boot_params_pointer = &bp;
  // Two bytes for each of the 80 x 25 cells, the character first; the loop below therefore reads
  // every second byte and shows empty cells as spaces.
  std::vector<uint8_t> cells(2 * 80 * 25, 0);
  video_memory = cells.data();
  screen_cols = 80;
  screen_rows = 25;
  module.status = 0x8000000000000000ull;

  EXPECT_TRUE(halts([] { print_text("hello\n"); }));
  EXPECT_EQ(halt_count, 1);
  EXPECT_EQ(module.calls.size(), 1u) << "no hypercall after the failing one";
  std::string screen;
  for (size_t i = 0; i < cells.size(); i += 2) screen += cells[i] ? char(cells[i]) : ' ';
  EXPECT_NE(screen.find("TDVMCALL failed. TDX module bug?"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" -- System halted"), std::string::npos) << screen;
  boot_params_pointer = nullptr;
}

TEST_F(Tdx, WrappersLoadAndStoreOnlyTheirSlots) {
  tdcall_register_block full;
  // Fills the 13 slots with 0x100 to 0x10C, so that a value names its slot: RCX is 0x100, R11
  // 0x105, R12 0x106 and RSI 0x10C.
  for (int i = 0; i < 13; i++) reinterpret_cast<uint64_t *>(&full)[i] = 0x100 + i;

  tdcall_register_block b = full;
  // Leaf 3 is not an acceptance, so the module answers with 0x5A in every byte except those of R10
  // and R11. A slot that reads 0x5A5A... afterwards was stored back, and one that still has its
  // 0x1xx value was not.
  tdcall_simple(3, &b);
  const auto &in = module.calls.back().in;
  EXPECT_EQ(in.rcx, 0x100u);
  EXPECT_EQ(in.r11, 0x105u);
  EXPECT_EQ(in.r12 | in.r13 | in.r14 | in.r15 | in.rbx | in.rdi | in.rsi, 0u);
  EXPECT_EQ(std::memcmp(&b, &full, sizeof b), 0) << "tdcall_simple stores nothing back";

  b = full;
  tdcall_with_outputs(3, &b);
  EXPECT_EQ(b.rcx, 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_EQ(b.r9, 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_EQ(b.r12, 0x106u) << "r12 and above are not stored back";
  EXPECT_EQ(b.rsi, 0x10Cu);

  b = full;
  tdcall_all_registers(3, &b);
  EXPECT_EQ(module.calls.back().in.rsi, 0x10Cu);
  EXPECT_EQ(b.rsi, 0x5A5A5A5A5A5A5A5Aull);
}

// ---- page acceptance ----------------------------------------------------------------

TEST_F(Tdx, RangesAreAcceptedWithTheLargestPagesThatFit) {
  using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
  // A refused call counts too: 1 GiB refused once and then covered by 2 MiB pages makes 1 + 512
  // calls. With the tail at 0x1800 the first 4 KiB page is accepted, then the remaining 0x800
  // bytes fail without a call. A 2 MiB range never tries level 2, so refusing every size takes two
  // calls.
  struct Case {
    const char *name;
    uint64_t start, end, refuse_levels;
    bool ok;
    Calls calls;  // the first calls made (all of them when short)
    size_t total;
  } cases[] = {
      {"one 1 GiB page", G1, 2 * G1, 0, true, {{G1, 2}}, 1},
      {"2 MiB then 4 KiB", G1, G1 + M2 + K4, 0, true, {{G1, 1}, {G1 + M2, 0}}, 2},
      {"refused 1 GiB falls back to 2 MiB at the same start",
       G1,
       2 * G1,
       1u << 2,
       true,
       {{G1, 2}, {G1, 1}, {G1 + M2, 1}, {G1 + 2 * M2, 1}},
       1 + 512},
      {"2 MiB refused, 4 KiB pages", 0, M2, 1u << 1, true, {{0, 1}, {0, 0}, {K4, 0}}, 1 + 512},
      {"unaligned start fails at once", 0x1800, 0x4000, 0, false, {}, 0},
      {"unaligned tail fails", 0, K4 + 0x800, 0, false, {{0, 0}}, 1},
      {"every size refused", 0, M2, 7, false, {{0, 1}, {0, 0}}, 2},
      {"empty range", M2, M2, 0, true, {}, 0},
      {"inverted range", 2 * M2, M2, 0, true, {}, 0},
  };
  for (const auto &c : cases) {
    module.calls.clear();
    module.refuse_levels = c.refuse_levels;
    EXPECT_EQ(tdx_accept_range(c.start, c.end), c.ok) << c.name;
    Calls got = accept_calls();
    // The full count is checked before the list is cut to the calls a row spells out.
    EXPECT_EQ(got.size(), c.total) << c.name;
    // Cut to the shorter length, since resizing to the expected one could pad a short list with
    // {0, 0} pairs that look like calls.
    got.resize(std::min(got.size(), c.calls.size()));
    EXPECT_EQ(got, c.calls) << c.name;
  }
}

TEST_F(Tdx, ThePlatformIsChosenOnTheFirstAcceptanceAndKept) {
  accept_memory_range(0, M2);
  accept_memory_range(M2, 2 * M2);
  // One read for two acceptances: the second uses the stored choice.
  EXPECT_EQ(Cpu::leaf21_reads, 1);
  EXPECT_EQ(tdx_guest, 1);
  EXPECT_EQ(accept_calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {M2, 1}}));
  EXPECT_TRUE(snp_private.empty());
}

TEST_F(Tdx, AcceptanceFailuresStopWithTheirMessage) {
  struct Case {
    const char *name;
    const char *cpu;
    bool snp;
    uint64_t start;
    const char *message;  // null: no stop
  } cases[] = {
      {"TDX refuses", "IntelTDX    ", false, 0x1800, "TDX: Failed to accept memory"},
      {"SNP guest", "AuthenticAMD", true, 0, nullptr},
      {"neither", "AuthenticAMD", false, 0, "Cannot accept memory: unknown platform\r\n"},
  };
  for (const auto &c : cases) {
    // Clears the stored platform choice so that each row detects again. It has to come before the
    // two assignments below, because it also resets the CPU name and snp_guest.
    SetUp();
    console.writes.clear();
    Cpu::tdx_name = c.cpu;
    snp_guest = c.snp;
    // The first row starts at 0x1800, which is not on a 4 KiB boundary, so tdx_accept_range fails
    // before any TDCALL.
    bool stopped = halts([&] { accept_memory_range(c.start, c.start + M2); });
    EXPECT_EQ(stopped, c.message != nullptr) << c.name;
    if (c.message) {
      std::string out = console.serial();
      EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
      // The formatted stop drops the final line feed.
      if (std::string(c.name) == "TDX refuses")
        EXPECT_NE(out.find("memory\r\n\r\n -- System halted"), std::string::npos) << out;
    } else {
      // An SNP guest gets the whole range in one call, as start and end rather than start and
      // size.
      EXPECT_EQ(snp_private, (std::vector<std::pair<uint64_t, uint64_t>>{{0, M2}})) << c.name;
    }
  }
}

// ---- bitmap operations -------------------------------------------------------------

// A bitmap of exactly `bytes` bytes on the heap, so that the sanitizer sees
// any access beyond it.
std::unique_ptr<uint8_t[]> bitmap_of(size_t bytes, uint8_t fill) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[bytes]);
  std::memset(b.get(), fill, bytes);
  return b;
}
// Bit i is bit i % 8 of byte i / 8, so bit 64 is the lowest bit of byte 8. Reading by bytes keeps
// the check itself inside the 9-byte bitmap.
bool bit(const uint8_t *b, uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; }

TEST(UnacceptedBitmap, SetAndClearChangeExactlyTheirRun) {
  struct Case {
    // The runs probe the 64-bit word boundary: {5, 59} ends exactly at it, {63, 1} and {64, 8} lie
    // on either side, {60, 12} crosses it, and {0, 0} must change nothing.
    uint64_t first;
    uint32_t count;
  } cases[] = {{0, 0}, {3, 2}, {0, 72}, {5, 59}, {60, 12}, {63, 1}, {64, 8}, {1, 70}, {71, 1}};
  for (bool set : {true, false}) {
    for (const auto &c : cases) {
      // Starts from the opposite value, so a bit missed inside the run and a bit changed outside
      // it both show.
      auto b = bitmap_of(9, set ? 0x00 : 0xFF);  // 72 bits: the last word is partial
      if (set)
        bitmap_set_range(b.get(), c.first, c.count);
      else
        bitmap_clear_range(b.get(), c.first, c.count);
      for (uint64_t i = 0; i < 72; i++) {
        bool inside = i >= c.first && i < c.first + c.count;
        // When setting, bits inside the run must be 1 and the others 0; when clearing, it is the
        // reverse. Comparing inside with set covers both.
        EXPECT_EQ(bit(b.get(), i), inside == set)
            << "set=" << set << " run " << c.first << "+" << c.count << " bit " << i;
      }
    }
  }
}

TEST(UnacceptedBitmap, FindNextStaysInsideTheSizeAndTheBitmap) {
  auto b = bitmap_of(9, 0x00);
  // Sets bit 5 in the first word and bits 64 to 66 in the partial last one, so a search has to
  // carry on across the word boundary.
  bitmap_set_range(b.get(), 5, 1);
  bitmap_set_range(b.get(), 64, 3);
  EXPECT_EQ(find_next_set_bit(b.get(), 72, 0), 5u);
  EXPECT_EQ(find_next_set_bit(b.get(), 72, 6), 64u);
  EXPECT_EQ(find_next_set_bit(b.get(), 64, 6), 64u) << "not found: the size";
  EXPECT_EQ(find_next_set_bit(b.get(), 72, 72), 72u) << "start at the size";
  EXPECT_EQ(find_next_set_bit(b.get(), 72, 500), 72u) << "start beyond the size";
  EXPECT_EQ(find_next_clear_bit(b.get(), 72, 64), 67u);
  EXPECT_EQ(find_next_clear_bit(b.get(), 66, 64), 66u) << "clear bits beyond the size do not count";
  auto full = bitmap_of(9, 0xFF);
  EXPECT_EQ(find_next_clear_bit(full.get(), 72, 0), 72u);
  // The size need not be a multiple of 8: bits 69 to 71 share the last byte but are outside the
  // search, so the answer is 69.
  EXPECT_EQ(find_next_clear_bit(full.get(), 69, 3), 69u);
  EXPECT_EQ(find_next_set_bit(full.get(), 70, 69), 69u);
}

// ---- pending units of one range -------------------------------------------------------

struct Table {
  // Header and bitmap in one block, as the code under test expects them. The fill covers the
  // header as well, so the constructor sets the fields afterwards. Pointers from get() are valid
  // only while this object lives.
  std::vector<uint8_t> bytes;
  explicit Table(uint64_t base, uint64_t bitmap_size, uint8_t fill, uint32_t unit = M2)
      : bytes(sizeof(unaccepted_memory_table) + bitmap_size, fill) {
    get()->version = 1;
    get()->unit_size = unit;
    get()->phys_base = base;
    get()->bitmap_size = bitmap_size;
  }
  unaccepted_memory_table *get() {
    return reinterpret_cast<unaccepted_memory_table *>(bytes.data());
  }
};

TEST_F(Tdx, PendingUnitsOverlappingTheRangeAreAcceptedAndCleared) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  // Any overlap takes the whole unit: the first row asks for 3 to 5 MiB, which touches units 1 and
  // 2, so 2 to 6 MiB is accepted and 0xFF becomes 0xF9. Units count from base: with base 16 * M2,
  // a range ending at 18 * M2 takes units 0 and 1 and leaves 0xFC. A range whose end overflows
  // runs to the last unit, not back to address 0.
  struct Case {
    const char *name;
    uint64_t base;
    uint8_t bits;  // the one bitmap byte: units 0-7
    uint64_t start, size;
    Ranges accepted;
    uint8_t bits_after;
  } cases[] = {
      {"partial units at both ends", 0, 0xFF, 3 * 0x100000, 2 * 0x100000, {{M2, 3 * M2}}, 0xF9},
      {"runs of set bits",
       0,
       0b10110110,
       0,
       16 * M2,
       {{M2, 3 * M2}, {4 * M2, 6 * M2}, {7 * M2, 8 * M2}},
       0},
      {"clear units are skipped", 0, 0b00100000, 0, 8 * M2, {{5 * M2, 6 * M2}}, 0},
      {"range below the table", 16 * M2, 0xFF, 0, 16 * M2, {}, 0xFF},
      {"range starting below the table", 16 * M2, 0xFF, 0, 18 * M2, {{16 * M2, 18 * M2}}, 0xFC},
      {"range beyond the covered span", 0, 0xFF, 8 * M2, M2, {}, 0xFF},
      {"range straddling the covered end", 0, 0xFF, 7 * M2 + 1, 4 * M2, {{7 * M2, 8 * M2}}, 0x7F},
      {"empty range", 0, 0xFF, 3 * M2, 0, {}, 0xFF},
      {"range wrapping the address space", 0, 0xFF, 6 * M2, ~0ull, {{6 * M2, 8 * M2}}, 0x3F},
  };
  for (const auto &c : cases) {
    module.calls.clear();
    Table t(c.base, 1, c.bits);
    // Points into t, which lasts for this turn of the loop only; the next turn replaces the
    // pointer and TearDown clears the last one.
    unaccepted_table = t.get();
    // Presets the platform choice, so no detection runs and the acceptances go straight to the TDX
    // module.
    tdx_guest = platform_checked = 1;
    accept_pending_range(c.start, c.size);
    Ranges got;
    // Each run is one acceptance: 2 MiB pages, in order.
    uint64_t run_start = ~0ull, run_end = 0;
    for (auto &[addr, level] : accept_calls()) {
      EXPECT_EQ(level, 1u) << c.name;
      // An address other than the end of the previous page closes the current run. In the second
      // row, pages at M2 and 2 * M2 followed by one at 4 * M2 yield {M2, 3 * M2}. A run_start of
      // ~0 means that no run is open yet.
      if (addr != run_end) {
        if (run_start != ~0ull) got.push_back({run_start, run_end});
        run_start = addr;
      }
      run_end = addr + M2;
    }
    // No gap follows the last run, so it is added here; without any calls the list stays empty.
    if (run_start != ~0ull) got.push_back({run_start, run_end});
    EXPECT_EQ(got, c.accepted) << c.name;
    EXPECT_EQ(t.get()->bitmap[0], c.bits_after) << c.name;
  }
}

TEST_F(Tdx, WithoutATableNothingIsAccepted) {
  accept_pending_range(0, 1ull << 40);
  EXPECT_TRUE(module.calls.empty());
  // The platform is not even looked up, so the missing table is noticed before any acceptance
  // starts.
  EXPECT_EQ(platform_checked, 0);
}

TEST_F(Tdx, TheFirmwaresUnitSizeIsUsed) {
  Table t(0, 1, 0xFF, 4 * M2);  // 8 units of 8 MiB
  unaccepted_table = t.get();
  accept_pending_range(9 * M2, M2);  // inside unit 2: [16 MiB, 24 MiB)
  // One bit stands for 8 MiB, so the whole unit is accepted although only 2 MiB of it was asked
  // for, as four 2 MiB pages. Clearing bit 2 turns 0xFF into 0xFB.
  EXPECT_EQ(accept_calls(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                {8 * M2, 1}, {9 * M2, 1}, {10 * M2, 1}, {11 * M2, 1}}));
  EXPECT_EQ(t.get()->bitmap[0], 0xFB);
}

// ---- the boot-protocol road's table lookup ---------------------------------------------

TEST_F(Tdx, TheFirmwaresTableIsFoundThroughTheBootParameterBlock) {
  std::vector<uint8_t> memory(0x3000);
  // Maps physical 0x100000 to 0x103000 onto memory, so the table at offset 0x1000 has address
  // 0x101000, while 0x900000 falls outside and cannot be read.
  boot_phys_image = {0x100000, memory.size(), memory.data()};
  boot_params bp = {};
  boot_params_pointer = &bp;
  auto put_table = [&](uint32_t version, uint32_t unit) {
    Table t(0, 16, 0xFF, unit);
    // Set after construction, because the constructor always writes version 1.
    t.get()->version = version;
    std::memcpy(memory.data() + 0x1000, t.bytes.data(), t.bytes.size());
  };
  // A table that is absent or unreadable only means "not found", and missing configuration tables
  // add a warning. A table that is there but has another version or a zero unit size stops the
  // boot.
  struct Case {
    const char *name;
    int kind, tables_result;
    uint64_t table;
    uint32_t version, unit;
    bool found;
    const char *message;  // stop or warning
    bool stops;
  } cases[] = {
      {"version 1", BOOT_EFI_64, 0, 0x101000, 1, M2, true, nullptr, false},
      {"32-bit firmware", BOOT_EFI_32, 0, 0x101000, 1, M2, true, nullptr, false},
      {"no EFI loader", BOOT_EFI_NONE, 0, 0x101000, 1, M2, false, nullptr, false},
      {"no configuration tables", BOOT_EFI_64, -22, 0x101000, 1, M2, false,
       "EFI config table not found.", false},
      {"no unaccepted-memory table", BOOT_EFI_64, 0, 0, 1, M2, false, nullptr, false},
      {"unreadable table", BOOT_EFI_64, 0, 0x900000, 1, M2, false, nullptr, false},
      {"version 2", BOOT_EFI_64, 0, 0x101000, 2, M2, false,
       "Unknown version of unaccepted memory table", true},
      {"zero unit size", BOOT_EFI_64, 0, 0x101000, 1, 0, false, "Invalid unaccepted memory table",
       true},
  };
  for (const auto &c : cases) {
    console.writes.clear();
    // Cleared for each row, so that a pointer found by an earlier row cannot pass for this one's
    // result.
    unaccepted_table = nullptr;
    efi_kind = c.kind;
    efi_tables_result = c.tables_result;
    efi_table_address = c.table;
    put_table(c.version, c.unit);
    // Stays false when the lookup stops, since the assignment inside the lambda is then never
    // reached.
    bool found = false;
    EXPECT_EQ(halts([&] { found = find_unaccepted_table(); }), c.stops) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    // The pointer must lead to the table where it lies in memory, not to a copy.
    EXPECT_EQ(unaccepted_table == reinterpret_cast<void *>(memory.data() + 0x1000), c.found)
        << c.name;
    if (c.message) EXPECT_NE(console.serial().find(c.message), std::string::npos) << c.name;
    if (c.kind != BOOT_EFI_NONE && c.tables_result == 0)
      EXPECT_TRUE(efi_guid_equal(&efi_guid_asked, &UNACCEPTED_MEMORY_TABLE_GUID)) << c.name;
  }
  // Both globals refer to locals of this test and TearDown does not reset them.
  boot_phys_image = {};
  boot_params_pointer = nullptr;
}

}  // namespace
