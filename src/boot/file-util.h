// Files beside the stub's image: opening a device's file system and a
// directory on it, the image's volume as one run shares it, listing
// directories (entry by entry, or the sorted names a filter keeps), fetching
// a file's info record and reading a whole file into one pool block in
// bounded chunks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "src/boot/util.h"

// Largest file file_read accepts; a bigger FileSize is EFI_BAD_BUFFER_SIZE.
inline constexpr uint64_t FILE_READ_MAX_SIZE = UINT64_C(16) * 1024 * 1024 * 1024;
// Largest amount asked of the firmware in one Read.
inline constexpr size_t FILE_READ_CHUNK_SIZE = 1024 * 1024;
// First size of info and directory-entry buffers: the fixed record and a
// 256-unit name.
inline constexpr size_t FILE_INFO_BUFFER_SIZE = 592;

// The root directory of the file system on device. *ret_file (written only
// on success) belongs to the caller, who closes it.
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);

// Opens path below root read-only; EFI_LOAD_ERROR when it is not a directory.
// On success the caller owns and closes *ret; on failure nothing stays open.
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret);

// The stub's own volume as the steps of one run read it (add-ons, side-car
// archives): every open of the volume or of a directory is a walk through
// the firmware's file system, so the steps share one root directory, opened
// at the first use, the image's extra directory path, worked out once, and
// the knowledge of which directories are missing, which nothing in a run
// creates. The owner starts it with image_volume and ends it with
// image_volume_close; a step handed none opens and closes its own.
inline constexpr size_t IMAGE_VOLUME_MISSING_MAX = 4;
struct ImageVolume {
  EFI_HANDLE device;
  const EFI_DEVICE_PATH *file_path;
  bool root_tried;
  EFI_STATUS root_status;
  EFI_FILE_PROTOCOL *root;
  bool extra_dir_known;
  CHAR16 *extra_dir;
  CHAR16 *missing[IMAGE_VOLUME_MISSING_MAX];  // paths that gave EFI_NOT_FOUND
  size_t n_missing;
};

// A volume record for the loaded image's device and file path; nothing is
// opened yet.
ImageVolume image_volume(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
// The root directory (open_volume of the device at the first call, its
// status kept for every later one); the volume keeps owning it.
EFI_STATUS image_volume_root(ImageVolume *volume, EFI_FILE_PROTOCOL **ret_root);
// image_extra_dir_path of the image's file path, or NULL; the volume owns it.
const CHAR16 *image_extra_dir(ImageVolume *volume);
// open_directory below the root; a path that was missing once answers
// EFI_NOT_FOUND again without a walk. The caller closes *ret.
EFI_STATUS image_volume_open_directory(ImageVolume *volume, const CHAR16 *path,
                                       EFI_FILE_PROTOCOL **ret);
// Closes the root and frees what the volume holds; harmless twice.
void image_volume_close(ImageVolume *volume);

// Reads the next entry of handle into *buffer (allocated on the first call,
// grown once when the firmware asks). At the end of the directory the buffer
// is freed and *buffer is NULL, *buffer_size 0. After an error the buffer
// stays with the caller.
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);

// Keeps (true) or drops one directory entry; context is the caller's, which
// the filter may also use to note what it saw.
typedef bool (*DirEntryFilter)(const EFI_FILE_INFO *info, void *context);

// Reads dir to its end and returns the names of the entries that wanted
// keeps, sorted with compare: a NULL-terminated array in *ret_names (NULL
// when none is kept) of *ret_n names, which the caller frees with
// free_str16_array. A failed read is logged as "Failed to read <what>
// directory of loaded image" and running out of room for the list as "Out of
// memory."; either status is returned, and nothing else is.
EFI_STATUS dir_list_names(EFI_FILE_PROTOCOL *dir, DirEntryFilter wanted, void *context,
                          compare_pointer_func_t compare, const char *what, CHAR16 ***ret_names,
                          size_t *ret_n);

// The file's EFI_FILE_INFO as a new pool block the caller frees.
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret);

// Reads the whole file name below dir into one new pool block followed by
// 2 zero bytes (3 for an odd FileSize), so it also reads as NUL-terminated
// 8-bit or CHAR16 text. *ret_size (when given) gets the bytes actually read,
// which is less than FileSize when the file turns out shorter. A file whose
// block cannot be allocated gives EFI_OUT_OF_RESOURCES.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size);
