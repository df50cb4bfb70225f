// The EFI stub's one output channel, the firmware text console, and the
// levelled log every stub message goes through ("EFI stub: " prefix).
#pragma once

#include <stdint.h>

#include "kernel-image/common/format.h"

// Messages begin with SOH and a level digit, or SOH "c" for a continuation.
#define STUB_LOG_ERROR \
  "\001"               \
  "3"
#define STUB_LOG_WARNING \
  "\001"                 \
  "4"
#define STUB_LOG_INFO \
  "\001"              \
  "6"
#define STUB_LOG_DEBUG \
  "\001"               \
  "7"
#define STUB_LOG_CONT \
  "\001"              \
  "c"

// A message of level L shows when L < efi_stub_log_level (initially 5;
// "quiet" makes it 4, "efi=debug" 10).
extern "C" int32_t efi_stub_log_level;

// OutputString of the system table's ConOut (natively or through the 32-bit
// call); the status is ignored.
void console_write_utf16(const char16_t *text);
// Converts UTF-8 to UTF-16 in chunks of at most 127 units (LF becomes CR LF;
// bytes of bad sequences are written as their own values).
void console_write_utf8(const char *text);
// Formats, filters by level, prefixes and writes one message. Returns the
// formatted length, 0 when filtered out, -1 when cut at 255 bytes.
int stub_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The firmware call under console_write_utf16: OutputString(ConOut, text).
// Tests supply their own.
void firmware_console_output(const char16_t *text);
