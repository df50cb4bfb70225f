// Intel TDX guest support: detection, port I/O as TDG.VP.VMCALL
// Instruction.IO hypercalls, and page acceptance with TDG.MEM.PAGE.ACCEPT.

#include "kernel-image/cc-guest/tdx.h"

#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-string.h"

extern "C" {
tdx_machine_operations tdx_machine_ops = {};
uint8_t tdx_guest = 0;
}

namespace {

uint64_t tdcall_raw(uint64_t leaf, tdcall_register_block *block) {
  if (tdx_machine_ops.tdcall) return tdx_machine_ops.tdcall(leaf, block);
#if !defined(VELMORN_HOST)
  return tdcall_instruction(leaf, block);
#else
  return ~0ull;
#endif
}

// A block with only the slots that tdcall_simple and tdcall_with_outputs load.
tdcall_register_block input_slots(const tdcall_register_block *block) {
  tdcall_register_block b = {};
  b.rcx = block->rcx;
  b.rdx = block->rdx;
  b.r8 = block->r8;
  b.r9 = block->r9;
  b.r10 = block->r10;
  b.r11 = block->r11;
  return b;
}

// Port access as a hypercall; *value carries the value out and, for a read, in.
uint64_t port_hypercall(uint16_t port, uint64_t size, bool write, uint64_t *value) {
  tdcall_register_block b = {};
  b.r11 = TDVMCALL_INSTRUCTION_IO;
  b.r12 = size;
  b.r13 = write ? 1 : 0;
  b.r14 = port;
  b.r15 = write ? *value : 0;
  uint64_t status = tdx_vmcall(&b);
  if (!write) *value = b.r11;
  return status;
}

// Port operations that never reach the host: a read sees a ready, idle port
// (0xFF), a write is dropped.
uint8_t idle_port_in_byte(uint16_t) { return 0xFF; }
void dropped_port_out_byte(uint8_t, uint16_t) {}
void dropped_port_out_word(uint16_t, uint16_t) {}

}  // namespace

extern "C" {

bool cpu_is_tdx_guest() {
  uint32_t eax = 0, id[3] = {};
  query_cpuid(0x21, 0, &eax, &id[0], &id[2], &id[1]);  // EBX, EDX, ECX spell the name
  return compare_bytes(id, "IntelTDX    ", 12) == 0;
}

void detect_tdx_guest() {
  if (!cpu_is_tdx_guest()) return;
  port_io_table.read_byte = tdx_port_in_byte;
  port_io_table.write_byte = tdx_port_out_byte;
  port_io_table.write_word = tdx_port_out_word;
}

uint64_t tdcall_simple(uint64_t leaf, const tdcall_register_block *block) {
  tdcall_register_block b = input_slots(block);
  return tdcall_raw(leaf, &b);
}

uint64_t tdcall_all_registers(uint64_t leaf, tdcall_register_block *block) {
  return tdcall_raw(leaf, block);
}

uint64_t tdcall_with_outputs(uint64_t leaf, tdcall_register_block *block) {
  tdcall_register_block b = input_slots(block);
  uint64_t status = tdcall_raw(leaf, &b);
  block->rcx = b.rcx;
  block->rdx = b.rdx;
  block->r8 = b.r8;
  block->r9 = b.r9;
  block->r10 = b.r10;
  block->r11 = b.r11;
  return status;
}

// TDCALL itself failed, so no port access can reach the host any more. The
// stop's own prints would otherwise come back here through the hypercall and
// recurse until the stack runs out; without it they still reach the screen.
void tdx_call_failed() {
  if (port_io_table.read_byte == tdx_port_in_byte) port_io_table.read_byte = idle_port_in_byte;
  if (port_io_table.write_byte == tdx_port_out_byte)
    port_io_table.write_byte = dropped_port_out_byte;
  if (port_io_table.write_word == tdx_port_out_word)
    port_io_table.write_word = dropped_port_out_word;
  fatal_error("TDVMCALL failed. TDX module bug?");
}

uint64_t tdx_vmcall(tdcall_register_block *block) {
  block->rcx = TDVMCALL_EXPOSE_MASK;
  if (tdcall_all_registers(TDCALL_VP_VMCALL, block) != 0) tdx_call_failed();
  return block->r10;
}

uint8_t tdx_port_in_byte(uint16_t port) {
  uint64_t value = 0;
  if (port_hypercall(port, 1, false, &value) != 0) return 0xFF;
  return static_cast<uint8_t>(value);
}

void tdx_port_out_byte(uint8_t value, uint16_t port) {
  uint64_t v = value;
  port_hypercall(port, 1, true, &v);
}

void tdx_port_out_word(uint16_t value, uint16_t port) {
  uint64_t v = value;
  port_hypercall(port, 2, true, &v);
}

bool tdx_accept_range(uint64_t start, uint64_t end) {
  static constexpr struct {
    uint64_t size;
    uint64_t level;
  } sizes[] = {{1ull << 30, TDX_PAGE_LEVEL_1G},
               {1ull << 21, TDX_PAGE_LEVEL_2M},
               {1ull << 12, TDX_PAGE_LEVEL_4K}};
  while (start < end) {
    uint64_t len = end - start, accepted = 0;
    for (const auto &s : sizes) {
      if ((start & (s.size - 1)) != 0 || len < s.size) continue;
      tdcall_register_block b = {};
      b.rcx = start | s.level;
      if (tdcall_simple(TDCALL_MEM_PAGE_ACCEPT, &b) == 0) {
        accepted = s.size;
        break;
      }
    }
    if (!accepted) return false;
    start += accepted;
  }
  return true;
}

}  // extern "C"
