// Simulated firmware: the handle and protocol database, configuration tables,
// and the image services (LoadImage/StartImage/Exit/UnloadImage) over images
// registered by the test as host callables.
#include "sim-services.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

using namespace simsvc;

namespace {

// Exit() unwinds to the StartImage that started the image.
struct ImageExit {
  // StartImage compares this with the handle it is running, so with nested images the exception
  // keeps going until it reaches the right call.
  EFI_HANDLE image;
  // Becomes the return value of the StartImage call that catches it.
  EFI_STATUS status;
};

bool is_device_path_guid(const EFI_GUID *g) {
  return efi_guid_equal(g, &EFI_DEVICE_PATH_PROTOCOL_GUID);
}

// The pointer aims into the handle's protocol vector, so installing or removing a protocol on that
// handle can make it stale. The first match is enough because InstallProtocolInterface refuses a
// second entry with the same GUID.
SimHandleRecord::Protocol *find_protocol(SimHandleRecord *h, const EFI_GUID *guid) {
  for (auto &p : h->protocols)
    if (efi_guid_equal(&p.guid, guid)) return &p;
  return nullptr;
}

// A handle lives only while it carries a protocol. The list owns the record, so h may be freed
// when this returns and callers must not touch it afterwards.
void remove_handle_if_empty(SimFirmware &s, SimHandleRecord *h) {
  if (!h->protocols.empty()) return;
  for (auto it = s.handles_.begin(); it != s.handles_.end(); ++it)
    if (it->get() == h) {
      // The erase ends the record's life and invalidates the iterator, hence the immediate return.
      s.handles_.erase(it);
      return;
    }
}

// A handle that already carries exactly this device path.
SimHandleRecord *handle_with_device_path(SimFirmware &s, const EFI_DEVICE_PATH_PROTOCOL *dp) {
  for (auto &h : s.handles_) {
    SimHandleRecord::Protocol *p = find_protocol(h.get(), &EFI_DEVICE_PATH_PROTOCOL_GUID);
    // A protocol may be installed with a null interface, so that is ruled out before the path is
    // walked.
    if (p && p->interface && device_path_equal((const EFI_DEVICE_PATH_PROTOCOL *)p->interface, dp))
      return h.get();
  }
  return nullptr;
}

// The length is two little-endian bytes: 0x2C, 0x01 gives 0x12C, a step of 300 bytes. Nothing is
// checked here; a length of 0 would return the same node, so callers test node_len first.
const EFI_DEVICE_PATH_PROTOCOL *next_node(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)((const uint8_t *)n +
                                            (n->Length[0] | (n->Length[1] << 8)));
}

// Looks at the type alone, so an end-of-instance node stops a walk just as the end of the entire
// path does.
bool is_end(const EFI_DEVICE_PATH_PROTOCOL *n) { return n->Type == END_DEVICE_PATH_TYPE; }

uint16_t node_len(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return (uint16_t)(n->Length[0] | (n->Length[1] << 8));
}

}  // namespace

namespace simsvc {

// On success *rest points into path itself, not into a copy; on failure it is left as it was. A
// prefix that is only an end node matches every path, with *rest equal to path.
bool device_path_is_prefix(const EFI_DEVICE_PATH_PROTOCOL *prefix,
                           const EFI_DEVICE_PATH_PROTOCOL *path,
                           const EFI_DEVICE_PATH_PROTOCOL **rest) {
  for (;;) {
    if (is_end(prefix)) {
      if (rest) *rest = path;
      return true;
    }
    // The order matters: a node shorter than its 4-byte header is turned away first, since a zero
    // length would keep the loop on one node forever, and the lengths must agree before memcmp
    // reads that many bytes from both sides.
    if (is_end(path) || node_len(prefix) < 4 || node_len(prefix) != node_len(path) ||
        memcmp(prefix, path, node_len(prefix)) != 0)
      return false;
    prefix = next_node(prefix);
    path = next_node(path);
  }
}

// A prefix match that uses up both paths. With a = disk/partition and b = disk/partition/file, the
// prefix test succeeds but rest stands at the file node, so they differ.
bool device_path_equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  const EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
  return device_path_is_prefix(a, b, &rest) && is_end(rest);
}

