// The second-stage #VC handler of a SEV-ES/SNP guest: decodes the faulting
// instruction, hands CPUID, port I/O and the time-stamp reads to the
// hypervisor through the boot GHCB page, and steps over the instruction.
// Also the GHCB protocol negotiation, registration and the GHCB call itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/cc-guest/insn-decoder.h"
#include "kernel-image/cc-guest/sev-base.h"
#include "kernel-image/common/register-frame.h"

// GHCB page layout (byte offsets of the published GHCB format).
constexpr uint32_t GHCB_RAX = 0x1F8;
constexpr uint32_t GHCB_RCX = 0x308;
constexpr uint32_t GHCB_RDX = 0x310;
constexpr uint32_t GHCB_RBX = 0x318;
constexpr uint32_t GHCB_EXIT_CODE = 0x390;
constexpr uint32_t GHCB_EXIT_INFO_1 = 0x398;
constexpr uint32_t GHCB_EXIT_INFO_2 = 0x3A0;
constexpr uint32_t GHCB_SCRATCH = 0x3A8;
constexpr uint32_t GHCB_XCR0 = 0x3E8;
constexpr uint32_t GHCB_VALID_BITMAP = 0x3F0;  // 128 bits: bit n = quadword at 8 n
constexpr uint32_t GHCB_SHARED_BUFFER = 0x800;
constexpr uint32_t GHCB_SHARED_BUFFER_SIZE = 2032;
constexpr uint32_t GHCB_PROTOCOL_VERSION = 0xFFA;  // u16
constexpr uint32_t GHCB_USAGE = 0xFFC;             // u32
constexpr uint32_t GHCB_PAGE_SIZE = 4096;
static_assert(GHCB_SHARED_BUFFER + GHCB_SHARED_BUFFER_SIZE == 0xFF0);
static_assert(GHCB_RAX / 8 == 63 && GHCB_RCX / 8 == 97 && GHCB_EXIT_CODE / 8 == 114 &&
              GHCB_SCRATCH / 8 == 117 && GHCB_XCR0 / 8 == 125);

// Exit codes.
constexpr uint64_t SVM_EXIT_EXCEPTION_FIRST = 0x40, SVM_EXIT_EXCEPTION_LAST = 0x5F;
constexpr uint64_t SVM_EXIT_RDTSC = 0x6E;
constexpr uint64_t SVM_EXIT_CPUID = 0x72;
constexpr uint64_t SVM_EXIT_IOIO = 0x7B;
constexpr uint64_t SVM_EXIT_RDTSCP = 0x87;

// IOIO exit information 1.
constexpr uint64_t IOIO_TYPE_IN = 1u << 0;
constexpr uint64_t IOIO_STRING = 1u << 2;
constexpr uint64_t IOIO_REP = 1u << 3;
constexpr uint64_t IOIO_DATA_8 = 1u << 4, IOIO_DATA_16 = 1u << 5, IOIO_DATA_32 = 1u << 6;
constexpr uint64_t IOIO_ADDR_16 = 1u << 7, IOIO_ADDR_32 = 1u << 8, IOIO_ADDR_64 = 1u << 9;
constexpr uint64_t IOIO_SEGMENT_DS = 3u << 10;
constexpr int IOIO_PORT_SHIFT = 16;

// Result classes of the handler's steps.
enum vc_result : int {
  VC_SUCCESS = 0,
  VC_HYPERVISOR_ERROR = 2,
  VC_DECODE_FAILED = 3,
  VC_EXCEPTION = 4
};

struct vc_forwarded_exception {
  uint64_t vector;
  uint64_t error_code;
  uint64_t address;
};

struct vc_context {
  boot_register_frame *frame;
  decoded_instruction insn;
  vc_forwarded_exception exception;
};

// What the CPUID fetch callback gets as its context.
struct ghcb_cpuid_context {
  uint8_t *ghcb;
  vc_context *context;
};

// ---- the instructions behind the handler -----------------------------------
// A null member (the image's state) means the real instruction; host tests
// stand in for the hypervisor here.
struct vc_machine_operations {
  // Writes the GHCB's physical address to the GHCB MSR and runs VMGEXIT.
  void (*ghcb_exit)(uint64_t ghcb_physical);
  uint64_t (*read_cr4)();
  uint64_t (*xgetbv0)();
};
extern "C" vc_machine_operations vc_machine_ops;

// ---- this handler -----------------------------------------------------------
extern "C" void handle_vc_with_ghcb(boot_register_frame *frame, uint64_t exit_code);
int decode_faulting_instruction(vc_context *context);
int ghcb_hypervisor_call(uint8_t *ghcb, vc_context *context, uint64_t exit_code, uint64_t info1,
                         uint64_t info2);
int check_ghcb_result(uint8_t *ghcb, vc_context *context);
void cpuid_via_ghcb(void *context, cpuid_leaf_record *record);
bool negotiate_ghcb_protocol();
void register_ghcb_page(uint64_t page_address);
bool require_rdrand();

// GHCB field helpers (also used by tests standing in for the hypervisor).
inline uint64_t ghcb_read(const uint8_t *ghcb, uint32_t offset) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)ghcb[offset + i] << (8 * i);
  return v;
}
inline void ghcb_write(uint8_t *ghcb, uint32_t offset, uint64_t value) {
  for (int i = 0; i < 8; i++) ghcb[offset + i] = (uint8_t)(value >> (8 * i));
}
inline bool ghcb_is_valid(const uint8_t *ghcb, uint32_t offset) {
  uint32_t bit = offset / 8;
  return (ghcb[GHCB_VALID_BITMAP + bit / 8] >> (bit % 8)) & 1;
}
inline void ghcb_mark_valid(uint8_t *ghcb, uint32_t offset) {
  uint32_t bit = offset / 8;
  ghcb[GHCB_VALID_BITMAP + bit / 8] |= (uint8_t)(1u << (bit % 8));
}
// Sets a field and marks it valid.
inline void ghcb_set(uint8_t *ghcb, uint32_t offset, uint64_t value) {
  ghcb_write(ghcb, offset, value);
  ghcb_mark_valid(ghcb, offset);
}
