// The C memory routines that the compiler emits calls to, for the firmware
// build only (host builds use the C library's). Built with -fno-builtin so
// that no loop in here becomes a call to the routine it implements; the
// work itself is done by the efi_mem* routines of util.cpp.
#include "src/boot/util.h"

#ifdef VELMORN_HOST
#error "firmware only: defining these in a host build would replace the C library's"
#endif

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) { return efi_memcpy(dest, src, n); }

void *memmove(void *dest, const void *src, size_t n) { return efi_memmove(dest, src, n); }

void *memset(void *dest, int c, size_t n) { return efi_memset(dest, c, n); }

int memcmp(const void *a, const void *b, size_t n) { return efi_memcmp(a, b, n); }

void *memchr(const void *p, int c, size_t n) { return efi_memchr(p, c, n); }
}
