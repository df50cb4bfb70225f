// Halts inside a fuzz target: fatal_error() ends in boot_halt(), whose hook
// longjmps to fuzz_halt_jump (the code between holds no resources).
#pragma once

#include <csetjmp>

#include "kernel-image/common/boot-console.h"

extern jmp_buf fuzz_halt_jump;
// Installs the hook and turns the boot console off.
void fuzz_catch_halts();
