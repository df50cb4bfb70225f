// A minimal EFI application for the boot harness: proves that an image made
// by tools/elf2pe.py is loaded, relocated and run by the firmware, and shows
// how the firmware's serial console renders a light-red line.
#include "include/efi/efi-console.h"
#include "include/efi/efi-system-table.h"

static EFI_STATUS EFIAPI marker() { return EFI_SUCCESS; }

// Pointers in initialised data: each needs a base relocation to be right.
// volatile keeps the compiler from folding them into RIP-relative code.
static const char16_t greeting[] = u"velmorn-test-app: hello\r\n";
static const char16_t *volatile texts[] = {greeting, u"velmorn-test-app: light red\r\n"};
static EFI_STATUS(EFIAPI *volatile fn)() = marker;
static volatile uint64_t counter = 41;
static volatile uint64_t zeroed[64];

static void out(EFI_SYSTEM_TABLE *st, const char16_t *s) {
  st->ConOut->OutputString(st->ConOut, s);
}

static void debug_exit(uint8_t value) {
  asm volatile("outb %0, %1" ::"a"(value), "Nd"((uint16_t)0xf4));
}

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
  out(st, texts[0]);
  // The compiler computes these addresses RIP-relative; the table holds
  // what the loader's relocations wrote.
  bool relocated = texts[0] == greeting && fn == &marker;
  counter = counter + 1;
  bool data_ok = counter == 42;
  for (auto &z : zeroed) {
    data_ok = data_ok && z == 0;
    z = 1;
  }
  out(st, relocated ? u"relocated=yes\r\n" : u"relocated=no\r\n");
  out(st, data_ok ? u"data=ok\r\n" : u"data=bad\r\n");
  st->ConOut->SetAttribute(st->ConOut, 0x0C);
  out(st, texts[1]);
  st->ConOut->SetAttribute(st->ConOut, 0x07);
  out(st, u"END\r\n");
  debug_exit(relocated && data_ok ? 0 : 1);
  return EFI_SUCCESS;
}
