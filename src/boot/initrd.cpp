// The initrd the kernel gets, beyond the writer: the side-car archives of
// credential and extension files, the one-file archives of the image's own
// sections, and the gathering and joining of every initrd piece into the
// one block the kernel receives.
#include "src/boot/initrd.h"

#include "src/boot/cpio.h"
#include "src/boot/efi-string.h"
#include "src/boot/file-util.h"
#include "src/boot/log.h"
#include "src/boot/measure.h"

// Builds the initrd pieces into an array of slots and joins a list of pieces into one block.
// generate_sidecar_initrds runs pack_cpio for each row of its table, generate_embedded_initrds
// wraps image sections with pack_cpio_literal, and lookup_embedded_initrds merely points two slots
// into the loaded image. The lists grown by initrd_list_append hold addresses and sizes, not
// ownership, so the buffers behind them must live until combine_initrds has copied them. Slots
// from the credentials on own pool memory, which is released here, and also by combine_initrds
// after a copying join.
void initrds_free(iovec initrds[INITRD_SLOT_COUNT]) {
  ASSERT(initrds);

  // The microcode and base slots point into our own loaded image.
  for (size_t i = INITRD_SLOT_CREDENTIALS; i < INITRD_SLOT_COUNT; i++) {
    pool_free(initrds[i].iov_base);
    initrds[i] = iovec{};
  }
}

// The arguments are the name pointers themselves, not pointers to array elements as qsort would
// pass. The order is the one sidecar_entry_kept uses to choose the file it reports.
static int compare_name_pointers(const void *a, const void *b) {
  return pack_cpio_compare_names((const CHAR16 *)a, (const CHAR16 *)b);
}

// Names that may become part of a path in the kernel's root file system: no
// hidden files, no directories, only 7-bit text, nothing that leaves the
// target folder, at most 255 units.
static bool sidecar_entry_wanted(const EFI_FILE_INFO *info, const CHAR16 *match_suffix,
                                 const CHAR16 *exclude_suffix) {
  const CHAR16 *name = info->FileName;
  if (name[0] == u'.') return false;
  if (info->Attribute & EFI_FILE_DIRECTORY) return false;
  // Case is ignored, as FAT, the usual firmware file system, does not distinguish it: A.CRED
  // counts as a .cred file.
  if (match_suffix && !endswith_no_case(name, match_suffix)) return false;
  // Needed where one suffix contains another: a.confext.raw also ends in .raw, and this test keeps
  // it out of the system extension archive, leaving it to the .confext.raw row.
  if (exclude_suffix && endswith_no_case(name, exclude_suffix)) return false;
  size_t n = 0;
  // The loop runs to the terminator, so n is then the whole length: 255 units pass, 256 do not.
  for (const CHAR16 *c = name; *c; c++, n++)
    if (*c > 0x7F || *c == u'/' || *c == u'\\') return false;
  return n <= 255;
}

// The side-car filter's state: the suffixes it tests and the first file, in
// packing order, that it kept out for being too large for a record.
struct SidecarFilter {
  // A NULL suffix switches its test off.
  const CHAR16 *match_suffix, *exclude_suffix;
  // A pool copy owned by the filter, because the entry it came from is overwritten by the next
  // read; pack_cpio frees it.
  CHAR16 *too_big;
};

