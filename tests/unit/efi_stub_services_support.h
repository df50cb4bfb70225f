// What the suites of the EFI stub's firmware steps (graphics, PCI, Apple and
// SMBIOS) share: the call layer attached to a fresh simulated firmware, a
// fixture holding one, the setup_data records of a block, test bytes, and one
// step run against the simulated 32-bit firmware.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/interface/boot-protocol.h"
#include "tests/unit/efi_stub_flow_support.h"
#include "tests/unit/sim/sim.h"

namespace services_support {

// Per-test (or per-case) set-up: the call layer on a fresh firmware.
inline void attach(SimFirmware &fw) {
  firmware_is_64bit = 1;
  flow_support::reset();
  efi_call_init(fw.system_table());
  efi_stub_log_level = 5;
}

// The records of the block's chain, in order.
inline std::vector<const setup_data *> chain(const boot_params &bp) {
  std::vector<const setup_data *> out;
  for (setup_data_walk w = setup_data_walk_of(&bp, SETUP_DATA_CANONICAL_LIMIT);
       setup_data_next(&w);)
    out.push_back(w.rec);
  return out;
}

// Runs a step on a block whose chain is one loader record linking to `next`,
// a chain nothing may be linked to (it loops or leaves the stub's reach): the
// step leaves the chain and the pool as they were and says `said`.
inline void expect_chain_left_alone(SimFirmware &fw, setup_data &loader, uint64_t next,
                                    const std::string &said, void (*step)(boot_params *)) {
  boot_params bp{};
  loader.next = next;
  bp.hdr.setup_data = uint64_t(uintptr_t(&loader));
  size_t pool_before = fw.pool_in_use();
  flow_support::console.clear();
  step(&bp);
  EXPECT_EQ(bp.hdr.setup_data, uint64_t(uintptr_t(&loader)));
  EXPECT_EQ(loader.next, next);
  EXPECT_EQ(fw.pool_in_use(), pool_before);
  EXPECT_EQ(flow_support::console, said);
}

// n bytes of a pattern (an option ROM's 55 AA signature first).
inline std::vector<uint8_t> rom_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; i++) r[i] = uint8_t(seed + i * 7);
  if (n >= 2) r[0] = 0x55, r[1] = 0xAA;
  return r;
}

// Runs one stub step against the 32-bit firmware: the call layer on its system
// table, its calls routed into it, on its low stack, with a zeroed
// boot_params block from its memory. The 64-bit call layer is back afterwards.
inline boot_params *run_as_32bit_firmware(SimFirmware32 &fw32, void (*step)(boot_params *)) {
  flow_support::reset();
  flow_support::firmware32 = [&fw32](uint32_t fn, const uint32_t *w) { return fw32.call(fn, w); };
  firmware_is_64bit = 0;
  efi_call_init(fw32.system_table());
  auto *bp = reinterpret_cast<boot_params *>(fw32.take(sizeof(boot_params)));
  fw32.run_on_low_stack([&] { step(bp); });
  firmware_is_64bit = 1;
  flow_support::reset();
  return bp;
}

}  // namespace services_support

// A simulated 64-bit firmware with the call layer attached; each suite's
// fixture (Graphics, Pci, Apple) derives from it.
class ServicesTest : public ::testing::Test {
 protected:
  SimFirmware fw;
  void SetUp() override { services_support::attach(fw); }
  std::string console() { return flow_support::console; }
};
