// Neutral forms of what the placement reads from pieces not built yet; each
// is replaced when its own piece lands.

#include "kernel-image/decompressor/kaslr.h"

// Will be set by the identity page tables when 5-level paging is chosen for
// the kernel proper; 4-level until then (placement limit 2^46).
uint8_t five_level_paging;
