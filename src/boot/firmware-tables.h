// The firmware's tables as every part of the stub reaches them: the system
// table and its boot and runtime services, stored once by the entry point,
// and the one lookup of a configuration table by its GUID.
#pragma once

#include "efi/efi.h"

// Written by stub_pe_entry before anything else runs (tests point them at
// their simulated firmware); NULL until then.
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

// The table of the first configuration-table entry whose GUID is guid, or
// NULL when there is none (or no system table yet). It is the firmware's
// memory: the caller neither owns nor frees it.
void *find_configuration_table(const EFI_GUID *guid);
