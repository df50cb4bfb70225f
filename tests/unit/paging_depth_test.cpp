// The paging-depth switch and code-range protection of the EFI stub on the
// simulated firmware (memory-attribute protocol and DXE services fakes), the
// trampoline block's layout and relocation, and where the boot-protocol road
// borrows its low memory.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel-image/common/paging-switch.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/memory-protection.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "tests/unit/efi_stub_flow_support.h"
#include "tests/unit/sim/sim.h"

// Drives the paging code without real firmware or a real mode change. Byte-level tests decode the
// trampoline block and run its 32-bit part on a register model. The fixture tests point the stub's
// globals at a simulated system table and at fake processor hooks, call one stub function, then
// compare recorded calls, page attributes or console text. Those globals outlive a test, so the
// fixture resets them before each one, and a test publishes a protection interface only when it
// needs one. The low-area tests need no fixture, as they pass plain boot parameters and memory
// images.
extern "C" uint64_t encryption_mask;

namespace {

constexpr uint64_t P = 4096;

// ---- the processor behind the switch --------------------------------------

struct FakeCpu {
  // The state is static because stub_paging_cpu holds plain functions with no context argument. It
  // therefore survives from test to test until install() resets it.
  static inline uint32_t max_leaf = 0x1F;
  static inline uint32_t leaf7_ecx = 0;
  static inline uint64_t cr3 = 0, cr4 = 0;
  struct Entry {
    uint64_t trampoline, top;
    std::vector<uint64_t> gdt;
  };
  static inline std::vector<Entry> entries;

  static void cpuid(uint32_t leaf, uint32_t, uint32_t r[4]) {
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) r[0] = max_leaf;
    if (leaf == 7) r[2] = leaf7_ecx;  // answered even when leaf 0 says it is absent
  }
  static uint64_t read_cr3() { return cr3; }
  static uint64_t read_cr4() { return cr4; }
  // Records the request instead of switching, so control returns to the test. The limit is the
  // table's size minus one: 23 gives (23 + 1) / 8 = 3 descriptors. They are copied so that they
  // can be compared after the caller's table is gone.
  static void enter(uint64_t trampoline, uint64_t top, const void *gdt, uint16_t limit) {
    const uint64_t *g = static_cast<const uint64_t *>(gdt);
    entries.push_back({trampoline, top, std::vector<uint64_t>(g, g + (limit + 1) / 8)});
  }
  // LA57 support is bit 16 of ECX in leaf 7. CR4 starts at zero, which reads as 4-level paging, so
  // a test of the downward switch has to set CR4_LA57 itself afterwards.
  static void install(bool la57) {
    max_leaf = 0x1F;
    leaf7_ecx = la57 ? 1u << 16 : 0;
    cr3 = cr4 = 0;
    entries.clear();
    stub_paging_cpu = {cpuid, read_cr3, read_cr4, enter};
  }
};

