// Randomised placement of the kernel proper on the boot-protocol road: it
// walks the EFI memory map or the e820 table, cuts usable memory into slot
// areas around the ranges in use and picks one slot; the virtual offset is
// chosen independently. The random values come from the boot entropy mixer.
#include "kernel-image/boot-protocol/kaslr.h"

#if defined(VELMORN_HOST)
#include <string.h>
#endif

#include "kernel-image/boot-protocol/ident-map.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-entropy.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/phys-mem.h"
#include "kernel-image/common/unpack.h"

slot_area slot_areas[MAX_SLOT_AREAS];
uint32_t slot_area_count;
uint64_t slot_total;
mem_vector avoid_ranges[AVOID_RANGE_COUNT];
uint64_t memory_limit;
int memmap_region_count;
bool memmap_overflow;
bool huge_1g_selected;
uint64_t huge_1g_pages_to_keep;
mem_vector fixed_memory_ranges[MAX_FIXED_MEMORY_RANGES];
int fixed_range_count;

namespace {

constexpr uint64_t MEMORY_MORE_RELIABLE_ATTR = 1ull << 16;
constexpr uint64_t MEMORY_SP_ATTR = 1ull << 18;
constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7;
constexpr uint32_t EFI_UNACCEPTED_MEMORY = 15;
// The bytes of a descriptor the scan reads: up to its Attribute field.
constexpr uint64_t EFI_DESCRIPTOR_READ = 0x28;

constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }
constexpr uint64_t align_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }

uint64_t load_u64(const void *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

bool overlaps(uint64_t start, uint64_t end, const mem_vector &r) {
  return r.start < end && r.start + r.size > start;
}

void store_slot_area(uint64_t start, uint64_t size, uint64_t image_size) {
  if (slot_area_count >= MAX_SLOT_AREAS) return;
  uint64_t count = (size - image_size) / KASLR_ALIGN + 1;
  slot_areas[slot_area_count++] = {start, count};
  slot_total += count;
}

// The overlapping range with the lowest start among the avoided ranges and
// the setup_data records (with the data of indirect records).
bool lowest_obstacle(uint64_t start, uint64_t end, mem_vector *out) {
  uint64_t earliest = end;
  bool found = false;
  auto consider = [&](const mem_vector &r) {
    if (overlaps(start, end, r) && r.start < earliest) {
      *out = r;
      earliest = r.start;
      found = true;
    }
  };
  for (const mem_vector &r : avoid_ranges) consider(r);
  for (setup_data_walk w = setup_data_walk_of(boot_params_pointer, physical_address_limit);
       setup_data_next(&w);) {
    consider({w.at, sizeof(setup_data) + uint64_t{w.rec->len}});
    // The indirect record is read only where it lies below the limit too.
    if (w.rec->type == SETUP_INDIRECT &&
        setup_data_below(w.at + sizeof(setup_data), sizeof(setup_indirect), w.limit)) {
      const auto *ind = reinterpret_cast<const setup_indirect *>(w.rec->data);
      if (ind->type != SETUP_INDIRECT) consider({ind->addr, ind->len});
    }
  }
  return found;
}

// One "memmap" value: comma-separated items of size, size@start,
// size#start, size$start or size!start.
void take_memmap_value(char *value) {
  char *item = value;
  while (item && memmap_region_count < MAX_MEMMAP_REGIONS) {
    char *next = strchr(item, ',');
    if (next) *next++ = '\0';
    if (strncmp(item, "exactmap", 8) == 0) break;
    char *end = item;
    uint64_t size = parse_size_suffixed(item, &end);
    if (end == item) break;
    uint64_t start = 0;
    switch (*end) {
      case '#':
      case '$':
      case '!':
        start = parse_size_suffixed(end + 1, &end);
        break;
      case '@':
        size = 0;
        break;
      default:
        break;
    }
    item = next;
    if (start == 0) {
      if (size > 0 && size < memory_limit) memory_limit = size;
      continue;
    }
    avoid_ranges[AVOID_MEMMAP_FIRST + memmap_region_count] = {start, size};
    memmap_region_count++;
  }
  if (memmap_region_count >= MAX_MEMMAP_REGIONS && item) memmap_overflow = true;
}

void take_hugepage_option(const char *param, const char *value) {
  if (!value) return;
  if (strcmp(param, "hugepagesz") == 0) {
    char *end;
    if (parse_size_suffixed(value, &end) != GIB) {
      huge_1g_selected = false;
      return;
    }
    if (huge_1g_selected) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
    huge_1g_selected = true;
  } else if (strcmp(param, "hugepages") == 0 && huge_1g_selected) {
    char *end;
    huge_1g_pages_to_keep = parse_unsigned(value, &end, 0);
  }
}

void take_memory_options(const char *cmdline) {
  size_t len = strnlen(cmdline, KASLR_CMDLINE_MAX);
  auto *copy = static_cast<char *>(heap_alloc(static_cast<int32_t>(len + 1)));
  if (!copy) fatal_error("Failed to allocate space for tmp_cmdline");
  memcpy(copy, cmdline, len);
  copy[len] = '\0';
  char *args = skip_blanks(copy);
  while (*args) {
    char *param, *value;
    args = split_next_parameter(args, &param, &value);
    if (!value && strcmp(param, "--") == 0) break;
    if (strcmp(param, "memmap") == 0) {
      if (value) take_memmap_value(value);
    } else if (strstr(param, "hugepages")) {
      take_hugepage_option(param, value);
    } else if (strcmp(param, "mem") == 0 && value) {
      if (strcmp(value, "nopentium") == 0) continue;
      char *end;
      uint64_t size = parse_size_suffixed(value, &end);
      if (size == 0) break;
      if (size < memory_limit) memory_limit = size;
    }
  }
  heap_release(copy);
}

bool efi_map_present(const boot_params *bp) {
  uint32_t sig = bp->efi_info.efi_loader_signature;
  return sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE;
}

// The announced map is read only where every descriptor the scan reads lies
// below the limit; one beyond it counts as no map at all, with one line.
bool efi_map_in_reach(const boot_params *bp) {
  const efi_info &ei = bp->efi_info;
  uint64_t map = boot_params_join(ei.efi_memmap, ei.efi_memmap_hi);
  uint64_t size = ei.efi_memdesc_size;
  uint64_t count = size ? ei.efi_memmap_size / size : 0;
  if (count == 0 || phys_below_limit(map, (count - 1) * size + EFI_DESCRIPTOR_READ)) return true;
  print_out_of_reach("EFI memory map", map, physical_address_limit,
                     "the placement reads the e820 table");
  return false;
}

void scan_efi_map(const boot_params *bp, uint64_t minimum, uint64_t image_size, bool honour_sp) {
  const efi_info &ei = bp->efi_info;
  uint64_t map = boot_params_join(ei.efi_memmap, ei.efi_memmap_hi);
  uint64_t size = ei.efi_memdesc_size;
  uint64_t count = size ? ei.efi_memmap_size / size : 0;
  auto desc = [&](uint64_t i) {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(map + i * size));
  };
  bool reliable_only = false;
  for (uint64_t i = 0; i < count; i++) {
    if (load_u64(desc(i) + 0x20) & MEMORY_MORE_RELIABLE_ATTR) {
      reliable_only = true;
      break;
    }
  }
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t *d = desc(i);
    uint32_t type;
    memcpy(&type, d, sizeof type);
    uint64_t attr = load_u64(d + 0x20);
    if (type != EFI_CONVENTIONAL_MEMORY && type != EFI_UNACCEPTED_MEMORY) continue;
    if (honour_sp && (attr & MEMORY_SP_ATTR)) continue;
    if (reliable_only && !(attr & MEMORY_MORE_RELIABLE_ATTR)) continue;
    mem_vector region = {load_u64(d + 8), load_u64(d + 0x18) * 4096};
    if (scan_region_in_fixed_ranges(region, minimum, image_size)) break;
  }
}

