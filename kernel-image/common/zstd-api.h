// The handful of zstd entry points the unpacker calls, declared here so the
// image's sources build before the zstd source tree has been fetched. They
// follow zstd's public static-linking API (zstd.h, ZSTD_STATIC_LINKING_ONLY).
#pragma once

#include <stddef.h>

extern "C" {
struct ZSTD_DCtx_s;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

size_t ZSTD_estimateDCtxSize(void);
ZSTD_DCtx *ZSTD_initStaticDCtx(void *workspace, size_t workspace_size);
size_t ZSTD_findFrameCompressedSize(const void *src, size_t src_size);
size_t ZSTD_decompressDCtx(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src,
                           size_t src_size);
unsigned ZSTD_isError(size_t result);
// Returns zstd's ZSTD_ErrorCode, an int-sized enum.
int ZSTD_getErrorCode(size_t result);
}

// The zstd error codes the unpacker tells apart (stable values of zstd's API).
enum : int {
  ZSTD_ERR_PREFIX_UNKNOWN = 10,
  ZSTD_ERR_CORRUPTION_DETECTED = 20,
  ZSTD_ERR_CHECKSUM_WRONG = 22,
  ZSTD_ERR_MEMORY_ALLOCATION = 64,
  ZSTD_ERR_DST_SIZE_TOO_SMALL = 70,
};
