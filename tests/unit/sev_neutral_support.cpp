// The EFI stub flow suites run on a machine without SEV: what the flow calls
// in the SEV support (kernel-image/cc-guest/sev.cpp, which needs the whole
// decompressor) answers as such a machine would.

#include "kernel-image/cc-guest/sev.h"

uint64_t read_sev_status() { return 0; }
uint64_t unsupported_snp_features(uint64_t) { return 0; }
void detect_and_enable_sev(boot_params *bp) { bp->cc_blob_address = 0; }