void scan_e820(const boot_params *bp, uint64_t minimum, uint64_t image_size) {
  uint32_t n = bp->e820_entries;
  if (n > E820_MAX_ENTRIES_ZEROPAGE) n = E820_MAX_ENTRIES_ZEROPAGE;
  for (uint32_t i = 0; i < n; i++) {
    const e820_entry &e = bp->e820_table[i];
    if (e.type != AddressRangeMemory) continue;
    if (scan_region_in_fixed_ranges({e.addr, e.size}, minimum, image_size)) break;
  }
}

uint64_t pick_slot() {
  if (slot_total == 0) return 0;
  uint64_t k = boot_random_value("Physical") % slot_total;
  for (uint32_t i = 0; i < slot_area_count; i++) {
    if (k < slot_areas[i].slot_count) return slot_areas[i].start + k * KASLR_ALIGN;
    k -= slot_areas[i].slot_count;
  }
  return 0;
}

}  // namespace

void add_slot_area_with_huge_pages(mem_vector region, uint64_t image_size) {
  if (huge_1g_pages_to_keep == 0) {
    store_slot_area(region.start, region.size, image_size);
    return;
  }
  uint64_t end = region.start + region.size;
  uint64_t g0 = align_up(region.start, GIB), g1 = align_down(end, GIB);
  if (g0 >= g1) {
    store_slot_area(region.start, region.size, image_size);
    return;
  }
  if (g0 >= region.start + image_size) store_slot_area(region.start, g0 - region.start, image_size);
  uint64_t pages = (g1 - g0) / GIB;
  uint64_t tail;
  if (huge_1g_pages_to_keep >= pages) {
    huge_1g_pages_to_keep -= pages;
    tail = g1;
  } else {
    tail = g0 + huge_1g_pages_to_keep * GIB;
    huge_1g_pages_to_keep = 0;
  }
  if (end >= tail + image_size) store_slot_area(tail, end - tail, image_size);
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  // A region reaching past the top of the address space ends at the limit.
  uint64_t end = start + size < start ? memory_limit : start + size;
  if (end > memory_limit) end = memory_limit;
  if (start < minimum) start = minimum;
  while (slot_area_count < MAX_SLOT_AREAS) {
    // Near the top of the address space the alignment would wrap to 0 and
    // the scan would start over for ever: nothing is left up there.
    uint64_t aligned = align_up(start, KASLR_ALIGN);
    if (aligned < start) return;
    start = aligned;
    if (end < start || end - start < image_size) return;
    mem_vector obstacle;
    if (!lowest_obstacle(start, end, &obstacle)) {
      add_slot_area_with_huge_pages({start, end - start}, image_size);
      return;
    }
    if (obstacle.start >= start + image_size)
      add_slot_area_with_huge_pages({start, obstacle.start - start}, image_size);
    // An obstacle that reaches past the region (or past 2^64, which a
    // memmap= size can ask for) leaves nothing behind it.
    uint64_t after = obstacle.start + obstacle.size;
    if (after < obstacle.start || after >= end) return;
    start = after;
  }
}

