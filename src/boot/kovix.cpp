// Hand-off to the kernel image: which road its PE header asks for, and the
// road through the firmware's image loader, with the command line as the
// kernel's load options and the initrd offered on a LoadFile2 handle that
// the kernel's EFI stub finds by its device path.
#include "src/boot/kovix.h"

#include "kernel-image/interface/compat.h"
#include "src/boot/bench-steps.h"
#include "src/boot/efivars.h"
#include "src/boot/kovix_x86.h"
#include "src/boot/log.h"
#include "src/boot/pe.h"
#include "src/boot/secure-boot.h"
#include "src/boot/util.h"

media_vendor_device_path kernel_image_device_path(void) {
  return media_vendor_path(KERNEL_IMAGE_MEDIA_GUID);
}

EFI_STATUS EFIAPI initrd_load_file2(EFI_LOAD_FILE2_PROTOCOL *This,
                                    EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                    UINTN *BufferSize, VOID *Buffer) {
  if (!BufferSize || !FilePath || !This) return EFI_INVALID_PARAMETER;
  // Only a LoadFile2 call: there is no boot-option file behind this.
  if (BootPolicy) return EFI_UNSUPPORTED;

  const InitrdProvider *p = (const InitrdProvider *)This;
  if (p->length == 0 || !p->address) return EFI_NOT_FOUND;
  if (!Buffer || *BufferSize < p->length) {
    *BufferSize = p->length;
    return EFI_BUFFER_TOO_SMALL;
  }
  efi_memcpy(Buffer, p->address, p->length);
  *BufferSize = p->length;
  return EFI_SUCCESS;
}

static uint16_t read16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t read32(const uint8_t *p) { return read16(p) | (uint32_t)read16(p + 2) << 16; }

// Optional-header fields, at the same offsets in PE32 and PE32+.
static constexpr size_t OPT_MAJOR_IMAGE_VERSION = 44;
static constexpr size_t OPT_SIZE_OF_IMAGE = 56;
static constexpr size_t OPT_MIN_SIZE = 60;

// The x86-64 entry of the .compat records in bytes[0..remaining), 0 when
// there is none.
static uint32_t compat_entry_point(const uint8_t *p, size_t remaining) {
  while (remaining >= sizeof(compat_entry)) {
    uint8_t type = p[0], size = p[1];
    if (type == COMPAT_ENTRY_END || size == 0 || size > remaining) break;
    if (type == COMPAT_ENTRY_TYPE_PE && size >= sizeof(compat_entry) &&
        read16(p + offsetof(compat_entry, machine)) == COMPAT_MACHINE_X86_64)
      return read32(p + offsetof(compat_entry, entry_point));
    p += size;
    remaining -= size;
  }
  return 0;
}

EFI_STATUS kovix_read_header(const void *kernel, size_t len, KovixHeader *ret) {
  ASSERT(kernel || len == 0);
  ASSERT(ret);

  // These are the bytes of a file, not a loaded image: every header is
  // read at its file offset and checked against len first.
  const uint8_t *k = (const uint8_t *)kernel;
  const PeHeader *pe;
  if (pe_header_check(kernel, len, /* allow_compatibility= */ true, &pe) != EFI_SUCCESS)
    return EFI_LOAD_ERROR;

  uint64_t opt = (uint64_t)((const uint8_t *)pe - k) + PE_SECTION_TABLE_OFFSET,
           opt_size = pe->FileHeader.SizeOfOptionalHeader;
  if (opt_size < OPT_MIN_SIZE || opt + opt_size > len) return EFI_LOAD_ERROR;

  KovixHeader h = {
      .road = KOVIX_ROAD_LOAD_IMAGE,
      .machine = pe->FileHeader.Machine,
      .compat_entry = 0,
      .size_of_image = read32(k + opt + OPT_SIZE_OF_IMAGE),
  };

  if (read16(k + opt + OPT_MAJOR_IMAGE_VERSION) == 0) {
    h.road = KOVIX_ROAD_HANDOVER;
  } else if (h.machine == PE_MACHINE_NONE) {
    const PeSectionHeader *table;
    size_t n;
    if (pe_section_table_from_header(k, len, pe, &table, &n) != EFI_SUCCESS) return EFI_LOAD_ERROR;
    PeSectionSpan compat[1] = {};
    pe_locate_named_sections(table, n, compat_section_names, 0, 0, nullptr, compat);

    size_t remaining = 0;
    if (compat[0].size_in_memory > 0 && compat[0].offset_in_file < len)
      remaining = (size_t)min_of<uint64_t>(compat[0].size_in_file, len - compat[0].offset_in_file);
    h.compat_entry = remaining ? compat_entry_point(k + compat[0].offset_in_file, remaining) : 0;
    // A jump outside the image would land in whatever memory
    // follows it.
    if (h.compat_entry >= h.size_of_image) return EFI_LOAD_ERROR;
    if (h.compat_entry == 0) h.road = KOVIX_ROAD_HANDOVER;
  }

  *ret = h;
  return EFI_SUCCESS;
}

