// The unpacker on packed fixtures: a small ELF kernel proper with LOAD and
// non-LOAD headers and two relocation lists, compressed by the zstd command
// exactly as the payload tool does (one frame, checksum, no content size).
// Damaged payloads, damaged images and the relocation bounds are built from
// the same fixture; and the boot heap's rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kernel-image/common/cpu-features.h"
#include "kernel-image/common/unpack.h"
#include "tests/unit/decompressor_load_model.h"
#include "tests/unit/decompressor_support.h"

namespace {

constexpr uint64_t LINK_BASE = 0x1000000;
constexpr uint64_t BIAS = 0x7F000000;
constexpr uint64_t SPAN = 0x2800;
constexpr uint64_t TWO_MIB = 0x200000;
constexpr uint64_t ENTRY = LINK_BASE + 0x140;

// Sites inside the loaded segment (offsets from the output's start).
constexpr uint64_t SITE32 = 0x20, SITE32B = 0x24, SITE64 = 0x40;
constexpr uint32_t VALUE32 = 0x81000123u, VALUE32B = 0xFFFFFFF0u;
constexpr uint64_t VALUE64 = 0xFFFFFFFF81000456ull;

int32_t word_for(uint64_t site_offset) {  // low 32 bits of the link-time address
  return static_cast<int32_t>(static_cast<uint32_t>(0x81000000u + site_offset));
}

template <typename T>
void put(std::vector<uint8_t> &v, size_t at, T value) {
  if (v.size() < at + sizeof value) v.resize(at + sizeof value);
  std::memcpy(v.data() + at, &value, sizeof value);
}

template <typename T>
T get(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct phdr {
  uint32_t type;
  uint64_t offset, paddr, filesz, align;
  uint64_t memsz = 0;  // 0: the same as filesz
};

struct image_shape {
  std::vector<phdr> phdrs = {
      {4, 0x0, 0, 0x10, 0x4},                   // PT_NOTE, any alignment
      {1, 0x1000, LINK_BASE, 0x1000, TWO_MIB},  // the kernel's one LOAD
  };
  std::vector<int32_t> rel32 = {word_for(SITE32), word_for(SITE32B)};
  std::vector<int32_t> rel64 = {word_for(SITE64)};
  uint64_t entry = ENTRY;
  bool elf = true;
};

// The ELF header fields the unpacker reads and the program headers after it.
void put_headers(std::vector<uint8_t> &img, const std::vector<phdr> &phdrs,
                 uint64_t entry = ENTRY) {
  put<uint64_t>(img, 0x18, entry);
  put<uint64_t>(img, 0x20, 64);
  put<uint16_t>(img, 0x38, static_cast<uint16_t>(phdrs.size()));
  for (size_t i = 0; i < phdrs.size(); i++) {
    size_t at = 64 + 56 * i;
    put<uint32_t>(img, at, phdrs[i].type);
    put<uint64_t>(img, at + 0x08, phdrs[i].offset);
    put<uint64_t>(img, at + 0x18, phdrs[i].paddr);
    put<uint64_t>(img, at + 0x20, phdrs[i].filesz);
    put<uint64_t>(img, at + 0x28, phdrs[i].memsz ? phdrs[i].memsz : phdrs[i].filesz);
    put<uint64_t>(img, at + 0x30, phdrs[i].align);
  }
}

// Appends the relocation lists, read backwards from the image's last word:
// the 32-bit list, 0, the 64-bit list, 0. Each list is given in reading order.
void append_lists(std::vector<uint8_t> &img, const std::vector<int32_t> &rel32,
                  const std::vector<int32_t> &rel64) {
  std::vector<int32_t> table = {0};
  table.insert(table.end(), rel64.rbegin(), rel64.rend());
  table.push_back(0);
  table.insert(table.end(), rel32.rbegin(), rel32.rend());
  for (int32_t w : table) put<int32_t>(img, img.size(), w);
}

// The decompressed image: ELF header, program headers, the segment's bytes
// at file offset 0x1000, padding to 0x3000, then the relocation lists.
std::vector<uint8_t> build_image(const image_shape &shape) {
  std::vector<uint8_t> img(0x3000, 0);
  if (shape.elf)
    std::memcpy(img.data(),
                "\x7f"
                "ELF\x02\x01\x01",
                7);
  put_headers(img, shape.phdrs, shape.entry);
  for (size_t i = 0; i < 0x1000; i++) img[0x1000 + i] = static_cast<uint8_t>(i * 13 + 5);
  put<uint32_t>(img, 0x1000 + SITE32, VALUE32);
  put<uint32_t>(img, 0x1000 + SITE32B, VALUE32B);
  put<uint64_t>(img, 0x1000 + SITE64, VALUE64);
  append_lists(img, shape.rel32, shape.rel64);
  return img;
}

// zstd -19 with a content checksum and without a content-size field, plus
// the u32 size trailer: the payload as the image carries it.
std::vector<uint8_t> pack(const std::vector<uint8_t> &image) {
  char in[] = "/tmp/unpack-fixture-XXXXXX";
  int fd = mkstemp(in);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  close(fd);
  std::string out = std::string(in) + ".zst";
  std::string cmd =
      "zstd -q -f -19 --check --no-content-size '" + std::string(in) + "' -o '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> payload((std::istreambuf_iterator<char>(f)), {});
  std::remove(in);
  std::remove(out.c_str());
  put<uint32_t>(payload, payload.size(), static_cast<uint32_t>(image.size()));
  return payload;
}

std::vector<std::string> messages;
void record_message(const char *m) { messages.push_back(m); }

// The processor the feature record is read from: leaves up to 7, with BMI1
// and BMI2 in leaf 7 EBX when `cpu_bmi` says so; the leaves asked are kept.
bool cpu_bmi;
std::vector<uint32_t> cpuid_leaves;
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t) {
  cpuid_leaves.push_back(leaf);
  if (leaf == 0) return {7, 0, 0, 0};
  if (leaf == 7) return {0, cpu_bmi ? (1u << 3 | 1u << 8) : 0, 0, 0};
  return {};
}
bool fake_fpu() { return true; }

class Unpacker : public ::testing::Test {
 protected:
  console_recorder console;  // catches halts, records their text
  uint8_t *output = nullptr;
  std::vector<uint8_t> payload, image;
  kernel_image_layout layout{};

