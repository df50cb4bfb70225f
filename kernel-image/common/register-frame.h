// The register frame a boot exception entry stub hands to its handler: the
// road's page-fault and NMI handlers and the SEV support's #VC handlers.
#pragma once

#include <stdint.h>

// What an entry stub saves, from the lowest address up; a handler may change
// any saved register and rip, and the stub loads them back.
struct boot_register_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  uint64_t rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_register_frame) == 21 * 8);
static_assert(__builtin_offsetof(boot_register_frame, error_code) == 15 * 8);
