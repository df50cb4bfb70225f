// The placement's command-line scan (mem, memmap, hugepages) on any text, over
// a fixed e820 map. Beyond not crashing: the heap block is released, and the
// chosen physical and virtual addresses are aligned, in RAM, below the memory
// limit and clear of every range the options asked to avoid.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kernel-image/boot-protocol/kaslr.h"
#include "kernel-image/common/boot-console.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/unpack.h"

port_io_ops port_io_table;
uint8_t five_level_paging;
extern "C" uint64_t physical_address_limit = SETUP_DATA_CANONICAL_LIMIT;
const kaslr_limits kaslr_image_limits = {0x1000000, 0x3F000000};

namespace {
// Blocks handed out by heap_alloc less those given back; zeroed before each run and checked to be
// zero after it.
int live_blocks;
uint64_t random_word;
// Highest leaf is 1; its ECX bit 30 announces RDRAND and EDX bit 4 the TSC, matching the fakes
// below.
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t) {
  if (leaf == 0) return {1, 0, 0, 0};
  if (leaf == 1) return {0x306a9, 0, 1u << 30, 1u << 4};
  return {};
}
bool fake_fpu() { return true; }
bool fake_rdrand(uint64_t *v) {
  // A linear congruential step modulo 2^64, so one input always yields the same sequence and a
  // failure can be replayed.
  random_word = random_word * 6364136223846793005ull + 1442695040888963407ull;
  *v = random_word;
  return true;
}
uint64_t fake_rdtsc() { return 0; }
}  // namespace

extern "C" void print_warning(const char *) {}
extern "C" void print_out_of_reach(const char *, uint64_t, uint64_t, const char *) {}
// Any option text that drives the placement into a fatal error counts as a finding.
extern "C" void fatal_error(const char *) { abort(); }
extern "C" uint8_t port_in_byte(uint16_t) { return 0xFF; }
extern "C" void port_out_byte(uint8_t, uint16_t) {}
extern "C" int count_fixed_memory_ranges() { return 0; }
extern "C" void *heap_alloc(int32_t size) {
  // A refused request is not counted, as there is no block to release.
  if (size < 0) return nullptr;
  live_blocks++;
  return malloc(size ? size : 1);
}
extern "C" void heap_release(void *block) {
  live_blocks--;
  free(block);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, OUT = 0x4400000;
  static const e820_entry map[] = {{0, 640 * 1024, AddressRangeMemory},
                                   {MiB, 3 * GiB - MiB, AddressRangeMemory},
                                   {3 * GiB, GiB, AddressRangeReserved},
                                   {4 * GiB, 8 * GiB, AddressRangeMemory}};
  std::string cmdline(reinterpret_cast<const char *>(data), size > 4096 ? 4096 : size);
  static boot_params bp;
  memset(&bp, 0, sizeof bp);
  for (const e820_entry &e : map) bp.e820_table[bp.e820_entries++] = e;
  // The address is split into low and high halves, so cmdline must stay alive and unchanged until
  // the placement returns.
  uint64_t a = reinterpret_cast<uint64_t>(cmdline.c_str());
  bp.hdr.cmd_line_ptr = static_cast<uint32_t>(a);
  bp.ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
  boot_params_pointer = &bp;
  boot_cpu_ops = {fake_cpuid, fake_fpu, fake_rdrand, fake_rdtsc};
  cpu_features = {};
  // Seeding from the input's length and bytes makes the random choices part of what the fuzzer
  // explores.
  random_word = size;
  for (size_t i = 0; i < size; i++) random_word = random_word * 31 + data[i];
  // Inputs share one process, so state left by the previous one must go first.
  reset_placement_state();
  live_blocks = 0;

  uint64_t output = 16 * MiB, virt = 16 * MiB;
  randomise_load_location(output, 0x1000, &output, OUT, &virt, true);

  if (live_blocks != 0) abort();
  if (memmap_region_count < 0 || memmap_region_count > MAX_MEMMAP_REGIONS) abort();
  if (memory_limit > (1ull << 46)) abort();
  // 0x3BC00000 is 1 GiB less OUT: an image at the highest address ends exactly at 1 GiB.
  if (virt % (2 * MiB) || virt < 16 * MiB || virt > 0x3BC00000) abort();
  // An output still at 16 MiB counts as not moved, and the physical checks are skipped.
  if (output != 16 * MiB) {
    if (output % (2 * MiB) || output + OUT > memory_limit) abort();
    bool in_ram = false;
    // The whole image must fit in one RAM entry: 0xBBC00000 + OUT is 3 GiB and passes, 2 MiB
    // higher fails.
    for (const e820_entry &e : map)
      in_ram |= e.type == AddressRangeMemory && e.addr <= output && output + OUT <= e.addr + e.size;
    if (!in_ram) abort();
    // Ranges are half-open, so one ending exactly at output is no overlap; empty slots are
    // skipped.
    for (const mem_vector &r : avoid_ranges)
      if (r.size && r.start < output + OUT && r.start + r.size > output) abort();
  }
  return 0;
}
