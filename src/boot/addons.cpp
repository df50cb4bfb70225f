// The add-on loader: walks an add-on directory on the stub's volume, loads
// each add-on through the firmware's LoadImage (Secure Boot, and shim's
// verdict when shim is there), checks that it is an add-on for this kernel
// and copies its payload sections into the caller's arrays.
#include "src/boot/addons.h"

#include "src/boot/device-path-util.h"
#include "src/boot/dtbauto.h"
#include "src/boot/efi-string.h"
#include "src/boot/efivars.h"
#include "src/boot/file-util.h"
#include "src/boot/log.h"
#include "src/boot/pe.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"
#include "src/fundamental/string-util-fundamental.h"

static constexpr size_t ADDON_NAME_MAX = 255;

int load_addons_compare_names(const CHAR16 *a, const CHAR16 *b) { return strcmp16(a, b); }

static int compare_name_pointers(const void *a, const void *b) {
  return load_addons_compare_names((const CHAR16 *)a, (const CHAR16 *)b);
}

bool addon_file_name_wanted(const EFI_FILE_INFO *info) {
  ASSERT(info);
  const CHAR16 *name = info->FileName;
  if (name[0] == u'.' || (info->Attribute & EFI_FILE_DIRECTORY)) return false;
  size_t n = 0;
  for (const CHAR16 *c = name; *c; c++, n++)
    if (*c > 0x7F || n >= ADDON_NAME_MAX) return false;
  return endswith_no_case(name, u".addon.efi");
}

static bool addon_entry_wanted(const EFI_FILE_INFO *info, void *context) {
  (void)context;
  return addon_file_name_wanted(info);
}

void named_addon_free_many(NamedAddon *a, size_t n) {
  ASSERT(a || n == 0);

  for (size_t i = 0; i < n; i++) {
    pool_free(a[i].filename);
    pool_free(a[i].data);
    a[i] = NamedAddon{};
  }
  pool_free(a);
}

// Appends one entry to *array, one larger: a copy of name and the block
// data, which the entry takes over.
static void named_addon_append(NamedAddon **array, size_t *n, const CHAR16 *name, void *data,
                               size_t size) {
  ASSERT(array);
  ASSERT(n);

  NamedAddon *grown = xnew<NamedAddon>(*n + 1);
  if (*n > 0) efi_memcpy(grown, *array, *n * sizeof(NamedAddon));
  grown[*n] = NamedAddon{xstrdup16(name), data, size};
  pool_free(*array);
  *array = grown;
  (*n)++;
}

// A pool copy of a payload section, NULL for an absent one. Its size is
// the add-on's to choose, so running out of pool is a status.
static EFI_STATUS section_copy(const void *base, const PeSectionSpan *section, void **ret) {
  *ret = nullptr;
  if (section->size_in_memory == 0) return EFI_SUCCESS;
  EFI_STATUS err = pool_allocate(section->size_in_memory, ret);
  if (err != EFI_SUCCESS) return err;
  efi_memcpy(*ret, (const uint8_t *)base + section->offset_in_memory, section->size_in_memory);
  return EFI_SUCCESS;
}

// The section as CHAR16 text, cleaned like every command line; NULL when
// absent. The add-on decides its length, so a conversion that does not fit
// is a status.
static EFI_STATUS pe_section_to_str16(const void *base, const PeSectionSpan *section,
                                      CHAR16 **ret) {
  EFI_STATUS err =
      strn8_to_str16((const char *)base + section->offset_in_memory, section->size_in_memory, ret);
  if (err == EFI_SUCCESS && *ret) sanitize_cmdline(*ret);
  return err;
}

// The add-on text so far with the section's text after it, one blank
// between them when the text so far is not empty: a new block in *ret, NULL
// when the section is absent. old stays the caller's.
static EFI_STATUS cmdline_join(const CHAR16 *old, const void *base, const PeSectionSpan *section,
                               CHAR16 **ret) {
  *ret = nullptr;
  CHAR16 *text = nullptr;
  EFI_STATUS err = pe_section_to_str16(base, section, &text);
  if (err != EFI_SUCCESS || !text) return err;
  const CHAR16 *parts[] = {old, old && old[0] ? u" " : u"", text};
  err = str16_join(parts, ELEMENTSOF(parts), ret);
  pool_free(text);
  return err;
}

