// Simulated firmware: TPM (TCG2) and confidential-computing measurement fakes
// that check and record each event, an RNG with a predictable byte stream,
// and the two security architecture protocols that LoadImage consults.
#include "sim-services.h"

#include <cstring>

using namespace simsvc;

namespace {

// Checks the record as firmware does and returns the event data after the
// 18-byte header, or an error.
EFI_STATUS parse_record(const void *rec, UINT32 *index, UINT32 *type, std::vector<uint8_t> *data) {
  // Size covers the whole record, header included, so with the 18-byte header a Size of 23 leaves
  // 5 bytes of event data. The three outputs are written after the checks have passed, so a
  // refused record leaves them as they were.
  const auto *e = (const EFI_TCG2_EVENT *)rec;
  if (e->Size < sizeof(EFI_TCG2_EVENT) || e->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
      e->Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION)
    return EFI_INVALID_PARAMETER;
  *index = e->Header.PCRIndex;
  *type = e->Header.EventType;
  data->assign(e->Event, e->Event + (e->Size - sizeof(EFI_TCG2_EVENT)));
  return EFI_SUCCESS;
}

// The cast from the protocol pointer to its wrapper works because proto is the first member of
// Iface and so shares its address. Putting a member before proto would break this lookup and the
// ones like it below.
SimTcg2 &tcg(EFI_TCG2_PROTOCOL *This) { return *((SimTcg2::Iface *)This)->owner; }

// Fills the caller's structure from the capability that the test can edit through the reference
// install_tcg2 returns. A Size of 0 counts as room for the whole structure.
EFI_STATUS EFIAPI TcgGetCapability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
  SimTcg2 &t = tcg(This);
  if (!cap) return EFI_INVALID_PARAMETER;
  if (t.capability_status != EFI_SUCCESS) return t.capability_status;
  // Copy only as much as the caller says it has room for.
  size_t n = cap->Size && cap->Size < sizeof(*cap) ? cap->Size : sizeof(*cap);
  memcpy(cap, &t.capability, n);
  return EFI_SUCCESS;
}

// The injected status is tested before the arguments here, so a test that sets event_log_status
// gets it back even for null pointers.
EFI_STATUS EFIAPI TcgGetEventLog(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                 EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                 BOOLEAN *truncated) {
  SimTcg2 &t = tcg(This);
  if (t.event_log_status != EFI_SUCCESS) return t.event_log_status;
  if (!location || !last || !truncated) return EFI_INVALID_PARAMETER;
  // The format values are bits, so this tests membership in the advertised mask: a test that
  // clears a format from SupportedEventLogs gets that format refused.
  if (!(t.capability.SupportedEventLogs & format)) return EFI_INVALID_PARAMETER;
  *location = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? t.log_location : t.log12_location;
  *last = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? t.log_last_entry : t.log12_last_entry;
  *truncated = t.log_truncated;
  return EFI_SUCCESS;
}

// HashLogExtendEvent of both protocols (their records share one layout):
// checks the record and its register index, then keeps the event.
EFI_STATUS record_extend(const void *event, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 len,
                         UINT32 lowest, UINT32 highest, EFI_STATUS extend_status,
                         std::vector<SimMeasuredEvent> &events) {
  // An event with nothing to hash is accepted: a null address is an error only when len is
  // non-zero.
  if (!event || (!data && len)) return EFI_INVALID_PARAMETER;
  SimMeasuredEvent m{flags, {}, 0, 0, {}};
  EFI_STATUS r = parse_record(event, &m.index, &m.event_type, &m.event_data);
  if (EFI_ERROR(r)) return r;
  // Both bounds are inclusive, and each protocol passes its own pair.
  if (m.index < lowest || m.index > highest) return EFI_INVALID_PARAMETER;
  // The injected failure comes after the record checks, so a malformed event still reports
  // EFI_INVALID_PARAMETER while a fault is set. A failed call leaves events unchanged.
  if (extend_status != EFI_SUCCESS) return extend_status;
  // The bytes are copied so that a test can still compare them after the caller has freed or
  // reused its buffer. No digest is computed, and flags are stored without being acted on.
  m.data.assign((const uint8_t *)data, (const uint8_t *)data + len);
  events.push_back(std::move(m));
  return EFI_SUCCESS;
}

// The register range is PCR 0 to 23, so an event for PCR 24 is refused.
EFI_STATUS EFIAPI TcgHashLogExtendEvent(EFI_TCG2_PROTOCOL *This, UINT64 flags,
                                        EFI_PHYSICAL_ADDRESS data, UINT64 len,
                                        EFI_TCG2_EVENT *event) {
  SimTcg2 &t = tcg(This);
  return record_extend(event, flags, data, len, 0, 23, t.extend_status, t.events);
}

