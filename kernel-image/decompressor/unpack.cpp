// Turns the compressed payload into a runnable kernel proper at the caller's
// placement: one zstd call straight into the output, the ELF LOAD segments
// moved within it, the relocation lists applied for the virtual offset.
#include "kernel-image/decompressor/unpack.h"

#include "kernel-image/decompressor/boot-string.h"
#include "kernel-image/decompressor/zstd-api.h"

// ---- boot heap ----------------------------------------------------------------

extern "C" {
alignas(64) uint8_t boot_heap[BOOT_HEAP_SIZE];
uint64_t heap_start;
uint64_t heap_end;
uint64_t heap_cursor;
int32_t heap_live_count;
}

extern "C" void *heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint64_t start = heap_cursor ? heap_cursor : heap_start;
  start = (start + 7) & ~7ull;
  heap_cursor = start + static_cast<uint64_t>(size);
  // The cursor stays advanced after a refusal: later requests fail too,
  // until every live block has been released.
  if (heap_end && heap_cursor >= heap_end) return nullptr;
  heap_live_count++;
  return reinterpret_cast<void *>(start);
}

extern "C" void heap_release(void *) {
  if (--heap_live_count == 0) heap_cursor = heap_start;
}

// ---- unpacker ---------------------------------------------------------------------

