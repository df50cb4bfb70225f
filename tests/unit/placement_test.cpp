// Randomised placement and boot entropy: the slot areas cut out of e820 and
// EFI maps, the memory options, huge-page reservation, the processor-feature
// record and the entropy mixer, with CPU instructions and ports faked.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel-image/boot-protocol/kaslr.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-entropy.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/unpack.h"

// ---- what the placement calls in the rest of the image ----------------------

port_io_ops port_io_table;
// Nothing here sets this, so it stays 0, and the tests expect a default memory limit of 2^46.
uint8_t five_level_paging;
// SetUp does not restore this. A test that lowers it has to put SETUP_DATA_CANONICAL_LIMIT back
// itself, or the tests after it in the same process run with its limit.
extern "C" uint64_t physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
// With a 68 MiB image these two values add up to 0x40000000, the end of the window in which the
// virtual offset is drawn: 0x3BC00000 + 0x4400000 is that same address.
const kaslr_limits kaslr_image_limits = {0x1000000, 0x3F000000};

namespace {
// Messages in the order they were raised, from both printing functions below. Loops over cases
// clear it before each run, since SetUp runs once per test and not once per case.
std::vector<std::string> warnings;
// Thrown by fatal_error in place of a halt, so that control leaves the placement at that point and
// the test can look at the message.
struct halted {
  std::string message;
};
bool honour_soft_reserve = true;
std::vector<mem_vector> fake_fixed_ranges;
// Allocations minus releases. Zero after a run means that the placement gave back each block it
// took.
int heap_blocks_live;
bool heap_exhausted;
// Pairs of success flag and value, used up front to back. An empty queue makes the fake RDRAND
// fail, which leaves the time-stamp counter as the source.
std::deque<std::pair<bool, uint64_t>> rdrand_results;
// Constant, so that the expected hash can be computed beforehand and a run without RDRAND results
// gives the same draw each time.
uint64_t tsc_value = 0x1234;
std::map<uint32_t, cpuid_regs> cpuid_table;
std::vector<uint32_t> cpuid_calls;
// Like the two variables after it, this is not reset by SetUp. The tests that run without a
// time-stamp counter set the three timer variables they rely on themselves.
int pit_commands;
std::deque<uint8_t> pit_bytes;
bool pit_absent;
}  // namespace

extern "C" void print_warning(const char *message) { warnings.push_back(message); }
// Builds one line and stores it with the plain warnings, so warned() can find it by its full text.
// A test that expects it must format the address and limit with %#llx too.
extern "C" void print_out_of_reach(const char *what, uint64_t address, uint64_t limit,
                                   const char *outcome) {
  char line[160];
  snprintf(line, sizeof line, "%s at %#llx beyond %#llx: %s", what,
           static_cast<unsigned long long>(address), static_cast<unsigned long long>(limit),
           outcome);
  warnings.push_back(line);
}
// Must not return, as its caller goes on the assumption that the machine has stopped; the
// exception keeps that promise.
extern "C" void fatal_error(const char *message) { throw halted{message}; }
extern "C" uint8_t port_in_byte(uint16_t) { return 0xFF; }
extern "C" void port_out_byte(uint8_t, uint16_t) {}
// Copies the test's ranges into the image's own array and returns how many there are. An empty
// list gives 0, which leaves the scan unclipped.
extern "C" int count_fixed_memory_ranges() {
  for (size_t i = 0; i < fake_fixed_ranges.size(); i++)
    fixed_memory_ranges[i] = fake_fixed_ranges[i];
  return static_cast<int>(fake_fixed_ranges.size());
}
// Fails on demand or for a negative size. A request for 0 bytes still gets one byte, so that null
// means failure and nothing else.
extern "C" void *heap_alloc(int32_t size) {
  if (heap_exhausted || size < 0) return nullptr;
  heap_blocks_live++;
  return malloc(size ? size : 1);
}
extern "C" void heap_release(void *block) {
  heap_blocks_live--;
  free(block);
}

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
// 68 MiB, which is 34 steps of 2 MiB or 0x4400 pages of 4 KiB. The expected slot counts below
// follow from it: a region of exactly this size holds one slot, and each further 2 MiB adds one.
constexpr uint64_t OUTPUT_SIZE = 0x4400000;

// Status and count bytes come from the same port, so the order in pit_bytes decides which is
// which: status, low byte, high byte. An absent timer or a drained queue reads as 0xFF, like a bus
// with nothing on it.
uint8_t pit_read(uint16_t port) {
  EXPECT_EQ(port, 0x40);
  if (pit_absent || pit_bytes.empty()) return 0xFF;
  uint8_t v = pit_bytes.front();
  pit_bytes.pop_front();
  return v;
}
// 0xC2 is the i8254 read-back command that latches both status and count of counter 0. Counting
// the writes tells how often the reader had to ask again.
void pit_write(uint8_t value, uint16_t port) {
  EXPECT_EQ(port, 0x43);
  EXPECT_EQ(value, 0xC2);
  pit_commands++;
}

// Logs the leaf before looking it up, so that a query for a leaf the table lacks is counted too.
// Such a leaf reads as zeros, and the subleaf is ignored.
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t) {
  cpuid_calls.push_back(leaf);
  auto it = cpuid_table.find(leaf);
  return it == cpuid_table.end() ? cpuid_regs{} : it->second;
}
bool fake_fpu() { return true; }
// On failure the output is left as it was, so a caller that used it regardless of the result would
// bring a stray value into the hash.
bool fake_rdrand(uint64_t *v) {
  if (rdrand_results.empty()) return false;
  auto r = rdrand_results.front();
  rdrand_results.pop_front();
  if (r.first) *v = r.second;
  return r.first;
}
uint64_t fake_rdtsc() { return tsc_value; }