EFI_STATUS EFIAPI TcgSubmitCommand(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  return EFI_UNSUPPORTED;
}
// Reads the same capability structure as TcgGetCapability, so a test that changes ActivePcrBanks
// there sees both calls agree.
EFI_STATUS EFIAPI TcgGetActivePcrBanks(EFI_TCG2_PROTOCOL *This, UINT32 *banks) {
  if (!banks) return EFI_INVALID_PARAMETER;
  *banks = tcg(This).capability.ActivePcrBanks;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TcgSetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI TcgGetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) {
  return EFI_UNSUPPORTED;
}

SimCc &ccp(EFI_CC_MEASUREMENT_PROTOCOL *This) { return *((SimCc::Iface *)This)->owner; }

// Copies the full structure whatever Size the caller put in it, unlike TcgGetCapability, so the
// caller must supply a complete one.
EFI_STATUS EFIAPI CcGetCapability(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                  EFI_CC_BOOT_SERVICE_CAPABILITY *cap) {
  if (!cap) return EFI_INVALID_PARAMETER;
  *cap = ccp(This).capability;
  return EFI_SUCCESS;
}

// The one accepted format is TCG_2, and the log is reported as not truncated. Both addresses are 0
// until a test sets them.
EFI_STATUS EFIAPI CcGetEventLog(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                BOOLEAN *truncated) {
  SimCc &c = ccp(This);
  if (!location || !last || !truncated || format != EFI_CC_EVENT_LOG_FORMAT_TCG_2)
    return EFI_INVALID_PARAMETER;
  *location = c.log_location;
  *last = c.log_last_entry;
  *truncated = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CcHashLogExtendEvent(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 flags,
                                       EFI_PHYSICAL_ADDRESS data, UINT64 len, EFI_CC_EVENT *event) {
  SimCc &c = ccp(This);
  // MRTD (0) is fixed at launch; only the run-time registers extend.
  return record_extend(event, flags, data, len, 1, 4, c.extend_status, c.events);
}

// The injected map_status takes priority over the mapping but not over the null check. A PCR
// outside the table leaves *mr untouched.
EFI_STATUS EFIAPI CcMapPcrToMrIndex(EFI_CC_MEASUREMENT_PROTOCOL *This, TCG_PCRINDEX pcr,
                                    EFI_CC_MR_INDEX *mr) {
  SimCc &c = ccp(This);
  if (!mr) return EFI_INVALID_PARAMETER;
  if (c.map_status != EFI_SUCCESS) return c.map_status;
  return SimCc::map_pcr(pcr, mr) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

SimRng &rngp(EFI_RNG_PROTOCOL *This) { return *((SimRng::Iface *)This)->owner; }

EFI_STATUS EFIAPI RngGetInfo(EFI_RNG_PROTOCOL *, UINTN *size, EFI_RNG_ALGORITHM *list) {
  if (!size) return EFI_INVALID_PARAMETER;
  // The size is tested before list, so the usual first query with *size 0 and a null list learns
  // the needed 16 bytes instead of failing as invalid.
  if (*size < sizeof(EFI_GUID)) {
    *size = sizeof(EFI_GUID);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!list) return EFI_INVALID_PARAMETER;
  list[0] = EFI_RNG_ALGORITHM_RAW;
  *size = sizeof(EFI_GUID);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RngGetRNG(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *alg, UINTN len,
                            UINT8 *value) {
  SimRng &r = rngp(This);
  // The call is counted and its algorithm noted before the checks, so refused requests show up in
  // the counters too.
  r.calls++;
  r.algorithms_requested.push_back(alg ? *alg : EFI_GUID{});
  if (!value || len == 0) return EFI_INVALID_PARAMETER;
  // A null algorithm asks for the default and is served from the same stream as the raw algorithm.
  if (alg && !efi_guid_equal(alg, &EFI_RNG_ALGORITHM_RAW)) return EFI_UNSUPPORTED;
  if (r.status != EFI_SUCCESS) return r.status;
  // The position r.next carries over between calls, so two reads of 8 bytes give the same bytes as
  // one read of 16. With no pattern the stream starts 0x3B, 0xD8, 0x75; with a 3-byte pattern,
  // position 4 gives pattern[1]. Failed calls return earlier and do not move the position.
  for (UINTN i = 0; i < len; i++) {
    value[i] =
        r.pattern.empty() ? (uint8_t)(r.next * 0x9D + 0x3B) : r.pattern[r.next % r.pattern.size()];
    r.next++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SecState(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32,
                           const EFI_DEVICE_PATH_PROTOCOL *) {
  // This is const, but the owner pointer stored in the wrapper is not, which lets the fake update
  // its counter.
  SimSecurity &s = *((const SimSecurity::Iface1 *)This)->owner;
  s.calls1++;
  return s.verdict;
}

// Answers with the same verdict as SecState and ignores the file and buffer, but counts in calls2,
// so a test can tell which of the two protocols was consulted.
EFI_STATUS EFIAPI Sec2Auth(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                           const EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, BOOLEAN) {
  SimSecurity &s = *((const SimSecurity::Iface2 *)This)->owner;
  s.calls2++;
  return s.verdict;
}

}  // namespace

// The TDX mapping: index 0 is MRTD, 1 to 3 are RTMR[0] to RTMR[2].
bool SimCc::map_pcr(UINT32 pcr, UINT32 *mr) {
  // For example, PCR 7 gives index 1, PCR 4 gives 2 and PCR 8 gives 3, while PCR 16 is refused.
  // PCR 0 gives index 0, which CcHashLogExtendEvent does not accept as a register to extend.
  if (pcr == 0)
    *mr = 0;
  else if (pcr == 1 || pcr == 7)
    *mr = 1;
  else if (pcr >= 2 && pcr <= 6)
    *mr = 2;
  else if (pcr >= 8 && pcr <= 15)
    *mr = 3;
  else
    return false;
  return true;
}

SimTcg2 &SimFirmware::install_tcg2() {
  if (tcg2_) return *tcg2_;  // one per firmware, like the real protocol
  tcg2_ = std::make_unique<SimTcg2>();
  SimTcg2 &t = *tcg2_;
  // The object lives on the heap, so this back pointer and the installed interface address stay
  // valid for as long as tcg2_ holds it.
  t.iface.owner = &t;
  // The entries are matched by position, so their order must follow the member order of
  // EFI_TCG2_PROTOCOL.
  t.iface.proto = {
      TcgGetCapability,     TcgGetEventLog,       TcgHashLogExtendEvent,          TcgSubmitCommand,
      TcgGetActivePcrBanks, TcgSetActivePcrBanks, TcgGetResultOfSetActivePcrBanks};
  t.capability.Size = sizeof(t.capability);
  t.capability.StructureVersion = {1, 1};
  t.capability.ProtocolVersion = {1, 1};
  t.capability.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;
  t.capability.SupportedEventLogs =
      EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  t.capability.TPMPresentFlag = TRUE;
  t.capability.MaxCommandSize = t.capability.MaxResponseSize = 4096;
  // This count has to agree with the number of bits set in ActivePcrBanks, here SHA-1 and SHA-256.
  t.capability.NumberOfPCRBanks = 2;
  t.capability.ActivePcrBanks = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;
  t.handle = install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, &t.iface.proto);
  return t;
}

SimCc &SimFirmware::install_cc_measurement() {
  if (cc_) return *cc_;  // one per firmware, like the real protocol
  cc_ = std::make_unique<SimCc>();
  SimCc &c = *cc_;
  c.iface.owner = &c;
  c.iface.proto = {CcGetCapability, CcGetEventLog, CcHashLogExtendEvent, CcMapPcrToMrIndex};
  c.capability.Size = sizeof(c.capability);
  c.capability.StructureVersion = {1, 0};
  c.capability.ProtocolVersion = {1, 0};
  c.capability.HashAlgorithmBitmap = EFI_CC_BOOT_HASH_ALG_SHA384;
  c.capability.SupportedEventLogs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
  c.capability.CcType = {EFI_CC_TYPE_TDX, 0};
  c.handle = install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &c.iface.proto);
  return c;
}

SimRng &SimFirmware::install_rng() {
  if (rng_) return *rng_;  // one per firmware, like the real protocol
  rng_ = std::make_unique<SimRng>();
  SimRng &r = *rng_;
  r.iface.owner = &r;
  r.iface.proto = {RngGetInfo, RngGetRNG};
  r.handle = install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, &r.iface.proto);
  return r;
}

SimSecurity &SimFirmware::install_security_arch() {
  if (security_) return *security_;  // one per firmware, like the real protocol
  security_ = std::make_unique<SimSecurity>();
  SimSecurity &s = *security_;
  // Two wrappers are needed because each protocol must sit at the start of its own structure for
  // the casts in SecState and Sec2Auth to work; both lead back to one shared state.
  s.iface1.owner = s.iface2.owner = &s;
  s.iface1.proto.FileAuthenticationState = SecState;
  s.iface2.proto.FileAuthentication = Sec2Auth;
  s.handle = install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, &s.iface1.proto);
  // Passing the handle from the first install puts the second protocol on the same handle instead
  // of creating another.
  install_protocol(s.handle, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &s.iface2.proto);
  return s;
}
