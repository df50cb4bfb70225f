// The TPM event-log walk: the log's header event, 1.2 and crypto-agile event
// sizes, the final-events total and the size of the log to copy. No firmware
// calls, so the walk is tested and fuzzed on plain buffers.

#include "kernel-image/efi-stub/event-log.h"
#include "efi/efi.h"

namespace {

// pcrIndex, eventType, SHA-1 digest, eventSize
constexpr uint64_t TCG12_HEADER = offsetof(TCG_PCR_EVENT, Event);
// signature, platform class, versions, uintn size, algorithm count
constexpr uint64_t LOG_HEADER_MIN = sizeof(TCG_LogHeaderEventHead);
static_assert(TCG12_HEADER == 32 && LOG_HEADER_MIN == 28);
constexpr uint64_t LOG_LIMIT = 0xFFFFFFFFu;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t *p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

}  // namespace

bool parse_log_header_event(const uint8_t *first, uint64_t avail, log_header_info *out) {
  if (first == nullptr || avail < TCG12_HEADER) return false;
  if (rd32(first) != 0 || rd32(first + 4) != EV_NO_ACTION) return false;
  for (int i = 0; i < 20; i++)
    if (first[8 + i] != 0) return false;
  uint64_t event_size = rd32(first + 28);
  if (event_size < LOG_HEADER_MIN || event_size > avail - TCG12_HEADER) return false;
  const uint8_t *data = first + TCG12_HEADER;
  for (int i = 0; i < 16; i++)
    if (data[i] != uint8_t(TCG_LOG_HEADER_SIGNATURE[i])) return false;
  uint32_t count = rd32(data + 24);
  if (count == 0 || count > (event_size - LOG_HEADER_MIN) / 4) return false;
  out->pairs = data + LOG_HEADER_MIN;
  out->algorithms = count;
  return true;
}

uint64_t tcg12_event_size(const uint8_t *event, uint64_t avail) {
  if (avail < TCG12_HEADER) return 0;
  uint64_t size = rd32(event + 28);
  if (size > avail - TCG12_HEADER) return 0;
  return TCG12_HEADER + size;
}

event_extent crypto_agile_event_size(const uint8_t *event, uint64_t avail,
                                     const log_header_info &header) {
  const event_extent bad = {event_check::bad, 0};
  if (avail < 12) return bad;
  uint32_t type = rd32(event + 4);
  uint32_t count = rd32(event + 8);
  uint64_t at = 12;
  // Empty space after the last event reads as zeros: no digests, no type.
  if (type == 0 && count == 0 && avail - at >= 4 && rd32(event + at) == 0)
    return {event_check::empty, 0};
  if (count != header.algorithms) return bad;
  for (uint32_t d = 0; d < count; d++) {
    if (avail - at < 2) return bad;
    uint16_t id = rd16(event + at);
    at += 2;
    uint32_t k = 0;
    while (k < header.algorithms && rd16(header.pairs + 4 * k) != id) k++;
    if (k == header.algorithms) return bad;
    uint64_t digest = rd16(header.pairs + 4 * k + 2);
    if (digest > avail - at) return bad;
    at += digest;
  }
  if (avail - at < 4) return bad;
  uint64_t size = rd32(event + at);
  at += 4;
  if (type == 0 && size == 0) return {event_check::empty, 0};
  if (size > avail - at) return bad;
  return {event_check::ok, at + size};
}

uint32_t final_events_size(const uint8_t *table, uint64_t avail, const log_header_info &header) {
  if (table == nullptr || avail < 16) return 0;
  int32_t events = int32_t(uint32_t(rd64(table + 8)));
  uint64_t at = 16, total = 0;
  for (int32_t i = 0; i < events; i++) {
    uint64_t left = avail - at;
    if (left > LOG_LIMIT - total) left = LOG_LIMIT - total;
    event_extent e = crypto_agile_event_size(table + at, left, header);
    // The events before a malformed one are still the firmware's record.
    if (e.check != event_check::ok) break;
    at += e.size;
    total += e.size;
  }
  return uint32_t(total);
}

bool event_log_size(const uint8_t *location, const uint8_t *last_entry, uint64_t avail,
                    uint8_t version, uint32_t *size) {
  *size = 0;
  if (last_entry == nullptr) return true;  // no events: an empty log
  if (last_entry < location) return false;
  uint64_t before = uint64_t(last_entry - location);
  if (before >= avail || before > LOG_LIMIT) return false;
  uint64_t left = avail - before;
  if (left > LOG_LIMIT - before) left = LOG_LIMIT - before;
  // An entry that cannot be sized is left out: the events before it stand.
  uint64_t last = 0;
  log_header_info header;
  if (version == 1 || last_entry == location) {
    // The crypto-agile log's first event is in 1.2 form too.
    last = tcg12_event_size(last_entry, left);
  } else if (parse_log_header_event(location, avail, &header)) {
    event_extent e = crypto_agile_event_size(last_entry, left, header);
    if (e.check == event_check::ok) last = e.size;  // an empty entry adds nothing
  }
  *size = uint32_t(before + last);
  return true;
}
