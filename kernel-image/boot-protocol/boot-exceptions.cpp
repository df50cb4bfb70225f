// Exception handling of the boot-protocol road: the two stages of the boot
// IDT, the page-fault handler that extends the identity mapping 2 MiB at a
// time, the count of NMIs that arrive while the decompressor runs, and the
// empty table left for the kernel proper.

#include "kernel-image/boot-protocol/boot-exceptions.h"

#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/boot-console.h"

extern "C" {
// The 64-bit entry installs the first stage before the image copies itself.
#define BOOT_EARLY_DATA __attribute__((section(".data.boot_early")))
BOOT_EARLY_DATA idt_gate boot_idt[BOOT_IDT_GATES] = {};
BOOT_EARLY_DATA idt_descriptor boot_idt_descriptor = {BOOT_IDT_GATES * sizeof(idt_gate) - 1, 0};
uint32_t spurious_nmi_count;
}

namespace {

constexpr uint16_t BOOT_CODE64_SELECTOR = 0x10;
constexpr uint8_t TRAP_GATE_64 = 0x8F;  // present, DPL 0, 64-bit trap gate
// Error-code bits that mapping cannot cure: protection, user mode, reserved bit.
constexpr uint64_t PF_UNMAPPABLE = (1u << 0) | (1u << 2) | (1u << 3);

uint64_t address_of(void (*f)()) { return reinterpret_cast<uintptr_t>(f); }

void load_boot_idt() {
  boot_idt_descriptor.base = reinterpret_cast<uintptr_t>(boot_idt);
  boot_load_idt(&boot_idt_descriptor);
}

}  // namespace

void write_idt_gate(idt_gate *table, int vector, uint64_t handler) {
  idt_gate &g = table[vector];
  g.offset_low = static_cast<uint16_t>(handler);
  g.selector = BOOT_CODE64_SELECTOR;
  g.ist = 0;
  g.type_attributes = TRAP_GATE_64;
  g.offset_middle = static_cast<uint16_t>(handler >> 16);
  g.offset_high = static_cast<uint32_t>(handler >> 32);
  g.reserved = 0;
}

extern "C" void install_first_stage_idt() {
  write_idt_gate(boot_idt, VECTOR_VC, address_of(vc_without_ghcb_entry_stub));
  load_boot_idt();
}

extern "C" void install_second_stage_idt() {
  write_idt_gate(boot_idt, VECTOR_PAGE_FAULT, address_of(page_fault_entry_stub));
  write_idt_gate(boot_idt, VECTOR_NMI, address_of(nmi_entry_stub));
  // The first-stage #VC handler cannot serve anything past this point.
  write_idt_gate(boot_idt, VECTOR_VC,
                 (sev_status & SEV_STATUS_ES) ? address_of(vc_with_ghcb_entry_stub) : 0);
  load_boot_idt();
}

extern "C" void retire_boot_exception_handling() {
  shutdown_boot_ghcb();
  static const idt_descriptor empty = {0, 0};
  boot_load_idt(&empty);
}

extern "C" void report_page_fault_and_stop(const char *message, uint64_t error_code,
                                           uint64_t address, uint64_t rip) {
  print_text(message);
  print_text("\nError Code: ");
  print_hex64(error_code);
  print_text("\nCR2: 0x");
  print_hex64(address);
  print_text("\nRIP relative to _head: 0x");
  print_hex64(rip - reinterpret_cast<uintptr_t>(_head));
  print_text("\n");
  fatal_error("Stopping.\n");
}

extern "C" void handle_boot_page_fault(boot_register_frame *frame, uint64_t error_code) {
  uint64_t fault = boot_read_cr2();
  bool on_ghcb = is_ghcb_page(fault);
  uint64_t address = fault & ~(SIZE_2M - 1);
  if (error_code & PF_UNMAPPABLE)
    report_page_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
  if (on_ghcb)
    report_page_fault_and_stop("Page-fault on GHCB page:", error_code, address, frame->rip);

  // Mapped in the tables in CR3: while setup_identity_tables builds new ones,
  // a fault mapped only there would be taken again and again. A fault the
  // mapping does not cure (the top 2 MiB, an entry kept as it was) stops
  // here rather than being retried for ever.
  uint64_t *top = active_top_table();
  uint64_t end = address + SIZE_2M;
  if (!boot_ident_context.alloc_table_page || end == 0 ||
      kernel_ident_mapping_init(&boot_ident_context, top, address, end) ||
      !address_is_mapped(top, fault))
    fatal_error("Error: kernel_ident_mapping_init() failed\n");
}

extern "C" void count_spurious_nmi(boot_register_frame *, uint64_t) { spurious_nmi_count++; }