// A null *handle asks for a new handle, and the handle value is the address of its record. The
// interface pointer is stored as given, null included, so what it points to must outlive the
// entry.
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                           EFI_INTERFACE_TYPE type, VOID *interface) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  SimHandleRecord *h;
  if (*handle) {
    h = s.record(*handle);
    if (!h) return EFI_INVALID_PARAMETER;
    // Keeps each GUID unique on a handle; find_protocol and the removal loops stop at the first
    // match and rely on it.
    if (find_protocol(h, protocol)) return EFI_INVALID_PARAMETER;
  } else {
    // Each record gets its own heap allocation so that its address, which callers hold as the
    // handle, stays the same while the list grows.
    s.handles_.push_back(std::make_unique<SimHandleRecord>());
    h = s.handles_.back().get();
  }
  h->protocols.push_back({*protocol, interface});
  *handle = h;
  return EFI_SUCCESS;
}

// Swaps the pointer in place, so the handle keeps its position in the database and is never empty
// in between, which would have destroyed it.
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                             VOID *old_interface, VOID *new_interface) {
  SimFirmware &s = S();
  SimHandleRecord *h = s.record(handle);
  if (!h || !protocol) return EFI_INVALID_PARAMETER;
  SimHandleRecord::Protocol *p = find_protocol(h, protocol);
  // The caller must name the interface currently installed; a stale pointer changes nothing.
  if (!p || p->interface != old_interface) return EFI_NOT_FOUND;
  p->interface = new_interface;
  return EFI_SUCCESS;
}

// Both the GUID and the interface pointer must match. Removing the last protocol also ends the
// handle, and later calls with it get EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                             VOID *interface) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  SimHandleRecord *h = s.record(handle);
  if (!h || !protocol) return EFI_INVALID_PARAMETER;
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
    if (efi_guid_equal(&it->guid, protocol) && it->interface == interface) {
      h->protocols.erase(it);
      // May free h, so nothing after this line may use it or the iterator.
      remove_handle_if_empty(s, h);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  SimHandleRecord *h = s.record(handle);
  if (!h || !protocol || !interface) return EFI_INVALID_PARAMETER;
  SimHandleRecord::Protocol *p = find_protocol(h, protocol);
  if (!p) {
    *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *interface = p->interface;
  return EFI_SUCCESS;
}

// No record of openers is kept: agent is only tested for null, and exclusive or by-driver opens
// never conflict with earlier ones.
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                               EFI_HANDLE agent, EFI_HANDLE, UINT32 attributes) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  SimHandleRecord *h = s.record(handle);
  // A test open only asks whether the protocol is there and writes no interface, so a null output
  // pointer is accepted for it alone.
  if (!h || !protocol || (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
    return EFI_INVALID_PARAMETER;
  // These three attributes may come without an agent; any other value needs one.
  if (attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL &&
      attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL &&
      attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !agent)
    return EFI_INVALID_PARAMETER;
  SimHandleRecord::Protocol *p = find_protocol(h, protocol);
  if (!p) {
    if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = p->interface;
  return EFI_SUCCESS;
}

// With no record of opens to drop, closing succeeds whenever the protocol is still on the handle,
// whether or not it was opened.
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                EFI_HANDLE) {
  SimFirmware &s = S();
  SimHandleRecord *h = s.record(handle);
  if (!h || !protocol || !agent) return EFI_INVALID_PARAMETER;
  return find_protocol(h, protocol) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  return EFI_UNSUPPORTED;
}

// The event itself serves as the registration token and is not stored. Searches by registration
// accordingly report EFI_NOT_FOUND.
EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event,
                                         VOID **registration) {
  if (!protocol || !event || !registration) return EFI_INVALID_PARAMETER;
  *registration = event;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  SimFirmware &s = S();
  SimHandleRecord *h = s.record(handle);
  if (!h || !buffer || !count) return EFI_INVALID_PARAMETER;
  VOID *mem = nullptr;
  EFI_STATUS r = AllocatePool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *), &mem);
  if (EFI_ERROR(r)) return r;
  EFI_GUID **out = (EFI_GUID **)mem;
  // Only the array is allocated; its entries point at the GUIDs inside the record, so they hold
  // until the handle's protocols next change.
  for (size_t i = 0; i < h->protocols.size(); i++) out[i] = &h->protocols[i].guid;
  *buffer = out;
  *count = h->protocols.size();
  return EFI_SUCCESS;
}

