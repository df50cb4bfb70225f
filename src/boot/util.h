// Memory and allocation helpers of the boot stub, the firmware table
// globals, and the small string utilities that edit or free in place.
// The x-allocators never fail (exhaustion halts) and serve sizes the code
// itself bounds; sizes that files, sections or the firmware decide go
// through pool_allocate and pages_allocate, which return a status.
#pragma once

#include "efi/efi.h"
#include "src/fundamental/macro-fundamental.h"
#include "src/fundamental/string-util-fundamental.h"

// The firmware's tables, stored by the entry point before anything else runs
// (defined in stub.cpp; host tests define their own).
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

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

// Cleans a command line in place: leading and trailing blanks (0x01-0x20,
// 0x7F) go, every other blank becomes one space (runs are kept, not merged).
void sanitize_cmdline(CHAR16 *cmdline);

// Frees each string of a NULL-terminated array, then the array; NULL is fine.
void free_str16_array(CHAR16 **array);

// Appends a copy of s to the NULL-terminated array *array of *n strings,
// growing it 16 entries at a time (*n_allocated tracks the room). Fails with
// EFI_OUT_OF_RESOURCES, leaving the array as it was, when the new size would
// not be addressable; the caller logs that.
EFI_STATUS str16_array_append(CHAR16 ***array, size_t *n, size_t *n_allocated, const CHAR16 *s);

// Receives two array members (the pointers themselves); > 0 when a sorts after b.
typedef int (*compare_pointer_func_t)(const void *a, const void *b);
// Stable in-place insertion sort.
void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare);