static bool sidecar_entry_kept(const EFI_FILE_INFO *info, void *context) {
  SidecarFilter *f = (SidecarFilter *)context;
  if (!sidecar_entry_wanted(info, f->match_suffix, f->exclude_suffix)) return false;
  // A newc record cannot state a size above 4 GiB - 1, so such a file
  // fails its archive once the listing is done; it is noted here so
  // that it is never read into memory.
  if (info->FileSize > UINT32_MAX) {
    // Keeping the lowest name makes the reported file independent of directory order: if b.raw is
    // met first and a.raw later, a.raw takes its place.
    if (!f->too_big || pack_cpio_compare_names(info->FileName, f->too_big) < 0) {
      pool_free(f->too_big);
      f->too_big = xstrdup16(info->FileName);
    }
    // Dropping the entry only keeps it off the list. What fails the archive is too_big being set,
    // which pack_cpio tests after the listing.
    return false;
  }
  return true;
}

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *source_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix,
                     const char *target_dir_prefix, uint32_t dir_mode, uint32_t access_mode,
                     uint32_t tpm_pcr, const CHAR16 *tpm_description, iovec *ret_buffer,
                     bool *ret_measured, bool *ret_measurement_failed, ImageVolume *volume) {
  ASSERT(loaded_image);
  ASSERT(target_dir_prefix);
  ASSERT(ret_buffer);
  ASSERT(ret_measured);

  *ret_buffer = iovec{};
  *ret_measured = false;
  if (ret_measurement_failed) *ret_measurement_failed = false;

  // Prepared even when the caller shares a volume, so that the exit can close it without asking.
  // It then has opened nothing, and the shared volume stays open for the next archive.
  ImageVolume own = image_volume(loaded_image);
  if (!volume) volume = &own;
  // Everything the exit code touches is declared before the first goto, since C++ forbids jumping
  // past an initialisation into its scope.
  EFI_FILE_PROTOCOL *root = nullptr, *dir = nullptr;
  CHAR16 **items = nullptr;
  size_t n_items = 0;
  SidecarFilter filter = {match_suffix, exclude_suffix, nullptr};
  // Carries the growing archive from one pack call to the next. Its buffer belongs to this
  // function until the hand-over at the end.
  CpioOutput out = {nullptr, 0, 1};
  bool measured = false;
  EFI_STATUS err = EFI_SUCCESS;

  // Without a device there is no volume to look on. err is still EFI_SUCCESS, so the caller sees
  // an empty archive, not a failure.
  if (!loaded_image->DeviceHandle) goto done;

  err = image_volume_root(volume, &root);
  // The device has no simple file system, as can happen after a network boot; that counts as
  // having no side-car files.
  if (err == EFI_UNSUPPORTED) {
    err = EFI_SUCCESS;
    goto done;
  }
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Unable to open root directory: %m");
    goto done;
  }

  // The path belongs to the volume and is not freed here. An image without an extra directory
  // gives an empty archive.
  if (!source_dir) {
    source_dir = image_extra_dir(volume);
    if (!source_dir) goto done;
  }

  err = image_volume_open_directory(volume, source_dir, &dir);
  // A missing directory is the ordinary case of a machine without side-car files, so it is neither
  // logged nor an error.
  if (err == EFI_NOT_FOUND) {
    err = EFI_SUCCESS;
    goto done;
  }
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to open extra directory of loaded image: %m");
    goto done;
  }

  err = dir_list_names(dir, sidecar_entry_kept, &filter, compare_name_pointers, "extra", &items,
                       &n_items);
  // dir_list_names has already logged its failure.
  if (err != EFI_SUCCESS) goto done;
  // Tested before the empty list: a directory whose only matching file is too large must fail, not
  // pass as having nothing to pack.
  if (filter.too_big) {
    err = log_error_status(EFI_LOAD_ERROR, "Failed to pack cpio file %ls: %m", filter.too_big);
    goto done;
  }
  if (n_items == 0) goto done;

  // The directories must precede the files in the archive, since the kernel does not create
  // missing parents while unpacking. Whatever the cause of a failure here, it is reported as
  // EFI_OUT_OF_RESOURCES.
  err = pack_cpio_prefix(target_dir_prefix, dir_mode, &out);
  if (err != EFI_SUCCESS) {
    err = log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
    goto done;
  }

  for (size_t i = 0; i < n_items; i++) {
    char *content = nullptr;
    size_t content_size = 0;
    err = file_read(dir, items[i], &content, &content_size);
    // An unreadable file costs only itself, whereas a failure to pack one below ends the whole
    // archive. The next call overwrites err, so a skipped file does not show in the returned
    // status.
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to read %ls, ignoring: %m", items[i]);
      continue;
    }
    err = pack_cpio_one(items[i], content, content_size, target_dir_prefix, access_mode, &out);
    pool_free(content);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to pack cpio file %ls: %m", items[i]);
      goto done;
    }
  }

  err = pack_cpio_trailer(&out);
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to pack cpio trailer: %m");
    goto done;
  }

  // Measured only once the trailer is in, so the event covers the very bytes the kernel will get.
  // Nothing may change the buffer after this.
  err = tpm_log_ipl_event(tpm_pcr, (EFI_PHYSICAL_ADDRESS)(uintptr_t)out.cpio_buffer,
                          out.cpio_buffer_size, tpm_description, &measured);
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m",
                     tpm_pcr, tpm_description);
    // Lets the caller tell this failure from the others: only here may the PCR and the initrd
    // disagree, which generate_sidecar_initrds must record.
    if (ret_measurement_failed) *ret_measurement_failed = true;
    goto done;
  }

  *ret_buffer = iovec{out.cpio_buffer, out.cpio_buffer_size};
  *ret_measured = measured;
  out.cpio_buffer = nullptr;

