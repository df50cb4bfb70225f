// Load options to the kernel command line, and the options the EFI stub obeys
// itself. The load options are outside input: every read stays inside
// LoadOptionsSize, and the command line never exceeds 2047 bytes.

#include "kernel-image/efi-stub/options.h"

#include "kernel-image/common/boot-string.h"
#include "kernel-image/efi-stub/graphics.h"
#include "kernel-image/efi-stub/measure.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

// Load options arrive as UTF-16 and leave as a UTF-8 command line in two passes:
// measure_load_options fixes how many units and bytes fit, then convert_load_options writes that
// many into a buffer sized from the result. load_options_to_cmdline runs these steps after
// measuring the raw bytes and peeling off a boot-entry record. parse_stub_options works separately
// on any finished command line, handing a scratch copy to apply_stub_options, which splits it into
// words. The outcome is kept in these globals, so a second parse adds to what an earlier one set.
uint8_t stub_flag_nokaslr;
uint8_t stub_flag_noinitrd;
uint8_t stub_flag_no5lvl;
uint8_t stub_flag_nochunk;
uint8_t stub_flag_nosoftreserve;
uint8_t stub_flag_disable_early_pci_dma;
int32_t stub_mem_encrypt;

uint8_t warned_load_option_descriptor;
uint8_t warned_optional_data;

