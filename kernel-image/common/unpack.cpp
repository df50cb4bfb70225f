// Turns the compressed payload into a runnable kernel proper at the caller's
// placement: one zstd call straight into the output, the ELF LOAD segments
// moved within it, the relocation lists applied for the virtual offset.
#include "kernel-image/common/unpack.h"

#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/zstd-api.h"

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

// A LOAD segment's move within the output: offsets from its start. `end` is
// the end of the memory the segment occupies once loaded (its p_memsz, or
// its file bytes when they are longer), saturated at the top of the range.
struct segment_move {
  uint64_t source, dest, size, end;
};

// One program header as the loader takes it. A LOAD segment's move goes to
// `move`; any other header gives a move of no bytes. Returns the fault's
// message, or null.
const char *read_segment(const kernel_image_layout &layout, const uint8_t *ph, segment_move &move) {
  move = {};
  if (load<uint32_t>(ph) != PT_LOAD) return nullptr;
  if (load<uint64_t>(ph + 0x30) & (TWO_MIB - 1))
    return "Alignment of LOAD segment isn't multiple of 2MB";
  move = {load<uint64_t>(ph + 0x08), load<uint64_t>(ph + 0x18) - layout.link_base,
          load<uint64_t>(ph + 0x20), 0};
  // Both ends of the move stay inside the decompressed image and the
  // placement: a damaged header must not write past the buffer.
  if (!range_within(move.source, move.size, layout.decompressed_image_size) ||
      !range_within(move.dest, move.size, unpack_output_size(layout)))
    return "LOAD segment lies outside of kernel!\n";
  uint64_t extent = load<uint64_t>(ph + 0x28);
  if (extent < move.size) extent = move.size;
  move.end = extent > ~0ull - move.dest ? ~0ull : move.dest + extent;
  return nullptr;
}

// Checks the whole table before anything is moved: each LOAD header on its
// own, then that no two LOAD segments claim the same memory (a segment's
// zero-filled tail counts: the kernel clears it once it runs), that there is
// a LOAD segment, and that the entry lies in bytes a LOAD segment brings
// (memory beyond p_filesz is left as the buffer held it). Returns the first
// fault's message, or null.
const char *check_segments(const kernel_image_layout &layout, const uint8_t *phdrs, uint16_t phnum,
                           uint64_t entry_offset) {
  bool any_load = false, entry_inside = false;
  for (uint16_t i = 0; i < phnum; i++) {
    const uint8_t *ph = phdrs + i * PHDR_SIZE;
    segment_move move;
    if (const char *fault = read_segment(layout, ph, move)) return fault;
    if (load<uint32_t>(ph) != PT_LOAD) continue;
    any_load = true;
    if (entry_offset - move.dest < move.size) entry_inside = true;
    // Segments that only touch are fine; an empty one claims nothing.
    for (uint16_t j = 0; j < i && move.end > move.dest; j++) {
      segment_move earlier;
      read_segment(layout, phdrs + j * PHDR_SIZE, earlier);
      if (earlier.end > earlier.dest && earlier.dest < move.end && move.dest < earlier.end)
        return "LOAD segments overlap";
    }
  }
  if (!any_load) return "Kernel has no LOAD segment";
  if (!entry_inside) return "Kernel entry point lies outside of kernel";
  return nullptr;
}

constexpr uint64_t FAST_STRINGS_MIN = 0x1000;

// Moves `size` bytes within the output, overlap-safe. A move down of 4 KiB
// and more takes the processor's string copy where it is fast (`erms`): a
// forward copy, right for overlapping ranges when the destination lies below
// the source. Everything else takes the word loops of memmove.
void move_bytes(uint64_t dest, uint64_t source, uint64_t size, bool erms) {
  if (erms && dest < source && size >= FAST_STRINGS_MIN) {
    void *d = at(dest);
    const void *s = at(source);
    asm volatile("cld\n\trep movsb" : "+D"(d), "+S"(s), "+c"(size) : : "memory", "cc");
    return;
  }
  BOOT_LIBC_NAME(memmove)(at(dest), at(source), size);
}

// Moves the LOAD segments of the checked program headers within the output,
// in table order.
void move_load_segments(const kernel_image_layout &layout, uint64_t output, const uint8_t *phdrs,
                        uint16_t phnum, bool erms) {
  for (uint16_t i = 0; i < phnum; i++) {
    segment_move move;
    read_segment(layout, phdrs + i * PHDR_SIZE, move);
    move_bytes(output + move.dest, output + move.source, move.size, erms);
  }
}

// ---- moves and relocations in one pass ------------------------------------------
//
// Moving every segment and then walking the lists reads and writes the whole
// kernel twice, and the second time its first bytes have long left the cache.
// Where the image allows it, each segment that moves down is moved in blocks
// and the sites in a block are patched right after it, giving the very bytes
// of the two-pass road: see one_pass_plan for when.

constexpr uint64_t MOVE_BLOCK = 0x10000;

// Both lists' walk: the next word of each (its terminating word once done),
// where a word's site lies, and what is added.
struct relocation_walk {
  uint64_t word32, end32, word64, end64;
  uint64_t site_base;  // output + relocation_entry_bias
  uint64_t delta;
};

uint64_t site_at(const relocation_walk &walk, uint64_t word) {
  return walk.site_base + static_cast<uint64_t>(int64_t{load<int32_t>(at(word))});
}

// Whether `size` bytes at `site` lie wholly below `settled`.
bool below(uint64_t site, uint64_t size, uint64_t settled) {
  return site < settled && settled - site >= size;
}

