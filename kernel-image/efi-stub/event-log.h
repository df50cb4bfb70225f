// Sizes of TPM event-log records, read from firmware memory that is outside
// input: every read is checked against the bytes the caller says are there,
// so a log with a wrong count or digest size never walks off its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The crypto-agile log's first event (1.2 form, TCG_LogHeaderEventHead): where its
// {u16 algorithmId; u16 digestSize} pairs are, and how many.
struct log_header_info {
  const uint8_t *pairs;
  uint32_t algorithms;
};

// Reads the header event at `first` (`avail` bytes readable); false when it
// is not one or its pairs do not fit inside its own event data.
bool parse_log_header_event(const uint8_t *first, uint64_t avail, log_header_info *out);

// Size of a 1.2 event (32 + eventSize); 0 when it does not fit in `avail`.
uint64_t tcg12_event_size(const uint8_t *event, uint64_t avail);

enum class event_check : uint8_t {
  ok,     // size holds the event's bytes
  empty,  // eventType and eventSize both 0: no event here
  bad,    // a count, algorithm or size that the header or `avail` refutes
};
struct event_extent {
  event_check check;
  uint64_t size;
};
// Size of one crypto-agile event at `event`, `avail` bytes readable.
event_extent crypto_agile_event_size(const uint8_t *event, uint64_t avail,
                                     const log_header_info &header);

// Bytes of well-formed events in a final-events table ({u64 Version; u64
// NumberOfEvents; events}, `avail` bytes readable in all): at most
// NumberOfEvents (as a signed 32-bit count) events, up to the first empty or
// bad one.
uint32_t final_events_size(const uint8_t *table, uint64_t avail, const log_header_info &header);

// Where the firmware's log ends, from GetEventLog's location and last entry
// (`avail` bytes readable from location): the log size for a table of the
// given version (1 or 2). A last entry that cannot be sized (malformed, or
// running past `avail`) is left out, so the log ends where it begins. False
// when the log cannot be published (the last entry below the start or
// beyond `avail`, or a size beyond 32 bits).
bool event_log_size(const uint8_t *location, const uint8_t *last_entry, uint64_t avail,
                    uint8_t version, uint32_t *size);
