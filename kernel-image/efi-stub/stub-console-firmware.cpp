// The one firmware call of the stub's console: OutputString of the system
// table's ConOut, in the running firmware's calling form. Image build only;
// host tests record the text instead.
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/stub-console.h"

void firmware_console_output(const char16_t *text) {
  const void *con_out = efi_read_pointer(efi_system_table(), EFI_ST_ConOut);
  efi_protocol_call(con_out, EFI_TEXT_OutputString, efi_ptr(text));
}
