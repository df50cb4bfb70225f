// The stub's PE/COFF parser: checks a PE header, finds the section table of
// an image (loaded in memory, or a file's bytes), fills one PeSectionSpan per
// wanted name and splits the table into the base range and the numbered
// ranges behind each .profile. What the sections mean is not its business:
// the .dtbauto choice sits on top of it (dtbauto.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// --- On-disk layout (packed: an image may put e_lfanew anywhere) ----------
struct __attribute__((packed)) DosFileHeader {
  uint8_t Magic[2];
  uint16_t LastSize;
  uint16_t nBlocks;
  uint16_t nReloc;
  uint16_t HdrSize;
  uint16_t MinAlloc;
  uint16_t MaxAlloc;
  uint16_t ss;
  uint16_t sp;
  uint16_t Checksum;
  uint16_t ip;
  uint16_t cs;
  uint16_t RelocPos;
  uint16_t nOverlay;
  uint16_t reserved[4];
  uint16_t OEMId;
  uint16_t OEMInfo;
  uint16_t reserved2[10];
  uint32_t ExeHeader;  // e_lfanew
};
static_assert(sizeof(DosFileHeader) == 0x40);
static_assert(offsetof(DosFileHeader, ExeHeader) == 0x3C);

struct __attribute__((packed)) PeFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(PeFileHeader) == 20);

// The PE signature, the file header and the optional header's Magic: the
// part of the PE header that verify_pe reads.
struct __attribute__((packed)) PeHeader {
  uint8_t Magic[4];  // "PE\0\0"
  PeFileHeader FileHeader;
  uint16_t OptionalHeaderMagic;
};
static_assert(offsetof(PeHeader, FileHeader) == 4);
static_assert(offsetof(PeHeader, FileHeader.NumberOfSections) == 6);
static_assert(offsetof(PeHeader, FileHeader.SizeOfOptionalHeader) == 0x14);
static_assert(offsetof(PeHeader, OptionalHeaderMagic) == 0x18);
static_assert(sizeof(PeHeader) == 0x1A);

