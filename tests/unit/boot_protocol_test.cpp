// The setup_data chain rule: records are appended behind whatever is already
// there, the first one becomes the head, and a new record always ends the chain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel-image/interface/boot-protocol.h"

namespace {

// Chains are built from local records whose process addresses serve as the physical addresses in
// the links, then driven through setup_data_append, setup_data_last and setup_data_link_after.
// Tests read back the head in boot_params and the next fields, and chain_types turns a chain into
// its list of types for an order check. The Chain fixture gives its records distinct types and
// junk links, so a missing terminator shows.
uint64_t phys(const setup_data *rec) { return reinterpret_cast<uintptr_t>(rec); }

// Host memory lies below 2^47: the limit of a walker that knows nothing more.
constexpr uint64_t L = SETUP_DATA_CANONICAL_LIMIT;

// The walk has no length bound, so call it just on chains known to end; a loop would hang the
// test.
std::vector<uint32_t> chain_types(const boot_params &bp) {
  std::vector<uint32_t> types;
  for (uint64_t at = bp.hdr.setup_data; at != 0; at = setup_data_at(at)->next)
    types.push_back(setup_data_at(at)->type);
  return types;
}

struct Chain : ::testing::Test {
  boot_params bp{};
  setup_data recs[4]{};
  void SetUp() override {
    for (int i = 0; i < 4; i++) {
      recs[i].type = 100 + i;
      recs[i].next = 0xdead0000 + i;  // stale value the writer must overwrite
    }
  }
};

TEST_F(Chain, EmptyChainFirstRecordBecomesHead) {
  setup_data_append(&bp, L, &recs[0]);
  EXPECT_EQ(bp.hdr.setup_data, phys(&recs[0]));
  EXPECT_EQ(recs[0].next, 0u);
  setup_data_append(&bp, L, &recs[1]);
  setup_data_append(&bp, L, &recs[2]);
  EXPECT_EQ(chain_types(bp), (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(recs[2].next, 0u);
}

TEST_F(Chain, RecordsFollowTheLoadersLastRecord) {
  // A loader left two records; ours must go behind the second, not replace the head.
  recs[0].next = phys(&recs[1]);
  recs[1].next = 0;
  bp.hdr.setup_data = phys(&recs[0]);
  setup_data_append(&bp, L, &recs[2]);
  EXPECT_EQ(bp.hdr.setup_data, phys(&recs[0]));
  EXPECT_EQ(recs[1].next, phys(&recs[2]));
  setup_data *last;
  ASSERT_TRUE(setup_data_last(&bp, L, &last));
  EXPECT_EQ(last, &recs[2]);
  last = setup_data_link_after(&bp, last, &recs[3]);
  EXPECT_EQ(last, &recs[3]);
  EXPECT_EQ(chain_types(bp), (std::vector<uint32_t>{100, 101, 102, 103}));
}

TEST(BootProtocol, LastOfEmptyChainIsNull) {
  boot_params bp{};
  setup_data stale{};
  setup_data *last = &stale;
  EXPECT_TRUE(setup_data_last(&bp, L, &last));
  EXPECT_EQ(last, nullptr);
}

TEST_F(Chain, ChainThatDoesNotEndHasNoLastRecordAndTakesNone) {
  // A record naming itself, and a loop back to the head after two records.
  struct Case {
    const char *what;
    uint64_t next0, next1;
  } cases[] = {{"self", phys(&recs[0]), 0}, {"two", phys(&recs[1]), phys(&recs[0])}};
  for (const Case &c : cases) {
    recs[0].next = c.next0;
    recs[1].next = c.next1;
    recs[2].next = 0xdead0002;
    bp.hdr.setup_data = phys(&recs[0]);
    setup_data *last;
    EXPECT_FALSE(setup_data_last(&bp, L, &last)) << c.what;
    EXPECT_FALSE(setup_data_append(&bp, L, &recs[2])) << c.what;
    EXPECT_EQ(bp.hdr.setup_data, phys(&recs[0])) << c.what;
    EXPECT_EQ(recs[0].next, c.next0) << c.what;
    EXPECT_EQ(recs[1].next, c.next1) << c.what;
    EXPECT_EQ(recs[2].next, 0xdead0002u) << c.what;
  }
}

TEST(BootProtocol, ChainOfTheLimitsLengthEndsOneMoreDoesNot) {
  std::vector<setup_data> recs(SETUP_DATA_CHAIN_LIMIT + 1);
  boot_params bp{};
  auto link = [&](size_t n) {
    for (size_t i = 0; i < n; i++) recs[i].next = i + 1 < n ? phys(&recs[i + 1]) : 0;
    bp.hdr.setup_data = phys(&recs[0]);
  };
  setup_data *last;
  link(SETUP_DATA_CHAIN_LIMIT);
  ASSERT_TRUE(setup_data_last(&bp, L, &last));
  EXPECT_EQ(last, &recs[SETUP_DATA_CHAIN_LIMIT - 1]);
  link(SETUP_DATA_CHAIN_LIMIT + 1);
  EXPECT_FALSE(setup_data_last(&bp, L, &last));
}

TEST(BootProtocol, HeaderCopyLengthFollowsJumpByte) {
  EXPECT_EQ(setup_header_copy_length(0x6A), sizeof(setup_header));
  // The header starts at 0x1F1 and ends at 0x202 plus the jump byte, so its length is the byte
  // plus 0x11: 0x66 gives 0x77.
  EXPECT_EQ(setup_header_copy_length(0x66), 0x77u);
}

TEST(BootProtocol, SignaturesAreTheirCharacters) {
  EXPECT_EQ(std::memcmp(&EFI64_LOADER_SIGNATURE, "EL64", 4), 0);
  EXPECT_EQ(std::memcmp(&EFI32_LOADER_SIGNATURE, "EL32", 4), 0);
  EXPECT_EQ(std::memcmp(&SETUP_HEADER_MAGIC, "HdrS", 4), 0);
  EXPECT_EQ(std::memcmp(&KERNEL_INFO_MAGIC, "KToP", 4), 0);
}

// ---- links the walker cannot follow ------------------------------------------

// Stands in for memory at any address: every header read is counted and ends
// the chain.
struct FakeMemory {
  static inline setup_data record{};
  static inline std::vector<uint64_t> reads;
  static const setup_data *read(uint64_t at) {
    reads.push_back(at);
    return &record;
  }
};

TEST(SetupDataLimit, AHeaderMustLieWhollyBelowTheLimit) {
  constexpr uint64_t W40 = 1ull << 40, W47 = SETUP_DATA_CANONICAL_LIMIT,
                     W52 = SETUP_DATA_ARCH_LIMIT;
  struct Case {
    uint64_t at, limit;
    bool read;
  } cases[] = {
      {W40 - 16, W40, true},     // the last header that fits
      {W40 - 15, W40, false},    // would end one byte past the limit
      {W40 - 1, W40, false},     //
      {W40, W40, false},         // exactly at
      {W40 + 1, W40, false},     //
      {W47 - 16, W47, true},     // the top of the canonical lower half
      {W47, W47, false},         // not canonical under 4-level paging
      {W47, W52, true},          // canonical under 5-level paging
      {W52 - 16, W52, true},     //
      {W52 - 8, W52, false},     // straddles the architectural maximum
      {~0ull - 15, W52, false},  // 2^64 - 16: the header would wrap
      {~0ull, W52, false},       // 2^64 - 1
      {~0ull, ~0ull, false},     // no limit at all still fits no header there
      {0x1000, 8, false},        // a limit below one header
  };
  for (const Case &c : cases) {
    FakeMemory::reads.clear();
    FakeMemory::record.next = 0;
    boot_params bp{};
    bp.hdr.setup_data = c.at;
    setup_data_walk w = setup_data_walk_of(&bp, c.limit);
    EXPECT_EQ(setup_data_next(&w, FakeMemory::read), c.read) << std::hex << c.at;
    EXPECT_EQ(FakeMemory::reads, c.read ? std::vector<uint64_t>{c.at} : std::vector<uint64_t>{})
        << std::hex << c.at;
    EXPECT_EQ(w.cut, !c.read) << std::hex << c.at;
    EXPECT_EQ(w.out_of_reach, c.read ? 0 : c.at) << std::hex << c.at;
    EXPECT_FALSE(setup_data_next(&w, FakeMemory::read));  // the end stays the end
    EXPECT_EQ(FakeMemory::reads.size(), c.read ? 1u : 0u);
  }
}

TEST(SetupDataLimit, ALinkPastTheLimitEndsTheChainAfterItsRecord) {
  FakeMemory::reads.clear();
  FakeMemory::record.next = SETUP_DATA_CANONICAL_LIMIT;
  boot_params bp{};
  bp.hdr.setup_data = 0x100000;
  setup_data_walk w = setup_data_walk_of(&bp, SETUP_DATA_CANONICAL_LIMIT);
  ASSERT_TRUE(setup_data_next(&w, FakeMemory::read));
  EXPECT_EQ(w.at, 0x100000u);
  EXPECT_FALSE(setup_data_next(&w, FakeMemory::read));
  EXPECT_EQ(FakeMemory::reads, std::vector<uint64_t>{0x100000});
  EXPECT_EQ(w.visited, 1u);
  EXPECT_TRUE(w.cut);
  EXPECT_EQ(w.out_of_reach, SETUP_DATA_CANONICAL_LIMIT);
}

TEST_F(Chain, ChainLinkingPastTheLimitTakesNoRecordAndSaysWhere) {
  recs[0].next = phys(&recs[1]);
  recs[1].next = L;  // not canonical: never read
  bp.hdr.setup_data = phys(&recs[0]);
  setup_data *last;
  uint64_t out_of_reach = 0;
  EXPECT_FALSE(setup_data_last(&bp, L, &last, &out_of_reach));
  EXPECT_EQ(out_of_reach, L);
  out_of_reach = 0;
  EXPECT_FALSE(setup_data_append(&bp, L, &recs[2], &out_of_reach));
  EXPECT_EQ(out_of_reach, L);
  EXPECT_EQ(recs[1].next, L);
  EXPECT_EQ(recs[2].next, 0xdead0002u);
  // A looped chain reports no address.
  recs[1].next = phys(&recs[0]);
  EXPECT_FALSE(setup_data_last(&bp, L, &last, &out_of_reach));
  EXPECT_EQ(out_of_reach, 0u);
}
}  // namespace
