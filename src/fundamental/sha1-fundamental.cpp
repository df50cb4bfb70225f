// SHA-1 compression and padding, written from FIPS 180-4 section 6.1.
// Only used for RFC 4122 version-5 UUIDs, where SHA-1's weakness as a
// signature hash does not matter: the result is an identifier, not a proof.
#include "src/fundamental/sha1-fundamental.h"

// Turns a byte stream into a 20-byte digest through a context that the caller starts, feeds and
// finishes, in that order. Fed bytes first complete a block left waiting in the context, whole
// blocks are then compressed straight from the input, and the remainder waits in the buffer. The
// bit count advances only with compressed blocks, so finishing adds the waiting bytes itself
// before it pads.
static inline uint32_t rol32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

static inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// Byte loops rather than memset/memcpy: this file is shared by the firmware
// build and host tests, and must not depend on either's C routines.
static void wipe(void *p, size_t n) {
  volatile uint8_t *q = (volatile uint8_t *)p;
  while (n--) *q++ = 0;
}

void sha1_init_ctx(Sha1Context *ctx) {
  ctx->H[0] = 0x67452301;
  ctx->H[1] = 0xEFCDAB89;
  ctx->H[2] = 0x98BADCFE;
  ctx->H[3] = 0x10325476;
  ctx->H[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buflen = 0;
}

// count is one 64-bit number in two words, so they are joined for the sum to let a carry cross.
// Adding 64 bytes (512 bits) to a low word of 0xFFFFFE00 leaves 0 there and raises count[1] by
// one.
static void add_bits(Sha1Context *ctx, uint64_t bytes) {
  uint64_t total = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + bytes * 8;
  ctx->count[0] = (uint32_t)total;
  ctx->count[1] = (uint32_t)(total >> 32);
}

static void compress(Sha1Context *ctx, const uint8_t *block) {
  uint32_t W[80];
  for (unsigned t = 0; t < 16; t++) W[t] = load_be32(block + 4 * t);
  for (unsigned t = 16; t < 80; t++) W[t] = rol32(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

  uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3], e = ctx->H[4];
  for (unsigned t = 0; t < 80; t++) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // T needs the old a to e, so it is formed before the words shift down; the sums wrap modulo
    // 2^32, as the algorithm requires.
    uint32_t T = rol32(a, 5) + f + e + k + W[t];
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = T;
  }
  ctx->H[0] += a;
  ctx->H[1] += b;
  ctx->H[2] += c;
  ctx->H[3] += d;
  ctx->H[4] += e;
  wipe(W, sizeof(W));
}

void sha1_process_block(const void *data, size_t len, Sha1Context *ctx) {
  const uint8_t *p = (const uint8_t *)data;
  size_t blocks = len / SHA1_BLOCK_SIZE;
  for (size_t i = 0; i < blocks; i++) compress(ctx, p + i * SHA1_BLOCK_SIZE);
  add_bits(ctx, (uint64_t)blocks * SHA1_BLOCK_SIZE);
}

void sha1_process_bytes(const void *data, size_t len, Sha1Context *ctx) {
  const uint8_t *p = (const uint8_t *)data;

  // Waiting bytes came earlier in the message and must be compressed first. With 60 waiting and 10
  // given, 4 complete the block and the other 6 end up at the start of the emptied buffer.
  if (ctx->buflen > 0) {
    while (len > 0 && ctx->buflen < SHA1_BLOCK_SIZE) {
      ctx->buffer[ctx->buflen++] = *p++;
      len--;
    }
    if (ctx->buflen < SHA1_BLOCK_SIZE) return;
    sha1_process_block(ctx->buffer, SHA1_BLOCK_SIZE, ctx);
    ctx->buflen = 0;
  }

  size_t whole = len & ~(SHA1_BLOCK_SIZE - 1);
  if (whole > 0) {
    sha1_process_block(p, whole, ctx);
    p += whole;
    len -= whole;
  }
  while (len > 0) {
    ctx->buffer[ctx->buflen++] = *p++;
    len--;
  }
}

uint8_t *sha1_finish_ctx(Sha1Context *ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
  // The bit count covers the message only, so take it before padding.
  uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + (uint64_t)ctx->buflen * 8;

  uint32_t n = ctx->buflen;
  ctx->buffer[n++] = 0x80;
  // The last 8 bytes of the final block hold the bit count. With 55 bytes waiting, n is 56 and one
  // block is enough; with 56 waiting, n is 57, so this block is zero-filled and compressed and the
  // count goes into a second one.
  if (n > SHA1_BLOCK_SIZE - 8) {
    while (n < SHA1_BLOCK_SIZE) ctx->buffer[n++] = 0;
    compress(ctx, ctx->buffer);
    n = 0;
  }
  while (n < SHA1_BLOCK_SIZE - 8) ctx->buffer[n++] = 0;
  store_be32(ctx->buffer + 56, (uint32_t)(bits >> 32));
  store_be32(ctx->buffer + 60, (uint32_t)bits);
  compress(ctx, ctx->buffer);

  for (unsigned i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->H[i]);
  wipe(ctx, sizeof(*ctx));
  return digest;
}
