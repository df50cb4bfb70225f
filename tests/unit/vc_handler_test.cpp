// The #VC handler against a recording hypervisor: for each exit code, what
// goes into the GHCB, what comes back into the saved registers, how far rip
// moves, and which failures end the guest with which reason.

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "kernel-image/cc-guest/vc-handler.h"
#include "kernel-image/common/cpu-features.h"
#include "tests/unit/decompressor_support.h"

// ---- the SEV support, faked ---------------------------------------------------
extern "C" {
// The handler links against these three globals. The fixture gives them values in SetUp, and some
// tests change them to steer the handler down another path.
uint64_t sev_status;
uint16_t ghcb_protocol_version;
uint8_t *boot_ghcb_pointer;
}

namespace {

// Thrown by the fake request_guest_termination and caught by ends_guest, so a test can read the
// reason pair and carry on after the guest has ended.
struct terminated {
  unsigned set, code;
};

// Snapshot of one request, taken before fake_exit writes its reply into the same page; reading the
// page afterwards would mix the request with the answer.
struct exchange {
  uint64_t exit_code, info1, info2;
  uint64_t rax, rcx, xcr0, scratch;
  bool rax_valid, rcx_valid, xcr0_valid;
  uint16_t version;
  uint32_t usage;
  std::vector<uint8_t> shared;  // the first info2 bytes of the buffer (string I/O)
};

// What the fake hypervisor answers and records.
struct hypervisor {
  // The handler passes this page's own address as the physical address, and fake_exit casts it
  // straight back to a pointer. It is the one member without an initialiser, so SetUp has to clear
  // it.
  alignas(4096) uint8_t page[GHCB_PAGE_SIZE];
  std::vector<exchange> exchanges;
  // Copied into the two exit info fields of each reply. Zero in the low half of result_info1 means
  // success; 1 and 2 select the exception and error paths.
  uint64_t result_info1 = 0, result_info2 = 0;
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0;
  // Clearing one of these leaves that register unmarked in the reply, which is how the tests build
  // an incomplete answer.
  bool give_rax = true, give_rbx = true, give_rcx = true, give_rdx = true;
  uint8_t fill = 0;  // INS: byte i of the shared buffer becomes fill + i
  // Table answer of cpuid_from_table; -95 means empty.
  int table_result = -95;
  // Checked before table_result, so when it is set the table's own answer and error code play no
  // part.
  bool table_calls_fetch = false;
  cpuid_leaf_record table_answer = {};
  std::vector<cpuid_leaf_record> table_queries;
  bool setup_ok = true;
  int setups = 0;
  uint64_t msr_response = 0;
  std::vector<uint64_t> msr_requests;
  uint64_t cr4 = 0, xcr0 = 0x7;
  // The operations handed to the handler are plain function pointers with no context argument, so
  // the fakes find their state through this pointer.
  static hypervisor *current;
};
hypervisor *hypervisor::current;

// Stands in for the exit to the hypervisor. It records the request first, then fills the shared
// buffer for string input, and last replaces the valid bitmap and writes the results, so the
// handler finds a finished reply on return.
void fake_exit(uint64_t physical) {
  hypervisor &h = *hypervisor::current;
  uint8_t *g = reinterpret_cast<uint8_t *>(physical);
  EXPECT_EQ(g, h.page);
  exchange x{};
  x.exit_code = ghcb_read(g, GHCB_EXIT_CODE);
  x.info1 = ghcb_read(g, GHCB_EXIT_INFO_1);
  x.info2 = ghcb_read(g, GHCB_EXIT_INFO_2);
  EXPECT_TRUE(ghcb_is_valid(g, GHCB_EXIT_CODE) && ghcb_is_valid(g, GHCB_EXIT_INFO_1) &&
              ghcb_is_valid(g, GHCB_EXIT_INFO_2));
  x.rax = ghcb_read(g, GHCB_RAX);
  x.rcx = ghcb_read(g, GHCB_RCX);
  x.xcr0 = ghcb_read(g, GHCB_XCR0);
  // Scratch is read only when marked valid, so a recorded 0 stands for a request that did not
  // supply it.
  x.scratch = ghcb_is_valid(g, GHCB_SCRATCH) ? ghcb_read(g, GHCB_SCRATCH) : 0;
  x.rax_valid = ghcb_is_valid(g, GHCB_RAX);
  x.rcx_valid = ghcb_is_valid(g, GHCB_RCX);
  x.xcr0_valid = ghcb_is_valid(g, GHCB_XCR0);
  x.version = (uint16_t)(g[GHCB_PROTOCOL_VERSION] | g[GHCB_PROTOCOL_VERSION + 1] << 8);
  memcpy(&x.usage, g + GHCB_USAGE, 4);
  bool string = x.exit_code == SVM_EXIT_IOIO && (x.info1 & IOIO_STRING);
  if (string) {
    size_t size = (x.info1 & IOIO_DATA_8) ? 1 : (x.info1 & IOIO_DATA_16) ? 2 : 4;
    // info2 counts elements, not bytes: three 16-bit elements make 3 * 2 = 6 bytes of buffer.
    size_t bytes = x.info2 * size;
    EXPECT_LE(bytes, GHCB_SHARED_BUFFER_SIZE);
    x.shared.assign(g + GHCB_SHARED_BUFFER, g + GHCB_SHARED_BUFFER + bytes);
    // Filling comes after the copy above, so x.shared keeps what the guest sent and not the input
    // made up here.
    if (x.info1 & IOIO_TYPE_IN)
      for (size_t i = 0; i < bytes; i++) g[GHCB_SHARED_BUFFER + i] = (uint8_t)(h.fill + i);
  }
  h.exchanges.push_back(x);
  // The reply: a fresh bitmap marking what the hypervisor returns.
  memset(g + GHCB_VALID_BITMAP, 0, 16);
  ghcb_write(g, GHCB_EXIT_INFO_1, h.result_info1);
  ghcb_write(g, GHCB_EXIT_INFO_2, h.result_info2);
  // A withheld register may still hold the request's value in its field, because only the bitmap
  // was cleared. The handler must therefore go by the valid bit and not by the contents.
  if (h.give_rax) ghcb_set(g, GHCB_RAX, h.rax);
  if (h.give_rbx) ghcb_set(g, GHCB_RBX, h.rbx);
  if (h.give_rcx) ghcb_set(g, GHCB_RCX, h.rcx);
  if (h.give_rdx) ghcb_set(g, GHCB_RDX, h.rdx);
}

uint64_t fake_cr4() { return hypervisor::current->cr4; }
uint64_t fake_xgetbv() { return hypervisor::current->xcr0; }

}  // namespace

