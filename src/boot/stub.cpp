// Entry point and main flow of velmorn-stub: the firmware calls
// stub_pe_entry, which keeps the firmware's tables, re-keys the stack guard
// and runs the boot steps in their fixed order; run's clean-up releases what
// the steps made when control comes back.
#include "src/boot/stub.h"

#include "src/boot/addons.h"
#include "src/boot/bench-steps.h"
#include "src/boot/cmdline.h"
#include "src/boot/devicetree.h"
#include "src/boot/dtbauto.h"
#include "src/boot/efi-string.h"
#include "src/boot/export-vars.h"
#include "src/boot/file-util.h"
#include "src/boot/firmware-tables.h"
#include "src/boot/initrd.h"
#include "src/boot/kovix.h"
#include "src/boot/log.h"
#include "src/boot/measure.h"
#include "src/boot/pe.h"
#include "src/boot/random-seed.h"
#include "src/boot/splash.h"
#include "src/boot/util.h"

// Everything one run owns, so that one clean-up releases whatever the steps
// that ran have set. All of it starts zeroed, with the flags at -1.
struct StubRun {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  // The image's volume, shared by the add-on loads and the side-car
  // archives.
  ImageVolume volume;
  uint32_t profile;
  CHAR16 *cmdline;
  PeSectionSpan sections[UKI_SECTION_COUNT];
  char *uname;
  CHAR16 *addon_cmdline;
  NamedAddon *dt_addons, *initrd_addons, *ucode_addons;
  size_t n_dt_addons, n_initrd_addons, n_ucode_addons;
  iovec initrds[INITRD_SLOT_COUNT];
  iovec *initrd_list;
  size_t n_initrd_list;
  iovec combined_initrd;
  PageAllocation combined_initrd_pages;
  DevicetreeState dt_state;
  MeasuredFlag sections_measured, parameters_measured, sysext_measured, confext_measured;
  bool kernel_returned;
  // The kernel's initrd handle is still installed: whatever it serves
  // must stay where it is.
  bool initrd_left_installed;
};

static void stub_run_done(StubRun *r) {
  if (r->kernel_returned) (void)console_set_graphics_mode(false);
  if (!r->initrd_left_installed) {
    page_allocation_free(&r->combined_initrd_pages);
    named_addon_free_many(r->ucode_addons, r->n_ucode_addons);
    named_addon_free_many(r->initrd_addons, r->n_initrd_addons);
    initrds_free(r->initrds);
  }
  named_addon_free_many(r->dt_addons, r->n_dt_addons);
  pool_free(r->initrd_list);
  pool_free(r->uname);
  pool_free(r->addon_cmdline);
  pool_free(r->cmdline);
  image_volume_close(&r->volume);
  // The last devicetree install gives way to what was there before it;
  // its pages go only once nothing points at them any more.
  if (r->dt_state.page_count > 0 &&
      BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, r->dt_state.previous_table) == EFI_SUCCESS)
    (void)BS->FreePages(r->dt_state.address, r->dt_state.page_count);
  *r = StubRun{};
}

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         PeSectionSpan sections[UKI_SECTION_COUNT]) {
  ASSERT(loaded_image);
  ASSERT(loaded_image->ImageBase);
  ASSERT(sections);

  const void *base = loaded_image->ImageBase;
  uint64_t validate_base = (uint64_t)(uintptr_t)base, size = loaded_image->ImageSize;

  const PeSectionHeader *section_table;
  size_t n_section_table;
  EFI_STATUS err = pe_section_table_from_base(base, size, &section_table, &n_section_table);
  if (err != EFI_SUCCESS)
    return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

  err = pe_locate_profile_sections(section_table, n_section_table, PE_PROFILE_BASE, validate_base,
                                   size, sections);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Unable to locate embedded base PE sections: %m");

  if (profile != PE_PROFILE_BASE) {
    err = pe_locate_profile_sections(section_table, n_section_table, profile, validate_base, size,
                                     sections);
    // Profile 0 of an image without profiles is the base range alone.
    if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
      return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
  }

  if (sections[UKI_SECTION_KOVIX].size_in_memory == 0)
    return log_error_status(EFI_NOT_FOUND, "Image lacks .kovix section.");

  return EFI_SUCCESS;
}

// The selected profile into PCR 12; profile 0 (none selected) is not measured.
static void measure_profile(uint32_t profile, MeasuredFlag *parameters_measured) {
  if (profile == 0) return;
  CHAR16 *text = xasprintf16("%u", profile);
  bool m = false;
  (void)tpm_log_tagged_event((EFI_PHYSICAL_ADDRESS)(uintptr_t)text, strsize16(text),
                             EVENT_TAG_PROFILE, text, &m);
  measured_flag_fold(parameters_measured, m);
  pool_free(text);
}

