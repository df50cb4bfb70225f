// File and directory routines of the stub over the firmware's simple file
// system. Handles opened here for our own use are closed on every path.
#include "src/boot/file-util.h"

#include "src/boot/device-path-util.h"
#include "src/boot/efi-string.h"
#include "src/boot/log.h"
#include "src/boot/util.h"

// Turns the firmware's volume, open, info and read calls into whole results: a root directory, a
// checked directory handle, a sorted name list or a file's contents. open_directory and file_read
// open names relative to a directory handle, while dir_list_names drives readdir until its buffer
// comes back NULL. An ImageVolume carries the root, the extra directory path and the missing paths
// from call to call, so it has to start in image_volume and end in image_volume_close. Results are
// stored only on success, except for readdir's buffer pair, which the caller passes in again each
// time.
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
  ASSERT(ret_file);

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume;
  EFI_STATUS err =
      BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&volume);
  if (err != EFI_SUCCESS) return err;

  EFI_FILE_PROTOCOL *root;
  err = volume->OpenVolume(volume, &root);
  if (err != EFI_SUCCESS) return err;

  *ret_file = root;
  return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret) {
  ASSERT(handle);
  ASSERT(ret);

  size_t size = FILE_INFO_BUFFER_SIZE;
  EFI_FILE_INFO *info = (EFI_FILE_INFO *)xmalloc(size);
  EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info);
  // GetInfo has put the needed size into size, so the second block fits the record exactly. There
  // is one retry; a second refusal is returned like any other error.
  if (err == EFI_BUFFER_TOO_SMALL) {
    pool_free(info);
    info = (EFI_FILE_INFO *)xmalloc(size);
    err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info);
  }
  if (err != EFI_SUCCESS) {
    pool_free(info);
    return err;
  }

  *ret = info;
  return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret) {
  ASSERT(root);
  ASSERT(ret);

  EFI_FILE_PROTOCOL *dir;
  EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) return err;

  EFI_FILE_INFO *info;
  // Open succeeds for ordinary files too, so only the info record tells whether path is a
  // directory. A failure to get the record takes the same way out and closes dir.
  err = get_file_info(dir, &info);
  if (err == EFI_SUCCESS) {
    if (!(info->Attribute & EFI_FILE_DIRECTORY)) err = EFI_LOAD_ERROR;
    pool_free(info);
  }
  if (err != EFI_SUCCESS) {
    dir->Close(dir);
    return err;
  }

  *ret = dir;
  return EFI_SUCCESS;
}

ImageVolume image_volume(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT(loaded_image);
  // The zeroed flags and count mean that nothing has been tried or remembered yet; the later calls
  // depend on that.
  ImageVolume volume = {};
  volume.device = loaded_image->DeviceHandle;
  volume.file_path = loaded_image->FilePath;
  return volume;
}

EFI_STATUS image_volume_root(ImageVolume *volume, EFI_FILE_PROTOCOL **ret_root) {
  ASSERT(volume);
  ASSERT(ret_root);

  // A failure is remembered as well, so a device without a file system is asked only once.
  // *ret_root is left untouched in that case.
  if (!volume->root_tried) {
    volume->root_status = open_volume(volume->device, &volume->root);
    volume->root_tried = true;
  }
  if (volume->root_status == EFI_SUCCESS) *ret_root = volume->root;
  return volume->root_status;
}

const CHAR16 *image_extra_dir(ImageVolume *volume) {
  ASSERT(volume);

  // A flag of its own is needed because NULL is a valid answer; testing the pointer would work the
  // path out again on every call.
  if (!volume->extra_dir_known) {
    volume->extra_dir = image_extra_dir_path(volume->file_path);
    volume->extra_dir_known = true;
  }
  return volume->extra_dir;
}

EFI_STATUS image_volume_open_directory(ImageVolume *volume, const CHAR16 *path,
                                       EFI_FILE_PROTOCOL **ret) {
  ASSERT(volume);
  ASSERT(path);
  ASSERT(ret);

  // Searched before the root is opened, so a remembered path costs no firmware call at all.
  for (size_t i = 0; i < volume->n_missing; i++)
    if (streq16(volume->missing[i], path)) return EFI_NOT_FOUND;

  EFI_FILE_PROTOCOL *root;
  EFI_STATUS err = image_volume_root(volume, &root);
  if (err != EFI_SUCCESS) return err;
  err = open_directory(root, path, ret);
  // Only EFI_NOT_FOUND is remembered; other errors may pass and are tried again. Once the four
  // places are taken, a further missing path still gets the right answer, at the price of a walk
  // each time.
  if (err == EFI_NOT_FOUND && volume->n_missing < IMAGE_VOLUME_MISSING_MAX)
    volume->missing[volume->n_missing++] = xstrdup16(path);
  return err;
}

