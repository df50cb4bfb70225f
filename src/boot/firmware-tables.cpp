// The firmware's tables (see the header) and the configuration-table walk
// that every lookup by GUID goes through.
#include "src/boot/firmware-tables.h"

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

void *find_configuration_table(const EFI_GUID *guid) {
  if (!ST) return nullptr;
  for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
    if (efi_guid_equal(&ST->ConfigurationTable[i].VendorGuid, guid))
      return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}
