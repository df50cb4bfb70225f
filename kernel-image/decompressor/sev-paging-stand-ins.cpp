// Neutral forms of the SEV support and the paging-depth switch that the
// startup head, the identity tables and the boot exception handlers call;
// each keeps its final interface and is replaced when its own piece lands.

#include "kernel-image/boot-protocol/boot-protocol.h"
#include "kernel-image/decompressor/boot-console.h"
#include "kernel-image/decompressor/boot-exceptions.h"
#include "kernel-image/decompressor/ident-map.h"

extern "C" {
// Will be the memory-encryption bit of a SEV guest: no encryption. Initialised
// data, since SEV detection sets it before the image copies itself.
__attribute__((section(".data.boot_early"))) uint64_t encryption_mask = 0;

// Will switch between 4- and 5-level paging as the command line and the
// processor ask: keeps the depth in force and describes it to the tables.
void switch_paging_levels(boot_params *, uint64_t) {
  uint64_t cr4;
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
  if (cr4 & (1u << 12)) {
    five_level_paging = 1;
    top_level_shift = 48;
    pml4_entry_count = 512;
  }
}

// Will serve CPUID from the SNP CPUID table before a GHCB exists: no SEV-ES
// guest takes a #VC, so one that arrives stops the boot.
void handle_vc_without_ghcb(boot_register_frame *, uint64_t) {
  fatal_error("Unexpected #VC exception\n");
}

// Will serve #VC through the boot GHCB: never installed without SEV-ES.
void handle_vc_with_ghcb(boot_register_frame *, uint64_t) { fatal_error("Unexpected #VC exception\n"); }
}

// Will map the SNP CPUID page and cc_blob and verify the encryption bit: no SNP.
uint64_t *prepare_sev_identity_maps(uint64_t *top) { return top; }

// Will stop a SNP guest whose features the kernel proper cannot serve: no SNP.
void check_snp_features() {}

// Will move the page to the shared state through the hypervisor: no SNP.
void make_page_shared(uint64_t) {}

// Will move the page to the private state and validate it: no SNP.
void make_page_private(uint64_t) {}

// Will tell whether the address lies on the boot GHCB page: there is none.
bool is_ghcb_page(uint64_t) { return false; }

// Will re-encrypt and unmap the boot GHCB page: there is none.
void shutdown_boot_ghcb() {}
