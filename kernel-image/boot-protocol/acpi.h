// The two ACPI facts the boot-protocol road needs before the kernel proper
// runs: where the RSDP is, and which memory ranges the SRAT marks as not
// hot-pluggable (the placement keeps the kernel inside them).
#pragma once

#include <stdint.h>

constexpr uint64_t ACPI_RSDP_V1_SIZE = 20;  // checksum of revision 0 and 1
constexpr uint64_t ACPI_RSDP_V2_SIZE = 36;  // extended checksum, revision 2+
constexpr uint64_t ACPI_TABLE_HEADER_SIZE = 36;
constexpr uint64_t ACPI_SRAT_HEADER_SIZE = 48;
constexpr uint64_t ACPI_SRAT_MEMORY_AFFINITY_SIZE = 40;
// Ranges recorded before the whole SRAT restriction is dropped as implausible.
constexpr int ACPI_FIXED_RANGE_LIMIT = 2047;

constexpr uint64_t BIOS_EBDA_SEGMENT_WORD = 0x40E;
constexpr uint64_t BIOS_EBDA_SCAN_SIZE = 1024;
constexpr uint64_t BIOS_ROM_SCAN_START = 0xE0000;
constexpr uint64_t BIOS_ROM_SCAN_END = 0x100000;

// True when the bytes at `address` form an RSDP: the signature, a zero sum
// of the first 20 bytes and, above revision 1, of the first 36; every byte
// read lies below `limit`.
bool acpi_rsdp_valid(uint64_t address, uint64_t limit);
// First RSDP in [start, end) on a 16-byte step, or 0.
uint64_t acpi_scan_for_rsdp(uint64_t start, uint64_t end);

extern "C" {
// The RSDP's physical address from the block, the EFI configuration tables
// or the BIOS areas, or 0. Halts when the block announces EFI firmware whose
// system or configuration table is missing.
uint64_t locate_rsdp();
// Fills fixed_memory_ranges from the SRAT and returns how many; 0 means no
// restriction (no SRAT, "acpi=off", or any inconsistency in the tables).
int count_fixed_memory_ranges();
}
