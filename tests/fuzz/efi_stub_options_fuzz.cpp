// The EFI stub's option scan on any command line: every flag ends in one of
// its defined values, and a line whose words are all unknown changes nothing.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/stub-console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::string line(reinterpret_cast<const char *>(data), size);
  line = line.c_str();  // up to the first NUL, as the command line ends
  stub_flag_nokaslr = stub_flag_noinitrd = stub_flag_no5lvl = 0;
  stub_flag_nochunk = stub_flag_nosoftreserve = stub_flag_disable_early_pci_dma = 0;
  stub_mem_encrypt = 0;
  efi_stub_log_level = 5;
  char *copy = static_cast<char *>(malloc(line.size() + 1));
  memcpy(copy, line.c_str(), line.size() + 1);
  apply_stub_options(copy);
  free(copy);

  for (uint8_t f : {stub_flag_nokaslr, stub_flag_noinitrd, stub_flag_no5lvl, stub_flag_nochunk,
                    stub_flag_nosoftreserve, stub_flag_disable_early_pci_dma})
    if (f > 1) abort();
  if (stub_mem_encrypt < -1 || stub_mem_encrypt > 1) abort();
  if (efi_stub_log_level != 4 && efi_stub_log_level != 5 && efi_stub_log_level != 10) abort();
  // Without any option name in it, nothing may have changed.
  static const char *names[] = {"nokaslr", "quiet", "noinitrd", "no5lvl", "mem_encrypt", "efi"};
  bool named = false;
  for (const char *n : names) named |= line.find(n) != std::string::npos;
  if (!named && (stub_flag_nokaslr | stub_flag_noinitrd | stub_flag_no5lvl | stub_flag_nochunk |
                     stub_flag_nosoftreserve | stub_flag_disable_early_pci_dma ||
                 stub_mem_encrypt || efi_stub_log_level != 5))
    abort();
  return 0;
}
