/* zstd's allocator hooks. Only a static decompression context is used, so
 * these are never called in kovix; there they return null. */
#ifndef KOVIX_ZSTD_SHIM_STDLIB_H
#define KOVIX_ZSTD_SHIM_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *block);
#ifdef __cplusplus
}
#endif
#endif
