// The stub's fall-back roads into an x86 kernel image: building the
// boot_params block for the 64-bit EFI handover entry (placing kernel,
// initrd and command line where the kernel's header says it can reach
// them), and the calls into the image's own entries.
#include "src/boot/kovix_x86.h"

#include "kernel-image/interface/bootparam.h"
#include "src/boot/log.h"
#include "src/boot/util.h"

static EFI_STATUS call_compat_entry(uintptr_t entry, EFI_HANDLE image,
                                    EFI_SYSTEM_TABLE *system_table) {
  return ((EFI_IMAGE_ENTRY_POINT)entry)(image, system_table);
}

static void call_handover_entry(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table,
                                boot_params *params) {
  typedef void (*handover_fn)(EFI_HANDLE, EFI_SYSTEM_TABLE *, boot_params *);
  ((handover_fn)entry)(image, system_table, params);
}

KovixEntryCalls kovix_entry_calls = {call_compat_entry, call_handover_entry};

static EFI_PHYSICAL_ADDRESS address_of(const void *p) { return (EFI_PHYSICAL_ADDRESS)(uintptr_t)p; }

// Pages for something the kernel must reach: below limit, or anywhere
// when the kernel says it can read above 4 GiB. A status, for the command
// line's length is the loader's and the add-ons' to choose.
static EFI_STATUS pages_for_kernel(EFI_MEMORY_TYPE type, size_t n_pages, bool anywhere,
                                   uint64_t limit, PageAllocation *ret) {
  if (anywhere) return pages_allocate(AllocateAnyPages, type, n_pages, 0, ret);
  return pages_allocate(AllocateMaxAddress, type, n_pages, limit, ret);
}

static void handover_pages_free(PageAllocation *kernel, PageAllocation *initrd,
                                PageAllocation *params, PageAllocation *cmdline) {
  page_allocation_free(cmdline);
  page_allocation_free(params);
  page_allocation_free(initrd);
  page_allocation_free(kernel);
}

