// The stub's PE/COFF parser. Everything is read in place; the only bounds
// are the size the caller passes and the checks below, so a mutated header
// or section table never makes us read outside the image.
#include "src/boot/pe.h"

#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "src/fundamental/macro-fundamental.h"
#include "src/fundamental/string-util-fundamental.h"

// Finds sections of a PE image by walking its headers from the front: pe_header_check places the
// PE header inside the buffer, the section table is located behind it, and
// pe_locate_named_sections turns matching headers into spans. Each span lands at the index its
// name has in the list, so the order here is shared with whoever reads the result, and the null
// ends the walk. pe_section_table_find_profile narrows a table to one run of headers. Returned
// table pointers refer into the image, which must outlive them.
const char *const uki_section_names[UKI_SECTION_COUNT + 1] = {
    ".kovix", ".osrel",  ".cmdline", ".initrd",  ".ucode",   ".splash", ".dtb",  ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",  nullptr,
};

const char *const compat_section_names[2] = {".compat", nullptr};

// Both headers must be readable already. With allow_compatibility false, x86-64 is the only
// machine accepted. A file with no sections fails either way, so callers can count on at least
// one.
bool verify_pe(const DosFileHeader *dos, const PeHeader *pe, bool allow_compatibility) {
  ASSERT(dos);
  ASSERT(pe);

  if (pe->Magic[0] != 'P' || pe->Magic[1] != 'E' || pe->Magic[2] != 0 || pe->Magic[3] != 0)
    return false;
  if (pe->FileHeader.Machine != PE_MACHINE_X86_64 &&
      !(allow_compatibility && pe->FileHeader.Machine == PE_MACHINE_NONE))
    return false;
  return pe->FileHeader.NumberOfSections != 0 &&
         IN_SET(pe->OptionalHeaderMagic, PE_OPTIONAL_MAGIC_PE32, PE_OPTIONAL_MAGIC_PE32PLUS);
}

EFI_STATUS pe_header_check(const void *image, size_t size, bool allow_compatibility,
                           const PeHeader **ret_pe) {
  ASSERT(image || size == 0);
  ASSERT(ret_pe);

  const uint8_t *bytes = (const uint8_t *)image;
  if (size < sizeof(DosFileHeader)) return EFI_LOAD_ERROR;
  const DosFileHeader *dos = (const DosFileHeader *)bytes;
  // An offset up to 0x3F would place the PE header inside the 64-byte DOS header.
  if (dos->Magic[0] != 'M' || dos->Magic[1] != 'Z' || dos->ExeHeader <= 0x3F) return EFI_LOAD_ERROR;

  // All sizes here are 32-bit or less, so the sums cannot wrap in 64 bits.
  uint64_t pe_offset = dos->ExeHeader;
  if (pe_offset + sizeof(PeHeader) > size) return EFI_LOAD_ERROR;
  const PeHeader *pe = (const PeHeader *)(bytes + pe_offset);
  if (!verify_pe(dos, pe, allow_compatibility)) return EFI_LOAD_ERROR;

  *ret_pe = pe;
  return EFI_SUCCESS;
}

EFI_STATUS pe_section_table_from_header(const void *image, size_t size, const PeHeader *pe,
                                        const PeSectionHeader **ret_section_table,
                                        size_t *ret_n_section_table) {
  ASSERT(image);
  ASSERT(pe);
  ASSERT(ret_section_table);
  ASSERT(ret_n_section_table);

  const uint8_t *bytes = (const uint8_t *)image;
  uint64_t pe_offset = (uint64_t)((const uint8_t *)pe - bytes);
  // The optional header's size comes from the file, so the table has no fixed place. pe must point
  // into image, since its offset is recovered from the two pointers.
  uint64_t table_offset = pe_offset + PE_SECTION_TABLE_OFFSET + pe->FileHeader.SizeOfOptionalHeader;
  uint64_t n = pe->FileHeader.NumberOfSections;
  if (table_offset + n * sizeof(PeSectionHeader) > size) return EFI_LOAD_ERROR;

  *ret_section_table = (const PeSectionHeader *)(bytes + table_offset);
  *ret_n_section_table = n;
  return EFI_SUCCESS;
}

EFI_STATUS pe_section_table_from_base(const void *base, size_t image_size,
                                      const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table) {
  ASSERT(base);
  ASSERT(ret_section_table);
  ASSERT(ret_n_section_table);

  const PeHeader *pe;
  EFI_STATUS err = pe_header_check(base, image_size, /* allow_compatibility= */ false, &pe);
  if (err != EFI_SUCCESS) return err;
  return pe_section_table_from_header(base, image_size, pe, ret_section_table, ret_n_section_table);
}

bool pe_section_name_equal(const uint8_t name[8], const char *wanted) {
  ASSERT(name);
  ASSERT(wanted);

  // Names of eight characters, such as .cmdline, carry no NUL in the table, so a match on all
  // eight is enough. A shorter wanted either differs or matches at its own NUL, so it is not read
  // past its end.
  for (size_t i = 0; i < 8; i++) {
    if (name[i] != (uint8_t)wanted[i]) return false;
    if (name[i] == 0) return true;
  }
  return true;
}

