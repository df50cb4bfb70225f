// Neutral forms of what the placement reads from pieces not built yet; each
// is replaced when its own piece lands.

#include "kernel-image/decompressor/kaslr.h"

