#include "brightloom/base/fernet.h"

#include <chrono>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/hashing.h"

namespace brightloom {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + Fernet::kIvSize;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlockSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string mac_of(const std::array<unsigned char, 16>& key, std::string_view data) {
  return hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data);
}

// AES-128-CBC with PKCS7 padding in either direction; false when OpenSSL refuses
// (on decryption: bad padding).
bool aes_128_cbc(bool encrypt, const std::array<unsigned char, 16>& key, std::string_view iv, std::string_view in,
                 std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), bytes_of(iv), encrypt ? 1 : 0) != 1) {
    return false;
  }
  out.assign(in.size() + kBlockSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), dst, &n, bytes_of(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return true;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw RuntimeError("the random source failed");
}

}  // namespace

Fernet::Fernet(std::string_view key) {
  auto raw = base64url_decode(key);
  if (!raw || raw->size() != 32) throw ValueError("Fernet key must be 32 url-safe base64-encoded bytes");
  std::copy(raw->begin(), raw->begin() + 16, signing_key_.begin());
  std::copy(raw->begin() + 16, raw->end(), encryption_key_.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
  std::string raw(32, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string key = base64url_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::string Fernet::encrypt(std::string_view data, const Clock& clock) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  unsigned char iv[kIvSize];
  random_bytes(iv, sizeof(iv));
  return encrypt_at(data, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds),
                    std::string_view(reinterpret_cast<const char*>(iv), sizeof(iv)));
}

std::string Fernet::encrypt_at(std::string_view data, std::uint64_t timestamp, std::string_view iv) const {
  if (iv.size() != kIvSize) throw ValueError("a Fernet IV must be 16 bytes");
  std::string body;
  body.reserve(kHeaderSize + data.size() + kBlockSize + kMacSize);
  body += static_cast<char>(kVersion);
  for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((timestamp >> shift) & 0xFF);
  body.append(iv);
  std::string ciphertext;
  if (!aes_128_cbc(true, encryption_key_, iv, data, ciphertext)) throw RuntimeError("Fernet encryption failed");
  body += ciphertext;
  body += mac_of(signing_key_, body);
  return base64url_encode(body);
}

std::string Fernet::decrypt(std::string_view token) const {
  auto raw = base64url_decode(token);
  if (!raw || raw->size() < kHeaderSize + kBlockSize + kMacSize ||
      static_cast<unsigned char>((*raw)[0]) != kVersion ||
      (raw->size() - kHeaderSize - kMacSize) % kBlockSize != 0) {
    throw InvalidToken("invalid Fernet token");
  }
  const std::string_view all(*raw);
  const std::string_view signed_part = all.substr(0, all.size() - kMacSize);
  const std::string mac = mac_of(signing_key_, signed_part);
  if (mac.size() != kMacSize || CRYPTO_memcmp(mac.data(), all.data() + signed_part.size(), kMacSize) != 0) {
    throw InvalidToken("invalid Fernet token");
  }
  std::string plain;
  if (!aes_128_cbc(false, encryption_key_, all.substr(9, kIvSize), signed_part.substr(kHeaderSize), plain)) {
    throw InvalidToken("invalid Fernet token");
  }
  return plain;
}

}  // namespace brightloom
