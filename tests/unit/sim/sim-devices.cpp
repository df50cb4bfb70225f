// Simulated firmware: fakes of the protocols the later boot steps use —
// graphics output, devicetree fix-up, memory attributes, DXE services,
// SMBIOS, PCI I/O, shim lock, memory acceptance, Apple's protocols and the
// shell's parameters. Each records what it was asked and has a fault status.
// Members nothing here calls are left NULL: a call is a crash the test shows.
#include "sim-services.h"

#include <cstring>

using namespace simsvc;

namespace {

// Gets from the protocol pointer a caller passes back to the fake behind it. The cast relies on
// the protocol sitting at the very start of Iface, so both share one address. An installer must
// set iface.owner before anyone can call through the protocol.
template <typename Fake, typename Proto>
Fake &owner(Proto *This) {
  return *((typename Fake::Iface *)This)->owner;
}

// --- graphics output ---------------------------------------------------------------
void gop_apply_mode(SimGop &g, UINT32 n) {
  // The mode is copied into g.info and mode.Info points at that copy, so a caller that kept the
  // Info pointer sees the new mode in place. The caller must have checked that n is below
  // modes.size().
  g.info = g.modes[n];
  g.mode.Mode = n;
  g.mode.Info = &g.info;
  g.mode.SizeOfInfo = sizeof(g.info);
  // A Blt-only mode still gets pixel storage, because GopBlt draws into it, but base and size are
  // reported as zero so that nobody finds a linear frame buffer to write to.
  if (g.info.PixelFormat == PixelBltOnly) {
    g.frame_buffer.assign((size_t)g.info.PixelsPerScanLine * g.info.VerticalResolution, 0);
    g.mode.FrameBufferBase = 0;
    g.mode.FrameBufferSize = 0;
    return;
  }
  // Each pixel takes one 32-bit element and each row PixelsPerScanLine of them: 1024 by 768 gives
  // 786432 elements, or 3145728 bytes. The assign clears the screen and may move the storage, so
  // the base address is read after it.
  g.frame_buffer.assign((size_t)g.info.PixelsPerScanLine * g.info.VerticalResolution, 0);
  g.mode.FrameBufferBase = (EFI_PHYSICAL_ADDRESS)g.frame_buffer.data();
  g.mode.FrameBufferSize = g.frame_buffer.size() * 4;
}

EFI_STATUS EFIAPI GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 n, UINTN *size,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  SimGop &g = owner<SimGop>(This);
  // Bad arguments are refused before the fault status is looked at, so a mode number past the end
  // gives EFI_INVALID_PARAMETER even while query_status is set.
  if (!size || !info || n >= g.modes.size()) return EFI_INVALID_PARAMETER;
  if (g.query_status != EFI_SUCCESS) return g.query_status;
  VOID *p = nullptr;
  // Every successful query hands out a fresh pool buffer, which the caller has to free, as UEFI
  // specifies for QueryMode. If the allocation fails, both outputs stay untouched.
  EFI_STATUS r = AllocatePool(EfiBootServicesData, sizeof(**info), &p);
  if (EFI_ERROR(r)) return r;
  memcpy(p, &g.modes[n], sizeof(**info));
  *info = (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)p;
  *size = sizeof(**info);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 n) {
  SimGop &g = owner<SimGop>(This);
  // Logged ahead of the checks, so refused modes appear in the list too. A refused call leaves the
  // current mode and the pixels as they were.
  g.set_mode_calls.push_back(n);
  if (n >= g.modes.size()) return EFI_UNSUPPORTED;
  if (g.set_mode_status != EFI_SUCCESS) return g.set_mode_status;
  gop_apply_mode(g, n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GopBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf,
                         EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx,
                         UINTN dy, UINTN w, UINTN h, UINTN delta) {
  SimGop &g = owner<SimGop>(This);
  g.blt_calls++;
  if (g.blt_status != EFI_SUCCESS) return g.blt_status;
  if (op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0) return EFI_INVALID_PARAMETER;
  UINTN W = g.info.HorizontalResolution, H = g.info.VerticalResolution,
        stride = g.info.PixelsPerScanLine;
  // Written as a subtraction after the x <= W test so that a huge width cannot wrap around and
  // pass. With W = 800 and x = 790, w may be at most 10.
  auto fits = [&](UINTN x, UINTN y) { return x <= W && w <= W - x && y <= H && h <= H - y; };
  // Only rectangles in video memory can be checked. The size of buf is not passed in, so the
  // caller must make it large enough for the offsets, delta and height it gives.
  if (op != EfiBltVideoToBltBuffer && !fits(dx, dy)) return EFI_INVALID_PARAMETER;
  if ((op == EfiBltVideoToBltBuffer || op == EfiBltVideoToVideo) && !fits(sx, sy))
    return EFI_INVALID_PARAMETER;
  if (op != EfiBltVideoToVideo && !buf) return EFI_INVALID_PARAMETER;
  // delta is the length of a buffer row in bytes, and zero stands for rows packed at w pixels: w =
  // 10 gives 40.
  if (delta == 0) delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  uint32_t *fb = g.frame_buffer.data();
  for (UINTN y = 0; y < h; y++)
    for (UINTN x = 0; x < w; x++) {
      uint32_t px;
      switch (op) {
        case EfiBltVideoFill:
          // A fill uses just the first pixel of buf, and ignores sx, sy and delta.
          memcpy(&px, buf, 4);
          fb[(dy + y) * stride + dx + x] = px;
          break;
        case EfiBltBufferToVideo:
          // The buffer is addressed in bytes through delta, the screen in pixels through stride.
          // With delta = 40, sx = 2 and sy = 1, the first pixel is read from byte 48.
          memcpy(&px, (uint8_t *)buf + (sy + y) * delta + (sx + x) * 4, 4);
          fb[(dy + y) * stride + dx + x] = px;
          break;
        // In this direction sx and sy address the screen while dx and dy address the buffer, the
        // reverse of the case above.
        case EfiBltVideoToBltBuffer:
          px = fb[(sy + y) * stride + sx + x];
          memcpy((uint8_t *)buf + (dy + y) * delta + (dx + x) * 4, &px, 4);
          break;
        // Only a video-to-video copy can arrive here, since operations from
        // EfiGraphicsOutputBltOperationMax upwards were refused at the top.
        default:
          fb[(dy + y) * stride + dx + x] = fb[(sy + y) * stride + sx + x];
      }
    }
  return EFI_SUCCESS;
}

// --- devicetree fix-up ---------------------------------------------------------------
EFI_STATUS EFIAPI DtFixup(EFI_DT_FIXUP_PROTOCOL *This, VOID *fdt, UINTN *size, UINT32 flags) {
  SimDtFixup &d = owner<SimDtFixup>(This);
  if (!size) return EFI_INVALID_PARAMETER;
  // The size is logged as the caller passed it, before it may be overwritten below, so a size
  // query and its retry show up as two entries.
  d.calls.push_back({*size, flags});
  // Tested ahead of fdt, so a caller can ask for the needed size with a null tree. With need_size
  // = 8192 and *size = 4096, the caller gets 8192 back and is expected to retry.
  if (*size < d.need_size) {
    *size = d.need_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!fdt) return EFI_INVALID_PARAMETER;
  // The fault comes after the size exchange, so a test reaches it only once the caller has
  // supplied a large enough buffer.
  if (d.status != EFI_SUCCESS) return d.status;
  // The hook may edit the tree in place; the size it receives is the capacity the caller stated,
  // which it must not write beyond.
  if (d.on_fixup) d.on_fixup(fdt, *size);
  return EFI_SUCCESS;
}

// --- memory attributes ----------------------------------------------------------------
constexpr UINT64 ACCESS = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

EFI_STATUS check_range(EFI_PHYSICAL_ADDRESS base, UINT64 len) {
  // The last test refuses ranges whose end wraps, which the page loops in MaGet and ma_change
  // depend on. A range ending exactly at the top of the address space is refused too, as its end
  // computes to 0.
  if (len == 0 || (base & (EFI_PAGE_SIZE - 1)) || (len & (EFI_PAGE_SIZE - 1)) || base + len < base)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MaGet(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 len,
                        UINT64 *attrs) {
  SimMemoryAttribute &m = owner<SimMemoryAttribute>(This);
  // Logged before validation, so rejected queries are counted as well; the attribute field is 0
  // because a query carries none.
  m.calls.push_back({'g', base, len, 0});
  if (!attrs || EFI_ERROR(check_range(base, len))) return EFI_INVALID_PARAMETER;
  if (m.get_status != EFI_SUCCESS) return m.get_status;
  // One answer must hold for the whole range, so each later page is compared with the first. For
  // base 0x1000 and length 0x2000, pages 0x1000 and 0x2000 are compared, and a difference returns
  // EFI_NO_MAPPING without writing *attrs.
  UINT64 first = m.attributes_at(base);
  for (UINT64 p = base + EFI_PAGE_SIZE; p < base + len; p += EFI_PAGE_SIZE)
    if (m.attributes_at(p) != first) return EFI_NO_MAPPING;
  *attrs = first;
  return EFI_SUCCESS;
}

// Does the work for both MaSet and MaClear. op is the tag written to the call log and also picks
// the direction: 's' adds the bits, anything else removes them.
EFI_STATUS ma_change(SimMemoryAttribute &m, char op, EFI_PHYSICAL_ADDRESS base, UINT64 len,
                     UINT64 attrs, EFI_STATUS fault) {
  m.calls.push_back({op, base, len, attrs});
  // At least one bit must be given, and nothing outside the three access bits in ACCESS.
  if (EFI_ERROR(check_range(base, len)) || attrs == 0 || (attrs & ~ACCESS))
    return EFI_INVALID_PARAMETER;
  // The fault is returned before the loop, so a failed change leaves all pages as they were.
  if (fault != EFI_SUCCESS) return fault;
  for (UINT64 p = base; p < base + len; p += EFI_PAGE_SIZE) {
    // A page without an entry starts from default_attributes, not from zero. If the default is XP,
    // setting RO stores XP | RO, and clearing XP afterwards leaves RO.
    UINT64 a = m.attributes_at(p);
    m.pages[p] = op == 's' ? (a | attrs) : (a & ~attrs);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MaSet(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 len,
                        UINT64 attrs) {
  SimMemoryAttribute &m = owner<SimMemoryAttribute>(This);
  return ma_change(m, 's', base, len, attrs, m.set_status);
}

EFI_STATUS EFIAPI MaClear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                          UINT64 len, UINT64 attrs) {
  SimMemoryAttribute &m = owner<SimMemoryAttribute>(This);
  return ma_change(m, 'c', base, len, attrs, m.clear_status);
}

// --- DXE services ----------------------------------------------------------------------
EFI_STATUS EFIAPI DxeGetDescriptor(EFI_PHYSICAL_ADDRESS base,
                                   EFI_GCD_MEMORY_SPACE_DESCRIPTOR *out) {
  // DXE services are called without a This pointer, so the fake has to be found through S().
  // install_dxe_services must therefore have run first.
  SimDxe &d = *S().dxe_;
  d.get_calls++;
  if (!out) return EFI_INVALID_PARAMETER;
  // The first descriptor that contains base wins. The offset is compared with Length rather than
  // base with an end address, so the sum cannot overflow: base 0x1000 with length 0x2000 covers
  // 0x1000 to 0x2FFF.
  for (auto &desc : d.descriptors)
    if (base >= desc.BaseAddress && base - desc.BaseAddress < desc.Length) {
      *out = desc;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeSetAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 len, UINT64 attrs) {
  SimDxe &d = *S().dxe_;
  d.set_calls.push_back({base, len, attrs});
  if (d.set_status != EFI_SUCCESS) return d.set_status;
  // Only a descriptor with exactly this base and length is updated. A call for part of a
  // descriptor still succeeds and shows in set_calls, but changes no descriptor.
  for (auto &desc : d.descriptors)
    if (desc.BaseAddress == base && desc.Length == len) desc.Attributes = attrs;
  return EFI_SUCCESS;
}

// --- SMBIOS ----------------------------------------------------------------------------
EFI_STATUS EFIAPI SmbiosGetNext(EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *handle,
                                EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                EFI_HANDLE *producer) {
  SimSmbios &s = owner<SimSmbios>(This);
  // type and producer may be null: without a type, records of every type match.
  if (!handle || !record) return EFI_INVALID_PARAMETER;
  size_t i = 0;
  // The handle is the search position. The reserved value starts at the first record; any other
  // must name a known record, and the search goes on behind it. An unknown handle is left
  // unchanged.
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (i < s.records.size() &&
           ((EFI_SMBIOS_TABLE_HEADER *)s.records[i].data())->Handle != *handle)
      i++;
    if (i == s.records.size()) return EFI_NOT_FOUND;
    i++;
  }
  for (; i < s.records.size(); i++) {
    // The caller gets a pointer into the stored record, not a copy, and must not free it.
    auto *h = (EFI_SMBIOS_TABLE_HEADER *)s.records[i].data();
    // With types 0, 1, 0 stored under handles 1, 2, 3, a search for type 0 from handle 1 skips 2
    // and returns 3. When nothing is left, the handle is reset below, so the next call starts
    // over.
    if (type && *type != h->Type) continue;
    *handle = h->Handle;
    *record = h;
    if (producer) *producer = nullptr;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

// --- PCI I/O ----------------------------------------------------------------------------
EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                UINT32 offset, UINTN count, VOID *buffer) {
  SimPciIo &p = owner<SimPciIo>(This);
  // The fault comes before the argument checks, so while it is set every configuration read fails
  // with it.
  if (p.config_status != EFI_SUCCESS) return p.config_status;
  // Only the four plain widths are served; the FIFO and fill variants have higher enum values and
  // are refused.
  if (width > EfiPciIoWidthUint64 || !buffer) return EFI_INVALID_PARAMETER;
  // The width value is the base-2 logarithm of the unit size: width 2 means 4 bytes, so a count of
  // 3 reads 12 bytes.
  size_t n = ((size_t)1 << width) * count;
  // The offset is widened first, so the sum cannot wrap at 32 bits. In a 256-byte space, 4 bytes
  // at 0xFC fit and at 0xFD do not.
  if ((uint64_t)offset + n > p.config.size()) return EFI_UNSUPPORTED;
  memcpy(buffer, p.config.data() + offset, n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                 UINT32 offset, UINTN count, VOID *buffer) {
  SimPciIo &p = owner<SimPciIo>(This);
  if (p.config_status != EFI_SUCCESS) return p.config_status;
  if (width > EfiPciIoWidthUint64 || !buffer) return EFI_INVALID_PARAMETER;
  size_t unit = (size_t)1 << width, n = unit * count;
  if ((uint64_t)offset + n > p.config.size()) return EFI_UNSUPPORTED;
  // Each unit is logged as a write of its own: width 1 with a count of 2 at 0x10 gives entries for
  // 0x10 and 0x12. v is cleared first because narrow units fill only some of its bytes.
  for (size_t i = 0; i < count; i++) {
    UINT64 v = 0;
    memcpy(&v, (uint8_t *)buffer + i * unit, unit);
    p.config_writes.push_back({(UINT32)(offset + i * unit), v, width});
  }
  // Stores the bytes as given, ids included: no register here is read-only or reacts to a write.
  memcpy(p.config.data() + offset, buffer, n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *seg, UINTN *bus, UINTN *dev,
                                 UINTN *fn) {
  SimPciIo &p = owner<SimPciIo>(This);
  if (!seg || !bus || !dev || !fn) return EFI_INVALID_PARAMETER;
  *seg = p.segment, *bus = p.bus, *dev = p.device, *fn = p.function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL *This,
                                EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op, UINT64 attrs,
                                UINT64 *result) {
  SimPciIo &p = owner<SimPciIo>(This);
  // Get and Supported only report and ignore attrs; the other three only change p.attributes and
  // ignore result.
  switch (op) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (!result) return EFI_INVALID_PARAMETER;
      *result = op == EfiPciIoAttributeOperationGet ? p.attributes : p.supported;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // One unsupported bit refuses the whole request, for Disable as well, and nothing changes.
      if (attrs & ~p.supported) return EFI_UNSUPPORTED;
      // Set replaces the whole value, while the others touch only the named bits. Starting from
      // 0x6, enabling 0x1 gives 0x7, and disabling 0x2 then gives 0x5.
      p.attributes = op == EfiPciIoAttributeOperationSet      ? attrs
                     : op == EfiPciIoAttributeOperationEnable ? (p.attributes | attrs)
                                                              : (p.attributes & ~attrs);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// --- shim, memory acceptance, Apple -------------------------------------------------------
// Spelled out rather than taken from the header's SHIMAPI: shim's members use
// the System V convention, and a header that declared them otherwise would
// no longer compile against this fake.
__attribute__((sysv_abi)) EFI_STATUS ShimVerify(const VOID *buffer, UINT32 size) {
  SimShimLock &s = *S().shim_;
  // Keeps a copy of the bytes as they were during the call, so a test can compare them after the
  // caller has changed or freed its buffer.
  s.verified.emplace_back((const uint8_t *)buffer, (const uint8_t *)buffer + size);
  return s.verdict;
}

EFI_STATUS EFIAPI AllowUnaccepted(MEMORY_ACCEPTANCE_PROTOCOL *This) {
  SimMemoryAcceptance &a = owner<SimMemoryAcceptance>(This);
  a.calls++;
  return a.status;
}

EFI_STATUS EFIAPI AppleGetAll(APPLE_PROPERTIES_PROTOCOL *This, VOID *buffer, UINT32 *size) {
  SimAppleProperties &a = owner<SimAppleProperties>(This);
  a.get_all_calls++;
  if (!size) return EFI_INVALID_PARAMETER;
  // A null buffer counts as a size query, whatever *size holds. The caller learns the needed size
  // and calls again, which makes get_all_calls 2 for a normal fetch.
  if (!buffer || *size < a.blob.size()) {
    *size = (UINT32)a.blob.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, a.blob.data(), a.blob.size());
  *size = (UINT32)a.blob.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadFile2(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path,
                            BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
  SimLoadFile2 &l = owner<SimLoadFile2>(This);
  l.calls++;
  if (!path || !size) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;  // LoadFile2 never serves boot-policy loads
  // A size query copies nothing. size_query_succeeds lets a test answer it with EFI_SUCCESS, so a
  // caller must cope with either status.
  if (!buffer || *size < l.data.size()) {
    *size = l.data.size();
    return l.size_query_succeeds ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size query is answered, so a test can let the query work and fail the load
  // that follows.
  if (l.status != EFI_SUCCESS) return l.status;
  memcpy(buffer, l.data.data(), l.data.size());
  *size = l.data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AppleSetOsVersion(const CHAR8 *v) {
  // A null argument is replaced before it is stored, so the call is still logged.
  S().apple_set_os_->versions.push_back(v ? v : "");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AppleSetOsVendor(const CHAR8 *v) {
  S().apple_set_os_->vendors.push_back(v ? v : "");
  return EFI_SUCCESS;
}

}  // namespace

UINT64 SimMemoryAttribute::attributes_at(EFI_PHYSICAL_ADDRESS page) const {
  // Rounds down to the start of the page, where ma_change keys its entries: 0x1234 looks up
  // 0x1000.
  auto it = pages.find(page & ~(UINT64)(EFI_PAGE_SIZE - 1));
  return it == pages.end() ? default_attributes : it->second;
}

EFI_SMBIOS_HANDLE SimSmbios::add_record(UINT8 type, const std::vector<uint8_t> &formatted,
                                        const std::vector<std::string> &strings) {
  // Handles count up from 1 in the order of adding, so the first record gets 1 and the second 2.
  EFI_SMBIOS_HANDLE h = (EFI_SMBIOS_HANDLE)(records.size() + 1);
  // The length byte covers the 4-byte header and the formatted area but not the strings: 20
  // formatted bytes give 24. It is a single byte, so formatted may hold at most 251. The handle is
  // stored low byte first.
  std::vector<uint8_t> r = {type, (uint8_t)(4 + formatted.size()), (uint8_t)(h & 0xFF),
                            (uint8_t)(h >> 8)};
  r.insert(r.end(), formatted.begin(), formatted.end());
  // Each string ends in a zero byte and one more closes the set: "ab" and "c" become 61 62 00 63
  // 00 00. A record without strings still needs two zero bytes, hence the extra one below.
  for (auto &s : strings) {
    r.insert(r.end(), s.begin(), s.end());
    r.push_back(0);
  }
  if (strings.empty()) r.push_back(0);
  r.push_back(0);
  records.push_back(std::move(r));
  return h;
}

SimGop &SimFirmware::install_gop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                                 bool console_out) {
  if (gop_) return *gop_;  // one per firmware, like the real protocol
  gop_ = std::make_unique<SimGop>();
  SimGop &g = *gop_;
  g.iface.owner = &g;
  g.iface.proto = {GopQueryMode, GopSetMode, GopBlt, &g.mode};
  g.modes = std::move(modes);
  g.mode.MaxMode = (UINT32)g.modes.size();
  // Mode 0 is applied directly rather than through GopSetMode, so set_mode_calls starts empty and
  // holds only what the tested code asked for.
  if (!g.modes.empty()) gop_apply_mode(g, 0);
  g.handle = install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.iface.proto);
  // The GUID is only a tag marking this handle as a console output device, so it has no interface
  // to point to.
  if (console_out) install_protocol(g.handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  return g;
}

SimDtFixup &SimFirmware::install_dt_fixup() {
  if (dt_fixup_) return *dt_fixup_;  // one per firmware, like the real protocol
  dt_fixup_ = std::make_unique<SimDtFixup>();
  SimDtFixup &d = *dt_fixup_;
  d.iface.owner = &d;
  d.iface.proto = {EFI_DT_FIXUP_PROTOCOL_REVISION, DtFixup};
  d.handle = install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &d.iface.proto);
  return d;
}

SimMemoryAttribute &SimFirmware::install_memory_attribute() {
  if (mem_attr_) return *mem_attr_;  // one per firmware, like the real protocol
  mem_attr_ = std::make_unique<SimMemoryAttribute>();
  SimMemoryAttribute &m = *mem_attr_;
  m.iface.owner = &m;
  m.iface.proto = {MaGet, MaSet, MaClear};
  m.handle = install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &m.iface.proto);
  return m;
}

SimDxe &SimFirmware::install_dxe_services() {
  if (dxe_) return *dxe_;  // one per firmware, like the real protocol
  dxe_ = std::make_unique<SimDxe>();
  SimDxe &d = *dxe_;
  // The revision holds the major number in its upper 16 bits, so 1.0 is 0x10000. The checksum and
  // reserved fields stay zero.
  d.table.Hdr = {DXE_SERVICES_SIGNATURE, (1 << 16) | 0, sizeof(d.table), 0, 0};
  d.table.AddMemorySpace = nullptr;
  d.table.AllocateMemorySpace = nullptr;
  d.table.FreeMemorySpace = nullptr;
  d.table.RemoveMemorySpace = nullptr;
  d.table.GetMemorySpaceDescriptor = DxeGetDescriptor;
  d.table.SetMemorySpaceAttributes = DxeSetAttributes;
  d.table.GetMemorySpaceMap = nullptr;
  d.table.SetMemorySpaceCapabilities = nullptr;
  // DXE services are found through the system's configuration tables, not through a handle, so
  // this fake has no handle to keep. The table is published by address and lives inside the fake.
  simsvc::InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, &d.table);
  return d;
}

SimSmbios &SimFirmware::install_smbios() {
  if (smbios_) return *smbios_;  // one per firmware, like the real protocol
  smbios_ = std::make_unique<SimSmbios>();
  SimSmbios &s = *smbios_;
  s.iface.owner = &s;
  s.iface.proto.Add = nullptr;
  s.iface.proto.UpdateString = nullptr;
  s.iface.proto.Remove = nullptr;
  s.iface.proto.GetNext = SmbiosGetNext;
  s.iface.proto.MajorVersion = 3;
  s.iface.proto.MinorVersion = 0;
  s.handle = install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &s.iface.proto);
  return s;
}

SimPciIo &SimFirmware::add_pci_io(UINTN bus, UINTN device, UINTN function, uint16_t class_word) {
  // Unlike the single fakes, there can be many of these. Each is allocated on its own, so the
  // addresses published below stay valid when pci_ grows.
  pci_.push_back(std::make_unique<SimPciIo>());
  SimPciIo &p = *pci_.back();
  p.iface.owner = &p;
  EFI_PCI_IO_PROTOCOL &io = p.iface.proto;
  io.PollMem = io.PollIo = nullptr;
  io.Mem.Read = io.Mem.Write = io.Io.Read = io.Io.Write = nullptr;
  io.Pci.Read = PciConfigRead;
  io.Pci.Write = PciConfigWrite;
  io.CopyMem = nullptr;
  io.Map = nullptr;
  io.Unmap = nullptr;
  io.AllocateBuffer = nullptr;
  io.FreeBuffer = nullptr;
  io.Flush = nullptr;
  io.GetLocation = PciGetLocation;
  io.Attributes = PciAttributes;
  io.GetBarAttributes = nullptr;
  io.SetBarAttributes = nullptr;
  p.bus = bus, p.device = device, p.function = function;
  p.config[0] = 0xF4, p.config[1] = 0x1A;  // a vendor id that is not 0xFFFF
  // PCI keeps the subclass at 0x0A and the base class at 0x0B: a class_word of 0x0300 stores 0x00
  // and 0x03.
  p.config[0x0A] = (uint8_t)(class_word & 0xFF);
  p.config[0x0B] = (uint8_t)(class_word >> 8);
  // The bytes are kept in the fake because the handle database is given their address. Replacing
  // device_path after the install would leave that pointer dangling.
  p.device_path =
      SimDevicePath().acpi(EISA_PNP_ID(0x0A03), 0).pci((UINT8)device, (UINT8)function).bytes();
  p.handle = install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, p.device_path.data());
  // Goes on the handle that already carries the device path, so a caller can get from one to the
  // other.
  install_protocol(p.handle, EFI_PCI_IO_PROTOCOL_GUID, &io);
  return p;
}

SimShimLock &SimFirmware::install_shim_lock() {
  if (shim_) return *shim_;  // one per firmware, like the real protocol
  shim_ = std::make_unique<SimShimLock>();
  SimShimLock &s = *shim_;
  // Verify receives no This pointer, so the bare protocol is enough and ShimVerify finds the fake
  // through S().
  s.proto.Verify = ShimVerify;
  s.proto.Hash = nullptr;
  s.proto.Context = nullptr;
  s.handle = install_protocol(nullptr, SHIM_LOCK_GUID, &s.proto);
  return s;
}

SimMemoryAcceptance &SimFirmware::install_memory_acceptance() {
  if (accept_) return *accept_;  // one per firmware, like the real protocol
  accept_ = std::make_unique<SimMemoryAcceptance>();
  SimMemoryAcceptance &a = *accept_;
  a.iface.owner = &a;
  a.iface.proto.AllowUnacceptedMemory = AllowUnaccepted;
  a.handle = install_protocol(nullptr, MEMORY_ACCEPTANCE_PROTOCOL_GUID, &a.iface.proto);
  return a;
}

SimAppleProperties &SimFirmware::install_apple_properties() {
  if (apple_props_) return *apple_props_;  // one per firmware, like the real protocol
  apple_props_ = std::make_unique<SimAppleProperties>();
  SimAppleProperties &a = *apple_props_;
  a.iface.owner = &a;
  a.iface.proto.version = APPLE_PROPERTIES_PROTOCOL_VERSION;
  a.iface.proto.get = nullptr;
  a.iface.proto.set = nullptr;
  a.iface.proto.del = nullptr;
  a.iface.proto.get_all = AppleGetAll;
  a.handle = install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, &a.iface.proto);
  return a;
}

SimAppleSetOs &SimFirmware::install_apple_set_os() {
  if (apple_set_os_) return *apple_set_os_;  // one per firmware, like the real protocol
  apple_set_os_ = std::make_unique<SimAppleSetOs>();
  SimAppleSetOs &a = *apple_set_os_;
  a.proto.version = 2;
  a.proto.set_os_version = AppleSetOsVersion;
  a.proto.set_os_vendor = AppleSetOsVendor;
  a.handle = install_protocol(nullptr, APPLE_SET_OS_PROTOCOL_GUID, &a.proto);
  return a;
}

void SimFirmware::set_shell_arguments(const std::vector<std::u16string> &argv) {
  // The strings are copied first, since the pointers collected below must point into the
  // firmware's own copy. Taking them while the vector still grew could leave some dangling.
  shell_argv_ = argv;
  shell_argv_ptrs_.clear();
  for (auto &a : shell_argv_) shell_argv_ptrs_.push_back(a.data());
  // The list ends in a null pointer that Argc does not count: two arguments give three pointers
  // and an Argc of 2.
  shell_argv_ptrs_.push_back(nullptr);
  shell_params_ = {};
  shell_params_.Argv = shell_argv_ptrs_.data();
  shell_params_.Argc = shell_argv_.size();
  // A later call finds the protocol already installed and only has to refresh shell_params_, which
  // the installed interface points to.
  if (!protocol_on(image_handle_, EFI_SHELL_PARAMETERS_PROTOCOL_GUID))
    install_protocol(image_handle_, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell_params_);
}

SimLoadFile2 &SimFirmware::install_load_file2(const std::vector<uint8_t> &device_path,
                                              std::vector<uint8_t> data) {
  load_file2_.push_back(std::make_unique<SimLoadFile2>());
  SimLoadFile2 &l = *load_file2_.back();
  l.iface.owner = &l;
  l.iface.proto.LoadFile = LoadFile2;
  // The path is copied into the fake before its address is installed, so the caller's vector may
  // go away afterwards.
  l.device_path = device_path;
  l.data = std::move(data);
  l.handle = install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, l.device_path.data());
  install_protocol(l.handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &l.iface.proto);
  return l;
}
