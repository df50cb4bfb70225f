// The boot entropy mixer both roads draw from: the EFI stub's seed and the
// boot-protocol road's placement take their random values here.
#pragma once

#include <stdint.h>

// The fixed text whose first 160 bytes open every entropy mix.
extern const char kernel_build_banner[];

// A 64-bit value mixed from the build banner, the boot parameter block,
// RDRAND, the TSC and, without both, the i8254 timer. `purpose` is not used.
uint64_t boot_random_value(const char *purpose);

// Read-back tries before the i8254 is taken to be absent.
constexpr int I8254_READ_TRIES = 1024;
