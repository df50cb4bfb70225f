// The mixed-mode calling rule: the same call site reads the 64-bit or the
// 32-bit table layout and packs its arguments accordingly. A recorder stands
// in for the 32-bit trampoline; tiny ms_abi functions stand in for 64-bit
// firmware.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "kernel-image/efi-stub/efi-call.h"

namespace {

constexpr uint64_t kUnsupported64 = 0x8000000000000003ull;

struct Recorded {
  uint32_t function;
  uint32_t words[8];
};
// One entry per trampoline call, in call order. It outlives a test, so each test that reads it
// clears it first.
std::vector<Recorded> calls;
uint32_t next_status;
// Where the fake 32-bit firmware writes a 4-byte result, and what.
int write_word_index = -1;
// Stored only while write_word_index is 0 or more; the index picks the argument word that holds
// the destination address.
uint32_t write_value;

}  // namespace

// Has the trampoline's name and C linkage, so efi_call32 lands here instead of switching to 32-bit
// code. It checks that each value fits in 32 bits, logs the words, plays the firmware's write if
// one is armed, and returns next_status as the raw 32-bit status.
extern "C" uint32_t call_firmware_32(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                     uint64_t a8) {
  uint64_t all[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  Recorded r{};
  // Arguments are words: nothing above bit 31 may reach the trampoline.
  EXPECT_EQ(function >> 32, 0u);
  r.function = uint32_t(function);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(all[i] >> 32, 0u) << "argument " << i;
    r.words[i] = uint32_t(all[i]);
  }
  // The word is turned back into a pointer, so the chosen argument must point to writable memory
  // below 4 GiB, such as a low_page() buffer.
  if (write_word_index >= 0)
    *reinterpret_cast<uint32_t *>(uintptr_t(r.words[write_word_index])) = write_value;
  calls.push_back(r);
  return next_status;
}

