// Neutral forms of what the extraction driver calls in pieces not built yet;
// each keeps its final interface and is replaced when its own piece lands.

#include "kernel-image/decompressor/extract.h"
