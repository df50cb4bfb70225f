// Logging, assertions and halts of the boot stub: coloured log lines on the
// firmware console with the pause that lets a reader see them, the fatal
// paths that wait for ever, the stack-protector guard, and the console's
// text/graphics switch.
#pragma once

#include <stdarg.h>

#include "efi/efi.h"
#include "src/fundamental/macro-fundamental.h"

// Attributes by message kind: every message is an error but the random-seed
// RNG warning and the hardware-ID notice.
inline constexpr UINT8 LOG_ATTR_ERROR = 0x0C;    // EFI_LIGHTRED
inline constexpr UINT8 LOG_ATTR_WARNING = 0x0E;  // EFI_YELLOW
inline constexpr UINT8 LOG_ATTR_NOTICE = 0x07;   // EFI_LIGHTGRAY

// Lines logged since the last log_pause.
extern uint32_t log_message_count;
// Set by the first failed assertion; a second one halts at once.
extern bool assertion_active;

// Writes one line in attr on ConOut (fresh line first, CR LF after, the
// previous attribute restored) and counts it; %m describes status, which is
// returned. Call sites use the log_*_status macros so that the line starts
// with "file:line@function: ".
EFI_STATUS log_message(EFI_STATUS status, UINT8 attr, const char *format, ...);

#define log_error_status(status, fmt, ...)                                    \
  log_message((status), LOG_ATTR_ERROR, "%s:%i@%s: " fmt, __FILE__, __LINE__, \
              __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_warning_status(status, fmt, ...)                                    \
  log_message((status), LOG_ATTR_WARNING, "%s:%i@%s: " fmt, __FILE__, __LINE__, \
              __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_notice_status(status, fmt, ...)                                    \
  log_message((status), LOG_ATTR_NOTICE, "%s:%i@%s: " fmt, __FILE__, __LINE__, \
              __func__ __VA_OPT__(, ) __VA_ARGS__)

// Stalls 2.5 s per line logged since the last pause (at most 4 lines counted),
// then starts counting again.
void log_pause(void);

// Switches the console to graphics (true) or text mode through the
// console-control protocol, pausing for logged lines first. Success when the
// firmware has no such protocol or the mode is already in force.
EFI_STATUS console_set_graphics_mode(bool graphics);

// Stalls 60 s at a time for ever: every fatal path of the stub ends here.
[[noreturn]] void halt_forever(void);
// Writes message in light red on a fresh line (not counted), then halts.
[[noreturn]] void halt_with_message(const CHAR16 *message);
[[noreturn]] void halt_unknown_error(void);

// Re-keys the stack-protector guard from the firmware RNG, or mixes in the
// image's load address when there is none. First call of the entry point.
__attribute__((no_stack_protector)) void stack_guard_init(void);

// Host builds link C-runtime names (these and the linker's __ImageBase) under
// other names so the C library's stay in place.
#ifdef VELMORN_HOST
#define VELMORN_HOST_RENAME(name) __asm__("velmorn_host" #name)
#else
#define VELMORN_HOST_RENAME(name)
#endif
extern "C" {
extern uint64_t __stack_chk_guard VELMORN_HOST_RENAME(__stack_chk_guard);
[[noreturn]] void __stack_chk_fail(void) VELMORN_HOST_RENAME(__stack_chk_fail);
[[noreturn]] void __stack_chk_fail_local(void) VELMORN_HOST_RENAME(__stack_chk_fail_local);
}
