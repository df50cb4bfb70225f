// Log lines, assertion failures, halts, the stack-protector guard and the
// console's text/graphics switch of the boot stub. Every fatal path ends in
// halt_forever, so the machine stays up with its message on screen.
#include "src/boot/log.h"

#include "src/boot/efi-string.h"
#include "src/boot/util.h"

uint32_t log_message_count = 0;
bool assertion_active = false;

// Build-time value until stack_guard_init replaces it; the zero low byte
// stops a string overrun from reproducing the guard.
uint64_t __stack_chk_guard = 0x5fa3c91e7d4b2600ull;

// The first byte of the loaded image, defined by the stub's linker script.
// Weak so that an image linked without it still builds (and mixes in 0).
extern "C" const uint8_t __ImageBase[] VELMORN_HOST_RENAME(__ImageBase)
    __attribute__((weak, visibility("hidden")));

namespace {

constexpr UINTN LOG_PAUSE_US = 2500000;
constexpr uint32_t LOG_PAUSE_MAX_LINES = 4;
constexpr UINTN HALT_STALL_US = 60000000;

void console_fresh_line(void) {
  if (ST->ConOut->Mode->CursorColumn > 0) ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

}  // namespace

EFI_STATUS log_message(EFI_STATUS status, UINT8 attr, const char *format, ...) {
  console_fresh_line();
  INT32 saved_attr = ST->ConOut->Mode->Attribute;
  ST->ConOut->SetAttribute(ST->ConOut, attr);

  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /* allocate= */ false);
  va_end(ap);

  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
  ST->ConOut->SetAttribute(ST->ConOut, (UINTN)saved_attr);
  log_message_count++;
  return status;
}

void log_pause(void) {
  if (log_message_count == 0) return;
  BS->Stall(LOG_PAUSE_US * min_of(log_message_count, LOG_PAUSE_MAX_LINES));
  log_message_count = 0;
}

void halt_forever(void) {
  for (;;) BS->Stall(HALT_STALL_US);
}

void halt_with_message(const CHAR16 *message) {
  console_fresh_line();
  ST->ConOut->SetAttribute(ST->ConOut, LOG_ATTR_ERROR);
  ST->ConOut->OutputString(ST->ConOut, message);
  halt_forever();
}

void halt_unknown_error(void) { halt_with_message(u"velmorn-boot: Unknown error, halting."); }

void efi_assert(const char *expr, const char *file, unsigned line, const char *function) {
  // A failure while the first one is being reported (say, its message could
  // not be allocated) must not recurse.
  if (assertion_active) halt_with_message(u"velmorn-boot: Nested assertion failure, halting.");
  assertion_active = true;

  log_message(EFI_INVALID_PARAMETER, LOG_ATTR_ERROR,
              "%s:%i@%s: velmorn-boot: Assertion '%s' failed at %s:%u@%s, halting.", __FILE__,
              __LINE__, "efi_assert", expr, file, line, function);
  halt_forever();
}

extern "C" void __stack_chk_fail(void) {
  halt_with_message(u"velmorn-boot: Stack check failed, halting.");
}

extern "C" void __stack_chk_fail_local(void) { __stack_chk_fail(); }

__attribute__((no_stack_protector)) void stack_guard_init(void) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&rng) == EFI_SUCCESS && rng) {
    // Its status is deliberately not looked at: a firmware that fails here
    // leaves the build-time guard, which is no worse than no RNG.
    rng->GetRNG(rng, nullptr, sizeof(__stack_chk_guard), (UINT8 *)&__stack_chk_guard);
    return;
  }
  __stack_chk_guard ^= (uint64_t)(uintptr_t)__ImageBase;
}

EFI_STATUS console_set_graphics_mode(bool graphics) {
  EFI_CONSOLE_CONTROL_PROTOCOL *cc = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, (void **)&cc);
  if (err == EFI_NOT_FOUND) return EFI_SUCCESS;  // most firmware has no such protocol
  if (EFI_ERROR(err)) return err;

  EFI_CONSOLE_CONTROL_SCREEN_MODE current;
  BOOLEAN uga_exists, stdin_locked;
  err = cc->GetMode(cc, &current, &uga_exists, &stdin_locked);
  if (EFI_ERROR(err)) return err;

  EFI_CONSOLE_CONTROL_SCREEN_MODE wanted =
      graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
  if (current == wanted) return EFI_SUCCESS;

  // Give the reader the lines logged so far before the screen changes.
  log_pause();
  err = cc->SetMode(cc, wanted);
  ST->ConOut->EnableCursor(ST->ConOut, FALSE);
  return err;
}