namespace {

constexpr uint64_t TWO_MIB = 0x200000;
constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t PHDR_SIZE = 56;
constexpr uint32_t PT_LOAD = 1;

template <typename T>
T load(const uint8_t *p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(uint8_t *p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}

uint8_t *at(uint64_t address) { return reinterpret_cast<uint8_t *>(address); }

// [offset, offset + length) within [0, limit), without wrapping.
bool range_within(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Walks one zero-terminated list of s32 words downwards from `word` (the
// address of its first word) and patches each site. On success `word` is
// left at the terminating zero word; a fault goes to `error` (sites patched
// before it stay patched) and gives false.
template <typename Site>
bool relocate_list(const kernel_image_layout &layout, uint64_t output, uint64_t &word,
                   uint64_t delta, const char *outside_message, unpack_message_fn error) {
  for (;; word -= 4) {
    // A list that runs off the start of the image has lost its terminator.
    if (word < output) {
      error("Relocation list runs outside of kernel!\n");
      return false;
    }
    int32_t entry = load<int32_t>(at(word));
    if (entry == 0) return true;
    uint64_t site = output + layout.relocation_entry_bias + static_cast<uint64_t>(int64_t{entry});
    if (site < output || site > output + layout.relocation_target_span) {
      error(outside_message);
      return false;
    }
    store<Site>(at(site), static_cast<Site>(load<Site>(at(site)) + static_cast<Site>(delta)));
  }
}

// Moves the LOAD segments of the copied program headers within the output;
// a fault goes to `error` and gives false.
bool move_load_segments(const kernel_image_layout &layout, uint64_t output, const uint8_t *phdrs,
                        uint16_t phnum, unpack_message_fn error) {
  uint64_t image_size = layout.decompressed_image_size;
  uint64_t output_size = unpack_output_size(layout);
  for (uint16_t i = 0; i < phnum; i++) {
    const uint8_t *ph = phdrs + i * PHDR_SIZE;
    if (load<uint32_t>(ph) != PT_LOAD) continue;
    if (load<uint64_t>(ph + 0x30) & (TWO_MIB - 1)) {
      error("Alignment of LOAD segment isn't multiple of 2MB");
      return false;
    }
    uint64_t offset = load<uint64_t>(ph + 0x08);
    uint64_t dest = load<uint64_t>(ph + 0x18) - layout.link_base;
    uint64_t size = load<uint64_t>(ph + 0x20);
    // Both ends of the move stay inside the decompressed image and the
    // placement: a damaged header must not write past the buffer.
    if (!range_within(offset, size, image_size) || !range_within(dest, size, output_size)) {
      error("LOAD segment lies outside of kernel!\n");
      return false;
    }
    BOOT_LIBC_NAME(memmove)(at(output + dest), at(output + offset), size);
  }
  return true;
}

}  // namespace

uint64_t unpack_output_size(const kernel_image_layout &layout) {
  uint64_t size = layout.decompressed_image_size > layout.kernel_memory_size
                      ? layout.decompressed_image_size
                      : layout.kernel_memory_size;
  return (size + TWO_MIB - 1) & ~(TWO_MIB - 1);
}

uint64_t report_zstd_error(size_t result, unpack_message_fn error) {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_ERR_MEMORY_ALLOCATION:
      error("ZSTD decompressor ran out of memory");
      break;
    case ZSTD_ERR_PREFIX_UNKNOWN:
      error("Input is not in the ZSTD format (wrong magic bytes)");
      break;
    case ZSTD_ERR_CORRUPTION_DETECTED:
    case ZSTD_ERR_CHECKSUM_WRONG:
    case ZSTD_ERR_DST_SIZE_TOO_SMALL:
      error("ZSTD-compressed data is corrupt");
      break;
    default:
      error("ZSTD-compressed data is probably corrupt");
      break;
  }
  return UNPACK_FAILED;
}

uint64_t load_and_relocate(const kernel_image_layout &layout, uint64_t output,
                           uint64_t virtual_offset, unpack_message_fn error) {
  uint64_t image_size = layout.decompressed_image_size;

  uint8_t ehdr[ELF_HEADER_SIZE];
  BOOT_LIBC_NAME(memcpy)(ehdr, at(output), sizeof ehdr);
  if (load<uint32_t>(ehdr) != 0x464C457Fu) {
    error("Kernel is not a valid ELF file");
    return UNPACK_FAILED;
  }
  uint64_t entry = load<uint64_t>(ehdr + 0x18);
  uint64_t phoff = load<uint64_t>(ehdr + 0x20);
  uint16_t phnum = load<uint16_t>(ehdr + 0x38);

  uint64_t table_size = uint64_t{phnum} * PHDR_SIZE;
  auto *phdrs = static_cast<uint8_t *>(heap_alloc(static_cast<int32_t>(table_size)));
  if (!phdrs) {
    error("Failed to allocate space for phdrs");
    return UNPACK_FAILED;
  }
  if (!range_within(phoff, table_size, image_size)) {
    error("Program headers lie outside of kernel!\n");
    heap_release(phdrs);
    return UNPACK_FAILED;
  }
  BOOT_LIBC_NAME(memcpy)(phdrs, at(output + phoff), table_size);
  bool moved = move_load_segments(layout, output, phdrs, phnum, error);
  heap_release(phdrs);
  if (!moved) return UNPACK_FAILED;

  uint64_t entry_offset = entry - layout.link_base;
  uint64_t delta = virtual_offset - layout.link_base;
  if (delta == 0) return entry_offset;

  uint64_t word = output + image_size - 4;
  if (!relocate_list<uint32_t>(layout, output, word, delta,
                               "32-bit relocation outside of kernel!\n", error))
    return UNPACK_FAILED;
  word -= 4;
  if (!relocate_list<uint64_t>(layout, output, word, delta,
                               "64-bit relocation outside of kernel!\n", error))
    return UNPACK_FAILED;
  return entry_offset;
}

uint64_t unpack_kernel_image_with(const kernel_image_layout &layout, uint64_t output,
                                  uint64_t virtual_offset, unpack_message_fn error) {
  if (heap_start == 0) {
    heap_start = reinterpret_cast<uint64_t>(boot_heap);
    heap_end = heap_start + BOOT_HEAP_SIZE;
  }
  uint64_t capacity = layout.decompressed_image_size ? layout.decompressed_image_size : ~output;

  size_t workspace_size = ZSTD_estimateDCtxSize();
  void *workspace = heap_alloc(static_cast<int32_t>(workspace_size));
  if (!workspace) {
    error("Out of memory while allocating zstd_dctx");
    return UNPACK_FAILED;
  }
  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, workspace_size);
  if (!dctx) {
    error("Out of memory while allocating zstd_dctx");
    heap_release(workspace);
    return UNPACK_FAILED;
  }

  size_t frame_size = ZSTD_findFrameCompressedSize(layout.payload, layout.compressed_payload_size);
  if (ZSTD_isError(frame_size)) {
    report_zstd_error(frame_size, error);
    heap_release(workspace);
    return UNPACK_FAILED;
  }
  size_t produced = ZSTD_decompressDCtx(dctx, at(output), capacity, layout.payload, frame_size);
  if (ZSTD_isError(produced)) {
    report_zstd_error(produced, error);
    heap_release(workspace);
    return UNPACK_FAILED;
  }
  heap_release(workspace);
  // A frame shorter than the image the constants describe would leave the
  // relocation lists to whatever the buffer held before.
  if (layout.decompressed_image_size && produced != layout.decompressed_image_size) {
    error("ZSTD-compressed data is corrupt");
    return UNPACK_FAILED;
  }
  // A build without a size constant decompressed into all memory above the
  // output: the image is as long as the frame said.
  kernel_image_layout decompressed = layout;
  decompressed.decompressed_image_size = produced;
  return load_and_relocate(decompressed, output, virtual_offset, error);
}
