// The initrd of the EFI road: asked from a loader's LoadFile2 handle, else
// read from the files that "initrd=" options name, measured into PCR 9 and
// published as `initrd_table`. The initrd's bytes are never looked at.

#include "kernel-image/efi-stub/initrd.h"

#include "kernel-image/efi-stub/measure.h"
#include "kernel-image/efi-stub/memory.h"
#include "kernel-image/efi-stub/options.h"
#include "kernel-image/efi-stub/protocol-calls.h"
#include "kernel-image/efi-stub/stub-console.h"
#include "kernel-image/efi-stub/stub-services.h"

void *device_path_from_text;

namespace {

constexpr uint64_t READ_CHUNK = 0x100000;
constexpr uint64_t FILE_INFO_BYTES = 592;  // the fixed part and a 255-unit name with its NUL

// Rounds up without adding first, so a size near 2^64 cannot wrap: 0x1001 gives 1 + 1 = 2 pages,
// 0x1000 gives 1 and 0 gives 0.
uint64_t pages_of(uint64_t size) { return (size >> 12) + ((size & 0xFFF) != 0); }

// Joins two bytes, low one first, because neither the load options nor a device path node need be
// aligned for char16_t.
char16_t unit_at(const uint8_t *p, size_t i) { return char16_t(p[2 * i] | p[2 * i + 1] << 8); }

void copy_bytes(uint8_t *to, const uint8_t *from, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) to[i] = from[i];
}

// What the LoadFile2 road found: an initrd (maybe empty), nothing there, or a failure.
enum class road { loaded, absent, failed };

// Asks the provider twice, first with no buffer to learn the size, then for the bytes. *base and
// *size are written at the very end, so on every other outcome the caller's values stand.
road load_from_device_path(uint64_t hard_limit, uint64_t *base, uint64_t *size,
                           EFI_STATUS *status) {
  // The search moves `rest` past the part of the path that matched; that remainder is the path the
  // provider is then asked for.
  const void *rest = &initrd_media_device_path;
  EFI_HANDLE handle = nullptr;
  if (fw_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle) != EFI_SUCCESS)
    return road::absent;
  void *load_file = nullptr;
  *status = fw_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
  if (*status != EFI_SUCCESS) return road::failed;

  uint64_t need = 0;
  EFI_STATUS probe = fw_load_file(load_file, rest, &need, nullptr);
  if (probe == EFI_NOT_FOUND) return road::absent;  // a provider with no initrd to give
  // Without a buffer this is the one answer that comes with a size, so even EFI_SUCCESS counts as
  // a load error here.
  if (probe != EFI_BUFFER_TOO_SMALL) {
    *status = EFI_LOAD_ERROR;
    return road::failed;
  }
  if (need == 0) return road::loaded;  // a provider with an empty initrd: none

  uint64_t pages = 0;
  *status = allocate_pages_below(need, &pages, hard_limit);
  if (*status != EFI_SUCCESS) return road::failed;
  uint64_t got = need;
  if (fw_load_file(load_file, rest, &got, reinterpret_cast<void *>(uintptr_t(pages))) !=
      EFI_SUCCESS) {
    free_pages_range(need, pages);
    *status = EFI_LOAD_ERROR;
    return road::failed;
  }
  stub_log(STUB_LOG_INFO "Loaded initrd from KOVIX_EFI_INITRD_MEDIA_GUID device path\n");
  *base = pages;
  *size = need;
  return road::loaded;
}

// The file road's state for one call: the buffer so far and what is open.
struct file_loader {
  uint64_t soft_limit, hard_limit;
  uint64_t buffer = 0;     // pages holding the files loaded so far
  uint64_t allocated = 0;  // bytes those pages were allocated for
  uint64_t total = 0;
  void *root = nullptr;
  void *file = nullptr;

  // Clearing both handles makes a second call harmless, and lets the next file start with nothing
  // open.
  void close_open() {
    if (file) fw_file_close(file);
    if (root) fw_file_close(root);
    file = root = nullptr;
  }
};

