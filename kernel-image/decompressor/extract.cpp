// The boot-protocol road from the loader's boot parameter block to the
// kernel proper's entry (sanitise, console, ACPI, heap, placement, checks,
// unpack), and the readers of the block's EFI facts that this road and the
// SEV, TDX and ACPI code use to reach firmware tables without firmware.
// Everything this file takes the address of (the port operations, the halt
// handed to the unpacker) is in this image: hidden declarations make those
// addresses RIP-relative instead of GOT loads the image cannot carry.
#pragma GCC visibility push(hidden)
#include "kernel-image/decompressor/extract.h"

#include "kernel-image/decompressor/acpi.h"
#include "kernel-image/decompressor/boot-console.h"
#include "kernel-image/decompressor/boot-string.h"
#include "kernel-image/decompressor/kaslr.h"
#include "kernel-image/decompressor/phys-mem.h"
#include "kernel-image/decompressor/serial.h"
#include "kernel-image/decompressor/unpack.h"
#pragma GCC visibility pop

extern "C" const boot_params_range boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    {0x000, 0x40},   // screen_info
    {0x040, 0x14},   // apm_bios_info
    {0x058, 0x08},   // tboot_addr
    {0x060, 0x10},   // ist_info
    {0x080, 0x10},   // hd0_info
    {0x090, 0x10},   // hd1_info
    {0x0A0, 0x10},   // sys_desc_table
    {0x0B0, 0x10},   // olpc_ofw_header
    {0x1C0, 0x20},   // efi_info
    {0x1E0, 0x04},   // alt_mem_k
    {0x1E4, 0x04},   // scratch
    {0x1E8, 0x01},   // e820_entries
    {0x1E9, 0x01},   // eddbuf_entries
    {0x1EA, 0x01},   // edd_mbr_sig_buf_entries
    {0x290, 0x40},   // edd_mbr_sig_buffer
    {0x1EC, 0x01},   // secure_boot
    {0x1F1, 0x7B},   // hdr, the whole setup_header
    {0x2D0, 0xA00},  // e820_table
    {0xD00, 0x1EC},  // eddbuf
    {0x13C, 0x04},   // cc_blob_address
};

namespace {

constexpr uint64_t TWO_MIB = 0x200000;
constexpr uint32_t EFI64_NUMBER_OF_TABLES = 0x68;
constexpr uint32_t EFI64_CONFIGURATION_TABLE = 0x70;
constexpr uint32_t EFI32_NUMBER_OF_TABLES = 0x40;
constexpr uint32_t EFI32_CONFIGURATION_TABLE = 0x44;
constexpr uint32_t SETUP_EFI_TABLES = 0x10;  // offset in a SETUP_EFI record's data

// Receives the kept ranges; zero-filled data, used after the head cleared it.
alignas(4096) uint8_t boot_params_scratch[sizeof(boot_params)];

// The table address a SETUP_EFI record carries, or 0 (no such record, a
// record too short to hold it, or a chain that does not end).
uint64_t setup_efi_tables(const boot_params *bp) {
  uint64_t node = bp->hdr.setup_data;
  for (int steps = 0; node && steps < SETUP_DATA_WALK_LIMIT; steps++) {
    const void *head = phys_map(node, sizeof(setup_data));
    if (!head) return 0;
    if (phys_u32(head, offsetof(setup_data, type)) == SETUP_EFI) {
      if (phys_u32(head, offsetof(setup_data, len)) < SETUP_EFI_TABLES + 8) return 0;
      const void *tables = phys_map(node + sizeof(setup_data) + SETUP_EFI_TABLES, 8);
      return tables ? phys_u64(tables, 0) : 0;
    }
    node = phys_u64(head, offsetof(setup_data, next));
  }
  return 0;
}

}  // namespace

void sanitise_boot_params(boot_params *bp) {
  auto *block = reinterpret_cast<uint8_t *>(bp);
  BOOT_LIBC_NAME(memset)(boot_params_scratch, 0, sizeof boot_params_scratch);
  for (const boot_params_range &r : boot_params_keep_list)
    BOOT_LIBC_NAME(memcpy)(boot_params_scratch + r.offset, block + r.offset, r.length);
  BOOT_LIBC_NAME(memcpy)(block, boot_params_scratch, sizeof boot_params_scratch);
}

extern "C" int boot_efi_kind(const boot_params *bp) {
  uint32_t signature;
  BOOT_LIBC_NAME(memcpy)(&signature, &bp->efi_info.efi_loader_signature, sizeof signature);
  if (signature == EFI64_LOADER_SIGNATURE) return BOOT_EFI_64;
  if (signature == EFI32_LOADER_SIGNATURE) return BOOT_EFI_32;
  return BOOT_EFI_NONE;
}

extern "C" uint64_t boot_efi_system_table(const boot_params *bp) {
  return boot_params_join(bp->efi_info.efi_systab, bp->efi_info.efi_systab_hi);
}

