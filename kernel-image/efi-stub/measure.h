// The EFI stub's trust-state services: PCR 9 tagged events through TCG2 or
// CC measurement, the Secure Boot state, the memory-overwrite request and the
// copy of the firmware's event log for the kernel proper.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Event numbers of tpm_measure_event_data.
constexpr uint32_t MEASURED_INITRD = 0;
constexpr uint32_t MEASURED_LOAD_OPTIONS = 1;

// A tagged event over [address, address + size) into PCR 9, through TCG2 or
// else CC measurement.
EFI_STATUS tpm_measure_event_data(uint64_t address, uint64_t size, uint32_t event);
// The Secure Boot state for boot_params.secure_boot.
uint8_t query_secure_boot_state();
// Sets MemoryOverwriteRequestControl to 1 when the firmware has the variable.
void request_memory_overwrite();
// Copies the firmware's TPM (else CC) event log into the configuration table
// for the kernel proper.
void install_tpm_event_log();

// The record handed to HashLogExtendEvent: EFI_TCG2_EVENT (EFI_CC_EVENT) with a
// TCG_PCClientTaggedEvent as its event data.
struct __attribute__((packed)) tagged_event_record {
  uint32_t size;
  uint32_t header_size;
  uint16_t header_version;
  uint32_t index;  // PCRIndex, or MrIndex for CC
  uint32_t event_type;
  uint32_t tagged_event_id;
  uint32_t tagged_event_data_size;
  uint8_t tagged_event_data[];
};
static_assert(__builtin_offsetof(tagged_event_record, index) == 10);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_id) == 18);
static_assert(__builtin_offsetof(tagged_event_record, tagged_event_data) == 26);

// The configuration table under TPM_EVENT_LOG_TABLE_GUID.
struct __attribute__((packed)) tpm_event_log_table {
  uint32_t size;
  uint32_t final_events_size;
  uint8_t version;
  uint8_t log[];
};
static_assert(__builtin_offsetof(tpm_event_log_table, log) == 9);

// GetVariable through runtime services; attributes may be null.
EFI_STATUS read_efi_variable(const char16_t *name, const EFI_GUID *vendor, uint32_t *attributes,
                             uint64_t *size, void *data);
