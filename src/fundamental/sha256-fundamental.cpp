// SHA-256 as FIPS 180-4 specifies it: 64-byte blocks, the 64 round
// constants, padding with a 1 bit, zeros and the 64-bit big-endian bit count.
// Input is loaded byte by byte, so any alignment is hashed in place.
#include "src/fundamental/sha256-fundamental.h"

#include "src/fundamental/macro-fundamental.h"

namespace {

// Hashes a message of any length into 32 bytes, either in pieces through a context or in one call
// that runs the same steps on a local context. Feeding completes a partly filled buffer,
// compresses whole blocks directly from the input and keeps the tail for the next call. Finalizing
// pads inside that same buffer and sends it through the block routine as well. A context must be
// initialised before it is fed and initialised again before it is used for another message.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void compress(Sha256Context *ctx, const uint8_t *p) {
  uint32_t w[64];
  for (unsigned t = 0; t < 16; t++)
    w[t] = (uint32_t)p[4 * t] << 24 | (uint32_t)p[4 * t + 1] << 16 | (uint32_t)p[4 * t + 2] << 8 |
           (uint32_t)p[4 * t + 3];
  for (unsigned t = 16; t < 64; t++) {
    uint32_t s0 = ror(w[t - 15], 7) ^ ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = ror(w[t - 2], 17) ^ ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
  uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
  for (unsigned t = 0; t < 64; t++) {
    // Both sums read the working variables of the previous round, so they are computed before any
    // of them moves. Only a and e receive new values; the other six are shifted copies.
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->H[0] += a;
  ctx->H[1] += b;
  ctx->H[2] += c;
  ctx->H[3] += d;
  ctx->H[4] += e;
  ctx->H[5] += f;
  ctx->H[6] += g;
  ctx->H[7] += h;
  // The schedule is derived from the message, which may be secret.
  sha256_wipe(w, sizeof(w));
}

}  // namespace

void sha256_wipe(void *p, size_t n) {
  // The volatile access keeps the compiler from dropping these writes as dead stores when the
  // memory is not read again.
  volatile uint8_t *v = (volatile uint8_t *)p;
  while (n--) *v++ = 0;
}

void sha256_init_ctx(Sha256Context *ctx) {
  ASSERT(ctx);
  static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (unsigned i = 0; i < 8; i++) ctx->H[i] = init[i];
  ctx->total = 0;
  ctx->buflen = 0;
}

void sha256_process_block(const void *data, size_t len, Sha256Context *ctx) {
  ASSERT(ctx);
  ASSERT(len % SHA256_BLOCK_SIZE == 0);
  const uint8_t *p = (const uint8_t *)data;
  for (size_t off = 0; off < len; off += SHA256_BLOCK_SIZE) compress(ctx, p + off);
  // Only compressed bytes are counted here; what still waits in the buffer is added by
  // sha256_finalize.
  ctx->total += len;
}

void sha256_process_bytes(const void *data, size_t len, Sha256Context *ctx) {
  ASSERT(ctx);
  const uint8_t *p = (const uint8_t *)data;
  if (ctx->buflen > 0) {
    // Takes no more than the block lacks: with 50 bytes waiting and 20 given, 14 are taken and 6
    // remain. If the input is too short to complete the block, the function returns below with
    // everything buffered.
    size_t take = min_of<size_t>(SHA256_BLOCK_SIZE - ctx->buflen, len);
    for (size_t i = 0; i < take; i++) ctx->buffer[ctx->buflen + i] = p[i];
    ctx->buflen += (uint32_t)take;
    p += take;
    len -= take;
    if (ctx->buflen < SHA256_BLOCK_SIZE) return;
    sha256_process_block(ctx->buffer, SHA256_BLOCK_SIZE, ctx);
    ctx->buflen = 0;
  }
  // The buffer is empty at this point, so the tail can be stored from index 0 and buflen set
  // outright rather than added to. For 150 bytes, whole is 128 and 22 bytes wait.
  size_t whole = len - len % SHA256_BLOCK_SIZE;
  if (whole) sha256_process_block(p, whole, ctx);
  for (size_t i = whole; i < len; i++) ctx->buffer[i - whole] = p[i];
  ctx->buflen = (uint32_t)(len - whole);
}

uint8_t *sha256_finalize(Sha256Context *ctx, uint8_t resbuf[SHA256_DIGEST_SIZE]) {
  ASSERT(ctx);
  ASSERT(resbuf);
  // Must be read before the padding is compressed, because sha256_process_block adds the padded
  // bytes to total too.
  uint64_t bits = (ctx->total + ctx->buflen) * 8;
  // 0x80, zeros up to 56 mod 64, then the bit count: one or two blocks.
  uint32_t used = ctx->buflen;
  // The 0x80 byte and the 8 count bytes need 9 free bytes. With 55 waiting they just fit into 64;
  // with 56 the padding runs to 128, which is why the buffer is two blocks long.
  uint32_t padded = used < 56 ? 64 : 128;
  ctx->buffer[used] = 0x80;
  for (uint32_t i = used + 1; i < padded - 8; i++) ctx->buffer[i] = 0;
  // Stores the lowest byte last, giving big-endian order: a 3-byte message has 24 bits, so 24 goes
  // into buffer[63] and zeros into the seven bytes before it.
  for (unsigned i = 0; i < 8; i++) ctx->buffer[padded - 1 - i] = (uint8_t)(bits >> (8 * i));
  sha256_process_block(ctx->buffer, padded, ctx);
  for (unsigned i = 0; i < 8; i++) {
    resbuf[4 * i] = (uint8_t)(ctx->H[i] >> 24);
    resbuf[4 * i + 1] = (uint8_t)(ctx->H[i] >> 16);
    resbuf[4 * i + 2] = (uint8_t)(ctx->H[i] >> 8);
    resbuf[4 * i + 3] = (uint8_t)ctx->H[i];
  }
  return resbuf;
}

uint8_t *sha256_direct(const void *data, size_t len, uint8_t resbuf[SHA256_DIGEST_SIZE]) {
  Sha256Context ctx;
  sha256_init_ctx(&ctx);
  sha256_process_bytes(data, len, &ctx);
  sha256_finalize(&ctx, resbuf);
  // Finalizing leaves hash words and message bytes in the context, so the stack copy is cleared
  // once the digest is in resbuf.
  sha256_wipe(&ctx, sizeof(ctx));
  return resbuf;
}
