// Checks the machine code the image is built from: the zstd objects and the
// decompressor's C library routines must not touch SSE registers (the
// decompressor runs with SSE off), and the routines the compiler calls for
// copies and fills must not call themselves or each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The build directory: the environment's, else the one this test was
// configured with.
std::string build_dir() {
  const char *b = std::getenv("VELMORN_BUILD");
  return b && *b ? b : VELMORN_BUILD_DIR;
}

// Disassembly with relocations, keyed by function.
std::map<std::string, std::vector<std::string>> disassemble(const fs::path &object) {
  std::string cmd = "llvm-objdump-19 -d -r --no-show-raw-insn '" + object.string() + "'";
  std::map<std::string, std::vector<std::string>> functions;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return functions;
  static const std::regex header(R"(^[0-9a-f]+ <([^>]+)>:)");
  std::string current;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::smatch m;
    std::string s(line);
    if (std::regex_search(s, m, header))
      current = m[1];
    else if (!current.empty())
      functions[current].push_back(s);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return functions;
}

bool uses_vector_registers(const std::string &line) {
  static const std::regex vec(R"(%[xyz]mm[0-9])");
  return std::regex_search(line, vec);
}

TEST(ImageObjects, ZstdObjectsUseNoSse) {
  fs::path dir = fs::path(build_dir()) / "zstd" / "obj";
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " missing: run make first";
  int objects = 0;
  for (auto &entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".o") continue;
    objects++;
    auto functions = disassemble(entry.path());
    EXPECT_FALSE(functions.empty()) << entry.path();
    for (auto &[name, lines] : functions)
      for (auto &l : lines) EXPECT_FALSE(uses_vector_registers(l)) << entry.path() << " " << name << ": " << l;
  }
  EXPECT_EQ(objects, 9) << "the nine decompression sources";
}

TEST(ImageObjects, LibcRoutinesDoNotRecurseOrUseSse) {
  fs::path object = fs::path(build_dir()) / "kovix/obj/kernel-image/decompressor/boot-libc.o";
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
      EXPECT_FALSE(uses_vector_registers(l)) << name << ": " << l;
    }
  }
}

}  // namespace
