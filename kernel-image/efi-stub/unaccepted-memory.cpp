// The unaccepted-memory table on the EFI road: the stub does not accept all
// unaccepted memory before the kernel starts; it records whole 2 MiB units in
// a bitmap the kernel proper reads and accepts only the rest.

#include "kernel-image/efi-stub/unaccepted-memory.h"

#include "efi/velmorn-guids.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

namespace {

constexpr uint64_t M2 = UNACCEPTED_UNIT_SIZE;

uint64_t align_down(uint64_t v, uint64_t a) { return v - v % a; }
uint64_t align_up(uint64_t v, uint64_t a) { return align_down(v + a - 1, a); }

// The firmware's own table: used as it is when it is one we can read.
EFI_STATUS adopt_firmware_table(unaccepted_memory_table *t) {
  if (t->version != UNACCEPTED_TABLE_VERSION) {
    stub_log(STUB_LOG_ERROR "ERROR: Unknown version of unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }
  // A zero unit size describes nothing and would divide by zero later.
  if (t->unit_size == 0) {
    stub_log(STUB_LOG_ERROR "ERROR: Invalid unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }
  unaccepted_table = t;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS install_unaccepted_table(uint64_t n, memory_map_snapshot *map) {
  unaccepted_table = nullptr;
  if (auto *fw =
          static_cast<unaccepted_memory_table *>(find_config_table(UNACCEPTED_MEMORY_TABLE_GUID)))
    return adopt_firmware_table(fw);

  uint64_t low = ~0ull, high = 0;
  for (uint64_t i = 0; i < n; i++) {
    const EFI_MEMORY_DESCRIPTOR *d = snapshot_descriptor(map, i);
    if (d->Type != EfiUnacceptedMemoryType) continue;
    uint64_t end = d->PhysicalStart + d->NumberOfPages * 4096;
    if (d->PhysicalStart < low) low = d->PhysicalStart;
    if (end > high) high = end;
  }
  if (high == 0) return EFI_SUCCESS;

  uint64_t base = align_down(low, M2);
  uint64_t bitmap_size = (align_up(high, M2) - base + 8 * M2 - 1) / (8 * M2);
  void *pool = nullptr;
  EFI_STATUS status =
      fw_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_size, &pool);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto *t = static_cast<unaccepted_memory_table *>(pool);
  t->version = UNACCEPTED_TABLE_VERSION;
  t->unit_size = UNACCEPTED_UNIT_SIZE;
  t->phys_base = base;
  t->bitmap_size = bitmap_size;
  // Bits are set from the final map during the e820 conversion.
  __builtin_memset(t->bitmap, 0, bitmap_size);

  status = fw_install_configuration_table(&UNACCEPTED_MEMORY_TABLE_GUID, t);
  if (status != EFI_SUCCESS) {
    fw_free_pool(t);
    stub_log(STUB_LOG_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  unaccepted_table = t;
  return EFI_SUCCESS;
}

void defer_unaccepted_range(uint64_t start, uint64_t end) {
  unaccepted_memory_table *t = unaccepted_table;
  if (start >= end) return;
  if (!t || t->unit_size == 0) {
    accept_memory_range(start, end);
    return;
  }
  uint64_t u = t->unit_size;
  // Too short to hold two units: bitmap tracking is not worth it.
  if (end - start < 2 * u) {
    accept_memory_range(start, end);
    return;
  }
  if (start % u) {
    uint64_t up = align_up(start, u);
    accept_memory_range(start, up);
    start = up;
  }
  if (end % u) {
    uint64_t down = align_down(end, u);
    accept_memory_range(down, end);
    end = down;
  }
  if (start < t->phys_base) {
    uint64_t stop = end < t->phys_base ? end : t->phys_base;
    accept_memory_range(start, stop);
    start = t->phys_base;
    if (end <= t->phys_base) return;
  }
  uint64_t covered_end = t->phys_base + unaccepted_covered_length(t);
  if (end > covered_end) {
    accept_memory_range(start > covered_end ? start : covered_end, end);
    end = covered_end;
    if (start >= end) return;
  }
  // A run of more units than one call can set (2^32) is set in parts.
  uint64_t first = (start - t->phys_base) / u, count = (end - start) / u;
  while (count) {
    uint64_t part = count > 0xFFFFFFFFull ? 0xFFFFFFFFull : count;
    bitmap_set_range(t->bitmap, first, static_cast<uint32_t>(part));
    first += part;
    count -= part;
  }
}
