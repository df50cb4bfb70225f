// Helpers of the hand-off suites: a small independent cpio newc reader to
// look into the archives the stub writes, and a one-shot fault in the
// simulated TPM's HashLogExtendEvent.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/unit/sim/sim.h"

struct CpioEntry {
  std::string name;
  uint32_t ino = 0, mode = 0;
  std::string data;
};

// Parses a whole archive up to its trailer; any malformed record, a record
// not on a 4-byte boundary, or a missing trailer fails the test and gives
// what was read so far.
std::vector<CpioEntry> parse_cpio(const std::string &archive);

// The nth HashLogExtendEvent from now (1-based) answers status; the others
// go through.
void fail_tcg2_extend_at(SimFirmware &fw, unsigned nth, EFI_STATUS status);
