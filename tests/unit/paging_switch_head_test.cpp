// switch_paging_levels, the boot-protocol road's paging-depth switch, over
// stand-ins for the processor. The 8 KiB it borrows is mapped at the address
// the e820 table and the 0x9F000 limit pick, so the test sees what the switch
// leaves in low memory, in the top-table page and in the depth globals.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/boot-protocol/paging-switch-head.h"
#include "kernel-image/boot-protocol/sanitise.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/paging-switch.h"

extern "C" {
uint64_t physical_address_mask = 0x000FFFFFFFFFFFFFull;
uint64_t encryption_mask;
uint64_t physical_address_limit;
}
// The starting values describe 4-level paging; after a switch up they are expected to read 1, 48
// and 512.
uint8_t five_level_paging;
uint32_t top_level_shift = 39, pml4_entry_count = 1;

namespace {

constexpr uint64_t P = 4096;
// 0x9F000 - 0x2000 = 0x9D000. The table page comes first and the code copy second, at 0x9E000, the
// reverse of the EFI road's pair.
constexpr uint64_t AREA = 0x9F000 - 2 * P;  // the area under an EFI signature and one RAM entry

struct Cpu {
  static inline uint64_t cr3, cr4, written_cr3;
  static inline uint32_t max_leaf, leaf7_ecx, max_extended, leaf80000008_eax;
  static inline int sanitised;
  struct Call {
    uint64_t copy, top;
    std::vector<uint8_t> area;  // the 8 KiB as the trampoline saw them
  };
  static inline std::vector<Call> calls;
};

}  // namespace

extern "C" uint64_t boot_read_cr3() { return Cpu::cr3; }
extern "C" void boot_write_cr3(uint64_t v) { Cpu::written_cr3 = v; }
extern "C" uint64_t boot_read_cr4() { return Cpu::cr4; }
extern "C" void boot_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ecx) {
  *eax = leaf == 0            ? Cpu::max_leaf
         : leaf == 0x80000000 ? Cpu::max_extended
         : leaf == 0x80000008 ? Cpu::leaf80000008_eax
                              : 0;
  *ecx = leaf == 7 ? Cpu::leaf7_ecx : 0;
}
// Under an EFI loader signature the BIOS data area must not be read.
extern "C" const volatile uint8_t *boot_bios_data_area() { return nullptr; }
extern "C" void boot_call_trampoline(uint64_t copy, uint64_t top) {
  const uint8_t *a = reinterpret_cast<const uint8_t *>(uintptr_t(AREA));
  Cpu::calls.push_back({copy, top, std::vector<uint8_t>(a, a + 2 * P)});
}
void sanitise_boot_params(boot_params *) { Cpu::sanitised++; }
// boot-libc warns here about an overlapping copy: none of the switch's may overlap.
extern "C" void print_warning(const char *message) { ADD_FAILURE() << message; }

namespace {

class BootPagingSwitch : public ::testing::Test {
 protected:
  uint8_t *area = nullptr;
  alignas(4096) static inline uint64_t pml4[512], pml5[512], top_page[512];
  // What pml4[0] leads to: 1 GiB leaves over the low 4 GiB, where the command
  // line lies, unless a test maps it page by page (pd, pt).
  alignas(4096) static inline uint64_t pdpt[512], pd[512], pt[512];
  boot_params bp{};
  // Below 4 GiB, as a loader puts it: the switch reads it below the limit of
  // a 36-bit processor too, with the scanners' 64 KiB after it.
  char *cmdline = nullptr;
  static constexpr size_t CMDLINE_WINDOW = 65536;

