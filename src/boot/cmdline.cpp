// The profile selector and the kernel command line. Text from outside the
// image (shell arguments, load options, add-ons, SMBIOS) is measured into
// PCR 12 before it is used; the image's own .cmdline is already in PCR 11.
#include "src/boot/cmdline.h"

#include "src/boot/efi-string.h"
#include "src/boot/efivars.h"
#include "src/boot/log.h"
#include "src/boot/measure.h"
#include "src/boot/smbios.h"
#include "src/boot/util.h"

static bool is_digit(CHAR16 c) { return c >= u'0' && c <= u'9'; }

// Reads the digits at p into a profile number; false when there are none or
// the value does not fit in 32 bits. *ret_end is the first unit after them.
static bool parse_profile_number(const CHAR16 *p, uint32_t *ret_profile, const CHAR16 **ret_end) {
  if (!is_digit(*p)) return false;

  uint64_t value = 0;
  for (; is_digit(*p); p++) {
    uint64_t digit = *p - u'0';
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    // Stopping here keeps a long run of digits from overflowing.
    if (value > UINT32_MAX) return false;
  }
  *ret_profile = (uint32_t)value;
  *ret_end = p;
  return true;
}

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
  ASSERT(arg);

  uint32_t profile;
  const CHAR16 *end;
  if (arg[0] != u'@' || !parse_profile_number(arg + 1, &profile, &end) || *end != 0) return false;
  *ret_profile = profile;
  return true;
}

EFI_STATUS parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile) {
  ASSERT(cmdline);
  ASSERT(*cmdline);

  *ret_profile = 0;

  uint32_t profile;
  const CHAR16 *end;
  if ((*cmdline)[0] != u'@' || !parse_profile_number(*cmdline + 1, &profile, &end) ||
      (*end != 0 && *end != u' '))
    return EFI_SUCCESS;

  // Only the one blank after the selector goes; sanitising deals with more.
  if (*end == u' ') end++;
  CHAR16 *rest;
  EFI_STATUS err = strndup16(end, SIZE_MAX, &rest);
  if (err != EFI_SUCCESS) return err;
  pool_free(*cmdline);
  *cmdline = rest;
  *ret_profile = profile;
  return EFI_SUCCESS;
}

// "a b c" of the shell arguments from argv[first] on, in one block; not
// sanitised, the shell user typed them.
static EFI_STATUS join_arguments(CHAR16 *const *argv, size_t argc, size_t first, CHAR16 **ret) {
  // Each argument and the blank after it, but for the last.
  if (argc - first > SIZE_MAX / 2) return EFI_OUT_OF_RESOURCES;
  size_t n_parts = 2 * (argc - first) - 1, size = n_parts;
  if (!MUL_ASSIGN_SAFE(&size, sizeof(CHAR16 *))) return EFI_OUT_OF_RESOURCES;
  const CHAR16 **parts;
  EFI_STATUS err = pool_allocate(size, (void **)&parts);
  if (err != EFI_SUCCESS) return err;
  for (size_t i = first; i < argc; i++) {
    parts[2 * (i - first)] = argv[i];
    if (i + 1 < argc) parts[2 * (i - first) + 1] = u" ";
  }
  err = str16_join(parts, n_parts, ret);
  pool_free(parts);
  return err;
}

EFI_STATUS process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint32_t *ret_profile, CHAR16 **ret_cmdline) {
  ASSERT(stub_image);
  ASSERT(loaded_image);
  ASSERT(ret_profile);
  ASSERT(ret_cmdline);

  *ret_profile = 0;
  *ret_cmdline = nullptr;

  EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
  if (BS->HandleProtocol(stub_image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, (void **)&shell) ==
          EFI_SUCCESS &&
      shell) {
    if (shell->Argc <= 1 || !shell->Argv) return EFI_SUCCESS;

    size_t first = 1;
    uint32_t profile;
    if (shell->Argv[1] && parse_profile_from_argument(shell->Argv[1], &profile)) {
      *ret_profile = profile;
      first = 2;
    }
    if (first >= shell->Argc || !shell->Argv[first]) return EFI_SUCCESS;
    EFI_STATUS err = join_arguments(shell->Argv, shell->Argc, first, ret_cmdline);
    if (err != EFI_SUCCESS) return log_error_status(err, "Unable to join the shell arguments: %m");
    return EFI_SUCCESS;
  }

  // Started by the firmware or a boot manager: the load options are the
  // command line when they look like text. A size without a buffer is none.
  const auto *options = (const CHAR16 *)loaded_image->LoadOptions;
  if (!options || loaded_image->LoadOptionsSize < sizeof(CHAR16) || options[0] <= 0x1F)
    return EFI_SUCCESS;

  // Their size is whoever started us to choose: a copy that does not fit
  // ends the boot rather than halting it.
  EFI_STATUS err = strndup16(options, loaded_image->LoadOptionsSize / sizeof(CHAR16), ret_cmdline);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Unable to copy the load options of %u bytes: %m",
                            (unsigned)loaded_image->LoadOptionsSize);
  err = parse_profile_from_cmdline(ret_cmdline, ret_profile);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Unable to copy the load options after the profile selector: %m");
  sanitize_cmdline(*ret_cmdline);
  return EFI_SUCCESS;
}