// Results follow database order, oldest handle first. For AllHandles the test short-circuits, so a
// null protocol is never looked at.
static std::vector<EFI_HANDLE> matching_handles(SimFirmware &s, EFI_LOCATE_SEARCH_TYPE type,
                                                const EFI_GUID *protocol) {
  std::vector<EFI_HANDLE> out;
  for (auto &h : s.handles_)
    if (type == AllHandles || find_protocol(h.get(), protocol)) out.push_back(h.get());
  return out;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *,
                               UINTN *buffer_size, EFI_HANDLE *buffer) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  // A search by registration yields EFI_NOT_FOUND even when other arguments are bad; the remaining
  // cases that get here are EFI_INVALID_PARAMETER.
  if (!buffer_size || (type == ByProtocol && !protocol) || type == ByRegisterNotify ||
      type > ByProtocol)
    return type == ByRegisterNotify ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> hs = matching_handles(s, type, protocol);
  if (hs.empty()) return EFI_NOT_FOUND;
  UINTN need = hs.size() * sizeof(EFI_HANDLE);
  // The size is checked before the buffer pointer, so a caller can pass size 0 and a null buffer
  // to learn the size. Three handles of 8 bytes each would set it to 24.
  if (*buffer_size < need) {
    *buffer_size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  memcpy(buffer, hs.data(), need);
  *buffer_size = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *,
                                     UINTN *count, EFI_HANDLE **buffer) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!count || !buffer || (type == ByProtocol && !protocol) || type > ByProtocol)
    return EFI_INVALID_PARAMETER;
  if (type == ByRegisterNotify) return EFI_NOT_FOUND;
  std::vector<EFI_HANDLE> hs = matching_handles(s, type, protocol);
  // The count is cleared when nothing matches, but *buffer is left alone, so it must not be freed
  // after this status.
  if (hs.empty()) {
    *count = 0;
    return EFI_NOT_FOUND;
  }
  VOID *mem = nullptr;
  EFI_STATUS r = AllocatePool(EfiBootServicesData, hs.size() * sizeof(EFI_HANDLE), &mem);
  if (EFI_ERROR(r)) return r;
  memcpy(mem, hs.data(), hs.size() * sizeof(EFI_HANDLE));
  *buffer = (EFI_HANDLE *)mem;
  *count = hs.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *, VOID **interface) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!protocol || !interface) return EFI_INVALID_PARAMETER;
  // Logged before the search, so locate_calls counts failed lookups as well as successful ones.
  s.located_.push_back(*protocol);
  // The oldest handle with the protocol wins, which decides the result when several carry it.
  for (auto &h : s.handles_)
    if (SimHandleRecord::Protocol *p = find_protocol(h.get(), protocol)) {
      *interface = p->interface;
      return EFI_SUCCESS;
    }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