// Offers the initrd on a new handle with the initrd media path; a handle
// with that path that exists already is EFI_ALREADY_STARTED.
static EFI_STATUS initrd_register(const iovec *initrd, EFI_HANDLE *ret_handle) {
  EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *)&initrd_media_device_path;
  EFI_HANDLE existing = nullptr;
  EFI_STATUS err = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &existing);
  if (err != EFI_NOT_FOUND) return EFI_ALREADY_STARTED;

  InitrdProvider *provider = xnew<InitrdProvider>(1);
  *provider = InitrdProvider{
      .load_file = {.LoadFile = initrd_load_file2},
      .address = initrd->iov_base,
      .length = initrd->iov_len,
  };
  EFI_HANDLE handle = nullptr;
  err = BS->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                              &initrd_media_device_path,
                                              &EFI_LOAD_FILE2_PROTOCOL_GUID, provider, nullptr);
  if (err != EFI_SUCCESS) {
    pool_free(provider);
    return err;
  }
  *ret_handle = handle;
  return EFI_SUCCESS;
}

// Removes the initrd handle; false when it stays installed (its provider,
// and the buffer it serves, must then stay allocated).
static bool initrd_unregister(EFI_HANDLE handle) {
  InitrdProvider *provider = nullptr;
  if (BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&provider) != EFI_SUCCESS)
    return false;
  if (BS->UninstallMultipleProtocolInterfaces(
          handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_media_device_path,
          &EFI_LOAD_FILE2_PROTOCOL_GUID, provider, nullptr) != EFI_SUCCESS)
    return false;
  pool_free(provider);
  return true;
}

static EFI_STATUS load_image(EFI_HANDLE parent, const iovec *kernel, EFI_HANDLE *ret_image) {
  media_vendor_device_path dp = kernel_image_device_path();
  PayloadValidationContext context = {
      .image_address = kernel->iov_base,
      .image_size = kernel->iov_len,
      .device_path = &dp.vendor.Header,
  };

  // The kernel is part of the stub's own image, which the firmware has
  // verified already; it needs no signature of its own.
  if (secure_boot_active()) security_override_install(validate_payload, &context);
  EFI_STATUS err = BS->LoadImage(/* BootPolicy= */ false, parent, &dp.vendor.Header,
                                 kernel->iov_base, kernel->iov_len, ret_image);
  security_override_restore();
  return err;
}

EFI_STATUS kovix_exec(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel,
                      const iovec *initrd, bool *ret_initrd_left_installed) {
  ASSERT(parent);
  ASSERT(iovec_is_set(kernel));
  ASSERT(iovec_is_valid(initrd));

  if (ret_initrd_left_installed) *ret_initrd_left_installed = false;

  KovixHeader header;
  EFI_STATUS err = kovix_read_header(kernel->iov_base, kernel->iov_len, &header);
  if (err != EFI_SUCCESS) return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");
  bench_step("kovix_read_header");

  if (header.road == KOVIX_ROAD_HANDOVER)
    return kovix_exec_efi_handover(parent, cmdline, kernel, initrd, header.size_of_image);

  EFI_HANDLE kernel_image = nullptr, initrd_handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *kernel_loaded_image = nullptr;

  err = load_image(parent, kernel, &kernel_image);
  bench_step("load_image");
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Error loading kernel image: %m");
    goto unload;
  }

  err = BS->HandleProtocol(kernel_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                           (void **)&kernel_loaded_image);
  if (err != EFI_SUCCESS || !kernel_loaded_image) {
    if (err == EFI_SUCCESS) err = EFI_NOT_FOUND;
    log_error_status(err, "Error getting kernel loaded image protocol: %m");
    goto unload;
  }

  if (cmdline) {
    // LoadOptionsSize is 32 bits wide: a longer text, which the
    // add-ons can make, would reach the kernel cut at a wrapped size.
    size_t size = strsize16(cmdline);
    if (size > UINT32_MAX) {
      err =
          log_error_status(EFI_BAD_BUFFER_SIZE,
                           "Kernel command line of %zu bytes too long for load options: %m", size);
      goto unload;
    }
    kernel_loaded_image->LoadOptions = (void *)cmdline;
    kernel_loaded_image->LoadOptionsSize = (uint32_t)size;
  }

  if (iovec_is_set(initrd)) {
    err = initrd_register(initrd, &initrd_handle);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Error registering initrd: %m");
      goto unregister;
    }
  }

  log_pause();
  bench_step("initrd_register");
  bench_steps_report();
  err = BS->StartImage(kernel_image, nullptr, nullptr);
  // Firmware that cannot start an image of another machine leaves the
  // .compat entry to us; it must lie inside what the firmware loaded.
  if (err == EFI_UNSUPPORTED && header.compat_entry != 0 &&
      header.compat_entry < kernel_loaded_image->ImageSize)
    err = kovix_entry_calls.compat((uintptr_t)kernel_loaded_image->ImageBase + header.compat_entry,
                                   kernel_image, ST);
  log_error_status(err, "Error starting kernel image: %m");

unregister:
  if (initrd_handle && !initrd_unregister(initrd_handle) && ret_initrd_left_installed)
    *ret_initrd_left_installed = true;
unload:
  // Some firmware hands out a handle together with a refusal.
  if (kernel_image) (void)BS->UnloadImage(kernel_image);
  return err;
}
