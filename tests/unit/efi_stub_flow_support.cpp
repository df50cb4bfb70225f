// Host stand-ins for the image around the EFI stub's flow (see the header).

#include "tests/unit/efi_stub_flow_support.h"

#include <cstdlib>

#include "kernel-image/common/boot-entropy.h"
#include "kernel-image/common/unpack.h"
#include "kernel-image/efi-stub/kernel-constants.h"
#include "kernel-image/efi-stub/main.h"
#include "kernel-image/efi-stub/stub-console.h"

namespace flow_support {
std::string console;
uint64_t unpack_result, unpack_output, unpack_virtual_offset, entropy;
const char *unpack_message;
std::function<uint32_t(uint32_t, const uint32_t *)> firmware32;
// The default unpack_result is non-zero, so a test that sets nothing gets a successful unpack.
// Clearing firmware32 also drops a handler whose captured locals may already be gone.
void reset() {
  console.clear();
  unpack_result = 0x123000;
  unpack_output = unpack_virtual_offset = entropy = 0;
  unpack_message = nullptr;
  firmware32 = nullptr;
}
}  // namespace flow_support

// Each UTF-16 unit becomes one byte: 0xE9 is kept as the byte 0xE9, while 0x2014 turns into '?'.
// The text must end in a zero unit.
void firmware_console_output(const char16_t *text) {
  for (; *text; text++) flow_support::console += char(*text < 0x100 ? *text : '?');
}

extern "C" uint32_t call_firmware_32(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                     uint64_t a8) {
  if (!flow_support::firmware32) abort();
  // Only the low 32 bits of each argument survive, as on the real 32-bit side: 0x123456789 reaches
  // the handler as 0x23456789, so a pointer must lie below 4 GiB to be usable there.
  const uint32_t words[8] = {uint32_t(a1), uint32_t(a2), uint32_t(a3), uint32_t(a4),
                             uint32_t(a5), uint32_t(a6), uint32_t(a7), uint32_t(a8)};
  return flow_support::firmware32(uint32_t(function), words);
}

// The exception stands for control that never comes back: it unwinds the flow to the test,
// carrying what the kernel would have been entered with.
void stub_host_jump(uint64_t entry, boot_params *bp) { throw flow_jumped{entry, bp}; }
void stub_host_halt() { throw flow_halted{}; }

// The example kernel proper's numbers.
const kernel_constants stub_kernel_constants = {
    .link_base = 0x1000000,
    .virtual_span = 0x3F000000,
    .memory_size = 0x3A30000,
    .output_size = 0x4400000,
    .text_window_size = 0x1A00000,
    .init_text_offset = 0x30C9000,
    .init_text_size = 0xA8000,
};

extern "C" uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_offset,
                                        unpack_message_fn error) {
  // The arguments are recorded before the outcome is chosen, so a test can check them after a
  // failed unpack as well.
  flow_support::unpack_output = output;
  flow_support::unpack_virtual_offset = virtual_offset;
  if (flow_support::unpack_message) {
    // The callback runs before UNPACK_FAILED is returned, so the message is delivered by the time
    // the caller sees the failure.
    error(flow_support::unpack_message);
    return UNPACK_FAILED;
  }
  return flow_support::unpack_result;
}

uint64_t boot_random_value(const char *) { return flow_support::entropy; }

// The decompressor's warning line (its memcpy overlap check) has no console
// of its own here.
extern "C" void print_warning(const char *message) { flow_support::console += message; }