// A processor with RDRAND and TSC unless told otherwise.
void set_cpu(bool rdrand, bool tsc) {
  cpuid_table.clear();
  cpuid_table[0] = {7, 0x756e6547, 0x6c65746e, 0x49656e69};
  // RDRAND is bit 30 of ECX and the time-stamp counter bit 4 of EDX; the registers are listed as
  // EAX, EBX, ECX, EDX.
  cpuid_table[1] = {0x000306a9, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0};
  cpuid_table[0x80000000] = {0x80000008, 0, 0, 0};
  // The feature record is loaded once and then kept. Without this reset a second call would change
  // the table while the code still answered from the old processor.
  cpu_features = {};
}

// Holds the boot parameters and the buffers they point at. The placement keeps its state in
// globals, which SetUp resets once; a test that runs several cases calls reset_placement_state()
// between them, or areas and regions of the earlier case would still be there.
struct Placement : ::testing::Test {
  boot_params bp{};
  std::string cmdline;
  std::vector<uint8_t> efi_map;

  void SetUp() override {
    reset_placement_state();
    warnings.clear();
    honour_soft_reserve = true;
    fake_fixed_ranges.clear();
    heap_blocks_live = 0;
    heap_exhausted = false;
    rdrand_results.clear();
    // The fakes go in before a test body runs, so no real CPUID, RDRAND or RDTSC is executed
    // through this table and draws can be repeated.
    boot_cpu_ops = {fake_cpuid, fake_fpu, fake_rdrand, fake_rdtsc};
    port_io_table = {pit_read, pit_write, nullptr};
    set_cpu(true, true);
    boot_params_pointer = &bp;
    bp.hdr.init_size = OUTPUT_SIZE;
    // An empty command line, not a missing one: a missing one counts as nokaslr and would switch
    // off the placement that most tests look at.
    set_cmdline("");
  }
  void TearDown() override { boot_params_pointer = nullptr; }

  // The boot parameters hold just the address, in two 32-bit halves, so the text is kept in the
  // fixture to outlive the call. Assigning to cmdline directly could move the text and leave those
  // halves stale.
  void set_cmdline(const std::string &text) {
    cmdline = text;
    uint64_t a = reinterpret_cast<uint64_t>(cmdline.c_str());
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(a);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
  }
  void no_cmdline() {
    bp.hdr.cmd_line_ptr = 0;
    bp.ext_cmd_line_ptr = 0;
  }
  // Replaces the table rather than adding to it, so a loop over cases can call it again. The
  // entries keep the order given.
  void set_e820(std::initializer_list<e820_entry> entries) {
    bp.e820_entries = 0;
    for (const e820_entry &e : entries) bp.e820_table[bp.e820_entries++] = e;
  }
  // Descriptors of 48 bytes, so a walk that assumes 40 goes wrong.
  void set_efi_map(std::initializer_list<std::array<uint64_t, 4>> descs) {
    constexpr size_t stride = 48;
    // Zeroed first, so the virtual address at offset 0x10 and the 8 bytes after the 40 that make
    // up a standard descriptor read as 0.
    efi_map.assign(descs.size() * stride, 0);
    size_t i = 0;
    for (const auto &d : descs) {
      uint8_t *p = efi_map.data() + i++ * stride;
      // Each array is type, physical start, number of 4 KiB pages and attributes. They go to
      // offsets 0, 8, 0x18 and 0x20, where the UEFI memory descriptor has them.
      uint32_t type = static_cast<uint32_t>(d[0]);
      memcpy(p, &type, 4);
      memcpy(p + 8, &d[1], 8);
      memcpy(p + 0x18, &d[2], 8);
      memcpy(p + 0x20, &d[3], 8);
    }
    // Points into the vector, so a later call that reallocates it must set the address again, as
    // this one does. A test that wants the map elsewhere copies the bytes and overwrites the two
    // halves afterwards.
    uint64_t a = reinterpret_cast<uint64_t>(efi_map.data());
    bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    bp.efi_info.efi_memmap = static_cast<uint32_t>(a);
    bp.efi_info.efi_memmap_hi = static_cast<uint32_t>(a >> 32);
    bp.efi_info.efi_memdesc_size = stride;
    bp.efi_info.efi_memmap_size = static_cast<uint32_t>(efi_map.size());
  }

  struct result {
    uint64_t output, virt;
  };
  // `output` goes in as the current location and comes back as the chosen one. If no physical slot
  // is found it returns unchanged, which is why tests compare it with 16 MiB to see that the
  // physical choice was dropped.
  result run(uint64_t output = 16 * MiB, uint64_t size = OUTPUT_SIZE) {
    uint64_t virt = 0x1000000;
    randomise_load_location(output, 0x1000, &output, size, &virt, honour_soft_reserve);
    return {output, virt};
  }
  // Compares the whole text, including a trailing newline where the message has one.
  bool warned(const std::string &w) {
    for (const auto &x : warnings)
      if (x == w) return true;
    return false;
  }
  // Snapshot of the slot table as (start, count). Slot k of an area begins at start + k * 2 MiB,
  // so {4 GiB, 2} stands for the addresses 4 GiB and 4 GiB + 2 MiB.
  std::vector<std::pair<uint64_t, uint64_t>> areas() {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (uint32_t i = 0; i < slot_area_count; i++)
      v.push_back({slot_areas[i].start, slot_areas[i].slot_count});
    return v;
  }
  // Many placements with fresh entropy each; the state is reset between.
  std::vector<result> draws(int n, uint64_t output = 16 * MiB) {
    std::vector<result> v;
    // The seed is fixed, so each call repeats the same sequence and a statistical test cannot pass
    // on one run and fail on the next. It must not be 0, since the xorshift step below maps 0 to
    // 0.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < n; i++) {
      reset_placement_state();
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Two results, one for the physical and one for the virtual draw. Replacing the queue also
      // drops a value that an earlier run left unused, for instance because it found no physical
      // slot.
      rdrand_results = {{true, x}, {true, x * 3}};
      // Clears KASLR_FLAG from the previous round, so a set flag after the call comes from the
      // last run.
      bp.hdr.loadflags = 0;
      v.push_back(run(output));
    }
    return v;
  }
};

