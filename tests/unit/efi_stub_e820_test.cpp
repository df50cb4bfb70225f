// The final memory map to e820 conversion (the firmware is gone by then, so
// it runs on plain memory) and the random slot choice against a brute-force
// model of the same rule.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel-image/efi-stub/exit.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/random.h"

namespace {

// Lists of Desc become firmware-style maps in plain byte vectors, which then feed the e820
// conversion or the slot chooser. For e820, run_e820 points a zeroed boot_params at the bytes,
// runs the conversion and returns an E820Run, whose entries() joins the table in the block with
// the chained extension. For slots, SlotMap puts the same bytes behind a snapshot header, and
// choose_slot is held against brute_force or against numbers worked out by hand. The option flag
// read by the conversion is a global, so run_e820 sets it before the call and clears it
// afterwards.
struct Desc {
  uint32_t type;
  uint64_t start, pages, attribute;
};

// Descriptors laid out with a firmware-style stride larger than the struct.
struct Map {
  // Descriptor i starts at byte 48 * i while the UEFI structure takes 40 bytes, so a walker that
  // steps by sizeof misreads everything from the second descriptor on.
  static constexpr uint64_t kStride = 48;
  std::vector<uint8_t> bytes;
  // The eight spare bytes keep the buffer non-empty for an empty list and make it longer than the
  // map, so buffer size and map size differ in SlotMap.
  explicit Map(const std::vector<Desc> &ds) : bytes(ds.size() * kStride + 8) {
    for (size_t i = 0; i < ds.size(); i++) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = ds[i].type;
      d.PhysicalStart = ds[i].start;
      d.NumberOfPages = ds[i].pages;
      d.Attribute = ds[i].attribute;
      memcpy(bytes.data() + i * kStride, &d, sizeof d);
    }
  }
};

// ext owns the memory that the setup_data chain in bp may point to by address. Returning a run by
// value keeps that link valid, because a moved vector keeps its buffer; a copied run would still
// point into the ext of its source.
struct E820Run {
  boot_params bp{};
  std::vector<uint8_t> ext;
  EFI_STATUS status;
  std::vector<e820_entry> entries() const {
    std::vector<e820_entry> v(bp.e820_table, bp.e820_table + bp.e820_entries);
    // Zero means that no chain exists, so the entries in the block are the whole table.
    if (bp.hdr.setup_data) {
      setup_data *rec;
      // The conversion links its extension at the end of the chain, so the last record is the one
      // that holds the further entries.
      EXPECT_TRUE(setup_data_last(&bp, SETUP_DATA_CANONICAL_LIMIT, &rec));
      auto *extra = reinterpret_cast<const e820_entry *>(rec->data);
      // len counts bytes, not entries: 40 bytes at 20 per entry give two more ranges.
      v.insert(v.end(), extra, extra + rec->len / sizeof(e820_entry));
    }
    return v;
  }
};

// A negative ext_entries passes a null extension of size 0; zero or more passes a record with room
// for that many entries. soft = true lets the conversion honour the soft-reservation attribute.
E820Run run_e820(const std::vector<Desc> &ds, int64_t ext_entries = -1, bool soft = true) {
  E820Run r;
  stub_flag_nosoftreserve = !soft;
  Map m(ds);
  static std::vector<uint8_t> keep;  // the map must outlive the call only
  keep = m.bytes;
  uint64_t at = reinterpret_cast<uintptr_t>(keep.data());
  // The block stores the map's address as two 32-bit halves, and a heap address on a 64-bit host
  // needs both.
  r.bp.efi_info.efi_memmap = uint32_t(at);
  r.bp.efi_info.efi_memmap_hi = uint32_t(at >> 32);
  r.bp.efi_info.efi_memdesc_size = Map::kStride;
  r.bp.efi_info.efi_memmap_size = uint32_t(ds.size() * Map::kStride);
  setup_data *ext = nullptr;
  uint64_t ext_size = 0;
  if (ext_entries >= 0) {
    // A 16-byte record header is followed by 20 bytes per entry, so room for two entries is 56
    // bytes.
    ext_size = 16 + ext_entries * 20;
    // The 0xCC filling shows up in any header field that the conversion fails to write; zeros
    // could pass for a proper end of chain.
    r.ext.assign(ext_size, 0xCC);
    ext = reinterpret_cast<setup_data *>(r.ext.data());
  }
  r.status = convert_memory_map_to_e820(&r.bp, ext, ext_size);
  // The flag would otherwise leak into the next test in this process.
  stub_flag_nosoftreserve = 0;
  return r;
}

