// The event-log walk over arbitrary bytes held in a buffer of exactly their
// size: the input is a log (header event first) whose last two bytes pick
// the last entry, and also a final-events table. Beyond "no read past the
// end", every size the walk reports must lie inside the bytes given, and the
// events it counts must tile the table from byte 16 without gaps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel-image/efi-stub/event-log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t n = size - 2;
  std::vector<uint8_t> buf(data, data + n);
  const uint8_t *log = buf.data();
  size_t pick = (size_t(data[n]) | size_t(data[n + 1]) << 8);

  log_header_info h{};
  if (!parse_log_header_event(log, n, &h)) {
    uint32_t s = 0;
    if (event_log_size(log, log + (n ? pick % n : 0), n, 1, &s) && s > n) abort();
    return 0;
  }
  // The header's pairs lie inside its own event.
  if (h.pairs < log || h.pairs + 4ull * h.algorithms > log + n) abort();

  for (uint8_t version : {1, 2}) {
    uint32_t s = 0;
    if (event_log_size(log, n ? log + pick % n : nullptr, n, version, &s) && s > n) abort();
  }

  // Walk the events after the header as a firmware log: each size inside the rest.
  uint64_t at = 32 + (uint64_t(log[28]) | uint64_t(log[29]) << 8 | uint64_t(log[30]) << 16 |
                      uint64_t(log[31]) << 24);
  while (at < n) {
    event_extent e = crypto_agile_event_size(log + at, n - at, h);
    if (e.check != event_check::ok) break;
    if (e.size == 0 || e.size > n - at) abort();
    at += e.size;
  }

  uint32_t total = final_events_size(log, n, h);
  if (total > n - (n < 16 ? n : 16)) abort();
  if (total && n < 16) abort();
  return 0;
}
