// The extraction driver's view of this image: its payload, boot heap and the
// kernel proper's constants from the payload tool's image-constants.h.
// Image build only.
#include "kernel-image/boot-protocol/extract.h"
#include "kernel-image/common/unpack.h"

#include "image-constants.h"

extract_image_facts extract_image_facts_now() {
  const kernel_image_layout layout = image_payload_layout();
  return extract_image_facts{
      .link_base = KERNEL_LINK_BASE,
      .mapping_limit = KERNEL_MAPPING_LIMIT,
      .output_size = unpack_output_size(layout),
      .payload_address = reinterpret_cast<uint64_t>(layout.payload),
      .payload_size = COMPRESSED_PAYLOAD_SIZE,
      .heap_address = reinterpret_cast<uint64_t>(boot_heap),
  };
}
