// What the decompressor's fuzz targets link in place of the rest of the
// image: a halt that jumps back to the target.
#include "tests/fuzz/decompressor_fuzz_support.h"

jmp_buf fuzz_halt_jump;

static void jump_back() { longjmp(fuzz_halt_jump, 1); }

void fuzz_catch_halts() {
  boot_halt_hook = jump_back;
  serial_base_port = 0;
  screen_cols = screen_rows = 0;
}
