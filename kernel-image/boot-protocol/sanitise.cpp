// The sanitising of a loader's boot parameter block: the kept ranges are
// copied through a scratch page, everything else is zeroed.
#include "kernel-image/boot-protocol/sanitise.h"

#include "kernel-image/common/boot-string.h"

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

// Receives the kept ranges; zero-filled data, used after the head cleared it.
alignas(4096) uint8_t boot_params_scratch[sizeof(boot_params)];

}  // namespace

void sanitise_boot_params(boot_params *bp) {
  auto *block = reinterpret_cast<uint8_t *>(bp);
  BOOT_LIBC_NAME(memset)(boot_params_scratch, 0, sizeof boot_params_scratch);
  for (const boot_params_range &r : boot_params_keep_list)
    BOOT_LIBC_NAME(memcpy)(boot_params_scratch + r.offset, block + r.offset, r.length);
  BOOT_LIBC_NAME(memcpy)(block, boot_params_scratch, sizeof boot_params_scratch);
}