uint64_t ghcb_msr_protocol(uint64_t request) {
  hypervisor::current->msr_requests.push_back(request);
  return hypervisor::current->msr_response;
}
// Throwing keeps the rule that termination does not return to its caller: no handler code after
// the call runs.
void request_guest_termination(unsigned set, unsigned code) { throw terminated{set, code}; }
// On failure boot_ghcb_pointer stays as it was. The count lets a test tell a first set-up from a
// needless second one.
bool setup_boot_ghcb() {
  hypervisor &h = *hypervisor::current;
  h.setups++;
  if (!h.setup_ok) return false;
  boot_ghcb_pointer = h.page;
  init_decoder_tables();
  return true;
}
int cpuid_from_table(cpuid_fetch_callback fetch, void *context, cpuid_leaf_record *record) {
  hypervisor &h = *hypervisor::current;
  // Recorded before anything is filled in, so the query shows the leaf and subleaf as the handler
  // passed them.
  h.table_queries.push_back(*record);
  if (h.table_calls_fetch) {
    // The callback fills the record through the GHCB. If it ends the guest, the exception passes
    // through here and the return is not reached.
    fetch(context, record);
    return 0;
  }
  if (h.table_result) return h.table_result;
  // Only the four result registers are copied; leaf and subleaf in the caller's record stay as
  // asked.
  record->eax = h.table_answer.eax;
  record->ebx = h.table_answer.ebx;
  record->ecx = h.table_answer.ecx;
  record->edx = h.table_answer.edx;
  return 0;
}

namespace {

struct VcTest : ::testing::Test {
  hypervisor h;
  boot_register_frame frame{};
  uint8_t code[32];