using pair_list = std::vector<std::pair<uint64_t, uint64_t>>;

// nokaslr counts only as a whole word: nokaslrx and xnokaslr leave randomisation on. A missing
// command line is treated like the word itself, an empty one is not.
TEST_F(Placement, NokaslrWordOrMissingCommandLineKeepsBothAddresses) {
  struct {
    const char *cmdline;  // nullptr: no command line at all
    bool randomised;
  } cases[] = {{"nokaslr", false}, {"quiet nokaslr root=/dev/sda", false},
               {nullptr, false},   {"nokaslrx", true},
               {"xnokaslr", true}, {"", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
    reset_placement_state();
    warnings.clear();
    bp.hdr.loadflags = 0;
    set_e820({{4 * GiB, 4 * GiB, AddressRangeMemory}});
    if (c.cmdline)
      set_cmdline(c.cmdline);
    else
      no_cmdline();
    rdrand_results = {{true, 77}, {true, 99}};
    result r = run();
    EXPECT_EQ(warned("KASLR disabled: 'nokaslr' on cmdline."), !c.randomised);
    EXPECT_EQ((bp.hdr.loadflags & KASLR_FLAG) != 0, c.randomised);
    if (c.randomised) {
      EXPECT_GE(r.output, 4 * GiB);
      EXPECT_LE(r.output + OUTPUT_SIZE, 8 * GiB);
    } else {
      EXPECT_EQ(r.output, 16 * MiB);
      EXPECT_EQ(r.virt, 0x1000000u);
    }
  }
}

// Slots run from 0x1000000 in steps of 2 MiB, and the last must end by 1 GiB: (1024 - 16 - 68) / 2
// + 1 = 471. With 12000 draws each slot is due about 25 times, so a missing one points to the
// range and not to chance.
TEST_F(Placement, VirtualOffsetTakesEachOf471SlotsAndNoOther) {
  set_e820({{4 * GiB, 4 * GiB, AddressRangeMemory}});
  std::set<uint64_t> seen;
  for (const result &r : draws(12000)) {
    ASSERT_EQ(r.virt % (2 * MiB), 0u);
    ASSERT_GE(r.virt, 0x1000000u);
    ASSERT_LE(r.virt, 0x3BC00000u);
    seen.insert(r.virt);
  }
  EXPECT_EQ(seen.size(), 471u);
}

TEST_F(Placement, PhysicalChoiceStaysInRamAndOffTheRangesInUse) {
  // Three RAM ranges with reserved memory between; the initrd sits in the
  // middle one, and the low range is too small for the kernel.
  set_e820({{0, 640 * 1024, AddressRangeMemory},
            {1 * MiB, 40 * MiB, AddressRangeMemory},
            {64 * MiB, 16 * MiB, AddressRangeReserved},
            {2 * GiB, 1 * GiB, AddressRangeMemory},
            {6 * GiB, 512 * MiB, AddressRangeMemory}});
  // The initrd takes 2 GiB + 300 MiB up to 2 GiB + 308 MiB, which cuts the middle range in two
  // parts that both have room for the image.
  bp.hdr.ramdisk_image = static_cast<uint32_t>(2 * GiB + 300 * MiB);
  bp.hdr.ramdisk_size = 8 * MiB;
  std::set<uint64_t> seen;
  for (const result &r : draws(400)) {
    ASSERT_EQ(r.output % (2 * MiB), 0u);
    bool in_ram = (r.output >= 2 * GiB && r.output + OUTPUT_SIZE <= 3 * GiB) ||
                  (r.output >= 6 * GiB && r.output + OUTPUT_SIZE <= 6 * GiB + 512 * MiB);
    ASSERT_TRUE(in_ram) << std::hex << r.output;
    // Both ranges are half-open, so an image that ends exactly where the initrd begins does not
    // count as a hit.
    bool hits_initrd =
        r.output < 2 * GiB + 308 * MiB && r.output + OUTPUT_SIZE > 2 * GiB + 300 * MiB;
    ASSERT_FALSE(hits_initrd) << std::hex << r.output;
    seen.insert(r.output);
  }
  // A placement that returned one valid address each time would pass the checks in the loop; the
  // spread rules that out.
  EXPECT_GT(seen.size(), 50u);
  EXPECT_EQ(heap_blocks_live, 0) << "the command-line copy must be released";
}

// The limit applies to the end of the image and not to its start. With mem=1G the highest slot
// begins at 1024 - 68 = 956 MiB.
TEST_F(Placement, MemoryOptionsSetTheLimit) {
  struct {
    const char *cmdline;
    uint64_t limit;
  } cases[] = {
      {"mem=1G", GiB},
      {"mem=0 mem=1G", 1ull << 46},        // 0 ends the scan
      {"mem=nopentium mem=2G", 2 * GiB},   // nopentium is skipped, the scan goes on
      {"mem", 1ull << 46},                 // without a value: ignored
      {"memmap=512M", 512 * MiB},          // a plain size limits too
      {"memmap=64M@3G", 1ull << 46},       // @: usable memory, no effect
      {"mem=3G mem=1G", GiB},              // the lowest wins
      {"-- mem=1G", 1ull << 46},           // "--" ends the scan
      {"memmap=exactmap,1G", 1ull << 46},  // exactmap ends the value
  };
  // All the RAM lies below 2^46, so in the cases that keep the default limit it is the table that
  // bounds the choice.
  set_e820({{0, 8 * GiB, AddressRangeMemory}});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmdline);
    reset_placement_state();
    set_cmdline(c.cmdline);
    rdrand_results = {{true, 5}, {true, 6}};
    result r = run();
    EXPECT_EQ(memory_limit, c.limit);
    EXPECT_LE(r.output + OUTPUT_SIZE, c.limit);
  }
}

