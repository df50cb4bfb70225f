// The stub's globals for the random-seed suite, which links no stub.cpp.
#include "src/boot/log.h"
#include "src/boot/util.h"

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_RUNTIME_SERVICES *RT;
// Stands in for the linker script's first byte of the image.
extern "C" const uint8_t __ImageBase[16] VELMORN_HOST_RENAME(__ImageBase) = {'M', 'Z'};
