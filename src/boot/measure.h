// Measurement of what the stub hands to the kernel: events logged into the
// TPM (EFI_TCG2_PROTOCOL) and the confidential-computing registers
// (EFI_CC_MEASUREMENT_PROTOCOL). Every call reports, besides its status,
// whether the data reached a register; the callers fold that into flags.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Tags of the EV_EVENT_TAG events, all measured into PCR 12.
inline constexpr uint32_t EVENT_TAG_PROFILE = 0x13AED6DBu;
inline constexpr uint32_t EVENT_TAG_DTB_ADDON = 0x6C46F751u;
inline constexpr uint32_t EVENT_TAG_UCODE_ADDON = 0xDAC08E1Au;
inline constexpr uint32_t EVENT_TAG_INITRD_ADDON = 0x49DFFE0Fu;

// Whether every measurement folded into a flag reached a register: nothing
// yet until the first is folded in, then yes only while every one did, no
// for good after one did not. The four PCR variables are written from these.
enum MeasuredFlag : int {
  MEASURED_NOTHING_YET = -1,
  MEASURED_NO = 0,
  MEASURED_YES = 1,
};

// Folds one measurement's report into *flag.
static inline void measured_flag_fold(MeasuredFlag *flag, bool measured) {
  if (*flag != MEASURED_NO) *flag = measured ? MEASURED_YES : MEASURED_NO;
}

// The TPM's protocol when a TPM is present, else NULL.
EFI_TCG2_PROTOCOL *tcg2_find_present_protocol(void);
// Whether an EV_IPL event can reach a register at all: a confidential-
// computing protocol that logs in the TCG2 format, or a present TPM. Without
// one, tpm_log_ipl_event succeeds and reports every event unmeasured.
bool measurement_register_present(void);

// EV_IPL event of buffer into pcr (and its confidential-computing register),
// description as event data. *ret_measured is written only on success.
EFI_STATUS tpm_log_ipl_event(uint32_t pcr, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                             const CHAR16 *description, bool *ret_measured);
// The same into PCR 11 with an 8-bit description.
EFI_STATUS tpm_log_ipl_event_str8(EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                  const char *description, bool *ret_measured);
// A command line with its NUL into PCR 12; a failure is logged.
EFI_STATUS tpm_log_load_options(const CHAR16 *load_options, bool *ret_measured);
// EV_EVENT_TAG event of buffer into PCR 12 (TPM only).
EFI_STATUS tpm_log_tagged_event(EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                uint32_t event_id, const CHAR16 *description, bool *ret_measured);