// The handle with the protocol whose device path is the longest node-wise
// prefix of *device_path; *device_path moves to the rest.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                   EFI_HANDLE *device) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!protocol || !device_path || !*device_path || !device) return EFI_INVALID_PARAMETER;
  SimHandleRecord *best = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *best_rest = nullptr;
  size_t best_len = 0;
  for (auto &h : s.handles_) {
    if (!find_protocol(h.get(), protocol)) continue;
    SimHandleRecord::Protocol *dp = find_protocol(h.get(), &EFI_DEVICE_PATH_PROTOCOL_GUID);
    // A handle can only compete if it has a device path to compare.
    if (!dp || !dp->interface) continue;
    const EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
    if (!device_path_is_prefix((const EFI_DEVICE_PATH_PROTOCOL *)dp->interface, *device_path,
                               &rest))
      continue;
    // Bytes of the path consumed by this handle. If the path starts with nodes of 12 and 42 bytes,
    // a handle matching only the first scores 12 and one matching both scores 54, so the second is
    // chosen.
    size_t len = (size_t)((const uint8_t *)rest - (const uint8_t *)*device_path);
    // Testing best first lets a match of length 0 count, as from a handle whose path is only an
    // end node. The strict comparison keeps the older handle on a tie.
    if (!best || len > best_len) {
      best = h.get();
      best_rest = rest;
      best_len = len;
    }
  }
  // The outputs are written only after a match, so on failure the caller's path pointer has not
  // moved.
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *device_path = (EFI_DEVICE_PATH_PROTOCOL *)best_rest;
  return EFI_SUCCESS;
}