// Reads one list downwards from `word` as relocate_list walks it, writing
// nothing. True when it ends inside the image, with every site inside the
// span and none below the one before it: `end` gets its terminating word,
// `top` the end of its highest site (output when it is empty).
template <typename Site>
bool scan_list(const kernel_image_layout &layout, uint64_t output, uint64_t word, uint64_t &end,
               uint64_t &top) {
  uint64_t base = output + layout.relocation_entry_bias;
  uint64_t last = output + layout.relocation_target_span;
  uint64_t previous = output;
  top = output;
  for (;; word -= 4) {
    if (word < output) return false;
    int32_t entry = load<int32_t>(at(word));
    if (entry == 0) break;
    uint64_t site = base + static_cast<uint64_t>(int64_t{entry});
    if (site < previous || site > last) return false;
    previous = site;
    top = site + sizeof(Site);
  }
  end = word;
  return true;
}

// Patches, in list order, each site whose bytes lie wholly below `settled`,
// where no move will write or read again. The walk patches every 32-bit
// site before any 64-bit one, so a 64-bit site also waits while a 32-bit site
// that starts below its end is unpatched: overlapping sites see the same order.
void patch_settled(relocation_walk &walk, uint64_t settled) {
  for (; walk.word32 != walk.end32; walk.word32 -= 4) {
    uint64_t site = site_at(walk, walk.word32);
    if (!below(site, 4, settled)) break;
    store<uint32_t>(at(site), load<uint32_t>(at(site)) + static_cast<uint32_t>(walk.delta));
  }
  for (; walk.word64 != walk.end64; walk.word64 -= 4) {
    uint64_t site = site_at(walk, walk.word64);
    if (!below(site, 8, settled)) break;
    if (walk.word32 != walk.end32 && site_at(walk, walk.word32) < site + 8) break;
    store<uint64_t>(at(site), load<uint64_t>(at(site)) + walk.delta);
  }
}

// Whether the one pass gives the bytes of the two-pass road, and its walk:
// both lists end inside the image with ascending sites inside the span and
// below the lists' own words, every header is sound, no move writes the
// lists, and no segment touches (reads or writes) bytes below the end of an
// earlier segment's downward move, so that what lies below a block's end is
// never moved again. Anything else takes the two-pass road, which reports a
// fault where it meets it.
bool one_pass_plan(const kernel_image_layout &layout, uint64_t output, const uint8_t *phdrs,
                   uint16_t phnum, uint64_t delta, relocation_walk &walk) {
  if (delta == 0) return false;
  uint64_t top32, top64;
  walk.word32 = output + layout.decompressed_image_size - 4;
  if (!scan_list<uint32_t>(layout, output, walk.word32, walk.end32, top32)) return false;
  walk.word64 = walk.end32 - 4;
  if (!scan_list<uint64_t>(layout, output, walk.word64, walk.end64, top64)) return false;
  if (top32 > walk.end64 || top64 > walk.end64) return false;
  walk.site_base = output + layout.relocation_entry_bias;
  walk.delta = delta;

  uint64_t lists = walk.end64 - output;  // the lists' lowest word, as an offset
  uint64_t settled = 0;                  // the highest end of a downward move so far
  for (uint16_t i = 0; i < phnum; i++) {
    segment_move move;
    if (read_segment(layout, phdrs + i * PHDR_SIZE, move)) return false;
    if (move.size == 0) continue;
    uint64_t low = move.dest < move.source ? move.dest : move.source;
    if (move.dest + move.size > lists || low < settled) return false;
    if (move.dest <= move.source && move.dest + move.size > settled)
      settled = move.dest + move.size;
  }
  return true;
}

// The one pass: a segment that moves down goes in blocks, each followed by
// the patches it settles; one that moves up goes whole; the sites above all
// moves come last.
void move_and_relocate(const kernel_image_layout &layout, uint64_t output, const uint8_t *phdrs,
                       uint16_t phnum, bool erms, relocation_walk &walk) {
  for (uint16_t i = 0; i < phnum; i++) {
    segment_move move;
    read_segment(layout, phdrs + i * PHDR_SIZE, move);
    if (move.dest > move.source) {
      move_bytes(output + move.dest, output + move.source, move.size, erms);
      continue;
    }
    for (uint64_t done = 0; done < move.size;) {
      uint64_t n = move.size - done < MOVE_BLOCK ? move.size - done : MOVE_BLOCK;
      move_bytes(output + move.dest + done, output + move.source + done, n, erms);
      done += n;
      patch_settled(walk, output + move.dest + done);
    }
  }
  patch_settled(walk, ~0ull);
}

}  // namespace

bool loads_in_one_pass(const kernel_image_layout &layout, uint64_t output, const uint8_t *phdrs,
                       uint16_t phnum, uint64_t virtual_offset) {
  relocation_walk walk;
  return one_pass_plan(layout, output, phdrs, phnum, virtual_offset - layout.link_base, walk);
}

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
  uint64_t entry_offset = entry - layout.link_base;
  if (const char *fault = check_segments(layout, phdrs, phnum, entry_offset)) {
    error(fault);
    heap_release(phdrs);
    return UNPACK_FAILED;
  }
  uint64_t delta = virtual_offset - layout.link_base;
  bool erms = cpu_has_feature(X86_FEATURE_ERMS);
  relocation_walk walk;
  if (one_pass_plan(layout, output, phdrs, phnum, delta, walk)) {
    move_and_relocate(layout, output, phdrs, phnum, erms, walk);
    heap_release(phdrs);
    return entry_offset;
  }
  move_load_segments(layout, output, phdrs, phnum, erms);
  heap_release(phdrs);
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