namespace {

// Memory below 4 GiB, as every table and buffer is on 32-bit firmware.
uint8_t *low_page() {
  // MAP_32BIT keeps the page in the low 2 GiB of the address space, so its address survives the
  // cut to 32 bits in low() and in the argument words.
  void *p =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  std::memset(p, 0, 4096);
  return static_cast<uint8_t *>(p);
}

// Lossless only for addresses below 4 GiB; a stack or ordinary heap pointer could lose its upper
// half here.
uint32_t low(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// A 32-bit system table whose boot services hold 0xF000 + offset at each
// 32-bit offset, so a recorded function names the member that was read.
struct Firmware32 : ::testing::Test {
  uint8_t *st = low_page();
  uint8_t *bs = low_page();
  uint8_t *rt = low_page();
  uint8_t *scratch = low_page();
  void SetUp() override {
    calls.clear();
    next_status = 0;
    write_word_index = -1;
    // Starts at 0x18 because a 24-byte table header comes before the first service. Both tables
    // get the same values, so a recorded 0xF030 tells the offset 0x30 but not which table it was
    // read from.
    for (int off = 0x18; off < 0x200; off += 4) {
      uint32_t v = 0xF000 + off;
      std::memcpy(bs + off, &v, 4);
      std::memcpy(rt + off, &v, 4);
    }
    uint32_t b = low(bs), r = low(rt);
    std::memcpy(st + 0x3C, &b, 4);
    std::memcpy(st + 0x38, &r, 4);
    firmware_is_64bit = 0;
    efi_call_init(st);
  }
  // The flag is a global shared with the other tests, so 64-bit mode is put back after each 32-bit
  // one.
  void TearDown() override { firmware_is_64bit = 1; }
};

TEST_F(Firmware32, ServicesAreReadFromThe32BitLayout) {
  EXPECT_EQ(efi_boot_services(), bs);
  EXPECT_EQ(efi_runtime_services(), rt);
  efi_call(efi_boot_services(), EFI_BS_FreePool, efi_ptr(scratch));
  efi_call(efi_boot_services(), EFI_BS_HandleProtocol, efi_ptr(scratch), efi_ptr(scratch),
           efi_ptr(scratch));
  efi_call(efi_runtime_services(), EFI_RT_GetVariable, efi_ptr(scratch));
  ASSERT_EQ(calls.size(), 3u);
  // With 4-byte slots after the 0x18 header, the 7th service lies at 0x18 + 6 * 4 = 0x30 and the
  // 17th at 0x18 + 16 * 4 = 0x58. With 8-byte slots, HandleProtocol would be at 0x98 instead.
  EXPECT_EQ(calls[0].function, 0xF000u + 0x30);
  EXPECT_EQ(calls[1].function, 0xF000u + 0x58);
  EXPECT_EQ(calls[2].function, 0xF000u + 0x30);  // GetVariable is the 7th runtime service
}

// Each case lists typed arguments and the words they must become. A 64-bit address takes two
// words, so 0x123456000 becomes 0x23456000 then 1 and shifts later arguments by one. A status
// takes one word: 0x8000000000000003 gives 0x80000000 | 3, which keeps the error bit that plain
// truncation would drop.
TEST_F(Firmware32, ArgumentWordsByKind) {
  struct Case {
    const char *what;
    std::vector<efi_arg> args;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"pointer and UINTN cut to 32 bits",
       {efi_uintn(0x1234567800000010ull), efi_ptr((void *)0x9000)},
       {0x10, 0x9000}},
      {"64-bit address: low word first",
       {efi_u64(0x123456000ull), efi_uintn(3)},
       {0x23456000, 0x1, 3}},
      {"address below 4 GiB: high word 0", {efi_u64(0x7000), efi_uintn(1)}, {0x7000, 0, 1}},
      {"status narrowed as OR of halves",
       {efi_ptr((void *)0x42), efi_status_in(kUnsupported64)},
       {0x42, 0x80000003}},
      {"status with bits in both halves", {efi_status_in(0x0000000100000002ull)}, {0x3}},
      {"eight words, the last ones on the stack",
       {efi_u32(1), efi_u32(2), efi_u32(3), efi_u32(4), efi_u32(5), efi_u32(6),
        efi_u64(0x800000007ull)},
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case &c : cases) {
    calls.clear();
    // The function address 0x1000 is only recorded, never jumped to, so any value below 4 GiB
    // would do.
    uint64_t s = efi_call32(0x1000, c.args.data(), c.args.size());
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(s, 0u);
    std::vector<uint32_t> got(calls[0].words, calls[0].words + c.words.size());
    EXPECT_EQ(got, c.words) << c.what;
    // Words past the packed arguments must be zero rather than leftovers.
    for (size_t i = c.words.size(); i < 8; i++) EXPECT_EQ(calls[0].words[i], 0u) << c.what;
  }
}

// Four 64-bit values already fill the eight words, so the fifth argument would need a ninth. The
// refusal is EFI_INVALID_PARAMETER in its 64-bit form, and the recorder must stay empty.
TEST_F(Firmware32, MoreThanEightWordsIsRefusedWithoutACall) {
  const efi_arg args[] = {efi_u64(1), efi_u64(2), efi_u64(3), efi_u64(4), efi_u32(5)};
  EXPECT_EQ(efi_call32(0x1000, args, 5), 0x8000000000000002ull);
  EXPECT_TRUE(calls.empty());
}

// The error flag is the top bit of a status, so it has to move when the width changes: 0x80000005
// becomes 0x8000000000000005. Zero extension alone would leave bit 63 clear and make an error look
// like a warning.
TEST_F(Firmware32, StatusWidenedBit31ToBit63) {
  const struct {
    uint32_t in;
    uint64_t out;
  } cases[] = {
      {0, 0},
      {0x80000003u, kUnsupported64},
      {0x80000005u, 0x8000000000000005ull},
      {0x8000000Eu, 0x800000000000000Eull},
      {0x00000002u, 0x2} /* a warning stays a warning */,
  };
  for (auto c : cases) {
    next_status = c.in;
    EXPECT_EQ(efi_call(efi_boot_services(), EFI_BS_Stall, efi_uintn(1)), c.out) << std::hex << c.in;
  }
}

TEST_F(Firmware32, OutVariablesReadBackAsTheWordWritten) {
  // GetMemoryMap as the flow calls it: map size in/out, key and descriptor
  // size out. Stale high halves must not survive the 4-byte writes.
  uint64_t *vars = reinterpret_cast<uint64_t *>(scratch);
  vars[0] = 0x00000000000010000ull;  // map size in
  vars[1] = ~0ull;                   // key
  vars[2] = 0xdeadbeef00000000ull;   // descriptor size
  uint32_t *version = reinterpret_cast<uint32_t *>(scratch + 64);
  // Each argument here takes one word, so the key, passed third, is word 2.
  write_word_index = 2;  // the firmware writes the key
  write_value = 0x77;
  efi_call(efi_boot_services(), EFI_BS_GetMemoryMap, efi_out(&vars[0]), efi_ptr(scratch + 128),
           efi_out(&vars[1]), efi_out(&vars[2]), efi_ptr(version));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, 0xF000u + 0x28);
  EXPECT_EQ(calls[0].words[0], low(&vars[0]));
  EXPECT_EQ(vars[0], 0x10000u) << "an input value keeps its low half";
  EXPECT_EQ(vars[1], 0x77u);
  // The fake firmware never writes this variable; its stale high half is gone because efi_out
  // arguments are reduced to their low 32 bits, which are zero here.
  EXPECT_EQ(vars[2], 0u);
}

TEST_F(Firmware32, TablesReadInThe32BitLayout) {
  // Two configuration entries of 20 bytes: GUID then a 4-byte address.
  uint8_t *ct = scratch;
  // The entries differ in both GUID bytes and address, so a wrong stride shows: entry 1 starts at
  // byte 20 and its address, 0x5001, at byte 36. The 64-bit stride of 24 would miss both.
  for (int i = 0; i < 2; i++) {
    std::memset(ct + 20 * i, 0xA0 + i, 16);
    uint32_t addr = 0x5000 + i;
    std::memcpy(ct + 20 * i + 16, &addr, 4);
  }
  uint32_t n = 2, base = low(ct);
  std::memcpy(st + 0x40, &n, 4);
  // This is the last field, ending at 0x48. An 8-byte read of it would take the 0xFF bytes placed
  // after it as the upper half of the address.
  std::memcpy(st + 0x44, &base, 4);
  std::memset(st + 0x48, 0xFF, 8);  // what lies beyond the 32-bit table must not be read
  EXPECT_EQ(efi_config_table_count(), 2u);
  EXPECT_EQ(efi_config_table_guid(1), ct + 20);
  EXPECT_EQ(efi_config_table_value(1), 0x5001u);

  uint8_t *li = scratch + 512;
  uint32_t opts = 0x8000, size = 12;
  std::memcpy(li + 0x1C, &opts, 4);
  std::memcpy(li + 0x18, &size, 4);
  EXPECT_EQ(efi_read_ptr(li, EFI_LI_LoadOptions), 0x8000u);
  EXPECT_EQ(efi_read_u32(li, EFI_LI_LoadOptionsSize), 12u);

  // Handles are 4 bytes apart, so index 2 is at byte 8; 8-byte steps would run past the array.
  uint32_t handles[3] = {0x10, 0x20, 0x30};
  EXPECT_EQ(efi_handle_at(handles, 2), 0x30u);
}

// Member 1 is read from byte 4, as slots are 4 bytes wide and a protocol has no table header. The
// call site passes two arguments, yet three words arrive: the interface pointer is put in front.
TEST_F(Firmware32, ProtocolMemberGetsItsInterfaceFirst) {
  uint8_t *proto = scratch;
  uint32_t fn = 0xBEE0;
  std::memcpy(proto + 4 * 1, &fn, 4);
  efi_protocol_call(proto, EFI_MEMBER(1), efi_uintn(8), efi_ptr(proto + 64));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, 0xBEE0u);
  EXPECT_EQ(calls[0].words[0], low(proto));
  EXPECT_EQ(calls[0].words[1], 8u);
  EXPECT_EQ(calls[0].words[2], low(proto + 64));
}

