// The instruction decoder over arbitrary bytes in both modes: it stays inside
// the buffer it is given (ASan sees an exact-size heap copy) and inside 15
// bytes, a success has a length of 1..15, and a decoded instruction decodes
// the same from just its own bytes.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kernel-image/cc-guest/insn-decoder.h"

namespace {

int decode_copy(const uint8_t *data, size_t size, int mode, decoded_instruction *d) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
  memcpy(copy, data, size);
  int rc = decode_instruction(d, copy, size, mode);
  if (d->next < copy || d->next > copy + (size < 15 ? size : 15)) abort();
  free(copy);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (init_decoder_tables(), true);
  (void)ready;
  const int modes[] = {1, 0};
  for (int mode : modes) {
    decoded_instruction d;
    int rc = decode_copy(data, size, mode, &d);
    if (rc != 0 && rc != -61 && rc != -22) abort();
    // Bytes past the fifteenth never change the outcome.
    if (size > 15) {
      decoded_instruction c;
      int rc15 = decode_copy(data, 15, mode, &c);
      if (rc15 != rc || c.length != d.length) abort();
    }
    if (rc != 0) continue;
    if (d.length < 1 || d.length > 15 || d.length > size) abort();
    decoded_instruction own;
    if (decode_copy(data, d.length, mode, &own) != 0 || own.length != d.length) abort();
    if (own.opcode.nbytes != d.opcode.nbytes || own.attributes != d.attributes) abort();
  }
  return 0;
}
