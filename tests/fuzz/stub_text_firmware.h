// A minimal firmware for the stub's text fuzzers: pool allocation on the C
// heap, a console that keeps what it was sent, and halts that abort. Outside
// input must never reach an assertion, so any halt is a finding.
#pragma once

#include <string>

#include "efi/efi.h"

// Sets ST/BS/RT to the fake tables (idempotent) and clears the console text.
void fuzz_firmware_init(void);
// Everything OutputString received since fuzz_firmware_init.
const std::u16string &fuzz_console_text(void);
