// The boot-protocol road from the loader's boot parameter block to the
// kernel proper's entry (sanitise, console, ACPI, heap, placement, checks,
// unpack).
// Everything this file takes the address of (the port operations, the halt
// handed to the unpacker) is in this image: hidden declarations make those
// addresses RIP-relative instead of GOT loads the image cannot carry.
#pragma GCC visibility push(hidden)
#include "kernel-image/boot-protocol/extract.h"

#include "kernel-image/boot-protocol/acpi.h"
#include "kernel-image/boot-protocol/boot-exceptions.h"
#include "kernel-image/boot-protocol/kaslr.h"
#include "kernel-image/boot-protocol/paging-switch-head.h"
#include "kernel-image/boot-protocol/sanitise.h"
#include "kernel-image/boot-protocol/serial.h"
#include "kernel-image/cc-guest/accept-memory.h"
#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/cc-guest/tdx.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"
#include "kernel-image/common/unpack.h"
#pragma GCC visibility pop

namespace {

constexpr uint64_t TWO_MIB = 0x200000;

}  // namespace

void setup_boot_screen(const boot_params *bp) {
  const screen_info &si = bp->screen_info;
  if (si.orig_video_mode == 7) {
    video_memory = reinterpret_cast<volatile uint8_t *>(uintptr_t{0xB0000});
    video_port = 0x3B4;
  } else {
    video_memory = reinterpret_cast<volatile uint8_t *>(uintptr_t{0xB8000});
    video_port = 0x3D4;
  }
  screen_rows = si.orig_video_lines;
  screen_cols = si.orig_video_cols;
}

void check_destination(uint64_t output, uint64_t virtual_offset, const extract_image_facts &facts) {
  if (output & (TWO_MIB - 1)) fatal_error("Destination physical address inappropriately aligned");
  if (virtual_offset & (TWO_MIB - 1))
    fatal_error("Destination virtual address inappropriately aligned");
  if (facts.heap_address >= EXTRACT_ADDRESS_LIMIT) fatal_error("Destination address too large");
  if (virtual_offset > facts.mapping_limit ||
      facts.output_size > facts.mapping_limit - virtual_offset)
    fatal_error("Destination virtual address is beyond the kernel mapping area");
}

void report_cut_setup_data_chain(const boot_params *bp) {
  setup_data_walk w = setup_data_walk_of(bp, physical_address_limit);
  while (setup_data_next(&w, phys_setup_data)) {
  }
  if (w.out_of_reach != 0) {
    print_out_of_reach("setup_data record", w.out_of_reach, w.limit, "the chain ends before it");
  } else if (w.cut && w.visited >= SETUP_DATA_CHAIN_LIMIT) {
    print_text("setup_data chain does not end within ");
    print_number(SETUP_DATA_CHAIN_LIMIT, 10, 1);
    print_text(" records: the rest is ignored\n");
  }
}

void report_unusable_command_line() {
  uint64_t given = loader_command_line_address();
  if (given == 0) return;
  if (command_line_address() == 0) {
    print_out_of_reach("command line", given, physical_address_limit, "booting without one");
  } else if (unmapped_command_line != 0) {
    print_text("command line at 0x");
    print_hex64(unmapped_command_line);
    print_text(
        " is not mapped by the loader's page tables: the paging depth was chosen without it\n");
  }
}

extern "C" uint64_t legacy_boot_extract(boot_params *bp, uint64_t output) {
  const extract_image_facts facts = extract_image_facts_now();
  bp->hdr.loadflags &= static_cast<uint8_t>(~KASLR_FLAG);
  boot_params_pointer = bp;
  uint64_t virtual_offset = facts.link_base;

  // The later of the two words wins; without a command line both are -1.
  int encrypt_on = find_option_flag("mem_encrypt=on");
  int encrypt_off = find_option_flag("mem_encrypt=off");
  if (encrypt_on > encrypt_off) bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

  if (bp->sentinel) sanitise_boot_params(bp);

  setup_boot_screen(bp);
  port_io_table = {port_in_byte, port_out_byte, port_out_word};
  detect_tdx_guest();
  // An SEV-ES guest cannot reach the VGA text buffer unencrypted.
  if (sev_status & SEV_STATUS_ES) screen_cols = screen_rows = 0;
  setup_boot_console();
  // Every reader of the command line and every walk of the chain stop where
  // these do; it is said once here, the first place the console can say it
  // (without a command line, on the screen alone).
  report_unusable_command_line();
  report_cut_setup_data_chain(bp);

  bp->acpi_rsdp_addr = locate_rsdp();

  heap_start = reinterpret_cast<uint64_t>(boot_heap);
  heap_end = heap_start + BOOT_HEAP_SIZE;

  const uint64_t output_size = facts.output_size;
  // Soft-reserved memory is always honoured here: only the EFI stub's
  // "efi=nosoftreserve" lifts it, and that road never comes this way.
  randomise_load_location(facts.payload_address, facts.payload_size, &output, output_size,
                          &virtual_offset, true);
  check_destination(output, virtual_offset, facts);

  if (find_unaccepted_table()) accept_pending_range(output, output_size);

  uint64_t entry = unpack_kernel_image(output, virtual_offset, fatal_error);
  if (entry == UNPACK_FAILED) fatal_error("Decompression failed");

  // Printed while the boot exception handlers are still in place: in an
  // SEV-ES guest every port write raises #VC, which needs them.
  if (spurious_nmi_count) {
    print_text("Spurious early NMIs ignored: ");
    print_number(spurious_nmi_count, 10, 1);
    print_text("\n");
  }
  retire_boot_exception_handling();
  return output + entry;
}
