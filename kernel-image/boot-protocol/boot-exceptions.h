// The boot-protocol road's exception handling: the boot IDTs and their gates,
// the page-fault handler that maps missing memory on demand and the NMI
// counter; the entry stubs hand every handler a boot_register_frame.
#pragma once

#include <stdint.h>

#include "kernel-image/common/register-frame.h"

struct __attribute__((packed)) idt_descriptor {
  uint16_t limit;
  uint64_t base;
};

// x86-64 interrupt gate.
struct idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type_attributes;
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

constexpr int BOOT_IDT_GATES = 32;
constexpr uint8_t VECTOR_NMI = 2;
constexpr uint8_t VECTOR_PAGE_FAULT = 14;
constexpr uint8_t VECTOR_VC = 29;

extern "C" {
extern idt_gate boot_idt[BOOT_IDT_GATES];
extern idt_descriptor boot_idt_descriptor;
extern uint32_t spurious_nmi_count;

void install_first_stage_idt();
void install_second_stage_idt();
void retire_boot_exception_handling();
void handle_boot_page_fault(boot_register_frame *frame, uint64_t error_code);
void count_spurious_nmi(boot_register_frame *frame, uint64_t error_code);
[[noreturn]] void report_page_fault_and_stop(const char *message, uint64_t error_code,
                                             uint64_t address, uint64_t rip);

// Entry stubs (boot-exception-entry.S); hidden, so that their addresses are
// taken RIP-relative rather than through a GOT. The #VC stubs call the SEV
// side's handle_vc_without_ghcb (sev.h) and handle_vc_with_ghcb (vc-handler.h).
#define BOOT_HIDDEN __attribute__((visibility("hidden")))
BOOT_HIDDEN void page_fault_entry_stub();
BOOT_HIDDEN void nmi_entry_stub();
BOOT_HIDDEN void vc_without_ghcb_entry_stub();
BOOT_HIDDEN void vc_with_ghcb_entry_stub();
}

// Writes one 64-bit trap gate (selector 0x10, present, DPL 0).
void write_idt_gate(idt_gate *table, int vector, uint64_t handler);

#if defined(VELMORN_HOST)
extern "C" void boot_load_idt(const idt_descriptor *descriptor);
#else
inline void boot_load_idt(const idt_descriptor *descriptor) {
  asm volatile("lidt %0" ::"m"(*descriptor) : "memory");
}
#endif