done:
  // After success the pointer was cleared, so the caller's archive is not freed here; on the other
  // ways out this drops the partial one.
  pool_free(out.cpio_buffer);
  free_str16_array(items);
  pool_free(filter.too_big);
  // The directory is closed before the volume it was opened from. The shared root is left to its
  // owner.
  if (dir) dir->Close(dir);
  image_volume_close(&own);
  return err;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer) {
  ASSERT(data || data_size == 0);
  ASSERT(target_dir_prefix);
  ASSERT(target_filename);
  ASSERT(ret_buffer);

  *ret_buffer = iovec{};
  // The same three steps as in pack_cpio, without a measurement. The buffer is handed over only
  // after the trailer, so each failure frees what was built and leaves *ret_buffer empty.
  CpioOutput out = {nullptr, 0, 1};

  EFI_STATUS err = pack_cpio_prefix(target_dir_prefix, dir_mode, &out);
  if (err != EFI_SUCCESS) {
    pool_free(out.cpio_buffer);
    return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
  }
  err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &out);
  if (err != EFI_SUCCESS) {
    pool_free(out.cpio_buffer);
    return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);
  }
  err = pack_cpio_trailer(&out);
  if (err != EFI_SUCCESS) {
    pool_free(out.cpio_buffer);
    return log_error_status(err, "Failed to pack cpio trailer: %m");
  }

  *ret_buffer = iovec{out.cpio_buffer, out.cpio_buffer_size};
  return EFI_SUCCESS;
}

// --- the archives of one boot ----------------------------------------------------

struct SidecarArchiveSpec {
  const CHAR16 *source_dir;  // NULL: the image's extra directory
  const CHAR16 *match_suffix;
  const CHAR16 *exclude_suffix;
  const char *target_dir;
  uint32_t dir_mode, file_mode;
  uint32_t pcr;
  const CHAR16 *description;
  InitrdSlot slot;
};

static const SidecarArchiveSpec sidecar_archives[] = {
    {nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12, u"Credentials initrd",
     INITRD_SLOT_CREDENTIALS},
    {u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500, 0400, 12,
     u"Global credentials initrd", INITRD_SLOT_GLOBAL_CREDENTIALS},
    {nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, 13, u"System extension initrd",
     INITRD_SLOT_SYSEXT},
    {nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, 12,
     u"Configuration extension initrd", INITRD_SLOT_CONFEXT},
};

// The two extension flags are reset here, but *parameters_measured is not: the caller must have
// set it, and outcomes it already holds are kept and folded with the new ones.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                              iovec initrds[INITRD_SLOT_COUNT], MeasuredFlag *parameters_measured,
                              MeasuredFlag *sysext_measured, MeasuredFlag *confext_measured,
                              ImageVolume *volume) {
  ASSERT(loaded_image);
  ASSERT(initrds);
  ASSERT(parameters_measured && sysext_measured && confext_measured);

  *sysext_measured = *confext_measured = MEASURED_NOTHING_YET;

  for (const SidecarArchiveSpec &s : sidecar_archives) {
    iovec archive = {};
    bool measured = false, measurement_failed = false;
    // Both credential rows report into the flag of the kernel parameters; each extension kind has
    // its own.
    MeasuredFlag *flag = s.slot == INITRD_SLOT_SYSEXT    ? sysext_measured
                         : s.slot == INITRD_SLOT_CONFEXT ? confext_measured
                                                         : parameters_measured;
    if (pack_cpio(loaded_image, s.source_dir, s.match_suffix, s.exclude_suffix, s.target_dir,
                  s.dir_mode, s.file_mode, s.pcr, s.description, &archive, &measured,
                  &measurement_failed, volume) != EFI_SUCCESS) {
      // The archive is dropped, but a measurement that was
      // tried and failed still counts against its group;
      // any other failure leaves the flag alone.
      if (measurement_failed) measured_flag_fold(flag, false);
      continue;
    }
    // Nothing was measured for an empty archive: its flag says so
    // by staying as it was.
    if (!archive.iov_base) continue;
    initrds[s.slot] = archive;
    // Several measurements share the parameter flag, so this one is merged in. An extension flag
    // has a single row behind it and can be set outright.
    if (flag == parameters_measured)
      measured_flag_fold(flag, measured);
    else
      *flag = measured ? MEASURED_YES : MEASURED_NO;
  }
}