TEST_F(Placement, MemmapRegionReachingTheTopOfTheAddressSpaceEndsTheScan) {
  // 2^64 - 1 MiB bytes from 7 KiB: the region ends within one alignment step
  // of 2^64, where rounding the next start up wraps to 0. The scan must stop
  // with nothing found rather than begin again from the bottom.
  set_e820({{0, 8 * GiB, AddressRangeMemory}});
  // In the first text the region ends at 2^64 - 1 MiB + 7 KiB, and rounding that up to 2 MiB gives
  // 2^64, which is 0 in 64 bits. In the third, 6 GiB plus 2^64 - 1 wraps to just under 6 GiB, yet
  // memory from 6 GiB up must count as taken.
  for (const char *cmdline : {"memmap=18446744073708503040$7K", "memmap=16777215T!7K",
                              "memmap=64M$4G,18446744073709551615$6G"}) {
    SCOPED_TRACE(cmdline);
    reset_placement_state();
    set_cmdline(cmdline);
    warnings.clear();
    result r = draws(1).back();
    if (strstr(cmdline, "$4G")) {
      // Below the second region the first one splits the memory as usual.
      EXPECT_TRUE(r.output + OUTPUT_SIZE <= 4 * GiB ||
                  (r.output >= 4 * GiB + 64 * MiB && r.output + OUTPUT_SIZE <= 6 * GiB))
          << std::hex << r.output;
    } else {
      // The 7 KiB below the region cannot hold an image, so the address passed in must come back.
      EXPECT_EQ(r.output, 16 * MiB);
      EXPECT_TRUE(warned("Physical KASLR disabled: no suitable memory region!"));
    }
  }
}

TEST_F(Placement, FourMemmapRegionsAreAvoidedAFifthDisablesPhysicalChoice) {
  set_e820({{4 * GiB, 2 * GiB, AddressRangeMemory}});
  const char *four = "memmap=256M$4G memmap=256M#4352M memmap=256M!4608M,256M$4864M";
  // The regions lie end to end: 4096, 4352, 4608 and 4864 MiB, each 256 MiB long, up to 5120 MiB.
  // The marks $, # and ! all reserve, and a comma adds a region within one option.
  set_cmdline(four);
  for (const result &r : draws(200)) {
    EXPECT_EQ(memmap_region_count, 4);
    EXPECT_FALSE(memmap_overflow);
    // [4G, 5G) is covered by the four regions.
    ASSERT_GE(r.output, 5 * GiB) << std::hex << r.output;
  }
  // The fifth region is given once as a separate option and once after a comma, as both ways must
  // run into the same bound of four.
  for (const char *five : {"memmap=256M$4G memmap=256M#4352M memmap=256M!4608M memmap=256M$4864M "
                           "memmap=256M$5G",
                           "memmap=256M$4G,256M#4352M,256M!4608M,256M$4864M,256M$5G"}) {
    SCOPED_TRACE(five);
    set_cmdline(five);
    warnings.clear();
    result r = draws(1).back();
    EXPECT_TRUE(memmap_overflow);
    EXPECT_EQ(r.output, 16 * MiB);
    EXPECT_TRUE(warned("Physical KASLR disabled: no suitable memory region!"));
    // Just the physical choice is given up. The flag is still set because the virtual address goes
    // on being randomised.
    EXPECT_TRUE(bp.hdr.loadflags & KASLR_FLAG);
  }
}

TEST_F(Placement, OneGigabytePagesAreKeptFreeOnlyInTheRightOrder) {
  bp.hdr.init_size = 0;  // nothing reserved above the input
  set_e820({{0, 8 * GiB, AddressRangeMemory}});
  uint64_t n = OUTPUT_SIZE;
  // The size has to come first, because hugepages= counts for the size named before it. The head
  // runs from 16 MiB to 1 GiB and has (1024 - 16 - 68) / 2 + 1 = 471 slots; the pages at 1 and 2
  // GiB are kept, so the next area begins at 3 GiB.
  set_cmdline("hugepagesz=1G hugepages=2");
  run();
  // Head below the first whole 1 GiB page, then everything after two kept pages.
  EXPECT_EQ(areas(), (pair_list{{16 * MiB, (GiB - 16 * MiB - n) / (2 * MiB) + 1},
                                {3 * GiB, (5 * GiB - n) / (2 * MiB) + 1}}));
  // Counts down as whole pages are set aside, so 0 means that both were found.
  EXPECT_EQ(huge_1g_pages_to_keep, 0u);

  reset_placement_state();
  // Here the count comes before the size and no 1 GiB page is kept, which leaves one unbroken area
  // from 16 MiB to 8 GiB.
  set_cmdline("hugepages=2 hugepagesz=1G");
  run();
  EXPECT_EQ(areas(), (pair_list{{16 * MiB, (8 * GiB - 16 * MiB - n) / (2 * MiB) + 1}}));

  reset_placement_state();
  warnings.clear();
  set_cmdline("hugepagesz=1G hugepagesz=1G");
  run();
  EXPECT_TRUE(warned("Repeatedly set hugeTLB page size of 1G!\n"));
}