constexpr uint64_t P = 4096;

TEST(E820, TypesAndMergesFollowTheFirmwareOrder) {
  auto r = run_e820({
      {EfiConventionalMemory, 0x0, 16, 0},
      {EfiConventionalMemory, 16 * P, 16, 0},  // merges
      {EfiBootServicesData, 32 * P, 1, 0},     // type 1 too: merges
      {EfiLoaderCode, 33 * P, 1, 0},           // merges
      {EfiACPIReclaimMemory, 34 * P, 2, 0},
      {EfiACPIMemoryNVS, 36 * P, 2, 0},
      {EfiRuntimeServicesData, 38 * P, 1, 0},
      {EfiMemoryMappedIO, 39 * P, 1, 0},  // both reserved: merge
      {0x70000000, 40 * P, 4, 0},         // OS-defined type: gap
      {EfiConventionalMemory, 44 * P, 4, 0},
      {EfiUnusableMemory, 48 * P, 1, 0},
      {EfiPersistentMemory, 49 * P, 1, 0},
      {EfiConventionalMemory, 100 * P, 1, 0},
      {EfiConventionalMemory, 50 * P, 50, 0},    // adjacent but out of order
      {EfiConventionalMemory, 101 * P, 1, 0},    // follows the last written only
      {EfiUnacceptedMemoryType, 102 * P, 2, 0},  // becomes ordinary memory
  });
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // Rows are address, size, type. The first four descriptors cover pages 0 to 33 and fuse into one
  // row. Page 101 adjoins the row at page 100, but the last row written ends at page 100, so a new
  // row opens, which the unaccepted pages 102 and 103 then extend to three pages.
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> want = {
      {0, 34 * P, 1},      {34 * P, 2 * P, 3},  {36 * P, 2 * P, 4}, {38 * P, 2 * P, 2},
      {44 * P, 4 * P, 1},  {48 * P, P, 5},      {49 * P, P, 7},     {100 * P, P, 1},
      {50 * P, 50 * P, 1}, {101 * P, 3 * P, 1},
  };
  auto got = r.entries();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // The casts compare copies, because EXPECT_EQ takes references and those cannot bind to
    // members of a packed structure.
    EXPECT_EQ(uint64_t(got[i].addr), std::get<0>(want[i])) << i;
    EXPECT_EQ(uint64_t(got[i].size), std::get<1>(want[i])) << i;
    EXPECT_EQ(uint64_t(got[i].type), std::get<2>(want[i])) << i;
  }
  // Ten entries fit in the block, so nothing may be linked into the chain.
  EXPECT_EQ(uint64_t(r.bp.hdr.setup_data), 0u);
}

TEST(E820, SoftReservedMemoryStaysApartUnlessTheOptionSaysOtherwise) {
  std::vector<Desc> ds = {
      {EfiConventionalMemory, 0, 4, EFI_MEMORY_SP},
      {EfiConventionalMemory, 4 * P, 4, 0},
      {EfiUnacceptedMemoryType, 8 * P, 4, EFI_MEMORY_SP},  // no soft-reservation test
  };
  // The first range keeps its own type. The third has the same attribute but counts as ordinary
  // memory, so it joins the second: 4 + 4 = 8 pages.
  auto honoured = run_e820(ds).entries();
  ASSERT_EQ(honoured.size(), 2u);
  EXPECT_EQ(uint64_t(honoured[0].type), e820_soft_reserved);
  EXPECT_EQ(uint64_t(honoured[1].type), 1u);
  EXPECT_EQ(uint64_t(honoured[1].size), 8 * P);
  // With the option set, all three ranges are type 1 and adjacent, which leaves one entry of 12
  // pages.
  auto ignored = run_e820(ds, -1, false).entries();
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(uint64_t(ignored[0].size), 12 * P);
}

// n separate ranges (gaps between them), all conventional.
std::vector<Desc> separate(size_t n) {
  std::vector<Desc> ds;
  // Range i takes page 2i and leaves page 2i + 1 as a hole, so no two ranges touch and n
  // descriptors need n entries.
  for (size_t i = 0; i < n; i++) ds.push_back({EfiConventionalMemory, i * 2 * P, 1, 0});
  return ds;
}

