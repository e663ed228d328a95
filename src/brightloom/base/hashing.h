#pragma once
// SHA-256 digests (whole or streamed) and HMAC-SHA256, on OpenSSL's EVP interfaces.
//
// Digests come as raw bytes (a 32-byte string) or as lower-case hexadecimal. The free functions
// are pure and safe from any thread; a `Sha256` object belongs to one thread at a time.
// Failures inside OpenSSL (which do not happen short of memory exhaustion) throw RuntimeError.

#include <memory>
#include <string>
#include <string_view>

namespace brightloom {

inline constexpr std::size_t kSha256Size = 32;

// Lower-case hexadecimal of `bytes` (two digits per byte).
std::string hex_lower(std::string_view bytes);

// The 32 raw bytes of SHA-256 over `data`, and their hexadecimal form.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// The 32 raw bytes of HMAC-SHA256 of `data` under `key` (any length), and their hexadecimal form.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// SHA-256 fed piece by piece, for files and downloads too large to hold at once.
// After digest()/hex_digest() the object is finished: further update() or digest calls throw
// RuntimeError until reset().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  std::string digest();      // 32 raw bytes
  std::string hex_digest();  // 64 lower-case hexadecimal digits
  // Starts a new digest.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random (version 4) UUID in its 36-character text form, from OpenSSL's random source.
std::string new_uuid4();
// 32 random lower-case hexadecimal digits (a UUID4 without its dashes).
std::string random_hex32();

}  // namespace brightloom