// Whether a header's memory range is usable for an image at validate_base
// of validate_size readable bytes.
static bool section_in_image(const PeSectionHeader *h, uint64_t validate_base,
                             uint64_t validate_size) {
  uint64_t start, end;
  if (__builtin_add_overflow(validate_base, (uint64_t)h->VirtualAddress, &start) ||
      __builtin_add_overflow(start, (uint64_t)h->VirtualSize, &end))
    return false;
  // Added in 64 bits: 0xFFFFF000 plus 0x2000 gives 0x100001000, which a smaller image refuses,
  // where 32 bits would wrap to 0x1000 and pass.
  return (uint64_t)h->VirtualAddress + h->VirtualSize <= validate_size;
}

// For each name the first header that passes the range check and the filter wins, and later
// duplicates are ignored. An entry of sections is written only on a match, so the caller must
// initialise the array and give it a slot for each name. A validate_base of 0 turns the range
// check off.
void pe_locate_named_sections(const PeSectionHeader *section_table, size_t n_section_table,
                              const char *const section_names[], uint64_t validate_base,
                              uint64_t validate_size, const PeSectionFilter *filter,
                              PeSectionSpan sections[]) {
  ASSERT(section_table || n_section_table == 0);
  ASSERT(section_names);
  ASSERT(sections);

  if (n_section_table == 0) return;

  for (size_t i = 0; section_names[i]; i++) {
    bool filtered = filter && streq8(section_names[i], filter->name);
    // A filtered section can only be judged when its bytes can be read.
    if (filtered && validate_base == 0) continue;

    for (size_t j = 0; j < n_section_table; j++) {
      const PeSectionHeader *h = section_table + j;
      if (!pe_section_name_equal(h->Name, section_names[i])) continue;
      if (validate_base != 0 && !section_in_image(h, validate_base, validate_size)) continue;
      if (filtered && !filter->accept(filter->context,
                                      (const void *)(uintptr_t)(validate_base + h->VirtualAddress),
                                      h->VirtualSize, j))
        continue;

      // The size in the file is the smaller of the two: 0x123 bytes padded to 0x200 on disk count
      // as 0x123, while 0x3000 in memory with 0x1000 on disk counts as 0x1000.
      sections[i] = PeSectionSpan{
          .size_in_memory = h->VirtualSize,
          .offset_in_memory = h->VirtualAddress,
          .size_in_file = min_of(h->VirtualSize, h->SizeOfRawData),
          .offset_in_file = h->PointerToRawData,
      };
      break;
    }
  }
}

size_t pe_section_table_find_profile_length(const PeSectionHeader *section_table,
                                            size_t n_section_table, const PeSectionHeader *start) {
  ASSERT(n_section_table > 0);
  ASSERT(start >= section_table);
  ASSERT(start < section_table + n_section_table);
  // Only the base range starts without a .profile header, and it starts at the top.
  if (start != section_table) ASSERT(pe_section_name_equal((const char *)start->Name, ".profile"));

  // Begins one past start, or a profile's own .profile header would end its run at once. The count
  // includes start: .profile, .cmdline, .profile gives 2 for the first.
  const PeSectionHeader *end = section_table + n_section_table, *p = start + 1;
  while (p < end && !pe_section_name_equal(p->Name, ".profile")) p++;
  return (size_t)(p - start);
}

// With the headers .osrel, .cmdline, .profile, .uname, .profile, the base range is the first two,
// profile 0 is the two from index 2, profile 1 is the last one alone, and profile 2 is
// EFI_NOT_FOUND. An empty base range is a success with *ret_n at 0.
EFI_STATUS pe_section_table_find_profile(const PeSectionHeader *section_table,
                                         size_t n_section_table, uint32_t profile,
                                         const PeSectionHeader **ret_start, size_t *ret_n) {
  ASSERT(section_table || n_section_table == 0);
  ASSERT(ret_start);
  ASSERT(ret_n);

  const PeSectionHeader *start;
  size_t n;

  if (profile == PE_PROFILE_BASE) {
    if (!section_table) return EFI_NOT_FOUND;
    ASSERT(n_section_table > 0);
    start = section_table;
    // A table that opens with .profile has an empty base range.
    n = pe_section_name_equal(start->Name, ".profile")
            ? 0
            : pe_section_table_find_profile_length(section_table, n_section_table, start);
  } else {
    if (!section_table || n_section_table == 0) return EFI_NOT_FOUND;

    start = nullptr;
    uint32_t seen = 0;
    for (size_t i = 0; i < n_section_table; i++) {
      if (!pe_section_name_equal(section_table[i].Name, ".profile")) continue;
      if (seen == profile) {
        start = section_table + i;
        break;
      }
      seen++;
    }
    if (!start) return EFI_NOT_FOUND;
    n = pe_section_table_find_profile_length(section_table, n_section_table, start);
  }

  *ret_start = start;
  *ret_n = n;
  return EFI_SUCCESS;
}

EFI_STATUS pe_section_to_str8(const void *base, const PeSectionSpan *section, char **ret) {
  ASSERT(base);
  ASSERT(section);
  ASSERT(ret);

  *ret = nullptr;
  if (section->size_in_memory == 0) return EFI_SUCCESS;
  return strndup8((const char *)base + section->offset_in_memory, section->size_in_memory, ret);
}
