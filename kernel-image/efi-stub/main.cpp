// The EFI road of the kernel image from whichever entry to the jump into the
// kernel proper: boot parameter block, command line and options, placement,
// unpacking, the gathering steps, exit from boot services and the jump.

#include "kernel-image/efi-stub/main.h"

#include "kernel-image/cc-guest/sev.h"
#include "kernel-image/common/boot-entropy.h"
#include "kernel-image/common/boot-string.h"
#include "kernel-image/common/unpack.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/exit.h"
#include "kernel-image/efi-stub/flow-state.h"
#include "kernel-image/efi-stub/graphics.h"
#include "kernel-image/efi-stub/initrd.h"
#include "kernel-image/efi-stub/kernel-constants.h"
#include "kernel-image/efi-stub/measure.h"
#include "kernel-image/efi-stub/memory-protection.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/pci.h"
#include "kernel-image/efi-stub/random.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

namespace {

// Carries the boot from the firmware's call to the jump into the unpacked kernel. efi_stub_entry
// runs the steps in a fixed order: firmware access first, then the options, which decide how
// choose_randomisation places the kernel, then unpacking, the initrd and the other boot_params
// fields. Errors before the options leave through stub_exit, later ones through fail, and
// exit_boot_services_called tells both whether the firmware can still be called. Once exit_boot
// succeeds, no step logs or returns.
constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t PLACEMENT_MIN = 0x1000000;

[[noreturn]] void jump_to_kernel(uint64_t entry, boot_params *bp) {
#if defined(VELMORN_HOST)
  stub_host_jump(entry, bp);
#else
  // The 64-bit boot protocol: interrupts off, block in RSI, no return.
  asm volatile("cli\n\tjmp *%0" : : "r"(entry), "S"(bp) : "memory");
  __builtin_unreachable();
#endif
}

}  // namespace

// A non-maskable interrupt can end a hlt even with interrupts off, so the loop halts again.
[[noreturn]] void stub_halt() {
#if defined(VELMORN_HOST)
  stub_host_halt();
#else
  for (;;) asm volatile("cli\n\thlt" ::: "memory");
#endif
}

[[noreturn]] void stub_exit(EFI_HANDLE handle, EFI_STATUS status) {
  // After ExitBootServices Exit is gone too.
  if (!exit_boot_services_called) fw_exit(handle, status);
  stub_halt();
}