  void SetUp() override {
    memset(h.page, 0, sizeof h.page);
    hypervisor::current = &h;
    init_decoder_tables();  // as the set-up of the GHCB below did
    boot_ghcb_pointer = h.page;
    ghcb_protocol_version = 2;
    // Bit 11 is clear here. The Secure TSC case sets it, so this assignment also undoes that
    // change before the next case.
    sev_status = 3;
    vc_machine_ops = {fake_exit, fake_cr4, fake_xgetbv};
    // Bit 1 of rflags always reads as 1 on x86. DF, bit 10, is clear, so string instructions move
    // upward unless a test sets it.
    frame.rflags = 0x2;
  }
  void TearDown() override {
    // These are globals that outlive the fixture, and two of them point into it or at fakes that
    // need it, so they must not keep their values after the test.
    vc_machine_ops = {};
    boot_ghcb_pointer = nullptr;
    hypervisor::current = nullptr;
  }
  // Places the instruction bytes (padded with NOPs) where rip points.
  void at_rip(std::initializer_list<uint8_t> bytes) {
    // The handler decodes from real memory at rip. The padding gives it defined bytes to read past
    // a short instruction, and wipes what an earlier call left in the array.
    memset(code, 0x90, sizeof code);
    size_t i = 0;
    for (uint8_t b : bytes) code[i++] = b;
    frame.rip = reinterpret_cast<uint64_t>(code);
  }
  uint64_t rip_moved() const { return frame.rip - reinterpret_cast<uint64_t>(code); }
  // Runs the handler; the termination reason when it ended the guest.
  bool ends_guest(uint64_t exit_code, terminated *why = nullptr) {
    // When the handler returns normally, *why is left untouched. Callers that expect the reason
    // (0, 0) therefore preset {9, 9}, so the zeros can only have come from a caught termination.
    try {
      handle_vc_with_ghcb(&frame, exit_code);
    } catch (const terminated &t) {
      if (why) *why = t;
      return true;
    }
    return false;
  }
};

TEST_F(VcTest, CpuidFromTheSnpTable) {
  at_rip({0x0F, 0xA2});
  // The set upper half shows that only eax selects the leaf: the query must carry 7. It must also
  // be gone afterwards, when rax is exactly 0x11.
  frame.rax = 0xFFFFFFFF00000007;
  frame.rcx = 0x1;
  h.table_result = 0;
  h.table_answer = {0, 0, 0x11, 0x22, 0x33, 0x44};
  ASSERT_FALSE(ends_guest(SVM_EXIT_CPUID));
  ASSERT_EQ(h.table_queries.size(), 1u);
  EXPECT_EQ(h.table_queries[0].leaf, 7u);
  EXPECT_EQ(h.table_queries[0].subleaf, 1u);
  EXPECT_TRUE(h.exchanges.empty());
  EXPECT_EQ(frame.rax, 0x11u);
  EXPECT_EQ(frame.rbx, 0x22u);
  EXPECT_EQ(frame.rcx, 0x33u);
  EXPECT_EQ(frame.rdx, 0x44u);
  EXPECT_EQ(rip_moved(), 2u);
}

TEST_F(VcTest, CpuidWithAnEmptyTableAsksTheHypervisor) {
  // table_result keeps its default of -95 here, so both rounds take the path through the
  // hypervisor.
  for (bool osxsave : {false, true}) {
    SCOPED_TRACE(osxsave);
    h.exchanges.clear();
    at_rip({0x0F, 0xA2});
    frame.rax = 0xD;
    frame.rcx = 0x1;
    // CR4 bit 18 is OSXSAVE, without which XGETBV faults. When it is clear the handler must send 1
    // for xcr0 and not the 0x7 that fake_xgetbv would give.
    h.cr4 = osxsave ? 1u << 18 : 0;
    h.rax = 0x1111222233334444;
    h.rbx = 0x5;
    h.rcx = 0x6;
    h.rdx = 0x7;
    ASSERT_FALSE(ends_guest(SVM_EXIT_CPUID));
    ASSERT_EQ(h.exchanges.size(), 1u);
    const exchange &x = h.exchanges[0];
    EXPECT_EQ(x.exit_code, SVM_EXIT_CPUID);
    EXPECT_EQ(x.info1, 0u);
    EXPECT_EQ(x.info2, 0u);
    EXPECT_EQ(x.rax, 0xDu);
    EXPECT_EQ(x.rcx, 0x1u);
    EXPECT_TRUE(x.rax_valid && x.rcx_valid && x.xcr0_valid);
    EXPECT_EQ(x.xcr0, osxsave ? 0x7u : 1u);
    EXPECT_EQ(x.version, 2);
    EXPECT_EQ(x.usage, 0u);
    EXPECT_EQ(frame.rax, 0x1111222233334444u);  // all 64 bits
    EXPECT_EQ(frame.rbx, 5u);
    EXPECT_EQ(frame.rcx, 6u);
    EXPECT_EQ(frame.rdx, 7u);
    EXPECT_EQ(rip_moved(), 2u);
  }
}

TEST_F(VcTest, CpuidFetchCallbackGoesThroughTheGhcb) {
  at_rip({0x0F, 0xA2});
  frame.rax = 0x80000000;
  h.table_calls_fetch = true;
  // The upper half 0xAAAA0000 has to disappear, because this path goes through a record of 32-bit
  // fields. The direct path in the test above keeps all 64 bits.
  h.rax = 0xAAAA00008000001F;
  ASSERT_FALSE(ends_guest(SVM_EXIT_CPUID));
  ASSERT_EQ(h.exchanges.size(), 1u);
  EXPECT_EQ(h.exchanges[0].rax, 0x80000000u);
  EXPECT_EQ(frame.rax, 0x8000001Fu);  // the record's 32 bits, zero-extended

  // A reply missing a register ends the guest with (1, 5).
  at_rip({0x0F, 0xA2});
  // The bytes are placed again first because the successful run moved rip past them. The reason
  // (1, 5) sets this callback failure apart from the (0, 0) of the handler's other failures.
  h.give_rdx = false;
  terminated why{};
  ASSERT_TRUE(ends_guest(SVM_EXIT_CPUID, &why));
  EXPECT_EQ(why.set, 1u);
  EXPECT_EQ(why.code, 5u);
}

TEST_F(VcTest, PortIoWithoutString) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    // Register values before the instruction, then the rax the hypervisor answers with. In the
    // first case rdx is 0xABCD03F8 and the port must come out as 0x03F8, so only dx counts.
    uint64_t rax, rdx, reply;
    // The port sits in info1 from bit 16 upward. IN sends rax as 0 and takes the reply cut to the
    // operand size: 0x123456789A becomes 0x789A for 16 bits. OUT sends only the operand's bits and
    // leaves the saved rax alone, though the reply carries one.
    uint64_t info1, sent_rax, rax_after;
    uint64_t length;
  };
  const uint64_t A64 = IOIO_ADDR_64;
  const Case cases[] = {
      {"in al, dx",
       {0xEC},
       0xFFFFFFFFFFFFFFFF,
       0xABCD03F8,
       0x123456789A,
       IOIO_TYPE_IN | IOIO_DATA_8 | A64 | 0x03F8ull << 16,
       0,
       0x9A,
       1},
      {"in ax, dx",
       {0x66, 0xED},
       0,
       0x70,
       0x123456789A,
       IOIO_TYPE_IN | IOIO_DATA_16 | A64 | 0x70ull << 16,
       0,
       0x789A,
       2},
      {"in eax, 0x71",
       {0xE5, 0x71},
       0,
       0,
       0xFFFF123456789A,
       IOIO_TYPE_IN | IOIO_DATA_32 | A64 | 0x71ull << 16,
       0,
       0x3456789A,
       2},
      {"out 0x80, al",
       {0xE6, 0x80},
       0x1234,
       0,
       0,
       IOIO_DATA_8 | A64 | 0x80ull << 16,
       0x34,
       0x1234,
       2},
      {"out dx, eax",
       {0xEF},
       0x1122334455667788,
       0xCF8,
       0,
       IOIO_DATA_32 | A64 | 0xCF8ull << 16,
       0x55667788,
       0x1122334455667788,
       1},
      {"out dx, ax with 67",
       {0x67, 0x66, 0xEF},
       0xBEEF,
       0x402,
       0,
       IOIO_DATA_16 | IOIO_ADDR_32 | 0x402ull << 16,
       0xBEEF,
       0xBEEF,
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    h.exchanges.clear();
    memset(code, 0x90, sizeof code);
    memcpy(code, c.bytes.data(), c.bytes.size());
    frame.rip = reinterpret_cast<uint64_t>(code);
    frame.rax = c.rax;
    frame.rdx = c.rdx;
    h.rax = c.reply;
    ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
    ASSERT_EQ(h.exchanges.size(), 1u);
    EXPECT_EQ(h.exchanges[0].exit_code, SVM_EXIT_IOIO);
    EXPECT_EQ(h.exchanges[0].info1, c.info1);
    EXPECT_EQ(h.exchanges[0].info2, 0u);
    EXPECT_EQ(h.exchanges[0].rax, c.sent_rax);
    // rax is marked valid for IN as well, where the value sent is just 0.
    EXPECT_TRUE(h.exchanges[0].rax_valid);
    EXPECT_EQ(frame.rax, c.rax_after);
    EXPECT_EQ(rip_moved(), c.length);
  }
}

