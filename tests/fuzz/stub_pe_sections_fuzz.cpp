// The PE section-table and profile lookup over mutated images. Beyond
// staying inside the buffer: every located section must lie inside the
// image and be described exactly by a header of the wanted name.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/dtbauto.h"
#include "src/boot/pe.h"
#include "tests/fuzz/stub_text_firmware.h"

static void check_records(const PeSectionHeader *table, size_t n, const PeSectionSpan *s,
                          size_t size) {
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
    if (s[i].size_in_memory == 0) continue;
    if (s[i].offset_in_memory + s[i].size_in_memory > size) abort();
    if (s[i].size_in_file > s[i].size_in_memory) abort();
    // Some header with this name must describe exactly this range.
    bool found = false;
    for (size_t j = 0; j < n && !found; j++)
      found = pe_section_name_equal(table[j].Name, uki_section_names[i]) &&
              table[j].VirtualAddress == s[i].offset_in_memory &&
              table[j].VirtualSize == s[i].size_in_memory;
    if (!found) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_firmware_init();

  uint8_t *buf = (uint8_t *)malloc(size ? size : 1);
  memcpy(buf, data, size);

  const PeSectionHeader *table;
  size_t n;
  if (pe_section_table_from_base(buf, size, &table, &n) == EFI_SUCCESS) {
    if ((const uint8_t *)table < buf || (const uint8_t *)(table + n) > buf + size) abort();

    uint64_t base = (uint64_t)(uintptr_t)buf;
    for (uint32_t profile : {PE_PROFILE_BASE, 0u, 1u, 2u}) {
      PeSectionSpan s[UKI_SECTION_COUNT] = {};
      if (pe_locate_profile_sections(table, n, PE_PROFILE_BASE, base, size, s) != EFI_SUCCESS)
        abort();
      if (profile != PE_PROFILE_BASE)
        (void)pe_locate_profile_sections(table, n, profile, base, size, s);
      check_records(table, n, s, size);
    }
  }

  free(buf);
  return 0;
}
