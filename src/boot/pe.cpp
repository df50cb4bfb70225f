// PE/COFF section lookup of the stub. Everything is read in place; the only
// bounds are the image size the caller passes and the checks below, so a
// mutated header or section table never makes us read outside the image.
#include "src/boot/pe.h"

#include "src/boot/log.h"
#include "src/boot/stub.h"
#include "src/boot/efi-string.h"
#include "src/boot/util.h"
#include "src/fundamental/macro-fundamental.h"
#include "src/fundamental/string-util-fundamental.h"

const char *const uki_section_names[UKI_SECTION_COUNT + 1] = {
        ".kovix", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb",
        ".uname", ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",
        nullptr,
};

const char *const compat_section_names[2] = { ".compat", nullptr };

static const char *const hwids_section_names[2] = { ".hwids", nullptr };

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

EFI_STATUS pe_section_table_from_base(const void *base, size_t image_size,
                                      const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table) {
        ASSERT(base);
        ASSERT(ret_section_table);
        ASSERT(ret_n_section_table);

        const uint8_t *image = (const uint8_t *) base;
        if (image_size < sizeof(DosFileHeader))
                return EFI_LOAD_ERROR;
        const DosFileHeader *dos = (const DosFileHeader *) image;
        if (dos->Magic[0] != 'M' || dos->Magic[1] != 'Z' || dos->ExeHeader <= 0x3F)
                return EFI_LOAD_ERROR;

        // All sizes below are 32-bit or less, so the sums cannot wrap in 64 bits.
        uint64_t pe_offset = dos->ExeHeader;
        if (pe_offset + sizeof(PeHeader) > image_size)
                return EFI_LOAD_ERROR;
        const PeHeader *pe = (const PeHeader *) (image + pe_offset);
        if (!verify_pe(dos, pe, /* allow_compatibility= */ false))
                return EFI_LOAD_ERROR;

        uint64_t table_offset = pe_offset + PE_SECTION_TABLE_OFFSET + pe->FileHeader.SizeOfOptionalHeader;
        uint64_t n = pe->FileHeader.NumberOfSections;
        if (table_offset + n * sizeof(PeSectionHeader) > image_size)
                return EFI_LOAD_ERROR;

        *ret_section_table = (const PeSectionHeader *) (image + table_offset);
        *ret_n_section_table = n;
        return EFI_SUCCESS;
}

bool pe_section_name_equal(const uint8_t name[8], const char *wanted) {
        ASSERT(name);
        ASSERT(wanted);

        for (size_t i = 0; i < 8; i++) {
                if (name[i] != (uint8_t) wanted[i])
                        return false;
                if (name[i] == 0)
                        return true;
        }
        return true;
}

bool looking_for_dbauto(const char *const section_names[]) {
        ASSERT(section_names);

        for (const char *const *name = section_names; *name; name++)
                if (streq8(*name, ".dtbauto"))
                        return true;
        return false;
}

// Whether a header's memory range is usable for an image at validate_base
// of validate_size readable bytes.
static bool section_in_image(const PeSectionHeader *h, uint64_t validate_base, uint64_t validate_size) {
        uint64_t start, end;
        if (__builtin_add_overflow(validate_base, (uint64_t) h->VirtualAddress, &start) ||
            __builtin_add_overflow(start, (uint64_t) h->VirtualSize, &end))
                return false;
        return (uint64_t) h->VirtualAddress + h->VirtualSize <= validate_size;
}