TEST_F(VcTest, InWithoutReturnedRaxEndsTheGuest) {
  at_rip({0xEC});
  h.give_rax = false;
  terminated why{9, 9};
  ASSERT_TRUE(ends_guest(SVM_EXIT_IOIO, &why));
  EXPECT_EQ(why.set, 0u);
  EXPECT_EQ(why.code, 0u);
}

TEST_F(VcTest, RepOutsbMovesAtMostOneBufferPerExit) {
  std::vector<uint8_t> source(5000);
  // The byte pattern repeats every 256 bytes and 2032 is not a multiple of that, so sending the
  // first chunk again in place of the second would fail the comparison: source[2032] is 144, not
  // 0.
  for (size_t i = 0; i < source.size(); i++) source[i] = (uint8_t)(i * 7);
  at_rip({0xF3, 0x6E});
  frame.rsi = reinterpret_cast<uint64_t>(source.data());
  frame.rcx = 5000;
  frame.rdx = 0x3F8;
  // One byte per element and 2032 bytes of buffer split the transfer as 2032 + 2032 + 936 = 5000.
  const uint64_t counts[] = {2032, 2032, 936};
  size_t offset = 0;
  // Each pass stands for the same instruction faulting again. While rcx is not zero rip must stay
  // put, and the saved rsi and rcx carry the progress from one exit to the next.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
    const exchange &x = h.exchanges.back();
    EXPECT_EQ(x.info1, IOIO_STRING | IOIO_REP | IOIO_DATA_8 | IOIO_ADDR_64 | IOIO_SEGMENT_DS |
                           0x3F8ull << 16);
    EXPECT_EQ(x.info2, counts[round]);
    EXPECT_EQ(x.scratch, reinterpret_cast<uint64_t>(h.page + GHCB_SHARED_BUFFER));
    EXPECT_TRUE(std::equal(x.shared.begin(), x.shared.end(), source.begin() + offset));
    offset += counts[round];
    EXPECT_EQ(frame.rsi, reinterpret_cast<uint64_t>(source.data() + offset));
    EXPECT_EQ(frame.rcx, 5000 - offset);
    EXPECT_EQ(rip_moved(), round < 2 ? 0u : 2u);
  }
}