// Looks at one loaded add-on image and collects what it carries; anything
// wrong with it is logged and the add-on is skipped.
static void addon_collect(const EFI_LOADED_IMAGE_PROTOCOL *addon, const CHAR16 *name,
                          const char *uname, CHAR16 **cmdline_addons, NamedAddon **dt, size_t *n_dt,
                          NamedAddon **initrd, size_t *n_initrd, NamedAddon **ucode,
                          size_t *n_ucode) {
  PeSectionSpan sections[UKI_SECTION_COUNT] = {};
  const void *base = addon->ImageBase;
  EFI_STATUS err = EFI_LOAD_ERROR;
  // Every section is checked against the size the firmware mapped.
  if (base && addon->ImageSize > 0)
    err = pe_memory_locate_sections(base, addon->ImageSize, uki_section_names, sections);

  auto has = [&](UkiSection s) { return sections[s].size_in_memory > 0; };
  if (err == EFI_SUCCESS && !has(UKI_SECTION_CMDLINE) && !has(UKI_SECTION_DTB) &&
      !has(UKI_SECTION_DTBAUTO) && !has(UKI_SECTION_INITRD) && !has(UKI_SECTION_UCODE))
    err = EFI_NOT_FOUND;
  if (err != EFI_SUCCESS) {
    log_error_status(
        err,
        "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, "
        "ignoring: %m",
        name);
    return;
  }

  if (has(UKI_SECTION_KOVIX)) {
    log_error_status(EFI_INVALID_PARAMETER, "%ls is a UKI, not an addon, ignoring.", name);
    return;
  }

  if (uname && has(UKI_SECTION_UNAME) &&
      strncmp8(uname, (const char *)base + sections[UKI_SECTION_UNAME].offset_in_memory,
               sections[UKI_SECTION_UNAME].size_in_memory) != 0) {
    log_error_status(EFI_INVALID_PARAMETER, ".uname mismatch between %ls and UKI, ignoring", name);
    return;
  }

  // Every copy and the joined command line are made before anything is
  // handed over: an add-on too large for the memory left is skipped whole.
  const PeSectionSpan *d =
      has(UKI_SECTION_DTBAUTO) ? &sections[UKI_SECTION_DTBAUTO] : &sections[UKI_SECTION_DTB];
  const PeSectionSpan *payload[] = {d, &sections[UKI_SECTION_INITRD], &sections[UKI_SECTION_UCODE]};
  void *copies[ELEMENTSOF(payload)] = {};
  auto drop_copies = [&] {
    for (void *c : copies) pool_free(c);
  };
  for (size_t i = 0; i < ELEMENTSOF(payload); i++) {
    err = section_copy(base, payload[i], &copies[i]);
    if (err != EFI_SUCCESS) {
      drop_copies();
      log_error_status(err, "Unable to copy the sections of %ls, ignoring: %m", name);
      return;
    }
  }

  CHAR16 *joined = nullptr;
  err = cmdline_join(*cmdline_addons, base, &sections[UKI_SECTION_CMDLINE], &joined);
  if (err != EFI_SUCCESS) {
    drop_copies();
    log_error_status(err, "Unable to add the command line of %ls, ignoring: %m", name);
    return;
  }
  if (joined) {
    pool_free(*cmdline_addons);
    *cmdline_addons = joined;
  }
  if (copies[0]) named_addon_append(dt, n_dt, name, copies[0], d->size_in_memory);
  if (copies[1]) named_addon_append(initrd, n_initrd, name, copies[1], payload[1]->size_in_memory);
  if (copies[2]) named_addon_append(ucode, n_ucode, name, copies[2], payload[2]->size_in_memory);
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                       const CHAR16 *dirpath, const char *uname, CHAR16 **cmdline_addons,
                       NamedAddon **devicetree_addons, size_t *n_devicetree_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons,
                       NamedAddon **ucode_addons, size_t *n_ucode_addons, ImageVolume *volume) {
  ASSERT(stub_image);
  ASSERT(loaded_image);
  ASSERT(dirpath);
  ASSERT(cmdline_addons);

  if (!loaded_image->DeviceHandle) return EFI_SUCCESS;

  ImageVolume own = image_volume(loaded_image);
  if (!volume) volume = &own;
  EFI_FILE_PROTOCOL *root = nullptr, *dir = nullptr;
  EFI_STATUS err = image_volume_root(volume, &root);
  if (err == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (err != EFI_SUCCESS) return log_error_status(err, "Unable to open root directory: %m");

  CHAR16 **names = nullptr;
  size_t n_names = 0;
  err = image_volume_open_directory(volume, dirpath, &dir);
  if (err == EFI_NOT_FOUND) {
    err = EFI_SUCCESS;
    goto done;
  }
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Failed to open addons directory '%ls': %m", dirpath);
    goto done;
  }

  err = dir_list_names(dir, addon_entry_wanted, nullptr, compare_name_pointers, "addons", &names,
                       &n_names);
  (void)dir->Close(dir);
  if (err != EFI_SUCCESS || n_names == 0) goto done;

  for (size_t i = 0; i < n_names; i++) {
    CHAR16 *path = xasprintf16("%ls\\%ls", dirpath, names[i]);
    EFI_DEVICE_PATH *volume_path = nullptr, *file_path = nullptr;
    EFI_HANDLE addon = nullptr;

    err = BS->HandleProtocol(loaded_image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                             (void **)&volume_path);
    if (err == EFI_SUCCESS && !volume_path) err = EFI_NOT_FOUND;
    if (err == EFI_SUCCESS) {
      file_path = make_file_device_path(volume_path, path);
      if (!file_path) err = EFI_INVALID_PARAMETER;
    }
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Error making device path for %ls: %m", path);
      pool_free(path);
      goto done;
    }

    SHIM_LOCK *shim = nullptr;
    bool have_shim =
        BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, (void **)&shim) == EFI_SUCCESS && shim;
    bool override = have_shim && secure_boot_active();
    if (override) security_override_install(shim_lock_validate, nullptr);
    err = BS->LoadImage(false, stub_image, file_path, nullptr, 0, &addon);
    if (override) security_override_restore();

    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", names[i], path);
      // A refused image can still have been loaded: with
      // EFI_SECURITY_VIOLATION the firmware hands back a handle
      // whose start it defers. It is never started here.
      if (addon) (void)BS->UnloadImage(addon);
    } else {
      EFI_LOADED_IMAGE_PROTOCOL *addon_image = nullptr;
      err = BS->HandleProtocol(addon, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&addon_image);
      if (err == EFI_SUCCESS && !addon_image) err = EFI_NOT_FOUND;
      if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to find protocol in %ls: %m", names[i]);
        (void)BS->UnloadImage(addon);
        pool_free(file_path);
        pool_free(path);
        goto done;
      }
      addon_collect(addon_image, names[i], uname, cmdline_addons, devicetree_addons,
                    n_devicetree_addons, initrd_addons, n_initrd_addons, ucode_addons,
                    n_ucode_addons);
      (void)BS->UnloadImage(addon);
    }
    pool_free(file_path);
    pool_free(path);
  }
  err = EFI_SUCCESS;

done:
  free_str16_array(names);
  image_volume_close(&own);
  return err;
}
