// Builders of TPM event logs for the tests of the event-log walk: the log
// header event and crypto-agile events, byte by byte as the TCG PC Client
// format lays them out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi.h"

namespace event_log {

constexpr uint16_t SHA1 = 0x0004, SHA256 = 0x000B;

inline void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// The 1.2-form first event naming {algorithm, digest size} pairs.
inline std::vector<uint8_t> log_header_event(
    std::initializer_list<std::pair<uint16_t, uint16_t>> algs) {
  std::vector<uint8_t> data;
  data.insert(data.end(), TCG_LOG_HEADER_SIGNATURE, TCG_LOG_HEADER_SIGNATURE + 16);
  put32(data, 0);                         // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // minor, major, errata, uintn size
  put32(data, uint32_t(algs.size()));
  for (auto [id, size] : algs) {
    put16(data, id);
    put16(data, size);
  }
  data.push_back(0);  // vendor info size
  std::vector<uint8_t> e;
  put32(e, 0);
  put32(e, 3);  // EV_NO_ACTION
  e.insert(e.end(), 20, 0);
  put32(e, uint32_t(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// A crypto-agile event with one digest (filled with `fill`) per algorithm.
inline std::vector<uint8_t> event(uint32_t pcr, uint32_t type,
                                  std::initializer_list<std::pair<uint16_t, uint16_t>> digests,
                                  const std::string &data, uint8_t fill = 0x11) {
  std::vector<uint8_t> e;
  put32(e, pcr);
  put32(e, type);
  put32(e, uint32_t(digests.size()));
  for (auto [id, size] : digests) {
    put16(e, id);
    e.insert(e.end(), size, fill);
  }
  put32(e, uint32_t(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

inline void append(std::vector<uint8_t> &log, const std::vector<uint8_t> &e) {
  log.insert(log.end(), e.begin(), e.end());
}

}  // namespace event_log
