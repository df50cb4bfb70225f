// The 32-bit half of the firmware calling rule (argument packing, status
// widening) and the firmware's tables as the stub reads them in either layout.
// Host tests link this file with a recorder in place of call_firmware_32.

#include "kernel-image/efi-stub/efi-call.h"

// Initialised data: the 32-bit entries write it before anything else runs,
// and the handover entries' clearing of the zero-filled area must not undo it.
extern "C" uint8_t firmware_is_64bit = 1;

namespace {

const void *system_table;
const void *boot_services;
const void *runtime_services;

}  // namespace

bool efi_pack_words32(const efi_arg *args, size_t count, uint32_t words[8]) {
  size_t n = 0;
  for (size_t i = 0; i < 8; i++) words[i] = 0;
  for (size_t i = 0; i < count; i++) {
    const efi_arg &a = args[i];
    size_t need = a.kind == efi_arg::wide ? 2 : 1;
    if (n + need > 8) return false;
    switch (a.kind) {
      case efi_arg::wide:
        words[n++] = uint32_t(a.value);
        words[n++] = uint32_t(a.value >> 32);
        break;
      case efi_arg::status_in:
        words[n++] = efi_narrow_status(a.value);
        break;
      case efi_arg::out_word:
        if (a.value != 0) reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(a.value))[1] = 0;
        words[n++] = uint32_t(a.value);
        break;
      case efi_arg::word:
        words[n++] = uint32_t(a.value);
        break;
    }
  }
  return true;
}

uint64_t efi_call32(uint32_t function, const efi_arg *args, size_t count) {
  uint32_t w[8];
  // Nine words cannot be passed; no call site of ours needs them, so this
  // only guards against a new one that miscounts its 64-bit arguments.
  if (!efi_pack_words32(args, count, w))
    return efi_widen_status(0x80000002u);  // EFI_INVALID_PARAMETER
  uint32_t status = call_firmware_32(function, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
  return efi_widen_status(status);
}

void efi_call_init(const void *st) {
  system_table = st;
  boot_services = efi_read_pointer(st, EFI_ST_BootServices);
  runtime_services = efi_read_pointer(st, EFI_ST_RuntimeServices);
}

const void *efi_system_table() { return system_table; }
const void *efi_boot_services() { return boot_services; }
const void *efi_runtime_services() { return runtime_services; }

uint64_t efi_config_table_count() {
  uint64_t n = efi_read_ptr(system_table, EFI_ST_NumberOfTableEntries);
  return firmware_is_64bit ? n : uint32_t(n);
}

namespace {

const uint8_t *config_entry(uint64_t i) {
  const uint8_t *base = efi_read_pointer<const uint8_t>(system_table, EFI_ST_ConfigurationTable);
  return base + i * efi_config_table_entry_size();
}

}  // namespace

const void *efi_config_table_guid(uint64_t i) { return config_entry(i); }

uint64_t efi_config_table_value(uint64_t i) {
  const uint8_t *e = config_entry(i);
  if (firmware_is_64bit) return *reinterpret_cast<const uint64_t *>(e + 16);
  return *reinterpret_cast<const uint32_t *>(e + 16);
}
