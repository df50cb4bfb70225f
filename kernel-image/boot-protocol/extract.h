// The boot-protocol road's extraction driver, between the boot loader's boot
// parameter block and the kernel proper's entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/interface/boot-protocol.h"

// ---- the driver -------------------------------------------------------------

// What the driver needs to know about the image it runs in: the image's own
// values (extract-image.cpp) or a test's.
struct extract_image_facts {
  uint64_t link_base;        // KERNEL_LINK_BASE: the unrandomised virtual offset
  uint64_t mapping_limit;    // KERNEL_MAPPING_LIMIT
  uint64_t output_size;      // ALIGN_UP(max(decompressed, memory size), 2 MiB)
  uint64_t payload_address;  // run-time address of the compressed payload
  uint64_t payload_size;     // COMPRESSED_PAYLOAD_SIZE
  uint64_t heap_address;     // run-time address of boot_heap
};
extract_image_facts extract_image_facts_now();

// Highest run-time address the image may run at (64 TiB).
constexpr uint64_t EXTRACT_ADDRESS_LIMIT = 1ull << 46;

// Everything between the boot parameter block and the kernel proper on the
// boot-protocol road; `output` is the base the startup head computed. Returns
// the kernel proper's entry address. Every failure halts.
extern "C" uint64_t legacy_boot_extract(boot_params *bp, uint64_t output);

// Pieces of the driver, for tests.
void setup_boot_screen(const boot_params *bp);
// Halts with the first destination check that fails.
void check_destination(uint64_t output, uint64_t virtual_offset, const extract_image_facts &facts);
// One line when the setup_data chain is cut: at a link out of reach
// (physical_address_limit) or after SETUP_DATA_CHAIN_LIMIT records.
void report_cut_setup_data_chain(const boot_params *bp);
// One line when the loader's command line lies beyond physical_address_limit
// (command_line_address then gives none) or was not mapped by the loader's
// tables when the paging depth was chosen (unmapped_command_line).
void report_unusable_command_line();