TEST(E820, EntriesBeyond128GoIntoTheExtensionAtTheEndOfTheChain) {
  auto exact = run_e820(separate(128), 32);
  EXPECT_EQ(exact.status, EFI_SUCCESS);
  EXPECT_EQ(exact.bp.e820_entries, 128);
  EXPECT_EQ(uint64_t(exact.bp.hdr.setup_data), 0u);  // allocated, not needed, not linked

  // 129 entries after a record a loader left in the chain.
  std::vector<uint8_t> loader(32, 0);
  // All zeros makes this a record with no successor and no data, which is a complete chain of one.
  auto *first = reinterpret_cast<setup_data *>(loader.data());
  // Repeats the steps of run_e820 because the loader's record has to be in the chain before the
  // conversion runs. The run comes in by reference, so the extension's address stays the one that
  // was linked.
  auto after_loader = [&](E820Run &r) {
    auto ds = separate(129);
    Map m(ds);
    uint64_t at = reinterpret_cast<uintptr_t>(m.bytes.data());
    r.bp.efi_info.efi_memmap = uint32_t(at);
    r.bp.efi_info.efi_memmap_hi = uint32_t(at >> 32);
    r.bp.efi_info.efi_memdesc_size = Map::kStride;
    r.bp.efi_info.efi_memmap_size = uint32_t(ds.size() * Map::kStride);
    r.bp.hdr.setup_data = reinterpret_cast<uintptr_t>(first);
    r.ext.assign(16 + 33 * 20, 0xCC);
    r.status = convert_memory_map_to_e820(&r.bp, reinterpret_cast<setup_data *>(r.ext.data()),
                                          r.ext.size());
  };
  E820Run r;
  after_loader(r);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bp.e820_entries, 128);
  ASSERT_EQ(uint64_t(first->next), reinterpret_cast<uintptr_t>(r.ext.data()));
  auto *ext = reinterpret_cast<setup_data *>(r.ext.data());
  EXPECT_EQ(uint32_t(ext->type), SETUP_E820_EXT);
  // len covers the one entry written, not the room for 33 that was offered.
  EXPECT_EQ(uint32_t(ext->len), 20u);
  EXPECT_EQ(uint64_t(ext->next), 0u);
  auto *extra = reinterpret_cast<e820_entry *>(ext->data);
  // Range number 128, the first one past the block's table, starts at page 256.
  EXPECT_EQ(uint64_t(extra[0].addr), 128 * 2 * P);
  EXPECT_EQ(uint64_t(extra[0].type), 1u);

  // The loader's record names itself: the chain takes no extension and the
  // block keeps its 128 entries.
  first->next = reinterpret_cast<uintptr_t>(first);
  E820Run looped;
  after_loader(looped);
  EXPECT_EQ(looped.status, EFI_SUCCESS);
  EXPECT_EQ(looped.bp.e820_entries, 128);
  EXPECT_EQ(uint64_t(first->next), reinterpret_cast<uintptr_t>(first));
}

TEST(E820, RoomIsCheckedForEveryDescriptorStillToCome) {
  // 130 separate ranges: at the 129th, two descriptors remain.
  EXPECT_EQ(run_e820(separate(130), -1).status, EFI_BUFFER_TOO_SMALL);  // no extension
  // Room for one entry is refused although the 129th range would fit, since the check counts the
  // descriptors left, not the entry at hand.
  EXPECT_EQ(run_e820(separate(130), 1).status, EFI_BUFFER_TOO_SMALL);
  auto ok = run_e820(separate(130), 2);
  EXPECT_EQ(ok.status, EFI_SUCCESS);
  EXPECT_EQ(ok.entries().size(), 130u);
  // Merging behind the switch: the 129th entry grows, nothing more is needed.
  auto ds = separate(129);
  // Range 128 covers page 256, so a range starting at page 257 continues it: 1 + 3 = 4 pages in a
  // single entry. Room for two is still passed, as two descriptors remain when the table is full.
  ds.push_back({EfiConventionalMemory, 128 * 2 * P + P, 3, 0});
  auto merged = run_e820(ds, 2);
  ASSERT_EQ(merged.status, EFI_SUCCESS);
  ASSERT_EQ(merged.entries().size(), 129u);
  EXPECT_EQ(uint64_t(merged.entries()[128].size), 4 * P);
}

