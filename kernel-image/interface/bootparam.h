// The boot parameter block ("zero page") of the x86 boot protocol 2.15 and the
// setup header the kernel image carries at 0x1F1, laid out once for both roads
// of kovix, velmorn-stub's handover road, the probe and host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- loadflags / xloadflags bits --------------------------------------------
enum : uint8_t {
  LOADED_HIGH = 1u << 0,
  KASLR_FLAG = 1u << 1,
  QUIET_FLAG = 1u << 5,
  KEEP_SEGMENTS = 1u << 6,
  CAN_USE_HEAP = 1u << 7,
};

enum : uint16_t {
  XLF_KERNEL_64 = 1u << 0,
  XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1,
  XLF_EFI_HANDOVER_32 = 1u << 2,
  XLF_EFI_HANDOVER_64 = 1u << 3,
  XLF_EFI_KEXEC = 1u << 4,
  XLF_5LEVEL = 1u << 5,
  XLF_5LEVEL_ENABLED = 1u << 6,
  XLF_MEM_ENCRYPTION = 1u << 7,
};

// --- e820 ---------------------------------------------------------------------
enum : uint32_t {
  AddressRangeMemory = 1,
  AddressRangeReserved = 2,
  AddressRangeACPI = 3,
  AddressRangeNVS = 4,
  AddressRangeUnusable = 5,
  AddressRangePersistentMemory = 7,
  e820_soft_reserved = 0xEFFFFFFFu,
};

struct __attribute__((packed)) e820_entry {
  uint64_t addr;
  uint64_t size;
  uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);

// Records that fit in the block itself; the rest go into SETUP_E820_EXT.
constexpr size_t E820_MAX_ENTRIES_ZEROPAGE = 128;

// --- screen_info (0x000) -------------------------------------------------------
struct __attribute__((packed)) screen_info {
  uint8_t orig_x;              // 0x00
  uint8_t orig_y;              // 0x01
  uint16_t ext_mem_k;          // 0x02
  uint16_t orig_video_page;    // 0x04
  uint8_t orig_video_mode;     // 0x06
  uint8_t orig_video_cols;     // 0x07
  uint8_t flags;               // 0x08
  uint8_t unused2;             // 0x09
  uint16_t orig_video_ega_bx;  // 0x0A
  uint16_t unused3;            // 0x0C
  uint8_t orig_video_lines;    // 0x0E
  uint8_t orig_video_isVGA;    // 0x0F
  uint16_t orig_video_points;  // 0x10
  uint16_t lfb_width;          // 0x12
  uint16_t lfb_height;         // 0x14
  uint16_t lfb_depth;          // 0x16
  uint32_t lfb_base;           // 0x18
  uint32_t lfb_size;           // 0x1C
  uint16_t cl_magic;           // 0x20
  uint16_t cl_offset;          // 0x22
  uint16_t lfb_linelength;     // 0x24
  uint8_t red_size;            // 0x26
  uint8_t red_pos;             // 0x27
  uint8_t green_size;          // 0x28
  uint8_t green_pos;           // 0x29
  uint8_t blue_size;           // 0x2A
  uint8_t blue_pos;            // 0x2B
  uint8_t rsvd_size;           // 0x2C
  uint8_t rsvd_pos;            // 0x2D
  uint16_t vesapm_seg;         // 0x2E
  uint16_t vesapm_off;         // 0x30
  uint16_t pages;              // 0x32
  uint16_t vesa_attributes;    // 0x34
  uint32_t capabilities;       // 0x36
  uint32_t ext_lfb_base;       // 0x3A
  uint8_t _reserved[2];        // 0x3E
};
static_assert(sizeof(screen_info) == 0x40);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0E);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0F);
static_assert(offsetof(screen_info, lfb_width) == 0x12);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_size) == 0x1C);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, red_size) == 0x26);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2D);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2E);
static_assert(offsetof(screen_info, pages) == 0x32);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3A);

constexpr uint8_t VIDEO_TYPE_EFI = 0x70;  // orig_video_isVGA
constexpr uint32_t VIDEO_CAPABILITY_SKIP_QUIRKS = 1u << 0;
constexpr uint32_t VIDEO_CAPABILITY_64BIT_BASE = 1u << 1;

// --- efi_info (0x1C0) ------------------------------------------------------------
struct __attribute__((packed)) efi_info {
  uint32_t efi_loader_signature;  // "EL64" or "EL32"
  uint32_t efi_systab;
  uint32_t efi_memdesc_size;
  uint32_t efi_memdesc_version;
  uint32_t efi_memmap;
  uint32_t efi_memmap_size;
  uint32_t efi_systab_hi;
  uint32_t efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 0x20);
static_assert(offsetof(efi_info, efi_systab_hi) == 0x18);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1C);

