// The SEV, SEV-ES and SEV-SNP guest side of the kernel image: detection and
// the encryption mask, the GHCB MSR protocol, the SNP CPUID table taken from
// the firmware's cc_blob, page validation and page-state changes, the boot
// GHCB page, and the stop that asks the hypervisor to end the guest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel-image/cc-guest/sev-base.h"
#include "kernel-image/cc-guest/vc-handler.h"
#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/register-frame.h"
#include "kernel-image/interface/boot-protocol.h"

// MSRs and CPUID.
constexpr uint32_t MSR_GHCB = 0xC0010130;
constexpr uint32_t MSR_SEV_STATUS = 0xC0010131;
constexpr uint32_t MSR_SVSM_CALLING_AREA = 0xC001F000;
constexpr uint32_t MSR_XSS = 0xDA0;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001F;
constexpr uint32_t CPUID_SEV_BIT = 1u << 1;
constexpr uint32_t CPUID_SVSM_PRESENT = 1u << 28;
constexpr uint32_t CPUID_COHERENCY_ENFORCED = 1u << 31;  // EBX: no touch after PVALIDATE
constexpr uint64_t UNSUPPORTED_SNP_FEATURE_MASK = 0xFFFFFFFFFF7DB478ull;

// GHCB MSR protocol codes (low 12 bits).
constexpr uint64_t GHCB_MSR_SEV_INFO_REQ = 0x002, GHCB_MSR_SEV_INFO_RESP = 0x001;
constexpr uint64_t GHCB_MSR_CPUID_REQ = 0x004, GHCB_MSR_CPUID_RESP = 0x005;
constexpr uint64_t GHCB_MSR_PSC_REQ = 0x014, GHCB_MSR_PSC_RESP = 0x015;
constexpr uint64_t GHCB_MSR_VMPL_REQ = 0x016, GHCB_MSR_VMPL_RESP = 0x017;
constexpr uint64_t GHCB_MSR_HV_FEATURES_REQ = 0x080, GHCB_MSR_HV_FEATURES_RESP = 0x081;
constexpr uint64_t GHCB_MSR_TERMINATE_REQ = 0x100;
constexpr uint64_t PSC_OP_PRIVATE = 1, PSC_OP_SHARED = 2;
constexpr uint64_t HV_FEATURE_SNP = 1u << 0, HV_FEATURE_MULTI_VMPL = 1u << 5;
constexpr uint64_t SVM_EXIT_TERMINATE = 0x8000FFFE;

// The firmware's cc_blob (40 bytes, little-endian).
constexpr uint32_t CC_BLOB_MAGIC = 0x45444D41;  // "AMDE"
constexpr uint32_t CC_BLOB_SIZE = 40;
constexpr uint32_t CC_BLOB_SECRETS_ADDRESS = 0x08, CC_BLOB_SECRETS_LENGTH = 0x10;
constexpr uint32_t CC_BLOB_CPUID_ADDRESS = 0x18, CC_BLOB_CPUID_LENGTH = 0x20;

// The SNP secrets page fields read under an SVSM.
constexpr uint32_t SECRETS_SVSM_SIZE = 0x148, SECRETS_SVSM_CALLING_AREA = 0x150,
                   SECRETS_SVSM_GUEST_VMPL = 0x15C;

// The SNP CPUID page.
constexpr uint32_t SNP_CPUID_MAX_ENTRIES = 64;
struct snp_cpuid_entry {
  uint32_t leaf, subleaf;
  uint64_t xcr0_in, xss_in;
  uint32_t eax, ebx, ecx, edx;
  uint64_t reserved;
};
struct snp_cpuid_page {
  uint32_t count;
  uint32_t reserved0;
  uint64_t reserved1;
  snp_cpuid_entry entries[SNP_CPUID_MAX_ENTRIES];
};
static_assert(sizeof(snp_cpuid_entry) == 48);
static_assert(sizeof(snp_cpuid_page) == 3088);
static_assert(offsetof(snp_cpuid_entry, eax) == 24);

