// Records the kernel image carries for loaders besides the setup header: the
// .compat section's entry list (entries for other machines) and kernel_info.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One .compat record; type 0 ends the list.
struct __attribute__((packed)) compat_entry {
  uint8_t type;
  uint8_t size;          // bytes of this record
  uint16_t machine;      // PE machine code
  uint32_t entry_point;  // RVA
};
static_assert(sizeof(compat_entry) == 8);
static_assert(offsetof(compat_entry, machine) == 2);
static_assert(offsetof(compat_entry, entry_point) == 4);

enum : uint8_t {
  COMPAT_ENTRY_END = 0,
  COMPAT_ENTRY_TYPE_PE = 1,
};

constexpr uint16_t COMPAT_MACHINE_I386 = 0x014C;
constexpr uint16_t COMPAT_MACHINE_X86_64 = 0x8664;

// kernel_info, found at 0x5000 + hdr.kernel_info_offset in the image file.
struct __attribute__((packed)) kernel_info {
  char header[4];           // "KToP"
  uint32_t size;            // bytes of the fixed part
  uint32_t size_total;      // bytes including variable data
  uint32_t setup_type_max;  // highest setup_data type accepted
};
static_assert(sizeof(kernel_info) == 16);
static_assert(offsetof(kernel_info, setup_type_max) == 12);

constexpr uint32_t KERNEL_INFO_MAGIC = 0x506f544bu;  // "KToP"
