// The setup_data chain rule: records are appended behind whatever is already
// there, the first one becomes the head, and a new record always ends the chain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel-image/boot-protocol/boot-protocol.h"

namespace {

// Chains are built from local records whose process addresses serve as the physical addresses in
// the links, then driven through setup_data_append, setup_data_last and setup_data_link_after.
// Tests read back the head in boot_params and the next fields, and chain_types turns a chain into
// its list of types for an order check. The Chain fixture gives its records distinct types and
// junk links, so a missing terminator shows.
uint64_t phys(const setup_data *rec) { return reinterpret_cast<uintptr_t>(rec); }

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
  setup_data_append(&bp, &recs[0]);
  EXPECT_EQ(bp.hdr.setup_data, phys(&recs[0]));
  EXPECT_EQ(recs[0].next, 0u);
  setup_data_append(&bp, &recs[1]);
  setup_data_append(&bp, &recs[2]);
  EXPECT_EQ(chain_types(bp), (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(recs[2].next, 0u);
}

TEST_F(Chain, RecordsFollowTheLoadersLastRecord) {
  // A loader left two records; ours must go behind the second, not replace the head.
  recs[0].next = phys(&recs[1]);
  // Replaces the fixture's 0xdead0001, which the search for the last record would otherwise follow
  // as an address.
  recs[1].next = 0;
  bp.hdr.setup_data = phys(&recs[0]);
  setup_data_append(&bp, &recs[2]);
  EXPECT_EQ(bp.hdr.setup_data, phys(&recs[0]));
  EXPECT_EQ(recs[1].next, phys(&recs[2]));
  setup_data *last;
  ASSERT_TRUE(setup_data_last(&bp, &last));
  EXPECT_EQ(last, &recs[2]);
  last = setup_data_link_after(&bp, last, &recs[3]);
  EXPECT_EQ(last, &recs[3]);
  EXPECT_EQ(chain_types(bp), (std::vector<uint32_t>{100, 101, 102, 103}));
}

TEST(BootProtocol, LastOfEmptyChainIsNull) {
  boot_params bp{};
  setup_data stale{};
  // Starting from a non-null pointer proves that the null was stored; the true result tells an
  // empty chain from one that does not end.
  setup_data *last = &stale;
  EXPECT_TRUE(setup_data_last(&bp, &last));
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
    // Set afresh for each case, so the last check shows that a refused append leaves even the new
    // record unwritten.
    recs[2].next = 0xdead0002;
    bp.hdr.setup_data = phys(&recs[0]);
    setup_data *last;
    EXPECT_FALSE(setup_data_last(&bp, &last)) << c.what;
    EXPECT_FALSE(setup_data_append(&bp, &recs[2])) << c.what;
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
  ASSERT_TRUE(setup_data_last(&bp, &last));
  EXPECT_EQ(last, &recs[SETUP_DATA_CHAIN_LIMIT - 1]);
  // The record that ended the chain now links to one more, so the terminator lies one record past
  // the limit.
  link(SETUP_DATA_CHAIN_LIMIT + 1);
  EXPECT_FALSE(setup_data_last(&bp, &last));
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

}  // namespace