bool scan_region_in_fixed_ranges(mem_vector region, uint64_t minimum, uint64_t image_size) {
  if (fixed_range_count == 0) {
    scan_region_for_slots(region.start, region.size, minimum, image_size);
    return slot_area_count >= MAX_SLOT_AREAS;
  }
  uint64_t region_end = region.start + region.size;
  for (int i = 0; i < fixed_range_count; i++) {
    const mem_vector &f = fixed_memory_ranges[i];
    if (!overlaps(region.start, region_end, f)) continue;
    uint64_t f_end = f.start + f.size;
    uint64_t s = region.start < f.start ? f.start : region.start > f_end ? f_end : region.start;
    uint64_t e = region_end < f.start ? f.start : region_end > f_end ? f_end : region_end;
    scan_region_for_slots(s, e - s, minimum, image_size);
    if (slot_area_count >= MAX_SLOT_AREAS) return true;
  }
  return false;
}

uint64_t virtual_offset_for(uint64_t random, uint64_t output_size, const kaslr_limits &limits) {
  uint64_t slots =
      output_size > limits.virtual_span ? 1 : (limits.virtual_span - output_size) / KASLR_ALIGN + 1;
  return random % slots * KASLR_ALIGN + limits.link_base;
}

void randomise_load_location(uint64_t input, uint64_t, uint64_t *output, uint64_t output_size,
                             uint64_t *virtual_offset, bool honour_soft_reserve) {
  if (find_option_flag("nokaslr") != 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_params *bp = boot_params_pointer;
  bp->hdr.loadflags |= KASLR_FLAG;
  memory_limit = five_level_paging ? 1ull << 52 : 1ull << 46;

  avoid_ranges[0] = {input, *output + bp->hdr.init_size - input};
  avoid_ranges[1] = {boot_params_join(bp->hdr.ramdisk_image, bp->ext_ramdisk_image),
                     boot_params_join(bp->hdr.ramdisk_size, bp->ext_ramdisk_size)};
  uint64_t cmdline = command_line_address();
  const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline));
  if (cmdline) avoid_ranges[2] = {cmdline, strnlen(text, KASLR_CMDLINE_MAX) + 1};
  avoid_ranges[3] = {reinterpret_cast<uint64_t>(bp), sizeof(boot_params)};
  if (cmdline) take_memory_options(text);

  fixed_range_count = count_fixed_memory_ranges();
  uint64_t minimum =
      align_up(*output < 512 * 0x100000ull ? *output : 512 * 0x100000ull, KASLR_ALIGN);

  if (minimum + output_size > memory_limit || memmap_overflow) {
    print_warning("Physical KASLR disabled: no suitable memory region!");
  } else {
    if (efi_map_present(bp) && efi_map_in_reach(bp))
      scan_efi_map(bp, minimum, output_size, honour_soft_reserve);
    else
      scan_e820(bp, minimum, output_size);
    uint64_t address = pick_slot();
    bool rejected = address < minimum || address + output_size > memory_limit;
    if (rejected) print_warning("Invalid physical address chosen!\n");
    if (rejected || address == 0)
      print_warning("Physical KASLR disabled: no suitable memory region!");
    else
      *output = address;
  }
  *virtual_offset =
      virtual_offset_for(boot_random_value("Virtual"), output_size, kaslr_image_limits);
}

void reset_placement_state() {
  memset(slot_areas, 0, sizeof slot_areas);
  slot_area_count = 0;
  slot_total = 0;
  memset(avoid_ranges, 0, sizeof avoid_ranges);
  memory_limit = 0;
  memmap_region_count = 0;
  memmap_overflow = false;
  huge_1g_selected = false;
  huge_1g_pages_to_keep = 0;
  memset(fixed_memory_ranges, 0, sizeof fixed_memory_ranges);
  fixed_range_count = 0;
}
