// The unpacker's stage after decompression written out the plain way: the
// model the unit suite and the relocation fuzz target hold load_and_relocate
// to, byte for byte and message for message. The program headers are checked
// first (each LOAD header in table order, each against the LOAD segments
// before it; then that one exists and holds the entry), then every LOAD
// segment is moved in table order, then the 32-bit and the 64-bit relocation
// list are walked down from the image's end; the first fault ends it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/common/unpack.h"

template <typename T>
T model_read(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void model_add(uint8_t *p, T delta) {
  T v = static_cast<T>(model_read<T>(p) + delta);
  std::memcpy(p, &v, sizeof v);
}

// Loads the decompressed image in out[0, layout.decompressed_image_size) of
// an `out_size`-byte buffer (at least 64) for the virtual offset, with the
// boot heap empty. Returns the fault's message, "" for none.
inline std::string model_load(uint8_t *out, uint64_t out_size, const kernel_image_layout &layout,
                              uint64_t virtual_offset) {
  auto *u16 = model_read<uint16_t>;
  auto *u32 = model_read<uint32_t>;
  auto *u64 = model_read<uint64_t>;
  const uint64_t image = layout.decompressed_image_size;
  if (u32(out) != 0x464C457Fu) return "Kernel is not a valid ELF file";
  uint64_t phoff = u64(out + 0x20), table = uint64_t{u16(out + 0x38)} * 56;
  if (table >= BOOT_HEAP_SIZE) return "Failed to allocate space for phdrs";
  if (phoff > image || table > image - phoff) return "Program headers lie outside of kernel!\n";
  std::vector<uint8_t> ph(out + phoff, out + phoff + table);
  struct segment {
    uint64_t src, dst, size;
    unsigned __int128 end;  // of the memory it occupies: p_memsz, at least its bytes
  };
  std::vector<segment> loads;
  for (uint64_t at = 0; at < table; at += 56) {
    if (u32(&ph[at]) != 1) continue;
    if (u64(&ph[at + 0x30]) & 0x1FFFFF) return "Alignment of LOAD segment isn't multiple of 2MB";
    uint64_t src = u64(&ph[at + 8]), dst = u64(&ph[at + 0x18]) - layout.link_base;
    uint64_t size = u64(&ph[at + 0x20]), memsz = u64(&ph[at + 0x28]);
    if (src > image || size > image - src || dst > out_size || size > out_size - dst)
      return "LOAD segment lies outside of kernel!\n";
    segment s{src, dst, size, static_cast<unsigned __int128>(dst) + std::max(size, memsz)};
    for (const segment &e : loads)
      if (s.end > s.dst && e.end > e.dst && s.dst < e.end && e.dst < s.end)
        return "LOAD segments overlap";
    loads.push_back(s);
  }
  if (loads.empty()) return "Kernel has no LOAD segment";
  const uint64_t entry = u64(out + 0x18) - layout.link_base;
  bool inside = false;
  for (const segment &s : loads) inside |= s.dst <= entry && entry < s.dst + s.size;
  if (!inside) return "Kernel entry point lies outside of kernel";
  for (const segment &s : loads) std::memmove(out + s.dst, out + s.src, s.size);
  const uint64_t delta = virtual_offset - layout.link_base;
  if (delta == 0) return "";
  int64_t word = static_cast<int64_t>(image) - 4;
  for (int wide = 0; wide < 2; wide++, word -= 4) {
    for (;; word -= 4) {
      if (word < 0) return "Relocation list runs outside of kernel!\n";
      int32_t entry = static_cast<int32_t>(u32(out + word));
      if (entry == 0) break;
      int64_t site = static_cast<int64_t>(layout.relocation_entry_bias) + entry;
      if (site < 0 || site > static_cast<int64_t>(layout.relocation_target_span))
        return wide ? "64-bit relocation outside of kernel!\n"
                    : "32-bit relocation outside of kernel!\n";
      if (wide)
        model_add<uint64_t>(out + site, delta);
      else
        model_add<uint32_t>(out + site, static_cast<uint32_t>(delta));
    }
  }
  return "";
}
