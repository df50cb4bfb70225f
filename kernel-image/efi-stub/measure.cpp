// Measurement into PCR 9, the Secure Boot state, the memory-overwrite request
// and the event-log table. None of them ends the boot: failures are logged or
// leave things as the firmware had them.

#include "kernel-image/efi-stub/measure.h"

#include "kernel-image/efi-stub/event-log.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/protocol-calls.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"
#include "kernel-image/interface/boot-protocol.h"

namespace {

// One row per event number: the PCR, the tag and the text that tpm_measure_event_data puts into
// its record. description_length, not the array size, decides how many bytes of the text are
// logged.
struct measured_event_descriptor {
  uint32_t pcr;
  uint32_t event_id;
  uint32_t description_length;
  char description[52];
};

// Indexed by MEASURED_INITRD and MEASURED_LOAD_OPTIONS, so the order must match those constants.
// The lengths count the terminating NUL: "Kovix initrd" has 12 characters and is logged as 13
// bytes.
const measured_event_descriptor measured_events[2] = {
    {9, 0x8F3B22EC, 13, "Kovix initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr uint32_t LOG_FORMAT_TCG_1_2 = 1;
constexpr uint32_t LOG_FORMAT_TCG_2 = 2;
constexpr uint32_t MOR_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The firmware's log and final-events table carry no length of their own;
// the walk may cover at most what the table's 32-bit size can describe.
constexpr uint64_t LOG_READ_LIMIT = 0xFFFFFFFFu;

const EFI_GUID SHIM_LOCK_VENDOR = efi_guid("605dab50-e046-4300-abb6-3dd810dd8b23");

const uint8_t *as_bytes(uint64_t address) {
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

// Reads a 1-byte variable into *value; the status says whether it was there.
EFI_STATUS read_byte_variable(const char16_t *name, const EFI_GUID *vendor, uint8_t *value,
                              uint32_t *attributes) {
  // One byte is all the caller has room for; a longer variable makes GetVariable fail with
  // EFI_BUFFER_TOO_SMALL instead of overrunning value.
  uint64_t size = 1;
  return read_efi_variable(name, vendor, attributes, &size, value);
}

}  // namespace

EFI_STATUS read_efi_variable(const char16_t *name, const EFI_GUID *vendor, uint32_t *attributes,
                             uint64_t *size, void *data) {
  return fw_get_variable(name, vendor, attributes, size, data);
}

// Picks the protocol, builds a tagged record in pool memory and has the firmware hash, extend and
// log in one call. Having neither protocol returns EFI_UNSUPPORTED without a warning; later
// failures are logged and returned.
EFI_STATUS tpm_measure_event_data(uint64_t address, uint64_t size, uint32_t event) {
  if (event > 1) return EFI_INVALID_PARAMETER;
  const measured_event_descriptor &d = measured_events[event];

  void *protocol = nullptr;
  // TCG2 takes the PCR number as it is; only the CC path below replaces it.
  uint32_t index = d.pcr;
  EFI_STATUS status = EFI_SUCCESS;
  if (fw_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || !protocol) {
    protocol = nullptr;
    if (fw_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS ||
        !protocol)
      return EFI_UNSUPPORTED;
    // CC measurement registers are numbered differently from PCRs, so the firmware translates. A
    // failure here skips the allocation and the measurement and reaches the shared warning.
    status = fw_cc_map_pcr_to_mr_index(protocol, d.pcr, &index);
  }

  void *pool = nullptr;
  // The fixed part is 26 bytes, so the initrd record takes 26 + 13 = 39.
  uint32_t record_size = uint32_t(sizeof(tagged_event_record)) + d.description_length;
  if (status == EFI_SUCCESS) status = fw_allocate_pool(EfiLoaderData, record_size, &pool);
  if (status == EFI_SUCCESS) {
    auto *r = static_cast<tagged_event_record *>(pool);
    r->size = record_size;
    // Covers header_size, header_version, index and event_type: 4 + 2 + 4 + 4 = 14. The leading
    // size field and the tagged event are outside it.
    r->header_size = 14;
    r->header_version = 1;
    r->index = index;
    r->event_type = EV_EVENT_TAG;
    r->tagged_event_id = d.event_id;
    r->tagged_event_data_size = d.description_length;
    for (uint32_t i = 0; i < d.description_length; i++)
      r->tagged_event_data[i] = uint8_t(d.description[i]);
    // The digest is taken over [address, address + size); the record only describes it in the log.
    // The record is freed whether or not the call succeeds.
    status = fw_measure_hash_log_extend(protocol, 0, address, size, r);
    free_pool_ref(&pool);
  }
  if (status != EFI_SUCCESS)
    stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", int(event),
             (unsigned long)status);
  return status;
}

uint8_t query_secure_boot_state() {
  uint8_t secure_boot = 0, setup_mode = 0, moksb = 0;
  EFI_STATUS status =
      read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &secure_boot, nullptr);
  // Only a missing variable means disabled; any other read error is reported as unknown.
  if (status == EFI_NOT_FOUND) return BOOT_SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return BOOT_SECURE_BOOT_UNKNOWN;
  }
  // An unreadable SetupMode counts as 0, so it cannot by itself turn an enabled state into
  // disabled.
  if (read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, &setup_mode, nullptr) != EFI_SUCCESS)
    setup_mode = 0;
  // In setup mode no platform key is enrolled, so SecureBoot = 1 with SetupMode = 1 still yields
  // disabled.
  if (secure_boot == 0 || setup_mode == 1) return BOOT_SECURE_BOOT_DISABLED;

  // shim's runtime copy of its own switch counts only as a volatile variable:
  // a persistent one could have been planted by anyone who can write NVRAM.
  uint32_t attributes = 0;
  if (read_byte_variable(u"MokSBStateRT", &SHIM_LOCK_VENDOR, &moksb, &attributes) == EFI_SUCCESS &&
      !(attributes & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
    return BOOT_SECURE_BOOT_DISABLED;

  stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return BOOT_SECURE_BOOT_ENABLED;
}

void request_memory_overwrite() {
  // A zero size with no buffer only probes for existence: a variable that is present answers
  // EFI_BUFFER_TOO_SMALL, which is why just EFI_NOT_FOUND stops the request.
  uint64_t size = 0;
  EFI_STATUS status = read_efi_variable(u"MemoryOverwriteRequestControl",
                                        &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) return;
  uint8_t value = 1;
  fw_set_variable(u"MemoryOverwriteRequestControl", &MEMORY_ONLY_RESET_CONTROL_GUID, MOR_ATTRIBUTES,
                  1, &value);
}

// Finds the log, sizes it by walking its events, then publishes a copy. It must run while boot
// services exist, since it allocates pool and installs a table. Every early return leaves no table
// installed.
void install_tpm_event_log() {
  void *protocol = nullptr;
  uint64_t location = 0, last_entry = 0;
  uint8_t truncated = 0, version = 0;
  const void *final_table = nullptr;

  if (fw_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &protocol) == EFI_SUCCESS && protocol) {
    // The TCG 2 format is preferred; success with a zero address counts as having no such log and
    // leads to the older format.
    if (fw_measure_get_event_log(protocol, LOG_FORMAT_TCG_2, &location, &last_entry, &truncated) ==
            EFI_SUCCESS &&
        location != 0) {
      // version records which format was obtained; event_log_size needs it to walk the entries,
      // and it is stored in the table.
      version = 2;
      final_table = find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      // Drops whatever the failed query left behind before the second one. The older format gets
      // no final-events table, so its final size stays 0.
      location = last_entry = 0;
      if (fw_measure_get_event_log(protocol, LOG_FORMAT_TCG_1_2, &location, &last_entry,
                                   &truncated) != EFI_SUCCESS)
        return;
      version = 1;
    }
  } else {
    protocol = nullptr;
    if (fw_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS ||
        !protocol)
      return;
    if (fw_measure_get_event_log(protocol, LOG_FORMAT_TCG_2, &location, &last_entry, &truncated) !=
        EFI_SUCCESS)
      return;
    version = 2;
    final_table = find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
  }
  // Catches a successful query without a log from the 1.2 and CC paths, before the address is
  // dereferenced.
  if (location == 0) return;

  const uint8_t *log = as_bytes(location);
  uint32_t size = 0;
  if (!event_log_size(log, last_entry ? as_bytes(last_entry) : nullptr, LOG_READ_LIMIT, version,
                      &size))
    return;

  // Without a readable header event no final event can be sized: 0.
  uint32_t final_size = 0;
  log_header_info header;
  if (final_table != nullptr && parse_log_header_event(log, size, &header))
    final_size =
        final_events_size(static_cast<const uint8_t *>(final_table), LOG_READ_LIMIT, header);

  // Added in 64 bits so a size near 4 GiB cannot wrap. The table header takes 9 bytes, so three
  // zeroed bytes follow the log.
  uint64_t table_size = uint64_t(size) + 12;
  void *pool = nullptr;
  // ACPI reclaim memory outlives ExitBootServices, so the kernel proper can still read the copy.
  if (fw_allocate_pool(EfiACPIReclaimMemory, table_size, &pool) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  uint8_t *bytes = static_cast<uint8_t *>(pool);
  for (uint64_t i = 0; i < table_size; i++) bytes[i] = 0;
  auto *table = static_cast<tpm_event_log_table *>(pool);
  table->size = size;
  table->final_events_size = final_size;
  table->version = version;
  for (uint32_t i = 0; i < size; i++) table->log[i] = log[i];
  // Once installed, the table refers to this pool block, so it is freed only when installation
  // fails.
  if (fw_install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, pool) != EFI_SUCCESS)
    fw_free_pool(pool);
}
