// Memory and allocation helpers of the boot stub, the byte-range record the
// steps pass around, and the small string utilities that edit in place.
// The x-allocators never fail (exhaustion halts) and serve sizes the code
// itself bounds; sizes that files, sections or the firmware decide go
// through pool_allocate and pages_allocate, which return a status.
#pragma once

#include <stddef.h>

#include "efi/efi.h"
#include "src/boot/firmware-tables.h"
#include "src/fundamental/macro-fundamental.h"
#include "src/fundamental/string-util-fundamental.h"

// The stub's memory routines. The firmware build exports them under the C
// names (memcpy, memset, memmove, memcmp, memchr: mem-builtins.cpp) that the
// compiler emits calls to; host builds keep these names so the C library's
// stay in place. memcpy/memset/memmove hand the work to CopyMem/SetMem once
// BS is known and fall back to byte loops before.
void *efi_memcpy(void *dest, const void *src, size_t n);
void *efi_memmove(void *dest, const void *src, size_t n);
void *efi_memset(void *dest, int c, size_t n);
// -1, 0 or 1; a NULL pointer sorts first whatever the count.
int efi_memcmp(const void *a, const void *b, size_t n);
void *efi_memchr(const void *p, int c, size_t n);

// Pool block of size bytes (EfiLoaderData, not cleared); the caller frees it
// with BS->FreePool (or pool_free).
void *xmalloc(size_t size);
// Pool block of n elements of size bytes; an overflowing product is fatal.
void *xmalloc_multiply(size_t n, size_t size);

// xmalloc_multiply(n, sizeof(T)) typed.
template <typename T>
static inline T *xnew(size_t n) {
  return (T *)xmalloc_multiply(n, sizeof(T));
}

// FreePool for a block that may be NULL.
void pool_free(void *p);

// Pool block of size bytes (EfiLoaderData, not cleared) for a size that
// outside input decides: the firmware's refusal is returned, not a halt.
// *ret is written only on success; the caller frees the block.
EFI_STATUS pool_allocate(size_t size, void **ret);

// Pages from AllocatePages; addr is the limit for AllocateMaxAddress, the
// address for AllocateAddress, otherwise 0. The owner frees them with
// BS->FreePages(addr, n_pages) (or page_allocation_free).
struct PageAllocation {
  EFI_PHYSICAL_ADDRESS addr;
  size_t n_pages;
};
static_assert(sizeof(PageAllocation) == 16);

PageAllocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                             EFI_PHYSICAL_ADDRESS addr);
// The same for a page count that outside input decides: the firmware's
// refusal is returned; *ret is written only on success.
EFI_STATUS pages_allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                          EFI_PHYSICAL_ADDRESS addr, PageAllocation *ret);
// Frees the pages when n_pages is not 0 and clears the record.
void page_allocation_free(PageAllocation *pages);

// A byte range {iov_base, iov_len}; the host C library has the same record
// under the same name, so host builds use that one.
#ifdef VELMORN_HOST
#include <sys/uio.h>
#else
struct iovec {
  void *iov_base;
  size_t iov_len;
};
#endif
static_assert(sizeof(iovec) == 16 && offsetof(iovec, iov_len) == 8);

// Base present and length non-zero (what the kernel record must be).
static inline bool iovec_is_set(const iovec *v) { return v && v->iov_base && v->iov_len > 0; }
// Base present, or length 0: {NULL, 0} is a valid "nothing" (what the
// initrd record must be).
static inline bool iovec_is_valid(const iovec *v) { return v && (v->iov_base || v->iov_len == 0); }

// Cleans a command line in place: leading and trailing blanks (0x01-0x20,
// 0x7F) go, every other blank becomes one space (runs are kept, not merged).
void sanitize_cmdline(CHAR16 *cmdline);

// Receives two array members (the pointers themselves); > 0 when a sorts after b.
typedef int (*compare_pointer_func_t)(const void *a, const void *b);
// Stable in-place insertion sort.
void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare);