// MAP_32BIT keeps the mapping's address within 32 bits, as needed for values the 32-bit code or
// 32-bit firmware receives. The pages arrive zeroed, and the caller unmaps them.
void *low_pages(size_t n) {
  void *p =
      mmap(nullptr, n * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return p;
}

uint64_t addr(const void *p) { return uint64_t(uintptr_t(p)); }

class PagingDepth : public ::testing::Test {
 protected:
  SimFirmware fw;
  void SetUp() override {
    firmware_is_64bit = 1;
    stub_system_table = fw.system_table();
    efi_call_init(fw.system_table());
    flow_support::reset();
    // Null means the interface is absent. attributes() and dxe() fill these pointers in, so a test
    // that calls neither runs as if the firmware offered no protection service.
    memory_attribute_protocol = nullptr;
    dxe_services_table = nullptr;
    paging_trampoline = nullptr;
    stub_flag_no5lvl = 0;
    encryption_mask = 0;
    efi_stub_log_level = 5;
    FakeCpu::install(true);
  }
  // Drops the fake processor hooks and puts back the firmware width, which some tests set to
  // 32-bit and would leave that way if an assertion ended them early.
  void TearDown() override {
    stub_paging_cpu = {};
    firmware_is_64bit = 1;
    encryption_mask = 0;
  }
  // Joins two separate sinks, the simulated console's text first. The result is good for
  // searching, but it does not show the order of messages between the two.
  std::string console() { return fw.con_out.text_utf8() + flow_support::console; }
  SimMemoryAttribute &attributes() {
    SimMemoryAttribute &m = fw.install_memory_attribute();
    memory_attribute_protocol = &m.iface.proto;
    return m;
  }
  SimDxe &dxe() {
    SimDxe &d = fw.install_dxe_services();
    dxe_services_table = &d.table;
    return d;
  }
};

// ---- the trampoline block ---------------------------------------------------

TEST(TrampolineBlock, LayoutThatBothRoadsRelyOn) {
  const uint8_t *b = toggle_paging_depth;
  // The far jump is opcode 0xEA at 0x65, a 4-byte offset at 0x66 and a 2-byte selector at 0x6A.
  // Relocation has to patch the offset alone, so this number must move with any change to the code
  // before it.
  EXPECT_EQ(trampoline_fixup_offset(), 0x66);
  EXPECT_EQ(b[0x65], 0xEA) << "the last instruction is the 32-bit far jump";
  uint32_t field;
  memcpy(&field, b + 0x66, 4);
  EXPECT_EQ(field, 0x1Du) << "unrelocated: the return point's offset";
  // Selector 0x10 is descriptor 0x10 / 8 = 2 of the GDT passed to enter(), the 64-bit code
  // segment. Reordering that table would break this jump and the far return to 0x08.
  EXPECT_EQ(b[0x6A] | b[0x6B] << 8, 0x10) << "to the 64-bit code selector";
  EXPECT_EQ(memcmp(b + 0x11, "\x6a\x08", 2), 0) << "far return to selector 0x08";
  // The far return's target (lea rel32 at 0x13) is the 32-bit code: mov %cr0.
  int32_t rel;
  // The lea takes seven bytes from 0x13, so its displacement sits at 0x16. It counts from the next
  // instruction, at 0x1A, which is where the 0x1A in the target comes from.
  memcpy(&rel, b + 0x16, 4);
  size_t compat = 0x1A + rel;
  // Guards the read that follows. A negative displacement beyond the block's start turns into a
  // huge size_t and fails here too.
  ASSERT_LT(compat, 0x65u);
  EXPECT_EQ(memcmp(b + compat, "\x0f\x20", 2), 0);
  EXPECT_EQ(b[0x1D - 1], 0xCB) << "lretq ends right before the return point";
  for (size_t i = TRAMPOLINE_CODE_SIZE + 2; i < TRAMPOLINE_BLOCK_SIZE; i++) EXPECT_EQ(b[i], 0) << i;
}

TEST(TrampolineBlock, RelocationAddsTheCopysLow32Bits) {
  // The second address lies above 4 GiB to show the truncation: 0x123456000 becomes 0x23456000,
  // and the field must read 0x2345601D.
  for (uint64_t at : {0x7FFE1000ull, 0x123456000ull}) {
    uint8_t copy[TRAMPOLINE_CODE_SIZE];
    memcpy(copy, toggle_paging_depth, sizeof(copy));
    relocate_trampoline_copy(copy, at);
    uint32_t field;
    memcpy(&field, copy + 0x66, 4);
    EXPECT_EQ(field, uint32_t(at) + 0x1D);
    EXPECT_EQ(memcmp(copy, toggle_paging_depth, 0x66), 0) << "nothing else changes";
  }
}

// The trampoline's 32-bit part (from the far return's target to the far
// jump) run on a model of the registers it touches, with the processor's
// #GP rules for these moves. Only the instructions such code needs are
// known; any other (a stack access among them) ends the run.
struct CompatModel {
  static constexpr uint64_t PG = 1ull << 31, PAE = 1u << 5, PCIDE = 1u << 17;
  static constexpr uint64_t LME = 1u << 8, LMA = 1u << 10;
  uint32_t r[8] = {};  // eax, ecx, edx, ebx, esp, ebp, esi, edi
  // The far return leaves the processor in compatibility mode: paging is on and long mode is still
  // active. The 32-bit code therefore has to turn paging off before it may change the depth.
  uint64_t cr0 = 0x80050033, cr3 = 0, cr4 = PAE, efer = LME | LMA;
  bool cf = false;
  int efer_writes = 0;

  // Returns an empty string when the write is accepted, otherwise the reason for the fault, with
  // the registers left as they were. The checks come before the assignment because they compare
  // the old and new values.
  std::string write_cr(int n, uint32_t v) {
    bool lma = efer & LMA;
    if (n == 0) {
      if ((cr0 & PG) && !(v & PG) && (cr4 & PCIDE)) return "CR0.PG cleared with CR4.PCIDE set";
      if (!(cr0 & PG) && (v & PG) && (efer & LME) && !(cr4 & PAE)) return "long mode without PAE";
      cr0 = v;
      // LMA is derived, not written: it is on exactly when paging and LME are both on. Clearing PG
      // therefore leaves long mode, which lifts the LA57 and PAE restrictions below, and setting
      // PG enters it again.
      efer = (cr0 & PG) && (efer & LME) ? efer | LMA : efer & ~LMA;
    } else if (n == 3) {
      cr3 = v;
    } else if (n == 4) {
      // The exclusive or picks out a change in either direction. Rewriting CR4 with the same LA57
      // bit is accepted.
      if (lma && ((v ^ cr4) & CR4_LA57)) return "CR4.LA57 changed in long mode";
      if (lma && !(v & PAE)) return "CR4.PAE cleared in long mode";
      // Turning PCIDE on needs active long mode and a CR3 whose low 12 bits are zero. Code that
      // restores it must do so after paging is back on.
      if (!(cr4 & PCIDE) && (v & PCIDE) && (!lma || (cr3 & 0xFFF))) return "CR4.PCIDE set";
      cr4 = v;
    } else {
      return "CR" + std::to_string(n);
    }
    return "";
  }
  uint64_t read_cr(int n) const { return n == 0 ? cr0 : n == 3 ? cr3 : cr4; }

  // Runs from `at` to the far jump at `end`: "" when it is reached, else the
  // fault or the unknown byte.
  std::string run(const uint8_t *b, size_t at, size_t end) {
    // The step limit ends a run that loops through a backward jump.
    for (int steps = 0; steps < 64; steps++) {
      const uint8_t *p = b + at;
      // Tested before decoding, so the far jump itself is never executed. Reaching its offset
      // counts as success only if the opcode is really there.
      if (at == end) return p[0] == 0xEA ? "" : "no far jump at its place";
      if (p[0] == 0x90) {
        at += 1;
      } else if (p[0] >= 0xB8 && p[0] <= 0xBF) {
        // B8 to BF load a 32-bit immediate, and the low three opcode bits choose the register in
        // the order of r.
        memcpy(&r[p[0] - 0xB8], p + 1, 4);
        at += 5;
      } else if (p[0] == 0x72) {
        // A jump on carry: two bytes long, plus a signed 8-bit displacement when the flag is set.
        at += 2 + (cf ? int8_t(p[1]) : 0);
      } else if (p[0] == 0x0F && (p[1] == 0x20 || p[1] == 0x22) && (p[2] >> 6) == 3) {
        // The ModRM byte holds the control register in its middle three bits and the general
        // register in the low three. For example, 0xE0 is 11 100 000 in binary: CR4 and eax.
        int cr = (p[2] >> 3) & 7, gpr = p[2] & 7;
        if (p[1] == 0x20)
          r[gpr] = uint32_t(read_cr(cr));
        else if (std::string f = write_cr(cr, r[gpr]); !f.empty())
          return f;
        at += 3;
      } else if (p[0] == 0x0F && p[1] == 0xBA && (p[2] >> 6) == 3 && ((p[2] >> 3) & 7) >= 4) {
        // The reference applies to v alone, so the switch below edits the register in place while
        // bit is a separate value. An immediate of 12 gives the mask 0x1000.
        uint32_t &v = r[p[2] & 7], bit = 1u << (p[3] & 31);
        // The carry flag takes the bit's old value, so it must be read before the switch.
        // Operation 4 is the plain test: it has no case and changes nothing but the flag.
        cf = v & bit;
        switch ((p[2] >> 3) & 7) {
          case 5:
            v |= bit;
            break;
          case 6:
            v &= ~bit;
            break;
          case 7:
            v ^= bit;
            break;
        }
        at += 4;
      } else if (p[0] == 0x0F && (p[1] == 0x32 || p[1] == 0x30) && r[1] == 0xC0000080) {
        // RDMSR (0x32) and WRMSR (0x30) are accepted only with ecx naming EFER. Another MSR number
        // falls through to the unknown-instruction result.
        if (p[1] == 0x32) {
          r[0] = uint32_t(efer);
          r[2] = uint32_t(efer >> 32);
        } else {
          uint64_t v = uint64_t(r[2]) << 32 | r[0];
          if ((cr0 & PG) && ((v ^ efer) & LME)) return "EFER.LME changed with paging on";
          // LMA is read-only to software, so the written bit is ignored and the current one kept.
          efer = (v & ~LMA) | (efer & LMA);
          efer_writes++;
        }
        at += 2;
      } else {
        char what[64];
        snprintf(what, sizeof what, "unknown instruction %02x %02x at 0x%zx", p[0], p[1], at);
        return what;
      }
    }
    return "no far jump within 64 instructions";
  }
};

TEST(TrampolineBlock, ThirtyTwoBitPartSwitchesDepthWithoutFaulting) {
  const uint8_t *b = toggle_paging_depth;
  int32_t rel;
  memcpy(&rel, b + 0x16, 4);  // the far return's target, as in the layout test
  // The fixup offset points at the jump's operand, so the opcode is one byte earlier: 0x66 - 1 =
  // 0x65.
  size_t compat = 0x1A + rel, far_jump = trampoline_fixup_offset() - 1u;
  struct Case {
    const char *name;
    bool five_now, pcide;
  } cases[] = {{"4 to 5 levels", false, false},
               {"5 to 4 levels", true, false},
               {"4 to 5 levels, firmware left PCIDE on", false, true},
               {"5 to 4 levels, firmware left PCIDE on", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CompatModel m;
    m.cr4 |= (c.five_now ? CR4_LA57 : 0) | (c.pcide ? CompatModel::PCIDE : 0) | 0x80 /* PGE */;
    // With PCIDE on, paging cannot be turned off until PCIDE is cleared, and the nonzero PCID here
    // makes setting it again fault while this CR3 value is loaded.
    m.cr3 = 0x3000 | (c.pcide ? 0x5 : 0);  // a PCID in the low bits
    // ebx and esp carry the two halves of the 64-bit stack pointer across the 32-bit part. Both
    // are checked afterwards, because using either as scratch would lose the stack.
    m.r[3] = 0x7FFF;                       // the stack's upper half
    m.r[4] = 0x8000FF0;
    m.r[7] = 0x7FFE2000;  // the new top table
    std::string fault = m.run(b, compat, far_jump);
    EXPECT_EQ(fault, "");
    // After a fault the registers show a half-done switch, so the checks below would only add
    // noise.
    if (!fault.empty()) continue;
    EXPECT_EQ(m.cr3, 0x7FFE2000u);
    EXPECT_EQ((m.cr4 & CR4_LA57) != 0, !c.five_now);
    EXPECT_TRUE(m.cr0 & CompatModel::PG);
    EXPECT_TRUE(m.efer & CompatModel::LMA);
    EXPECT_EQ(m.efer_writes, 0) << "EFER.LME was already set";
    EXPECT_EQ(m.r[3], 0x7FFFu);
    EXPECT_EQ(m.r[4], 0x8000FF0u);
  }
}

// ---- preparing the switch -----------------------------------------------------

TEST_F(PagingDepth, NoTrampolineWithoutLa57OrOn32BitFirmware) {
  struct Case {
    const char *name;
    uint32_t max_leaf;
    bool la57;
    bool fw64;
  } cases[] = {
      {"no LA57", 0x1F, false, true},
      {"leaf 7 beyond the highest leaf", 6, true, true},
      // Any firmware call would reach the unset 32-bit firmware and fail.
      {"32-bit firmware", 0x1F, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeCpu::install(c.la57);
    // Has to follow install(), which sets the value back to 0x1F. In the second case leaf 7 still
    // reports LA57, so only the check of the highest leaf can reject it.
    FakeCpu::max_leaf = c.max_leaf;
    firmware_is_64bit = c.fw64;
    uint64_t pages_before = fw.pages_in_use();
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    // Restored before the switch calls below, so that the missing trampoline is what stops them,
    // not the firmware width.
    firmware_is_64bit = 1;
    EXPECT_EQ(paging_trampoline, nullptr);
    EXPECT_EQ(fw.pages_in_use(), pages_before);
    // And so no switch, whatever the depth and the option say.
    FakeCpu::cr4 = 0;
    // With CR4 at zero and the option off this asks for 5 levels. The next call, with LA57 active
    // and the option on, asks for 4. Both would enter the trampoline if one had been prepared.
    efi_switch_5level_paging();
    FakeCpu::cr4 = CR4_LA57;
    stub_flag_no5lvl = 1;
    efi_switch_5level_paging();
    stub_flag_no5lvl = 0;
    EXPECT_TRUE(FakeCpu::entries.empty());
  }
}

TEST_F(PagingDepth, La57PreparesAnExecutableCopyBelow4G) {
  SimMemoryAttribute &m = attributes();
  uint64_t pages_before = fw.pages_in_use();
  ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  ASSERT_NE(paging_trampoline, nullptr);
  uint64_t at = addr(paging_trampoline);
  EXPECT_EQ(at % P, 0u);
  // Both pages must end below 4 GiB: the far jump holds a 32-bit target in the first, and CR3 is
  // loaded from a 32-bit register with the address of the second.
  EXPECT_LE(at + 2 * P - 1, 0xFFFFFFFFull);
  EXPECT_EQ(fw.pages_in_use(), pages_before + 2);
  EXPECT_TRUE(fw.is_pages(at, 2));
  EXPECT_EQ(fw.pages_type(at), uint32_t(EfiLoaderData));

  const uint8_t *copy = static_cast<const uint8_t *>(paging_trampoline);
  EXPECT_EQ(memcmp(copy, toggle_paging_depth, 0x66), 0);
  uint32_t field;
  memcpy(&field, copy + 0x66, 4);
  EXPECT_EQ(field, uint32_t(at) + 0x1D);
  EXPECT_EQ(memcmp(copy + 0x6A, toggle_paging_depth + 0x6A, 2), 0);
  // The rest of the code page is filled with one-byte NOPs, so nothing from the allocation's
  // earlier contents remains there.
  for (size_t i = TRAMPOLINE_CODE_SIZE; i < P; i++) ASSERT_EQ(copy[i], 0x90) << i;

  // The copy's page is made read-only and executable.
  EXPECT_EQ(m.attributes_at(at), EFI_MEMORY_RO);
  EXPECT_EQ(m.attributes_at(at + P), EFI_MEMORY_XP) << "the table page is left alone";
}

TEST_F(PagingDepth, AllocationFailureIsReturned) {
  // Unlike a processor without LA57, which is a success without a trampoline, a failed allocation
  // is passed on to the caller, and the pointer stays null.
  fw.faults.fail_pages_at = 1;
  EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(paging_trampoline, nullptr);
}

TEST_F(PagingDepth, ProtectionFailureOfTheCopyIsIgnored) {
  // The status of the attribute call is dropped and the copy is still published for the later
  // switch.
  attributes().set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
  EXPECT_NE(paging_trampoline, nullptr);
}

// ---- making the switch ------------------------------------------------------------

class PagingSwitch : public PagingDepth {
 protected:
  // Page 0 stands for the code and page 1 for the new top table. They are mapped directly, so
  // these tests don't depend on efi_setup_5level_paging().
  uint8_t *pages = nullptr;  // the two prepared pages
  void SetUp() override {
    PagingDepth::SetUp();
    pages = static_cast<uint8_t *>(low_pages(2));
    // The pattern shows both kinds of mistake: a new table that was not zeroed, and a write to the
    // page when no table was needed.
    memset(pages + P, 0xAF, P);
    paging_trampoline = pages;
  }
  void TearDown() override {
    munmap(pages, 2 * P);
    PagingDepth::TearDown();
  }
  const uint64_t *new_page() const { return reinterpret_cast<const uint64_t *>(pages + P); }
  // EXPECT does not stop the test, so an empty record is returned when nothing was entered,
  // instead of indexing an empty vector. It is static because the caller receives a reference.
  const FakeCpu::Entry &only_entry() {
    EXPECT_EQ(FakeCpu::entries.size(), 1u);
    static FakeCpu::Entry none{};
    return FakeCpu::entries.empty() ? none : FakeCpu::entries[0];
  }
};

TEST_F(PagingSwitch, UpTo5LevelLinksTheFirmwarePml4FromANewPml5) {
  alignas(4096) static uint64_t pml4[512];
  encryption_mask = 1ull << 47;
  // CR3 with the encryption bit and PWT/PCD: neither may reach the new entry.
  FakeCpu::cr3 = addr(pml4) | encryption_mask | 0x18;
  efi_switch_5level_paging();
  const FakeCpu::Entry &e = only_entry();
  EXPECT_EQ(e.trampoline, addr(pages));
  EXPECT_EQ(e.top, addr(pages + P));
  // Flags 0x67 are present, writable, user, accessed and dirty. Entry 0 of the new table covers
  // the first 256 TiB, so the addresses the firmware's PML4 maps there keep their meaning.
  EXPECT_EQ(new_page()[0], addr(pml4) | 0x67);
  for (int i = 1; i < 512; i++) ASSERT_EQ(new_page()[i], 0u) << i;
  // Null, 32-bit code and 64-bit code, in the order that selectors 0x08 and 0x10 in the trampoline
  // expect.
  EXPECT_EQ(e.gdt, (std::vector<uint64_t>{0, 0x00CF9B000000FFFFull, 0x00AF9B000000FFFFull}));
}

TEST_F(PagingSwitch, DownTo4LevelUsesTheFirstPml4InPlaceBelow4G) {
  uint64_t *pml5 = static_cast<uint64_t *>(low_pages(1));
  uint64_t *pml4 = static_cast<uint64_t *>(low_pages(1));
  encryption_mask = 1ull << 51;
  // The flags and the encryption bit must both be stripped to get the table's address. If bit 51
  // stayed in, the PML4 would seem to lie above 4 GiB and be copied without need.
  pml5[0] = addr(pml4) | encryption_mask | 0x63;
  pml5[1] = 0x5000 | 0x63;  // reached only through another entry: dropped
  FakeCpu::cr4 = CR4_LA57;
  FakeCpu::cr3 = addr(pml5);
  stub_flag_no5lvl = 1;
  efi_switch_5level_paging();
  EXPECT_EQ(only_entry().top, addr(pml4));
  EXPECT_EQ(new_page()[0], 0xAFAFAFAFAFAFAFAFull) << "the low page is not needed";
  munmap(pml5, P);
  munmap(pml4, P);
}

TEST_F(PagingSwitch, DownTo4LevelCopiesAPml4Above4G) {
  uint64_t *pml5 = static_cast<uint64_t *>(low_pages(1));
  auto *pml4 = static_cast<uint64_t *>(std::aligned_alloc(P, P));
  // The copy is made because 32-bit code cannot load a CR3 value above 4 GiB. With a lower heap
  // address the table would be used in place and this test would prove nothing.
  ASSERT_GT(addr(pml4), 0xFFFFFFFFull) << "the host heap is expected above 4 GiB";
  // Each entry differs, so the comparison below catches a partial or shifted copy.
  for (int i = 0; i < 512; i++) pml4[i] = 0x1000ull * i | 0x63;
  pml5[0] = addr(pml4) | 0x63;
  FakeCpu::cr4 = CR4_LA57;
  FakeCpu::cr3 = addr(pml5);
  stub_flag_no5lvl = 1;
  efi_switch_5level_paging();
  EXPECT_EQ(only_entry().top, addr(pages + P));
  EXPECT_EQ(memcmp(new_page(), pml4, P), 0);
  std::free(pml4);
  munmap(pml5, P);
}

TEST_F(PagingSwitch, NothingHappensWhenTheDepthAlreadyFits) {
  struct Case {
    bool five_now, no5lvl;
  } cases[] = {{true, false}, {false, true}};
  for (const Case &c : cases) {
    // 0x20 is PAE, present in both cases, so the depth has to be read from the LA57 bit and not
    // from CR4 being nonzero.
    FakeCpu::cr4 = c.five_now ? CR4_LA57 | 0x20 : 0x20;
    stub_flag_no5lvl = c.no5lvl;
    efi_switch_5level_paging();
  }
  EXPECT_TRUE(FakeCpu::entries.empty());
  EXPECT_EQ(new_page()[0], 0xAFAFAFAFAFAFAFAFull);
}

// ---- code-range protection ----------------------------------------------------------

TEST_F(PagingDepth, MemoryAttributesCoverWholePages) {
  struct Case {
    // The start is rounded down and the end up. In the second case 0x10000FF0 + 0x20 = 0x10001010
    // rounds up to 0x10002000, which gives two pages from 0x10000000.
    uint64_t start, size, base, length;
  } cases[] = {
      {0x10001001, 16, 0x10001000, P},                 // 16 bytes one byte in: that whole page
      {0x10000FF0, 0x20, 0x10000000, 2 * P},           // across a page boundary
      {0x11000000, 0x1A00000, 0x11000000, 0x1A00000},  // the text window, already aligned
  };
  for (const Case &c : cases) {
    SimMemoryAttribute &m = attributes();
    m.calls.clear();
    EXPECT_EQ(make_range_executable(c.start, c.size), EFI_SUCCESS);
    ASSERT_EQ(m.calls.size(), 2u);
    // Read-only is set before execute-disable is cleared, so the range is at no point both
    // writable and executable.
    EXPECT_EQ(m.calls[0].op, 's');
    EXPECT_EQ(m.calls[0].attributes, EFI_MEMORY_RO);
    EXPECT_EQ(m.calls[1].op, 'c');
    EXPECT_EQ(m.calls[1].attributes, EFI_MEMORY_XP);
    for (const auto &call : m.calls) {
      EXPECT_EQ(call.base, c.base);
      EXPECT_EQ(call.length, c.length);
    }
    EXPECT_EQ(m.attributes_at(c.base), EFI_MEMORY_RO);
    EXPECT_EQ(m.attributes_at(c.base + c.length - P), EFI_MEMORY_RO);
    EXPECT_EQ(m.attributes_at(c.base + c.length), EFI_MEMORY_XP) << "the next page is untouched";
  }
}

TEST_F(PagingDepth, MemoryAttributeFailuresEndTheStepWithTheirStatus) {
  SimMemoryAttribute &m = attributes();
  m.set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(make_range_executable(0x20000000, P), EFI_ACCESS_DENIED);
  EXPECT_EQ(m.calls.size(), 1u) << "no clear after a failed set";
  EXPECT_NE(console().find("WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"),
            std::string::npos);

  m.set_status = EFI_SUCCESS;
  m.clear_status = EFI_UNSUPPORTED;
  EXPECT_EQ(make_range_executable(0x20000000, P), EFI_UNSUPPORTED);
  EXPECT_NE(console().find("WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"),
            std::string::npos);
}

TEST_F(PagingDepth, MemoryAttributeWinsOverDxeServices) {
  SimDxe &d = dxe();
  attributes();
  EXPECT_EQ(make_range_executable(0x20000000, P), EFI_SUCCESS);
  EXPECT_EQ(d.get_calls, 0u);
}

// The capabilities are the same for every descriptor, so in these tests the type, attributes and
// extent alone decide what happens.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR gcd(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type,
                                    uint64_t attributes) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  d.BaseAddress = base;
  d.Length = length;
  d.GcdMemoryType = type;
  d.Attributes = attributes;
  d.Capabilities = EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_XP;
  return d;
}

TEST_F(PagingDepth, DxeServicesLiftRoAndXpFromSystemMemoryOnly) {
  SimDxe &d = dxe();
  const uint64_t WB = EFI_MEMORY_WB;
  d.descriptors = {
      gcd(0x100000, 0x0F00000, EfiGcdMemoryTypeSystemMemory,
          WB | EFI_MEMORY_XP),  // clipped at start
      gcd(0x1000000, 0x10000, EfiGcdMemoryTypeMemoryMappedIo, WB | EFI_MEMORY_XP),  // not memory
      gcd(0x1010000, 0x10000, EfiGcdMemoryTypeSystemMemory, WB),  // nothing to lift
      gcd(0x1020000, 0x10000, EfiGcdMemoryTypeMoreReliable, WB | EFI_MEMORY_RO),
      gcd(0x1030000, 0x100000, EfiGcdMemoryTypeSystemMemory, WB | EFI_MEMORY_RO),  // clipped at end
  };
  // From 0xFFF800 (widened down to 0xFFF000) to 0x1030801 (up to 0x1031000).
  EXPECT_EQ(make_range_executable(0xFFF800, 0x1030801 - 0xFFF800), EFI_SUCCESS);
  // The first, fourth and fifth descriptors are changed. The first ends at 0x1000000, so its
  // overlap with the widened range is one page from 0xFFF000.
  ASSERT_EQ(d.set_calls.size(), 3u);
  EXPECT_EQ(d.set_calls[0].base, 0xFFF000u);
  EXPECT_EQ(d.set_calls[0].length, 0x1000u);
  EXPECT_EQ(d.set_calls[1].base, 0x1020000u);
  EXPECT_EQ(d.set_calls[1].length, 0x10000u);
  EXPECT_EQ(d.set_calls[2].base, 0x1030000u);
  EXPECT_EQ(d.set_calls[2].length, 0x1000u);
  // Just RO and XP are removed. The cache attribute has to survive, because the call replaces the
  // whole attribute set.
  for (const auto &c : d.set_calls) EXPECT_EQ(c.attributes, WB);
  // One lookup for each descriptor: the skipped ones still have to be read to find where the next
  // begins.
  EXPECT_EQ(d.get_calls, 5u);
}

TEST_F(PagingDepth, DxeFailuresAreLoggedAndNeverEndTheBoot) {
  SimDxe &d = dxe();
  d.descriptors = {
      gcd(0x200000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP),
      gcd(0x201000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP),
  };
  d.set_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(make_range_executable(0x200000, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(d.set_calls.size(), 1u) << "the first failure ends the walk";
  EXPECT_NE(
      console().find(
          "WARNING: Unable to unprotect memory range [00200000,00201000]: 800000000000000f\r\n"),
      std::string::npos)
      << console();

  // A hole in the GCD map ends the walk quietly.
  d.set_status = EFI_SUCCESS;
  d.set_calls.clear();
  // Now nothing describes 0x200000, where the walk starts. It stops there, so the descriptor at
  // 0x201000 is not touched although it lies in the range and has XP set.
  d.descriptors.erase(d.descriptors.begin());
  EXPECT_EQ(make_range_executable(0x200000, 0x2000), EFI_SUCCESS);
  EXPECT_TRUE(d.set_calls.empty());
}

// A descriptor that does not reach past the address asked for.
EFI_STATUS EFIAPI EmptyDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *out) {
  static unsigned calls;
  if (++calls > 100) return EFI_NOT_FOUND;  // the walk would otherwise never end
  *out = gcd(base, 0, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
  return EFI_SUCCESS;
}

TEST_F(PagingDepth, DxeWalkEndsOnADescriptorThatDoesNotAdvance) {
  SimDxe &d = dxe();
  // Replaces the simulator's lookup. With a length of zero the descriptor ends where it begins, so
  // a walk that moved to its end would ask for the same address again.
  d.table.GetMemorySpaceDescriptor = EmptyDescriptor;
  EXPECT_EQ(make_range_executable(0x300000, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE(d.set_calls.empty());
}

TEST_F(PagingDepth, NeitherInterfaceLeavesTheRangeAlone) {
  size_t calls = fw.call_log().size();
  EXPECT_EQ(make_range_executable(0x300000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(fw.call_log().size(), calls);
}

TEST_F(PagingDepth, ThirtyTwoBitFirmwareGetsEachValueAsTwoWords) {
  // A memory-attribute protocol in the 32-bit layout: member i at 4 * i.
  uint32_t *proto = static_cast<uint32_t *>(low_pages(1));
  // These numbers only identify which member was called. firmware32 receives them as the function
  // and never jumps to them.
  proto[0] = 0x3000;
  proto[1] = 0x3001;
  proto[2] = 0x3002;
  std::vector<std::vector<uint32_t>> calls;
  flow_support::firmware32 = [&](uint32_t fn, const uint32_t *w) -> uint32_t {
    std::vector<uint32_t> v = {fn};
    // Seven words are the whole argument list: the protocol pointer, then base, length and
    // attributes as two words each.
    v.insert(v.end(), w, w + 7);
    calls.push_back(v);
    return 0;
  };
  memory_attribute_protocol = proto;
  firmware_is_64bit = 0;
  EXPECT_EQ(make_range_executable(0x12345678, 0x10), EFI_SUCCESS);
  firmware_is_64bit = 1;
  uint32_t self = uint32_t(addr(proto));
  ASSERT_EQ(calls.size(), 2u);
  // The low word comes first in each pair. 0x12345678 + 0x10 stays within one page, so the range
  // is 0x12345000 with length 0x1000; 0x20000 is RO and 0x4000 is XP.
  EXPECT_EQ(calls[0], (std::vector<uint32_t>{0x3001, self, 0x12345000, 0, 0x1000, 0, 0x20000, 0}));
  EXPECT_EQ(calls[1], (std::vector<uint32_t>{0x3002, self, 0x12345000, 0, 0x1000, 0, 0x4000, 0}));
  munmap(proto, P);
}

// ---- remapping an image's sections -----------------------------------------------------

TEST_F(PagingDepth, RemapClearsXpFromCodeOrSetsItOnTheRest) {
  struct Case {
    uint64_t region_attributes;
    uint64_t code_attributes, data_attributes;
  } cases[] = {
      {EFI_MEMORY_XP, EFI_MEMORY_RO, EFI_MEMORY_XP},  // all XP: lifted from the code only
      {0, EFI_MEMORY_RO, EFI_MEMORY_XP},              // none XP: put on the data
  };
  for (const Case &c : cases) {
    SimMemoryAttribute &m = attributes();
    // Page attributes left by the previous case would hide the new default, so they are removed
    // first.
    m.pages.clear();
    m.default_attributes = c.region_attributes;
    // The first 0x2000 bytes of the 0x5000-byte region are code. The checks take both code pages
    // and the first and last data pages.
    remap_image_sections(0x40000000, 0x5000, 0x2000);
    EXPECT_EQ(m.attributes_at(0x40000000), c.code_attributes);
    EXPECT_EQ(m.attributes_at(0x40001000), c.code_attributes);
    EXPECT_EQ(m.attributes_at(0x40002000), c.data_attributes);
    EXPECT_EQ(m.attributes_at(0x40004000), c.data_attributes);
  }
  EXPECT_EQ(console().find("WARNING"), std::string::npos) << console();
}

TEST_F(PagingDepth, RemapWarnsOnEachFailure) {
  SimMemoryAttribute &m = attributes();
  m.get_status = EFI_UNSUPPORTED;
  remap_image_sections(0x40000000, 0x5000, 0x2000);
  EXPECT_NE(console().find("WARNING: Failed to retrieve memory attributes for image region: "
                           "0x8000000000000003\r\n"),
            std::string::npos)
      << console();
  EXPECT_EQ(m.calls.size(), 1u);

  m.get_status = EFI_SUCCESS;
  m.set_status = EFI_ACCESS_DENIED;
  // Without XP in the region, the data step has to set it, so the failing set call hits both
  // steps. Both warnings must appear: a failure on the code does not skip the data.
  m.default_attributes = 0;
  remap_image_sections(0x40000000, 0x5000, 0x2000);
  EXPECT_NE(console().find("WARNING: Failed to remap code region read-only\r\n"),
            std::string::npos);
  EXPECT_NE(console().find("WARNING: Failed to remap data region non-executable\r\n"),
            std::string::npos);
}

// ---- the boot-protocol road's low area ------------------------------------------------

struct Bda {
  // The array stands for physical memory from address 0, so offsets into it are the BIOS data
  // area's real addresses: 0x413 for the base memory size in KiB and 0x40E for the EBDA segment.
  uint8_t bytes[0x500] = {};
  Bda(uint16_t base_kib, uint16_t ebda_segment) {
    memcpy(bytes + 0x413, &base_kib, 2);
    memcpy(bytes + 0x40E, &ebda_segment, 2);
  }
};

TEST(LowArea, LimitFromTheBiosDataArea) {
  struct Case {
    // The size is multiplied by 1024 and the segment by 16: 600 KiB is 0x96000, and segment 0x9010
    // is 0x90100, which rounds down to 0x90000.
    uint16_t kib, ebda_segment;
    uint64_t limit;
  } cases[] = {
      {640, 0, 0x9F000},       // 0xA0000 is above the cap
      {639, 0x9FC0, 0x9F000},  // 0x9FC00 rounded down; EBDA at the limit ignored
      {600, 0x9000, 0x90000},  // EBDA between 0x20000 and the limit lowers it
      {600, 0x9010, 0x90000},  // ... rounded down to 4 KiB
      {600, 0x2000, 0x96000},  // EBDA at 0x20000 ignored
      {100, 0, 0x9F000},       // below 0x20000: the cap
      {0, 0x3000, 0x30000},    // cap, then a valid EBDA
  };
  // Zeroed parameters carry no EFI loader signature, so the data area is consulted.
  boot_params bp{};
  for (const Case &c : cases) {
    Bda bda(c.kib, c.ebda_segment);
    EXPECT_EQ(low_area_limit(&bp, bda.bytes), c.limit) << c.kib << " KiB, EBDA " << c.ebda_segment;
  }
}

TEST(LowArea, EfiLoaderNeverReadsTheBiosDataArea) {
  for (uint32_t sig : {EFI64_LOADER_SIGNATURE, EFI32_LOADER_SIGNATURE}) {
    boot_params bp{};
    bp.efi_info.efi_loader_signature = sig;
    EXPECT_EQ(low_area_limit(&bp, nullptr), 0x9F000u);  // a read would crash
  }
}

TEST(LowArea, LastFittingRamEntryBelowTheLimit) {
  auto table = [](std::vector<e820_entry> entries) {
    // Static so that the returned pointer stays valid. Each call overwrites the same object, so a
    // result has to be used before the next table is built.
    static boot_params bp;
    bp = {};
    bp.e820_entries = uint8_t(entries.size());
    for (size_t i = 0; i < entries.size(); i++) bp.e820_table[i] = entries[i];
    return &bp;
  };
  const uint64_t L = 0x9F000;
  // The top 8 KiB of the last RAM entry in table order, clipped to the limit.
  EXPECT_EQ(find_low_area(table({{0, 0x9FC00, 1}, {0x100000, 0x7F00000, 1}}), L), L - 0x2000);
  EXPECT_EQ(
      find_low_area(table({{0x10000, 0x10000, 1}, {0x50000, 0x8800, 1}, {0x60000, 0x1000, 1}}), L),
      0x56000u)
      << "0x60000 has no 8 KiB; 0x50000's end rounded down to 0x58000";
  EXPECT_EQ(find_low_area(table({{0x10000, 0x10000, 1}, {0x40000, 0x10000, 2}}), L), 0x1E000u)
      << "reserved entries are skipped";
  EXPECT_EQ(find_low_area(table({}), L), L - 0x2000) << "empty table";
  // The last entry ends at 0x1000, and taking 0x2000 from that wraps below zero. The result is the
  // default 0x9D000, not the 0x1E000 that the first entry could have given.
  EXPECT_EQ(find_low_area(table({{0x10000, 0x10000, 1}, {0, 0x1000, 1}}), L), L - 0x2000)
      << "a wrapped candidate ends the scan without a result";
}

}  // namespace