EFI_STATUS open_image_volume(void *loaded_image, void **root) {
  void *fs = nullptr;
  EFI_STATUS status = fw_handle_protocol(fw_loaded_image_device(loaded_image),
                                         &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = fw_open_volume(fs, root);
  if (status != EFI_SUCCESS) stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// The volume a name lies on: the one its text device path names when the
// firmware can tell, else the image's own. `name` may be replaced by the
// path node's file name.
EFI_STATUS open_volume_for(void *loaded_image, char16_t (&name)[INITRD_NAME_UNITS + 1],
                           void **root) {
  // The protocol is kept for later files. A failed search puts null back, so the next file
  // searches again.
  if (!device_path_from_text && fw_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                                                   &device_path_from_text) != EFI_SUCCESS)
    device_path_from_text = nullptr;
  if (device_path_from_text) {
    void *path = fw_text_to_device_path(device_path_from_text, name);
    const void *rest = path;
    EFI_HANDLE handle = nullptr;
    void *fs = nullptr;
    if (path &&
        fw_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) ==
            EFI_SUCCESS &&
        fw_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs) == EFI_SUCCESS) {
      const uint8_t *node = static_cast<const uint8_t *>(rest);
      // What is left of the path after the file system's device must start with a file path node,
      // since its name is what gets opened on that volume.
      if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILEPATH_DP) {
        stub_log(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node[0],
                 node[1]);
        fw_free_pool(path);
        return EFI_LOAD_ERROR;
      }
      // The node's own length bounds its name, whatever the NUL says.
      uint16_t length = uint16_t(node[2] | node[3] << 8);
      // Four header bytes come before the name: a length of 30 leaves (30 - 4) / 2 = 13 units, and
      // a length of 4 or less leaves none.
      size_t units = length > 4 ? (length - 4) / 2 : 0;
      size_t n = 0;
      while (n < units && n < INITRD_NAME_UNITS && unit_at(node + 4, n)) {
        name[n] = unit_at(node + 4, n);
        n++;
      }
      name[n] = 0;
      // `node` points into `path`, so the path is freed after the name has been copied out.
      fw_free_pool(path);
      EFI_STATUS status = fw_open_volume(fs, root);
      if (status == EFI_SUCCESS) return status;
      stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
      // These two statuses fall through to the image's own volume, with `name` already cut down to
      // the node's file name.
      if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;
    } else if (path) {
      fw_free_pool(path);
    }
  }
  return open_image_volume(loaded_image, root);
}

// Grows the buffer to hold `more` bytes after the total so far.
EFI_STATUS make_room(file_loader &l, uint64_t more) {
  uint64_t wanted;
  if (__builtin_add_overflow(l.total, more, &wanted)) return EFI_BAD_BUFFER_SIZE;
  // Compares pages, not bytes: with 0x1800 bytes allocated, 0x1F00 still fits in 2 pages, while
  // 0x2800 needs 3 and moves the buffer. An empty first file allocates nothing.
  if (pages_of(wanted) <= pages_of(l.allocated)) return EFI_SUCCESS;
  uint64_t pages = 0;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  // The soft limit is a preference: when it leaves no room, or is not below the hard limit, the
  // second attempt uses the hard limit. Other errors end the search.
  if (l.soft_limit < l.hard_limit) status = allocate_pages_below(wanted, &pages, l.soft_limit);
  if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(wanted, &pages, l.hard_limit);
  if (status != EFI_SUCCESS) return status;
  copy_bytes(reinterpret_cast<uint8_t *>(uintptr_t(pages)),
             reinterpret_cast<const uint8_t *>(uintptr_t(l.buffer)), l.total);
  // The old pages go after the copy, and a failed allocation returns before this point, so the
  // files loaded so far stay owned by `l` for the caller to free.
  free_pages_range(l.allocated, l.buffer);
  l.buffer = pages;
  l.allocated = wanted;
  return EFI_SUCCESS;
}

// Appends the open file at l.total; make_room must have run for the same size. The total grows
// once the whole file is in, so a failed read leaves it unchanged.
EFI_STATUS read_whole(file_loader &l, uint64_t file_size) {
  uint64_t chunk = stub_flag_nochunk ? file_size : READ_CHUNK;
  uint8_t *at = reinterpret_cast<uint8_t *>(uintptr_t(l.buffer)) + l.total;
  uint64_t left = file_size;
  while (left) {
    // A file of 0x280000 bytes is asked for as 0x100000, 0x100000 and 0x80000. A short read is
    // fine: the next one starts where it ended.
    uint64_t want = left < chunk ? left : chunk;
    uint64_t got = want;
    EFI_STATUS status = fw_file_read(l.file, &got, at);
    // A read that delivers nothing (or more than asked) would never end the file.
    if (status == EFI_SUCCESS && (got == 0 || got > want)) status = EFI_END_OF_FILE;
    if (status != EFI_SUCCESS) return status;
    at += got;
    left -= got;
  }
  l.total += file_size;
  return EFI_SUCCESS;
}

