// A minimal firmware for the stub's text fuzzers (see the header).
#include "tests/fuzz/stub_text_firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "src/boot/util.h"

// Backs a few EFI services with the C library and points ST, BS and RT at static tables holding
// them, so code that calls firmware can run in an ordinary process. Console output gathers in one
// string, which is read back through fuzz_console_text and printed when a long stall aborts the
// run. fuzz_firmware_init must come before any use of the tables, and again for each input that
// needs an empty console.
extern "C" const uint8_t __ImageBase[1] __asm__("velmorn_host__ImageBase") = {0};

namespace {

EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services;
EFI_RUNTIME_SERVICES runtime_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
std::u16string console;

// A zero size still asks for one byte, so a null result can only mean that the heap failed.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  *buffer = malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI free_pool(VOID *buffer) {
  free(buffer);
  return EFI_SUCCESS;
}
VOID EFIAPI copy_mem(VOID *d, const VOID *s, UINTN n) { memmove(d, s, n); }
VOID EFIAPI set_mem(VOID *d, UINTN n, UINT8 v) { memset(d, v, n); }
// No time passes: stalls below 60000000 us (60 s) return at once.
EFI_STATUS EFIAPI stall(UINTN us) {
  if (us >= 60000000) {  // halt_forever: an assertion was reached
    fprintf(stderr, "halt reached; console: ");
    for (char16_t c : console) fputc(c < 0x80 ? (int)c : '?', stderr);
    fputc('\n', stderr);
    abort();
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *, VOID *, VOID **) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
  console += s;
  // Not a real column: even "ab\r\n" leaves 1, so nonzero only tells that output came since the
  // last init.
  con_out_mode.CursorColumn = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attr) {
  con_out_mode.Attribute = (INT32)attr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

}  // namespace

// Slots not assigned here keep their value: null from static storage, or whatever a caller stored
// after an earlier init.
void fuzz_firmware_init(void) {
  boot_services.AllocatePool = allocate_pool;
  boot_services.FreePool = free_pool;
  boot_services.CopyMem = copy_mem;
  boot_services.SetMem = set_mem;
  boot_services.Stall = stall;
  boot_services.LocateProtocol = locate_protocol;
  con_out.OutputString = output_string;
  con_out.SetAttribute = set_attribute;
  con_out.EnableCursor = enable_cursor;
  con_out.Mode = &con_out_mode;
  system_table.ConOut = &con_out;
  system_table.BootServices = &boot_services;
  system_table.RuntimeServices = &runtime_services;
  ST = &system_table;
  BS = &boot_services;
  RT = &runtime_services;
  console.clear();
  con_out_mode.CursorColumn = 0;
}

// Refers to the live string, so later output or another init changes what the caller sees.
const std::u16string &fuzz_console_text(void) { return console; }
