// Randomness in the EFI stub: bytes from the firmware RNG, the random-seed
// configuration table handed to the kernel proper, and a random aligned
// placement among the firmware's free memory.

#include "kernel-image/efi-stub/random.h"

#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

namespace {

// Seeding and placement are independent here. The seed path gathers up to three sources into one
// pool block, in the order firmware RNG, "RandomSeed" variable, earlier table, and publishes it
// under the same GUID the earlier table used; the old block is given up only once its replacement
// is installed. The placement path takes a snapshot of the memory map, counts the aligned slots in
// each descriptor, scales the caller's 32-bit random value to a slot number and asks the firmware
// for exactly that address. Both paths return firmware statuses and free what they allocated when
// they fail.
constexpr uint32_t FIRMWARE_SEED_BYTES = 32;
constexpr uint32_t EARLIER_SEED_LIMIT = 512;

// The layout handed to the kernel: size counts the seed bytes alone, not the four bytes of the
// field itself.
struct random_seed_table {
  uint32_t size;
  uint8_t seed[];
};

// A wipe the compiler may not drop: the buffer is freed right after.
void wipe(void *p, uint64_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (uint64_t i = 0; i < n; i++) b[i] = 0;
}

// Callers pass the table pointer, which converts to true whenever a table was found, whatever its
// size.
void warn_retaining(bool earlier) {
  if (earlier) stub_log(STUB_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

using u128 = unsigned __int128;

}  // namespace

EFI_STATUS get_rng_bytes(uint64_t count, void *buffer) {
  void *rng = nullptr;
  EFI_STATUS status = fw_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
  if (status != EFI_SUCCESS) return status;
  // A null algorithm lets the firmware use its default one.
  return fw_rng_get_rng(rng, nullptr, count, buffer);
}

EFI_STATUS install_random_seed_table() {
  static const char16_t variable[] = u"RandomSeed";
  void *rng = nullptr;
  bool have_rng = fw_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng) == EFI_SUCCESS && rng != nullptr;

  uint64_t variable_size = 0;
  // With no buffer and size 0 the call only reports the needed size, so its status is ignored;
  // variable_size staying 0 means there is nothing to read.
  fw_get_variable(variable, &RANDOM_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
  if (!have_rng && variable_size == 0) return EFI_NOT_FOUND;

  auto *earlier = static_cast<random_seed_table *>(find_config_table(RANDOM_SEED_TABLE_GUID));
  // An oversized earlier table counts as 0 bytes: it is neither copied, wiped nor freed below.
  uint64_t earlier_size = earlier && earlier->size <= EARLIER_SEED_LIMIT ? earlier->size : 0;

  // Room for every source that might deliver. With the RNG, a 32-byte variable and a 64-byte
  // earlier seed this is 4 + 32 + 32 + 64 = 132 bytes, and size ends as 128 if all succeed.
  uint64_t total = sizeof(random_seed_table) + (have_rng ? FIRMWARE_SEED_BYTES : 0);
  if (__builtin_add_overflow(total, variable_size, &total) ||
      __builtin_add_overflow(total, earlier_size, &total))
    total = ~0ull;  // the firmware refuses this size, as it should
  void *memory = nullptr;
  // ACPI reclaim memory outlives boot services, so the kernel can still read the table after the
  // firmware has been left.
  EFI_STATUS status = fw_allocate_pool(EfiACPIReclaimMemory, total, &memory);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(earlier);
    return status;
  }
  auto *table = static_cast<random_seed_table *>(memory);

  uint64_t filled = 0;
  if (have_rng) {
    status = fw_rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, FIRMWARE_SEED_BYTES, table->seed);
    // Only a missing raw algorithm earns a second try with the default; after other errors filled
    // stays 0 and the next source starts at the same place.
    if (status == EFI_UNSUPPORTED)
      status = fw_rng_get_rng(rng, nullptr, FIRMWARE_SEED_BYTES, table->seed);
    if (status == EFI_SUCCESS) filled = FIRMWARE_SEED_BYTES;
  }

  if (variable_size != 0) {
    uint64_t size = variable_size;
    bool taken = fw_get_variable(variable, &RANDOM_SEED_TABLE_GUID, nullptr, &size,
                                 table->seed + filled) == EFI_SUCCESS &&
                 size <= variable_size;
    // A seed that stays in the variable would be handed out again next boot.
    if (taken)
      taken = fw_set_variable(variable, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr) == EFI_SUCCESS;
    // The seed counts only once its variable is deleted; otherwise its bytes are wiped and the
    // earlier seed goes in their place.
    if (taken)
      filled += size;
    else
      wipe(table->seed + filled, variable_size);
  }

