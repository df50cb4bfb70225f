// The firmware facts of the EFI stub's flow (see the header).
#include "kernel-image/efi-stub/flow-state.h"

EFI_SYSTEM_TABLE *stub_system_table;
void *stub_loaded_image;
void *dxe_services_table;
void *memory_attribute_protocol;
const char *memory_option_seen;
