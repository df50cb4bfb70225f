// The kernel unpacker: zstd payload -> ELF kernel proper -> LOAD segments at
// their places -> relocated for the chosen virtual offset; and the boot heap,
// the bump allocator it and the placement code take their blocks from.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- boot heap ----------------------------------------------------------------

constexpr uint64_t BOOT_HEAP_SIZE = 0x30000;

extern "C" uint8_t boot_heap[BOOT_HEAP_SIZE];
extern "C" uint64_t heap_start;  // 0 until set (driver or first unpack)
extern "C" uint64_t heap_end;
extern "C" uint64_t heap_cursor;  // 0: the next block starts at heap_start
extern "C" int32_t heap_live_count;

// An 8-byte aligned block, or null (negative size, or the heap is full; after
// a refusal every request fails until all live blocks are released).
extern "C" void *heap_alloc(int32_t size);
// Counts one block as released; with none left the heap is empty again.
extern "C" void heap_release(void *block);

// ---- unpacker ---------------------------------------------------------------------

// Receives one NUL-terminated message; may return (EFI stub) or halt
// (fatal_error on the boot-protocol road).
using unpack_message_fn = void (*)(const char *message);

constexpr uint64_t UNPACK_FAILED = ~0ull;

// What the unpacker knows about the payload. The image passes its own
// constants (image-constants.h); tests pass fixtures.
struct kernel_image_layout {
  const uint8_t *payload;            // zstd frame, then the u32 size trailer
  uint64_t compressed_payload_size;  // COMPRESSED_PAYLOAD_SIZE
  uint64_t decompressed_image_size;  // DECOMPRESSED_IMAGE_SIZE (0: unbounded)
  uint64_t kernel_memory_size;       // KERNEL_MEMORY_SIZE
  uint64_t link_base;                // KERNEL_LINK_BASE
  uint64_t relocation_target_span;   // RELOCATION_TARGET_SPAN
  uint64_t relocation_entry_bias;    // RELOCATION_ENTRY_BIAS
};

// The layout of this image's own payload.
kernel_image_layout image_payload_layout();

// ALIGN_UP(max(decompressed size, memory size), 2 MiB): the bytes the caller
// provides at `output`.
uint64_t unpack_output_size(const kernel_image_layout &layout);

// Decompresses into `output` (2 MiB aligned, unpack_output_size bytes), loads
// the LOAD segments and relocates for `virtual_offset`. Returns the entry
// offset (e_entry - link base; add `output`), or UNPACK_FAILED after the
// callback got the failure: a decompression failure or a decompressed image
// that cannot be loaded (not ELF, program headers that make no sense,
// relocations outside). Every program header is checked before a segment
// moves; after a relocation fault the output holds a partly loaded image.
// The heap has no live block left.
extern "C" uint64_t unpack_kernel_image(uint64_t output, uint64_t virtual_offset,
                                        unpack_message_fn error);
uint64_t unpack_kernel_image_with(const kernel_image_layout &layout, uint64_t output,
                                  uint64_t virtual_offset, unpack_message_fn error);

// The stage after decompression, on a decompressed image already in
// `output`: checks the program headers, moves the LOAD segments (moves down
// of 4 KiB and more with rep movsb when the feature record shows ERMS),
// relocates, returns the entry offset, or UNPACK_FAILED after passing the
// fault to the callback.
uint64_t load_and_relocate(const kernel_image_layout &layout, uint64_t output,
                           uint64_t virtual_offset, unpack_message_fn error);

// Whether load_and_relocate moves the segments and patches the relocation
// lists in one pass over the decompressed image now in `output` (program
// headers `phdrs`, as read before any move) for this virtual offset. Both of
// its roads give the same bytes; tests ask which one a fixture takes.
bool loads_in_one_pass(const kernel_image_layout &layout, uint64_t output, const uint8_t *phdrs,
                       uint16_t phnum, uint64_t virtual_offset);

// Passes the message for a zstd error result to the callback; returns -1.
uint64_t report_zstd_error(size_t result, unpack_message_fn error);