// Loads one name to the end of the buffer. On failure the volume or file may still be open, and
// closing them is left to load_files_from_option.
EFI_STATUS load_one_file(void *loaded_image, file_loader &l,
                         char16_t (&name)[INITRD_NAME_UNITS + 1]) {
  EFI_STATUS status = open_volume_for(loaded_image, name, &l.root);
  if (status != EFI_SUCCESS) {
    l.root = nullptr;  // whatever a failed OpenVolume left there is no handle
    return status;
  }
  // Runs after open_volume_for because a text device path separates its nodes with slashes,
  // whereas EFI file names use backslashes.
  for (char16_t *c = name; *c; c++)
    if (*c == u'/') *c = u'\\';
  status = fw_file_open(l.root, &l.file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    // Null keeps close_open from closing a handle that was never opened.
    l.file = nullptr;
    // %ls takes UTF-16 here; the cast only quiets the host's wchar_t check.
    stub_log(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n",
             reinterpret_cast<const wchar_t *>(name));
    return status;
  }
  // An array of uint64_t gives EFI_FILE_INFO the alignment its 64-bit fields need.
  uint64_t info[FILE_INFO_BYTES / 8];
  uint64_t info_size = FILE_INFO_BYTES;
  status = fw_file_get_info(l.file, &EFI_FILE_INFO_ID, &info_size, info);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
    return status;
  }
  uint64_t file_size = reinterpret_cast<const EFI_FILE_INFO *>(info)->FileSize;
  status = make_room(l, file_size);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }
  status = read_whole(l, file_size);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to read file\n");
    return status;
  }
  l.close_open();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_from_option(void *loaded_image, const char16_t *option, uint64_t option_bytes,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t *base,
                                  uint64_t *size) {
  if (base == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const void *options = fw_loaded_image_load_options(loaded_image);
  uint32_t options_size = fw_loaded_image_load_options_size(loaded_image);
  if (options == nullptr) options_size = 0;
  // This may change both the pointer and the size, so the checks for null and for less than one
  // unit are made on its result.
  unwrap_load_option_descriptor(&options, &options_size);
  if (options == nullptr || options_size < 2) options_size = 0;
  const uint8_t *text = static_cast<const uint8_t *>(options);
  size_t units = options_size / 2;

  file_loader l;
  l.soft_limit = soft_limit;
  l.hard_limit = hard_limit;
  option_value v;
  // In "initrd=a initrd=/b" the first match gives name 7, one unit, and resume 9; the second skips
  // the slash and gives name 17. Files are joined in that order.
  for (size_t from = 0; next_option_value(text, units, from, option, option_bytes / 2, &v);
       from = v.resume) {
    if (v.name_units == 0) continue;  // "initrd=/ " names no file
    char16_t name[INITRD_NAME_UNITS + 1];
    for (size_t i = 0; i < v.name_units; i++) name[i] = unit_at(text, v.name + i);
    name[v.name_units] = 0;
    EFI_STATUS status = load_one_file(loaded_image, l, name);
    if (status != EFI_SUCCESS) {
      // One failing file drops the earlier ones too, so a partial initrd is never handed on.
      l.close_open();
      free_pages_range(l.allocated, l.buffer);
      return status;
    }
  }
  *base = l.total ? l.buffer : 0;
  *size = l.total;
  // A total of zero means that no file was named or that the named ones were empty;
  // stub_load_initrd takes EFI_NOT_READY as having no initrd.
  if (!l.total) free_pages_range(l.allocated, l.buffer);
  return l.total ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS stub_load_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                            initrd_table **out) {
  if (stub_flag_noinitrd) return EFI_SUCCESS;

  uint64_t base = 0, size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  road r = load_from_device_path(hard_limit, &base, &size, &status);
  if (r == road::absent) {
    // Without a loaded image there are no load options to scan, which counts as no initrd.
    if (loaded_image == nullptr) return EFI_SUCCESS;
    status =
        load_files_from_option(loaded_image, u"initrd=", 14, soft_limit, hard_limit, &base, &size);
    // Nothing to load, or a volume that lacks the file system protocol, lets the boot go on
    // without an initrd.
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (status == EFI_SUCCESS) {
      stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
      r = road::loaded;
    } else {
      r = road::failed;
    }
  }
  if (r == road::failed) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", (unsigned long)status);
    return status;
  }
  if (size == 0) return EFI_SUCCESS;

  // Measuring comes before publishing, and its failure costs just the log line: the initrd is
  // still used.
  if (tpm_measure_event_data(base, size, MEASURED_INITRD) == EFI_SUCCESS)
    stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");

  void *pool = nullptr;
  status = fw_allocate_pool(EfiLoaderData, sizeof(initrd_table), &pool);
  if (status == EFI_SUCCESS) {
    auto *table = static_cast<initrd_table *>(pool);
    table->base = base;
    table->size = size;
    status = fw_install_configuration_table(&KOVIX_EFI_INITRD_MEDIA_GUID, table);
    // The firmware keeps the pointer to an installed table, so the pool is freed just when
    // installing failed.
    if (status != EFI_SUCCESS) free_pool_ref(&pool);
  }
  if (status != EFI_SUCCESS) {
    free_pages_range(size, base);
    stub_log(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", (unsigned long)status);
    return status;
  }
  if (out) *out = static_cast<initrd_table *>(pool);
  return EFI_SUCCESS;
}
