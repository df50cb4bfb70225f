// The 64-bit half of the mixed-call test application. 32-bit firmware starts
// the image at kovix's pe_entry_32, whose switch to long mode lands here in
// place of the stub's flow; every call below goes through kovix's calling
// layer (efi-call.cpp) and its trampoline (entry.S). Each callee's argument
// words are printed on COM1 as they arrived, before anything else can go
// wrong, and the run ends through isa-debug-exit.

#include <stdint.h>

#include "kernel-image/efi-stub/efi-call.h"

extern "C" {
void mixed_call_recorder();  // 32-bit code in mixed-call-image.S
extern uint32_t mixed_call_seen[8];
}

namespace {

constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t DEBUG_EXIT_PORT = 0xF4;
constexpr uint32_t DEBUG_EXIT_DONE = 0x31;

// A protocol of our own; its one member is the recorder.
constexpr uint8_t RECORDER_GUID[16] = {0x5e, 0x0c, 0x3a, 0x91, 0x47, 0xd2, 0x4b, 0x8c,
                                       0x9f, 0x16, 0x2d, 0x70, 0xe4, 0x3b, 0xa8, 0x52};

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void put_char(char c) {
  while (!(inb(COM1 + 5) & 0x20)) {
  }
  outb(COM1, uint8_t(c));
}

void put(const char *s) {
  while (*s) put_char(*s++);
}

void put_hex(uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; i--) put_char("0123456789abcdef"[(v >> (4 * i)) & 0xF]);
}

// "mixed-call: <what> words=w1,...,w8 status=0x<64-bit status>"
void report(const char *what, uint64_t status) {
  put("mixed-call: ");
  put(what);
  put(" words=");
  for (int i = 0; i < 8; i++) {
    if (i) put_char(',');
    put_hex(mixed_call_seen[i], 8);
  }
  put(" status=0x");
  put_hex(status, 16);
  put("\r\n");
}

void clear_seen() {
  for (int i = 0; i < 8; i++) mixed_call_seen[i] = 0;
}

void report_status(const char *what, uint64_t status) {
  put("mixed-call: ");
  put(what);
  put(" status=0x");
  put_hex(status, 16);
  put("\r\n");
}

// The recorder reached through the firmware's protocol database: installed
// and found again by firmware services, then called as a protocol member.
void call_through_firmware(const uint32_t *recorder_table) {
  uint64_t handle = 0;
  uint64_t s = efi_call(efi_boot_services(), EFI_BS_InstallProtocolInterface, efi_out(&handle),
                        efi_ptr(RECORDER_GUID), efi_u32(0), efi_ptr(recorder_table));
  report_status("install", s);
  uint64_t found = 0xA5A5A5A5A5A5A5A5;
  s = efi_call(efi_boot_services(), EFI_BS_LocateProtocol, efi_ptr(RECORDER_GUID), efi_ptr(nullptr),
               efi_out(&found));
  report_status("locate", s);
  put("mixed-call: located=0x");
  put_hex(found, 16);
  put(found == uint64_t(uintptr_t(recorder_table)) ? " (the installed interface)\r\n"
                                                   : " (not ours)\r\n");
  if (found != uint64_t(uintptr_t(recorder_table))) return;
  clear_seen();
  // The interface, then 64-bit values split low half first between words.
  s = efi_protocol_call(reinterpret_cast<const void *>(uintptr_t(found)), EFI_MEMBER(0),
                        efi_u64(0x0123456789ABCDEF), efi_u32(0xC3D4E5F6),
                        efi_u64(0xFEDCBA9876543210), efi_uintn(0xFFFFFFFF17263548),
                        efi_ptr(reinterpret_cast<void *>(0x29384756)));
  report("protocol", s);
}

}  // namespace

extern "C" void efi_stub_entry(void *image_handle, const void *system_table, void *boot_params) {
  (void)image_handle;
  (void)boot_params;
  put("mixed-call: firmware_is_64bit=");
  put_char(char('0' + firmware_is_64bit));
  put("\r\n");
  efi_call_init(system_table);

  // First the recorder straight from a table of our own: no firmware code
  // runs before the eight words are on the console. Each word is distinct
  // in every byte, and the UINTN ones carry a high half that must be dropped.
  uint32_t table[1];
  table[0] = uint32_t(uintptr_t(&mixed_call_recorder));
  clear_seen();
  uint64_t s = efi_call(table, EFI_MEMBER(0), efi_u32(0xA1B2C3D4), efi_u32(0xB5C6D7E8),
                        efi_uintn(0xFFFFFFFFC9DAEBFC), efi_u32(0xD1E2F314), efi_u32(0xE5F60718),
                        efi_u32(0xF1021324), efi_uintn(0x1234567895A6B7C8), efi_u32(0x8899AABB));
  report("direct", s);

  call_through_firmware(table);

  put("mixed-call: done\r\n");
  asm volatile("outl %0, %1" : : "a"(DEBUG_EXIT_DONE), "Nd"(DEBUG_EXIT_PORT));
  for (;;) asm volatile("cli; hlt");
}