// The four signature characters as the little-endian u32 stored in the block.
constexpr uint32_t EFI64_LOADER_SIGNATURE = 0x34364c45u;  // "EL64"
constexpr uint32_t EFI32_LOADER_SIGNATURE = 0x32334c45u;  // "EL32"

// --- setup_header (0x1F1) --------------------------------------------------------
struct __attribute__((packed)) setup_header {
  uint8_t setup_sects;             // 0x1F1
  uint16_t root_flags;             // 0x1F2
  uint32_t syssize;                // 0x1F4
  uint16_t ram_size;               // 0x1F8
  uint16_t vid_mode;               // 0x1FA
  uint16_t root_dev;               // 0x1FC
  uint16_t boot_flag;              // 0x1FE
  uint16_t jump;                   // 0x200
  uint32_t header;                 // 0x202
  uint16_t version;                // 0x206
  uint32_t realmode_swtch;         // 0x208
  uint16_t start_sys_seg;          // 0x20C
  uint16_t kernel_version;         // 0x20E
  uint8_t type_of_loader;          // 0x210
  uint8_t loadflags;               // 0x211
  uint16_t setup_move_size;        // 0x212
  uint32_t code32_start;           // 0x214
  uint32_t ramdisk_image;          // 0x218
  uint32_t ramdisk_size;           // 0x21C
  uint32_t bootsect_kludge;        // 0x220
  uint16_t heap_end_ptr;           // 0x224
  uint8_t ext_loader_ver;          // 0x226
  uint8_t ext_loader_type;         // 0x227
  uint32_t cmd_line_ptr;           // 0x228
  uint32_t initrd_addr_max;        // 0x22C
  uint32_t kernel_alignment;       // 0x230
  uint8_t relocatable_kernel;      // 0x234
  uint8_t min_alignment;           // 0x235
  uint16_t xloadflags;             // 0x236
  uint32_t cmdline_size;           // 0x238
  uint32_t hardware_subarch;       // 0x23C
  uint64_t hardware_subarch_data;  // 0x240
  uint32_t payload_offset;         // 0x248
  uint32_t payload_length;         // 0x24C
  uint64_t setup_data;             // 0x250
  uint64_t pref_address;           // 0x258
  uint32_t init_size;              // 0x260
  uint32_t handover_offset;        // 0x264
  uint32_t kernel_info_offset;     // 0x268
};

