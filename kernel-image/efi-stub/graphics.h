// The frame buffer the EFI stub describes to the kernel proper: the
// "video=efifb:" request, the choice of graphics output protocol and mode,
// the mode list with its key-or-timeout wait, and the screen_info it fills.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "kernel-image/interface/boot-protocol.h"

enum : uint32_t {
  VIDEO_REQUEST_NONE = 0,
  VIDEO_REQUEST_MODE = 1,
  VIDEO_REQUEST_RESOLUTION = 2,
  VIDEO_REQUEST_AUTO = 3,
  VIDEO_REQUEST_LIST = 4,
};

// What "video=efifb:..." asked for; zero (no request) until the option scan
// sees the option. `mode_or_width` is the mode number for VIDEO_REQUEST_MODE
// and the width for VIDEO_REQUEST_RESOLUTION; `format` -1 means any, `depth`
// 0 any.
struct video_request {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t format;
  uint8_t depth;
};
extern video_request stub_video_request;

// Reads the comma-separated items after "efifb:"; the last recognised item
// decides. Unrecognised items are skipped.
void parse_video_options(const char *text);
// Picks a GOP and a mode and fills `si` (which the caller zeroed). EFI_NOT_FOUND
// without a usable GOP, or the handle search's status.
EFI_STATUS setup_graphics_output(screen_info *si);

// The mode walk: `callback` sees every mode QueryMode answers, in ascending
// order, and true stops the walk at that mode; without a stop the result is
// `context` taken as a mode number.
using gop_mode_callback = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                                   uint64_t context);
uint32_t scan_gop_modes(const void *gop, gop_mode_callback callback, uint64_t context);
bool mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                             uint64_t context);
// The record auto fills: the largest usable mode seen so far.
struct largest_mode {
  uint32_t mode;
  uint32_t area;
  uint8_t depth;
};
// Context: the address of a largest_mode.
bool mode_pick_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                       uint64_t context);
// Context: the current mode number. Prints the mode's list line.
bool mode_print_entry(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                      uint64_t context);

// Bits per pixel: for PixelBitMask the span of all four masks together (0 when
// they are all empty), 32 for every other format.
uint8_t pixel_depth(uint32_t format, const EFI_PIXEL_BITMASK &masks);
struct bitmask_position {
  uint8_t size;
  uint8_t pos;
};
bitmask_position bitmask_field(uint32_t mask);
// screen_info from a mode's information and its frame buffer address.
void fill_screen_info(screen_info *si, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                      uint64_t frame_buffer);

// Waits for a key on the console input or for `microseconds`: EFI_SUCCESS with
// the key, EFI_TIMEOUT, EFI_UNSUPPORTED without a console input, or the
// firmware's error. The timer event never outlives the call.
EFI_STATUS wait_for_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY *key);
