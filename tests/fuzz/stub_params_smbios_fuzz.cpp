// The SMBIOS walk, string reading and OEM-string lookup over an arbitrary
// structure table published through an SMBIOS 3 entry point. Properties:
// whatever is found lies inside the table, with the bytes left reaching
// exactly to its end, and every string returned ends inside it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/cmdline.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"
#include "tests/fuzz/stub_text_firmware.h"

namespace {

void check_string(const char *s, const uint8_t *table, size_t size) {
  if (!s) return;
  const uint8_t *p = (const uint8_t *)s;
  if (p < table || p >= table + size) abort();
  if (!memchr(p, 0, table + size - p)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz_firmware_init();

  uint8_t wanted = data[0];
  uint8_t *table = (uint8_t *)malloc(size - 1 ? size - 1 : 1);
  memcpy(table, data + 1, size - 1);
  size--;

  SMBIOS_TABLE_3_0_ENTRY_POINT ep = {};
  memcpy(ep.AnchorString, "_SM3_", 5);
  ep.EntryPointLength = sizeof(ep);
  ep.TableMaximumSize = (uint32_t)size;
  ep.TableAddress = (uint64_t)(uintptr_t)table;
  EFI_CONFIGURATION_TABLE config = {SMBIOS3_TABLE_GUID, &ep};
  ST->ConfigurationTable = &config;
  ST->NumberOfTableEntries = 1;

  for (uint8_t type : {wanted, SMBIOS_TYPE_OEM_STRINGS}) {
    size_t left = 0;
    const SmbiosHeader *h = smbios_get_table_by_type(type, 0, &left);
    if (!h) {
      if (left != 0) abort();
      continue;
    }
    const uint8_t *hp = (const uint8_t *)h;
    if (hp < table || hp + left != table + size || left < 4 || left < h->length || h->type != type)
      abort();
    for (unsigned n = 0; n < 8; n++)
      check_string(smbios_get_string(h, (uint8_t)n, left), table, size);
  }
  check_string(smbios_find_oem_string(SMBIOS_CMDLINE_KEY), table, size);

  ST->ConfigurationTable = nullptr;
  ST->NumberOfTableEntries = 0;
  free(table);
  return 0;
}