  void SetUp() override {
    void *c = mmap(nullptr, CMDLINE_WINDOW, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (c == MAP_FAILED) GTEST_SKIP() << "no memory below 4 GiB";
    cmdline = static_cast<char *>(c);
    void *p = mmap(reinterpret_cast<void *>(uintptr_t(AREA)), 2 * P, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void *>(uintptr_t(AREA))) GTEST_SKIP() << "low memory not mappable";
    area = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < 2 * P; i++) area[i] = uint8_t(i * 7 + 3);
    memset(top_page, 0xAF, sizeof(top_page));
    for (int i = 0; i < 512; i++) pml4[i] = 0x10000ull * i | 0x63;
    pml4[0] = uint64_t(uintptr_t(pdpt)) | 0x63;
    memset(pdpt, 0, sizeof pdpt);
    for (uint64_t i = 0; i < 4; i++) pdpt[i] = i << 30 | 0x83;
    memset(pd, 0, sizeof pd);
    memset(pt, 0, sizeof pt);
    pml5[0] = uint64_t(uintptr_t(pml4)) | encryption_mask | 0x63;
    bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    bp.e820_entries = 2;
    bp.e820_table[0] = {0, 0x9FC00, 1};
    bp.e820_table[1] = {0x100000, 0x7F00000, 1};
    Cpu::cr4 = Cpu::written_cr3 = 0;
    Cpu::cr3 = uint64_t(uintptr_t(pml4));
    Cpu::max_leaf = 0x1F;
    Cpu::leaf7_ecx = 1u << 16;
    Cpu::max_extended = 0x80000008;
    Cpu::leaf80000008_eax = 0x3028;  // 40 physical, 48 linear address bits
    Cpu::sanitised = 0;
    Cpu::calls.clear();
    five_level_paging = 0;
    top_level_shift = 39;
    pml4_entry_count = 1;
    unmapped_command_line = 0;
  }
  void TearDown() override {
    if (area) munmap(area, 2 * P);
    if (cmdline) munmap(cmdline, CMDLINE_WINDOW);
  }
  // A fresh fixture for each case of a table.
  bool fresh() {
    TearDown();
    area = nullptr;
    SetUp();
    return area != nullptr;
  }
  void command_line(const char *text) {
    strcpy(cmdline, text);
    bp.hdr.cmd_line_ptr = uint32_t(uintptr_t(cmdline));
    bp.ext_cmd_line_ptr = uint32_t(uint64_t(uintptr_t(cmdline)) >> 32);
  }
  void run() { switch_paging_levels(&bp, uint64_t(uintptr_t(top_page))); }
  void expect_area_restored() {
    for (size_t i = 0; i < 2 * P; i++) ASSERT_EQ(area[i], uint8_t(i * 7 + 3)) << i;
  }
  void expect_depth(uint8_t five, uint32_t shift, uint32_t count) {
    EXPECT_EQ(five_level_paging, five);
    EXPECT_EQ(top_level_shift, shift);
    EXPECT_EQ(pml4_entry_count, count);
  }
};

TEST_F(BootPagingSwitch, UpTo5LevelThroughTheLowAreaWhichGetsItsBytesBack) {
  command_line("console=ttyS0");
  encryption_mask = 1ull << 47;
  Cpu::cr3 = uint64_t(uintptr_t(pml4)) | encryption_mask | 0x18;
  run();
  // SetUp does not reset the mask yet builds pml5[0] with it, so it goes back to zero before an
  // assertion can end the test early.
  encryption_mask = 0;
  ASSERT_EQ(Cpu::calls.size(), 1u);
  const Cpu::Call &c = Cpu::calls[0];
  EXPECT_EQ(c.copy, AREA + P);
  EXPECT_EQ(c.top, AREA);
  uint64_t entry0;
  memcpy(&entry0, c.area.data(), 8);
  EXPECT_EQ(entry0, uint64_t(uintptr_t(pml4)) | 0x67) << "no encryption bit, no CR3 flags";
  for (size_t i = 8; i < P; i++) ASSERT_EQ(c.area[i], 0) << i;
  // The copy: the block, its far jump relocated to the copy's address.
  uint32_t field;
  memcpy(&field, c.area.data() + P + 0x66, 4);
  // 0x9E000 + 0x1D = 0x9E01D: the far jump has to land in the copy.
  EXPECT_EQ(field, uint32_t(AREA + P + 0x1D));
  EXPECT_EQ(memcmp(c.area.data() + P, toggle_paging_depth, 0x66), 0);
  for (size_t i = P + 0x6A; i < P + TRAMPOLINE_BLOCK_SIZE; i++)
    ASSERT_EQ(c.area[i], toggle_paging_depth[i - P]) << i;
  for (size_t i = P + TRAMPOLINE_BLOCK_SIZE; i < 2 * P; i++) ASSERT_EQ(c.area[i], 0) << i;

  EXPECT_EQ(memcmp(top_page, c.area.data(), P), 0) << "the new top table moves into the image";
  // CR3 must leave the low area before the old bytes return there, or it would point at restored
  // data.
  EXPECT_EQ(Cpu::written_cr3, uint64_t(uintptr_t(top_page)));
  EXPECT_EQ(low_trampoline_area, AREA);
  expect_area_restored();
  expect_depth(1, 48, 512);
  EXPECT_EQ(boot_params_pointer, &bp);
}

TEST_F(BootPagingSwitch, No5lvlIn5LevelModeKeepsOnlyThePml4BehindEntry0) {
  command_line("quiet no5lvl");
  Cpu::cr4 = CR4_LA57;
  Cpu::cr3 = uint64_t(uintptr_t(pml5));
  run();
  ASSERT_EQ(Cpu::calls.size(), 1u);
  // The trampoline is given a copy of the PML4 in the low area, whereas the EFI road uses a table
  // below 4 GiB in place.
  EXPECT_EQ(memcmp(Cpu::calls[0].area.data(), pml4, P), 0);
  EXPECT_EQ(memcmp(top_page, pml4, P), 0);
  EXPECT_EQ(Cpu::written_cr3, uint64_t(uintptr_t(top_page)));
  expect_area_restored();
  expect_depth(0, 39, 1);
}

TEST_F(BootPagingSwitch, NoSwitchWhenTheDepthAlreadyFitsOrIsNotWanted) {
  struct Case {
    const char *name;
    const char *cmdline;  // null: no command line at all
    uint64_t cr4;
    uint32_t max_leaf, leaf7_ecx;
    uint8_t five;
  } cases[] = {
      {"no command line counts as no5lvl", nullptr, 0, 0x1F, 1u << 16, 0},
      {"no5lvl in 4-level mode", "no5lvl", 0, 0x1F, 1u << 16, 0},
      {"no LA57", "quiet", 0, 0x1F, 0, 0},
      {"no leaf 7", "quiet", 0, 6, 1u << 16, 0},
      {"already 5-level", "quiet", CR4_LA57, 0x1F, 1u << 16, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fresh());
    if (c.cmdline) command_line(c.cmdline);
    Cpu::cr4 = c.cr4;
    Cpu::cr3 = uint64_t(uintptr_t(c.cr4 ? pml5 : pml4));
    Cpu::max_leaf = c.max_leaf;
    Cpu::leaf7_ecx = c.leaf7_ecx;
    run();
    EXPECT_TRUE(Cpu::calls.empty());
    EXPECT_EQ(Cpu::written_cr3, 0u);
    EXPECT_EQ(top_page[0], 0xAFAFAFAFAFAFAFAFull) << "the given page stays untouched";
    expect_area_restored();
    if (c.five)
      expect_depth(1, 48, 512);
    else
      expect_depth(0, 39, 1);
  }
}

TEST_F(BootPagingSwitch, ACommandLineTheLoaderCannotGiveCountsAsNone) {
  // 5-level paging is on offer: "quiet" read gives it, no command line keeps
  // 4-level. Nothing handles a fault here, so the text is read only where
  // the loader's tables map it and below the limit of the depth in force.
  enum Map { LEAF_2M, NO_PD_ENTRY, PAGES, PAGES_BUT_FIRST, PAGES_BUT_SECOND };
  struct Case {
    const char *name;
    Map map;
    size_t offset;     // of the text in the command line's first page
    const char *text;  // "quiet" and a NUL, or a text that runs into the second page
    bool narrow;       // a physical address width that ends below the command line
    bool read;
  } cases[] = {
      {"a 2 MiB leaf", LEAF_2M, 0, "quiet", false, true},
      {"no PD entry", NO_PD_ENTRY, 0, "quiet", false, false},
      {"4 KiB pages", PAGES, 0, "quiet", false, true},
      {"its page missing", PAGES_BUT_FIRST, 0, "quiet", false, false},
      {"the NUL the page's last byte, the next page missing", PAGES_BUT_SECOND, P - 6, "quiet",
       false, true},
      {"running into the missing page", PAGES_BUT_SECOND, P - 6, "quiet6", false, false},
      {"past the width, mapped", PAGES, 0, "quiet", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fresh());
    const uint64_t page = uint64_t(uintptr_t(cmdline));
    strcpy(cmdline + c.offset, c.text);  // the second page starts with NUL bytes
    bp.hdr.cmd_line_ptr = uint32_t(page + c.offset);
    // The command line's 1 GiB through a PD (its other 2 MiB ranges missing).
    pdpt[page >> 30 & 511] = uint64_t(uintptr_t(pd)) | 0x63;
    const uint64_t base_2m = page & ~0x1FFFFFull, index = page >> 12 & 511;
    if (c.map == LEAF_2M) {
      pd[page >> 21 & 511] = base_2m | 0x83;
    } else if (c.map != NO_PD_ENTRY) {
      pd[page >> 21 & 511] = uint64_t(uintptr_t(pt)) | 0x63;
      for (uint64_t i = 0; i < 512; i++) pt[i] = (base_2m + i * P) | 0x63;
      if (c.map == PAGES_BUT_FIRST) pt[index] = 0;
      if (c.map == PAGES_BUT_SECOND && index < 511) pt[index + 1] = 0;
    }
    if (c.narrow) Cpu::leaf80000008_eax = 0x3000 | (63 - __builtin_clzll(page));
    run();
    EXPECT_EQ(five_level_paging, c.read ? 1 : 0);
    EXPECT_EQ(unmapped_command_line, c.read || c.narrow ? 0 : page + c.offset);
  }
}

TEST_F(BootPagingSwitch, UncleanedBlockIsSanitisedFirst) {
  bp.sentinel = 1;
  // No command line is set, which counts as no5lvl, so both runs get past the sentinel check
  // without a switch.
  run();
  EXPECT_EQ(Cpu::sanitised, 1);
  bp.sentinel = 0;
  run();
  EXPECT_EQ(Cpu::sanitised, 1);
}

TEST_F(BootPagingSwitch, RecordsTheFirstPhysicalAddressOutOfReach) {
  constexpr uint64_t G = 1;
  struct Case {
    const char *name;
    const char *cmdline;
    uint64_t cr4;
    uint32_t max_extended, eax;
    uint64_t encryption, want;
  } cases[] = {
      {"40 bits", "no5lvl", 0, 0x80000008, 0x3028, 0, G << 40},
      {"no leaf 0x80000008: 36 bits", "no5lvl", 0, 0x80000007, 0x3028, 0, G << 36},
      {"no extended leaves", "no5lvl", 0, 0x1F, 0x3028, 0, G << 36},
      {"52 bits, 4-level: the canonical half", "no5lvl", 0, 0x80000008, 0x3034, 0, G << 47},
      {"47 bits, 4-level", "no5lvl", 0, 0x80000008, 0x302F, 0, G << 47},
      {"52 bits, 5-level", "quiet", CR4_LA57, 0x80000008, 0x3934, 0, G << 52},
      {"the encryption bit below the width", "quiet", CR4_LA57, 0x80000008, 0x3934, G << 47,
       G << 47},
      {"the encryption bit above the width", "no5lvl", 0, 0x80000008, 0x302E, G << 51, G << 46},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    command_line(c.cmdline);
    Cpu::cr4 = c.cr4;
    Cpu::cr3 = uint64_t(uintptr_t(c.cr4 ? pml5 : pml4));
    Cpu::max_extended = c.max_extended;
    Cpu::leaf80000008_eax = c.eax;
    encryption_mask = c.encryption;
    physical_address_limit = 0;
    run();
    encryption_mask = 0;
    EXPECT_EQ(physical_address_limit, c.want);
    five_level_paging = 0;
    top_level_shift = 39;
    pml4_entry_count = 1;
  }
}

}  // namespace
