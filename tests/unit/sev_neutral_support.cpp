// The EFI stub flow suites run on a machine without SEV: what the flow calls
// in the SEV support (kernel-image/cc-guest/sev.cpp, which needs the rest of
// the SEV support and the boot-protocol road's identity tables) answers as
// such a machine would, and there is no encryption bit.

#include "kernel-image/cc-guest/sev.h"

uint64_t encryption_mask = 0;

uint64_t read_sev_status() { return 0; }
uint64_t unsupported_snp_features(uint64_t) { return 0; }
void detect_and_enable_sev(boot_params *bp) { bp->cc_blob_address = 0; }