TEST_F(VcTest, OutsbWithoutRepMovesOneByte) {
  uint8_t source[8] = {0x5A, 1, 2, 3, 4, 5, 6, 7};
  at_rip({0x6E});
  frame.rsi = reinterpret_cast<uint64_t>(source);
  // Without a REP prefix rcx is no counter: the request must still ask for one element and leave
  // this 7 unchanged.
  frame.rcx = 7;
  ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
  ASSERT_EQ(h.exchanges.size(), 1u);
  EXPECT_EQ(h.exchanges[0].info2, 1u);
  EXPECT_FALSE(h.exchanges[0].info1 & IOIO_REP);
  ASSERT_EQ(h.exchanges[0].shared.size(), 1u);
  EXPECT_EQ(h.exchanges[0].shared[0], 0x5A);
  EXPECT_EQ(frame.rcx, 7u);
  EXPECT_EQ(frame.rsi, reinterpret_cast<uint64_t>(source + 1));
  EXPECT_EQ(rip_moved(), 1u);
}

TEST_F(VcTest, RepInswDownwardFillsBelowRdi) {
  uint16_t target[4] = {};
  at_rip({0x66, 0xF3, 0x6D});
  frame.rdi = reinterpret_cast<uint64_t>(&target[3]);
  frame.rcx = 3;
  frame.rdx = 0x1F0;
  frame.rflags |= 1u << 10;  // DF
  // The buffer holds the bytes 0x10 to 0x15, which read as little-endian words are 0x1110, 0x1312
  // and 0x1514.
  h.fill = 0x10;
  ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
  const exchange &x = h.exchanges.back();
  EXPECT_EQ(x.info1,
            IOIO_TYPE_IN | IOIO_STRING | IOIO_REP | IOIO_DATA_16 | IOIO_ADDR_64 | 0x1F0ull << 16);
  EXPECT_EQ(x.info2, 3u);
  // Element i of the buffer lands at rdi - 2 i.
  EXPECT_EQ(target[3], 0x1110);
  EXPECT_EQ(target[2], 0x1312);
  EXPECT_EQ(target[1], 0x1514);
  // Three elements fill target[3] down to target[1]. rdi ends at target[0], the next place to
  // write, which must itself stay untouched.
  EXPECT_EQ(target[0], 0);
  EXPECT_EQ(frame.rdi, reinterpret_cast<uint64_t>(&target[0]));
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(rip_moved(), 3u);
}

