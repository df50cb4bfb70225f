// Load options and the EFI stub's own options (options.cpp): the load
// options turned into the kernel command line, and the words of it the stub
// obeys, kept as flags for the steps that read them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

constexpr size_t COMMAND_LINE_MAX = 2047;

extern uint8_t stub_flag_nokaslr;
extern uint8_t stub_flag_noinitrd;
extern uint8_t stub_flag_no5lvl;
extern uint8_t stub_flag_nochunk;
extern uint8_t stub_flag_nosoftreserve;
extern uint8_t stub_flag_disable_early_pci_dma;
extern int32_t stub_mem_encrypt;
// Each firmware-bug warning about wrapped load options is shown once a boot.
extern uint8_t warned_load_option_descriptor;
extern uint8_t warned_optional_data;

// Where a load-option text ends as a command line: `bytes` of UTF-8 from the
// first `units` UTF-16 units; `truncated` when the 2047-byte limit cut it.
struct cmdline_extent {
  size_t bytes;
  size_t units;
  bool truncated;
};
// A UTF-16 unit of the load options. The OptionalData of a wrapped record
// starts wherever its device path ends, at an odd address too, so the units
// are read with byte alignment.
typedef char16_t load_option_unit __attribute__((aligned(1)));
cmdline_extent measure_load_options(const load_option_unit *text, size_t units);
// Writes exactly extent.bytes of UTF-8 for the extent's units and a NUL.
void convert_load_options(char *out, const load_option_unit *text, const cmdline_extent &extent);

// The image's EFI_LOADED_IMAGE_PROTOCOL in; a new UTF-8 command line out
// (EfiLoaderData pool, owned by the boot parameter block), or null when the
// pool allocation fails.
char *load_options_to_cmdline(void *loaded_image);
// Replaces options/size by the OptionalData of an EFI_LOAD_OPTION record when
// the options are one; leaves them alone otherwise.
void unwrap_load_option_descriptor(const void **options, uint32_t *size);
EFI_STATUS parse_stub_options(const char *cmdline);
// Applies the stub's options from a writable command-line copy.
void apply_stub_options(char *text);
extern "C" bool soft_reserve_honoured();