// ---- 64-bit firmware: native calls, nothing through the trampoline ------------

uint64_t seen[4];
// UEFI on x86-64 uses the Microsoft calling convention, so the fakes need ms_abi; with the System
// V default they would look for their arguments in other registers.
uint64_t EFIAPI_fake(uint64_t a, uint64_t b, uint64_t c, uint64_t d) __attribute__((ms_abi));
uint64_t EFIAPI_fake(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  seen[0] = a, seen[1] = b, seen[2] = c, seen[3] = d;
  return kUnsupported64;
}
uint64_t seen_fifth;
uint64_t five(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t e) __attribute__((ms_abi));
// In ms_abi the fifth argument travels on the stack, which the four-argument fake cannot check.
// Returning the first argument lets the same call check a register argument and the return value.
uint64_t five(uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t e) {
  seen_fifth = e;
  return a;
}

TEST(Firmware64, NativeCallsPassWholeValues) {
  calls.clear();
  firmware_is_64bit = 1;
  uint64_t bs[64] = {};
  uint64_t st[16] = {};
  // Indices are byte offsets divided by 8: 0x60 is slot 12 of the system table, and 0xE8 is slot
  // 29 of the boot services, used below for ExitBootServices.
  st[0x60 / 8] = reinterpret_cast<uintptr_t>(bs);
  bs[0x30 / 8] = reinterpret_cast<uintptr_t>(&EFIAPI_fake);  // FreePages
  bs[0xE8 / 8] = reinterpret_cast<uintptr_t>(&five);
  efi_call_init(st);
  EXPECT_EQ(efi_boot_services(), bs);
  // All ones, so that clearing the high half, as 32-bit mode does for efi_out, would be noticed.
  uint64_t var = ~0ull;
  uint64_t s = efi_call(efi_boot_services(), EFI_BS_FreePages, efi_u64(0x123456000ull),
                        efi_uintn(0x100000001ull), efi_out(&var), efi_status_in(kUnsupported64));
  EXPECT_EQ(s, kUnsupported64);
  EXPECT_EQ(seen[0], 0x123456000ull);
  EXPECT_EQ(seen[1], 0x100000001ull);
  EXPECT_EQ(seen[2], reinterpret_cast<uintptr_t>(&var));
  EXPECT_EQ(seen[3], kUnsupported64) << "a status goes in whole on 64-bit firmware";
  EXPECT_EQ(var, ~0ull) << "out variables are left alone: the firmware writes 8 bytes";
  EXPECT_EQ(efi_call(efi_boot_services(), EFI_BS_ExitBootServices, efi_uintn(9), efi_uintn(0),
                     efi_uintn(0), efi_uintn(0), efi_uintn(0x5555666677778888ull)),
            9u);
  EXPECT_EQ(seen_fifth, 0x5555666677778888ull);
  EXPECT_TRUE(calls.empty());
}

TEST(Firmware64, ConfigTableEntriesAre24Bytes) {
  firmware_is_64bit = 1;
  uint8_t ct[48] = {};
  uint64_t v = 0x1122334455667788ull;
  // Entry 1 starts at byte 24 and its pointer follows the 16-byte GUID, at byte 40. The value has
  // bits set above 32, so a 4-byte read would fail the check.
  std::memcpy(ct + 24 + 16, &v, 8);
  uint64_t st[16] = {};
  st[0x68 / 8] = 2;
  st[0x70 / 8] = reinterpret_cast<uintptr_t>(ct);
  efi_call_init(st);
  EXPECT_EQ(efi_config_table_count(), 2u);
  EXPECT_EQ(efi_config_table_guid(1), ct + 24);
  EXPECT_EQ(efi_config_table_value(1), v);
}

}  // namespace