TEST_F(VcTest, RepCountUsesTheWholeCountRegister) {
  // rcx = 2^32 in 64-bit addressing still has elements to move; reading only
  // its low half would send count 0 forever and never step over.
  std::vector<uint8_t> source(GHCB_SHARED_BUFFER_SIZE);
  at_rip({0xF3, 0x6E});
  frame.rsi = reinterpret_cast<uint64_t>(source.data());
  frame.rcx = 1ull << 32;
  ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
  EXPECT_EQ(h.exchanges.back().info2, GHCB_SHARED_BUFFER_SIZE);
  // Only the first batch is run, so one buffer's worth of source is enough although the count asks
  // for 4 GiB.
  EXPECT_EQ(frame.rcx, (1ull << 32) - GHCB_SHARED_BUFFER_SIZE);
  EXPECT_EQ(rip_moved(), 0u);

  // With a 32-bit address size only ecx counts, and the upper half stays.
  at_rip({0x67, 0xF3, 0x6E});
  // rsi has to be set again because the first call advanced it to the end of the source.
  frame.rsi = reinterpret_cast<uint64_t>(source.data());
  frame.rcx = (1ull << 32) | 2;
  ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
  EXPECT_EQ(h.exchanges.back().info2, 2u);
  EXPECT_TRUE(h.exchanges.back().info1 & IOIO_ADDR_32);
  // Stepping over after two elements shows that the instruction counts as finished once ecx is
  // used up, even though rcx had bit 32 set.
  EXPECT_EQ(rip_moved(), 3u);
}

TEST_F(VcTest, TimeStampReads) {
  h.rax = 0x1234;
  h.rdx = 0x5678;
  // The reply offers rcx both times. RDTSC must ignore it, so the saved rcx stays 0, while RDTSCP
  // returns its third result there and must take the 9.
  h.rcx = 0x9;
  at_rip({0x0F, 0x31});
  ASSERT_FALSE(ends_guest(SVM_EXIT_RDTSC));
  EXPECT_EQ(h.exchanges.back().exit_code, SVM_EXIT_RDTSC);
  EXPECT_EQ(frame.rax, 0x1234u);
  EXPECT_EQ(frame.rdx, 0x5678u);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(rip_moved(), 2u);

  at_rip({0x0F, 0x01, 0xF9});
  ASSERT_FALSE(ends_guest(SVM_EXIT_RDTSCP));
  EXPECT_EQ(h.exchanges.back().exit_code, SVM_EXIT_RDTSCP);
  EXPECT_EQ(frame.rcx, 0x9u);
  EXPECT_EQ(rip_moved(), 3u);
}

