// The kernel proper's build constants as the EFI stub's flow reads them: from
// the payload tool's image-constants.h in the image, from a fixture in tests.
#pragma once

#include <stdint.h>

struct kernel_constants {
  uint64_t link_base;         // KERNEL_LINK_BASE
  uint64_t virtual_span;      // KERNEL_VIRTUAL_SPAN
  uint64_t memory_size;       // KERNEL_MEMORY_SIZE
  uint64_t output_size;       // ALIGN_UP(max(decompressed, memory size), 2 MiB)
  uint64_t text_window_size;  // KERNEL_TEXT_WINDOW_SIZE
  uint64_t init_text_offset;  // KERNEL_INIT_TEXT_OFFSET
  uint64_t init_text_size;    // KERNEL_INIT_TEXT_SIZE
};

extern const kernel_constants stub_kernel_constants;