extern "C" int boot_efi_config_tables(const boot_params *bp, uint64_t *tables, uint32_t *count) {
  if (!tables || !count) return -22;
  uint64_t system_table = boot_efi_system_table(bp);
  if (!system_table) return -22;
  uint64_t address;
  uint32_t entries;
  switch (boot_efi_kind(bp)) {
    case BOOT_EFI_64: {
      const void *st = phys_map(system_table, EFI64_CONFIGURATION_TABLE + 8);
      if (!st) return -22;
      address = setup_efi_tables(bp);
      if (!address) address = phys_u64(st, EFI64_CONFIGURATION_TABLE);
      entries = phys_u32(st, EFI64_NUMBER_OF_TABLES);
      break;
    }
    case BOOT_EFI_32: {
      const void *st = phys_map(system_table, EFI32_CONFIGURATION_TABLE + 4);
      if (!st) return -22;
      address = phys_u32(st, EFI32_CONFIGURATION_TABLE);
      entries = phys_u32(st, EFI32_NUMBER_OF_TABLES);
      break;
    }
    default:
      return -22;
  }
  *tables = address;
  *count = entries;
  return 0;
}

extern "C" uint64_t boot_efi_find_config_table(const boot_params *bp, uint64_t tables,
                                               uint32_t count, EFI_GUID guid) {
  int kind = boot_efi_kind(bp);
  if (kind == BOOT_EFI_NONE) return 0;
  uint64_t entry_size = kind == BOOT_EFI_64 ? 24 : 20;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t offset = i * entry_size;
    if (offset > ~tables) return 0;  // the array would wrap the address space
    const void *entry = phys_map(tables + offset, entry_size);
    if (!entry) return 0;
    if (compare_bytes(entry, &guid, sizeof guid) == 0)
      return kind == BOOT_EFI_64 ? phys_u64(entry, 16) : phys_u32(entry, 16);
  }
  return 0;
}

void setup_boot_screen(const boot_params *bp) {
  const screen_info &si = bp->screen_info;
  if (si.orig_video_mode == 7) {
    video_memory = reinterpret_cast<volatile uint8_t *>(uintptr_t{0xB0000});
    video_port = 0x3B4;
  } else {
    video_memory = reinterpret_cast<volatile uint8_t *>(uintptr_t{0xB8000});
    video_port = 0x3D4;
  }
  screen_rows = si.orig_video_lines;
  screen_cols = si.orig_video_cols;
}

void check_destination(uint64_t output, uint64_t virtual_offset, const extract_image_facts &facts) {
  if (output & (TWO_MIB - 1)) fatal_error("Destination physical address inappropriately aligned");
  if (virtual_offset & (TWO_MIB - 1)) fatal_error("Destination virtual address inappropriately aligned");
  if (facts.heap_address >= EXTRACT_ADDRESS_LIMIT) fatal_error("Destination address too large");
  if (virtual_offset > facts.mapping_limit || facts.output_size > facts.mapping_limit - virtual_offset)
    fatal_error("Destination virtual address is beyond the kernel mapping area");
}

extern "C" uint64_t legacy_boot_extract(boot_params *bp, uint64_t output) {
  const extract_image_facts facts = extract_image_facts_now();
  bp->hdr.loadflags &= static_cast<uint8_t>(~KASLR_FLAG);
  boot_params_pointer = bp;
  uint64_t virtual_offset = facts.link_base;

  // The later of the two words wins; without a command line both are -1.
  int encrypt_on = find_option_flag("mem_encrypt=on");
  int encrypt_off = find_option_flag("mem_encrypt=off");
  if (encrypt_on > encrypt_off) bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

  if (bp->sentinel) sanitise_boot_params(bp);

  setup_boot_screen(bp);
  port_io_table = {port_in_byte, port_out_byte, port_out_word};
  detect_tdx_guest();
  // An SEV-ES guest cannot reach the VGA text buffer unencrypted.
  if (sev_status & 2) screen_cols = screen_rows = 0;
  setup_boot_console();

  bp->acpi_rsdp_addr = locate_rsdp();

  heap_start = reinterpret_cast<uint64_t>(boot_heap);
  heap_end = heap_start + BOOT_HEAP_SIZE;

  const uint64_t output_size = facts.output_size;
  randomise_load_location(facts.payload_address, facts.payload_size, &output, output_size,
                          &virtual_offset);
  check_destination(output, virtual_offset, facts);

  if (find_unaccepted_table()) accept_pending_range(output, output_size);

  uint64_t entry = unpack_kernel_image(output, virtual_offset, fatal_error);
  if (entry == UNPACK_FAILED) fatal_error("Decompression failed");

  // Printed while the boot exception handlers are still in place: in an
  // SEV-ES guest every port write raises #VC, which needs them.
  if (spurious_nmi_count) {
    print_text("Spurious early NMIs ignored: ");
    print_number(spurious_nmi_count, 10, 1);
    print_text("\n");
  }
  retire_boot_exception_handling();
  return output + entry;
}