static void measure_cmdline(const CHAR16 *text, MeasuredFlag *parameters_measured) {
  // A failed measurement leaves m false: the flag then says "not all".
  bool m = false;
  (void)tpm_log_load_options(text, &m);
  measured_flag_fold(parameters_measured, m);
}

EFI_STATUS settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const PeSectionSpan sections[UKI_SECTION_COUNT], CHAR16 **cmdline,
                               MeasuredFlag *parameters_measured) {
  ASSERT(loaded_image);
  ASSERT(sections);
  ASSERT(cmdline);
  ASSERT(parameters_measured);

  const PeSectionSpan *own = &sections[UKI_SECTION_CMDLINE];
  bool have_own = own->size_in_memory > 0;

  if (*cmdline && (*cmdline)[0] != 0) {
    // With Secure Boot on, only the signed image may say what the
    // kernel gets; without its own text a passed one is kept,
    // except where the host is not to be trusted with it.
    bool keep = !secure_boot_active() || (!have_own && !running_in_confidential_vm());
    if (keep) {
      measure_cmdline(*cmdline, parameters_measured);
      return EFI_SUCCESS;
    }
  }

  pool_free(*cmdline);
  *cmdline = nullptr;

  if (!have_own) return EFI_SUCCESS;
  const char *bytes = (const char *)loaded_image->ImageBase + own->offset_in_memory;
  // The section takes twice its size as CHAR16, however short its text.
  EFI_STATUS err = strn8_to_str16(bytes, own->size_in_memory, cmdline);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Unable to copy the .cmdline section of %llu bytes: %m",
                            (unsigned long long)own->size_in_memory);
  if (*cmdline) sanitize_cmdline(*cmdline);
  return EFI_SUCCESS;
}

// Sanitises, measures and appends an owned text to *cmdline, one blank
// between them; an empty one is dropped. Its length is the add-ons' or the
// firmware's to choose: a join that does not fit leaves *cmdline as it was,
// and it is made before the measurement so that PCR 12 never records a text
// the kernel does not get.
static EFI_STATUS cmdline_append_measured(CHAR16 **cmdline, CHAR16 *text,
                                          MeasuredFlag *parameters_measured) {
  sanitize_cmdline(text);
  if (text[0] == 0) {
    pool_free(text);
    return EFI_SUCCESS;
  }

  CHAR16 *joined = text;
  if (*cmdline && (*cmdline)[0] != 0) {
    const CHAR16 *parts[] = {*cmdline, u" ", text};
    EFI_STATUS err = str16_join(parts, ELEMENTSOF(parts), &joined);
    if (err != EFI_SUCCESS) {
      pool_free(text);
      return err;
    }
  }

  measure_cmdline(text, parameters_measured);
  if (joined != text) pool_free(text);
  pool_free(*cmdline);
  *cmdline = joined;
  return EFI_SUCCESS;
}

void cmdline_append_addons(const CHAR16 *addon_cmdline, CHAR16 **cmdline,
                           MeasuredFlag *parameters_measured) {
  ASSERT(cmdline);
  ASSERT(parameters_measured);

  if (!addon_cmdline || addon_cmdline[0] == 0) return;
  CHAR16 *copy = nullptr;
  const CHAR16 *parts[] = {addon_cmdline};
  EFI_STATUS err = str16_join(parts, ELEMENTSOF(parts), &copy);
  if (err == EFI_SUCCESS) err = cmdline_append_measured(cmdline, copy, parameters_measured);
  if (err != EFI_SUCCESS)
    log_error_status(err, "Unable to append the add-on command line, ignoring: %m");
}

const char *smbios_find_oem_string(const char *key) {
  ASSERT(key);

  size_t left = 0;
  const SmbiosHeader *h = smbios_get_table_by_type(SMBIOS_TYPE_OEM_STRINGS, 5, &left);
  if (!h) return nullptr;

  // The strings begin where this structure says its formatted area ends.
  const char *p = (const char *)h + h->length;
  size_t size = left - h->length, key_len = strlen8(key);
  while (size > 0) {
    size_t n = strnlen8(p, size);
    if (n == size || n == 0) return nullptr;  // unterminated, or the end of the set
    if (n > key_len && strncmp8(p, key, key_len) == 0 && p[key_len] == '=') return p + key_len + 1;
    p += n + 1;
    size -= n + 1;
  }
  return nullptr;
}

void cmdline_append_smbios(CHAR16 **cmdline, MeasuredFlag *parameters_measured) {
  ASSERT(cmdline);
  ASSERT(parameters_measured);

  // The host of a confidential VM is not to be trusted with the command
  // line, nor with what its table makes us read: asked before the table
  // is looked at.
  if (running_in_confidential_vm()) return;
  const char *value = smbios_find_oem_string(SMBIOS_CMDLINE_KEY);
  if (!value) return;
  CHAR16 *text = nullptr;
  EFI_STATUS err = strn8_to_str16(value, strlen8(value), &text);
  if (err == EFI_SUCCESS && text) err = cmdline_append_measured(cmdline, text, parameters_measured);
  if (err != EFI_SUCCESS)
    log_error_status(err, "Unable to append the SMBIOS command line, ignoring: %m");
}
