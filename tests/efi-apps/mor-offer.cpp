// A firmware that offers the TCG memory-overwrite request, for the boot tests
// of kovix: Debian's OVMF has no such driver and refuses to create the
// variable, so this application serves "MemoryOverwriteRequestControl" itself
// through the runtime services (an in-memory byte, initially 0) and then
// starts \kovix.efi from its own volume with its own load options.
#include "include/efi/efi.h"
#include "tests/efi-apps/file-path.h"

namespace {

// Both pointers are saved by efi_main before it overwrites the table's slots; the replacements
// forward through them each call that is_mor turns down.
decltype(EFI_RUNTIME_SERVICES::GetVariable) original_get;
decltype(EFI_RUNTIME_SERVICES::SetVariable) original_set;
volatile uint8_t mor_value;

constexpr UINT32 MOR_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A null name or GUID counts as no match, so the firmware's own service answers such a call. The
// terminator is compared too: a shorter name differs where it ends, and a longer one differs at
// index 29, where mor holds its zero.
bool is_mor(const CHAR16 *name, const EFI_GUID *guid) {
  static const char16_t mor[] = u"MemoryOverwriteRequestControl";
  if (!name || !guid || !efi_guid_equal(guid, &MEMORY_ONLY_RESET_CONTROL_GUID)) return false;
  for (size_t i = 0;; i++) {
    if (name[i] != mor[i]) return false;
    if (!mor[i]) return true;
  }
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                               UINTN *size, VOID *data) {
  if (!is_mor(name, guid)) return original_get(name, guid, attributes, size, data);
  if (!size) return EFI_INVALID_PARAMETER;
  if (attributes) *attributes = MOR_ATTRIBUTES;
  // A size query, with *size 0 or no data pointer, learns the needed size of 1 here; the
  // attributes have already been filled in by then.
  if (*size < 1 || !data) {
    *size = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  *static_cast<uint8_t *>(data) = mor_value;
  *size = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                               UINTN size, const VOID *data) {
  if (!is_mor(name, guid)) return original_set(name, guid, attributes, size, data);
  // Size 0, the usual way to delete a variable, is refused as well, so the variable exists as long
  // as these hooks serve it.
  if (size != 1 || attributes != MOR_ATTRIBUTES || !data) return EFI_INVALID_PARAMETER;
  mor_value = *static_cast<const uint8_t *>(data);
  return EFI_SUCCESS;
}

void out(EFI_SYSTEM_TABLE *st, const char16_t *s) { st->ConOut->OutputString(st->ConOut, s); }

// Where load_from_own_volume builds the path of \kovix.efi.
volatile uint8_t path_buffer[512];

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_RUNTIME_SERVICES *rt = st->RuntimeServices;
  original_get = rt->GetVariable;
  original_set = rt->SetVariable;
  rt->GetVariable = get_variable;
  rt->SetVariable = set_variable;
  rt->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  bs->CalculateCrc32(rt, rt->Hdr.HeaderSize, &crc);
  rt->Hdr.CRC32 = crc;
  out(st, u"mor-offer: MemoryOverwriteRequestControl offered\r\n");

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  EFI_HANDLE child = nullptr;
  EFI_STATUS s = load_from_own_volume(image, bs, u"\\kovix.efi", path_buffer, &child, &li,
                                      [st](const char16_t *what) {
                                        out(st, u"mor-offer: ");
                                        out(st, what);
                                      });
  if (s != EFI_SUCCESS) return s;
  EFI_LOADED_IMAGE_PROTOCOL *kli = nullptr;
  if (bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&kli) == EFI_SUCCESS) {
    kli->LoadOptions = li->LoadOptions;
    kli->LoadOptionsSize = li->LoadOptionsSize;
  }
  return bs->StartImage(child, nullptr, nullptr);
}
