// Physical memory reads of the boot-protocol road. The image runs on an
// identity mapping that the page-fault handler extends on demand, so a
// physical address is its own pointer; host tests map a memory image.
#include "kernel-image/decompressor/phys-mem.h"

#if defined(VELMORN_HOST)

phys_memory_image boot_phys_image;

const void *phys_map(uint64_t address, uint64_t length) {
  const phys_memory_image &m = boot_phys_image;
  if (!m.bytes || address < m.base || length > m.size || address - m.base > m.size - length)
    return nullptr;
  return m.bytes + (address - m.base);
}

#else

const void *phys_map(uint64_t address, uint64_t length) {
  if (length && address + (length - 1) < address) return nullptr;
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
}

#endif
