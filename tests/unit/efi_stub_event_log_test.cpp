// The event-log walk on plain buffers: the log's header event, crypto-agile event
// sizes with every count and size checked against the bytes there, the
// final-events total and the size of the log to publish.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel-image/efi-stub/event-log.h"
#include "tests/unit/efi_stub_event_log_support.h"

using namespace event_log;

namespace {

const auto TWO_BANKS = {std::pair<uint16_t, uint16_t>{SHA1, 20}, {SHA256, 32}};

log_header_info header_of(const std::vector<uint8_t> &log) {
  log_header_info h{};
  EXPECT_TRUE(parse_log_header_event(log.data(), log.size(), &h));
  return h;
}

TEST(EventLogWalk, AnEventWithTwoDigestsCountsItsWholeLength) {
  auto log = log_header_event(TWO_BANKS);
  log_header_info h = header_of(log);
  EXPECT_EQ(h.algorithms, 2u);
  auto e = event(9, 6, TWO_BANKS, "0123456789");
  ASSERT_EQ(e.size(), 82u);  // 4 + 4 + 4 + (2 + 20) + (2 + 32) + 4 + 10
  event_extent x = crypto_agile_event_size(e.data(), e.size(), h);
  EXPECT_EQ(x.check, event_check::ok);
  EXPECT_EQ(x.size, 82u);
}

TEST(EventLogWalk, EventsThatTheHeaderOrTheirBytesRefuteAreBad) {
  auto log = log_header_event(TWO_BANKS);
  log_header_info h = header_of(log);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    size_t avail;  // 0: the whole event
  };
  auto good = event(9, 6, TWO_BANKS, "0123456789");
  Case cases[] = {
      {"digest count differs from the header", event(9, 6, {{SHA1, 20}}, "x"), 0},
      {"algorithm the header does not name", event(9, 6, {{SHA1, 20}, {0x0C, 48}}, "x"), 0},
      {"event data runs past the end", good, good.size() - 1},
      {"digest runs past the end", good, 30},
      {"cut inside the digest count", good, 10},
  };
  for (const Case &c : cases) {
    size_t avail = c.avail ? c.avail : c.bytes.size();
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + avail);  // ASan sees overreads
    event_extent x = crypto_agile_event_size(exact.data(), exact.size(), h);
    EXPECT_EQ(x.check, event_check::bad) << c.what;
  }
  std::vector<uint8_t> zeros(64, 0);
  EXPECT_EQ(crypto_agile_event_size(zeros.data(), zeros.size(), h).check, event_check::empty);
}

TEST(EventLogWalk, LogHeaderEventMustBeWellFormed) {
  auto good = log_header_event(TWO_BANKS);
  log_header_info h;
  EXPECT_TRUE(parse_log_header_event(good.data(), good.size(), &h));
  auto bad_signature = good;
  bad_signature[32 + 14] = '4';
  auto many_algorithms = good;
  many_algorithms[32 + 24] = 200;  // pairs beyond the event's own data
  auto not_no_action = good;
  not_no_action[4] = 4;
  auto zero_algorithms = log_header_event({});
  for (auto *log : {&bad_signature, &many_algorithms, &not_no_action, &zero_algorithms})
    EXPECT_FALSE(parse_log_header_event(log->data(), log->size(), &h));
  EXPECT_FALSE(parse_log_header_event(good.data(), good.size() - 1, &h));
}

std::vector<uint8_t> final_table(uint64_t count, std::initializer_list<std::vector<uint8_t>> events) {
  std::vector<uint8_t> t(16, 0);
  t[0] = 1;
  for (int i = 0; i < 8; i++) t[8 + i] = uint8_t(count >> (8 * i));
  for (const auto &e : events) append(t, e);
  return t;
}

TEST(EventLogWalk, FinalEventsAreCountedUpToTheirNumberOrAnEmptySlot) {
  auto log = log_header_event(TWO_BANKS);  // the header points into it
  auto h = header_of(log);
  auto a = event(7, 0x80000001, TWO_BANKS, "abc"), b = event(9, 6, TWO_BANKS, "defgh");
  std::vector<uint8_t> pad(32, 0);
  struct Case {
    const char *what;
    std::vector<uint8_t> table;
    bool ok;
    uint32_t size;
  } cases[] = {
      {"none", final_table(0, {a}), true, 0},
      {"negative count", final_table(0xFFFFFFFF, {a}), true, 0},
      {"two of two", final_table(2, {a, b}), true, uint32_t(a.size() + b.size())},
      {"one of two counted", final_table(1, {a, b}), true, uint32_t(a.size())},
      {"an empty slot ends the walk", final_table(3, {a, pad}), true, uint32_t(a.size())},
      {"second names an unknown algorithm", final_table(2, {a, event(9, 6, {{SHA1, 20}, {0x0C, 48}}, "x")}),
       false, 0},
      {"count beyond the bytes there", final_table(3, {a, b}), false, 0},
  };
  for (const Case &c : cases) {
    uint32_t size = 12345;
    EXPECT_EQ(final_events_size(c.table.data(), c.table.size(), h, &size), c.ok) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
  }
}

TEST(EventLogWalk, LogSizeEndsAfterTheLastEntry) {
  auto log = log_header_event(TWO_BANKS);
  size_t header = log.size();
  auto e1 = event(0, 1, TWO_BANKS, "one"), e2 = event(9, 6, TWO_BANKS, "0123456789");
  append(log, e1);
  size_t last = log.size();
  append(log, e2);
  uint32_t size = 0;
  ASSERT_TRUE(event_log_size(log.data(), log.data() + last, log.size(), 2, &size));
  EXPECT_EQ(size, log.size());
  // Only the header event: the last entry is in 1.2 form.
  ASSERT_TRUE(event_log_size(log.data(), log.data(), log.size(), 2, &size));
  EXPECT_EQ(size, header);
  // No last entry: nothing logged yet.
  ASSERT_TRUE(event_log_size(log.data(), nullptr, log.size(), 2, &size));
  EXPECT_EQ(size, 0u);
  // A last entry below the start, or one that runs past the bytes there.
  EXPECT_FALSE(event_log_size(log.data() + 8, log.data(), log.size(), 2, &size));
  EXPECT_FALSE(event_log_size(log.data(), log.data() + last, log.size() - 1, 2, &size));
  // A last entry 4 GiB on: the log cannot fit the table's 32-bit size (nothing is read).
  EXPECT_FALSE(event_log_size(log.data(), log.data() + (1ull << 32), ~0ull, 2, &size));
}

TEST(EventLogWalk, Tcg12LogEndsAfterTheLastEventData) {
  std::vector<uint8_t> log(100, 0);
  log[32 + 28] = 40;  // the second event at 32 carries 40 bytes of data
  uint32_t size = 0;
  ASSERT_TRUE(event_log_size(log.data(), log.data() + 32, 32 + 32 + 40, 1, &size));
  EXPECT_EQ(size, 32u + 32 + 40);
  EXPECT_FALSE(event_log_size(log.data(), log.data() + 32, 32 + 32 + 39, 1, &size));
}

}  // namespace