void pe_locate_sections_internal(const PeSectionHeader *section_table, size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base,
                                 uint64_t validate_size, const void *hwids, size_t hwids_size,
                                 const HwidsDeviceEntry *device, PeSectionSpan sections[]) {
        ASSERT(section_table || n_section_table == 0);
        ASSERT(section_names);
        ASSERT(sections);

        if (n_section_table == 0)
                return;

        for (size_t i = 0; section_names[i]; i++) {
                bool dtbauto = streq8(section_names[i], ".dtbauto");
                // A .dtbauto blob can only be judged when its bytes can be read.
                if (dtbauto && validate_base == 0)
                        continue;

                for (size_t j = 0; j < n_section_table; j++) {
                        const PeSectionHeader *h = section_table + j;
                        if (!pe_section_name_equal(h->Name, section_names[i]))
                                continue;
                        if (validate_base != 0 && !section_in_image(h, validate_base, validate_size))
                                continue;
                        if (dtbauto &&
                            !pe_use_this_dtb((const void *) (uintptr_t) (validate_base + h->VirtualAddress),
                                             h->VirtualSize, hwids, hwids_size, device, j))
                                continue;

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

static bool firmware_has_devicetree(void) {
        if (!ST)
                return false;
        for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
                if (efi_guid_equal(&ST->ConfigurationTable[i].VendorGuid, &EFI_DTB_TABLE_GUID))
                        return ST->ConfigurationTable[i].VendorTable != nullptr;
        return false;
}

void pe_locate_sections(const PeSectionHeader *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base,
                        uint64_t validate_size, PeSectionSpan sections[]) {
        if (!looking_for_dbauto(section_names))
                return pe_locate_sections_internal(section_table, n_section_table, section_names,
                                                   validate_base, validate_size, nullptr, 0, nullptr,
                                                   sections);

        ASSERT(validate_base != 0);

        // With a devicetree of the firmware's own, .dtbauto is judged against it.
        if (firmware_has_devicetree())
                return pe_locate_sections_internal(section_table, n_section_table, section_names,
                                                   validate_base, validate_size, nullptr, 0, nullptr,
                                                   sections);

        PeSectionSpan hwids_section = {};
        pe_locate_sections_internal(section_table, n_section_table, hwids_section_names,
                                    validate_base, validate_size, nullptr, 0, nullptr, &hwids_section);
        if (hwids_section.size_in_memory == 0)
                return pe_locate_sections_internal(section_table, n_section_table, section_names,
                                                   validate_base, validate_size, nullptr, 0, nullptr,
                                                   sections);

        const void *hwids = (const void *) (uintptr_t) (validate_base + hwids_section.offset_in_memory);
        ASSERT(hwids);

        const HwidsDeviceEntry *device = nullptr;
        EFI_STATUS err = chid_match(hwids, hwids_section.size_in_memory, &device);
        if (err != EFI_SUCCESS) {
                if (err == EFI_NOT_FOUND)
                        log_notice_status(EFI_SUCCESS, "HWID matching failed, no DT blob will be selected.");
                else
                        log_error_status(err, "HWID matching failed, no DT blob will be selected: %m");
                return pe_locate_sections_internal(section_table, n_section_table, section_names,
                                                   validate_base, validate_size, nullptr, 0, nullptr,
                                                   sections);
        }

        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                    validate_size, hwids, hwids_section.size_in_memory, device, sections);
}

EFI_STATUS pe_memory_locate_sections(const void *base, size_t image_size,
                                     const char *const section_names[], PeSectionSpan sections[]) {
        const PeSectionHeader *section_table;
        size_t n_section_table;
        EFI_STATUS err = pe_section_table_from_base(base, image_size, &section_table, &n_section_table);
        if (err != EFI_SUCCESS)
                return err;

        pe_locate_sections(section_table, n_section_table, section_names, (uint64_t) (uintptr_t) base,
                           image_size, sections);
        return EFI_SUCCESS;
}

size_t pe_section_table_find_profile_length(const PeSectionHeader *section_table,
                                            size_t n_section_table, const PeSectionHeader *start) {
        ASSERT(n_section_table > 0);
        ASSERT(start >= section_table);
        ASSERT(start < section_table + n_section_table);
        // Only the base range starts without a .profile header, and it starts at the top.
        if (start != section_table)
                ASSERT(pe_section_name_equal((const char *) start->Name, ".profile"));

        const PeSectionHeader *end = section_table + n_section_table, *p = start + 1;
        while (p < end && !pe_section_name_equal(p->Name, ".profile"))
                p++;
        return (size_t) (p - start);
}

EFI_STATUS pe_locate_profile_sections(const PeSectionHeader *section_table, size_t n_section_table,
                                      uint32_t profile, uint64_t validate_base,
                                      uint64_t validate_size, PeSectionSpan sections[]) {
        ASSERT(section_table || n_section_table == 0);
        ASSERT(sections);

        const PeSectionHeader *start;
        size_t n;

        if (profile == PE_PROFILE_BASE) {
                if (!section_table)
                        return EFI_NOT_FOUND;
                ASSERT(n_section_table > 0);
                start = section_table;
                // A table that opens with .profile has an empty base range.
                n = pe_section_name_equal(start->Name, ".profile")
                        ? 0
                        : pe_section_table_find_profile_length(section_table, n_section_table, start);
        } else {
                if (!section_table || n_section_table == 0)
                        return EFI_NOT_FOUND;

                start = nullptr;
                uint32_t seen = 0;
                for (size_t i = 0; i < n_section_table; i++) {
                        if (!pe_section_name_equal(section_table[i].Name, ".profile"))
                                continue;
                        if (seen == profile) {
                                start = section_table + i;
                                break;
                        }
                        seen++;
                }
                if (!start)
                        return EFI_NOT_FOUND;
                n = pe_section_table_find_profile_length(section_table, n_section_table, start);
        }

        pe_locate_sections(start, n, uki_section_names, validate_base, validate_size, sections);
        return EFI_SUCCESS;
}

char *pe_section_to_str8(const void *base, const PeSectionSpan *section) {
        ASSERT(base);
        ASSERT(section);

        if (section->size_in_memory == 0)
                return nullptr;
        return xstrndup8((const char *) base + section->offset_in_memory, section->size_in_memory);
}
