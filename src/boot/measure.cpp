// Measurement of what the stub hands to the kernel: EV_IPL and EV_EVENT_TAG
// records for the TPM (TCG2) and the confidential-computing registers (CC).
// Both protocols are looked up on every call, so nothing here holds state.
#include "src/boot/measure.h"

#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"

// Both record formats share this 18-byte head; only the meaning of the
// index differs (PCR for TCG2, measurement register for CC).
static_assert(sizeof(EFI_TCG2_EVENT) == 18 && sizeof(EFI_CC_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header.PCRIndex) == offsetof(EFI_CC_EVENT, Header.MrIndex));

// A new pool record {head, event data} in *ret; the caller frees it. The
// data holds a command line as long as the add-ons make it, so a record
// that does not fit in memory, or whose size its u32 Size field cannot
// hold, is a status: that measurement fails as any other does.
static EFI_STATUS event_record_new(uint32_t index, uint32_t event_type, const void *data,
                                   size_t data_size, EFI_TCG2_EVENT **ret) {
  size_t size = sizeof(EFI_TCG2_EVENT);
  if (!INC_SAFE(&size, data_size) || size > UINT32_MAX) return EFI_BAD_BUFFER_SIZE;
  EFI_TCG2_EVENT *e;
  EFI_STATUS err = pool_allocate(size, (void **)&e);
  if (err != EFI_SUCCESS) return err;
  e->Size = (uint32_t)size;
  e->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  e->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  e->Header.PCRIndex = index;
  e->Header.EventType = event_type;
  efi_memcpy(e->Event, data, data_size);
  *ret = e;
  return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL *tcg2_find_present_protocol(void) {
  EFI_TCG2_PROTOCOL *tcg = nullptr;
  if (BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg) != EFI_SUCCESS || !tcg)
    return nullptr;

  EFI_TCG2_BOOT_SERVICE_CAPABILITY caps = {};
  caps.Size = sizeof(caps);
  if (tcg->GetCapability(tcg, &caps) != EFI_SUCCESS) return nullptr;

  // Firmware of the 1.0 structure fills the older layout, whose present
  // flag sits at byte 10.
  if (caps.StructureVersion.Major == 1 && caps.StructureVersion.Minor == 0 &&
      ((const uint8_t *)&caps)[EFI_TCG2_OLD_CAPABILITY_TPM_PRESENT_OFFSET] != 0)
    return tcg;

  return caps.TPMPresentFlag ? tcg : nullptr;
}

// The CC protocol when it logs in the TCG2 format, else NULL.
static EFI_CC_MEASUREMENT_PROTOCOL *cc_find_protocol(void) {
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  if (BS->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&cc) != EFI_SUCCESS ||
      !cc)
    return nullptr;

  EFI_CC_BOOT_SERVICE_CAPABILITY caps = {};
  caps.Size = sizeof(caps);
  if (cc->GetCapability(cc, &caps) != EFI_SUCCESS) return nullptr;
  return (caps.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2) ? cc : nullptr;
}

bool measurement_register_present(void) {
  return cc_find_protocol() || tcg2_find_present_protocol();
}

// CC half of tpm_log_ipl_event: success means a register took the event.
static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcr,
                                                     EFI_PHYSICAL_ADDRESS buffer,
                                                     uint64_t buffer_size,
                                                     const CHAR16 *description) {
  EFI_CC_MR_INDEX mr;
  if (cc->MapPcrToMrIndex(cc, pcr, &mr) != EFI_SUCCESS) return EFI_NOT_FOUND;

  EFI_TCG2_EVENT *e;
  EFI_STATUS err = event_record_new(mr, EV_IPL, description, strsize16(description), &e);
  if (err != EFI_SUCCESS) return err;
  err = cc->HashLogExtendEvent(cc, 0, buffer, buffer_size, (EFI_CC_EVENT *)e);
  pool_free(e);
  return err;
}

static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcr,
                                                        EFI_PHYSICAL_ADDRESS buffer,
                                                        uint64_t buffer_size,
                                                        const CHAR16 *description) {
  EFI_TCG2_EVENT *e;
  EFI_STATUS err = event_record_new(pcr, EV_IPL, description, strsize16(description), &e);
  if (err != EFI_SUCCESS) return err;
  err = tcg->HashLogExtendEvent(tcg, 0, buffer, buffer_size, e);
  pool_free(e);
  return err;
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcr, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                             const CHAR16 *description, bool *ret_measured) {
  ASSERT(description);
  ASSERT(ret_measured);

  // Confidential computing first; a failure there keeps the TPM out too,
  // so the two logs never disagree about what was measured.
  bool cc_measured = false;
  EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_find_protocol();
  if (cc) {
    EFI_STATUS err = cc_measure_to_mr_and_ipl_event_log(cc, pcr, buffer, buffer_size, description);
    if (err != EFI_SUCCESS) return err;
    cc_measured = true;
  }

  EFI_TCG2_PROTOCOL *tcg = tcg2_find_present_protocol();
  if (!tcg) {
    *ret_measured = cc_measured;
    return EFI_SUCCESS;
  }

  EFI_STATUS err =
      tpm2_measure_to_pcr_and_ipl_event_log(tcg, pcr, buffer, buffer_size, description);
  if (err != EFI_SUCCESS) return err;
  *ret_measured = true;
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_ipl_event_str8(EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                  const char *description, bool *ret_measured) {
  ASSERT(description);

  CHAR16 *d = xstrn8_to_str16(description, strlen8(description));
  // An empty name converts to nothing; it is still described (by a NUL).
  EFI_STATUS err = tpm_log_ipl_event(11, buffer, buffer_size, d ? d : u"", ret_measured);
  pool_free(d);
  return err;
}

EFI_STATUS tpm_log_load_options(const CHAR16 *load_options, bool *ret_measured) {
  ASSERT(load_options);

  EFI_STATUS err = tpm_log_ipl_event(12, (EFI_PHYSICAL_ADDRESS)(uintptr_t)load_options,
                                     strsize16(load_options), load_options, ret_measured);
  if (err != EFI_SUCCESS)
    log_error_status(
        err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m", 12);
  return err;
}

EFI_STATUS tpm_log_tagged_event(EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                uint32_t event_id, const CHAR16 *description, bool *ret_measured) {
  ASSERT(description);
  ASSERT(ret_measured);

  // Tagged events go to the TPM alone: the CC logs know no tags.
  EFI_TCG2_PROTOCOL *tcg = tcg2_find_present_protocol();
  if (!tcg) {
    *ret_measured = false;
    return EFI_SUCCESS;
  }

  size_t desc_size = strsize16(description);
  size_t data_size = sizeof(TCG_PCClientTaggedEvent) + desc_size;
  auto *tagged = (TCG_PCClientTaggedEvent *)xmalloc(data_size);
  tagged->taggedEventID = event_id;
  tagged->taggedEventDataSize = (uint32_t)desc_size;
  efi_memcpy(tagged->taggedEventData, description, desc_size);

  EFI_TCG2_EVENT *e;
  EFI_STATUS err = event_record_new(12, EV_EVENT_TAG, tagged, data_size, &e);
  pool_free(tagged);
  if (err != EFI_SUCCESS) return err;
  err = tcg->HashLogExtendEvent(tcg, 0, buffer, buffer_size, e);
  pool_free(e);
  if (err != EFI_SUCCESS) return err;
  *ret_measured = true;
  return EFI_SUCCESS;
}
