// The e820 conversion on any final memory map and extension size: it either
// reports missing room or writes a table that covers exactly the memory of
// every convertible descriptor, with no two neighbouring entries that should
// have merged and nothing written outside the block and the extension.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel-image/efi-stub/exit.h"
#include "kernel-image/efi-stub/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t stride = 40 + (data[0] & 8);  // 40 or 48 bytes, as firmware may use
  size_t ext_entries = data[1];
  stub_flag_nosoftreserve = data[0] & 1;
  data += 2;
  size -= 2;
  size_t count = size / stride;
  if (count > 400) return 0;
  // Keep the types mostly meaningful and ranges mostly adjacent.
  std::vector<uint8_t> map(count * stride + 1);
  memcpy(map.data(), data, count * stride);
  for (size_t i = 0; i < count; i++) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data() + i * stride);
    if (d->Type & 0x100) d->Type &= 0x0F;
    d->NumberOfPages &= 0xFFFFFFFFFull;
  }

  auto *bp = static_cast<boot_params *>(calloc(1, sizeof(boot_params)));
  uint64_t at = reinterpret_cast<uintptr_t>(map.data());
  bp->efi_info.efi_memmap = uint32_t(at);
  bp->efi_info.efi_memmap_hi = uint32_t(at >> 32);
  bp->efi_info.efi_memdesc_size = uint32_t(stride);
  bp->efi_info.efi_memmap_size = uint32_t(count * stride);
  size_t ext_size = 16 + ext_entries * 20;
  auto *ext = static_cast<setup_data *>(malloc(ext_size));
  EFI_STATUS s = convert_memory_map_to_e820(bp, ext, ext_size);
  if (s == EFI_BUFFER_TOO_SMALL) {
    free(ext);
    free(bp);
    return 0;
  }
  if (s != EFI_SUCCESS || bp->e820_entries > 128) abort();

  std::vector<e820_entry> entries(bp->e820_table, bp->e820_table + bp->e820_entries);
  if (bp->hdr.setup_data) {
    if (bp->hdr.setup_data != reinterpret_cast<uintptr_t>(ext) || bp->e820_entries != 128 ||
        ext->type != SETUP_E820_EXT || ext->len % 20 || ext->len / 20 > ext_entries || ext->next)
      abort();
    auto *extra = reinterpret_cast<e820_entry *>(ext->data);
    entries.insert(entries.end(), extra, extra + ext->len / 20);
  }
  uint64_t want = 0, got = 0;
  for (size_t i = 0; i < count; i++) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data() + i * stride);
    if (d->Type <= EfiUnacceptedMemoryType) want += d->NumberOfPages << 12;
  }
  for (size_t i = 0; i < entries.size(); i++) {
    uint32_t t = entries[i].type;
    if (t != 1 && t != 2 && t != 3 && t != 4 && t != 5 && t != 7 && t != e820_soft_reserved)
      abort();
    got += entries[i].size;
    if (i && entries[i - 1].type == t &&
        entries[i - 1].addr + entries[i - 1].size == entries[i].addr)
      abort();
  }
  if (got != want) abort();
  free(ext);
  free(bp);
  return 0;
}
