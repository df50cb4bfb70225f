// "video=efifb:" values of any shape: the parse never reads past the text's
// terminator (exact-size copy under ASan) and agrees with a reference
// written over std::string whenever every number in the text is short.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel-image/efi-stub/graphics.h"

namespace {

bool digits(const std::string &s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The grammar restricted to plain decimal numbers; false when the text has a
// form the reference does not model (then only the bounds are checked).
bool reference(const std::string &text, video_request *r) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    for (char c : item)
      if (c >= '0' && c <= '9') {
        // Numbers of at most 9 digits, none with a leading 0 (octal, hex).
        size_t run = 0;
        for (size_t i = 0; i <= item.size(); i++) {
          bool d = i < item.size() && item[i] >= '0' && item[i] <= '9';
          if (d && run == 0 && item[i] == '0') return false;
          run = d ? run + 1 : 0;
          if (run > 9) return false;
        }
        break;
      }
    if (item.rfind("mode=", 0) == 0) {
      if (digits(item, 5, item.size())) {
        r->kind = VIDEO_REQUEST_MODE;
        r->mode_or_width = uint32_t(std::stoull(item.substr(5)));
      }
      continue;
    }
    if (item == "auto") {
      r->kind = VIDEO_REQUEST_AUTO;
      continue;
    }
    if (item == "list") {
      r->kind = VIDEO_REQUEST_LIST;
      continue;
    }
    size_t x = item.find('x');
    if (x == std::string::npos || !digits(item, 0, x)) continue;
    size_t dash = item.find('-', x);
    size_t hend = dash == std::string::npos ? item.size() : dash;
    if (!digits(item, x + 1, hend)) continue;
    int32_t format = -1;
    uint8_t depth = 0;
    if (dash != std::string::npos) {
      std::string suffix = item.substr(dash + 1);
      if (suffix == "rgb")
        format = 0;
      else if (suffix == "bgr")
        format = 1;
      else if (digits(suffix, 0, suffix.size()))
        depth = uint8_t(std::stoull(suffix));
      else
        continue;
    }
    *r = {VIDEO_REQUEST_RESOLUTION, uint32_t(std::stoull(item.substr(0, x))),
          uint32_t(std::stoull(item.substr(x + 1, hend - x - 1))), format, depth};
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1024) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  stub_video_request = {};
  parse_video_options(copy.data());
  const video_request got = stub_video_request;
  if (got.kind > VIDEO_REQUEST_LIST) abort();
  if (got.kind == VIDEO_REQUEST_RESOLUTION && (got.format < -1 || got.format > 1)) abort();

  video_request want = {};
  if (!reference(text, &want)) return 0;
  if (got.kind != want.kind || got.mode_or_width != want.mode_or_width) abort();
  if (want.kind == VIDEO_REQUEST_RESOLUTION &&
      (got.height != want.height || got.format != want.format || got.depth != want.depth))
    abort();
  return 0;
}
