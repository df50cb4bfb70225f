// The constants of the kernel proper this image carries (image build only).

#include "kernel-image/efi-stub/kernel-constants.h"

#include "image-constants.h"

namespace {

// Gathers the build's kernel figures into one constant record; the output size is worked out at
// compile time.
constexpr uint64_t SIZE_2M = 0x200000;
// Takes the larger size and rounds it up to 2 MiB: 0x2100000 and 0x2345000 give 0x2400000.
constexpr uint64_t output_size(uint64_t decompressed, uint64_t memory) {
  uint64_t larger = decompressed > memory ? decompressed : memory;
  return (larger + SIZE_2M - 1) & ~(SIZE_2M - 1);
}

}  // namespace

const kernel_constants stub_kernel_constants = {
    .link_base = KERNEL_LINK_BASE,
    .virtual_span = KERNEL_VIRTUAL_SPAN,
    .memory_size = KERNEL_MEMORY_SIZE,
    .output_size = output_size(DECOMPRESSED_IMAGE_SIZE, KERNEL_MEMORY_SIZE),
    .text_window_size = KERNEL_TEXT_WINDOW_SIZE,
    .init_text_offset = KERNEL_INIT_TEXT_OFFSET,
    .init_text_size = KERNEL_INIT_TEXT_SIZE,
};
