// The placement's view of the kernel proper this image carries (image build
// only: the constants come from the payload tool's image-constants.h).
#include "kernel-image/boot-protocol/kaslr.h"

#include "image-constants.h"

const kaslr_limits kaslr_image_limits = {KERNEL_LINK_BASE, KERNEL_VIRTUAL_SPAN};
