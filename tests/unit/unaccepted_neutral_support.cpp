// The EFI stub flow suites run on a machine where every memory acceptance
// succeeds without doing anything: the platform code behind
// accept_memory_range (TDX, SEV-SNP) needs the whole decompressor.

#include "kernel-image/cc-guest/accept-memory.h"

extern "C" void accept_memory_range(uint64_t, uint64_t) {}