EFI_STATUS kovix_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel,
                                   const iovec *initrd, uint32_t size_of_image) {
  ASSERT(parent);
  ASSERT(iovec_is_set(kernel));
  ASSERT(iovec_is_valid(initrd));

  const uint8_t *k = (const uint8_t *)kernel->iov_base;
  if (kernel->iov_len < EFI_PAGE_SIZE) return EFI_LOAD_ERROR;

  const setup_header *hdr = (const setup_header *)(k + SETUP_HEADER_OFFSET);
  if (hdr->header != SETUP_HEADER_MAGIC || hdr->boot_flag != BOOT_FLAG_MAGIC)
    return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");
  if (hdr->version < 0x20B) return log_error_status(EFI_UNSUPPORTED, "Kernel too old.");
  if (!hdr->relocatable_kernel)
    return log_error_status(EFI_UNSUPPORTED, "Kernel is not relocatable.");

  bool can_4g = false;
  if (hdr->version > 0x20B) {
    if (!(hdr->xloadflags & XLF_EFI_HANDOVER_64))
      return log_error_status(EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol.");
    can_4g = hdr->xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G;
  }

  // The entry, relative to the kernel's start, must lie inside what is
  // placed below; the header alone vouches for nothing.
  size_t header_length = setup_header_copy_length(k[0x201]);
  uint8_t setup_sects = hdr->setup_sects ? hdr->setup_sects : 4;
  uint32_t handover_offset =
      header_length >= offsetof(setup_header, handover_offset) + 4 ? hdr->handover_offset : 0;
  size_t image_size = max_of<size_t>(kernel->iov_len, size_of_image);
  uint64_t entry_offset = ((uint64_t)setup_sects + 1) * 512 + handover_offset + 512;
  if (entry_offset >= image_size)
    return log_error_status(EFI_UNSUPPORTED, "Unsupported kernel image.");

  PageAllocation kernel_pages = {}, initrd_pages = {}, params_pages = {}, cmdline_pages = {};
  const uint8_t *kernel_base = k;
  uint64_t kernel_end;
  if (__builtin_add_overflow(address_of(k), kernel->iov_len, &kernel_end) ||
      kernel_end > UINT32_MAX || kernel->iov_len < size_of_image) {
    // The copy's size is the image's: no room for it ends this
    // road with the firmware's answer.
    EFI_STATUS err = pages_allocate(AllocateMaxAddress, EfiLoaderCode,
                                    EFI_SIZE_TO_PAGES(image_size), UINT32_MAX, &kernel_pages);
    if (err != EFI_SUCCESS)
      return log_error_status(err, "Unable to allocate pages for the kernel image below 4 GiB: %m");
    uint8_t *copy = (uint8_t *)(uintptr_t)kernel_pages.addr;
    efi_memcpy(copy, k, kernel->iov_len);
    efi_memset(copy + kernel->iov_len, 0, image_size - kernel->iov_len);
    kernel_base = copy;
  }

  const void *initrd_base = initrd->iov_base;
  uint64_t initrd_end;
  if (!can_4g && initrd->iov_len > 0 &&
      (__builtin_add_overflow(address_of(initrd->iov_base), initrd->iov_len, &initrd_end) ||
       initrd_end > UINT32_MAX)) {
    EFI_STATUS err = pages_allocate(AllocateMaxAddress, EfiLoaderData,
                                    EFI_SIZE_TO_PAGES(initrd->iov_len), UINT32_MAX, &initrd_pages);
    if (err != EFI_SUCCESS) {
      handover_pages_free(&kernel_pages, &initrd_pages, &params_pages, &cmdline_pages);
      return log_error_status(err, "Unable to allocate pages for the initrd below 4 GiB: %m");
    }
    efi_memcpy((void *)(uintptr_t)initrd_pages.addr, initrd->iov_base, initrd->iov_len);
    initrd_base = (const void *)(uintptr_t)initrd_pages.addr;
  }

  // One page, whatever the input: the fatal allocator serves it.
  params_pages = can_4g ? xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0)
                        : xmalloc_pages(AllocateMaxAddress, EfiLoaderData, 1, UINT32_MAX);
  boot_params *bp = (boot_params *)(uintptr_t)params_pages.addr;
  efi_memset(bp, 0, EFI_PAGE_SIZE);
  // The header up to its end as the jump at 0x200 gives it.
  efi_memcpy((uint8_t *)bp + SETUP_HEADER_OFFSET, k + SETUP_HEADER_OFFSET, header_length);
  bp->hdr.type_of_loader = 0xFF;
  if (bp->hdr.setup_sects == 0) bp->hdr.setup_sects = 4;

  if (cmdline) {
    size_t n = min_of<size_t>(strlen16(cmdline), hdr->cmdline_size);
    EFI_STATUS err = pages_for_kernel(EfiLoaderData, n / EFI_PAGE_SIZE + 1, can_4g, CMDLINE_PTR_MAX,
                                      &cmdline_pages);
    if (err != EFI_SUCCESS) {
      handover_pages_free(&kernel_pages, &initrd_pages, &params_pages, &cmdline_pages);
      return log_error_status(err, "Unable to allocate pages for the command line: %m");
    }
    ASSERT(can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX);
    char *p = (char *)(uintptr_t)cmdline_pages.addr;
    // The boot protocol's command line is 8-bit: anything beyond
    // ASCII becomes a blank rather than a stray byte.
    for (size_t i = 0; i < n; i++) p[i] = cmdline[i] >= 0x7F ? ' ' : (char)cmdline[i];
    p[n] = 0;
    bp->hdr.cmd_line_ptr = (uint32_t)cmdline_pages.addr;
    bp->ext_cmd_line_ptr = (uint32_t)(cmdline_pages.addr >> 32);
  }

  uint64_t initrd_addr = address_of(initrd_base);
  if (initrd->iov_len == 0) initrd_addr = 0;
  bp->hdr.ramdisk_image = (uint32_t)initrd_addr;
  bp->ext_ramdisk_image = (uint32_t)(initrd_addr >> 32);
  bp->hdr.ramdisk_size = (uint32_t)initrd->iov_len;
  bp->ext_ramdisk_size = (uint32_t)((uint64_t)initrd->iov_len >> 32);

  log_pause();

  uint64_t base = address_of(kernel_base) + ((uint64_t)bp->hdr.setup_sects + 1) * 512;
  bp->hdr.code32_start = (uint32_t)base;
  kovix_entry_calls.handover(base + bp->hdr.handover_offset + 512, parent, ST, bp);

  handover_pages_free(&kernel_pages, &initrd_pages, &params_pages, &cmdline_pages);
  return EFI_LOAD_ERROR;
}
