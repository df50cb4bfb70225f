// Neutral forms of the flow's steps that are not built yet: each keeps its
// final interface and does the least a boot without that step would do, so
// the flow runs from end to end. Each is replaced by its real step.

#include "kernel-image/efi-stub/stub-deps.h"

// Will read the SEV status MSR when CPUID reports SEV; reports no SEV.
uint64_t read_sev_status() { return 0; }

// Will mask the SNP features the kernel proper cannot handle; none without SEV.
uint64_t unsupported_snp_features(uint64_t) { return 0; }

// Will set up the SEV-ES GHCB and the cc_blob record; nothing to do without SEV.
void detect_and_enable_sev(boot_params *) {}

// Will build (or reuse) the unaccepted-memory bitmap table; no unaccepted memory is tracked.
EFI_STATUS install_unaccepted_table(uint64_t, memory_map_snapshot *) { return EFI_SUCCESS; }

// Will record an unaccepted range in the bitmap or accept it at once; records nothing.
void defer_unaccepted_range(uint64_t, uint64_t) {}

// Will prepare the 4/5-level paging trampoline on 64-bit firmware; prepares none.
EFI_STATUS efi_setup_5level_paging() { return EFI_SUCCESS; }

// Will make the range read-only and executable through the memory-attribute
// protocol or DXE services; leaves the firmware's attributes (EfiLoaderCode).
EFI_STATUS make_range_executable(uint64_t, uint64_t) { return EFI_SUCCESS; }

// Will switch the paging depth when the wanted one differs; keeps the current one.
void efi_switch_5level_paging() {}
