// Stand-ins a host test of the EFI stub's flow needs in place of the image:
// the console's firmware call, the 32-bit trampoline, the final jump, HLT,
// the unpacker and the placement entropy. Each records what it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel-image/interface/boot-protocol.h"

struct flow_halted {};  // thrown by HLT
struct flow_jumped {    // thrown by the jump into the kernel proper
  uint64_t entry;
  boot_params *bp;
};

namespace flow_support {
// Console text since the last reset (UTF-16 narrowed to bytes).
extern std::string console;
// What unpack_kernel_image() returns (the entry offset) and was given.
extern uint64_t unpack_result;
extern uint64_t unpack_output;
extern uint64_t unpack_virtual_offset;
extern const char *unpack_message;  // passed to the callback when set
extern uint64_t entropy;            // boot_random_value("EFI")
// The 32-bit firmware behind call_firmware_32 (function, eight argument
// words); unset, reaching the trampoline fails the test.
extern std::function<uint32_t(uint32_t function, const uint32_t *words)> firmware32;
void reset();
}  // namespace flow_support
