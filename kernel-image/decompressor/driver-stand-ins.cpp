// Neutral forms of what the extraction driver calls in pieces not built yet;
// each keeps its final interface and is replaced when its own piece lands.

#include "kernel-image/decompressor/extract.h"

extern "C" {
// Will be the SEV status MSR as the head and SEV detection read it: no SEV.
// Initialised data, since the head writes it before the zero-filled data is cleared.
__attribute__((section(".data"))) uint64_t sev_status = 0;

// Will switch the port operations to TDX hypercalls: no TDX guest.
void detect_tdx_guest() {}

// Will find the unaccepted-memory table through the EFI readers: nothing to accept.
bool find_unaccepted_table() { return false; }

// Will accept the range through the unaccepted-memory bitmap: nothing to accept.
void accept_pending_range(uint64_t, uint64_t) {}
}
