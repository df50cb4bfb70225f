// The boot-protocol command-line scanners against a plain model: words are
// runs of bytes above 0x20; the value of an option is that of its last
// name=value word, a flag is the first word equal to it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/common/boot-string.h"

namespace {

struct word {
  size_t start;
  std::string text;
};

std::vector<word> split(const std::string &line) {
  std::vector<word> words;
  for (size_t i = 0; i < line.size();) {
    if (static_cast<uint8_t>(line[i]) <= 0x20) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < line.size() && static_cast<uint8_t>(line[j]) > 0x20) j++;
    words.push_back({i, line.substr(i, j - i)});
    i = j;
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // data[0]: option name length; then the name, then the command line.
  if (size < 2 || size > 4096) return 0;
  size_t name_len = data[0] % 16;
  if (size < 1 + name_len) return 0;
  std::string name(reinterpret_cast<const char *>(data + 1), name_len);
  // Option names are words: no separators, no "=".
  for (char c : name)
    if (static_cast<uint8_t>(c) <= 0x20 || c == '=') return 0;
  std::string line(reinterpret_cast<const char *>(data + 1 + name_len), size - 1 - name_len);
  line = line.c_str();
  // Keep the text within the 64 KiB scan window of its 16-byte-aligned start.
  auto *copy = static_cast<char *>(std::aligned_alloc(16, 8192));
  std::memcpy(copy, line.c_str(), line.size() + 1);
  uint64_t address = reinterpret_cast<uint64_t>(copy);

  int want_value = -1;
  std::string value;
  int want_flag = 0;
  for (auto &w : split(line)) {
    if (!name.empty() && w.text.compare(0, name.size() + 1, name + "=") == 0) {
      value = w.text.substr(name.size() + 1);
      want_value = static_cast<int>(value.size());
    }
    if (!want_flag && !name.empty() && w.text == name) want_flag = static_cast<int>(w.start + 1);
  }

  char buffer[8];
  int got = find_option_value_at(address, name.c_str(), buffer, sizeof buffer);
  if (!name.empty() && got != want_value) std::abort();
  if (!name.empty() && std::string(buffer) != value.substr(0, sizeof buffer - 1)) std::abort();
  if (!name.empty() && find_option_flag_at(address, name.c_str()) != want_flag) std::abort();
  std::free(copy);
  return 0;
}