struct EmbeddedInitrdEntry {
  // An index into the sections array given to generate_embedded_initrds.
  uint32_t section;
  InitrdSlot slot;
  const CHAR16 *filename;
};

// The order of rows has no effect on what the kernel sees, as each archive goes to the slot its
// row names: profile is packed before os-release here, yet its slot comes after.
static const EmbeddedInitrdEntry embedded_initrd_table[] = {
    {UKI_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json"},
    {UKI_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {UKI_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile"},
    {UKI_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release"},
};

static const void *section_address(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                   const PeSectionSpan *s) {
  // The offset counts from the start of the image in memory, not in the file. The address holds
  // only as long as the image stays loaded.
  return (const uint8_t *)loaded_image->ImageBase + s->offset_in_memory;
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionSpan sections[UKI_SECTION_COUNT],
                               iovec initrds[INITRD_SLOT_COUNT]) {
  ASSERT(loaded_image);
  ASSERT(sections);
  ASSERT(initrds);

  for (const EmbeddedInitrdEntry &e : embedded_initrd_table) {
    const PeSectionSpan *s = &sections[e.section];
    // A size of 0 stands for a section the image does not have; its slot is left as it was. A
    // failed archive, by contrast, is logged by pack_cpio_literal and leaves its slot empty, and
    // the remaining sections are still packed.
    if (s->size_in_memory == 0) continue;
    (void)pack_cpio_literal(section_address(loaded_image, s), s->size_in_memory, ".extra",
                            e.filename, 0555, 0444, &initrds[e.slot]);
  }
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             const PeSectionSpan sections[UKI_SECTION_COUNT],
                             iovec initrds[INITRD_SLOT_COUNT]) {
  ASSERT(loaded_image);
  ASSERT(sections);
  ASSERT(initrds);

  // No copy and no archive: the slots refer to the section contents as they lie in the image,
  // which is why initrds_free must pass these two over.
  const PeSectionSpan *initrd = &sections[UKI_SECTION_INITRD],
                      *ucode = &sections[UKI_SECTION_UCODE];
  if (initrd->size_in_memory > 0)
    initrds[INITRD_SLOT_BASE] =
        iovec{(void *)section_address(loaded_image, initrd), (size_t)initrd->size_in_memory};
  if (ucode->size_in_memory > 0)
    initrds[INITRD_SLOT_UCODE] =
        iovec{(void *)section_address(loaded_image, ucode), (size_t)ucode->size_in_memory};
}

void initrd_list_append(iovec **list, size_t *n_list, const void *base, size_t size) {
  ASSERT(list);
  ASSERT(n_list);

  // Lets callers offer every slot without checking it first, and means that each record in the
  // list stands for real bytes, which the one-piece case of combine_initrds relies on.
  if (!base || size == 0) return;
  // The list grows by exactly one record, so a list of 3 moves to a block of 4. The old block,
  // NULL before the first append, can go only after its records were copied.
  iovec *grown = xnew<iovec>(*n_list + 1);
  if (*n_list > 0) efi_memcpy(grown, *list, *n_list * sizeof(iovec));
  grown[*n_list] = iovec{(void *)base, size};
  pool_free(*list);
  *list = grown;
  (*n_list)++;
}

// Measures one add-on as a tagged event and appends it; a failed
// measurement is returned for the caller to log, and nothing is appended.
// Its outcome is folded either way: after a failed extend the command-line
// PCR no longer holds everything this boot passed on.
static EFI_STATUS measure_and_append_addon(const NamedAddon *a, uint32_t tag, iovec **list,
                                           size_t *n_list, MeasuredFlag *parameters_measured) {
  bool measured = false;
  EFI_STATUS err = tpm_log_tagged_event((EFI_PHYSICAL_ADDRESS)(uintptr_t)a->data, a->size, tag,
                                        a->filename, &measured);
  // Success alone is not enough: the call may succeed without having measured anything, and that
  // must not count as measured.
  measured_flag_fold(parameters_measured, err == EFI_SUCCESS && measured);
  if (err != EFI_SUCCESS) return err;
  // Also reached when the call succeeded with measured still false; the add-on is then passed on
  // and the flag alone shows that it was not measured.
  initrd_list_append(list, n_list, a->data, a->size);
  return EFI_SUCCESS;
}

void measure_and_append_ucode_addons(const NamedAddon *addons, size_t n_addons, iovec **list,
                                     size_t *n_list, MeasuredFlag *parameters_measured) {
  ASSERT(addons || n_addons == 0);
  ASSERT(parameters_measured);

  // Newest first: the kernel applies the first microcode it finds.
  for (size_t i = n_addons; i > 0; i--) {
    // The counter stays one above the index, because an unsigned index could not fall below 0 to
    // end the loop: 3 add-ons are taken as 2, 1, 0.
    const NamedAddon *a = &addons[i - 1];
    EFI_STATUS err =
        measure_and_append_addon(a, EVENT_TAG_UCODE_ADDON, list, n_list, parameters_measured);
    // Add-ons appended before the failure stay in the list; this one and the older ones are left
    // out.
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m", 12, a->filename);
      return;
    }
  }
}

void measure_and_append_initrd_addons(const NamedAddon *addons, size_t n_addons, iovec **list,
                                      size_t *n_list, MeasuredFlag *parameters_measured) {
  ASSERT(addons || n_addons == 0);
  ASSERT(parameters_measured);

  // The kernel unpacks joined archives one after the other, so a file in a later add-on replaces
  // the same path from an earlier one. Reversing this loop would reverse which one wins.
  for (size_t i = 0; i < n_addons; i++) {
    const NamedAddon *a = &addons[i];
    EFI_STATUS err =
        measure_and_append_addon(a, EVENT_TAG_INITRD_ADDON, list, n_list, parameters_measured);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m", 12, a->filename);
      return;
    }
  }
}

EFI_STATUS combine_initrds(const iovec *list, size_t n_list, iovec initrds[INITRD_SLOT_COUNT],
                           iovec *ret_initrd, PageAllocation *ret_pages) {
  ASSERT(list || n_list == 0);
  ASSERT(initrds);
  ASSERT(ret_initrd);
  ASSERT(ret_pages);

  *ret_initrd = iovec{};
  *ret_pages = PageAllocation{};
  if (n_list == 0) return EFI_SUCCESS;
  // The result is the piece itself, possibly a slot's pool buffer, so the slots are not freed here
  // and must outlive it. The empty *ret_pages tells the caller that there are no pages to free.
  if (n_list == 1) {
    *ret_initrd = list[0];
    return EFI_SUCCESS;
  }

  size_t total = 0;
  for (size_t i = 0; i < n_list; i++) {
    size_t padded;
    // A length too large to round up becomes SIZE_MAX, so adding any other non-empty piece
    // overflows the sum and ends in the error below.
    if (!align4_safe(list[i].iov_len, &padded)) padded = SIZE_MAX;
    if (!INC_SAFE(&total, padded)) return EFI_OUT_OF_RESOURCES;
  }

  // Rounded up to whole 4 KiB pages: 5000 bytes take 2. The size reported to the kernel remains
  // total, not the size of the pages.
  size_t n_pages = EFI_SIZE_TO_PAGES(total);
  // Below 4 GiB serves every kernel; anywhere is the fall-back. The
  // sizes are the pieces' own: when no pages hold them, the boot ends
  // with the firmware's answer rather than a halt.
  PageAllocation pages;
  EFI_STATUS err = pages_allocate(AllocateMaxAddress, EfiLoaderData, n_pages, UINT32_MAX, &pages);
  if (err != EFI_SUCCESS) err = pages_allocate(AllocateAnyPages, EfiLoaderData, n_pages, 0, &pages);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Unable to assemble the initrd of %zu bytes: %m", total);

  uint8_t *start = (uint8_t *)(uintptr_t)pages.addr, *p = start;
  for (size_t i = 0; i < n_list; i++) {
    efi_memcpy(p, list[i].iov_base, list[i].iov_len);
    p += list[i].iov_len;
    // The outer remainder turns 4 into 0 for aligned pieces: a length of 5 gives 3, a length of 8
    // gives 0. The kernel expects each archive to begin on a 4-byte boundary and skips zeroes
    // between them; fresh pages are not zeroed, so the gap has to be written.
    size_t pad = (4 - list[i].iov_len % 4) % 4;
    efi_memset(p, 0, pad);
    p += pad;
  }
  // The padding was worked out twice, once for the sum and once for the copy; the two must agree
  // or the size handed over would be wrong.
  ASSERT(start + total == p);

  *ret_initrd = iovec{start, total};
  *ret_pages = pages;
  // Only now, since the list may point into these very buffers; its records for them are dangling
  // afterwards. The error returns above leave the slots filled, so the caller still has to free
  // them.
  initrds_free(initrds);
  return EFI_SUCCESS;
}
