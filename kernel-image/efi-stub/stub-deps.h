// What the EFI stub's flow calls in the rest of the image: the console and
// formatter, the decompressor's unpacker, placement entropy and string
// routines, and the steps of SEV, initrd, measurement, graphics, PCI,
// unaccepted memory and paging, each defined in its own file.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/boot-protocol/boot-protocol.h"
#include "kernel-image/decompressor/boot-string.h"
#include "kernel-image/decompressor/unpack.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/efi-stub.h"
#include "kernel-image/efi-stub/stub-console.h"

// Placement entropy of the decompressor.
uint64_t boot_random_value(const char *purpose);

// SEV.
uint64_t read_sev_status();
uint64_t unsupported_snp_features(uint64_t status);
void detect_and_enable_sev(boot_params *bp);

// Initrd: {base, size} in EfiLoaderData pool, published as a table.
struct initrd_table {
  uint64_t base;
  uint64_t size;
};
EFI_STATUS stub_load_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                            initrd_table **out);

// Measurement and Secure Boot state.
EFI_STATUS tpm_measure_event_data(uint64_t address, uint64_t size, uint32_t event);
uint8_t query_secure_boot_state();
void request_memory_overwrite();
void install_tpm_event_log();

// Graphics.
void parse_video_options(const char *text);
EFI_STATUS setup_graphics_output(screen_info *si);

// PCI option ROMs, Apple records and quirks, bus mastering.
void setup_pci_option_roms(boot_params *bp);
void setup_apple_properties(boot_params *bp);
void disable_bridge_bus_mastering();

// Unaccepted memory.
EFI_STATUS install_unaccepted_table(uint64_t descriptor_count, memory_map_snapshot *map);
void defer_unaccepted_range(uint64_t start, uint64_t end);

// Paging depth and code-range protection.
EFI_STATUS efi_setup_5level_paging();
EFI_STATUS make_range_executable(uint64_t start, uint64_t size);
void efi_switch_5level_paging();
