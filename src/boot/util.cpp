// Memory routines, allocation (fatal on failure for sizes the code bounds,
// a status for sizes outside input decides) and in-place string helpers of
// the boot stub.
#include "src/boot/util.h"

// The byte loops below must stay loops: turned into calls to memcpy/memset
// they would call themselves once exported under those names.
#define NO_LIBCALLS __attribute__((no_builtin))

// A null pointer or zero length returns dest untouched. Firmware CopyMem does the work once BS is
// set; the byte loop serves calls made before that.
NO_LIBCALLS void *efi_memcpy(void *dest, const void *src, size_t n) {
  if (!dest || !src || n == 0) return dest;
  if (BS) {
    BS->CopyMem(dest, (void *)src, n);
    return dest;
  }
  uint8_t *d = (uint8_t *)dest;
  const uint8_t *s = (const uint8_t *)src;
  while (n--) *d++ = *s++;
  return dest;
}

NO_LIBCALLS void *efi_memmove(void *dest, const void *src, size_t n) {
  if (!dest || !src || n == 0) return dest;
  if (BS) {
    BS->CopyMem(dest, (void *)src, n);  // CopyMem handles overlap
    return dest;
  }
  uint8_t *d = (uint8_t *)dest;
  const uint8_t *s = (const uint8_t *)src;
  // A forward copy is right when dest starts below src or past its end. Otherwise it would
  // overwrite source bytes not yet read, so the copy runs from the end: with src at 100, dest at
  // 104 and n = 8, byte 107 goes to 111 first.
  if (d < s || d >= s + n) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dest;
}

NO_LIBCALLS void *efi_memset(void *dest, int c, size_t n) {
  if (!dest || n == 0) return dest;
  if (BS) {
    BS->SetMem(dest, n, (UINT8)c);
    return dest;
  }
  uint8_t *d = (uint8_t *)dest;
  while (n--) *d++ = (uint8_t)c;
  return dest;
}

NO_LIBCALLS int efi_memcmp(const void *a, const void *b, size_t n) {
  // With a null on either side the addresses are compared and n is ignored: two nulls are equal,
  // and null sorts before any other pointer.
  if (!a || !b) {
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const uint8_t *p = (const uint8_t *)a, *q = (const uint8_t *)b;
  for (size_t i = 0; i < n; i++)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

NO_LIBCALLS void *efi_memchr(const void *p, int c, size_t n) {
  if (!p) return nullptr;
  const uint8_t *s = (const uint8_t *)p;
  for (size_t i = 0; i < n; i++)
    if (s[i] == (uint8_t)c) return (void *)(s + i);
  return nullptr;
}

void *xmalloc(size_t size) {
  void *p = nullptr;
  // The allocation happens inside the assertion, so ASSERT must evaluate its argument in every
  // build.
  ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void *xmalloc_multiply(size_t n, size_t size) {
  // Multiplies size by n in place, so xmalloc gets the product; an overflow is fatal rather than a
  // short buffer.
  ASSERT(MUL_ASSIGN_SAFE(&size, n));
  return xmalloc(size);
}

void pool_free(void *p) {
  if (p) BS->FreePool(p);
}

EFI_STATUS pool_allocate(size_t size, void **ret) {
  ASSERT(ret);
  void *p = nullptr;
  EFI_STATUS err = BS->AllocatePool(EfiLoaderData, size, &p);
  // On failure *ret keeps the caller's value.
  if (err != EFI_SUCCESS) return err;
  *ret = p;
  return EFI_SUCCESS;
}

PageAllocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                             EFI_PHYSICAL_ADDRESS addr) {
  // addr is in and out: AllocatePages replaces it with the address it chose, which goes into the
  // record.
  ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return PageAllocation{addr, n_pages};
}

EFI_STATUS pages_allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages,
                          EFI_PHYSICAL_ADDRESS addr, PageAllocation *ret) {
  ASSERT(ret);
  EFI_STATUS err = BS->AllocatePages(type, memory_type, n_pages, &addr);
  if (err != EFI_SUCCESS) return err;
  *ret = PageAllocation{addr, n_pages};
  return EFI_SUCCESS;
}

void page_allocation_free(PageAllocation *pages) {
  // Zero pages means nothing is owned. The reset below makes a second call do nothing.
  if (pages->n_pages != 0) BS->FreePages(pages->addr, pages->n_pages);
  *pages = PageAllocation{};
}

// NUL is not a blank, which stops the leading skip at the terminator.
static bool is_cmdline_blank(CHAR16 c) { return (c >= 0x01 && c <= 0x20) || c == 0x7F; }

void sanitize_cmdline(CHAR16 *cmdline) {
  const CHAR16 *src = cmdline;
  // dst never overtakes src, so the rewrite works in place. end stays just past the last
  // non-blank, which cuts trailing blanks: "\t a\n\nb \n" becomes "a  b", inner runs keeping their
  // length.
  CHAR16 *dst = cmdline, *end = cmdline;
  while (is_cmdline_blank(*src)) src++;
  for (; *src; src++) {
    if (is_cmdline_blank(*src)) {
      *dst++ = u' ';
    } else {
      *dst++ = *src;
      end = dst;
    }
  }
  *end = 0;
}

void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare) {
  ASSERT(array || n_members == 0);
  ASSERT(compare);
  for (size_t i = 1; i < n_members; i++) {
    void *entry = array[i];
    size_t k = i;
    // Insertion sort: larger entries move up one place until entry fits. The strict > 0 keeps
    // equal entries in their original order.
    for (; k > 0 && compare(array[k - 1], entry) > 0; k--) array[k] = array[k - 1];
    array[k] = entry;
  }
}
