// Built like firmware code (freestanding, no exceptions) so that the sim's
// self-test proves a halt inside such code still reaches the test.
#include "efi/efi.h"

[[noreturn]] void sim_fixture_halt_forever(EFI_BOOT_SERVICES *bs) {
  for (;;) bs->Stall(60 * 1000 * 1000);
}