struct __attribute__((packed)) PeSectionHeader {
  uint8_t Name[8];  // NUL-padded, not terminated when all 8 are used
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(PeSectionHeader) == 40);
static_assert(offsetof(PeSectionHeader, VirtualSize) == 8);
static_assert(offsetof(PeSectionHeader, VirtualAddress) == 12);
static_assert(offsetof(PeSectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(PeSectionHeader, PointerToRawData) == 20);

inline constexpr uint16_t PE_MACHINE_X86_64 = 0x8664;
inline constexpr uint16_t PE_MACHINE_NONE = 0;
inline constexpr uint16_t PE_OPTIONAL_MAGIC_PE32 = 0x10B;
inline constexpr uint16_t PE_OPTIONAL_MAGIC_PE32PLUS = 0x20B;
// Offset of the section table from the PE header, before the optional header.
inline constexpr size_t PE_SECTION_TABLE_OFFSET = 24;

// Where one wanted section lies. size_in_memory 0 means "not found".
struct PeSectionSpan {
  uint64_t size_in_memory;
  uint64_t offset_in_memory;
  uint64_t size_in_file;
  uint64_t offset_in_file;
};
static_assert(sizeof(PeSectionSpan) == 32);

enum UkiSection : uint32_t {
  UKI_SECTION_KOVIX,
  UKI_SECTION_OSREL,
  UKI_SECTION_CMDLINE,
  UKI_SECTION_INITRD,
  UKI_SECTION_UCODE,
  UKI_SECTION_SPLASH,
  UKI_SECTION_DTB,
  UKI_SECTION_UNAME,
  UKI_SECTION_SBAT,
  UKI_SECTION_PCRSIG,
  UKI_SECTION_PCRPKEY,
  UKI_SECTION_PROFILE,
  UKI_SECTION_DTBAUTO,
  UKI_SECTION_HWIDS,
  UKI_SECTION_COUNT,
};
static_assert(UKI_SECTION_PCRSIG == 9 && UKI_SECTION_HWIDS == 13 && UKI_SECTION_COUNT == 14);

// The UKI section names in UkiSection order, then NULL.
extern const char *const uki_section_names[UKI_SECTION_COUNT + 1];
// {".compat", NULL}: the kernel hand-off's one wanted name.
extern const char *const compat_section_names[2];

// Profile number that selects the base range alone.
inline constexpr uint32_t PE_PROFILE_BASE = UINT32_MAX;

// True when the PE header is a usable x86-64 PE32/PE32+ header (machine 0
// too when allow_compatibility). The caller makes sure sizeof(PeHeader)
// bytes are readable at pe.
bool verify_pe(const DosFileHeader *dos, const PeHeader *pe, bool allow_compatibility);

// The PE header of the size bytes at image, which are either a loaded image
// or a file: "MZ", an e_lfanew past the DOS header, the whole PE header
// within size, and verify_pe. EFI_LOAD_ERROR otherwise. *ret_pe points into
// image.
EFI_STATUS pe_header_check(const void *image, size_t size, bool allow_compatibility,
                           const PeHeader **ret_pe);

// The section table behind a checked PE header (24 bytes and the optional
// header after it); EFI_LOAD_ERROR when the table would reach past size. The
// table points into image; nothing is allocated.
EFI_STATUS pe_section_table_from_header(const void *image, size_t size, const PeHeader *pe,
                                        const PeSectionHeader **ret_section_table,
                                        size_t *ret_n_section_table);

// Section table of an image laid out in memory at base, image_size bytes
// long: pe_header_check (machine x86-64 only), then
// pe_section_table_from_header.
EFI_STATUS pe_section_table_from_base(const void *base, size_t image_size,
                                      const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table);

// Header names compare over at most 8 bytes, or up to a NUL within them.
bool pe_section_name_equal(const uint8_t name[8], const char *wanted);
static inline bool pe_section_name_equal(const char *name, const char *wanted) {
  return pe_section_name_equal((const uint8_t *)name, wanted);
}

// A further test for the headers of one wanted name: accept gets the
// section's bytes (validate_base + VirtualAddress, VirtualSize long) and the
// header's index within the range, and says whether that header may fill
// the record.
struct PeSectionFilter {
  const char *name;
  bool (*accept)(const void *context, const void *section, size_t size, size_t section_nr);
  const void *context;
};

// The lookup in one range. It writes sections[i] only when section_names[i]
// is found, from the first header that passes; callers zero the array
// first. validate_base is the address of the image whose sections these are
// (0 for none); with it set, a header is passed over unless validate_base +
// VirtualAddress + VirtualSize fits in 64 bits and the section lies within
// the validate_size bytes readable there. The name of filter (may be NULL)
// is looked up only with validate_base set, and only filter->accept's
// choice fills its record.
void pe_locate_named_sections(const PeSectionHeader *section_table, size_t n_section_table,
                              const char *const section_names[], uint64_t validate_base,
                              uint64_t validate_size, const PeSectionFilter *filter,
                              PeSectionSpan sections[]);

// Number of headers in the range that begins at start: start itself, then
// every header up to (not including) the next ".profile".
size_t pe_section_table_find_profile_length(const PeSectionHeader *section_table,
                                            size_t n_section_table, const PeSectionHeader *start);

// The headers of profile's range (PE_PROFILE_BASE: the base range, which
// may be empty) into *ret_start and *ret_n; EFI_NOT_FOUND when the table
// has no such range.
EFI_STATUS pe_section_table_find_profile(const PeSectionHeader *section_table,
                                         size_t n_section_table, uint32_t profile,
                                         const PeSectionHeader **ret_start, size_t *ret_n);

// New NUL-terminated copy of a located section's bytes (up to a NUL within
// them) in *ret, NULL when the section is absent. The section's size is the
// image's to choose: a copy the pool cannot hold is the firmware's status.
// The caller frees *ret.
EFI_STATUS pe_section_to_str8(const void *base, const PeSectionSpan *section, char **ret);