void image_volume_close(ImageVolume *volume) {
  ASSERT(volume);

  if (volume->root) (void)volume->root->Close(volume->root);
  pool_free(volume->extra_dir);
  for (size_t i = 0; i < volume->n_missing; i++) pool_free(volume->missing[i]);
  // Device and path survive the reset, which brings the record back to the state image_volume gave
  // it. The cleared pointers and count leave a second close nothing to release.
  EFI_HANDLE device = volume->device;
  const EFI_DEVICE_PATH *file_path = volume->file_path;
  *volume = ImageVolume{};
  volume->device = device;
  volume->file_path = file_path;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
  ASSERT(handle);
  ASSERT(buffer);
  ASSERT(buffer_size);

  if (!*buffer) {
    *buffer_size = FILE_INFO_BUFFER_SIZE;
    *buffer = (EFI_FILE_INFO *)xmalloc(*buffer_size);
  }

  // Read replaces size with the length of the entry, so the capacity must stay apart in
  // *buffer_size: a 100-byte entry sets size to 100 while the buffer remains 592 bytes.
  size_t size = *buffer_size;
  EFI_STATUS err = handle->Read(handle, &size, *buffer);
  // The firmware does not advance the directory position when the buffer is too small, so the
  // second Read delivers the same entry and none is skipped.
  if (err == EFI_BUFFER_TOO_SMALL) {
    pool_free(*buffer);
    *buffer_size = size;
    *buffer = (EFI_FILE_INFO *)xmalloc(*buffer_size);
    err = handle->Read(handle, &size, *buffer);
  }
  if (err != EFI_SUCCESS) return err;

  // Success with 0 bytes is the firmware's end-of-directory mark. dir_list_names ends its loop on
  // the NULL set here.
  if (size == 0) {
    pool_free(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS dir_list_names(EFI_FILE_PROTOCOL *dir, DirEntryFilter wanted, void *context,
                          compare_pointer_func_t compare, const char *what, CHAR16 ***ret_names,
                          size_t *ret_n) {
  ASSERT(dir);
  ASSERT(wanted);
  ASSERT(compare);
  ASSERT(ret_names);
  ASSERT(ret_n);

  CHAR16 **names = nullptr;
  size_t n_names = 0, n_allocated = 0, info_size = 0;
  EFI_FILE_INFO *info = nullptr;

  for (;;) {
    EFI_STATUS err = readdir(dir, &info, &info_size);
    if (err != EFI_SUCCESS) {
      // readdir leaves its buffer with us after an error, and the names gathered so far are
      // dropped: a partial list is never returned.
      pool_free(info);
      free_str16_array(names);
      return log_error_status(err, "Failed to read %s directory of loaded image: %m", what);
    }
    if (!info) break;
    if (!wanted(info, context)) continue;

    if (str16_array_append(&names, &n_names, &n_allocated, info->FileName) != EFI_SUCCESS) {
      pool_free(info);
      free_str16_array(names);
      return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
    }
  }

  // Directory order is up to the file system; sorting makes the result independent of it. With no
  // names the array is still NULL and there is nothing to sort.
  if (n_names > 0) sort_pointer_array((void **)names, n_names, compare);
  *ret_names = names;
  *ret_n = n_names;
  return EFI_SUCCESS;
}

// Reads up to size bytes from the current position of handle into data, in
// chunks; *ret_read gets the bytes read. Stops early at a 0-byte Read.
static EFI_STATUS read_chunks(EFI_FILE_PROTOCOL *handle, uint8_t *data, size_t size,
                              size_t *ret_read) {
  size_t total = 0;
  while (total < size) {
    size_t remaining = size - total;
    // Read takes the wanted size in chunk and returns the size delivered there. A file of 2.5 MiB
    // is asked for as 1 MiB, 1 MiB and 0.5 MiB.
    size_t chunk = min_of(remaining, FILE_READ_CHUNK_SIZE);
    EFI_STATUS err = handle->Read(handle, &chunk, data + total);
    if (err != EFI_SUCCESS) return err;
    // The file ended before the size its info record gave. Without this exit total would stop
    // growing and the loop would not end.
    if (chunk == 0) break;
    // A larger answer would push total past size and make the next size - total wrap around.
    ASSERT(chunk <= remaining);
    total += chunk;
  }
  *ret_read = total;
  return EFI_SUCCESS;
}

static EFI_STATUS read_open_file(EFI_FILE_PROTOCOL *handle, char **ret, size_t *ret_size) {
  EFI_FILE_INFO *info;
  EFI_STATUS err = get_file_info(handle, &info);
  if (err != EFI_SUCCESS) return err;
  uint64_t file_size = info->FileSize;
  pool_free(info);

  // Checked before anything is allocated for the data.
  if (file_size > FILE_READ_MAX_SIZE) return EFI_BAD_BUFFER_SIZE;

  // 2 zero bytes end it as 8-bit or CHAR16 text; a third completes the
  // CHAR16 terminator after an odd size.
  size_t n_zero = file_size % 2 == 0 ? 2 : 3;

  // A file that does not fit in memory is skipped by the caller like a
  // read error, rather than halting the boot as xmalloc would.
  uint8_t *data = nullptr;
  // A 5-byte file takes 8 bytes: the first zero completes the CHAR16 unit begun by the last data
  // byte, and the other two form the terminator.
  if (BS->AllocatePool(EfiLoaderData, file_size + n_zero, (void **)&data) != EFI_SUCCESS || !data)
    return EFI_OUT_OF_RESOURCES;

  size_t n_read;
  err = read_chunks(handle, data, file_size, &n_read);
  if (err != EFI_SUCCESS) {
    pool_free(data);
    return err;
  }

  // Right behind what was read, so a short file still ends in zeroes.
  for (size_t i = 0; i < n_zero; i++) data[n_read + i] = 0;

  *ret = (char *)data;
  if (ret_size) *ret_size = n_read;
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, char **ret, size_t *ret_size) {
  ASSERT(dir);
  ASSERT(name);
  ASSERT(ret);

  EFI_FILE_PROTOCOL *handle = nullptr;
  EFI_STATUS err = dir->Open(dir, &handle, name, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) return err;
  ASSERT(handle);

  // The helper returns from several places; opening and closing around it gives one Close for all
  // of them. The data lies in its own pool block and outlives the handle.
  err = read_open_file(handle, ret, ret_size);
  handle->Close(handle);
  return err;
}
