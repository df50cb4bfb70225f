// The .dtbauto choice on top of the PE parser: the firmware's devicetree,
// when there is one, settles which blob suits; otherwise the .hwids section
// of the same range is matched against this machine's hardware IDs and the
// entry found names the devicetree to take.
#include "src/boot/dtbauto.h"

#include "src/boot/devicetree.h"
#include "src/boot/firmware-tables.h"
#include "src/boot/log.h"
#include "src/boot/util.h"
#include "src/fundamental/string-util-fundamental.h"

// Finds named PE sections and, when ".dtbauto" is among the names, accepts only a devicetree that
// suits this machine. The lookups for an image in memory and for one profile both end in
// pe_locate_sections, which settles what candidates are judged with before it runs the parser. The
// parser's filter leads through dtbauto_accept to pe_use_this_dtb, with the criteria carried in a
// DtbautoMatch. Without a firmware devicetree this takes two passes, since .hwids must be found
// and matched before any .dtbauto can be judged. The list below names the section for that first
// pass.
static const char *const hwids_section_names[2] = {".hwids", nullptr};

// Decides whether pe_locate_sections has to prepare a hardware match at all. The list must end in
// NULL, which is what stops the loop.
bool looking_for_dbauto(const char *const section_names[]) {
  ASSERT(section_names);

  for (const char *const *name = section_names; *name; name++)
    if (streq8(*name, ".dtbauto")) return true;
  return false;
}

// Compares first strings only: if the wanted value is "vendor,a", a blob whose root lists
// "vendor,b" and then "vendor,a" is refused.
bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, size_t hwids_size,
                     const HwidsDeviceEntry *device, size_t section_nr) {
  ASSERT(dtb);

  // A firmware devicetree settles it alone, even one without a root
  // "compatible": the hardware IDs are not a second chance.
  const void *fw_dtb = find_configuration_table(&EFI_DTB_TABLE_GUID);
  if (fw_dtb) {
    const char *fw_compat = devicetree_get_compatible(fw_dtb);
    // A damaged blob and a plain mismatch both come out as false here.
    return fw_compat && devicetree_match_by_compatible(dtb, dtb_size, fw_compat) == EFI_SUCCESS;
  }

  // A NULL device is how pe_locate_sections reports that no hardware ID matched, so every blob is
  // then refused. An entry with another descriptor is not read as a devicetree entry.
  if (!device || !hwids || device->descriptor != HWIDS_DEVICE_DESCRIPTOR) return false;
  const char *compat = chid_entry_compatible(hwids, hwids_size, device);
  if (!compat) return false;

  EFI_STATUS err = devicetree_match_by_compatible(dtb, dtb_size, compat);
  // A bad blob is logged but counts as a refusal of this one section, not as a failure of the
  // lookup.
  if (err == EFI_INVALID_PARAMETER)
    log_error_status(EFI_INVALID_PARAMETER, "Found bad DT blob in PE section %zu", section_nr);
  return err == EFI_SUCCESS;
}

// What every .dtbauto header of one lookup is judged with.
struct DtbautoMatch {
  // The .hwids contents in memory, or NULL when there is nothing to match with.
  const void *hwids;
  size_t hwids_size;
  // The entry chid_match found. While it is NULL, only a firmware devicetree can get a blob
  // accepted.
  const HwidsDeviceEntry *device;
};

// Adapts pe_use_this_dtb to the parser's callback form; context must be the DtbautoMatch that was
// put into the filter.
static bool dtbauto_accept(const void *context, const void *section, size_t size,
                           size_t section_nr) {
  const DtbautoMatch *m = (const DtbautoMatch *)context;
  return pe_use_this_dtb(section, size, m->hwids, m->hwids_size, m->device, section_nr);
}

