#pragma once
// Fernet tokens: authenticated symmetric encryption in the published, interoperable format.
//
// A key is 32 bytes written as 44 characters of URL-safe base64 with padding: the first 16 bytes
// sign (HMAC-SHA256), the last 16 encrypt (AES-128-CBC, PKCS7). A token is the URL-safe base64,
// with padding, of: version 0x80 | 8-byte big-endian creation time in epoch seconds | 16-byte IV |
// ciphertext | HMAC-SHA256 of everything before it. Tokens are only created and opened: the
// creation time is recorded but never checked (no time-to-live).
// A Fernet object is immutable after construction and may be used from any thread at once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"

namespace brightloom {

// A token that is malformed, signed under another key, or does not decrypt. The text never
// carries any part of the token.
BRIGHTLOOM_ERROR_KIND(InvalidToken, ValueError);

class Fernet {
 public:
  static constexpr std::size_t kIvSize = 16;

  // Throws ValueError when `key` is not 32 bytes in padded URL-safe base64.
  explicit Fernet(std::string_view key);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // A fresh random key (44 characters). Throws RuntimeError when the random source fails.
  static std::string generate_key();

  // A token of `data` stamped with `clock`'s present time and a random IV.
  // Throws RuntimeError when the random source or the cipher fails.
  std::string encrypt(std::string_view data, const Clock& clock = system_clock()) const;
  // A token with a given creation time and IV (exactly kIvSize bytes, else ValueError); for
  // reproducible tokens only: never reuse an IV under one key.
  std::string encrypt_at(std::string_view data, std::uint64_t timestamp, std::string_view iv) const;

  // The data of a token made under this key. Throws InvalidToken.
  std::string decrypt(std::string_view token) const;

 private:
  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

}  // namespace brightloom