  void SetUp() override {
    output = static_cast<uint8_t *>(std::aligned_alloc(TWO_MIB, TWO_MIB));
    boot_cpu_ops = {fake_cpuid, fake_fpu, nullptr, nullptr};
    cpu_bmi = false;
    reset();
  }
  // A fresh boot: heap unset, feature record not loaded, output filled with
  // junk, nothing recorded.
  void reset() {
    messages.clear();
    console.writes.clear();
    heap_start = heap_end = heap_cursor = 0;
    heap_live_count = 0;
    cpu_features = {};
    cpuid_leaves.clear();
    std::memset(output, 0xEE, TWO_MIB);
  }
  void TearDown() override {
    std::free(output);
    boot_cpu_ops = {};
    cpu_features = {};
  }

  void use(const image_shape &shape) { use_image(build_image(shape)); }
  void use_image(std::vector<uint8_t> img) {
    image = std::move(img);
    payload = pack(image);
    layout = kernel_image_layout{payload.data(), payload.size(), image.size(), 0x3000,
                                 LINK_BASE,      SPAN,           BIAS};
  }
  uint64_t out() const { return reinterpret_cast<uint64_t>(output); }
  uint64_t unpack(uint64_t virtual_offset) {
    return unpack_kernel_image_with(layout, out(), virtual_offset, record_message);
  }
  // The halt's message, without the console's framing.
  std::string halt_message() const {
    std::string s = console.serial();
    const std::string head = "\r\n\r\n", tail = "\r\n\r\n -- System halted";
    if (s.size() < head.size() + tail.size()) return "<" + s + ">";
    return s.substr(head.size(), s.size() - head.size() - tail.size());
  }
};

TEST_F(Unpacker, LoadsSegmentsRelocatesAndReturnsTheEntryOffset) {
  use(image_shape{});
  uint64_t delta = 3 * TWO_MIB;
  EXPECT_EQ(unpack(LINK_BASE + delta), ENTRY - LINK_BASE);
  EXPECT_TRUE(messages.empty());
  // The LOAD segment now starts the buffer; its sites carry the delta.
  std::vector<uint8_t> want(image.begin() + 0x1000, image.begin() + 0x2000);
  put<uint32_t>(want, SITE32, static_cast<uint32_t>(VALUE32 + delta));
  put<uint32_t>(want, SITE32B, static_cast<uint32_t>(VALUE32B + delta));  // wraps mod 2^32
  put<uint64_t>(want, SITE64, VALUE64 + delta);
  EXPECT_EQ(0, std::memcmp(output, want.data(), want.size()));
  // The heap is as it was: both blocks released.
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_cursor, heap_start);
  EXPECT_EQ(heap_start, reinterpret_cast<uint64_t>(boot_heap));
  EXPECT_EQ(heap_end, heap_start + BOOT_HEAP_SIZE);
}

