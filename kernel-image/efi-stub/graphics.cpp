// Graphics output for the kernel proper: one GOP (the console's, when it has
// one), the mode "video=efifb:" asks for, and screen_info describing that
// mode's linear frame buffer. Nothing here stops the boot.

#include "kernel-image/efi-stub/graphics.h"

#include "kernel-image/common/boot-string.h"
#include "kernel-image/efi-stub/efi-call.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

// Turns the text of a video option into one pending request, then uses it to pick a display mode
// and describe the resulting frame buffer. parse_video_options has to run before
// setup_graphics_output, since the two share nothing but the global request below; left zeroed, it
// means keep the current mode. Setup finds a usable GOP, lets choose_mode turn the request into a
// mode number, switches only if that number differs, and then reads the mode information afresh to
// fill screen_info. Resolution, auto and list requests share one mode walk and differ in the
// callback and the context value they hand it. All firmware access needs boot services to be still
// running.
video_request stub_video_request;

namespace {

// Ten million microseconds, used both as the key timeout and as the plain stall when the key wait
// fails.
constexpr uint64_t LIST_WAIT_US = 10 * 1000 * 1000;
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL: Reset, ReadKeyStroke, WaitForKey.
constexpr efi_slot CONIN_ReadKeyStroke = EFI_MEMBER(1);
// This member is an event, so it is read and waited on, unlike ReadKeyStroke, which is called.
constexpr efi_slot CONIN_WaitForKey = EFI_MEMBER(2);

// ---- the option -----------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Every item parser insists on this after its last character, so "mode=3x" or "automatic" is
// rejected whole instead of being accepted by its prefix.
bool item_ends(const char *p) { return *p == ',' || *p == '\0'; }
// A text shorter than the prefix is fine: its terminating NUL differs from the prefix character
// and ends the loop before anything beyond it is read.
bool starts_with(const char *p, const char *prefix) {
  for (; *prefix; p++, prefix++)
    if (*p != *prefix) return false;
  return true;
}

// "mode=" and a number (base detection).
bool parse_mode_item(const char *p, const char **end) {
  // The prefix test must come first: only once five characters have matched is p[5] known to lie
  // within the string. The digit test refuses an empty number and a sign.
  if (!starts_with(p, "mode=") || !is_digit(p[5])) return false;
  char *after;
  uint64_t n = parse_unsigned(p + 5, &after, 0);
  if (!item_ends(after)) return false;
  // Written only after the whole item has been accepted, so a malformed item leaves an earlier
  // request standing.
  stub_video_request.kind = VIDEO_REQUEST_MODE;
  stub_video_request.mode_or_width = uint32_t(n);
  *end = after;
  return true;
}

// WIDTHxHEIGHT with an optional -rgb, -bgr or -DEPTH.
bool parse_resolution_item(const char *p, const char **end) {
  if (!is_digit(*p)) return false;
  char *q;
  uint64_t width = parse_unsigned(p, &q, 10);
  if (*q != 'x' || !is_digit(q[1])) return false;
  uint64_t height = parse_unsigned(q + 1, &q, 10);
  // -1 and 0 are the "any" values, kept when no suffix follows. "1024x768-bgr" sets the format and
  // leaves depth 0; "800x600-16" sets depth 16 and leaves the format at -1.
  int32_t format = -1;
  uint64_t depth = 0;
  if (*q == '-') {
    q++;
    if (starts_with(q, "rgb")) {
      format = PixelRedGreenBlueReserved8BitPerColor;
      q += 3;
    } else if (starts_with(q, "bgr")) {
      format = PixelBlueGreenRedReserved8BitPerColor;
      q += 3;
    } else if (is_digit(*q)) {
      depth = parse_unsigned(q, &q, 10);
    } else {
      return false;
    }
  }
  if (!item_ends(q)) return false;
  // Replaces the whole record, so a format or depth from an earlier resolution item does not leak
  // into this one.
  stub_video_request = {VIDEO_REQUEST_RESOLUTION, uint32_t(width), uint32_t(height), format,
                        uint8_t(depth)};
  *end = q;
  return true;
}

// Matches a bare keyword. Only the kind changes; the other fields may keep values from an earlier
// item, which the auto and list paths do not read.
bool parse_word_item(const char *p, const char *word, uint32_t kind, const char **end) {
  if (!starts_with(p, word)) return false;
  const char *q = p;
  while (*word++) q++;
  if (!item_ends(q)) return false;
  stub_video_request.kind = kind;
  *end = q;
  return true;
}

// ---- firmware calls ------------------------------------------------------------------

const void *bs() { return efi_boot_services(); }

// On success the firmware allocates the handle array from pool and the caller owns it;
// setup_graphics_output frees it on both of its later exits.
EFI_STATUS locate_handle_buffer(const EFI_GUID *guid, uint64_t *count, void **buffer) {
  return efi_call(bs(), EFI_BS_LocateHandleBuffer, efi_u32(ByProtocol), efi_ptr(guid),
                  efi_ptr(nullptr), efi_out(count), efi_out(buffer));
}

const void *gop_mode(const void *gop) { return efi_read_pointer(gop, EFI_GOP_Mode); }
uint32_t gop_max_mode(const void *gop) { return efi_read_u32(gop_mode(gop), EFI_GOP_MODE_MaxMode); }
uint32_t gop_current_mode(const void *gop) {
  return efi_read_u32(gop_mode(gop), EFI_GOP_MODE_Mode);
}
// The current mode's information (the record has no pointers: one layout).
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *gop_current_info(const void *gop) {
  // The mode record may be absent, and so may its information pointer, so callers test the result
  // for null before using it.
  const void *mode = gop_mode(gop);
  if (mode == nullptr) return nullptr;
  return efi_read_pointer<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>(mode, EFI_GOP_MODE_Info);
}
uint64_t gop_frame_buffer(const void *gop) {
  return efi_read_u64(gop_mode(gop), EFI_GOP_MODE_FrameBufferBase);
}

// QueryMode; the caller frees *info (pool) on success.
EFI_STATUS gop_query_mode(const void *gop, uint32_t mode,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  // QueryMode requires somewhere to store the size, though nothing here uses it. Clearing *info
  // lets callers recognise a success that delivered no information.
  uint64_t size = 0;
  *info = nullptr;
  return efi_protocol_call(gop, EFI_GOP_QueryMode, efi_u32(mode), efi_out(&size), efi_out(info));
}

EFI_STATUS gop_set_mode(const void *gop, uint32_t mode) {
  return efi_protocol_call(gop, EFI_GOP_SetMode, efi_u32(mode));
}

// Relies on the UEFI enum order: the RGB, BGR and bit-mask formats come first, while PixelBltOnly,
// which has no linear frame buffer, and anything unknown lie above.
bool format_usable(uint32_t format) { return format <= PixelBitMask; }

// ---- choosing -------------------------------------------------------------------------

bool handle_is_console_out(uint64_t handle) {
  // Only the status matters: the GUID marks the handle as a console output device, and the
  // interface pointer is discarded.
  void *unused = nullptr;
  return fw_handle_protocol(reinterpret_cast<EFI_HANDLE>(handle), &EFI_CONSOLE_OUT_DEVICE_GUID,
                            &unused) == EFI_SUCCESS;
}

// Returns the first usable GOP that is also a console output, otherwise the first usable one, or
// null if there is none. Usability is judged by the mode each GOP is in now.
const void *choose_gop(const void *handles, uint64_t count) {
  const void *first = nullptr;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t handle = efi_handle_at(handles, i);
    void *gop = nullptr;
    if (fw_handle_protocol(reinterpret_cast<EFI_HANDLE>(handle), &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                           &gop) != EFI_SUCCESS ||
        gop == nullptr)
      continue;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = gop_current_info(gop);
    if (info == nullptr || !format_usable(info->PixelFormat)) continue;
    if (handle_is_console_out(handle)) return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

uint32_t choose_requested_mode(const void *gop, uint32_t current) {
  uint32_t wanted = stub_video_request.mode_or_width;
  // Tested before the range and QueryMode checks, so asking for the mode already set succeeds
  // without a firmware call.
  if (wanted == current) return current;
  if (wanted >= gop_max_mode(gop)) {
    stub_log(STUB_LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
  if (gop_query_mode(gop, wanted, &info) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  // Success without the information leaves nothing that shows the mode usable.
  bool usable = info != nullptr && format_usable(info->PixelFormat);
  // The format has to be read before this point, because the buffer it lives in is released here,
  // ahead of both outcomes.
  free_pool_ref(reinterpret_cast<void *const *>(&info));
  if (!usable) {
    stub_log(STUB_LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// Listing changes nothing: whatever happens with the key, the current mode is returned and no mode
// switch follows.
uint32_t list_modes(const void *gop, uint32_t current) {
  stub_log("Available graphics modes are 0-%u\n", gop_max_mode(gop) - 1);
  stub_log("  * = current mode\n  - = unusable mode\n");
  scan_gop_modes(gop, mode_print_entry, current);
  stub_log("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = wait_for_key_or_timeout(LIST_WAIT_US, &key);
  // A timeout is a normal end of the wait. Any other error may have returned at once, so the stall
  // gives the user time to read the list.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_call(bs(), EFI_BS_Stall, efi_uintn(LIST_WAIT_US));
  }
  return current;
}

uint32_t choose_mode(const void *gop) {
  uint32_t current = gop_current_mode(gop);
  switch (stub_video_request.kind) {
    case VIDEO_REQUEST_MODE:
      return choose_requested_mode(gop, current);
    case VIDEO_REQUEST_RESOLUTION: {
      const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = gop_current_info(gop);
      // The current mode is tried first, so a match avoids a switch even if a lower-numbered mode
      // matches too. Otherwise passing `current` as context makes it the fallback when the walk
      // finds nothing.
      if (info && mode_matches_resolution(info, current, 0)) return current;
      return scan_gop_modes(gop, mode_matches_resolution, current);
    }
    case VIDEO_REQUEST_AUTO: {
      largest_mode largest = {};
      // The walk's return value is ignored: this callback never stops it, so the result would be
      // just the low half of the record's address. The answer is in `largest`.
      scan_gop_modes(gop, mode_pick_largest, uint64_t(uintptr_t(&largest)));
      return largest.mode;
    }
    case VIDEO_REQUEST_LIST:
      return list_modes(gop, current);
    default:
      return current;
  }
}

}  // namespace

// ---- the option -----------------------------------------------------------------------

void parse_video_options(const char *text) {
  const char *p = text;
  while (*p) {
    const char *end = nullptr;
    if (!parse_mode_item(p, &end) && !parse_resolution_item(p, &end) &&
        !parse_word_item(p, "auto", VIDEO_REQUEST_AUTO, &end) &&
        !parse_word_item(p, "list", VIDEO_REQUEST_LIST, &end)) {
      // No parser accepted the item, so skip to its comma or the final NUL. For an empty item
      // `end` stays at p, and stepping over the comma below still makes progress.
      end = p;
      while (!item_ends(end)) end++;
    }
    p = *end == ',' ? end + 1 : end;
  }
}

// ---- modes ------------------------------------------------------------------------------

bitmask_position bitmask_field(uint32_t mask) {
  // The bit-counting builtins are undefined for 0, so an empty mask is answered here. Otherwise
  // 0x00FF0000 gives low 16 and high 23, hence size 8 at position 16.
  if (mask == 0) return {0, 0};
  uint8_t low = uint8_t(__builtin_ctz(mask));
  uint8_t high = uint8_t(31 - __builtin_clz(mask));
  return {uint8_t(high + 1 - low), low};
}

uint8_t pixel_depth(uint32_t format, const EFI_PIXEL_BITMASK &m) {
  if (format != PixelBitMask) return 32;
  // The reserved bits count towards the depth. Masks 0xF800, 0x07E0 and 0x001F with no reserved
  // bits combine to 0xFFFF, which gives 16.
  bitmask_position all = bitmask_field(m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask);
  return all.size;
}

uint32_t scan_gop_modes(const void *gop, gop_mode_callback callback, uint64_t context) {
  uint32_t max = gop_max_mode(gop);
  for (uint32_t mode = 0; mode < max; mode++) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
    if (gop_query_mode(gop, mode, &info) != EFI_SUCCESS || info == nullptr) continue;
    // The information is freed right after the callback, so a callback must copy what it needs and
    // keep no pointer to it.
    bool stop = callback(info, mode, context);
    free_pool_ref(reinterpret_cast<void *const *>(&info));
    if (stop) return mode;
  }
  return uint32_t(context);
}

bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t, uint64_t) {
  const video_request &r = stub_video_request;
  if (!format_usable(info->PixelFormat)) return false;
  if (info->HorizontalResolution != r.mode_or_width || info->VerticalResolution != r.height)
    return false;
  // The sign test guards the cast: -1 would otherwise become a huge unsigned value that equals no
  // format.
  if (r.format >= 0 && uint32_t(r.format) != info->PixelFormat) return false;
  // RGB and BGR modes count as 32 bits, so a request such as "800x600-24" can match only a
  // bit-mask mode whose masks span 24 bits.
  if (r.depth != 0 && r.depth != pixel_depth(info->PixelFormat, info->PixelInformation))
    return false;
  return true;
}

bool mode_pick_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                       uint64_t context) {
  auto *largest = reinterpret_cast<largest_mode *>(uintptr_t(context));
  if (!format_usable(info->PixelFormat)) return false;
  uint32_t area = info->HorizontalResolution * info->VerticalResolution;
  uint8_t depth = pixel_depth(info->PixelFormat, info->PixelInformation);
  // The strict comparisons keep the lowest-numbered mode among equals; depth only breaks ties in
  // area. 1920x1080 (2073600 pixels) beats 1280x1024 (1310720) at whatever depth.
  if (area > largest->area || (area == largest->area && depth > largest->depth))
    *largest = {mode, area, depth};
  // Returning false keeps the walk going, as the largest mode is known only after all have been
  // seen.
  return false;
}

bool mode_print_entry(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                      uint64_t current) {
  uint32_t f = info->PixelFormat;
  const char *format = f == PixelRedGreenBlueReserved8BitPerColor   ? "rgb"
                       : f == PixelBlueGreenRedReserved8BitPerColor ? "bgr"
                       : f == PixelBltOnly                          ? "blt"
                       : f == PixelBitMask                          ? ""
                                                                    : "xxx";
  // Depth is shown only for bit-mask modes, whose format name is empty. By printf rules the zero
  // precision prints nothing for a 0, so lines end in "-rgb" or, for example, "-16".
  uint8_t depth = f == PixelBitMask ? pixel_depth(f, info->PixelInformation) : 0;
  stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
           format_usable(f) ? ' ' : '-', info->HorizontalResolution, info->VerticalResolution,
           format, depth);
  return false;
}

// ---- screen_info --------------------------------------------------------------------------

void fill_screen_info(screen_info *si, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                      uint64_t frame_buffer) {
  uint32_t f = info->PixelFormat;
  // Without a linear frame buffer the record is left untouched, including the video type that
  // would announce one.
  if (!format_usable(f)) return;
  si->orig_video_isVGA = VIDEO_TYPE_EFI;
  si->lfb_width = uint16_t(info->HorizontalResolution);
  si->lfb_height = uint16_t(info->VerticalResolution);
  si->lfb_base = uint32_t(frame_buffer);
  // The address is split into halves, and the capability bit below tells the reader to use the
  // upper one. A base of 0x400000000 gives lfb_base 0, ext_lfb_base 4 and the bit set.
  si->ext_lfb_base = uint32_t(frame_buffer >> 32);
  si->capabilities =
      VIDEO_CAPABILITY_SKIP_QUIRKS | (si->ext_lfb_base ? VIDEO_CAPABILITY_64BIT_BASE : 0);
  si->pages = 1;
  if (f == PixelBitMask) {
    const EFI_PIXEL_BITMASK &m = info->PixelInformation;
    bitmask_position r = bitmask_field(m.RedMask), g = bitmask_field(m.GreenMask),
                     b = bitmask_field(m.BlueMask), x = bitmask_field(m.ReservedMask);
    si->red_size = r.size, si->red_pos = r.pos;
    si->green_size = g.size, si->green_pos = g.pos;
    si->blue_size = b.size, si->blue_pos = b.pos;
    si->rsvd_size = x.size, si->rsvd_pos = x.pos;
    si->lfb_depth = uint16_t(r.size + g.size + b.size + x.size);
    // The line length comes from PixelsPerScanLine, not the visible width, since a scan line may
    // carry padding. At depth 16 and 2048 pixels per line it is 4096 bytes.
    si->lfb_linelength = uint16_t((si->lfb_depth * info->PixelsPerScanLine) / 8);
  } else {
    bool rgb = f == PixelRedGreenBlueReserved8BitPerColor;
    si->lfb_depth = 32;
    si->lfb_linelength = uint16_t(info->PixelsPerScanLine * 4);
    si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
    // Positions are bit offsets in a little-endian 32-bit pixel: the colour named first in the
    // format sits in the lowest byte.
    si->red_pos = rgb ? 0 : 16;
    si->green_pos = 8;
    si->blue_pos = rgb ? 16 : 0;
    si->rsvd_pos = 24;
  }
  si->lfb_size = uint32_t(si->lfb_linelength) * si->lfb_height;
}

EFI_STATUS setup_graphics_output(screen_info *si) {
  uint64_t count = 0;
  void *handles = nullptr;
  EFI_STATUS status = locate_handle_buffer(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &handles);
  if (status != EFI_SUCCESS) return status;

  const void *gop = choose_gop(handles, count);
  if (gop == nullptr) {
    free_pool_ref(&handles);
    return EFI_NOT_FOUND;
  }
  uint32_t current = gop_current_mode(gop);
  uint32_t mode = choose_mode(gop);
  // A failed switch is only logged. The information is read after this step, so it describes
  // whichever mode the GOP then reports.
  if (mode != current && gop_set_mode(gop, mode) != EFI_SUCCESS)
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set requested mode\n");

  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = gop_current_info(gop);
  if (info) fill_screen_info(si, info, gop_frame_buffer(gop));
  free_pool_ref(&handles);
  return EFI_SUCCESS;
}

// ---- the key wait ---------------------------------------------------------------------------

EFI_STATUS wait_for_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY *key) {
  const void *con_in = efi_read_pointer(efi_system_table(), EFI_ST_ConIn);
  if (con_in == nullptr) return EFI_UNSUPPORTED;

  uint64_t timer = 0;
  // No notification function is given, so the event is purely something to wait on and its
  // priority level stays 0.
  EFI_STATUS status = efi_call(bs(), EFI_BS_CreateEvent, efi_u32(EVT_TIMER), efi_uintn(0),
                               efi_ptr(nullptr), efi_ptr(nullptr), efi_out(&timer));
  if (status != EFI_SUCCESS) return status;
  // SetTimer counts in units of 100 ns, hence the factor of 10: ten million microseconds become
  // 100000000 units.
  status = efi_call(bs(), EFI_BS_SetTimer, efi_uintn(timer), efi_u32(TimerRelative),
                    efi_u64(microseconds * 10));
  if (status != EFI_SUCCESS) {
    efi_call(bs(), EFI_BS_CloseEvent, efi_uintn(timer));
    return status;
  }

  // The event array in the firmware's own pointer width.
  uint64_t wait_for_key = efi_read_ptr(con_in, CONIN_WaitForKey);
  uint64_t events[2] = {wait_for_key, timer};
  // 32-bit firmware expects 4-byte events side by side, so both are packed into the first 8 bytes
  // of the array. The values come from the locals, so overwriting the array loses nothing.
  if (!firmware_is_64bit) {
    uint32_t *narrow = reinterpret_cast<uint32_t *>(events);
    narrow[0] = uint32_t(wait_for_key);
    narrow[1] = uint32_t(timer);
  }
  uint64_t index = 0;
  status = efi_call(bs(), EFI_BS_WaitForEvent, efi_uintn(2), efi_ptr(events), efi_out(&index));
  // The index tells which event fired: 0 is the key, which still has to be fetched with
  // ReadKeyStroke, and 1 is the timer. A failed wait keeps its own status.
  if (status == EFI_SUCCESS)
    status =
        index == 0 ? efi_protocol_call(con_in, CONIN_ReadKeyStroke, efi_ptr(key)) : EFI_TIMEOUT;
  // Reached after success, timeout and error alike. The close result is not stored, so the status
  // of the wait is what the caller gets.
  efi_call(bs(), EFI_BS_CloseEvent, efi_uintn(timer));
  return status;
}
