/* zstd asserts only in debug builds (DEBUGLEVEL >= 1); kovix builds it
 * without them, so assert() expands to nothing. */
#ifndef KOVIX_ZSTD_SHIM_ASSERT_H
#define KOVIX_ZSTD_SHIM_ASSERT_H
#define assert(condition) ((void)0)
#endif
