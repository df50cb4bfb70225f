// Our SHA-256 against the FIPS 180-4 examples and against hashlib over the
// lengths where padding changes (55/56/63/64 bytes) and over input fed in
// uneven pieces at odd addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/fundamental/sha256-fundamental.h"
#include "tests/unit/hashlib_reference.h"

namespace {

// Checks the SHA-256 code in two ways: one-shot hashing against fixed digests, and incremental
// hashing against Python's hashlib for lengths around the block limits. Digests are compared as
// hex text, so that a failure prints them readably. The incremental path must run init, process
// and finalize in that order on one context.
std::string hex(const uint8_t *d, size_t n = 32) {
  static const char *x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += x[d[i] >> 4];
    s += x[d[i] & 15];
  }
  return s;
}

TEST(Sha256, KnownAnswers) {
  struct {
    std::string in;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto &c : cases) {
    uint8_t d[32];
    EXPECT_EQ(hex(sha256_direct(c.in.data(), c.in.size(), d)), c.digest) << c.in.size() << " bytes";
  }
}

TEST(Sha256, AgreesWithHashlibAcrossPaddingBoundariesAndSplits) {
  std::vector<uint8_t> all(300);
  // 131 is odd, so the byte values do not repeat within 256 positions and swapped or skipped input
  // shows up.
  for (size_t i = 0; i < all.size(); i++) all[i] = (uint8_t)(i * 131 + 7);
  // Padding adds at least 9 bytes: 55 + 9 fills one block, while 56 needs a second. 119 and 120
  // repeat this one block later.
  for (size_t len : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 129, 300}) {
    std::vector<uint8_t> in(all.begin(), all.begin() + len);
    std::vector<uint8_t> ref = hashlib_sha256(in);
    ASSERT_EQ(ref.size(), 32u) << "python3 hashlib not available";
    // Pieces of 1, 3, 7, ... bytes from an odd address.
    std::vector<uint8_t> shifted(len + 1);
    memcpy(shifted.data() + 1, in.data(), len);
    for (size_t piece : {len, (size_t)1, (size_t)3, (size_t)7, (size_t)64, (size_t)65}) {
      Sha256Context ctx;
      sha256_init_ctx(&ctx);
      for (size_t off = 0; off < len; off += piece)
        sha256_process_bytes(shifted.data() + 1 + off, std::min(piece, len - off), &ctx);
      uint8_t d[32];
      EXPECT_EQ(hex(sha256_finalize(&ctx, d)), hex(ref.data())) << len << " bytes in " << piece;
    }
  }
}

}  // namespace