// zstd takes its BMI2 choice from the feature record, detected through the
// image's CPUID reader when the context is made (the one CPUID that a
// confidential guest's exception handlers serve); both choices decode alike.
TEST_F(Unpacker, ZstdAsksTheFeatureRecordWhetherToUseBmi2) {
  use(image_shape{});
  const std::vector<uint8_t> segment(image.begin() + 0x1000, image.begin() + 0x2000);
  for (bool bmi : {false, true}) {
    SCOPED_TRACE(bmi ? "BMI1 and BMI2" : "neither");
    if (bmi && !(__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))) {
      GTEST_LOG_(INFO) << "this processor has no BMI2: its loops are not run";
      continue;
    }
    reset();
    cpu_bmi = bmi;
    EXPECT_EQ(unpack(LINK_BASE), ENTRY - LINK_BASE);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(0, std::memcmp(output, segment.data(), segment.size()));
    ASSERT_TRUE(cpu_features.loaded);
    EXPECT_EQ(cpu_has_feature(X86_FEATURE_BMI1), bmi);
    EXPECT_EQ(cpu_has_feature(X86_FEATURE_BMI2), bmi);
    EXPECT_EQ(std::count(cpuid_leaves.begin(), cpuid_leaves.end(), 7u), 1);
  }
}

TEST_F(Unpacker, LinkBaseOffsetLeavesTheImageUnrelocatedEvenWithADamagedList) {
  image_shape shape;
  shape.rel32 = {0x7FFFFFF0, word_for(SITE32)};  // the first word read lies far outside
  use(shape);
  EXPECT_EQ(unpack(LINK_BASE), ENTRY - LINK_BASE);
  EXPECT_EQ(get<uint32_t>(output + SITE32), VALUE32);
  EXPECT_EQ(get<uint64_t>(output + SITE64), VALUE64);
}

TEST_F(Unpacker, EmptyThirtyTwoBitListStillLeadsToTheSixtyFourBitList) {
  image_shape shape;
  shape.rel32 = {};
  use(shape);
  unpack(LINK_BASE + TWO_MIB);
  EXPECT_EQ(get<uint32_t>(output + SITE32), VALUE32);
  EXPECT_EQ(get<uint64_t>(output + SITE64), VALUE64 + TWO_MIB);
}

// The serial text of a message: the console sends "\r" before every "\n".
std::string on_serial(std::string m) {
  for (size_t at = 0; (at = m.find('\n', at)) != std::string::npos; at += 2) m.insert(at, "\r");
  return m;
}