void report_decompress_failure(const char *message) {
  stub_log(STUB_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

// The table's order decides, not the command line's: "memmap=1G mem=2G" returns "mem=". The result
// points into static storage, so it can be kept and printed later.
const char *find_memory_option(const char *cmdline) {
  static const char options[3][11] = {"mem=", "memmap=", "hugepages="};
  if (cmdline == nullptr) return nullptr;
  for (const auto &option : options) {
    const char *at = BOOT_LIBC_NAME(strstr)(cmdline, option);
    // The option must start the line or follow a blank, so "xmem=1G" does not count. Testing for
    // the start first keeps at[-1] inside the string.
    if (at && (at == cmdline || is_blank_char(at[-1]))) return option;
  }
  return nullptr;
}

bool firmware_vendor_is_ami(const char16_t *vendor) {
  static const char16_t ami[] = u"American Megatrends";
  if (vendor == nullptr) return false;
  for (size_t i = 0;; i++) {
    // A shorter vendor string differs at its NUL, so nothing past its end is read; a longer one
    // differs at the NUL of `ami`.
    if (vendor[i] != ami[i]) return false;
    if (ami[i] == 0) return true;
  }
}

// Scales the seed's high half to the room left in the span, then rounds down to 2 MiB. With span
// 0x40000000, size 0x2000000 and link base 0x1000000 the room is 0x3E000000; a high half of
// 0x80000000 takes half of it, 0x1F000000, and gives 0x20000000. The 128-bit product cannot
// overflow.
uint64_t virtual_offset_from_seed(uint64_t seed, uint64_t link_base, uint64_t span,
                                  uint64_t memory_size) {
  if (memory_size >= span) return link_base;
  uint64_t room = span - memory_size;
  uint64_t offset = (uint64_t)(((unsigned __int128)room * (seed >> 32)) >> 32);
  return (offset + link_base) & ~(SIZE_2M - 1);
}

namespace {

// Steps 6 to 20 fail here: their message is already out.
[[noreturn]] void fail(EFI_HANDLE handle, EFI_STATUS status) {
  if (exit_boot_services_called) stub_halt();
  stub_log(STUB_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
  stub_exit(handle, status);
}

// Stands in for a loader that passed no block: makes a zeroed one, sets a few header fields and
// attaches the command line from the load options. Failures leave through stub_exit, so the caller
// always gets a block.
boot_params *build_boot_params(EFI_HANDLE handle) {
  EFI_STATUS status =
      fw_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_loaded_image);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    stub_exit(handle, status);
  }
  uint64_t page = 0;
  status = allocate_pages_below(sizeof(boot_params), &page, ~0ull);
  if (status != EFI_SUCCESS) stub_exit(handle, status);
  auto *bp = reinterpret_cast<boot_params *>((uintptr_t)page);
  // Volatile writes must be made one by one, so the loop cannot become a memset call.
  volatile uint8_t *bytes = reinterpret_cast<volatile uint8_t *>(bp);
  for (size_t i = 0; i < sizeof(boot_params); i++) bytes[i] = 0;

  bp->hdr.root_flags = 1;
  bp->hdr.vid_mode = 0xFFFF;
  bp->hdr.type_of_loader = 0x21;
  bp->hdr.initrd_addr_max = 0x7FFFFFFF;

  char *cmdline = load_options_to_cmdline(stub_loaded_image);
  if (cmdline == nullptr) {
    free_pages_range(sizeof(boot_params), page);
    stub_exit(handle, EFI_OUT_OF_RESOURCES);
  }
  // The address may lie above 4 GiB: 0x123456000 is stored as 0x23456000 and 1, and efi_stub_entry
  // joins the halves again.
  uint64_t at = (uint64_t)(uintptr_t)cmdline;
  bp->hdr.cmd_line_ptr = (uint32_t)at;
  bp->ext_cmd_line_ptr = (uint32_t)(at >> 32);
  return bp;
}

// The seed's low half picks the physical slot; zero keeps the first slot.
uint64_t choose_randomisation(uint64_t *virtual_offset) {
  const kernel_constants &k = stub_kernel_constants;
  uint64_t seed = 0;
  get_rng_bytes(sizeof(seed), &seed);
  seed ^= boot_random_value("EFI");
  *virtual_offset = virtual_offset_from_seed(seed, k.link_base, k.virtual_span, k.memory_size);

  // The virtual offset came from the high half and is already stored, so clearing the low half
  // below turns off the physical choice alone.
  if (fw_system_table_revision() <= EFI_2_00_SYSTEM_TABLE_REVISION &&
      firmware_vendor_is_ami(fw_firmware_vendor())) {
    stub_log(STUB_LOG_DEBUG
             "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    seed &= ~0xFFFFFFFFull;
  } else if (memory_option_seen) {
    stub_log(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
             memory_option_seen);
    seed &= ~0xFFFFFFFFull;
  }
  return seed;
}

}  // namespace

extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table,
                                            boot_params *bp) {
  // These two lines come before the first firmware call; even the signature check goes through
  // them.
  stub_system_table = system_table;
  efi_call_init(system_table);
  if (fw_system_table_signature() != EFI_SYSTEM_TABLE_SIGNATURE)
    stub_exit(handle, EFI_INVALID_PARAMETER);

  if (bp == nullptr) bp = build_boot_params(handle);

  uint64_t snp = unsupported_snp_features(read_sev_status());
  if (snp != 0) {
    stub_log(STUB_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
             (unsigned long long)snp);
    stub_exit(handle, EFI_UNSUPPORTED);
  }

  // The table's first eight bytes are its signature; on a mismatch the pointer returns to null,
  // the same as when no table was found.
  dxe_services_table = find_config_table(DXE_SERVICES_TABLE_GUID);
  if (dxe_services_table &&
      *static_cast<const uint64_t *>(dxe_services_table) != DXE_SERVICES_SIGNATURE) {
    stub_log(STUB_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe_services_table = nullptr;
  }

  if (fw_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_protocol) !=
      EFI_SUCCESS)
    memory_attribute_protocol = nullptr;

  // Prepared here while boot services still run; the switch itself waits until after exit_boot.
  EFI_STATUS status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(handle, status);
  }

  const char *cmdline = reinterpret_cast<const char *>(
      (uintptr_t)boot_params_join(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr));
  // Must be set before choose_randomisation, which reads it.
  memory_option_seen = find_memory_option(cmdline);

  status = parse_stub_options(cmdline);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to parse options\n");
    fail(handle, status);
  }
  if (stub_mem_encrypt > 0) bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

  boot_params_pointer = bp;
  const kernel_constants &k = stub_kernel_constants;
  uint64_t output_size = k.output_size;
  // With "nokaslr" these values stand: the link address, and a zero seed for the first slot.
  uint64_t seed = 0, virtual_offset = k.link_base;
  if (!stub_flag_nokaslr) {
    seed = choose_randomisation(&virtual_offset);
    bp->hdr.loadflags |= KASLR_FLAG;
  }

  uint64_t output = 0;
  status = random_aligned_alloc(output_size, SIZE_2M, &output, (uint32_t)seed, EfiLoaderCode,
                                PLACEMENT_MIN, firmware_address_limit());
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  // `entry` is an offset into the output, so the jump at the end adds the two.
  uint64_t entry = unpack_kernel_image(output, virtual_offset, report_decompress_failure);
  if (entry == UNPACK_FAILED) {
    free_pages_range(output_size, output);
    stub_log(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(handle, EFI_LOAD_ERROR);
  }

  // Comes after unpacking, once the code is in place. The second range is given as an offset from
  // the start of the output.
  status = make_range_executable(output, k.text_window_size);
  if (status == EFI_SUCCESS)
    status = make_range_executable(output + k.init_text_offset, k.init_text_size);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  initrd_table *initrd = nullptr;
  // initrd_addr_max is the soft limit here and the hard one is the whole address space, so an
  // initrd may land above 4 GiB; hence the split fields below.
  status = stub_load_initrd(stub_loaded_image, bp->hdr.initrd_addr_max, ~0ull, &initrd);
  if (status != EFI_SUCCESS) fail(handle, status);
  if (initrd && initrd->size != 0) {
    bp->hdr.ramdisk_image = (uint32_t)initrd->base;
    bp->ext_ramdisk_image = (uint32_t)(initrd->base >> 32);
    bp->hdr.ramdisk_size = (uint32_t)initrd->size;
    bp->ext_ramdisk_size = (uint32_t)(initrd->size >> 32);
  }

  // A nonzero state already in the block is kept.
  if (bp->secure_boot == 0) bp->secure_boot = query_secure_boot_state();
  request_memory_overwrite();
  install_random_seed_table();
  install_tpm_event_log();

  // setup_graphics_output expects zeroed memory. Its status is not used, so a machine without
  // graphics output still boots.
  volatile uint8_t *screen = reinterpret_cast<volatile uint8_t *>(&bp->screen_info);
  for (size_t i = 0; i < sizeof(screen_info); i++) screen[i] = 0;
  setup_graphics_output(&bp->screen_info);

  setup_pci_option_roms(bp);
  setup_apple_properties(bp);

  status = exit_boot(handle, bp);
  if (status != EFI_SUCCESS) {
    // exit_boot can fail on either side of the firmware's exit, and just the earlier case can
    // still print.
    if (exit_boot_services_called) stub_halt();  // no console once the firmware is gone
    stub_log(STUB_LOG_ERROR "ERROR: exit_boot() failed!\n");
    fail(handle, status);
  }

  // From here on there are no boot services and no console, so these steps have no status to
  // report.
  detect_and_enable_sev(bp);
  efi_switch_5level_paging();
  jump_to_kernel(output + entry, bp);
}