// Every present section but .pcrsig into PCR 11, its name (with the NUL)
// first, then its bytes. .pcrsig signs PCR 11's expected value, so it cannot
// be part of it.
static void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const PeSectionSpan sections[UKI_SECTION_COUNT],
                             MeasuredFlag *sections_measured) {
  // With no register to reach, each event would be looked up, logged
  // nowhere and reported unmeasured: the reports are folded without that.
  bool reachable = measurement_register_present();
  for (size_t i = 0; i < UKI_SECTION_COUNT; i++) {
    if (i == UKI_SECTION_PCRSIG || sections[i].size_in_memory == 0) continue;
    if (!reachable) {
      measured_flag_fold(sections_measured, false);
      continue;
    }

    const char *name = uki_section_names[i];
    bool m = false;
    (void)tpm_log_ipl_event_str8((EFI_PHYSICAL_ADDRESS)(uintptr_t)name, strsize8(name), name, &m);
    measured_flag_fold(sections_measured, m);

    m = false;
    (void)tpm_log_ipl_event_str8(
        (EFI_PHYSICAL_ADDRESS)(uintptr_t)loaded_image->ImageBase + sections[i].offset_in_memory,
        sections[i].size_in_memory, name, &m);
    measured_flag_fold(sections_measured, m);
  }
}

// Global add-ons first, then the image's own, into the same arrays.
static void load_all_addons(EFI_HANDLE image, StubRun *r) {
  EFI_STATUS err =
      load_addons(image, r->loaded_image, u"\\loader\\addons", r->uname, &r->addon_cmdline,
                  &r->dt_addons, &r->n_dt_addons, &r->initrd_addons, &r->n_initrd_addons,
                  &r->ucode_addons, &r->n_ucode_addons, &r->volume);
  if (err != EFI_SUCCESS) log_error_status(err, "Error loading global addons, ignoring: %m");

  const CHAR16 *dir = image_extra_dir(&r->volume);
  if (!dir) return;
  err = load_addons(image, r->loaded_image, dir, r->uname, &r->addon_cmdline, &r->dt_addons,
                    &r->n_dt_addons, &r->initrd_addons, &r->n_initrd_addons, &r->ucode_addons,
                    &r->n_ucode_addons, &r->volume);
  if (err != EFI_SUCCESS) log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
}

// .dtbauto (already the one matching this machine) wins over .dtb.
static void install_embedded_devicetree(StubRun *r) {
  const PeSectionSpan *dt = r->sections[UKI_SECTION_DTBAUTO].size_in_memory > 0
                                ? &r->sections[UKI_SECTION_DTBAUTO]
                                : &r->sections[UKI_SECTION_DTB];
  if (dt->size_in_memory == 0) return;

  EFI_STATUS err = devicetree_install_from_memory(
      &r->dt_state, (const uint8_t *)r->loaded_image->ImageBase + dt->offset_in_memory,
      dt->size_in_memory);
  if (err != EFI_SUCCESS) log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

// Each devicetree add-on in load order, measured once it is installed; a
// failed measurement stops the loop (what is installed stays).
static void install_addon_devicetrees(StubRun *r) {
  for (size_t i = 0; i < r->n_dt_addons; i++) {
    const NamedAddon *a = &r->dt_addons[i];
    EFI_STATUS err = devicetree_install_from_memory(&r->dt_state, a->data, a->size);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Error loading addon devicetree, ignoring: %m");
      continue;
    }

    bool m = false;
    err = tpm_log_tagged_event((EFI_PHYSICAL_ADDRESS)(uintptr_t)a->data, a->size,
                               EVENT_TAG_DTB_ADDON, a->filename, &m);
    measured_flag_fold(&r->parameters_measured, m);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to extend PCR %i with DTB addon '%ls': %m", 12, a->filename);
      break;
    }
  }
}

// The generated archives and the image's own initrd pieces into their slots,
// then every piece in the order the kernel receives them.
static void assemble_initrds(StubRun *r) {
  generate_sidecar_initrds(r->loaded_image, r->initrds, &r->parameters_measured,
                           &r->sysext_measured, &r->confext_measured, &r->volume);
  // Nothing reads from the volume after the archives.
  image_volume_close(&r->volume);
  generate_embedded_initrds(r->loaded_image, r->sections, r->initrds);
  lookup_embedded_initrds(r->loaded_image, r->sections, r->initrds);

  measure_and_append_ucode_addons(r->ucode_addons, r->n_ucode_addons, &r->initrd_list,
                                  &r->n_initrd_list, &r->parameters_measured);
  for (size_t i = 0; i < INITRD_SLOT_COUNT; i++)
    initrd_list_append(&r->initrd_list, &r->n_initrd_list, r->initrds[i].iov_base,
                       r->initrds[i].iov_len);
  measure_and_append_initrd_addons(r->initrd_addons, r->n_initrd_addons, &r->initrd_list,
                                   &r->n_initrd_list, &r->parameters_measured);
}