namespace {

constexpr uint32_t LOAD_OPTIONS_EVENT = 1;

// Newline is absent because measure_load_options ends the text there before it tests for blanks.
bool is_blank_unit(char16_t c) {
  return c == u' ' || c == u'\t' || c == 0x0B || c == 0x0C || c == u'\r';
}
bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  // The loop stops at the first difference or at the end of a, so equality here means both strings
  // ended together.
  return *a == *b;
}
bool starts_with(const char *s, const char *prefix) {
  // When s is shorter than the prefix, its NUL mismatches the next prefix character, so nothing
  // past the end of s is read.
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// Reading byte by byte works at odd addresses, which the packed record fields can have.
uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t read_u32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

cmdline_extent measure_load_options(const load_option_unit *text, size_t units) {
  cmdline_extent cut = {0, 0, false};  // the last blank outside quotes
  size_t count = 0;
  bool in_quotes = false;
  size_t i = 0;
  while (i < units) {
    char16_t c = text[i];
    if (c == 0 || c == u'\n') break;
    size_t step = 1, width;
    if (c < 0x80) {
      width = 1;
      if (c == u'"') {
        in_quotes = !in_quotes;
      } else if (is_blank_unit(c) && !in_quotes) {
        cut.bytes = count;
        cut.units = i;
      }
    } else if (c < 0x800) {
      width = 2;
    } else if (is_high_surrogate(c) && i + 1 == units) {
      break;  // half a pair at the very end is not text
    } else if (is_high_surrogate(c) && is_low_surrogate(text[i + 1])) {
      width = 4;
      step = 2;
    } else {
      width = 3;  // unpaired surrogates become U+FFFD
    }
    if (count + width > COMMAND_LINE_MAX) {
      cut.truncated = true;
      return cut;
    }
    count += width;
    i += step;
  }
  return cmdline_extent{count, i, false};
}

void convert_load_options(char *out, const load_option_unit *text, const cmdline_extent &extent) {
  size_t o = 0;
  for (size_t i = 0; i < extent.units;) {
    uint32_t c = text[i++];
    if (is_high_surrogate((char16_t)c) && i < extent.units && is_low_surrogate(text[i])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00u);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out[o++] = (char)c;
    } else if (c < 0x800) {
      out[o++] = (char)(0xC0 | c >> 6);
      out[o++] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = (char)(0xE0 | c >> 12);
      out[o++] = (char)(0x80 | (c >> 6 & 0x3F));
      out[o++] = (char)(0x80 | (c & 0x3F));
    } else {
      out[o++] = (char)(0xF0 | c >> 18);
      out[o++] = (char)(0x80 | (c >> 12 & 0x3F));
      out[o++] = (char)(0x80 | (c >> 6 & 0x3F));
      out[o++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[o] = 0;
}

void unwrap_load_option_descriptor(const void **options, uint32_t *size) {
  const uint8_t *p = static_cast<const uint8_t *>(*options);
  uint32_t n = *size;
  // Six bytes hold the fixed head: 32-bit attributes, then the 16-bit length of the device path
  // list.
  if (p == nullptr || n < 6) return;

  uint32_t attributes = read_u32(p);
  // ACTIVE (0), HIDDEN (3) and the CATEGORY field (8-12) may be set; FORCE_RECONNECT
  // or anything higher means this is text that happens to start like a record.
  if (attributes & ~(uint32_t)(1u | 1u << 3 | 0x1Fu << 8)) return;
  uint32_t path_length = read_u16(p + 4);

  uint32_t at = 6;
  for (;;) {  // the Description's NUL must lie wholly inside the options
    // at never passes n, so the unsigned subtraction cannot wrap.
    if (n - at < 2) return;
    uint16_t unit = read_u16(p + at);
    at += 2;
    if (unit == 0) break;
  }

  uint32_t path_start = at;
  for (;;) {
    if (n - at < 4) return;
    uint8_t type = p[at], subtype = p[at + 1];
    uint32_t length = read_u16(p + at + 2);
    // A node length counts its own 4-byte header; a smaller value is rejected, since a length of 0
    // would keep the loop in place forever.
    if (length < 4 || length > n - at) return;
    at += length;
    // Only subtype 0xFF ends the whole path; an end node of another subtype merely separates
    // instances, and the walk goes on.
    if ((type & 0x7F) == 0x7F && subtype == 0xFF) break;
  }
  // The walked length must equal the declared one: a path of just an end node needs 4 here. Until
  // this check passes, the caller's pointer and size stay untouched.
  if (at - path_start != path_length) return;

  *options = at < n ? p + at : nullptr;
  *size = n - at;
  if (!warned_load_option_descriptor) {
    warned_load_option_descriptor = 1;
    stub_log(STUB_LOG_WARNING
             "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!warned_optional_data) {
    warned_optional_data = 1;
    stub_log(STUB_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
}

char *load_options_to_cmdline(void *loaded_image) {
  const void *options = fw_loaded_image_load_options(loaded_image);
  uint32_t size = fw_loaded_image_load_options_size(loaded_image);
  if (options == nullptr) size = 0;  // no bytes to read whatever the size says

  if (size != 0) tpm_measure_event_data((uint64_t)(uintptr_t)options, size, LOAD_OPTIONS_EVENT);
  unwrap_load_option_descriptor(&options, &size);

  const load_option_unit *text = static_cast<const load_option_unit *>(options);
  cmdline_extent extent = measure_load_options(text, text ? size / 2 : 0);
  if (extent.truncated)
    stub_log(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
             (int)extent.bytes);

  void *buffer = nullptr;
  if (fw_allocate_pool(EfiLoaderData, extent.bytes + 1, &buffer) != EFI_SUCCESS) return nullptr;
  char *cmdline = static_cast<char *>(buffer);
  convert_load_options(cmdline, text, extent);
  return cmdline;
}

void apply_stub_options(char *text) {
  char *rest = skip_blanks(text);
  while (*rest) {
    char *name = nullptr, *value = nullptr;
    rest = split_next_parameter(rest, &name, &value);
    // A bare "--" ends the stub's options; words after it are not looked at.
    if (!value && same_text(name, "--")) break;

    if (same_text(name, "nokaslr")) {
      stub_flag_nokaslr = 1;
    } else if (same_text(name, "quiet")) {
      // This and efi=debug set the same level, so whichever comes later on the line wins.
      efi_stub_log_level = 4;
    } else if (same_text(name, "noinitrd")) {
      stub_flag_noinitrd = 1;
    } else if (same_text(name, "no5lvl")) {
      stub_flag_no5lvl = 1;
    } else if (same_text(name, "mem_encrypt") && value) {
      // Any other value leaves the setting as it was.
      if (list_contains_word(value, "on"))
        stub_mem_encrypt = 1;
      else if (list_contains_word(value, "off"))
        stub_mem_encrypt = -1;
    } else if (same_text(name, "efi") && value) {
      // These two are assigned afresh by each efi= option, so a later one without the word clears
      // them. The DMA flag below changes only when one of its words is present.
      stub_flag_nochunk = list_contains_word(value, "nochunk");
      stub_flag_nosoftreserve = list_contains_word(value, "nosoftreserve");
      if (list_contains_word(value, "disable_early_pci_dma")) stub_flag_disable_early_pci_dma = 1;
      // Tested second, so the "no_" form wins if one value holds both words.
      if (list_contains_word(value, "no_disable_early_pci_dma"))
        stub_flag_disable_early_pci_dma = 0;
      if (list_contains_word(value, "debug")) efi_stub_log_level = 10;
    } else if (same_text(name, "video") && value) {
      if (starts_with(value, "efifb:")) parse_video_options(value + 6);
    }
  }
}

EFI_STATUS parse_stub_options(const char *cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;
  size_t length = 0;  // options beyond byte 2047 are not seen
  while (length < COMMAND_LINE_MAX && cmdline[length]) length++;
  void *copy = nullptr;
  EFI_STATUS status = fw_allocate_pool(EfiLoaderData, length + 1, &copy);
  if (status != EFI_SUCCESS) return status;
  char *text = static_cast<char *>(copy);
  // Splitting needs writable text, so the caller's const command line is copied and stays intact.
  for (size_t i = 0; i < length; i++) text[i] = cmdline[i];
  text[length] = 0;
  apply_stub_options(text);
  free_pool_ref(&copy);
  return EFI_SUCCESS;
}

extern "C" bool soft_reserve_honoured() { return !stub_flag_nosoftreserve; }
