// What the #VC handler (vc-handler.*) shares with sev.cpp, which uses the
// handler in turn: the SEV state words and status bits, the reasons of the
// termination request, the CPUID leaf record and the calls the handler makes
// into sev.cpp. vc-handler.h includes this header rather than sev.h, which
// includes both; every piece outside this folder includes sev.h.
#pragma once

#include <stdint.h>

// Bits of the SEV status word (the SEV status MSR).
constexpr uint64_t SEV_STATUS_SEV = 1u << 0, SEV_STATUS_ES = 1u << 1, SEV_STATUS_SNP = 1u << 2;
constexpr uint64_t SEV_STATUS_SECURE_TSC = 1u << 11;

// Reasons of request_guest_termination: a reason set and a code within it.
// Set 0 holds the general reasons the GHCB protocol defines, set 1 this image's.
constexpr unsigned SEV_TERM_SET_GENERAL = 0;
constexpr unsigned SEV_TERM_GENERAL = 0;          // a #VC the handler cannot serve
constexpr unsigned SEV_TERM_PROTOCOL = 1;         // GHCB protocol negotiation failed
constexpr unsigned SEV_TERM_SNP_UNSUPPORTED = 2;  // SEV-SNP cannot be supported
constexpr unsigned SEV_TERM_SET_BOOT = 1;
constexpr unsigned SEV_TERM_GHCB_REGISTRATION = 0;  // registration answered with another page
constexpr unsigned SEV_TERM_PAGE_STATE = 1;         // page-state change refused
constexpr unsigned SEV_TERM_PVALIDATE = 2;          // page validation failed
constexpr unsigned SEV_TERM_NO_MULTI_VMPL = 3;      // under an SVSM without multi-VMPL support
constexpr unsigned SEV_TERM_CPUID_PAGE = 4;         // CPUID page missing, short or miscounted
constexpr unsigned SEV_TERM_CPUID = 5;              // a CPUID fetch failed
constexpr unsigned SEV_TERM_SECRETS_PAGE = 6;       // secrets page missing or not 4096 bytes
constexpr unsigned SEV_TERM_SVSM_SIZE = 7;          // SVSM area size is 0
constexpr unsigned SEV_TERM_SVSM_VMPL = 8;          // SVSM guest VMPL is 0
constexpr unsigned SEV_TERM_SVSM_CALLING_AREA = 9;  // SVSM calling area not 4 KiB aligned

// One CPUID leaf asked and answered, and the fetch that answers it from the
// hypervisor (through the GHCB MSR protocol or the GHCB page).
struct cpuid_leaf_record {
  uint32_t leaf, subleaf, eax, ebx, ecx, edx;
};
using cpuid_fetch_callback = void (*)(void *context, cpuid_leaf_record *record);

// State in initialised data: the startup head and detection write it before
// the zero-filled data is cleared.
extern "C" {
extern uint64_t sev_status;
extern uint64_t encryption_mask;
extern uint16_t ghcb_protocol_version;
extern uint8_t *boot_ghcb_pointer;
}

uint64_t ghcb_msr_protocol(uint64_t request);
// Asks the hypervisor to end the guest with the reason; never returns.
[[noreturn]] void request_guest_termination(unsigned set, unsigned code);
int cpuid_from_table(cpuid_fetch_callback fetch, void *context, cpuid_leaf_record *record);

// Maps the boot GHCB page decrypted and clears it, the first time a #VC
// needs it; false when the page cannot be mapped.
bool setup_boot_ghcb();
