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

std::vector<uint8_t> final_table(uint64_t count,
                                 std::initializer_list<std::vector<uint8_t>> events) {
  std::vector<uint8_t> t(16, 0);
  t[0] = 1;
  for (int i = 0; i < 8; i++) t[8 + i] = uint8_t(count >> (8 * i));
  for (const auto &e : events) append(t, e);
  return t;
}

TEST(EventLogWalk, FinalEventsAreCountedUpToTheirNumberOrAnEmptyOrBadSlot) {
  auto log = log_header_event(TWO_BANKS);  // the header points into it
  auto h = header_of(log);
  auto a = event(7, 0x80000001, TWO_BANKS, "abc"), b = event(9, 6, TWO_BANKS, "defgh");
  auto unknown_algorithm = event(9, 6, {{SHA1, 20}, {0x0C, 48}}, "x");
  std::vector<uint8_t> pad(32, 0);
  struct Case {
    const char *what;
    std::vector<uint8_t> table;
    uint32_t size;
  } cases[] = {
      {"none", final_table(0, {a}), 0},
      {"negative count", final_table(0xFFFFFFFF, {a}), 0},
      {"two of two", final_table(2, {a, b}), uint32_t(a.size() + b.size())},
      {"one of two counted", final_table(1, {a, b}), uint32_t(a.size())},
      {"an empty slot ends the walk", final_table(3, {a, pad}), uint32_t(a.size())},
      // A malformed event ends the walk; the events before it still count.
      {"second names an unknown algorithm", final_table(2, {a, unknown_algorithm}),
       uint32_t(a.size())},
      {"first names an unknown algorithm", final_table(2, {unknown_algorithm, a}), 0},
      {"count beyond the bytes there", final_table(3, {a, b}), uint32_t(a.size() + b.size())},
  };
  for (const Case &c : cases)
    EXPECT_EQ(final_events_size(c.table.data(), c.table.size(), h), c.size) << c.what;
}

TEST(EventLogWalk, LogSizeEndsAfterTheLastEntryOrBeforeOneThatCannotBeSized) {
  auto log = log_header_event(TWO_BANKS);
  const size_t header = log.size();
  append(log, event(0, 1, TWO_BANKS, "one"));
  const size_t last = log.size();
  append(log, event(9, 6, TWO_BANKS, "0123456789"));
  const size_t whole = log.size();
  auto bad_last = log;
  bad_last[last + 8] = 1;  // digest count 1 where the header names 2
  auto bad_header = log;
  bad_header[32 + 14] = '4';  // the header event's signature ends in "04", not "03"
  struct Case {
    const char *what;
    const std::vector<uint8_t> &bytes;
    int64_t last_at;  // -1: no last entry
    size_t avail;
    uint32_t size;
  } cases[] = {
      {"whole log", log, int64_t(last), whole, uint32_t(whole)},
      {"only the header event, in 1.2 form", log, 0, whole, uint32_t(header)},
      {"no last entry: nothing logged yet", log, -1, whole, 0},
      // The events before an entry that cannot be sized are still published.
      {"last entry malformed", bad_last, int64_t(last), whole, uint32_t(last)},
      {"last entry runs past the bytes there", log, int64_t(last), whole - 1, uint32_t(last)},
      {"header event unreadable", bad_header, int64_t(last), whole, uint32_t(last)},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.begin() + c.avail);  // ASan sees overreads
    uint32_t size = 12345;
    const uint8_t *at = c.last_at < 0 ? nullptr : exact.data() + c.last_at;
    ASSERT_TRUE(event_log_size(exact.data(), at, exact.size(), 2, &size)) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
  }
  uint32_t size = 0;
  // A last entry below the start, or 4 GiB on where the table's 32-bit size
  // cannot reach (nothing is read): no log at all.
  EXPECT_FALSE(event_log_size(log.data() + 8, log.data(), log.size(), 2, &size));
  EXPECT_FALSE(event_log_size(log.data(), log.data() + (1ull << 32), ~0ull, 2, &size));
}

TEST(EventLogWalk, Tcg12LogEndsAfterTheLastEventData) {
  std::vector<uint8_t> log(100, 0);
  log[32 + 28] = 40;  // the second event at 32 carries 40 bytes of data
  uint32_t size = 0;
  ASSERT_TRUE(event_log_size(log.data(), log.data() + 32, 32 + 32 + 40, 1, &size));
  EXPECT_EQ(size, 32u + 32 + 40);
  // Its data cut short: the event is left out, the one before it stays.
  ASSERT_TRUE(event_log_size(log.data(), log.data() + 32, 32 + 32 + 39, 1, &size));
  EXPECT_EQ(size, 32u);
}

}  // namespace
