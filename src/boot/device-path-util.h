// Device paths as the stub meets them: a bounded node walk, the text form
// (the firmware's, or our own when it has none), the image's extra
// directory, the GPT partition GUID of a device, cutting a path at a node
// and naming a file on a volume.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// True for an end-of-entire-path node (0x7F, 0xFF). dp must not be NULL.
bool device_path_is_end(const EFI_DEVICE_PATH *dp);

// A node's Length field (little-endian, header included).
static inline size_t device_path_node_length(const EFI_DEVICE_PATH *dp) {
  return (size_t)dp->Length[0] | (size_t)dp->Length[1] << 8;
}

// Checks the node at dp, which has `remaining` bytes of path left from its
// first byte (SIZE_MAX when the caller does not know the path's size): its
// header and its whole Length must lie within them, and Length must be at
// least 4. A bad node is logged and gives EFI_INVALID_PARAMETER; otherwise
// *ret_length receives the node's Length. Walks use it so that a Length of
// 0 cannot loop for ever and a node cannot run past a known path end.
EFI_STATUS device_path_check_node(const EFI_DEVICE_PATH *dp, size_t remaining, size_t *ret_length);

// The path as text: the firmware's device-path-to-text form when it offers
// one, else our built-in form. *ret is a new pool block the caller frees.
// size bounds the built-in walk; a malformed node gives EFI_INVALID_PARAMETER.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, CHAR16 **ret, size_t size = SIZE_MAX);
// The built-in text form alone (what device_path_to_str falls back to).
EFI_STATUS device_path_to_str_builtin(const EFI_DEVICE_PATH *dp, CHAR16 **ret,
                                      size_t size = SIZE_MAX);

// The GPT unique partition GUID on the device's path as 36-character text,
// or NULL when the handle is NULL, has no path or the path names no GPT
// partition. The caller frees the text.
CHAR16 *partition_uuid_from_handle(EFI_HANDLE handle);

// In place: '/' becomes '\' and each run of separators becomes one '\'.
void convert_efi_path(CHAR16 *path);
// In place: drops a boot counter "+LEFT[-DONE]" that stands at the first '+'
// and is followed by '.' or the end of the text; otherwise leaves it alone.
void strip_boot_counter_suffix(CHAR16 *path);

// The stub's extra directory, "<image path>.extra.d", from the loaded
// image's FilePath; NULL when the path is NULL, holds anything but file-path
// nodes, or has no text. size bounds the walk as above. The caller frees it.
CHAR16 *image_extra_dir_path(const EFI_DEVICE_PATH *file_path, size_t size = SIZE_MAX);

// New pool path: the bytes of path before node, then replacement (its
// Length bytes) when given, then an end-of-entire-path node.
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *replacement);

// New pool device path: the nodes of volume_path before its end, one
// file-path node for path, an end node. NULL when the volume's path is
// malformed or path does not fit in one node. The caller frees it.
EFI_DEVICE_PATH *make_file_device_path(const EFI_DEVICE_PATH *volume_path, const CHAR16 *path);
