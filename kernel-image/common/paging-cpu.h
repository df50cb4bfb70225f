// The processor instructions under the paging code of the boot-protocol road
// and the SEV support: CR3 and CR2, a read that faults a page in, and a cache
// flush of one page.
#pragma once

#include <stdint.h>

#if defined(VELMORN_HOST)
// Host tests stand in for the control registers, cache flushes and the read
// that lets the page-fault handler create a mapping.
extern "C" uint64_t boot_read_cr3();
extern "C" void boot_write_cr3(uint64_t value);
extern "C" uint64_t boot_read_cr2();
extern "C" void boot_touch(uint64_t address);
extern "C" void boot_flush_page(uint64_t page);
#else
inline uint64_t boot_read_cr3() {
  uint64_t v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
inline void boot_write_cr3(uint64_t v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline uint64_t boot_read_cr2() {
  uint64_t v;
  asm volatile("mov %%cr2, %0" : "=r"(v));
  return v;
}
inline void boot_touch(uint64_t address) {
  (void)*reinterpret_cast<volatile uint64_t *>(static_cast<uintptr_t>(address));
}
inline void boot_flush_page(uint64_t page) {
  asm volatile("mfence" ::: "memory");
  for (uint64_t line = 0; line < 4096; line += 64)
    asm volatile("clflush (%0)" ::"r"(static_cast<uintptr_t>(page + line)) : "memory");
}
#endif
