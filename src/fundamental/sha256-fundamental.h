// SHA-256 (FIPS 180-4) without any library: an incremental context for the
// random-seed derivation and the host tests. Nothing here allocates; callers
// wipe a context that held secrets with sha256_wipe.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t SHA256_DIGEST_SIZE = 32;
inline constexpr size_t SHA256_BLOCK_SIZE = 64;

struct Sha256Context {
  uint32_t H[8];    // intermediate hash words
  uint64_t total;   // bytes hashed so far
  uint32_t buflen;  // bytes waiting in buffer (always < 64 between calls)
  alignas(4) uint8_t buffer[128];
};

// Starts a hash: the FIPS 180-4 initial hash words, counts zero.
void sha256_init_ctx(Sha256Context *ctx);

// Compresses len bytes, which must be whole 64-byte blocks, into the hash
// words. The total is advanced; the buffer is not touched.
void sha256_process_block(const void *data, size_t len, Sha256Context *ctx);

// Feeds any number of bytes; whole blocks are compressed at once, the rest
// waits in the context's buffer. A NULL ctx is a fatal assertion.
void sha256_process_bytes(const void *data, size_t len, Sha256Context *ctx);

// Pads, compresses the last block(s) and writes the big-endian digest to
// resbuf (32 bytes), which it returns. The context is spent afterwards.
uint8_t *sha256_finalize(Sha256Context *ctx, uint8_t resbuf[SHA256_DIGEST_SIZE]);

// One-shot hash of len bytes.
uint8_t *sha256_direct(const void *data, size_t len, uint8_t resbuf[SHA256_DIGEST_SIZE]);

// Overwrites n bytes with zero in a way the compiler must keep, for state
// that held secrets and is about to die.
void sha256_wipe(void *p, size_t n);
