// The boot option of the bench's guest-instruction count (tests/bench/
// stub_steps.py): starts \bench-target.efi from its own volume as the
// firmware's boot manager starts an option (LoadImage from the file's device
// path, then StartImage) and takes the time stamp counter just before
// StartImage into a configuration table of its own, which the probe kernel
// reports as bench_start_tsc. Under QEMU's -icount that counter counts
// instructions, so the probe's entry_tsc minus it is the road's count from
// the option's start to the kernel proper, whatever the target is.
#include "include/efi/efi.h"
#include "tests/efi-apps/file-path.h"

namespace {

// The probe kernel knows this GUID too (tests/probe/probe.cpp).
constexpr EFI_GUID BENCH_START_TSC_GUID = {
    0x6d1c3e4a, 0x92b7, 0x4f05, {0xa8, 0x3e, 0x1b, 0x57, 0xc2, 0x9d, 0x04, 0x6f}};

volatile uint8_t path_buffer[512];

void out(EFI_SYSTEM_TABLE *st, const char16_t *s) { st->ConOut->OutputString(st->ConOut, s); }

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  EFI_HANDLE child = nullptr;
  EFI_STATUS s = load_from_own_volume(image, bs, u"\\bench-target.efi", path_buffer, &child, &li,
                                      [st](const char16_t *what) {
                                        out(st, u"bench-start: ");
                                        out(st, what);
                                      });
  if (s != EFI_SUCCESS) return s;
  // Runtime data: the kernel proper finds it where it was left.
  volatile uint64_t *stamp = nullptr;
  s = bs->AllocatePool(EfiRuntimeServicesData, sizeof *stamp, (void **)&stamp);
  if (s == EFI_SUCCESS)
    s = bs->InstallConfigurationTable(&BENCH_START_TSC_GUID, const_cast<uint64_t *>(stamp));
  if (s != EFI_SUCCESS) {
    out(st, u"bench-start: no table for the time stamp\r\n");
    return s;
  }
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  *stamp = (uint64_t)hi << 32 | lo;
  return bs->StartImage(child, nullptr, nullptr);
}