// ---- the slot choice ------------------------------------------------------

struct SlotMap {
  // map points into bytes, so a SlotMap must stay where it was built; a copy would still refer to
  // the first one's buffer.
  std::vector<uint8_t> bytes;
  memory_map_snapshot *map;
  explicit SlotMap(const std::vector<Desc> &ds) {
    Map m(ds);
    bytes.resize(sizeof(memory_map_snapshot) + m.bytes.size());
    map = reinterpret_cast<memory_map_snapshot *>(bytes.data());
    map->map_size = ds.size() * Map::kStride;
    map->buffer_size = m.bytes.size();
    map->desc_size = Map::kStride;
    memcpy(map->descriptors, m.bytes.data(), m.bytes.size());
  }
};

// Every aligned address, descriptor by descriptor, that the rule allows.
std::vector<uint64_t> brute_force(const std::vector<Desc> &ds, uint64_t size, uint64_t align,
                                  uint64_t min, uint64_t max) {
  // The first pass asks whether a more-reliable region can hold at least one slot within the
  // limits. If so, the second pass drops the other regions; a reliable region that is too small
  // changes nothing.
  bool reliable = false;
  for (const auto &d : ds)
    if (d.type == EfiConventionalMemory && (d.attribute & EFI_MEMORY_MORE_RELIABLE) &&
        !(d.attribute & (EFI_MEMORY_SP | EFI_MEMORY_HOT_PLUGGABLE)))
      for (uint64_t a = 0; a + size <= d.start + d.pages * P; a += align)
        if (a >= d.start && a >= min && a + size - 1 <= max) reliable = true;
  // Descriptors may overlap, and an address that fits in two of them is listed twice, so the total
  // counts slots per descriptor and not distinct addresses.
  std::vector<uint64_t> slots;
  for (const auto &d : ds) {
    if (d.type != EfiConventionalMemory ||
        (d.attribute & (EFI_MEMORY_SP | EFI_MEMORY_HOT_PLUGGABLE)))
      continue;
    if (reliable && !(d.attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    // For a region of pages 1 to 4, a size of two pages and an alignment of two pages, page 0 lies
    // before the start, page 2 fits and page 4 would end past the region: one slot.
    for (uint64_t a = 0; a + size <= d.start + d.pages * P; a += align)
      if (a >= d.start && a >= min && a + size - 1 <= max) slots.push_back(a);
  }
  return slots;
}

TEST(SlotChoice, AgreesWithABruteForceModel) {
  // The fixed seed gives the same 300 maps in each run, so a reported round can be reproduced.
  std::mt19937_64 rng(7);
  const uint32_t types[] = {EfiConventionalMemory, EfiConventionalMemory, EfiBootServicesData,
                            EfiLoaderData};
  const uint64_t attrs[] = {
      0, 0, 0, EFI_MEMORY_SP, EFI_MEMORY_HOT_PLUGGABLE, EFI_MEMORY_MORE_RELIABLE};
  for (int round = 0; round < 300; round++) {
    std::vector<Desc> ds;
    size_t n = 1 + rng() % 8;
    for (size_t i = 0; i < n; i++)
      ds.push_back({types[rng() % 4], (rng() % 256) * P, rng() % 64, attrs[rng() % 6]});
    uint64_t align = P << (rng() % 4), size = (1 + rng() % 12) * P;
    // max is the last byte allowed, hence the P - 1. It may fall below min, which gives rounds
    // without any slot.
    uint64_t min = (rng() % 64) * P, max = rng() % 2 ? ~0ull : (rng() % 320) * P + P - 1;
    auto want = brute_force(ds, size, align, min, max);
    for (uint32_t random : {0u, 1u, 0x40000000u, 0x9E3779B9u, 0xFFFFFFFFu}) {
      // A fresh snapshot per value keeps whatever one call may leave in the map away from the
      // next.
      SlotMap m(ds);
      slot_choice c = choose_slot(m.map, size, align, random, min, max, true);
      SCOPED_TRACE(round);
      ASSERT_EQ(c.total, want.size());
      ASSERT_EQ(c.found, !want.empty());
      if (want.empty()) continue;
      // Scales the 32-bit value to an index below the total: with 10 slots, 0x40000000 gives 2 and
      // 0xFFFFFFFF gives 9. The index follows descriptor order, so the model has to list slots in
      // that order too.
      uint64_t target = (uint64_t)(((unsigned __int128)want.size() * random) >> 32);
      EXPECT_EQ(c.address, want[target]);
    }
  }
}

TEST(SlotChoice, ArithmeticDoesNotWrapAtTheTopOfTheAddressSpace) {
  const uint64_t M2 = 0x200000;
  // Ends exactly at 2^64: first = top - 8 MiB, last aligned start = top - 2 MiB.
  std::vector<Desc> top = {{EfiConventionalMemory, 0 - 4 * M2, 4 * M2 / P, 0}};
  SlotMap a(top);
  // The highest random value picks index 3 of 4, which is 6 MiB into the region and 2 MiB below
  // the top.
  slot_choice c = choose_slot(a.map, M2, M2, 0xFFFFFFFF, M2, ~0ull, true);
  EXPECT_EQ(c.total, 4u);
  EXPECT_EQ(c.address, 0 - M2);
  // Claims to run past 2^64: clipped, not wrapped into a huge count.
  std::vector<Desc> past = {{EfiConventionalMemory, 0 - 4 * M2, 1ull << 40, 0}};
  // 2^40 pages are 2^52 bytes, far more than the 8 MiB left below 2^64, so the end computed
  // without clipping wraps round.
  SlotMap b(past);
  EXPECT_EQ(choose_slot(b.map, M2, M2, 0, M2, ~0ull, true).total, 4u);
  // A start so high that aligning it up passes 2^64 has no slot.
  std::vector<Desc> high = {{EfiConventionalMemory, 0 - P, 1, 0}};
  // Rounding 2^64 - 4096 up to 2 MiB gives 2^64, which is 0 in 64 bits and would look like a valid
  // low address.
  SlotMap h(high);
  EXPECT_EQ(choose_slot(h.map, P, M2, 0, M2, ~0ull, true).total, 0u);
  // 2^33 slots of 4 KiB: the last random value still lands in range.
  std::vector<Desc> big = {{EfiConventionalMemory, 0, 1ull << 33, 0}};
  SlotMap g(big);
  // The minimum of one page rules out page 0, hence 2^33 - 1 slots. Times a value near 2^32 that
  // is almost 2^65, so the scaling needs more than 64 bits.
  slot_choice last = choose_slot(g.map, P, P, 0xFFFFFFFF, P, ~0ull, true);
  EXPECT_EQ(last.total, (1ull << 33) - 1);
  EXPECT_GT(last.address, (1ull << 45) - 16 * P);
  // Half of the slots is index 2^32 - 1, and counting from page 1 that is address 2^44.
  slot_choice half = choose_slot(g.map, P, P, 0x80000000, P, ~0ull, true);
  EXPECT_NEAR(double(half.address), double(1ull << 44), double(4 * P));
}

TEST(SlotChoice, SizeAndLimitsExcludeRegions) {
  const uint64_t M2 = 0x200000;
  std::vector<Desc> ds = {
      {EfiConventionalMemory, 0x100000, (4 * M2) / P, 0},    // below min except the top
      {EfiConventionalMemory, 0x10000000, (M2 - P) / P, 0},  // smaller than the size
      {EfiConventionalMemory, 0x20000000, (8 * M2) / P, 0},
  };
  SlotMap m(ds);
  // The first region ends at 9 MiB, below the 16 MiB minimum, and the second is one page short of
  // the size. Only the third counts, with eight 2 MiB slots in its 16 MiB.
  slot_choice first = choose_slot(m.map, M2, M2, 0, 0x1000000, ~0ull, true);
  EXPECT_EQ(first.address, 0x20000000u);
  EXPECT_EQ(first.total, 8u);
  SlotMap n(ds);
  // The cap leaves 8 MiB of the third region. A 4 MiB image can start 0, 2 or 4 MiB into it, and
  // the highest random value takes the last of these.
  slot_choice capped =
      choose_slot(n.map, 2 * M2, M2, 0xFFFFFFFF, 0x1000000, 0x20000000 + 4 * M2 - 1, true);
  EXPECT_EQ(capped.total, 3u);
  EXPECT_EQ(capped.address, 0x20000000u + 2 * M2);
}

}  // namespace
