// Fixtures of the add-on and devicetree suites: small flattened devicetrees
// written word by word, and add-on PE files as the firmware maps them.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unit/stub_core_pe_image.h"

struct FdtProp {
  std::string name;
  std::string value;  // bytes as stored, NULs included
};

// A devicetree whose root carries props (in order), then, when child is
// set, one child node with a "compatible" of its own.
std::vector<uint8_t> build_fdt(const std::vector<FdtProp> &props, bool child = false);

// Big-endian header field at byte offset off.
void fdt_put32(std::vector<uint8_t> &fdt, size_t off, uint32_t v);

// An add-on file: a PE32+ image with these sections and SizeOfImage /
// SizeOfHeaders set so that the firmware maps it.
std::vector<uint8_t> build_addon(const std::vector<TestSection> &sections);
