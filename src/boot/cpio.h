// The cpio "newc" writer: file, directory and trailer records appended to an
// archive in pool memory. The archives of one boot are built from these in
// the initrd code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// The archive under construction. A new archive: {NULL, 0, 1}. The buffer is
// pool memory the caller frees.
struct CpioOutput {
  void *cpio_buffer;
  size_t cpio_buffer_size;
  uint32_t inode_counter;
};

inline constexpr size_t CPIO_HEADER_SIZE = 110;
inline constexpr size_t CPIO_TRAILER_SIZE = 124;
// The fixed record that closes every archive.
extern const uint8_t cpio_trailer_record[CPIO_TRAILER_SIZE];

// *ret := x rounded up to a multiple of 4; false when that overflows.
static inline bool align4_safe(size_t x, size_t *ret) {
  if (x > SIZE_MAX - 3) return false;
  *ret = (x + 3) & ~(size_t)3;
  return true;
}

// 8 lower-case hex digits of value at p; returns the position after them.
char *write_cpio_word(char *p, uint32_t value);
// Zero bytes until (p - start) is a multiple of 4; returns the new position.
char *pad4(char *p, const char *start);

// Appends a file record named "<prefix>/<name>" (name 7-bit only) with mode
// access_mode | 0100000. EFI_LOAD_ERROR for contents above 0xFFFFFFFF bytes,
// EFI_OUT_OF_RESOURCES when the counter is exhausted, a length overflows or
// the archive cannot grow. A failed append leaves the archive as it was.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, CpioOutput *out);
// Appends one directory record for path with mode dir_mode | 040000.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t dir_mode, CpioOutput *out);
// Directory records for each leading part of path (mode 0555), then path.
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, CpioOutput *out);
// Appends the trailer record; EFI_OUT_OF_RESOURCES when the archive cannot grow.
EFI_STATUS pack_cpio_trailer(CpioOutput *out);

// Unsigned code-unit order, NULL first; -1, 0 or 1.
int pack_cpio_compare_names(const CHAR16 *a, const CHAR16 *b);
