// Checks the machine code the image is built from: no object of the image
// (ours, compiled or assembled, and zstd's) and no code of the linked image
// holds a SIMD instruction (the decompressor runs with SSE off); zstd asks
// the image's feature record about the processor instead of running CPUID;
// and the routines the compiler calls for copies and fills must not call
// themselves or each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The build directory: the environment's, else the one this test was
// configured with.
std::string build_dir() {
  const char *b = std::getenv("VELMORN_BUILD");
  return b && *b ? b : VELMORN_BUILD_DIR;
}

// Disassembly with relocations, keyed by function; `range` limits it to
// [start, stop).
std::map<std::string, std::vector<std::string>> disassemble(const fs::path &object,
                                                            const std::string &range = "") {
  std::string cmd =
      "llvm-objdump-19 -d -r --no-show-raw-insn " + range + " '" + object.string() + "'";
  std::map<std::string, std::vector<std::string>> functions;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return functions;
  static const std::regex header(R"(^[0-9a-f]+ <([^>]+)>:)");
  std::string current;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::smatch m;
    std::string s(line);
    // Instruction lines start with blanks; only the others can be headers.
    if (s[0] != ' ' && s[0] != '\t' && std::regex_search(s, m, header))
      current = m[1];
    else if (!current.empty())
      functions[current].push_back(s);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return functions;
}

// An instruction line (AT&T syntax) that uses MMX, SSE, AVX or AVX-512
// registers, or one of the SIMD instructions without a register operand.
bool is_simd(const std::string &line) {
  if (line.find("mm") == std::string::npos && line.find("%k") == std::string::npos &&
      line.find("vzero") == std::string::npos && line.find("mxcsr") == std::string::npos)
    return false;  // the regular expression below is slow; most lines need not see it
  static const std::regex simd(
      R"(%(?:[xyzt]?mm[0-9]+|k[0-7])\b|\b(?:v?ldmxcsr|v?stmxcsr|f?emms|vzeroupper|vzeroall)\b)");
  return std::regex_search(line, simd);
}

// The first SIMD line of a disassembly, or "".
std::string first_simd(const std::map<std::string, std::vector<std::string>> &functions) {
  for (auto &[name, lines] : functions)
    for (auto &l : lines)
      if (is_simd(l)) return name + ": " + l;
  return "";
}

std::vector<fs::path> objects_under(const fs::path &dir) {
  std::vector<fs::path> objects;
  for (auto &entry : fs::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".o") objects.push_back(entry.path());
  return objects;
}

// The check itself, on one small source built twice: with SIMD allowed it
// must be found, with the image's flag none may be.
TEST(ImageObjects, TheCheckFindsSimdInAnObject) {
  char dir[] = "/tmp/simd-check-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  fs::path source = fs::path(dir) / "simd.c";
  std::ofstream(source)
      << "struct block { long v[8]; };\n"
         "void copy(struct block *d, const struct block *s) { *d = *s; }\n"
         "void add(int *a, const int *b) { for (int i = 0; i < 64; i++) a[i] += b[i]; }\n";
  for (auto [flags, simd] : {std::pair{"-mavx2", true}, std::pair{"-mgeneral-regs-only", false}}) {
    fs::path object = fs::path(dir) / (std::string(simd ? "simd" : "plain") + ".o");
    std::string cmd = std::string("clang-19 -O2 ") + flags + " -c '" + source.string() + "' -o '" +
                      object.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(first_simd(disassemble(object)) != "", simd) << flags;
  }
  fs::remove_all(dir);
}

TEST(ImageObjects, NoObjectOfTheImageHoldsSimd) {
  fs::path zstd = fs::path(build_dir()) / "zstd" / "obj";
  fs::path ours = fs::path(build_dir()) / "kovix" / "obj";
  ASSERT_TRUE(fs::is_directory(zstd) && fs::is_directory(ours)) << "run make first";
  auto zstd_objects = objects_under(zstd);
  // The nine decompression sources and the Huffman loops' assembly.
  EXPECT_EQ(zstd_objects.size(), 10u);
  auto our_objects = objects_under(ours);
  EXPECT_GE(our_objects.size(), 40u);
  for (auto &object : zstd_objects) {
    auto functions = disassemble(object);
    EXPECT_FALSE(functions.empty()) << object;  // a zstd object without code was built wrong
    EXPECT_EQ(first_simd(functions), "") << object;
  }
  for (auto &object : our_objects) EXPECT_EQ(first_simd(disassemble(object)), "") << object;
}