TEST_F(Unpacker, RelocationSiteBounds) {
  struct {
    const char *what;
    bool wide;
    int64_t site;  // offset from the output
    bool fails;
  } cases[] = {
      {"32-bit at the span's end", false, SPAN, false},
      {"32-bit one above", false, SPAN + 1, true},
      {"32-bit below the output", false, -4, true},
      {"64-bit at the span's end", true, SPAN - 8, false},
      {"64-bit one above", true, SPAN + 1, true},
      {"64-bit below the output", true, -0x100000, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    image_shape shape;
    (c.wide ? shape.rel64 : shape.rel32)
        .push_back(static_cast<int32_t>(0x81000000u + static_cast<uint32_t>(c.site)));
    use(shape);
    uint64_t result = unpack(LINK_BASE + TWO_MIB);
    if (c.fails) {
      EXPECT_EQ(result, UNPACK_FAILED);
      std::string message = c.wide ? "64-bit relocation outside of kernel!\n"
                                   : "32-bit relocation outside of kernel!\n";
      EXPECT_EQ(messages, std::vector<std::string>{message});
      // The 32-bit sites read before the bad one stay patched.
      EXPECT_EQ(get<uint32_t>(output + SITE32B), static_cast<uint32_t>(VALUE32B + TWO_MIB));
    } else {
      EXPECT_EQ(result, ENTRY - LINK_BASE);
      EXPECT_TRUE(messages.empty());
      uint64_t at = static_cast<uint64_t>(c.site);
      EXPECT_EQ(get<uint32_t>(output + at), 0u + TWO_MIB) << "padding bytes plus the delta";
    }
  }
}

// A decompressed image that cannot be loaded, as each road meets it: the EFI
// stub's callback returns, so the unpacker fails with the message and no
// block left live; fatal_error, the boot-protocol road's callback, prints the
// same message and halts.
TEST_F(Unpacker, ImageFaultsGoToTheCallback) {
  auto shaped = [](void (*change)(image_shape &)) {
    image_shape s;
    change(s);
    return build_image(s);
  };
  auto edited = [](void (*change)(std::vector<uint8_t> &)) {
    auto img = build_image(image_shape{});
    change(img);
    return img;
  };
  struct {
    const char *what;
    std::vector<uint8_t> image;
    uint64_t virtual_offset;
    const char *message;
  } cases[] = {
      {"not ELF", shaped([](image_shape &s) { s.elf = false; }), LINK_BASE,
       "Kernel is not a valid ELF file"},
      {"LOAD aligned to 4 KiB", shaped([](image_shape &s) { s.phdrs[1].align = 0x1000; }),
       LINK_BASE, "Alignment of LOAD segment isn't multiple of 2MB"},
      {"LOAD beyond the image", shaped([](image_shape &s) { s.phdrs[1].filesz = 0x10000; }),
       LINK_BASE, "LOAD segment lies outside of kernel!\n"},
      {"LOAD placed beyond the output",
       shaped([](image_shape &s) { s.phdrs[1].paddr = LINK_BASE + TWO_MIB - 0x800; }), LINK_BASE,
       "LOAD segment lies outside of kernel!\n"},
      {"LOAD placed below the link base",
       shaped([](image_shape &s) { s.phdrs[1].paddr = LINK_BASE - 0x1000; }), LINK_BASE,
       "LOAD segment lies outside of kernel!\n"},
      {"program headers past the end",
       edited([](std::vector<uint8_t> &img) { put<uint64_t>(img, 0x20, img.size() - 8); }),
       LINK_BASE, "Program headers lie outside of kernel!\n"},
      // 65535 x 56 bytes do not fit the 192 KiB heap.
      {"no room for the program headers",
       edited([](std::vector<uint8_t> &img) { put<uint16_t>(img, 0x38, 0xFFFF); }), LINK_BASE,
       "Failed to allocate space for phdrs"},
      {"relocation outside",
       shaped([](image_shape &s) { s.rel32.push_back(word_for(SPAN + 0x1000)); }),
       LINK_BASE + TWO_MIB, "32-bit relocation outside of kernel!\n"},
      {"no program headers", edited([](std::vector<uint8_t> &img) { put<uint16_t>(img, 0x38, 0); }),
       LINK_BASE, "Kernel has no LOAD segment"},
      {"no LOAD among the headers", shaped([](image_shape &s) { s.phdrs[1].type = 6; }), LINK_BASE,
       "Kernel has no LOAD segment"},
      // The segment's bytes end at 0x1000; the rest of its memory is not loaded.
      {"entry in the zero-filled tail", shaped([](image_shape &s) {
         s.phdrs[1].memsz = 0x2000;
         s.entry = LINK_BASE + 0x1000;
       }),
       LINK_BASE, "Kernel entry point lies outside of kernel"},
      {"entry given as a virtual address",
       shaped([](image_shape &s) { s.entry = 0xFFFFFFFF80000000ull + ENTRY; }), LINK_BASE,
       "Kernel entry point lies outside of kernel"},
      {"entry below the link base", shaped([](image_shape &s) { s.entry = LINK_BASE - 1; }),
       LINK_BASE, "Kernel entry point lies outside of kernel"},
      {"LOAD destinations overlap by one byte", shaped([](image_shape &s) {
         s.phdrs.push_back({1, 0x1000, LINK_BASE + 0xFFF, 0x10, TWO_MIB});
       }),
       LINK_BASE, "LOAD segments overlap"},
      {"a LOAD's zero-filled tail over a later LOAD", shaped([](image_shape &s) {
         s.phdrs[1].memsz = 0x1001;
         s.phdrs.push_back({1, 0x1000, LINK_BASE + 0x1000, 0x10, TWO_MIB});
       }),
       LINK_BASE, "LOAD segments overlap"},
      {"a LOAD's p_memsz below its p_filesz: its bytes still count", shaped([](image_shape &s) {
         s.phdrs[1].memsz = 0x10;
         s.phdrs.push_back({1, 0x1000, LINK_BASE + 0x800, 0x10, TWO_MIB});
       }),
       LINK_BASE, "LOAD segments overlap"},
      // Its end lies past 2^64: the tail covers everything above it.
      {"a later LOAD's tail past the top of memory over an earlier LOAD",
       shaped([](image_shape &s) {
         s.phdrs[1].paddr = LINK_BASE + 0x100;
         s.phdrs[1].memsz = ~0ull;
         s.phdrs.insert(s.phdrs.begin(), {1, 0x1000, LINK_BASE + 0x8000, 0x10, TWO_MIB});
       }),
       LINK_BASE, "LOAD segments overlap"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    use_image(c.image);
    uint64_t result = 0;
    EXPECT_FALSE(halts([&] { result = unpack(c.virtual_offset); }));
    EXPECT_EQ(result, UNPACK_FAILED);
    EXPECT_EQ(messages, std::vector<std::string>{c.message});
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(console.serial(), "") << "the unpacker prints nothing itself";

    reset();
    EXPECT_TRUE(
        halts([&] { unpack_kernel_image_with(layout, out(), c.virtual_offset, fatal_error); }));
    EXPECT_EQ(halt_message(), on_serial(c.message));
  }
}

TEST_F(Unpacker, DecompressionFailuresGoToTheCallback) {
  use(image_shape{});
  auto good = payload;
  size_t frame = good.size() - 4;
  struct {
    const char *what;
    std::vector<uint8_t> payload;
    size_t length;
    std::vector<std::string> accepted;
  } cases[] = {
      {"wrong magic",
       [&] {
         auto p = good;
         p[0] ^= 0xFF;
         return p;
       }(),
       good.size(),
       {"Input is not in the ZSTD format (wrong magic bytes)"}},
      {"bad content checksum",
       [&] {
         auto p = good;
         p[frame - 1] ^= 0x01;
         return p;
       }(),
       good.size(),
       {"ZSTD-compressed data is corrupt"}},
      {"truncated frame",
       good,
       frame - 7,
       {"ZSTD-compressed data is corrupt", "ZSTD-compressed data is probably corrupt"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    layout.payload = c.payload.data();
    layout.compressed_payload_size = c.length;
    EXPECT_EQ(unpack(LINK_BASE), UNPACK_FAILED);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), messages[0]), c.accepted.end())
        << messages[0];
    EXPECT_EQ(heap_live_count, 0) << "workspace released";
    EXPECT_EQ(heap_cursor, heap_start);
  }
}

TEST_F(Unpacker, ImageLongerOrShorterThanTheConstantIsCorrupt) {
  use(image_shape{});
  for (int64_t change : {-4, 4}) {
    messages.clear();
    layout.decompressed_image_size = image.size() + change;
    EXPECT_EQ(unpack(LINK_BASE), UNPACK_FAILED) << change;
    EXPECT_EQ(messages, std::vector<std::string>{"ZSTD-compressed data is corrupt"}) << change;
  }
}

TEST_F(Unpacker, FullHeapReportsTheContextAllocation) {
  use(image_shape{});
  heap_start = reinterpret_cast<uint64_t>(boot_heap);
  heap_end = heap_start + BOOT_HEAP_SIZE;
  void *held = heap_alloc(0x20000);  // leaves less than the context needs
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(unpack(LINK_BASE), UNPACK_FAILED);
  EXPECT_EQ(messages, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
  heap_release(held);
  EXPECT_EQ(heap_live_count, 0);
}

TEST_F(Unpacker, ZstdErrorClassification) {
  struct {
    int code;
    const char *message;
  } cases[] = {
      {64, "ZSTD decompressor ran out of memory"},
      {10, "Input is not in the ZSTD format (wrong magic bytes)"},
      {20, "ZSTD-compressed data is corrupt"},
      {22, "ZSTD-compressed data is corrupt"},
      {70, "ZSTD-compressed data is corrupt"},
      {72, "ZSTD-compressed data is probably corrupt"},
  };
  for (auto &c : cases) {
    messages.clear();
    EXPECT_EQ(report_zstd_error(static_cast<size_t>(-c.code), record_message), UNPACK_FAILED);
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.code;
  }
}

// ---- load and relocate: the one pass against the plain model --------------

// A decompressed image of 0xA0000 bytes plus its lists, with pseudo-random
// contents (so that additions carry), loaded by load_and_relocate alone.
// Segments move down by 0x20000 like a kernel's, the later ones onto the
// earlier ones' sources; sites straddle 64 KiB blocks and segment ends, and
// 32-bit sites overlap 64-bit ones, where the order of the additions shows.
constexpr uint64_t BODY = 0xA0000;
constexpr uint64_t WIDE_SPAN = 0x90000;

struct load_case {
  const char *what;
  std::vector<phdr> phdrs = {
      {1, 0x20000, LINK_BASE, 0x31234, TWO_MIB},
      {4, 0x0, 0, 0x10, 0x4},
      {1, 0x60000, LINK_BASE + 0x40000, 0x10007, TWO_MIB},
      {1, 0x80000, LINK_BASE + 0x60000, 0x100, TWO_MIB},
  };
  // Offsets from the output, in the order the walk reads them.
  std::vector<uint64_t> sites32 = {0x10,    0xFFFE,  0x1FFFD, 0x30000, 0x30002,
                                   0x31230, 0x31232, 0x35000, 0x35000, 0x40000,
                                   0x48000, 0x50003, 0x70000, 0x8FFF0, WIDE_SPAN};
  std::vector<uint64_t> sites64 = {0x8, 0xFFF8, 0x1FFFC, 0x30000, 0x3FFFC, 0x45000, 0x8FFF8};
  uint64_t entry = ENTRY;
  bool one_pass = true;
  const char *message = nullptr;
  uint64_t span = WIDE_SPAN;
  uint64_t delta = 0x89ABCDEF12345678ull;
};

std::vector<uint8_t> loadable_image(const load_case &c) {
  std::vector<uint8_t> img(BODY);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto &b : img) b = static_cast<uint8_t>((x = x * 6364136223846793005ull + 1) >> 56);
  // The two bytes the 64-bit site 0xFFF8 and the 32-bit site 0xFFFE share
  // (first segment, moved down by 0x20000): the 32-bit addition carries into
  // the bytes above them only when it comes after the 64-bit one.
  put<uint16_t>(img, 0x20000 + 0xFFFE, 0x7000);
  std::memcpy(img.data(),
              "\x7f"
              "ELF",
              4);
  put_headers(img, c.phdrs, c.entry);
  std::vector<int32_t> rel32, rel64;
  for (uint64_t site : c.sites32) rel32.push_back(word_for(site));
  for (uint64_t site : c.sites64) rel64.push_back(word_for(site));
  append_lists(img, rel32, rel64);
  return img;
}

TEST_F(Unpacker, LoadAndRelocateGiveThePlainRoadsBytes) {
  auto with = [](void (*change)(load_case &)) {
    load_case c;
    change(c);
    return c;
  };
  const load_case cases[] = {
      with([](load_case &c) { c.what = "segments moving down, sites across blocks and ends"; }),
      with([](load_case &c) {
        c.what = "a last segment moving up over itself";
        c.phdrs.push_back({1, 0x70000, LINK_BASE + 0x70400, 0x800, TWO_MIB});
        c.sites32.push_back(WIDE_SPAN);
      }),
      with([](load_case &c) {
        c.what = "virtual offset at the link base: moves only";
        c.delta = 0;
        c.one_pass = false;
      }),
      with([](load_case &c) {
        c.what = "32-bit list out of order";
        std::swap(c.sites32[3], c.sites32[4]);
        c.one_pass = false;
      }),
      with([](load_case &c) {
        c.what = "a segment below an earlier downward move";
        c.phdrs[3].paddr = LINK_BASE + 0x32000;  // between the first two
        c.one_pass = false;
      }),
      with([](load_case &c) {
        // Once the first segment has moved, its last bytes (and their
        // patches, on the one pass) lie where this one reads.
        c.what = "a segment moving up from below an earlier downward move";
        c.phdrs.push_back({1, 0x30000, LINK_BASE + 0x70000, 0x2000, TWO_MIB});
        c.one_pass = false;
      }),
      with([](load_case &c) {
        c.what = "a segment moving up over itself, 4 KiB and more";
        c.phdrs.push_back({1, 0x70000, LINK_BASE + 0x70400, 0x4000, TWO_MIB});
      }),
      with([](load_case &c) {
        c.what = "a segment starting where the one before ends";
        c.phdrs[3].paddr = LINK_BASE + 0x50007;
      }),
      with([](load_case &c) {
        c.what = "the entry in a later segment";
        c.entry = LINK_BASE + 0x600FF;
      }),
      with([](load_case &c) {
        c.what = "segments overlapping: nothing moves";
        c.phdrs[2].paddr = LINK_BASE + 0x30000;
        c.one_pass = false;
        c.message = "LOAD segments overlap";
      }),
      with([](load_case &c) {
        c.what = "the entry between segments: nothing moves";
        c.entry = LINK_BASE + 0x31234;
        c.message = "Kernel entry point lies outside of kernel";
      }),
      with([](load_case &c) {
        c.what = "a move over the lists, which then fault";
        c.phdrs[3].paddr = LINK_BASE + BODY - 0x80;
        c.one_pass = false;
        c.message = "32-bit relocation outside of kernel!\n";
      }),
      with([](load_case &c) {
        // The lists' first word read, the image's last: patched after it was read.
        c.what = "a site on the lists' own words";
        c.span = BODY + 0x80;
        c.sites32.push_back(BODY + 0x60);
        c.one_pass = false;
      }),
      with([](load_case &c) {
        c.what = "a 64-bit site outside the span";
        c.sites64.push_back(WIDE_SPAN + 1);
        c.one_pass = false;
        c.message = "64-bit relocation outside of kernel!\n";
      }),
      with([](load_case &c) {
        c.what = "a later segment misaligned: nothing moves";
        c.phdrs[2].align = 0x1000;
        c.one_pass = false;
        c.message = "Alignment of LOAD segment isn't multiple of 2MB";
      }),
  };
  // Moves down of 4 KiB and more take rep movsb with ERMS, the word loops
  // without it; the bytes are the same.
  for (bool erms : {false, true})
    for (const load_case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (erms ? ", ERMS" : ", no ERMS"));
      reset();
      cpu_features.loaded = true;
      cpu_features.words[X86_FEATURE_ERMS / 32] = erms ? 1u << (X86_FEATURE_ERMS % 32) : 0;
      heap_start = reinterpret_cast<uint64_t>(boot_heap);
      heap_end = heap_start + BOOT_HEAP_SIZE;
      std::vector<uint8_t> img = loadable_image(c);
      std::memcpy(output, img.data(), img.size());
      kernel_image_layout l{nullptr, 0, img.size(), BODY, LINK_BASE, c.span, BIAS};
      std::vector<uint8_t> want(output, output + TWO_MIB);
      EXPECT_EQ(model_load(want.data(), want.size(), l, LINK_BASE + c.delta),
                c.message ? c.message : "");
      EXPECT_EQ(loads_in_one_pass(l, out(), output + 64, static_cast<uint16_t>(c.phdrs.size()),
                                  LINK_BASE + c.delta),
                c.one_pass);
      uint64_t result = load_and_relocate(l, out(), LINK_BASE + c.delta, record_message);
      EXPECT_EQ(result, c.message ? UNPACK_FAILED : c.entry - LINK_BASE);
      EXPECT_EQ(messages,
                c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
      EXPECT_EQ(heap_live_count, 0);
      size_t differs = std::mismatch(output, output + TWO_MIB, want.begin()).first - output;
      EXPECT_EQ(differs, TWO_MIB) << "first difference at offset 0x" << std::hex << differs;
    }
}

// The kernel proper this build packs (the probe: four LOAD segments, each
// moved down by 2 MiB onto the previous one's source) takes the one pass.
TEST_F(Unpacker, TheBuildsOwnKernelTakesTheOnePass) {
  const std::string dir = std::string(VELMORN_BUILD_DIR) + "/kovix/";
  std::ifstream f(dir + "kernel-proper.bin", std::ios::binary);
  ASSERT_TRUE(f) << dir << "kernel-proper.bin missing: run make first";
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(f)), {});
  std::ifstream h(dir + "image-constants.h");
  std::map<std::string, uint64_t> k;
  for (std::string line; std::getline(h, line);) {
    char name[64];
    unsigned long long value;
    if (std::sscanf(line.c_str(), "#define %63s %lli", name, &value) == 2) k[name] = value;
  }
  ASSERT_EQ(k["DECOMPRESSED_IMAGE_SIZE"], img.size());
  kernel_image_layout l{nullptr,
                        0,
                        img.size(),
                        k["KERNEL_MEMORY_SIZE"],
                        k["KERNEL_LINK_BASE"],
                        k["RELOCATION_TARGET_SPAN"],
                        k["RELOCATION_ENTRY_BIAS"]};
  const uint64_t size = unpack_output_size(l), virtual_offset = l.link_base + 3 * TWO_MIB;
  auto *buffer = static_cast<uint8_t *>(std::aligned_alloc(TWO_MIB, size));
  std::memset(buffer, 0xEE, size);
  std::memcpy(buffer, img.data(), img.size());
  std::vector<uint8_t> want(buffer, buffer + size);
  ASSERT_EQ(model_load(want.data(), size, l, virtual_offset), "");

  heap_start = reinterpret_cast<uint64_t>(boot_heap);
  heap_end = heap_start + BOOT_HEAP_SIZE;
  auto at = reinterpret_cast<uint64_t>(buffer);
  EXPECT_TRUE(loads_in_one_pass(l, at, buffer + get<uint64_t>(buffer + 0x20),
                                get<uint16_t>(buffer + 0x38), virtual_offset));
  EXPECT_EQ(load_and_relocate(l, at, virtual_offset, record_message), k["KERNEL_ENTRY_OFFSET"]);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(0, std::memcmp(buffer, want.data(), size));
  std::free(buffer);
}

