// A stand-in kernel image that comes back: it prints a marker and returns
// an error, so the boot tests can watch what velmorn-stub does when the
// kernel it started returns.
#include "include/efi/efi-console.h"
#include "include/efi/efi-system-table.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  st->ConOut->OutputString(st->ConOut, u"returning-kernel: started\r\n");
  return EFI_ABORTED;
}
