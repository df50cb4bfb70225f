// What the EFI stub's flow learns from the firmware at its start and its
// steps read later: the system table it was entered with (efi_info names it
// for the kernel proper), the loaded image, and the two services behind the
// code-range protection. Set by efi_stub_entry (main.cpp).
#pragma once

#include "efi/efi.h"

// `stub_loaded_image` stays null on the handover roads.
extern EFI_SYSTEM_TABLE *stub_system_table;
extern void *stub_loaded_image;
// The DXE services table (null when missing or without its signature) and the
// memory-attribute protocol (null when the firmware has none).
extern void *dxe_services_table;
extern void *memory_attribute_protocol;
// The first memory option of the command line (find_memory_option), which
// turns physical randomisation off; null when none.
extern const char *memory_option_seen;