// All pairs or none. A device path that another handle already carries makes
// the call fail with EFI_ALREADY_STARTED, as firmware does.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!handle) return EFI_INVALID_PARAMETER;
  // The arguments are collected first because the checks below have to go over them several times
  // before anything is installed.
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  // An ms_abi variadic function reads its arguments the Microsoft way.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  for (;;) {
    const EFI_GUID *g = __builtin_va_arg(ap, const EFI_GUID *);
    // A null GUID ends the list. It has no interface after it, so the loop must stop before
    // reading one.
    if (!g) break;
    pairs.push_back({g, __builtin_va_arg(ap, void *)});
  }
  __builtin_ms_va_end(ap);
  // Runs before the handle is validated, so a path already in use is reported ahead of a bad
  // handle. Null interfaces are skipped because there is no path to walk.
  for (auto &[g, iface] : pairs)
    if (is_device_path_guid(g) && iface &&
        handle_with_device_path(s, (const EFI_DEVICE_PATH_PROTOCOL *)iface))
      return EFI_ALREADY_STARTED;
  // Work goes on in a local copy so that *handle changes only on success. When it starts as null,
  // the first install below creates the handle and the later pairs join it.
  EFI_HANDLE h = *handle;
  SimHandleRecord *rec = h ? s.record(h) : nullptr;
  if (h && !rec) return EFI_INVALID_PARAMETER;
  // Looks for each GUID both on the existing handle and among the earlier pairs of this call. This
  // is what makes the call all or nothing: every reason for an install to fail is ruled out before
  // the first one.
  for (size_t i = 0; i < pairs.size(); i++) {
    bool dup = rec && find_protocol(rec, pairs[i].first);
    for (size_t j = 0; j < i; j++) dup = dup || efi_guid_equal(pairs[i].first, pairs[j].first);
    if (dup) return EFI_INVALID_PARAMETER;
  }
  for (auto &[g, iface] : pairs) {
    EFI_STATUS r = InstallProtocolInterface(&h, g, EFI_NATIVE_INTERFACE, iface);
    if (EFI_ERROR(r)) return r;  // not reached: checked above
  }
  *handle = h;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  SimHandleRecord *rec = s.record(handle);
  if (!rec) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  // An ms_abi variadic function reads its arguments the Microsoft way.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  for (;;) {
    const EFI_GUID *g = __builtin_va_arg(ap, const EFI_GUID *);
    if (!g) break;
    pairs.push_back({g, __builtin_va_arg(ap, void *)});
  }
  __builtin_ms_va_end(ap);
  // The first pass only checks, so a single wrong pair leaves the handle untouched.
  for (auto &[g, iface] : pairs) {
    SimHandleRecord::Protocol *p = find_protocol(rec, g);
    if (!p || p->interface != iface) return EFI_INVALID_PARAMETER;
  }
  // The entries are erased directly instead of through UninstallProtocolInterface, which would
  // free rec as soon as it became empty while this loop still uses it.
  for (auto &[g, iface] : pairs)
    for (auto it = rec->protocols.begin(); it != rec->protocols.end(); ++it)
      if (efi_guid_equal(&it->guid, g)) {
        rec->protocols.erase(it);
        break;
      }
  // Left until the loop is done, since it may free rec.
  remove_handle_if_empty(s, rec);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                    BOOLEAN) {
  SimFirmware &s = S();
  // Counted before the handle is checked, so calls with an unknown handle are included. No driver
  // is bound.
  s.connect_controller_calls++;
  return s.record(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  return S().record(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Add, replace, or (Table NULL) remove.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  if (!guid) return EFI_INVALID_PARAMETER;
  // A status set by the test stands in for the whole operation: it is returned before the table
  // list is touched.
  if (s.faults.install_config_table_status != EFI_SUCCESS)
    return s.faults.install_config_table_status;
  // Replacing keeps the entry's place in the list. The return right after the change also matters,
  // because an erase invalidates the iterator.
  for (auto it = s.config_.begin(); it != s.config_.end(); ++it)
    if (efi_guid_equal(&it->VendorGuid, guid)) {
      if (table)
        it->VendorTable = table;
      else
        s.config_.erase(it);
      s.update_crc();
      return EFI_SUCCESS;
    }
  // Removing a table that was never installed is an error, not a silent success.
  if (!table) return EFI_NOT_FOUND;
  s.config_.push_back({*guid, table});
  s.update_crc();
  return EFI_SUCCESS;
}

}  // namespace simsvc

// --- images ---------------------------------------------------------------------
namespace {

// Little-endian read without a bounds check, so callers must first make sure that o + 1 is inside
// the buffer. Bytes 0x64, 0x86 give 0x8664.
uint16_t rd16(const std::vector<uint8_t> &b, size_t o) {
  return (uint16_t)(b[o] | (b[o + 1] << 8));
}
uint32_t rd32(const std::vector<uint8_t> &b, size_t o) {
  return rd16(b, o) | ((uint32_t)rd16(b, o + 2) << 16);
}

// A PE32+ image is mapped by its sections, as the firmware's loader does (no
// relocation: nothing in a simulated image runs). Returns 0 when the bytes
// are not a PE32+ image, 1 for x86-64, 2 for another machine.
int map_pe(const std::vector<uint8_t> &b, SimImage &img) {
  // 0x40 is the size of the DOS header. Its last four bytes, at 0x3C, hold the offset of the PE
  // header, so this check also covers the read that follows.
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return 0;
  uint32_t pe = rd32(b, 0x3C);
  // 24 is the 4-byte signature plus the 20-byte file header, and 240 is a PE32+ optional header
  // with 16 data directories. The sum is done in 64 bits so a huge offset cannot wrap round. With
  // pe = 0x80 the file needs at least 392 bytes.
  if ((uint64_t)pe + 24 + 240 > b.size() || memcmp(&b[pe], "PE\0\0", 4) != 0) return 0;
  uint16_t machine = rd16(b, pe + 4), nsec = rd16(b, pe + 6), optsize = rd16(b, pe + 20);
  size_t opt = pe + 24;
  // 0x20B marks PE32+; a 32-bit PE32 image has another value and is rejected.
  if (rd16(b, opt) != 0x20B) return 0;
  uint32_t size_of_image = rd32(b, opt + 56), size_of_headers = rd32(b, opt + 60);
  size_t sec = opt + optsize;
  // Limits the mapping to 1 GiB and requires the whole section table, 40 bytes per entry, to lie
  // in the file before the loop reads it.
  if (size_of_image == 0 || size_of_image > (1u << 30) || sec + (size_t)nsec * 40 > b.size())
    return 0;
  img.page_count = EFI_SIZE_TO_PAGES(size_of_image);
  // Anonymous pages start out as zeros, so gaps between sections and data beyond a section's file
  // bytes need no clearing.
  void *p = mmap(nullptr, img.page_count * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  img.pages = (EFI_PHYSICAL_ADDRESS)p;
  // The header size comes from the file, so it is capped by both the source and the mapping.
  memcpy(p, b.data(), std::min<size_t>({size_of_headers, b.size(), size_of_image}));
  for (uint16_t i = 0; i < nsec; i++) {
    size_t s = sec + (size_t)i * 40;
    uint32_t vsize = rd32(b, s + 8), va = rd32(b, s + 12), rawsize = rd32(b, s + 16),
             raw = rd32(b, s + 20);
    // Copies the smaller of the two sizes; a virtual size of 0 falls back to the raw size. With
    // vsize 0x1234 and rawsize 0x1400, 0x1234 bytes are copied; with vsize 0x3000 and rawsize
    // 0x200, 0x200 are copied and the rest stays zero.
    uint64_t n = std::min<uint64_t>(vsize ? vsize : rawsize, rawsize);
    // A section that would leave the image or the file is skipped, and the others are still
    // mapped. The 64-bit sums keep large values from wrapping past the test.
    if ((uint64_t)va + n > size_of_image || (uint64_t)raw + n > b.size()) continue;
    memcpy((uint8_t *)p + va, b.data() + raw, n);
  }
  img.loaded_image.ImageBase = p;
  img.loaded_image.ImageSize = size_of_image;
  return machine == 0x8664 ? 1 : 2;
}

void map_raw(const std::vector<uint8_t> &b, SimImage &img) {
  // An empty source still gets one page, because mmap refuses a length of 0. ImageSize keeps the
  // true byte count, not the rounded one.
  img.page_count = EFI_SIZE_TO_PAGES(b.empty() ? 1 : b.size());
  void *p = mmap(nullptr, img.page_count * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  memcpy(p, b.data(), b.size());
  img.pages = (EFI_PHYSICAL_ADDRESS)p;
  img.loaded_image.ImageBase = p;
  img.loaded_image.ImageSize = b.size();
}

}  // namespace

namespace simsvc {

EFI_STATUS EFIAPI LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent,
                            const EFI_DEVICE_PATH_PROTOCOL *device_path, VOID *source,
                            UINTN source_size, EFI_HANDLE *image_handle) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  SimLoadCall call{boot_policy, parent, {}, {}, EFI_SUCCESS};
  if (device_path) {
    size_t n = sim_device_path_size(device_path);
    call.device_path.assign((const uint8_t *)device_path, (const uint8_t *)device_path + n);
  }
  auto finish = [&](EFI_STATUS r) {
    call.status = r;
    s.load_calls_.push_back(call);
    return r;
  };
  // The parent must be an image: a handle that carries a loaded image.
  if (!image_handle || !s.record(parent) ||
      !find_protocol(s.record(parent), &EFI_LOADED_IMAGE_PROTOCOL_GUID))
    return finish(EFI_INVALID_PARAMETER);
  EFI_HANDLE device = nullptr;
  if (source) {
    call.source.assign((const uint8_t *)source, (const uint8_t *)source + source_size);
  } else {
    if (!device_path) return finish(EFI_NOT_FOUND);
    EFI_DEVICE_PATH_PROTOCOL *rest = (EFI_DEVICE_PATH_PROTOCOL *)device_path;
    if (EFI_ERROR(LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device)))
      return finish(EFI_NOT_FOUND);
    SimVolume *vol = nullptr;
    for (auto &v : s.volumes_)
      if (v->handle == device) vol = v.get();
    if (!vol) return finish(EFI_NOT_FOUND);
    EFI_STATUS r = volume_read_path(*vol, rest, &call.source);
    if (EFI_ERROR(r)) return finish(r);
  }
  if (device_path && !device) {
    EFI_DEVICE_PATH_PROTOCOL *rest = (EFI_DEVICE_PATH_PROTOCOL *)device_path;
    if (EFI_ERROR(LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device)))
      device = nullptr;
  }

  // The firmware's own checks (Secure Boot), through the installed
  // security protocols so that a caller's override of them takes effect.
  EFI_STATUS verdict = EFI_SUCCESS;
  auto refuses = [&](EFI_STATUS r) {
    if (r == EFI_SECURITY_VIOLATION && s.refused_images_load) {
      verdict = r;
      return false;
    }
    return EFI_ERROR(r);
  };
  EFI_SECURITY2_ARCH_PROTOCOL *sec2 = nullptr;
  if (!EFI_ERROR(LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, (void **)&sec2)) &&
      sec2) {
    EFI_STATUS r = sec2->FileAuthentication(sec2, device_path, call.source.data(),
                                            call.source.size(), boot_policy);
    if (refuses(r)) return finish(r);
  }
  EFI_SECURITY_ARCH_PROTOCOL *sec1 = nullptr;
  if (!EFI_ERROR(LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, (void **)&sec1)) &&
      sec1) {
    EFI_STATUS r = sec1->FileAuthenticationState(sec1, 0, device_path);
    if (refuses(r)) return finish(r);
  }

  const SimFirmware::Registration *reg = nullptr;
  for (auto &r : s.registrations_)
    if (r.match(call.source.data(), call.source.size(), device_path)) {
      reg = &r;
      break;
    }
  auto img = std::make_unique<SimImage>();
  int pe = map_pe(call.source, *img);
  if (pe != 0 && s.reported_image_size) img->loaded_image.ImageSize = s.reported_image_size;
  if (pe == 2 && !s.foreign_images_load) {
    munmap((void *)img->pages, img->page_count * EFI_PAGE_SIZE);
    return finish(EFI_UNSUPPORTED);
  }
  img->foreign = pe == 2;
  if (pe == 0) {
    if (!reg) return finish(EFI_LOAD_ERROR);
    map_raw(call.source, *img);
  }
  if (reg) img->entry = reg->entry;
  img->source = call.source;
  img->device_path = call.device_path;
  EFI_LOADED_IMAGE_PROTOCOL &li = img->loaded_image;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = s.system_table();
  li.DeviceHandle = device;
  li.ImageCodeType = EfiLoaderCode;
  li.ImageDataType = EfiLoaderData;
  EFI_HANDLE h = nullptr;
  InstallProtocolInterface(&h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &li);
  if (!img->device_path.empty())
    InstallProtocolInterface(&h, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                             img->device_path.data());
  img->handle = h;
  img->refused = verdict != EFI_SUCCESS;
  *image_handle = h;
  s.images_.push_back(std::move(img));
  return finish(verdict);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  s.start_calls++;
  SimImage *img = s.image(image_handle);
  // An image can be started once; started stays set after it returns.
  if (!img || img->unloaded || img->started) return EFI_INVALID_PARAMETER;
  // Comes before started is set, so each attempt to start a refused image gives the same answer.
  if (img->refused) return EFI_SECURITY_VIOLATION;
  if (exit_data_size) *exit_data_size = 0;
  if (exit_data) *exit_data = nullptr;
  // Must be set before the entry runs, because Exit rejects an image that has not been started.
  img->started = true;
  EFI_STATUS r;
  if (img->foreign) {
    r = EFI_UNSUPPORTED;
  } else if (!img->entry) {
    r = s.default_start_status;
  } else {
    // Only ImageExit is handled. The SimExit that Exit throws for the firmware's own image handle
    // passes straight through.
    try {
      r = img->entry(image_handle, s.system_table());
    } catch (const ImageExit &e) {
      // If image A starts B and B's code exits with A's handle, B's StartImage lets the exception
      // pass and A's catches it. B's exit_status is then not recorded.
      if (e.image != image_handle) throw;
      r = e.status;
    }
  }
  img->exit_status = r;
  return r;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE image_handle, EFI_STATUS status, UINTN, CHAR16 *) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  // The null test keeps a null argument from matching when the firmware has no image handle set.
  if (image_handle && image_handle == s.image_handle()) throw SimExit{status};
  SimImage *img = s.image(image_handle);
  if (!img || !img->started) return EFI_INVALID_PARAMETER;
  // On success Exit never returns: the throw unwinds the image's frames and runs their
  // destructors. The exit data arguments are ignored.
  throw ImageExit{image_handle, status};
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE image_handle) {
  SimFirmware &s = S();
  s.note_boot_service(__func__);
  s.unload_calls++;
  SimImage *img = s.image(image_handle);
  if (!img || img->unloaded) return EFI_INVALID_PARAMETER;
  // The SimImage stays in images_ with this flag set, so its record remains available after the
  // handle and pages are gone.
  img->unloaded = true;
  SimHandleRecord *rec = s.record(image_handle);
  if (rec) {
    // All protocols go at once, including any the image added to its own handle, so the handle is
    // always removed by the next line.
    rec->protocols.clear();
    remove_handle_if_empty(s, rec);
  }
  if (img->pages) munmap((void *)img->pages, img->page_count * EFI_PAGE_SIZE);
  img->pages = 0;
  return EFI_SUCCESS;
}

}  // namespace simsvc

