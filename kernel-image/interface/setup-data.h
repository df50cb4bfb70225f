// The setup_data chain of the boot parameter block: record layouts, types,
// the one bounded walk every reader and writer in this system steps with, and
// the append rule every writer follows (append at the end, never insert; the
// first record becomes the head).
#pragma once

#include <stdint.h>

#include "kernel-image/interface/bootparam.h"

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

// Longest chain any walk follows: a chain that has not ended by then is
// looped (or beyond any loader's making). Every walk of the chain, reader or
// writer, steps with setup_data_next, so a looped chain ends each of them.
constexpr uint32_t SETUP_DATA_CHAIN_LIMIT = 4096;

// Where a record may lie: its 16-byte header below the walk's limit, the first
// physical address the walker can use. A loader's link beyond it (past the
// processor's physical address width, or not canonical) ends the chain before
// anything is read there, as a looped chain ends it.
// Below 2^47 every address is canonical whatever the paging depth, and a
// 4-level identity map reaches no higher: the limit for a walker that knows
// nothing of the processor.
constexpr uint64_t SETUP_DATA_CANONICAL_LIMIT = 1ull << 47;
// The architectural maximum of a physical address (52 bits): the most a
// 5-level identity map can hold.
constexpr uint64_t SETUP_DATA_ARCH_LIMIT = 1ull << 52;

// [phys, phys + length) lies below `limit`.
inline bool setup_data_below(uint64_t phys, uint64_t length, uint64_t limit) {
  return length <= limit && phys <= limit - length;
}

// One walk along the chain: start it with setup_data_walk_of, then each
// setup_data_next that returns true stands on the next record.
struct setup_data_walk {
  uint64_t next;          // physical address of the record to visit next; 0: none
  uint64_t at;            // physical address of the record visited
  const setup_data *rec;  // its header
  uint64_t limit;         // no record header reaches this address
  uint64_t out_of_reach;  // the link the walk stopped at for the limit; 0: none
  uint32_t visited;       // records visited so far
  bool cut;               // the walk stopped with the chain going on
};

inline setup_data_walk setup_data_walk_of(const boot_params *bp, uint64_t limit) {
  return {bp->hdr.setup_data, 0, nullptr, limit, 0, 0, false};
}

// Moves the walk to the next record, whose 16-byte header read(phys) gives
// (null when it cannot be read). False at the end of the chain; also false,
// with `cut` set, after SETUP_DATA_CHAIN_LIMIT records, at a record that
// cannot be read, or at a link whose header would not lie below the limit
// (`out_of_reach` then holds it; nothing is read there).
template <typename Read>
inline bool setup_data_next(setup_data_walk *w, Read read) {
  if (w->next == 0) return false;
  const setup_data *rec = nullptr;
  if (!setup_data_below(w->next, sizeof(setup_data), w->limit))
    w->out_of_reach = w->next;
  else if (w->visited < SETUP_DATA_CHAIN_LIMIT)
    rec = read(w->next);
  if (rec == nullptr) {
    w->next = 0;
    w->cut = true;
    return false;
  }
  w->at = w->next;
  w->rec = rec;
  w->next = rec->next;
  w->visited++;
  return true;
}

// The same over memory mapped one to one.
inline bool setup_data_next(setup_data_walk *w) { return setup_data_next(w, setup_data_at); }

// Finds the last record of the chain headed by bp->hdr.setup_data: true with
// *last set (null when the chain is empty), or false when the chain does not
// end within SETUP_DATA_CHAIN_LIMIT records or links past `limit`; nothing
// may be linked to such a chain, since every place to link it would cut
// records off. *out_of_reach, when asked for, receives the link past the
// limit (0 for any other end).
inline bool setup_data_last(const boot_params *bp, uint64_t limit, setup_data **last,
                            uint64_t *out_of_reach = nullptr) {
  *last = nullptr;
  setup_data_walk w = setup_data_walk_of(bp, limit);
  while (setup_data_next(&w)) *last = setup_data_at(w.at);
  if (out_of_reach != nullptr) *out_of_reach = w.out_of_reach;
  return !w.cut;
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
inline bool setup_data_append(boot_params *bp, uint64_t limit, setup_data *rec,
                              uint64_t *out_of_reach = nullptr) {
  setup_data *last;
  if (!setup_data_last(bp, limit, &last, out_of_reach)) return false;
  setup_data_link_after(bp, last, rec);
  return true;
}