// The parser's lookup with every .dtbauto header put to pe_use_this_dtb
// (hwids and device may be NULL).
static void pe_locate_sections_internal(const PeSectionHeader *section_table,
                                        size_t n_section_table, const char *const section_names[],
                                        uint64_t validate_base, uint64_t validate_size,
                                        const void *hwids, size_t hwids_size,
                                        const HwidsDeviceEntry *device, PeSectionSpan sections[]) {
  // match and filter live in this stack frame, so they are good only for the call below.
  DtbautoMatch match = {hwids, hwids_size, device};
  PeSectionFilter filter = {".dtbauto", dtbauto_accept, &match};
  pe_locate_named_sections(section_table, n_section_table, section_names, validate_base,
                           validate_size, &filter, sections);
}

// Hardware IDs are consulted only when .dtbauto is wanted and the firmware has no devicetree. The
// other branches pass a NULL device; that affects .dtbauto alone, and the remaining names are
// still looked up.
void pe_locate_sections(const PeSectionHeader *section_table, size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base,
                        uint64_t validate_size, PeSectionSpan sections[]) {
  if (!looking_for_dbauto(section_names))
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, nullptr, 0, nullptr, sections);

  // From here on section contents are read at validate_base plus an offset, which needs an image
  // that is really in memory.
  ASSERT(validate_base != 0);

  // With a devicetree of the firmware's own, .dtbauto is judged against it.
  if (find_configuration_table(&EFI_DTB_TABLE_GUID))
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, nullptr, 0, nullptr, sections);

  // Zeroed, so that a section that was not found shows as size 0 below. One span is enough for the
  // single name in the list.
  PeSectionSpan hwids_section = {};
  pe_locate_sections_internal(section_table, n_section_table, hwids_section_names, validate_base,
                              validate_size, nullptr, 0, nullptr, &hwids_section);
  if (hwids_section.size_in_memory == 0)
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, nullptr, 0, nullptr, sections);

  // A base of 0x10000000 and an offset of 0x5000 give 0x10005000.
  const void *hwids = (const void *)(uintptr_t)(validate_base + hwids_section.offset_in_memory);
  ASSERT(hwids);

  const HwidsDeviceEntry *device = nullptr;
  EFI_STATUS err = chid_match(hwids, hwids_section.size_in_memory, &device);
  if (err != EFI_SUCCESS) {
    // An unknown machine is an ordinary outcome and gets a notice; other results, such as a
    // damaged table, are logged as errors. Neither stops the lookup.
    if (err == EFI_NOT_FOUND)
      log_notice_status(EFI_SUCCESS, "HWID matching failed, no DT blob will be selected.");
    else
      log_error_status(err, "HWID matching failed, no DT blob will be selected: %m");
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, nullptr, 0, nullptr, sections);
  }

  // The second pass: each .dtbauto is now measured against the compatible string of the matched
  // device.
  pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                              validate_size, hwids, hwids_section.size_in_memory, device, sections);
}

// base serves both as the place to read the headers from and as validate_base. When the headers
// are refused, sections is left untouched.
EFI_STATUS pe_memory_locate_sections(const void *base, size_t image_size,
                                     const char *const section_names[], PeSectionSpan sections[]) {
  const PeSectionHeader *section_table;
  size_t n_section_table;
  EFI_STATUS err = pe_section_table_from_base(base, image_size, &section_table, &n_section_table);
  if (err != EFI_SUCCESS) return err;

  pe_locate_sections(section_table, n_section_table, section_names, (uint64_t)(uintptr_t)base,
                     image_size, sections);
  return EFI_SUCCESS;
}

// Only the part of the table that belongs to the profile is searched, so .hwids and .dtbauto are
// both taken from that same part.
EFI_STATUS pe_locate_profile_sections(const PeSectionHeader *section_table, size_t n_section_table,
                                      uint32_t profile, uint64_t validate_base,
                                      uint64_t validate_size, PeSectionSpan sections[]) {
  // An empty table may come as NULL.
  ASSERT(section_table || n_section_table == 0);
  ASSERT(sections);

  const PeSectionHeader *start;
  size_t n;
  EFI_STATUS err =
      pe_section_table_find_profile(section_table, n_section_table, profile, &start, &n);
  if (err != EFI_SUCCESS) return err;

  pe_locate_sections(start, n, uki_section_names, validate_base, validate_size, sections);
  return EFI_SUCCESS;
}
