// process_arguments over arbitrary load options or shell arguments. The
// first byte picks the source (odd: shell, the rest split at NUL units).
// Properties: the profile equals what a reference reading of the selector
// gives; load options that look like text come out sanitised (no control
// units, no blank at either end) and never longer than the input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "src/boot/cmdline.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

EFI_SHELL_PARAMETERS_PROTOCOL shell;
bool shell_present;

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE, const EFI_GUID *guid, VOID **iface) {
  if (!shell_present || !efi_guid_equal(guid, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID))
    return EFI_UNSUPPORTED;
  *iface = &shell;
  return EFI_SUCCESS;
}

// The profile that text (n units, or up to a NUL) selects by the reference
// rule: "@", decimal digits worth at most 0xFFFFFFFF, then the end or (when
// a blank may follow) a blank. 0 when it selects none.
uint32_t reference_profile(const char16_t *s, size_t n, bool blank_may_follow) {
  if (n < 2 || s[0] != u'@') return 0;
  uint64_t v = 0;
  size_t i = 1;
  for (; i < n && s[i] >= u'0' && s[i] <= u'9'; i++) {
    v = v * 10 + (s[i] - u'0');
    if (v > UINT32_MAX) return 0;
  }
  if (i == 1) return 0;
  bool end = i == n || s[i] == 0;
  return end || (blank_may_follow && s[i] == u' ') ? (uint32_t)v : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz_firmware_init();
  BS->HandleProtocol = handle_protocol;

  bool from_shell = data[0] & 1;
  data++;
  size--;

  // Exactly sized copies so that AddressSanitizer sees any overread.
  uint8_t *options = (uint8_t *)malloc(size ? size : 1);
  memcpy(options, data, size);
  std::vector<std::u16string> args;
  std::vector<CHAR16 *> argv;
  if (from_shell) {
    args.emplace_back(u"stub.efi");
    std::u16string cur;
    for (size_t i = 0; i + 1 < size; i += 2) {
      char16_t c = (char16_t)(data[i] | data[i + 1] << 8);
      if (c == 0) {
        args.push_back(cur);
        cur.clear();
      } else
        cur += c;
    }
    args.push_back(cur);
    for (auto &a : args) argv.push_back(a.data());
    shell = {argv.data(), argv.size(), nullptr, nullptr, nullptr};
  }
  shell_present = from_shell;

  EFI_LOADED_IMAGE_PROTOCOL li = {};
  li.LoadOptions = options;
  li.LoadOptionsSize = (UINT32)size;

  uint32_t profile = 12345;
  CHAR16 *cmdline = nullptr;
  // The fuzz firmware's pool never runs out: every copy is made.
  if (process_arguments((EFI_HANDLE)&li, &li, &profile, &cmdline) != EFI_SUCCESS) abort();

  if (from_shell) {
    uint32_t want = args.size() > 1 ? reference_profile(args[1].data(), args[1].size(), false) : 0;
    if (profile != want) abort();
  } else {
    const char16_t *in = (const char16_t *)options;
    size_t units = size / 2;
    bool text = units > 0 && in[0] > 0x1F;
    if (profile != (text ? reference_profile(in, units, true) : 0) || (cmdline != nullptr) != text)
      abort();
    size_t n = cmdline ? strlen16(cmdline) : 0;
    if (n > units) abort();
    for (size_t i = 0; i < n; i++)
      if (cmdline[i] < 0x20 || cmdline[i] == 0x7F) abort();
    if (n > 0 && (cmdline[0] == u' ' || cmdline[n - 1] == u' ')) abort();
  }

  pool_free(cmdline);
  free(options);
  return 0;
}