// The code of the linked image: its input sections of code, from the link
// map (the payload and the read-only data also lie in the image's .text).
std::vector<std::pair<uint64_t, uint64_t>> code_ranges(const fs::path &map) {
  std::ifstream f(map);
  static const std::regex input(
      R"(^\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+\s+\S+:\((\.text[^)]*|\.head\.text)\)\s*$)");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string line;
  while (std::getline(f, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, input)) continue;
    uint64_t start = std::stoull(m[1], nullptr, 16), size = std::stoull(m[2], nullptr, 16);
    if (size == 0) continue;
    // Sections one after the other (alignment padding between) become one range.
    if (!ranges.empty() && start - ranges.back().second < 64)
      ranges.back().second = start + size;
    else
      ranges.push_back({start, start + size});
  }
  return ranges;
}

TEST(ImageObjects, TheLinkedImageHoldsNoSimd) {
  fs::path elf = fs::path(build_dir()) / "kovix" / "kovix.elf";
  fs::path map = fs::path(build_dir()) / "kovix" / "kovix.map";
  ASSERT_TRUE(fs::exists(elf) && fs::exists(map)) << "run make first";
  auto ranges = code_ranges(map);
  ASSERT_FALSE(ranges.empty()) << "no code sections in " << map;
  std::map<std::string, std::vector<std::string>> all;
  for (auto [start, stop] : ranges) {
    char range[96];
    snprintf(range, sizeof range, "--start-address=0x%llx --stop-address=0x%llx",
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(stop));
    for (auto &[name, lines] : disassemble(elf, range)) all[name] = lines;
  }
  // The entries, the unpacker and zstd's assembly were among what was read.
  for (const char *name : {"pe_entry_64", "unpack_kernel_image", "ZSTD_decompressDCtx",
                           "HUF_decompress4X1_usingDTable_internal_fast_asm_loop"})
    EXPECT_TRUE(all.count(name) || all.count(std::string("_") + name))
        << name << " not disassembled";
  EXPECT_EQ(first_simd(all), "");
}

// zstd's BMI2 choice: its CPUID reader is not compiled (zstd-shim/zstd-cpu.h);
// the context asks the feature record, whose CPUID the image serves itself.
TEST(ImageObjects, ZstdAsksTheFeatureRecordNotTheProcessor) {
  fs::path dir = fs::path(build_dir()) / "zstd" / "obj";
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " missing: run make first";
  static const std::regex cpuid(R"(\tcpuid\b)");
  static const std::regex record(R"(R_X86_64_\w+\s+cpu_feature_word\b)");
  bool asks_record = false;
  for (auto &object : objects_under(dir))
    for (auto &[name, lines] : disassemble(object))
      for (auto &l : lines) {
        EXPECT_FALSE(std::regex_search(l, cpuid)) << object << " " << name << ": " << l;
        asks_record |= std::regex_search(l, record);
      }
  EXPECT_TRUE(asks_record) << "no zstd object reads cpu_feature_word: BMI2 dispatch is off";
}

TEST(ImageObjects, LibcRoutinesDoNotRecurseOrUseSse) {
  fs::path object = fs::path(build_dir()) / "kovix/obj/kernel-image/common/boot-libc.o";
  ASSERT_TRUE(fs::exists(object)) << object << " missing: run make first";
  auto functions = disassemble(object);
  // Calls the compiler makes up for loops; and no routine calls itself.
  static const std::regex builtin_call(R"(R_X86_64_\w+\s+(memcpy|memmove|memset|memcmp|bcmp)\b)");
  for (const char *name : {"memcpy", "memmove", "memset", "strlen", "strnlen", "strcmp", "strncmp",
                           "strchr", "strstr"}) {
    ASSERT_TRUE(functions.count(name)) << name << " not defined under its C library name";
    const std::regex self(std::string(R"(R_X86_64_\w+\s+)") + name + R"(\b)");
    for (auto &l : functions[name]) {
      EXPECT_FALSE(std::regex_search(l, builtin_call)) << name << " calls: " << l;
      EXPECT_FALSE(std::regex_search(l, self)) << name << " calls itself: " << l;
      EXPECT_FALSE(is_simd(l)) << name << ": " << l;
    }
  }
}

}  // namespace
