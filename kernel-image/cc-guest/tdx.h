// Intel TDX guest support of the kernel image: detection by CPUID, port I/O
// through the hypercall (a trust domain cannot execute IN and OUT) and page
// acceptance. TDCALL goes through `tdx_machine_ops` so host tests can stand in.
#pragma once

#include <stdint.h>

#include "kernel-image/common/cpu-features.h"

// TDCALL's register slots, in the order the wrappers load and store them.
struct tdcall_register_block {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdcall_register_block) == 13 * 8);
static_assert(__builtin_offsetof(tdcall_register_block, rbx) == 80);
static_assert(__builtin_offsetof(tdcall_register_block, rsi) == 96);

constexpr uint64_t TDCALL_VP_VMCALL = 0;
constexpr uint64_t TDCALL_MEM_PAGE_ACCEPT = 6;
constexpr uint64_t TDVMCALL_EXPOSE_MASK = 0xFFCC;  // rdx, rbx, rsi, rdi, r8-r15
constexpr uint64_t TDVMCALL_INSTRUCTION_IO = 30;
constexpr uint64_t TDX_PAGE_LEVEL_4K = 0, TDX_PAGE_LEVEL_2M = 1, TDX_PAGE_LEVEL_1G = 2;

// The instruction behind the wrappers: loads all 13 slots, TDCALL with `leaf`
// in rax, stores all 13 back and returns rax. A null member (the image's
// state) is the real instruction; in host builds it fails (status ~0).
struct tdx_machine_operations {
  uint64_t (*tdcall)(uint64_t leaf, tdcall_register_block *block);
};
extern "C" tdx_machine_operations tdx_machine_ops;

extern "C" {
// Set by accept_memory_range's first call (0 before).
extern uint8_t tdx_guest;

// Replaces port_io_table's three operations when CPUID leaf 0x21 says TDX.
void detect_tdx_guest();
// True when CPUID leaf 0x21 spells "IntelTDX    ".
bool cpu_is_tdx_guest();

uint8_t tdx_port_in_byte(uint16_t port);
void tdx_port_out_byte(uint8_t value, uint16_t port);
void tdx_port_out_word(uint16_t value, uint16_t port);

// TDG.VP.VMCALL with the block (rcx is set to the expose mask); a failing
// TDCALL halts. Returns the hypercall status (slot r10).
uint64_t tdx_vmcall(tdcall_register_block *block);
// Load rcx, rdx, r8-r11 only; store nothing back.
uint64_t tdcall_simple(uint64_t leaf, const tdcall_register_block *block);
// Load and store back all 13 slots.
uint64_t tdcall_all_registers(uint64_t leaf, tdcall_register_block *block);
// Like tdcall_simple, and store rcx, rdx, r8-r11 back.
uint64_t tdcall_with_outputs(uint64_t leaf, tdcall_register_block *block);
// The stop for a failing TDCALL; the port operations stop using the
// hypercall first, so its message cannot fail the same way again.
[[noreturn]] void tdx_call_failed();

// Accepts [start, end) with the largest pages that fit (1 GiB, 2 MiB, 4 KiB),
// falling back to a smaller page when the module refuses one. False when
// some part cannot be accepted (also an unaligned start or end).
bool tdx_accept_range(uint64_t start, uint64_t end);

#if !defined(VELMORN_HOST)
// tdx-call.S: the instruction itself.
uint64_t tdcall_instruction(uint64_t leaf, tdcall_register_block *block);
#endif
}