  // Checked before the earlier seed is appended: without fresh bytes the existing table stays
  // installed as it is.
  if (filled == 0) {
    wipe(table, total);
    fw_free_pool(table);
    stub_log(STUB_LOG_WARNING
             "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(earlier);
    return EFI_NOT_FOUND;
  }

  for (uint64_t i = 0; i < earlier_size; i++) table->seed[filled + i] = earlier->seed[i];
  filled += earlier_size;
  table->size = (uint32_t)filled;

  // Installing under a GUID already present replaces that entry's pointer, so the earlier block
  // must stay intact until this succeeds.
  status = fw_install_configuration_table(&RANDOM_SEED_TABLE_GUID, table);
  if (status != EFI_SUCCESS) {
    wipe(table, total);
    fw_free_pool(table);
    stub_log(STUB_LOG_WARNING
             "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(earlier);
    return status;
  }
  if (earlier_size != 0) {
    wipe(earlier->seed, earlier_size);
    fw_free_pool(earlier);
  }
  return EFI_SUCCESS;
}

// Clips the descriptor to [min, max], then counts aligned starts from first to last. For 7 MiB at
// 0x100000 with size and align 2 MiB, end is 0x7FFFFF, first 0x200000 and last 0x600000, giving 3
// slots.
uint64_t descriptor_slot_count(const EFI_MEMORY_DESCRIPTOR *d, uint64_t size, uint64_t align,
                               uint64_t min, uint64_t max, bool honour_soft_reserve) {
  if (d->Type != EfiConventionalMemory) return 0;
  if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return 0;
  if (honour_soft_reserve && (d->Attribute & EFI_MEMORY_SP)) return 0;
  if (d->NumberOfPages == 0) return 0;

  // 128-bit arithmetic: a descriptor may end at or claim to pass 2^64.
  u128 end = (u128)d->PhysicalStart + ((u128)d->NumberOfPages << 12) - 1;
  if (end > max) end = max;
  // Keeps the unsigned end - size + 1 below from wrapping.
  if (end < size) return 0;
  u128 low = d->PhysicalStart > min ? d->PhysicalStart : min;
  u128 first = (low + align - 1) & ~(u128)(align - 1);
  u128 last = (end - size + 1) & ~(u128)(align - 1);
  if (last < first) return 0;
  return (uint64_t)((last - first) >> __builtin_ctzll(align)) + 1;
}

slot_choice choose_slot(memory_map_snapshot *map, uint64_t size, uint64_t align, uint32_t random,
                        uint64_t min, uint64_t max, bool honour_soft_reserve) {
  uint64_t count = snapshot_descriptor_count(map);
  uint64_t total = 0, reliable = 0;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = snapshot_descriptor(map, i);
    uint64_t slots = descriptor_slot_count(d, size, align, min, max, honour_soft_reserve);
    d->VirtualStart = slots;  // scratch: nothing else reads this private copy
    if (__builtin_add_overflow(total, slots, &total)) total = ~0ull;
    if ((d->Attribute & EFI_MEMORY_MORE_RELIABLE) &&
        __builtin_add_overflow(reliable, slots, &reliable))
      reliable = ~0ull;
  }
  // One reliable slot is enough to confine the choice to reliable memory; the second loop must
  // then skip the same descriptors that this total leaves out.
  bool only_reliable = reliable != 0;
  if (only_reliable) total = reliable;

  slot_choice choice = {total, 0, false};
  if (total == 0) return choice;
  // The product needs up to 96 bits once the total reaches 2^32.
  uint64_t target = (uint64_t)(((u128)total * random) >> 32);
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = snapshot_descriptor(map, i);
    if (only_reliable && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    // Walks the counts until target falls inside one. With counts 3, 4, 3 and random 0x80000000,
    // target is 10 / 2 = 5; less the first 3 it is 2, the third slot of the second descriptor.
    if (target >= d->VirtualStart) {
      target -= d->VirtualStart;
      continue;
    }
    uint64_t low = d->PhysicalStart > min ? d->PhysicalStart : min;
    choice.address = ((low + align - 1) & ~(align - 1)) + target * align;
    choice.found = true;
    return choice;
  }
  return choice;
}

EFI_STATUS random_aligned_alloc(uint64_t size, uint64_t align, uint64_t *out, uint32_t random,
                                uint32_t memory_type, uint64_t min, uint64_t max) {
  if (align < 4096) align = 4096;
  if (align & (align - 1)) return EFI_INVALID_PARAMETER;
  // Keeps address 0 from being chosen.
  if (min == 0) min = align;
  // Rounding up to whole pages would wrap past 2^64 for anything larger.
  if (size > ~0ull - 4095) return EFI_OUT_OF_RESOURCES;
  size = (size + 4095) & ~4095ull;

  memory_map_snapshot *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  slot_choice choice = choose_slot(map, size, align, random, min, max, soft_reserve_honoured());
  status = EFI_OUT_OF_RESOURCES;
  if (choice.found) {
    uint64_t address = choice.address;
    // The firmware may refuse the exact address; that status is returned without trying another
    // slot, and *out is written only on success.
    status = fw_allocate_pages(AllocateAddress, memory_type, size >> 12, &address);
    if (status == EFI_SUCCESS) *out = address;
  }
  fw_free_pool(map);
  return status;
}
