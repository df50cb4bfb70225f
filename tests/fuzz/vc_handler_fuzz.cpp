// The #VC handler on arbitrary instruction bytes, exit codes and registers,
// against a hypervisor that answers everything: it either ends the guest or
// moves rip by at most 15 bytes (a repeated string instruction with count
// left may stay), and string I/O never leaves the element window it was given.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kernel-image/cc-guest/vc-handler.h"

extern "C" {
uint64_t sev_status;
uint16_t ghcb_protocol_version = 2;
uint8_t *boot_ghcb_pointer;
}

namespace {

struct terminated {};
alignas(4096) uint8_t ghcb_page[4096];
uint64_t reply[4];
uint8_t reply_flags;

void fake_exit(uint64_t) {
  memset(ghcb_page + GHCB_VALID_BITMAP, 0, 16);
  ghcb_write(ghcb_page, GHCB_EXIT_INFO_1, reply_flags & 0x80 ? 2 : 0);
  const uint32_t offsets[4] = {GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX};
  for (int i = 0; i < 4; i++)
    if (!(reply_flags & (1 << i))) ghcb_set(ghcb_page, offsets[i], reply[i]);
}
uint64_t zero() { return 0; }

}  // namespace

uint64_t ghcb_msr_protocol(uint64_t) { return 0; }
void request_guest_termination(unsigned, unsigned) { throw terminated{}; }
bool setup_boot_ghcb() { return false; }
int cpuid_from_table(cpuid_fetch_callback fetch, void *context, cpuid_leaf_record *record) {
  if (reply_flags & 0x40) return -95;
  fetch(context, record);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (init_decoder_tables(), true);
  (void)ready;
  // Layout: exit selector, reply flags, rcx (2 bytes), rflags DF, then code.
  if (size < 5) return 0;
  static const uint64_t exits[] = {SVM_EXIT_CPUID,  SVM_EXIT_IOIO, SVM_EXIT_RDTSC,
                                   SVM_EXIT_RDTSCP, 0x40,          0x7C};
  uint64_t exit_code = exits[data[0] % 6];
  reply_flags = data[1];
  uint64_t rcx = data[2] | (uint64_t)data[3] << 8;
  bool down = data[4] & 1;
  data += 5;
  size -= 5;

  uint8_t *code = static_cast<uint8_t *>(calloc(1, 15));
  memcpy(code, data, size < 15 ? size : 15);
  // Room for 2032 elements of 4 bytes either way from the middle.
  constexpr size_t WINDOW = 2 * 8128 + 64;
  uint8_t *window = static_cast<uint8_t *>(calloc(1, WINDOW));
  uint8_t *middle = window + WINDOW / 2;

  memset(ghcb_page, 0, sizeof ghcb_page);
  boot_ghcb_pointer = ghcb_page;
  vc_machine_ops = {fake_exit, zero, zero};
  boot_register_frame frame{};
  frame.rip = reinterpret_cast<uint64_t>(code);
  frame.rcx = rcx;
  frame.rsi = frame.rdi = reinterpret_cast<uint64_t>(middle);
  frame.rflags = down ? 1u << 10 : 0;
  try {
    handle_vc_with_ghcb(&frame, exit_code);
    uint64_t moved = frame.rip - reinterpret_cast<uint64_t>(code);
    if (moved > 15) abort();
    if (moved == 0 && exit_code != SVM_EXIT_IOIO) abort();
  } catch (const terminated &) {
    if (frame.rip != reinterpret_cast<uint64_t>(code)) abort();
  }
  free(window);
  free(code);
  return 0;
}