// Joins the initrd pieces and starts the kernel image; returns when the
// kernel could not be started or came back.
static EFI_STATUS start_kernel(StubRun *r, EFI_HANDLE image) {
  // Sizes that overflow end the boot without a word: nothing sensible
  // can be said about an initrd that does not fit in memory. Pieces
  // that no pages can hold end it too, with combine_initrds' line.
  EFI_STATUS err = combine_initrds(r->initrd_list, r->n_initrd_list, r->initrds,
                                   &r->combined_initrd, &r->combined_initrd_pages);
  bench_step("combine_initrds");
  if (err != EFI_SUCCESS) return err;

  const PeSectionSpan *k = &r->sections[UKI_SECTION_KOVIX];
  iovec kernel = {(uint8_t *)r->loaded_image->ImageBase + k->offset_in_memory,
                  (size_t)k->size_in_memory};
  err = kovix_exec(image, r->cmdline, &kernel, &r->combined_initrd, &r->initrd_left_installed);
  r->kernel_returned = true;
  return err;
}

// Kept out of line: inlined into the entry, its stack check would read the
// guard before stack_guard_init re-keys it. The first step that fails ends
// the steps with its status (logged where it was decided); the clean-up at
// the end releases what the earlier ones made.
__attribute__((noinline)) EFI_STATUS run(EFI_HANDLE image) {
  StubRun r = {};
  r.sections_measured = r.parameters_measured = r.sysext_measured = r.confext_measured =
      MEASURED_NOTHING_YET;

  EFI_STATUS err =
      BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&r.loaded_image);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
  ASSERT(r.loaded_image);
  r.volume = image_volume(r.loaded_image);
  bench_step("loaded_image");

  err = process_arguments(image, r.loaded_image, &r.profile, &r.cmdline);
  bench_step("process_arguments");
  if (err != EFI_SUCCESS) goto done;

  err = find_sections(r.loaded_image, r.profile, r.sections);
  bench_step("find_sections");
  if (err != EFI_SUCCESS) goto done;
  measure_profile(r.profile, &r.parameters_measured);
  bench_step("measure_profile");
  measure_sections(r.loaded_image, r.sections, &r.sections_measured);
  bench_step("measure_sections");

  if (r.sections[UKI_SECTION_SPLASH].size_in_memory > 0)
    (void)display_splash(r.loaded_image, r.sections);
  bench_step("display_splash");
  refresh_random_seed(r.loaded_image);
  bench_step("refresh_random_seed");

  err = pe_section_to_str8(r.loaded_image->ImageBase, &r.sections[UKI_SECTION_UNAME], &r.uname);
  bench_step("uname");
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Unable to copy the .uname section of %llu bytes: %m",
                     (unsigned long long)r.sections[UKI_SECTION_UNAME].size_in_memory);
    goto done;
  }
  err = settle_command_line(r.loaded_image, r.sections, &r.cmdline, &r.parameters_measured);
  bench_step("settle_command_line");
  if (err != EFI_SUCCESS) goto done;
  load_all_addons(image, &r);
  bench_step("load_all_addons");
  cmdline_append_addons(r.addon_cmdline, &r.cmdline, &r.parameters_measured);
  bench_step("cmdline_append_addons");
  cmdline_append_smbios(&r.cmdline, &r.parameters_measured);
  bench_step("cmdline_append_smbios");

  export_common_variables(r.loaded_image);
  bench_step("export_common_variables");
  export_stub_variables(r.loaded_image, r.profile);
  bench_step("export_stub_variables");

  install_embedded_devicetree(&r);
  bench_step("install_embedded_devicetree");
  install_addon_devicetrees(&r);
  bench_step("install_addon_devicetrees");

  // After the archives and add-ons every measurement has been made.
  assemble_initrds(&r);
  bench_step("assemble_initrds");
  export_pcr_variables(r.sections_measured, r.parameters_measured, r.sysext_measured,
                       r.confext_measured);
  bench_step("export_pcr_variables");

  err = start_kernel(&r, image);

done:
  stub_run_done(&r);
  return err;
}

// The guard is re-keyed in here, so this frame must not carry a check.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_pe_entry(
    EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  bench_step("entry");

  stack_guard_init();
  bench_step("stack_guard_init");

  EFI_STATUS err = run(image);

  log_pause();
  return err;
}