// --- SimFirmware accessors ---------------------------------------------------------
SimHandleRecord *SimFirmware::record(EFI_HANDLE handle) const {
  if (!handle) return nullptr;
  // Compares addresses and never dereferences the argument, so a handle that has been removed or
  // was never valid simply yields null.
  for (auto &h : handles_)
    if (h.get() == handle) return h.get();
  return nullptr;
}

// Includes the lookups LoadImage makes for the security protocols, not just those of the code
// under test.
size_t SimFirmware::locate_calls(const EFI_GUID &protocol) const {
  return (size_t)std::count_if(located_.begin(), located_.end(), [&](const EFI_GUID &g) {
    return memcmp(&g, &protocol, sizeof(g)) == 0;
  });
}

bool SimFirmware::handle_exists(EFI_HANDLE handle) const { return record(handle) != nullptr; }

// Goes through the boot service, so the same rules apply and the call is noted as one. A null
// handle creates a new one; null comes back on failure, for example when the GUID is already on
// the handle.
EFI_HANDLE SimFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  EFI_HANDLE h = handle;
  if (EFI_ERROR(InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, interface)))
    return nullptr;
  return h;
}

EFI_HANDLE SimFirmware::install_device_path(EFI_HANDLE handle,
                                            const std::vector<uint8_t> &device_path) {
  // The installed interface points into this copy, so the firmware keeps it and the caller's
  // vector may go away.
  device_paths_.push_back(std::make_unique<std::vector<uint8_t>>(device_path));
  return install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_paths_.back()->data());
}