TEST_F(VcTest, FailuresEndTheGuestWithReasonZero) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    uint64_t exit_code;
    // Runs after the fixture has been reset and spoils one thing for its case; null leaves the
    // defaults in place.
    void (*arrange)(VcTest *);
    // Tells failures found before any exit, such as a mismatch between exit code and opcode, from
    // those found in the reply.
    bool reaches_hypervisor;
  };
  // An x86 instruction is at most 15 bytes long, so the case with 15 prefixes leaves no room for
  // an opcode, whatever follows it.
  const Case cases[] = {
      {"RDTSCP reply without rcx",
       {0x0F, 0x01, 0xF9},
       SVM_EXIT_RDTSCP,
       [](VcTest *t) { t->h.give_rcx = false; },
       true},
      {"RDTSC reply without rdx",
       {0x0F, 0x31},
       SVM_EXIT_RDTSC,
       [](VcTest *t) { t->h.give_rdx = false; },
       true},
      {"RDTSC under Secure TSC",
       {0x0F, 0x31},
       SVM_EXIT_RDTSC,
       [](VcTest *) { sev_status |= 1u << 11; },
       false},
      {"CPUID exit on RDTSC bytes", {0x0F, 0x31}, SVM_EXIT_CPUID, nullptr, false},
      {"RDTSCP exit on another 0F 01", {0x0F, 0x01, 0xF8}, SVM_EXIT_RDTSCP, nullptr, false},
      {"IOIO exit on a non-I/O opcode", {0x90}, SVM_EXIT_IOIO, nullptr, false},
      {"exception exit 0x40", {0x0F, 0xA2}, 0x40, nullptr, false},
      {"exception exit 0x5F", {0x0F, 0xA2}, 0x5F, nullptr, false},
      {"unsupported exit (MSR)", {0x0F, 0x32}, 0x7C, nullptr, false},
      {"15 prefixes: no complete instruction",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66},
       SVM_EXIT_IOIO,
       nullptr,
       false},
      {"CPUID table failure other than empty",
       {0x0F, 0xA2},
       SVM_EXIT_CPUID,
       [](VcTest *t) { t->h.table_result = -22; },
       false},
      {"hypervisor error", {0xEC}, SVM_EXIT_IOIO, [](VcTest *t) { t->h.result_info1 = 2; }, true},
      {"exception from the hypervisor",
       {0xEC},
       SVM_EXIT_IOIO,
       [](VcTest *t) {
         t->h.result_info1 = 1;
         // Valid bit 31, event type 3 in bits 8 to 10 and vector 13 give 0x8000030D.
         // GhcbResultClasses shows the call itself reporting such a value as VC_EXCEPTION; here
         // the handler must end the guest over it.
         t->h.result_info2 = (1u << 31) | (3u << 8) | 13;
       },
       true},
      {"no GHCB and none can be set up",
       {0xEC},
       SVM_EXIT_IOIO,
       [](VcTest *t) {
         // Both lines are needed: without a GHCB the handler asks for set-up, and then that has to
         // fail.
         boot_ghcb_pointer = nullptr;
         t->h.setup_ok = false;
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so the state is rebuilt by hand. The hypervisor and frame are
    // replaced before SetUp, which then clears the page and sets rflags. arrange must come later
    // still, or SetUp would overwrite its changes to sev_status and boot_ghcb_pointer.
    TearDown();
    h = hypervisor{};
    frame = {};
    SetUp();
    memset(code, 0x90, sizeof code);
    memcpy(code, c.bytes.data(), c.bytes.size());
    frame.rip = reinterpret_cast<uint64_t>(code);
    if (c.arrange) c.arrange(this);
    terminated why{9, 9};
    ASSERT_TRUE(ends_guest(c.exit_code, &why));
    EXPECT_EQ(why.set, 0u);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(!h.exchanges.empty(), c.reaches_hypervisor);
    // A failed exit must not step over the instruction.
    EXPECT_EQ(rip_moved(), 0u);
  }
}

TEST_F(VcTest, FirstVcSetsUpTheGhcb) {
  boot_ghcb_pointer = nullptr;
  at_rip({0xEC});
  ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
  EXPECT_EQ(h.setups, 1);
  EXPECT_EQ(boot_ghcb_pointer, h.page);
  // The second exit finds the pointer already set, so the set-up count must stay at 1.
  at_rip({0xEC});
  ASSERT_FALSE(ends_guest(SVM_EXIT_IOIO));
  EXPECT_EQ(h.setups, 1);
}

