/*
 * Checks Fernet encryption against a published token, by round trips and by damaged input,
 * together with the base64 coding it rests on. A token is the base64url form of a version byte, an
 * eight-byte time, a 16-byte IV, the AES-CBC ciphertext and a 32-byte HMAC over what precedes it.
 * The tests decode tokens to these raw bytes to inspect or alter single fields. Refused tokens
 * raise InvalidToken, malformed keys raise ValueError, and base64 decoding reports refusal as an
 * empty optional.
 */
#include "brightloom/base/fernet.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/hashing.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

// The published Fernet acceptance vector (generate.json / verify.json).
constexpr std::string_view kVectorSecret = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
// Can be reproduced only because encrypt_at takes the time and the IV as arguments; encrypt picks
// a fresh IV.
constexpr std::string_view kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  return iv;
}

// value() throws if the token does not decode, so a test cannot go on with missing bytes.
std::string raw_token(std::string_view token) { return base64url_decode(token).value(); }

TEST(Fernet, ReproducesAndOpensThePublishedToken) {
  Fernet f(kVectorSecret);
  EXPECT_EQ(f.encrypt_at("hello", kVectorTime, iv_0_to_15()), kVectorToken);
  EXPECT_EQ(f.decrypt(kVectorToken), "hello");
}

TEST(Fernet, RoundTripsAndStampsTheClockTime) {
  const std::string key = Fernet::generate_key();
  // 32 key bytes make 44 base64 characters, padding included.
  ASSERT_EQ(key.size(), 44u);
  Fernet f(key);
  testing::FakeClock clock(1700000123.75);
  // The lengths 0, 1, 16 and 13 cover the padding edges; 16 bytes fill a block, so a whole block
  // of padding follows. The explicit length 13 carries the last text past its zero byte.
  for (std::string data : {std::string(), std::string("x"), std::string(16, 'a'), std::string("密钥 \0 tail", 13)}) {
    const std::string token = f.encrypt(data, clock);
    EXPECT_EQ(f.decrypt(token), data);
    const std::string raw = raw_token(token);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
    std::uint64_t stamp = 0;
    // The time is stored with its highest byte first, in bytes 1 to 8. The clock's fraction .75 is
    // cut off, not rounded.
    for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | static_cast<unsigned char>(raw[static_cast<size_t>(i)]);
    EXPECT_EQ(stamp, 1700000123u);
    // 57 is the fixed part: 1 + 8 + 16 + 32 bytes. The rest must be whole AES blocks.
    EXPECT_EQ((raw.size() - 57) % 16, 0u);
  }
  // A fresh IV every time.
  EXPECT_NE(f.encrypt("same", clock), f.encrypt("same", clock));
}

TEST(Fernet, RefusesDamagedOrForeignTokens) {
  Fernet f(kVectorSecret);
  const std::string raw = raw_token(kVectorToken);
  // Flips one bit in the raw bytes and encodes them again, so the base64 stays valid and the
  // refusal comes from the token's contents.
  auto flipped = [&](std::size_t at) {
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 0x01);
    return base64url_encode(r);
  };
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"version", flipped(0)},
      {"timestamp", flipped(5)},
      {"iv", flipped(12)},
      {"ciphertext", flipped(30)},
      {"hmac", flipped(raw.size() - 1)},
      {"truncated", base64url_encode(raw.substr(0, raw.size() - 1))},
      {"no ciphertext", base64url_encode(raw.substr(0, 25) + raw.substr(raw.size() - 32))},
      {"empty", ""},
      {"standard alphabet", base64_encode(raw)},
      {"padding dropped", std::string(kVectorToken.substr(0, kVectorToken.size() - 2))},
      {"trailing newline", std::string(kVectorToken) + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(f.decrypt(c.token), InvalidToken) << c.what;
  }
  // The token itself is intact here, but its signature does not match under another key.
  EXPECT_THROW(Fernet(Fernet::generate_key()).decrypt(kVectorToken), InvalidToken);
}

TEST(Fernet, RefusesBadPaddingUnderAValidSignature) {
  // Sign a ciphertext whose plaintext ends in an invalid PKCS7 byte: only the padding check can catch it.
  const std::string key = raw_token(kVectorSecret);
  // The last byte is zero, while a valid PKCS7 padding byte lies between 1 and 16.
  std::string block(16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string cipher(16, '\0');
  int n = 0;
  const std::string iv = iv_0_to_15();
  // The second half of the key encrypts and the first half signs, as the HMAC call below shows.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data() + 16),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                              reinterpret_cast<const unsigned char*>(block.data()), 16),
            1);
  // The HMAC must cover the version, time, IV and ciphertext, so it is computed last and appended.
  std::string body = std::string(1, '\x80') + std::string(8, '\0') + iv + cipher;
  body += hmac_sha256(std::string_view(key).substr(0, 16), body);
  EXPECT_THROW(Fernet(kVectorSecret).decrypt(base64url_encode(body)), InvalidToken);
}

TEST(Fernet, RefusesMalformedKeys) {
  const std::string raw = raw_token(kVectorSecret);
  // In turn: nothing, one padding character short, the wrong alphabet, 31 bytes and 33 bytes.
  for (std::string key : {std::string(""), std::string(kVectorSecret.substr(0, 43)), base64_encode(raw),
                          base64url_encode(raw.substr(0, 31)), base64url_encode(raw + "x")}) {
    EXPECT_THROW(Fernet{key}, ValueError) << key;
  }
  EXPECT_THROW(Fernet(kVectorSecret).encrypt_at("x", 0, "short"), ValueError);
}

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string_view in, standard;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.standard);
    EXPECT_EQ(base64_decode(c.standard), std::string(c.in));
  }
  // These 24 bits split into the values 62, 63, 62, 63, the two positions where the alphabets
  // differ.
  const std::string high("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), high);
  EXPECT_EQ(base64_encode("fo", {Base64Alphabet::kUrlSafe, Base64Padding::kNone}), "Zm8");
}

TEST(Base64, StrictDecodingRefusesAnythingOffTheAlphabetOrPadding) {
  struct Case {
    std::string_view text;
    // A single leftover character, as in "Zm9vY", holds six bits and cannot make a byte. Padding
    // must be complete or absent even when optional, so "Zg=" is refused, and kNone refuses the
    // correctly padded "Zg==".
    Base64Options options;
  } refused[] = {
      {"Zg", kBase64Standard},       {"Zg=", kBase64Standard},      {"Zg===", kBase64Standard},
      {"Z===", kBase64Standard},     {"Zm9vY", kBase64Standard},    {"Zm9v\n", kBase64Standard},
      {"Zm 9v", kBase64Standard},    {"Zg==Zg==", kBase64Standard}, {"-_-_", kBase64Standard},
      {"+/+/", kBase64UrlSafe},      {"Zm9v\xc3\xa9", kBase64Standard}, {"=", kBase64Standard},
      {"Zg==", {Base64Alphabet::kStandard, Base64Padding::kNone}},
      {"Zg=", {Base64Alphabet::kStandard, Base64Padding::kOptional}},
  };
  for (const auto& c : refused) EXPECT_EQ(base64_decode(c.text, c.options), std::nullopt) << c.text;
  const Base64Options optional{Base64Alphabet::kStandard, Base64Padding::kOptional};
  EXPECT_EQ(base64_decode("Zg", optional), "f");
  EXPECT_EQ(base64_decode("Zg==", optional), "f");
  EXPECT_EQ(base64_decode("Zm8", {Base64Alphabet::kStandard, Base64Padding::kNone}), "fo");
}

}  // namespace
}  // namespace brightloom
