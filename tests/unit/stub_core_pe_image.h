// Builds small PE32+ images byte by byte for the stub-core tests, laid out
// as the firmware loads them (every section's file offset equals its RVA),
// with offsets that a test can then corrupt.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "src/boot/pe.h"

struct TestSection {
  std::string name;
  std::vector<uint8_t> data;
  // UINT32_MAX: the size of data.
  uint32_t virtual_size = UINT32_MAX;
  uint32_t raw_size = UINT32_MAX;
};

inline constexpr size_t TEST_PE_OFFSET = 0x80;
inline constexpr size_t TEST_OPTIONAL_HEADER_SIZE = 0xF0;
inline constexpr size_t TEST_SECTION_TABLE_OFFSET = TEST_PE_OFFSET + 24 + TEST_OPTIONAL_HEADER_SIZE;
inline constexpr size_t TEST_DATA_OFFSET = 0x1000;

static inline std::vector<uint8_t> test_bytes(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

static inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v) {
  memcpy(&b[off], &v, 2);
}
static inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  memcpy(&b[off], &v, 4);
}

// Offset of field `field_offset` in section header i.
static inline size_t test_section_field(size_t i, size_t field_offset) {
  return TEST_SECTION_TABLE_OFFSET + 40 * i + field_offset;
}

static inline std::vector<uint8_t> build_test_pe(const std::vector<TestSection> &sections,
                                                 uint16_t machine = 0x8664,
                                                 uint16_t magic = 0x20B) {
  size_t data_size = 0;
  for (auto &s : sections) data_size += (s.data.size() + 15) & ~size_t(15);
  std::vector<uint8_t> b(TEST_DATA_OFFSET + data_size, 0);

  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, TEST_PE_OFFSET);
  memcpy(&b[TEST_PE_OFFSET], "PE\0\0", 4);
  put16(b, TEST_PE_OFFSET + 4, machine);
  put16(b, TEST_PE_OFFSET + 6, (uint16_t)sections.size());
  put16(b, TEST_PE_OFFSET + 0x14, TEST_OPTIONAL_HEADER_SIZE);
  put16(b, TEST_PE_OFFSET + 0x18, magic);

  size_t off = TEST_DATA_OFFSET;
  for (size_t i = 0; i < sections.size(); i++) {
    const TestSection &s = sections[i];
    memcpy(&b[test_section_field(i, 0)], s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
    put32(b, test_section_field(i, 8),
          s.virtual_size == UINT32_MAX ? (uint32_t)s.data.size() : s.virtual_size);
    put32(b, test_section_field(i, 12), (uint32_t)off);
    put32(b, test_section_field(i, 16),
          s.raw_size == UINT32_MAX ? (uint32_t)s.data.size() : s.raw_size);
    put32(b, test_section_field(i, 20), (uint32_t)off);
    if (!s.data.empty()) memcpy(&b[off], s.data.data(), s.data.size());
    off += (s.data.size() + 15) & ~size_t(15);
  }
  return b;
}

// A built image with its section table found, and the records that the
// lookups under test fill.
struct TestPeLookup {
  std::vector<uint8_t> image;
  const PeSectionHeader *table = nullptr;
  size_t n = 0;
  PeSectionSpan s[UKI_SECTION_COUNT] = {};

  // False when the image's section table cannot be found.
  bool load_image(std::vector<TestSection> sections) {
    image = build_test_pe(sections);
    return pe_section_table_from_base(image.data(), image.size(), &table, &n) == EFI_SUCCESS;
  }
  uint64_t base() const { return (uint64_t)(uintptr_t)image.data(); }
  // The bytes a record describes, as text.
  std::string text(UkiSection i) const {
    return std::string((const char *)image.data() + s[i].offset_in_memory, s[i].size_in_memory);
  }
};

// Ways to break the headers of a build_test_pe image of two sections: each
// must give EFI_LOAD_ERROR without a read outside the image.
struct BrokenHeaderCase {
  const char *what;
  void (*mutate)(std::vector<uint8_t> &);
};
static inline std::vector<BrokenHeaderCase> broken_header_cases() {
  return {
      {"no MZ", [](std::vector<uint8_t> &b) { b[1] = 'X'; }},
      {"e_lfanew inside the DOS header", [](std::vector<uint8_t> &b) { put32(b, 0x3C, 0x3F); }},
      {"e_lfanew past the image", [](std::vector<uint8_t> &b) { put32(b, 0x3C, 0xFFFFFFF0); }},
      {"PE header truncated",
       [](std::vector<uint8_t> &b) {
         put32(b, 0x3C, (uint32_t)b.size() - 0x10);
         memcpy(&b[b.size() - 0x10], "PE\0\0", 4);
       }},
      {"PE header cut by the image end",
       [](std::vector<uint8_t> &b) { b.resize(TEST_PE_OFFSET + 0x19); }},
      {"only a DOS stub", [](std::vector<uint8_t> &b) { b.resize(0x30); }},
      {"section table past the image",
       [](std::vector<uint8_t> &b) { put16(b, TEST_PE_OFFSET + 6, 0xFFFF); }},
      {"optional header past the image",
       [](std::vector<uint8_t> &b) { put16(b, TEST_PE_OFFSET + 0x14, 0xFFFF); }},
      {"table cut by one byte",
       [](std::vector<uint8_t> &b) { b.resize(TEST_SECTION_TABLE_OFFSET + 2 * 40 - 1); }},
      {"machine 0", [](std::vector<uint8_t> &b) { put16(b, TEST_PE_OFFSET + 4, 0); }},
  };
}