TEST_F(VcTest, GhcbResultClasses) {
  struct Case {
    uint64_t info1, info2;
    int result;
    uint64_t vector, error_code;
  };
  // The unsigned 1u matters: a signed shift would sign-extend into the upper half, where the error
  // code lives. The first exception case comes to 0x0000001880000B0D, that is, error code 0x18
  // above the event word.
  const uint64_t valid = 1u << 31, exc = 3u << 8, has_code = 1u << 11;
  const Case cases[] = {
      {0, 0, VC_SUCCESS, 0, 0},
      {0xFFFFFFFF00000000, 0, VC_SUCCESS, 0, 0},  // only the low half counts
      {1, valid | exc | 13 | has_code | (0x18ull << 32), VC_EXCEPTION, 13, 0x18},
      {1, valid | exc | 6, VC_EXCEPTION, 6, 0},
      {1, exc | 13, VC_HYPERVISOR_ERROR, 0, 0},                // event not valid
      {1, valid | exc | 14, VC_HYPERVISOR_ERROR, 0, 0},        // #PF is not forwarded
      {1, valid | (2u << 8) | 13, VC_HYPERVISOR_ERROR, 0, 0},  // not an exception type
      {2, 0, VC_HYPERVISOR_ERROR, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.info1);
    h.result_info1 = c.info1;
    h.result_info2 = c.info2;
    // A fresh context for each case, so a vector or error code of 0 means that the call filled
    // nothing in.
    vc_context context{};
    context.frame = &frame;
    EXPECT_EQ(ghcb_hypervisor_call(h.page, &context, 0x1234, 5, 6), c.result);
    EXPECT_EQ(h.exchanges.back().exit_code, 0x1234u);
    EXPECT_EQ(h.exchanges.back().info1, 5u);
    EXPECT_EQ(h.exchanges.back().info2, 6u);
    EXPECT_EQ(context.exception.vector, c.vector);
    EXPECT_EQ(context.exception.error_code, c.error_code);
  }
}

TEST_F(VcTest, ProtocolNegotiation) {
  struct Case {
    uint64_t response;
    bool ok;
    uint16_t version;
  };
  // The response holds the highest version in bits 48 to 63, the lowest in bits 32 to 47 and the
  // code 0x001 in the low 12 bits. A range of 1 to 5 settles on 2, the highest this side takes. A
  // range of 3 to 5 is refused, and so is response code 3.
  const Case cases[] = {
      {0x0002000100000001, true, 2},  {0x0005000100000001, true, 2},
      {0x0001000100000001, true, 1},  {0x0000000000000001, false, 0},
      {0x0005000300000001, false, 0}, {0x0002000100000003, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.response);
    // Reset for each case, so that a refused negotiation can be seen to leave the version at 0.
    ghcb_protocol_version = 0;
    h.msr_response = c.response;
    EXPECT_EQ(negotiate_ghcb_protocol(), c.ok);
    EXPECT_EQ(h.msr_requests.back(), 0x002u);
    EXPECT_EQ(ghcb_protocol_version, c.version);
  }
}

TEST_F(VcTest, GhcbRegistration) {
  h.msr_response = 0x12345013;
  // The offset 0x678 within the page is dropped and the request code 0x012 takes its place, giving
  // 0x12345012. The answer must repeat the frame with code 0x013.
  register_ghcb_page(0x12345678);
  EXPECT_EQ(h.msr_requests.back(), 0x12345012u);
  h.msr_response = 0x12346013;  // another frame
  // ends_guest runs only the #VC handler, so the termination is caught here directly.
  try {
    register_ghcb_page(0x12345000);
    FAIL() << "not terminated";
  } catch (const terminated &t) {
    EXPECT_EQ(t.set, 1u);
    EXPECT_EQ(t.code, 0u);
  }
}

bool fpu_present() { return true; }
cpuid_regs cpuid_without_rdrand(uint32_t, uint32_t) { return {1, 0, 0, 0}; }
cpuid_regs cpuid_with_rdrand(uint32_t leaf, uint32_t) {
  // Leaf 1 reports RDRAND in ecx bit 30. Other leaves answer eax = 1, which for leaf 0 means that
  // leaf 1 exists.
  return leaf == 1 ? cpuid_regs{0, 0, 1u << 30, 0} : cpuid_regs{1, 0, 0, 0};
}

TEST_F(VcTest, RequireRdrand) {
  console_recorder console;
  boot_cpu_ops.fpu_present = fpu_present;
  boot_cpu_ops.cpuid = cpuid_with_rdrand;
  // The detected features are cached. Clearing the flag forces a new CPUID read, without which the
  // second half would still see RDRAND from the first.
  cpu_features.loaded = false;
  EXPECT_TRUE(require_rdrand());
  boot_cpu_ops.cpuid = cpuid_without_rdrand;
  cpu_features.loaded = false;
  // Lack of RDRAND stops the boot with a message on the console; it is not reported as a false
  // return value.
  EXPECT_TRUE(halts([] { require_rdrand(); }));
  EXPECT_NE(console.serial().find(
                "RDRAND instruction not supported - no trusted source of randomness available"),
            std::string::npos);
  // The operations and the feature cache are globals, so they are put back for the tests that run
  // later in the same process.
  boot_cpu_ops = {};
  cpu_features.loaded = false;
}

}  // namespace
