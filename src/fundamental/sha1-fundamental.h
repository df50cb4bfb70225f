// SHA-1 (FIPS 180-4) without any library, for the name-based hardware-ID
// UUIDs: an incremental context, started, fed and finished by the caller.
// Nothing here allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t SHA1_DIGEST_SIZE = 20;
inline constexpr size_t SHA1_BLOCK_SIZE = 64;

struct Sha1Context {
  uint32_t H[5];      // intermediate hash words
  uint32_t count[2];  // message length in bits: low, high
  uint32_t buflen;    // bytes waiting in buffer (< 64 between calls)
  uint8_t buffer[SHA1_BLOCK_SIZE];
};

// The FIPS 180-4 initial hash words, counts zero.
void sha1_init_ctx(Sha1Context *ctx);

// Compresses len bytes (whole 64-byte blocks; a partial tail is ignored)
// into the hash words and advances the bit count.
void sha1_process_block(const void *data, size_t len, Sha1Context *ctx);

// Feeds any number of bytes through the block buffer.
void sha1_process_bytes(const void *data, size_t len, Sha1Context *ctx);

// Pads with the 64-bit big-endian bit count, writes the big-endian digest
// and returns it. The context is wiped (all zero) afterwards.
uint8_t *sha1_finish_ctx(Sha1Context *ctx, uint8_t digest[SHA1_DIGEST_SIZE]);
