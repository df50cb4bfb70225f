// The boot-protocol road's extraction driver, between the boot loader's boot
// parameter block and the kernel proper's entry, and the readers of the EFI
// facts in that block through which this road reaches firmware tables
// without calling firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi-base.h"
#include "kernel-image/boot-protocol/boot-protocol.h"

// ---- sanitising -------------------------------------------------------------

struct boot_params_range {
  uint32_t offset;
  uint32_t length;
};

constexpr int BOOT_PARAMS_KEEP_COUNT = 20;
// The byte ranges of boot_params that survive sanitising; the paging-depth
// switch sanitises with the same list.
extern "C" const boot_params_range boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT];

// Zeroes every byte of *bp outside the keep-list, through a 4 KiB scratch
// page (a loader that leaves `sentinel` set did not clear the block, so
// everything it may not know about is stale). Called when `sentinel` != 0.
void sanitise_boot_params(boot_params *bp);

// ---- EFI facts in the block -------------------------------------------------

enum boot_efi_firmware : int {
  BOOT_EFI_64 = 0,    // "EL64"
  BOOT_EFI_32 = 1,    // "EL32"
  BOOT_EFI_NONE = 2,  // any other signature
};

// Longest setup_data chain a walk follows; a longer (or looped) chain ends
// the walk there.
constexpr int SETUP_DATA_WALK_LIMIT = 4096;

extern "C" {
// The firmware kind from efi_loader_signature (exactly 4 bytes compared).
int boot_efi_kind(const boot_params *bp);
// efi_systab | efi_systab_hi << 32.
uint64_t boot_efi_system_table(const boot_params *bp);
// The configuration-table array and its entry count: 0, or -22 when an out
// pointer is null, there is no system table, it cannot be read, or the
// firmware kind is BOOT_EFI_NONE. On 64-bit firmware a SETUP_EFI record's
// table address, when non-zero, overrides the system table's.
int boot_efi_config_tables(const boot_params *bp, uint64_t *tables, uint32_t *count);
// The table address of the first entry whose GUID matches (24-byte entries
// on 64-bit, 20-byte entries with 32-bit addresses on 32-bit firmware); 0
// when none matches, count is 0, the kind is BOOT_EFI_NONE or an entry
// cannot be read.
uint64_t boot_efi_find_config_table(const boot_params *bp, uint64_t tables, uint32_t count,
                                    EFI_GUID guid);
}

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

// ---- what the driver calls in pieces built elsewhere ------------------------

extern "C" {
// SEV status word (bit 1: SEV-ES); set by the startup head before the
// zero-filled data is cleared.
extern uint64_t sev_status;
// NMIs taken since start-up, counted by the boot NMI handler.
extern uint32_t spurious_nmi_count;
// Replaces the port operations in a TDX guest.
void detect_tdx_guest();
// True when the firmware handed over an unaccepted-memory table.
bool find_unaccepted_table();
// Accepts [start, start + size) when it is still unaccepted.
void accept_pending_range(uint64_t start, uint64_t size);
// Shuts the boot GHCB down and loads an empty IDT.
void retire_boot_exception_handling();
}

// Pieces of the driver, for tests.
void setup_boot_screen(const boot_params *bp);
// Halts with the first destination check that fails.
void check_destination(uint64_t output, uint64_t virtual_offset, const extract_image_facts &facts);
