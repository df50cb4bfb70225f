// The one way the boot-protocol road reads firmware-owned physical memory
// (BIOS data area, ACPI tables, EFI system and configuration tables,
// setup_data records): identity mapped in the image, a synthetic memory
// image in host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/interface/setup-data.h"

// The first physical address the road can use: phys_map reads and the
// setup_data walks stay below it. 2^47 (canonical under either paging depth)
// until the paging-depth switch sets it from the processor (physical_limit_for).
extern "C" uint64_t physical_address_limit;

// The first physical address out of the road's reach: 2^width (the processor's
// physical address width, CPUID 0x80000008), lowered to 2^47 in 4-level mode
// (an identity address above it is not canonical) and to the encryption bit
// (an address with it set names encrypted memory, not a place).
inline uint64_t physical_limit_for(uint32_t width, bool five_level, uint64_t encryption) {
  uint32_t reach = five_level ? 52 : 47;
  uint64_t limit = 1ull << (width < reach ? width : reach);
  uint64_t bit = encryption & (0 - encryption);
  return bit != 0 && bit < limit ? bit : limit;
}

// [address, address + length) lies below physical_address_limit: every read
// of an address a loader or firmware hands over passes this test first.
inline bool phys_below_limit(uint64_t address, uint64_t length) {
  return setup_data_below(address, length, physical_address_limit);
}

// A pointer to the `length` bytes at physical `address`, or null when they
// cannot be read (the range wraps the address space or reaches past
// physical_address_limit; in host tests, it leaves the memory image).
// Readers treat null like a missing table.
const void *phys_map(uint64_t address, uint64_t length);

// Unaligned little-endian reads out of a mapped range.
inline uint16_t phys_u16(const void *p, size_t offset) {
  uint16_t v;
  __builtin_memcpy(&v, static_cast<const uint8_t *>(p) + offset, sizeof v);
  return v;
}
inline uint32_t phys_u32(const void *p, size_t offset) {
  uint32_t v;
  __builtin_memcpy(&v, static_cast<const uint8_t *>(p) + offset, sizeof v);
  return v;
}
inline uint64_t phys_u64(const void *p, size_t offset) {
  uint64_t v;
  __builtin_memcpy(&v, static_cast<const uint8_t *>(p) + offset, sizeof v);
  return v;
}

// The setup_data record header at physical `address`, or null when it cannot
// be read: the reader of the chain walks over firmware-owned memory.
inline const setup_data *phys_setup_data(uint64_t address) {
  return static_cast<const setup_data *>(phys_map(address, sizeof(setup_data)));
}

// The physical address of the first setup_data record of `type`, its data
// length in *len; 0 when the chain holds none (or ends before one, at its
// limit or at a record that cannot be read).
uint64_t phys_find_setup_data(const boot_params *bp, uint32_t type, uint32_t *len);

#if defined(VELMORN_HOST)
// Host tests: physical [base, base + size) is the buffer at `bytes`; every
// other address reads as missing.
struct phys_memory_image {
  uint64_t base;
  uint64_t size;
  uint8_t *bytes;
};
extern phys_memory_image boot_phys_image;
#endif