void *SimFirmware::protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const {
  SimHandleRecord *h = record(handle);
  if (!h) return nullptr;
  SimHandleRecord::Protocol *p = find_protocol(h, &guid);
  // Null can mean that the protocol is missing or that it was installed with a null interface.
  return p ? p->interface : nullptr;
}

std::vector<EFI_HANDLE> SimFirmware::handles_with(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (auto &h : handles_)
    if (find_protocol(h.get(), &guid)) out.push_back(h.get());
  return out;
}

void *SimFirmware::find_config_table(const EFI_GUID &guid) const {
  // The first entry wins if a GUID appears more than once.
  for (auto &t : config_)
    if (efi_guid_equal(&t.VendorGuid, &guid)) return t.VendorTable;
  return nullptr;
}

void SimFirmware::append_config_table(const EFI_GUID &guid, void *table) {
  // Adds without looking for an existing entry, so a test can build a list with duplicates. The
  // injected fault status does not apply here either.
  config_.push_back({guid, table});
  update_crc();
}

void SimFirmware::register_image(SimImageMatch match, SimImageEntry entry) {
  registrations_.push_back({std::move(match), std::move(entry)});
}

void SimFirmware::register_image_prefix(std::vector<uint8_t> prefix, SimImageEntry entry) {
  // The prefix is captured by value because the matcher is kept after this call returns. The size
  // test comes first so memcmp never reads past a short image, and the device path plays no part.
  register_image(
      [prefix](const uint8_t *buf, size_t size, const EFI_DEVICE_PATH_PROTOCOL *) {
        return size >= prefix.size() && memcmp(buf, prefix.data(), prefix.size()) == 0;
      },
      std::move(entry));
}

// Newest first: a handle address may be reused after an unload.
SimImage *SimFirmware::image(EFI_HANDLE handle) {
  // Unloaded images are still found, so callers have to test the unloaded flag themselves.
  for (auto it = images_.rbegin(); it != images_.rend(); ++it)
    if ((*it)->handle == handle) return it->get();
  return nullptr;
}