// Types 7 and 15 are conventional and unaccepted memory, type 4 is boot-services data. A size of
// 0x4400 pages is exactly one image and gives one slot; 0x4600 pages are 70 MiB and give two.
TEST_F(Placement, EfiMapRulesPickTheMemoryThatCounts) {
  constexpr uint64_t RELIABLE = 1ull << 16, SP = 1ull << 18;
  struct {
    const char *name;
    bool honour_sp;
    std::initializer_list<std::array<uint64_t, 4>> map;
    pair_list expected;
  } cases[] = {
      {"conventional and unaccepted count, others not",
       true,
       {{7, 4 * GiB, 0x4400, 0}, {4, 6 * GiB, 0x10000, 0}, {15, 8 * GiB, 0x4400, 0}},
       {{4 * GiB, 1}, {8 * GiB, 1}}},
      {"one reliable descriptor restricts placement to it",
       true,
       {{7, 4 * GiB, 0x40000, 0}, {7, 16 * GiB, 0x4600, RELIABLE}},
       {{16 * GiB, 2}}},
      {"soft-reserved memory is skipped while honoured",
       true,
       {{7, 4 * GiB, 0x4400, SP}, {7, 6 * GiB, 0x4400, 0}},
       {{6 * GiB, 1}}},
      {"and used after nosoftreserve",
       false,
       {{7, 4 * GiB, 0x4400, SP}, {7, 6 * GiB, 0x4400, 0}},
       {{4 * GiB, 1}, {6 * GiB, 1}}},
  };
  // The e820 table must be ignored once an EFI map is present.
  set_e820({{32 * GiB, 4 * GiB, AddressRangeMemory}});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset_placement_state();
    // Passed on by run(). The same map gives one area or two depending on it, so it is set for
    // each case.
    honour_soft_reserve = c.honour_sp;
    set_efi_map(c.map);
    run();
    EXPECT_EQ(areas(), c.expected);
  }
}