TEST(BootHeap, BumpAllocationRules) {
  heap_start = reinterpret_cast<uint64_t>(boot_heap);
  heap_end = heap_start + BOOT_HEAP_SIZE;
  heap_cursor = 0;
  heap_live_count = 0;

  void *zero = heap_alloc(0);
  EXPECT_EQ(zero, boot_heap);
  EXPECT_EQ(heap_live_count, 1) << "a 0-byte block counts";
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_live_count, 1) << "a negative size is not counted";
  void *odd = heap_alloc(3);
  void *next = heap_alloc(1);
  EXPECT_EQ(reinterpret_cast<uint64_t>(next) - reinterpret_cast<uint64_t>(odd), 8u);

  // What is left, exactly: a block ending at heap_end is refused, and then
  // everything fails until every live block is released.
  int32_t left = static_cast<int32_t>(heap_end - ((heap_cursor + 7) & ~7ull));
  EXPECT_EQ(heap_alloc(left), nullptr);
  EXPECT_EQ(heap_alloc(1), nullptr);
  heap_release(zero);
  heap_release(odd);
  EXPECT_EQ(heap_alloc(1), nullptr) << "one block still live";
  heap_release(next);
  EXPECT_EQ(heap_live_count, 0);
  void *again = heap_alloc(static_cast<int32_t>(BOOT_HEAP_SIZE - 8));
  EXPECT_EQ(again, boot_heap) << "empty again after the last release";
  heap_release(again);
}

}  // namespace
