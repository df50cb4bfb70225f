// Physical memory reads of the boot-protocol road. The image runs on an
// identity mapping that the page-fault handler extends on demand, so a
// physical address is its own pointer; host tests map a memory image.
#include "kernel-image/common/phys-mem.h"

// Set before the image copies itself: initialised data, carried by the copy.
__attribute__((section(".data.boot_early"))) uint64_t physical_address_limit =
    SETUP_DATA_CANONICAL_LIMIT;

#if defined(VELMORN_HOST)

phys_memory_image boot_phys_image;

const void *phys_map(uint64_t address, uint64_t length) {
  const phys_memory_image &m = boot_phys_image;
  if (!m.bytes || address < m.base || length > m.size || address - m.base > m.size - length ||
      !phys_below_limit(address, length))
    return nullptr;
  return m.bytes + (address - m.base);
}

#else

const void *phys_map(uint64_t address, uint64_t length) {
  if (!phys_below_limit(address, length)) return nullptr;
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
}

#endif

uint64_t phys_find_setup_data(const boot_params *bp, uint32_t type, uint32_t *len) {
  for (setup_data_walk w = setup_data_walk_of(bp, physical_address_limit);
       setup_data_next(&w, phys_setup_data);) {
    if (w.rec->type == type) {
      *len = w.rec->len;
      return w.at;
    }
  }
  return 0;
}