// One SVSM call: inputs, then what the SVSM left in the registers.
struct svsm_call_record {
  uint64_t calling_area;
  uint64_t rax, rcx, rdx, r8, r9;
  uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
constexpr uint64_t SVSM_ERR_BUSY = 0x80000000, SVSM_ERR_INCOMPLETE = 0x80000007;
constexpr uint64_t SVSM_CORE_PVALIDATE = 1;  // protocol 0, call 1

// ---- the instructions behind this code ---------------------------------------
// A null member (the image's state) means the real instruction; in host
// builds a null member acts as a machine without SEV (CPUID and MSRs read 0).
struct sev_machine_operations {
  cpuid_regs (*cpuid)(uint32_t leaf, uint32_t subleaf);
  uint64_t (*rdmsr)(uint32_t msr);
  void (*wrmsr)(uint32_t msr, uint64_t value);
  void (*vmgexit)();
  // PVALIDATE of one page: the instruction's result, *no_change = carry flag.
  int (*pvalidate)(uint64_t va, bool large, bool validate, bool *no_change);
  // RMPADJUST: the instruction's result (0 = done).
  int (*rmpadjust)(uint64_t va, bool large, uint64_t attributes);
  // Loads the record's inputs into rax, rcx, rdx, r8, r9, VMGEXIT, stores the outputs.
  void (*svsm_exit)(svsm_call_record *record);
  uint64_t (*read_cr4)();
  void (*write_cr4)(uint64_t value);
  uint64_t (*xgetbv0)();
  bool (*rdrand)(uint64_t *value);
  // The endless stop after a termination request or a failed C-bit check.
  void (*halt)();  // must not return
};
extern "C" sev_machine_operations sev_machine_ops;

// ---- state (initialised data: detection runs before the zero-filled data is
// cleared); the words the #VC handler reads too are in sev-base.h.
extern "C" {
extern uint8_t boot_ghcb_page[4096];
extern uint8_t running_vmpl;
extern uint64_t svsm_calling_area;
extern uint8_t validate_touch_needed;
extern uint8_t snp_guest_known;
extern snp_cpuid_page snp_cpuid_table;
extern uint32_t snp_cpuid_max_standard, snp_cpuid_max_hypervisor, snp_cpuid_max_extended;
extern uint64_t encryption_check_word;
// The cc_blob found by detect_and_enable_sev and the CPUID page it names (0: none).
extern uint64_t sev_cc_blob_address;
extern uint64_t sev_cpuid_page_address, sev_cpuid_page_length;
}

// ---- detection ----------------------------------------------------------------
// Reads the SEV state into the globals above; the block's cc_blob is taken
// (and named in its cc_blob_address) only when the status says SNP.
void detect_and_enable_sev(boot_params *bp);
uint64_t read_sev_status();
uint64_t unsupported_snp_features(uint64_t status);
bool is_snp_guest();
uint64_t *verify_encryption_bit(uint64_t *top);
// The cc_blob's address: the EFI configuration table first, else the first
// SETUP_CC_BLOB record (0: none).
uint64_t find_cc_blob(const boot_params *bp);
// Checks the cc_blob's magic and its CPUID page, copies the page into
// snp_cpuid_table and takes the three maxima; a bad blob ends the guest.
void load_snp_cpuid_table(uint64_t blob);

// ---- the GHCB MSR protocol ---------------------------------------------------------
uint64_t read_hypervisor_features();

// ---- CPUID ---------------------------------------------------------------------------
bool cpuid_leaf_has_subleaves(uint32_t leaf);
int cpuid_via_msr_protocol(cpuid_leaf_record *record);
void cpuid_via_msr_callback(void *context, cpuid_leaf_record *record);
const snp_cpuid_page *cpuid_table_address();
extern "C" void handle_vc_without_ghcb(boot_register_frame *frame, uint64_t error_code);

// ---- pages ---------------------------------------------------------------------------
void validate_page(uint64_t va, uint64_t pa, bool validate, uint64_t area, uint64_t area_pa);
void make_range_private(uint64_t start, uint64_t end);
int svsm_call_via_msr(svsm_call_record *record);
void svsm_issue_call(svsm_call_record *record, uint8_t *pending);
int svsm_result_to_error(const svsm_call_record *record);

// ---- the boot GHCB page --------------------------------------------------------
void shutdown_boot_ghcb();
bool is_ghcb_page(uint64_t address);

// ---- the boot-protocol road's identity tables --------------------------------
// Their SEV steps: the CPUID and cc_blob pages mapped before the tables are
// loaded and the encryption bit checked across the switch, the SNP feature
// check once they are, and the page-state change of a page whose encryption
// bit changes.
uint64_t *prepare_sev_identity_maps(uint64_t *top);
void check_snp_features();
void make_page_shared(uint64_t page);
void make_page_private(uint64_t page);

// Hooks: the calls the SEV support makes into those tables, declared here and
// defined by the road (boot-protocol/ident-map.cpp), which this folder does
// not include. They close the one loop of calls between the two folders:
// the SNP pages must be mapped and the boot GHCB page mapped shared, then
// encrypted and unmapped again, in the tables the road builds.

// Rounds out to 2 MiB and maps into the boot tables; halts on failure.
void add_identity_range(uint64_t start, uint64_t end);
// Change the entry of the 4 KiB page holding the address, splitting its
// 2 MiB leaf: 0; -12 without a page for the split or without a page table;
// -22 when the address cannot be reached through the tables.
int mark_page_decrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);
