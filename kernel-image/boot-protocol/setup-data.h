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

// Longest chain the search for its last record follows, as long as the
// decompressor's walks: a chain that has not ended by then is looped (or
// beyond any loader's making) and has no last record.
constexpr uint32_t SETUP_DATA_CHAIN_LIMIT = 4096;

// Finds the last record of the chain headed by bp->hdr.setup_data: true with
// *last set (null when the chain is empty), or false when the chain does not
// end within SETUP_DATA_CHAIN_LIMIT records; nothing may be linked to such a
// chain, since every place to link it would cut records off.
inline bool setup_data_last(const boot_params *bp, setup_data **last) {
  *last = nullptr;
  uint64_t at = bp->hdr.setup_data;
  for (uint32_t n = 0; at != 0; n++) {
    if (n == SETUP_DATA_CHAIN_LIMIT) return false;
    *last = setup_data_at(at);
    at = (*last)->next;
  }
  return true;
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
// False, with nothing linked, when the chain does not end (setup_data_last).
inline bool setup_data_append(boot_params *bp, setup_data *rec) {
  setup_data *last;
  if (!setup_data_last(bp, &last)) return false;
  setup_data_link_after(bp, last, rec);
  return true;
}
