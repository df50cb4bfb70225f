// The kernel image's EFI stub: the flow from the firmware's call to the jump
// into the kernel proper, and the pieces it is made of (load options and
// options, memory services, the exit from boot services, randomness).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/boot-protocol/boot-protocol.h"

// ---- main flow --------------------------------------------------------------

// Never returns: ends in the kernel proper or in stub_exit().
extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table,
                                            boot_params *bp);
// Exit(handle, status) through the firmware; halts should Exit come back.
[[noreturn]] void stub_exit(EFI_HANDLE handle, EFI_STATUS status);
// The unpacker's message callback: one warning line, then back to the unpacker.
void report_decompress_failure(const char *message);

// Globals of the flow; `stub_loaded_image` stays null on the handover roads.
extern EFI_SYSTEM_TABLE *stub_system_table;
extern void *stub_loaded_image;
extern void *dxe_services_table;
extern void *memory_attribute_protocol;
extern const char *memory_option_seen;

// The first memory option ("mem=", "memmap=", "hugepages=", in that order)
// whose first occurrence starts the line or follows a blank; null when none.
const char *find_memory_option(const char *cmdline);
// True when the UTF-16 vendor string equals L"American Megatrends". Stops at
// the first difference or terminator, so a short string is never overread.
bool firmware_vendor_is_ami(const char16_t *vendor);
// The randomised virtual offset for a 64-bit seed: a 2 MiB-aligned address in
// [link_base, link_base + span - memory_size).
uint64_t virtual_offset_from_seed(uint64_t seed, uint64_t link_base, uint64_t span,
                                  uint64_t memory_size);

#if defined(VELMORN_HOST)
// Host tests stand in for the final jump and for HLT; neither may return.
[[noreturn]] void stub_host_jump(uint64_t entry, boot_params *bp);
[[noreturn]] void stub_host_halt();
#endif

// ---- load options and options -------------------------------------------------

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
cmdline_extent measure_load_options(const char16_t *text, size_t units);
// Writes exactly extent.bytes of UTF-8 for the extent's units and a NUL.
void convert_load_options(char *out, const char16_t *text, const cmdline_extent &extent);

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

// ---- memory services, memory map, configuration tables ------------------------


// One pool allocation: this header, then `buffer_size` bytes of descriptors.
struct memory_map_snapshot {
  uint64_t map_size;
  uint64_t desc_size;
  uint32_t desc_version;
  uint32_t padding;
  uint64_t map_key;
  uint64_t buffer_size;
  uint8_t descriptors[];
};
static_assert(offsetof(memory_map_snapshot, map_size) == 0x00);
static_assert(offsetof(memory_map_snapshot, desc_size) == 0x08);
static_assert(offsetof(memory_map_snapshot, desc_version) == 0x10);
static_assert(offsetof(memory_map_snapshot, map_key) == 0x18);
static_assert(offsetof(memory_map_snapshot, buffer_size) == 0x20);
static_assert(offsetof(memory_map_snapshot, descriptors) == 0x28);

// The firmware limit for addresses handed to it: 4 GiB - 1 on 32-bit firmware.
uint64_t firmware_address_limit();

void free_pool_ref(void *const *pointer);
EFI_STATUS allocate_pages_below(uint64_t size, uint64_t *out, uint64_t max);
void free_pages_range(uint64_t size, uint64_t address);
EFI_STATUS fetch_memory_map(memory_map_snapshot **out, bool install);
void *find_config_table(EFI_GUID guid);
// The number of descriptors in a snapshot; 0 when its descriptor size is
// below the UEFI descriptor's.
uint64_t snapshot_descriptor_count(const memory_map_snapshot *map);
inline EFI_MEMORY_DESCRIPTOR *snapshot_descriptor(memory_map_snapshot *map, uint64_t i) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors + i * map->desc_size);
}

// ---- exit from boot services, e820 ---------------------------------------------

// Set just before the first ExitBootServices call: from then on a failure
// may make no boot-service call at all (no console, no Exit), only halt.
extern bool exit_boot_services_called;

struct exit_boot_context {
  uint64_t boot_params_address;
  uint64_t efi_info_address;
};
using exit_boot_callback = EFI_STATUS (*)(memory_map_snapshot *map, void *context);

EFI_STATUS exit_boot(EFI_HANDLE handle, boot_params *bp);
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE handle, void *context,
                                         exit_boot_callback callback);
EFI_STATUS fill_efi_info_from_map(memory_map_snapshot *map, void *context);
// The e820 type of a UEFI memory descriptor, or 0 for types without an entry.
uint32_t e820_type_for(const EFI_MEMORY_DESCRIPTOR *d, bool honour_soft_reserve);
// Converts the map `efi_info` names into e820_table and, beyond 128 entries,
// `extension` (null when none was allocated; `extension_size` its bytes).
// Makes no firmware call: it runs after boot services are gone.
EFI_STATUS convert_memory_map_to_e820(boot_params *bp, setup_data *extension,
                                      uint64_t extension_size);
// Halts the processor for good with interrupts off.
[[noreturn]] void stub_halt();

// ---- randomness -------------------------------------------------------------------

EFI_STATUS get_rng_bytes(uint64_t count, void *buffer);
EFI_STATUS install_random_seed_table();
EFI_STATUS random_aligned_alloc(uint64_t size, uint64_t align, uint64_t *out, uint32_t random,
                                uint32_t memory_type, uint64_t min, uint64_t max);

// The aligned start addresses a descriptor offers for `size` bytes at
// `align` (a power of two) between min and max (inclusive); 0 when none.
uint64_t descriptor_slot_count(const EFI_MEMORY_DESCRIPTOR *d, uint64_t size, uint64_t align,
                               uint64_t min, uint64_t max, bool honour_soft_reserve);
// The slot the 32-bit random value picks in proportion over all slots of the
// map, counted in map order (only MORE_RELIABLE memory when the map has such
// slots). Writes each descriptor's count into its VirtualStart: for private
// copies of the map only.
struct slot_choice {
  uint64_t total;
  uint64_t address;
  bool found;
};
slot_choice choose_slot(memory_map_snapshot *map, uint64_t size, uint64_t align, uint32_t random,
                        uint64_t min, uint64_t max, bool honour_soft_reserve);
