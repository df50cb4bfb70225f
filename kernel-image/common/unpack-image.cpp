// The unpacker's view of this image: the payload the link placed in .text
// and the constants the payload tool derived from the kernel proper
// (image-constants.h in the kovix build directory). Image build only.
#include "kernel-image/common/unpack.h"

#include "image-constants.h"

// First byte of the zstd frame (payload.S, placed by the linker script).
extern "C" __attribute__((visibility("hidden"))) const uint8_t kovix_payload[];

kernel_image_layout image_payload_layout() {
  return kernel_image_layout{
      .payload = kovix_payload,
      .compressed_payload_size = COMPRESSED_PAYLOAD_SIZE,
      .decompressed_image_size = DECOMPRESSED_IMAGE_SIZE,
      .kernel_memory_size = KERNEL_MEMORY_SIZE,
      .link_base = KERNEL_LINK_BASE,
      .relocation_target_span = RELOCATION_TARGET_SPAN,
      .relocation_entry_bias = RELOCATION_ENTRY_BIAS,
  };
}

extern "C" uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_offset,
                                        unpack_message_fn error) {
  return unpack_kernel_image_with(image_payload_layout(), output, virtual_offset, error);
}
