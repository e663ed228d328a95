/*
 * Checks the SHA-256 and HMAC-SHA-256 helpers against published digests. The one-shot functions
 * and the streaming object must agree on the same bytes, and the raw forms must have the fixed
 * digest size.
 */
#include "brightloom/base/hashing.h"

#include <string>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"

namespace brightloom {
namespace {

TEST(HashingTest, Sha256MatchesKnownDigestsWholeAndStreamed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), kSha256Size);

  const std::string million(1000000, 'a');
  Sha256 streamed;
  // 4093 is not a multiple of the 64-byte block, so pieces straddle block ends and exercise the
  // bytes carried between updates; 244 full pieces leave a last one of 1308, which substr cuts to
  // fit.
  for (std::size_t i = 0; i < million.size(); i += 4093) streamed.update(std::string_view(million).substr(i, 4093));
  EXPECT_EQ(streamed.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Reading the digest finishes the object: more input throws until reset() starts it afresh.
  EXPECT_THROW(streamed.update("more"), RuntimeError);
  streamed.reset();
  streamed.update("abc");
  EXPECT_EQ(streamed.hex_digest(), sha256_hex("abc"));
}

TEST(HashingTest, HmacSha256MatchesReferenceVectors) {
  // RFC 4231 test cases 1 and 2, a key longer than the block, and an empty key.
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hmac_sha256("k", "d").size(), kSha256Size);
}

}  // namespace
}  // namespace brightloom
