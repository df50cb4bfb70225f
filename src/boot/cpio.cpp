// The cpio "newc" record writer: file, directory and trailer records
// appended to an archive in pool memory, with every length checked before
// the archive grows. It never logs; its callers do.
#include "src/boot/cpio.h"

#include "src/boot/efi-string.h"
#include "src/boot/util.h"

// "070701", inode 0, mode 0, uid 0, gid 0, nlink 1, mtime 0, filesize 0,
// four device numbers 0, namesize 0xB (upper-case as readers expect to see
// it), check 0, "TRAILER!!!" with its NUL and three bytes of padding.
const uint8_t cpio_trailer_record[CPIO_TRAILER_SIZE] =
    "070701"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000001"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "0000000B"
    "00000000"
    "TRAILER!!!\0\0\0";
static_assert(sizeof("070701") - 1 + 13 * 8 + 11 + 3 == CPIO_TRAILER_SIZE);

char *write_cpio_word(char *p, uint32_t value) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = hex[(value >> shift) & 0xF];
  return p;
}

char *pad4(char *p, const char *start) {
  while ((size_t)(p - start) % 4 != 0) *p++ = 0;
  return p;
}

// Grows the archive by n bytes (new block, old bytes copied) and hands back
// the old end, where the caller writes the new record. The sizes are the
// files' own, so a block that cannot be had is a status: the archive is
// then left as it was.
static EFI_STATUS cpio_grow(CpioOutput *out, size_t n, char **ret_end) {
  void *buffer = nullptr;
  EFI_STATUS err = pool_allocate(out->cpio_buffer_size + n, &buffer);
  if (err != EFI_SUCCESS) return err;
  if (out->cpio_buffer_size > 0) efi_memcpy(buffer, out->cpio_buffer, out->cpio_buffer_size);
  pool_free(out->cpio_buffer);
  out->cpio_buffer = buffer;
  *ret_end = (char *)buffer + out->cpio_buffer_size;
  return EFI_SUCCESS;
}

static char *write_cpio_header(char *p, uint32_t inode, uint32_t mode, uint32_t filesize,
                               uint32_t namesize) {
  efi_memcpy(p, "070701", 6);
  p += 6;
  p = write_cpio_word(p, inode);
  p = write_cpio_word(p, mode);
  p = write_cpio_word(p, 0);  // uid
  p = write_cpio_word(p, 0);  // gid
  p = write_cpio_word(p, 1);  // nlink
  p = write_cpio_word(p, 0);  // mtime
  p = write_cpio_word(p, filesize);
  for (int i = 0; i < 4; i++)  // devmajor, devminor, rdevmajor, rdevminor
    p = write_cpio_word(p, 0);
  p = write_cpio_word(p, namesize);
  return write_cpio_word(p, 0);  // check
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t dir_mode, CpioOutput *out) {
  ASSERT(path);
  ASSERT(out);

  if (out->inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;
  size_t path_len = strlen8(path), l, new_size;
  if (path_len > UINT32_MAX - 1 || !align4_safe(CPIO_HEADER_SIZE + path_len + 1, &l) ||
      __builtin_add_overflow(out->cpio_buffer_size, l, &new_size))
    return EFI_OUT_OF_RESOURCES;

  char *start;
  if (cpio_grow(out, l, &start) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  char *p =
      write_cpio_header(start, out->inode_counter++, dir_mode | 040000, 0, (uint32_t)path_len + 1);
  efi_memcpy(p, path, path_len + 1);
  p = pad4(p + path_len + 1, (const char *)out->cpio_buffer);

  out->cpio_buffer_size = new_size;
  ASSERT(p == start + l);
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, CpioOutput *out) {
  ASSERT(fname);
  ASSERT(target_dir_prefix);
  ASSERT(out);
  ASSERT(contents || contents_size == 0);

  if (contents_size > UINT32_MAX) return EFI_LOAD_ERROR;
  if (out->inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  size_t prefix_len = strlen8(target_dir_prefix), fname_len = strlen16(fname), name_len;
  if (__builtin_add_overflow(prefix_len, fname_len, &name_len) || name_len > UINT32_MAX - 1 - 1)
    return EFI_OUT_OF_RESOURCES;
  // Name: prefix, '/', file name, NUL.
  size_t head, body, l, new_size;
  if (!align4_safe(CPIO_HEADER_SIZE + name_len + 2, &head) || !align4_safe(contents_size, &body) ||
      __builtin_add_overflow(head, body, &l) ||
      __builtin_add_overflow(out->cpio_buffer_size, l, &new_size))
    return EFI_OUT_OF_RESOURCES;

  char *start;
  if (cpio_grow(out, l, &start) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  const char *archive = (const char *)out->cpio_buffer;
  char *p = write_cpio_header(start, out->inode_counter++, access_mode | 0100000,
                              (uint32_t)contents_size, (uint32_t)name_len + 2);
  efi_memcpy(p, target_dir_prefix, prefix_len);
  p += prefix_len;
  *p++ = '/';
  for (const CHAR16 *f = fname; *f; f++) {
    ASSERT(*f <= 0x7fu);
    *p++ = (char)*f;
  }
  *p++ = 0;
  p = pad4(p, archive);
  if (contents_size > 0) {
    efi_memcpy(p, contents, contents_size);
    p += contents_size;
  }
  p = pad4(p, archive);

  out->cpio_buffer_size = new_size;
  ASSERT(p == start + l);
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, CpioOutput *out) {
  ASSERT(path);
  ASSERT(out);

  // Every '/' that ends a non-empty stretch closes one parent directory.
  for (size_t i = 0; path[i]; i++) {
    if (path[i] != '/' || i == 0 || path[i - 1] == '/') continue;
    char *part = xstrndup8(path, i);
    EFI_STATUS err = pack_cpio_dir(part, 0555, out);
    pool_free(part);
    if (err != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }
  if (pack_cpio_dir(path, dir_mode, out) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_trailer(CpioOutput *out) {
  ASSERT(out);
  size_t new_size;
  ASSERT(!__builtin_add_overflow(out->cpio_buffer_size, CPIO_TRAILER_SIZE, &new_size));
  char *end;
  if (cpio_grow(out, CPIO_TRAILER_SIZE, &end) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  efi_memcpy(end, cpio_trailer_record, CPIO_TRAILER_SIZE);
  out->cpio_buffer_size = new_size;
  return EFI_SUCCESS;
}

int pack_cpio_compare_names(const CHAR16 *a, const CHAR16 *b) { return strcmp16(a, b); }
