/* The few C library string routines the zstd decoder calls. In kovix they
 * are the decompressor's own (boot-libc.cpp); on the host, the C library's. */
#ifndef KOVIX_ZSTD_SHIM_STRING_H
#define KOVIX_ZSTD_SHIM_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
#ifdef __cplusplus
}
#endif
#endif
