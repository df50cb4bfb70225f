// The EFI stub's trust-state services: PCR 9 tagged events through TCG2 or
// CC measurement, the Secure Boot state, the memory-overwrite request and the
// copy of the firmware's event log for the kernel proper.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Event numbers of tpm_measure_event_data (stub-deps.h).
constexpr uint32_t MEASURED_INITRD = 0;
constexpr uint32_t MEASURED_LOAD_OPTIONS = 1;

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
