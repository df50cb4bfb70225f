// The setup_data chain of the boot parameter block: record layouts, types and
// the append rule every writer in this system follows (append at the end,
// never insert; the first record becomes the head).
#pragma once

#include <stdint.h>

#include "kernel-image/boot-protocol/bootparam.h"

enum : uint32_t {
  SETUP_NONE = 0,
  SETUP_E820_EXT = 1,
  SETUP_DTB = 2,
  SETUP_PCI = 3,
  SETUP_EFI = 4,
  SETUP_APPLE_PROPERTIES = 5,
  SETUP_JAILHOUSE = 6,
  SETUP_CC_BLOB = 7,
  SETUP_IMA = 8,
  SETUP_RNG_SEED = 9,
  SETUP_INDIRECT = 0x80000000u,
  // Highest type kernel_info announces: SETUP_INDIRECT | 10.
  SETUP_TYPE_MAX = SETUP_INDIRECT | 10,
};

// A record in physical memory: `next` is the physical address of the next
// record (0 ends the chain), `len` counts the bytes of `data`.
struct __attribute__((packed)) setup_data {
  uint64_t next;
  uint32_t type;
  uint32_t len;
  uint8_t data[];
};
static_assert(sizeof(setup_data) == 16);

// The data of a SETUP_INDIRECT record: the payload lies at [addr, addr + len).
struct __attribute__((packed)) setup_indirect {
  uint32_t type;
  uint32_t reserved;
  uint64_t len;
  uint64_t addr;
};
static_assert(sizeof(setup_indirect) == 24);

// The code that walks the chain runs with memory mapped one to one, so a
// record's physical address is its pointer value.
inline setup_data *setup_data_at(uint64_t phys) {
  return reinterpret_cast<setup_data *>(static_cast<uintptr_t>(phys));
}

// The last record of the chain headed by bp->hdr.setup_data, or null when the
// chain is empty.
inline setup_data *setup_data_last(const boot_params *bp) {
  uint64_t at = bp->hdr.setup_data;
  if (at == 0) return nullptr;
  setup_data *rec = setup_data_at(at);
  while (rec->next != 0) rec = setup_data_at(rec->next);
  return rec;
}

// Links `rec` after `last` (the chain's current last record, or null for an
// empty chain) and returns it as the new last record. For writers that add
// several records and find the end of the chain once.
inline setup_data *setup_data_link_after(boot_params *bp, setup_data *last, setup_data *rec) {
  rec->next = 0;
  uint64_t phys = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rec));
  if (last != nullptr)
    last->next = phys;
  else
    bp->hdr.setup_data = phys;
  return rec;
}

// Appends one record at the end of the chain; its `next` becomes 0. The caller
// keeps owning the record's memory, which must stay put until the kernel runs.
inline void setup_data_append(boot_params *bp, setup_data *rec) {
  setup_data_link_after(bp, setup_data_last(bp), rec);
}