TEST_F(Placement, AnEfiMapPastTheLimitCountsAsNone) {
  // Two 48-byte descriptors, of which the scan reads 48 + 40 bytes; the
  // command line's 64 KiB lie below them, so only the map meets the limit.
  constexpr size_t WINDOW = 65536;
  // One mapping for both, so the map is sure to lie above the command-line window. The fresh pages
  // are zero, which makes the command line an empty string.
  auto *block = static_cast<uint8_t *>(
      mmap(nullptr, WINDOW + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  const uint64_t line = reinterpret_cast<uint64_t>(block);
  set_efi_map({{7, 4 * GiB, 0x4400, 0}, {7, 8 * GiB, 0x4400, 0}});
  uint8_t *map = block + WINDOW;
  memcpy(map, efi_map.data(), efi_map.size());
  const uint64_t at = reinterpret_cast<uint64_t>(map);
  bp.efi_info.efi_memmap = static_cast<uint32_t>(at);
  bp.efi_info.efi_memmap_hi = static_cast<uint32_t>(at >> 32);
  set_e820({{32 * GiB, 4 * GiB, AddressRangeMemory}});
  const pair_list from_efi = {{4 * GiB, 1}, {8 * GiB, 1}};
  const pair_list from_e820 = {{32 * GiB, (4 * GiB - OUTPUT_SIZE) / (2 * MiB) + 1}};
  char said[160];
  snprintf(said, sizeof said,
           "EFI memory map at %#llx beyond %#llx: the placement reads the e820 table",
           static_cast<unsigned long long>(at), static_cast<unsigned long long>(at + 48 + 39));
  // Each limit is an offset from the map's address. Two descriptors need 48 + 40 = 88 bytes, so a
  // limit at 88 accepts the map and one at 87 rejects it. The empty map is still a map: no slots
  // come out of it, and the e820 table is not read in its place.
  struct {
    uint64_t limit;
    uint32_t map_size;
    pair_list expected;
    bool said;
  } cases[] = {
      {at + 48 + 40, 96, from_efi, false},   // the last byte read lies just below it
      {at + 48 + 39, 96, from_e820, true},   // one byte beyond
      {at + 40, 48, {{4 * GiB, 1}}, false},  // one descriptor
      {at, 0, {}, false},                    // an empty map: nothing to read
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit - at);
    reset_placement_state();
    warnings.clear();
    // The fixture's own text may lie above the lowered limit, where it would count as missing and
    // turn the placement off.
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(line);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(line >> 32);
    bp.efi_info.efi_memmap_size = c.map_size;
    physical_address_limit = c.limit;
    run();
    EXPECT_EQ(areas(), c.expected);
    EXPECT_EQ(warned(said), c.said);
  }
  physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
  munmap(block, WINDOW + 4096);
}

// The count is (size - 68 MiB) / 2 MiB rounded down, plus 1: 70 MiB gives 2, one byte less gives
// 1, and less than one image gives 0. In the last case 4 GiB plus the size is 2^64 + 2 MiB, whose
// wrapped end would be 2 MiB.
TEST_F(Placement, RegionSizeDecidesTheSlotCount) {
  struct {
    uint64_t size;
    uint64_t slots;
  } cases[] = {
      {OUTPUT_SIZE, 1},
      {OUTPUT_SIZE + 2 * MiB, 2},
      {OUTPUT_SIZE + 2 * MiB - 1, 1},
      {OUTPUT_SIZE - 4096, 0},
      // An end past 2^64 (a broken table) is clipped at the limit, not wrapped.
      {0xFFFFFFFF00000000ull + 2 * MiB, ((1ull << 46) - 4 * GiB - OUTPUT_SIZE) / (2 * MiB) + 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    reset_placement_state();
    warnings.clear();
    set_e820({{4 * GiB, c.size, AddressRangeMemory}});
    rdrand_results = {{true, 1}, {true, 2}};
    result r = run();
    EXPECT_EQ(slot_total, c.slots);
    if (c.slots == 0) {
      EXPECT_TRUE(warned("Invalid physical address chosen!\n"));
      EXPECT_TRUE(warned("Physical KASLR disabled: no suitable memory region!"));
      EXPECT_EQ(r.output, 16 * MiB);
    } else {
      EXPECT_GE(r.output, 4 * GiB);
    }
  }
}

TEST_F(Placement, SetupDataRecordsSplitARegion) {
  // A record (and the data an indirect record points at) must stay clear of
  // the kernel: the region around it becomes two areas.
  constexpr uint64_t image = 2 * MiB;
  void *page =
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // Placed inside the page and not at its start, so the record's first byte is not on a slot
  // boundary and the rounding on both sides matters.
  auto *node = reinterpret_cast<setup_data *>(static_cast<uint8_t *>(page) + 0x100);
  node->next = 0;
  node->type = SETUP_INDIRECT;
  node->len = sizeof(setup_indirect);
  auto *ind = reinterpret_cast<setup_indirect *>(node->data);
  uint64_t at = reinterpret_cast<uint64_t>(node);
  // Puts the RAM range around the record: the record falls in the 2 MiB block that begins at base
  // + 8 MiB. The range itself is just numbers in the table and need not be mapped.
  uint64_t base = (at & ~(2 * MiB - 1)) - 8 * MiB;
  ASSERT_GT(base, 512 * MiB);
  *ind = {SETUP_E820_EXT, 0, 4 * MiB, base + 20 * MiB};
  bp.hdr.setup_data = at;
  bp.hdr.init_size = 0;
  set_e820({{base, 32 * MiB, AddressRangeMemory}});
  run(512 * MiB, image);  // minimum 512 MiB, nothing reserved above it
  // 16 is the size of the record's header. The next slot begins at the first 2 MiB boundary at or
  // after the end of header and data.
  uint64_t above_node = (at + 16 + node->len + 2 * MiB - 1) & ~(2 * MiB - 1);
  // Worked out from base: four slots below the record, five from base + 10 MiB up to the indirect
  // data at base + 20 MiB, and four from base + 24 MiB to the end of the range.
  EXPECT_EQ(areas(),
            (pair_list{{base, (at - base - image) / (2 * MiB) + 1},
                       {above_node, (base + 20 * MiB - above_node - image) / (2 * MiB) + 1},
                       {base + 24 * MiB, 4}}));
  munmap(page, 8192);
}

TEST_F(Placement, ARecordAcrossA2MiBEdgeKeepsItsHeaderOutOfTheSlots) {
  // A record of 8 bytes at `below` bytes under a 2 MiB boundary E crosses it:
  // 20 bytes under, its header lies below E and its data across it; 8 bytes
  // under, the header itself crosses E. No slot may hold any byte of it.
  constexpr uint64_t image = 2 * MiB;
  void *region = mmap(nullptr, 4 * MiB, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // The 4 MiB mapping is sure to hold a 2 MiB boundary with at least a page before it and room
  // after it, so the record can be written on both sides of the edge.
  const uint64_t edge = (reinterpret_cast<uint64_t>(region) + 4096 + 2 * MiB - 1) & ~(2 * MiB - 1);
  const uint64_t base = edge - 8 * MiB;
  ASSERT_GT(base, 512 * MiB);
  for (uint64_t below : {20u, 8u}) {
    SCOPED_TRACE(below);
    reset_placement_state();
    const uint64_t at = edge - below;
    auto *node = reinterpret_cast<setup_data *>(static_cast<uintptr_t>(at));
    *node = {0, SETUP_IMA, 8};
    bp.hdr.setup_data = at;
    bp.hdr.init_size = 0;
    set_e820({{base, 32 * MiB, AddressRangeMemory}});
    run(512 * MiB, image);
    // Below: slots ending at or before the header's first byte; above: from
    // the first boundary after the data's last byte.
    const uint64_t above = edge + 2 * MiB;
    // The slot that would end at the edge is lost because it holds the record's first bytes. That
    // leaves three slots below and, from edge + 2 MiB, eleven above.
    EXPECT_EQ(areas(), (pair_list{{base, (at - base - image) / (2 * MiB) + 1},
                                  {above, (base + 32 * MiB - above - image) / (2 * MiB) + 1}}));
    // Checks each slot against the 24 bytes of the record directly, without the rounding used for
    // the expected list.
    for (const auto &[start, count] : areas())
      for (uint64_t k = 0; k < count; k++)
        EXPECT_FALSE(start + k * 2 * MiB < at + 16 + 8 && at < start + k * 2 * MiB + image)
            << std::hex << start + k * 2 * MiB;
  }
  munmap(region, 4 * MiB);
}

TEST_F(Placement, AnIndirectRecordReachingPastTheLimitIsNotRead) {
  // The header ends right at the limit, which is the end of what is mapped:
  // its setup_indirect would be read from the unmapped page after it. The
  // command line's 64 KiB come first, below the limit too.
  constexpr size_t WINDOW = 65536, SIZE = WINDOW + 4096;
  auto *pages = static_cast<uint8_t *>(mmap(nullptr, SIZE + 4096, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // With the page after the header gone, reading the indirect part would fault and end the test
  // program, so coming back from run() is itself part of the check.
  munmap(pages + SIZE, 4096);
  bp.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(pages));
  bp.ext_cmd_line_ptr = 0;
  auto *node = reinterpret_cast<setup_data *>(pages + SIZE - sizeof(setup_data));
  *node = {0, SETUP_INDIRECT, sizeof(setup_indirect)};
  const uint64_t at = reinterpret_cast<uint64_t>(node);
  bp.hdr.setup_data = at;
  bp.hdr.init_size = 0;
  const uint64_t base = (at & ~(2 * MiB - 1)) - 8 * MiB;
  ASSERT_GT(base, 512 * MiB);
  set_e820({{base, 32 * MiB, AddressRangeMemory}});
  // The header's last byte is just below the limit, so the header may be read and what follows it
  // may not.
  physical_address_limit = at + sizeof(setup_data);
  run(512 * MiB, 2 * MiB);
  physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
  EXPECT_EQ(areas().size(), 2u);  // the header still splits the region
  munmap(pages, SIZE);
}

TEST_F(Placement, AGapOfExactlyOneImageBeforeAReservedRangeIsASlot) {
  // 4164M = 4 GiB + the output size: the reserved 64 MiB begin right where
  // an image placed at 4 GiB ends.
  static_assert(OUTPUT_SIZE == 68 * MiB);
  // The gap is 68 MiB, exactly one image, so a comparison that demanded more than the image size
  // would lose the slot at 4 GiB. After the reserved part, 4228 MiB to 5120 MiB holds (892 - 68) /
  // 2 + 1 = 413 slots.
  set_e820({{4 * GiB, GiB, AddressRangeMemory}});
  set_cmdline("memmap=64M$4164M");
  run();
  uint64_t after = 4 * GiB + OUTPUT_SIZE + 64 * MiB;
  EXPECT_EQ(areas(),
            (pair_list{{4 * GiB, 1}, {after, (5 * GiB - after - OUTPUT_SIZE) / (2 * MiB) + 1}}));
}

TEST_F(Placement, ASetupDataRecordNamingItselfEndsTheObstacleWalk) {
  constexpr uint64_t image = 2 * MiB;
  void *page =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto *node = static_cast<setup_data *>(page);
  uint64_t at = reinterpret_cast<uint64_t>(node);
  // The list has no terminating 0, so a walk that only looked for the end would not return.
  node->next = at;
  node->type = SETUP_IMA;
  node->len = 64;
  uint64_t base = (at & ~(2 * MiB - 1)) - 8 * MiB;
  ASSERT_GT(base, 512 * MiB);
  bp.hdr.setup_data = at;
  bp.hdr.init_size = 0;
  set_e820({{base, 32 * MiB, AddressRangeMemory}});
  run(512 * MiB, image);
  // The record still splits the region; the loop only ends the walk.
  uint64_t above = (at + 16 + 64 + 2 * MiB - 1) & ~(2 * MiB - 1);
  EXPECT_EQ(areas(), (pair_list{{base, (at - base - image) / (2 * MiB) + 1},
                                {above, (base + 32 * MiB - above - image) / (2 * MiB) + 1}}));
  munmap(page, 4096);
}

TEST_F(Placement, FixedMemoryRangesClipTheScan) {
  // Just the overlap of RAM and these ranges may be used: 70 MiB at 5 GiB gives two slots and 68
  // MiB at 7 GiB gives one. The rest of the 4 GiB gives none.
  fake_fixed_ranges = {{5 * GiB, OUTPUT_SIZE + 2 * MiB}, {7 * GiB, OUTPUT_SIZE}};
  set_e820({{4 * GiB, 4 * GiB, AddressRangeMemory}});
  run();
  EXPECT_EQ(areas(), (pair_list{{5 * GiB, 2}, {7 * GiB, 1}}));
}

// The options are read from a copy on the heap, so without memory the placement stops instead of
// going on as if no options were given.
TEST_F(Placement, CommandLineCopyWithoutHeapHalts) {
  heap_exhausted = true;
  set_cmdline("quiet");
  try {
    run();
    FAIL() << "no halt";
  } catch (const halted &h) {
    EXPECT_EQ(h.message, "Failed to allocate space for tmp_cmdline");
  }
}

// ---- entropy --------------------------------------------------------------------

uint64_t model_mix(const boot_params &bp, uint64_t extra) {
  // Recomputes the hash independently of the code under test. The order matters: rotate right by
  // 7, then XOR the next word, first over 160 bytes of the banner and then over the 4096 bytes of
  // boot parameters.
  auto ror = [](uint64_t v) { return v >> 7 | v << 57; };
  uint64_t h = 0, w;
  for (int i = 0; i < 20; i++) {
    memcpy(&w, kernel_build_banner + 8 * i, 8);
    h = ror(h) ^ w;
  }
  for (int i = 0; i < 512; i++) {
    memcpy(&w, reinterpret_cast<const uint8_t *>(&bp) + 8 * i, 8);
    h = ror(h) ^ w;
  }
  // The hardware value comes in after the last rotation, so two runs that differ in it alone
  // differ in exactly those bits before the multiplication.
  h ^= extra;
  // The 128-bit product is folded by adding its high half to its low half; keeping the low half
  // alone would lose what the multiplication carried upwards.
  unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5D6008CBF3848DD3ull;
  return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}

// RDRAND is tried repeatedly and the time-stamp counter is XORed in as well; the timer is asked
// only if neither gave a value. In the third case status 0x40 means null count, so 0x11 and 0x22
// are read and dropped, and the second answer 0x34, 0x12 makes 0x1234.
TEST_F(Placement, EntropySourcesAreUsedInTurn) {
  bp.hdr.cmd_line_ptr = 0x12345678;
  bp.e820_entries = 3;
  struct {
    const char *name;
    bool rdrand, tsc;
    std::deque<std::pair<bool, uint64_t>> rdrand_results;
    std::deque<uint8_t> pit;
    uint64_t expected_extra;
    int pit_commands;
  } cases[] = {
      {"RDRAND's first success, then the TSC",
       true,
       true,
       {{false, 0}, {false, 0}, {true, 0xAB00}},
       {},
       0xAB00 ^ 0x1234,
       0},
      {"RDRAND that never succeeds: TSC alone", true, true, {}, {}, 0x1234, 0},
      {"neither: the i8254 count, read again while null",
       false,
       false,
       {},
       {0x40, 0x11, 0x22, 0x00, 0x34, 0x12},
       0x1234,
       2},
      {"RDRAND failing and no TSC: i8254", true, false, {}, {0x00, 0xCD, 0xAB}, 0xABCD, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the feature record, so this case's processor is detected anew.
    set_cpu(c.rdrand, c.tsc);
    rdrand_results = c.rdrand_results;
    pit_bytes = c.pit;
    pit_commands = 0;
    pit_absent = false;
    EXPECT_EQ(boot_random_value("Physical"), model_mix(bp, c.expected_extra));
    EXPECT_EQ(pit_commands, c.pit_commands);
  }
}

TEST_F(Placement, AbsentTimerEndsTheReadBack) {
  set_cpu(false, false);
  pit_absent = true;  // status 0xFF: "null count" for ever
  pit_commands = 0;
  // Each status read has the null-count bit set, so the reader gives up after its fixed number of
  // tries and uses the last count, two bytes of 0xFF.
  EXPECT_EQ(boot_random_value("Virtual"), model_mix(bp, 0xFFFF));
  EXPECT_EQ(pit_commands, I8254_READ_TRIES);
}

// In 0x000306a9 the family is 6, the model 0xa and the extended model 3, which makes 0x3a; with
// family 5 the 3 is ignored. Leaf 7 needs a basic range of at least 7, and leaf 0x80000001 an
// extended range that reaches it and has 0x8000 in its upper half.
TEST_F(Placement, FeatureRecordFollowsTheCpuidLeaves) {
  struct {
    const char *name;
    uint32_t max_leaf, max_ext, leaf1_eax;
    int family, model;
    bool leaf7, ext_read;
  } cases[] = {
      {"family 6 adds the extended model", 7, 0x80000008, 0x000306a9, 6, 0x3a, true, true},
      {"family 5 does not", 1, 0x80000001, 0x000305a9, 5, 0xa, false, true},
      {"an extended range of 0x80000000 has no leaf 0x80000001", 1, 0x80000000, 0x000306a9, 6, 0x3a,
       false, false},
      {"a nonsense extended range is not trusted", 1, 0x12345, 0x000306a9, 6, 0x3a, false, false},
      {"a nonsense basic range skips leaf 1", 0x10000, 0x80000008, 0x000306a9, 0, 0, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cpuid_table.clear();
    cpuid_table[0] = {c.max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69};
    cpuid_table[1] = {c.leaf1_eax, 0, 1u << 30, 1u << 4};
    cpuid_table[7] = {0, 0x00000108, 0x00400000, 0};  // EBX: BMI1, BMI2
    cpuid_table[0x80000000] = {c.max_ext, 0, 0, 0};
    cpuid_table[0x80000001] = {0, 0, 0x21, 0x2c100800};
    cpuid_calls.clear();
    cpu_features = {};
    // This first question loads the record, so the checks that follow depend on it. With a basic
    // range above 0xFFFF leaf 1 is not read, and the bit stays clear.
    EXPECT_EQ(cpu_has_feature(X86_FEATURE_TSC), c.max_leaf <= 0xFFFF);
    EXPECT_TRUE(cpu_features.loaded);
    // The vendor text is put together from EBX, EDX and ECX in that order, which is not the order
    // in which the registers are listed.
    EXPECT_EQ(memcmp(cpu_features.vendor, "GenuineIntel", 12), 0);
    EXPECT_EQ(cpu_features.family, c.family);
    EXPECT_EQ(cpu_features.level, c.family);
    EXPECT_EQ(cpu_features.model, c.model);
    // Words 16 and 9 take ECX and EBX of leaf 7; words 6 and 1 below take ECX and EDX of leaf
    // 0x80000001. A leaf that is not read leaves its words 0.
    EXPECT_EQ(cpu_features.words[16], c.leaf7 ? 0x00400000u : 0u);
    EXPECT_EQ(cpu_features.words[9], c.leaf7 ? 0x00000108u : 0u);
    EXPECT_EQ(std::count(cpuid_calls.begin(), cpuid_calls.end(), 7u), c.leaf7 ? 1 : 0);
    EXPECT_EQ(cpu_features.words[6], c.ext_read ? 0x21u : 0u);
    EXPECT_EQ(cpu_features.words[1], c.ext_read ? 0x2c100800u : 0u);
    int ext_reads = 0;
    for (uint32_t l : cpuid_calls) ext_reads += l == 0x80000001;
    EXPECT_EQ(ext_reads, c.ext_read ? 1 : 0);
    // Loaded once: a second question asks the processor nothing more.
    size_t calls = cpuid_calls.size();
    EXPECT_EQ(cpu_has_feature(X86_FEATURE_RDRAND), c.max_leaf <= 0xFFFF);
    EXPECT_EQ(cpuid_calls.size(), calls);
  }
}

}  // namespace