// Offset of the header in the block and in the image file.
constexpr size_t SETUP_HEADER_OFFSET = 0x1F1;
#define VELMORN_HDR_AT(field, off) \
  static_assert(SETUP_HEADER_OFFSET + offsetof(setup_header, field) == (off), #field)
VELMORN_HDR_AT(setup_sects, 0x1F1);
VELMORN_HDR_AT(root_flags, 0x1F2);
VELMORN_HDR_AT(syssize, 0x1F4);
VELMORN_HDR_AT(ram_size, 0x1F8);
VELMORN_HDR_AT(vid_mode, 0x1FA);
VELMORN_HDR_AT(root_dev, 0x1FC);
VELMORN_HDR_AT(boot_flag, 0x1FE);
VELMORN_HDR_AT(jump, 0x200);
VELMORN_HDR_AT(header, 0x202);
VELMORN_HDR_AT(version, 0x206);
VELMORN_HDR_AT(realmode_swtch, 0x208);
VELMORN_HDR_AT(start_sys_seg, 0x20C);
VELMORN_HDR_AT(kernel_version, 0x20E);
VELMORN_HDR_AT(type_of_loader, 0x210);
VELMORN_HDR_AT(loadflags, 0x211);
VELMORN_HDR_AT(setup_move_size, 0x212);
VELMORN_HDR_AT(code32_start, 0x214);
VELMORN_HDR_AT(ramdisk_image, 0x218);
VELMORN_HDR_AT(ramdisk_size, 0x21C);
VELMORN_HDR_AT(bootsect_kludge, 0x220);
VELMORN_HDR_AT(heap_end_ptr, 0x224);
VELMORN_HDR_AT(ext_loader_ver, 0x226);
VELMORN_HDR_AT(ext_loader_type, 0x227);
VELMORN_HDR_AT(cmd_line_ptr, 0x228);
VELMORN_HDR_AT(initrd_addr_max, 0x22C);
VELMORN_HDR_AT(kernel_alignment, 0x230);
VELMORN_HDR_AT(relocatable_kernel, 0x234);
VELMORN_HDR_AT(min_alignment, 0x235);
VELMORN_HDR_AT(xloadflags, 0x236);
VELMORN_HDR_AT(cmdline_size, 0x238);
VELMORN_HDR_AT(hardware_subarch, 0x23C);
VELMORN_HDR_AT(hardware_subarch_data, 0x240);
VELMORN_HDR_AT(payload_offset, 0x248);
VELMORN_HDR_AT(payload_length, 0x24C);
VELMORN_HDR_AT(setup_data, 0x250);
VELMORN_HDR_AT(pref_address, 0x258);
VELMORN_HDR_AT(init_size, 0x260);
VELMORN_HDR_AT(handover_offset, 0x264);
VELMORN_HDR_AT(kernel_info_offset, 0x268);
#undef VELMORN_HDR_AT
// 0x11 bytes up to the jump plus the jump's displacement byte: 0x11 + 0x6A.
static_assert(sizeof(setup_header) == 0x7B);

constexpr uint16_t BOOT_FLAG_MAGIC = 0xAA55;
constexpr uint32_t SETUP_HEADER_MAGIC = 0x53726448u;  // "HdrS"
constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020F;

// Length of the header a loader copies out of an image: everything up to the
// jump instruction's displacement byte, plus what that displacement spans.
constexpr size_t setup_header_copy_length(uint8_t jump_displacement) {
  return 0x11 + jump_displacement;
}

// --- boot_params -------------------------------------------------------------------
struct __attribute__((packed)) boot_params {
  screen_info screen_info;                              // 0x000
  uint8_t apm_bios_info[0x14];                          // 0x040
  uint8_t _pad2[4];                                     // 0x054
  uint64_t tboot_addr;                                  // 0x058
  uint8_t ist_info[0x10];                               // 0x060
  uint64_t acpi_rsdp_addr;                              // 0x070
  uint8_t _pad3[8];                                     // 0x078
  uint8_t hd0_info[16];                                 // 0x080
  uint8_t hd1_info[16];                                 // 0x090
  uint8_t sys_desc_table[0x10];                         // 0x0A0
  uint8_t olpc_ofw_header[0x10];                        // 0x0B0
  uint32_t ext_ramdisk_image;                           // 0x0C0
  uint32_t ext_ramdisk_size;                            // 0x0C4
  uint32_t ext_cmd_line_ptr;                            // 0x0C8
  uint8_t _pad4[112];                                   // 0x0CC
  uint32_t cc_blob_address;                             // 0x13C
  uint8_t edid_info[0x80];                              // 0x140
  efi_info efi_info;                                    // 0x1C0
  uint32_t alt_mem_k;                                   // 0x1E0
  uint32_t scratch;                                     // 0x1E4
  uint8_t e820_entries;                                 // 0x1E8
  uint8_t eddbuf_entries;                               // 0x1E9
  uint8_t edd_mbr_sig_buf_entries;                      // 0x1EA
  uint8_t kbd_status;                                   // 0x1EB
  uint8_t secure_boot;                                  // 0x1EC
  uint8_t _pad5[2];                                     // 0x1ED
  uint8_t sentinel;                                     // 0x1EF
  uint8_t _pad6[1];                                     // 0x1F0
  setup_header hdr;                                     // 0x1F1
  uint8_t _pad7[0x290 - 0x1F1 - sizeof(setup_header)];  // 0x26C
  uint32_t edd_mbr_sig_buffer[16];                      // 0x290
  e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE];     // 0x2D0
  uint8_t _pad8[48];                                    // 0xCD0
  uint8_t eddbuf[6 * 82];                               // 0xD00
  uint8_t _pad9[276];                                   // 0xEEC
};

static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(boot_params, tboot_addr) == 0x058);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, hd0_info) == 0x080);
static_assert(offsetof(boot_params, hd1_info) == 0x090);
static_assert(offsetof(boot_params, sys_desc_table) == 0x0A0);
static_assert(offsetof(boot_params, olpc_ofw_header) == 0x0B0);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0C0);
static_assert(offsetof(boot_params, ext_ramdisk_size) == 0x0C4);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0C8);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13C);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1C0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1E0);
static_assert(offsetof(boot_params, scratch) == 0x1E4);
static_assert(offsetof(boot_params, e820_entries) == 0x1E8);
static_assert(offsetof(boot_params, eddbuf_entries) == 0x1E9);
static_assert(offsetof(boot_params, edd_mbr_sig_buf_entries) == 0x1EA);
static_assert(offsetof(boot_params, secure_boot) == 0x1EC);
static_assert(offsetof(boot_params, sentinel) == 0x1EF);
static_assert(offsetof(boot_params, hdr) == SETUP_HEADER_OFFSET);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_table) == 0x2D0);
static_assert(sizeof(boot_params::e820_table) == 0xA00);
static_assert(offsetof(boot_params, eddbuf) == 0xD00);

// secure_boot values.
enum : uint8_t {
  BOOT_SECURE_BOOT_NOT_SET = 0,
  BOOT_SECURE_BOOT_UNKNOWN = 1,
  BOOT_SECURE_BOOT_DISABLED = 2,
  BOOT_SECURE_BOOT_ENABLED = 3,
};

// A 64-bit value the block keeps in two halves (base field and ext_ field).
constexpr uint64_t boot_params_join(uint32_t low, uint32_t high) {
  return (uint64_t)high << 32 | low;
}
