/*
 * Seals bytes with AES-256-GCM under a random key kept in a file of the user's configuration
 * folder, and opens them again. Both public calls load the key anew into a self-wiping holder,
 * then pass it to the cipher step; only sealing may create the file. Creation is a loop in which a
 * process that loses the race goes back and reads the winner's key. Low-level key errors carry
 * their own text and are wrapped as the cause of one fixed public message for each direction.
 */
#include "brightloom/platform/user_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "brightloom/base/errors.h"
#include "brightloom/platform/known_folders.h"

namespace brightloom::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEncryptFailed = "Windows authorization encryption failed";
constexpr std::string_view kDecryptFailed = "Windows authorization decryption failed";
constexpr std::string_view kKeyFileName = "user-protection.key";
constexpr std::string_view kMagic = "QMUP";
constexpr unsigned char kVersion = 1;
// Four magic characters plus the version byte; this must stay equal to the length of header().
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// How long a reader waits for a key file that another process is still writing; only reachable
// where hard links are not supported and the file is written in place.
constexpr int kShortKeyRetries = 50;

// Atomic because a test may set it while other threads seal or open.
std::atomic<UserProtectionFault> g_fault{UserProtectionFault::kNone};

// The key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Why the key could not be had; becomes the cause of the public OSError.
[[noreturn]] void key_error(int err, const std::string& what) {
  throw OSError(what + " " + std::string(kKeyFileName) + (err ? std::string(": ") + std::strerror(err) : ""), err);
}

// kShort means fewer than 32 bytes were there, which may be a file still being written, so the
// caller may try again.
enum class ReadResult { kOk, kMissing, kShort };

// Fills `key` only on kOk. A missing or short file is an ordinary result for load_key to handle,
// while anything else throws.
ReadResult read_key(const fs::path& path, Key& key) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the checks
  // below concern the file itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    key_error(errno, "cannot read");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    key_error(err, "cannot read");
  }
  // A key file that another account planted would let that account open everything.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    key_error(0, "refusing a key file not owned by this user:");
  }
  // One byte more than a key, so an oversized file shows up: 33 bytes read means damaged, exactly
  // 32 is a key.
  unsigned char buf[kKeySize + 1];
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop runs until the buffer is full or the
  // file ends.
  while (got < sizeof(buf)) {
    ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof(buf));
      key_error(err, "cannot read");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kKeySize) {
    OPENSSL_cleanse(buf, sizeof(buf));
    key_error(0, "damaged key file");
  }
  if (got < kKeySize) {
    OPENSSL_cleanse(buf, sizeof(buf));
    return ReadResult::kShort;
  }
  std::memcpy(key.bytes.data(), buf, kKeySize);
  // The stack copy is wiped on each path that leaves after reading, because only Key cleans up
  // after itself.
  OPENSSL_cleanse(buf, sizeof(buf));
  return ReadResult::kOk;
}

// A write may take only part of the data; `done` moves forward by what was accepted, and an
// interrupted call is repeated.
void write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      key_error(errno, "cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes `key` into a new file at `path` (mode 0600); false when the name already exists.
bool create_exclusive(const fs::path& path, const Key& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    key_error(errno, "cannot create");
  }
  try {
    // The mode given to open is reduced by the umask; fchmod sets exactly 0600 whatever the umask
    // is.
    if (::fchmod(fd, 0600) != 0) key_error(errno, "cannot create");
    write_all(fd, key.bytes.data(), key.bytes.size());
    // Flushed before load_key links the file under its final name, so the published name does not
    // precede its contents on disk.
    if (::fsync(fd) != 0) key_error(errno, "cannot flush");
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    // The unfinished file is removed before the error goes on, otherwise a later O_EXCL creation
    // would find the name taken.
    throw;
  }
  // close can still report a delayed write error, in which case the file is not kept.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    key_error(err, "cannot write");
  }
  return true;
}

// Parent folders get the default permissions and only the last one is made with 0700. A name that
// already exists is accepted, since another process may have just created it.
void ensure_folder(const fs::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (ec) key_error(ec.value(), "cannot create the folder of");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) key_error(errno, "cannot create the folder of");
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    key_error(0, "the random source failed for");
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first, so byte 0xa7 becomes "a7" and 16 random bytes give 32 characters.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The current user's key; with `create`, a missing key file is made first.
// Returns false (without creating) when it is missing and `create` is off.
bool load_key(Key& key, bool create) {
  const fs::path path = user_protection_key_path();
  // Each pass begins by reading the file again, so after a lost race `continue` is enough to pick
  // up the key that won.
  for (int attempt = 0;; ++attempt) {
    switch (read_key(path, key)) {
      case ReadResult::kOk:
        return true;
      case ReadResult::kShort:
        // With only short reads, passes 0 to 49 sleep 10 ms each and pass 50 gives up, about half
        // a second in all.
        if (attempt >= kShortKeyRetries) key_error(0, "damaged key file");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      case ReadResult::kMissing:
        break;
    }
    if (!create) return false;
    ensure_folder(path.parent_path());
    Key fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
      key_error(0, "the random source failed for");
    }
    // Written whole under a private name, then published with link(), which never replaces an
    // existing file: a reader never sees a partial key and a loser of the race adopts the winner's.
    const fs::path temp = path.parent_path() / ("." + std::string(kKeyFileName) + "." + random_hex(16) + ".tmp");
    // False means the temporary name was taken; the next pass draws another name and another key.
    if (!create_exclusive(temp, fresh)) continue;
    int rc = ::link(temp.c_str(), path.c_str());
    // Kept before unlink, which may change errno, because the branches below depend on the reason
    // link failed.
    int err = errno;
    ::unlink(temp.c_str());
    if (rc == 0) {
      key.bytes = fresh.bytes;
      return true;
    }
    // Another process published first. The fresh key is dropped and wiped, and the next pass reads
    // the published one.
    if (err == EEXIST) continue;
    // These codes are taken to mean that a link cannot be made here, which leads to the in-place
    // fallback; other errors end the attempt.
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) {
      key_error(err, "cannot create");
    }
    // No hard links here: create in place; a racing reader waits for the whole key.
    if (create_exclusive(path, fresh)) {
      key.bytes = fresh.bytes;
      return true;
    }
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string header() {
  std::string h(kMagic);
  h += static_cast<char>(kVersion);
  return h;
}

// A null output buffer makes EVP_CipherUpdate take the bytes as associated data: authenticated but
// not stored. Sealing and opening must feed header then entropy in this same order, or the tag
// will not match. Empty entropy adds nothing.
bool add_aad(EVP_CIPHER_CTX* ctx, std::string_view head, std::string_view entropy) {
  int n = 0;
  if (EVP_CipherUpdate(ctx, nullptr, &n, bytes_of(head), static_cast<int>(head.size())) != 1) return false;
  if (!entropy.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &n, bytes_of(entropy), static_cast<int>(entropy.size())) != 1) {
    return false;
  }
  return true;
}

// Builds header, nonce, ciphertext and tag in one string. The header is authenticated too, so
// changing it makes opening fail.
std::string seal(const Key& key, std::string_view data, std::string_view entropy) {
  const std::string head = header();
  unsigned char nonce[kNonceSize];
  // A new nonce for each call: repeating one under the same key would break GCM's secrecy and its
  // authentication.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) throw OSError(std::string(kEncryptFailed));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce supplied.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      !add_aad(ctx.get(), head, entropy)) {
    throw OSError(std::string(kEncryptFailed));
  }
  std::string out = head;
  out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  const std::size_t at = out.size();
  // For 10 bytes of data `at` is 5 + 12 = 17 and the whole is 17 + 10 + 16 = 43 bytes.
  out.resize(at + data.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int n = 0;
  int tail = 0;
  // GCM adds no padding, so the ciphertext must be as long as the data, and the tag goes right
  // behind it.
  if (EVP_EncryptUpdate(ctx.get(), dst, &n, bytes_of(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != data.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + data.size()) != 1) {
    throw OSError(std::string(kEncryptFailed));
  }
  return out;
}

std::string open_sealed(const Key& key, std::string_view blob, std::string_view entropy) {
  const std::string head = header();
  // The shortest valid blob is 33 bytes, an empty text. Checking the size first keeps the
  // subtraction below from wrapping around.
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kHeaderSize) != head) {
    throw OSError(std::string(kDecryptFailed));
  }
  const std::string_view nonce = blob.substr(kHeaderSize, kNonceSize);
  // In a 43-byte blob the body starts at 17 and is 43 - 5 - 12 - 16 = 10 bytes long.
  const std::string_view body = blob.substr(kHeaderSize + kNonceSize, blob.size() - kHeaderSize - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), blob.data() + blob.size() - kTagSize, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) != 1 ||
      !add_aad(ctx.get(), head, entropy)) {
    throw OSError(std::string(kDecryptFailed));
  }
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int tail = 0;
  // The tag has to be set before the final call, which is where it is compared; until that
  // succeeds the decrypted bytes are unverified.
  bool ok = EVP_DecryptUpdate(ctx.get(), dst, &n, bytes_of(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) == 1;
  if (!ok) {
    // Unverified plaintext is wiped and never handed to the caller.
    OPENSSL_cleanse(out.data(), out.size());
    throw OSError(std::string(kDecryptFailed));
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

fs::path user_protection_key_path() { return user_config_dir() / std::string(kKeyFileName); }

void set_user_protection_fault_for_testing(UserProtectionFault fault) { g_fault.store(fault); }

std::string protect_for_user(std::string_view data, std::string_view entropy) {
  // Checked before the key is loaded, so the simulated failure leaves no key file behind.
  if (g_fault.load() == UserProtectionFault::kProtectFails) throw OSError(std::string(kEncryptFailed));
  Key key;
  try {
    load_key(key, /*create=*/true);
  } catch (const OSError& e) {
    // Keeps the error code and nests the detailed error, while the visible text stays the fixed
    // one.
    throw OSError(std::string(kEncryptFailed), e.code(), std::current_exception());
  }
  return seal(key, data, entropy);
}

std::string unprotect_for_user(std::string_view blob, std::string_view entropy) {
  Key key;
  try {
    if (!load_key(key, /*create=*/false)) throw OSError(std::string(kDecryptFailed), ENOENT);
  } catch (const OSError& e) {
    // The missing-key error thrown just above already has the public text, so it passes unchanged
    // instead of being wrapped in itself.
    if (e.what() == kDecryptFailed) throw;
    throw OSError(std::string(kDecryptFailed), e.code(), std::current_exception());
  }
  std::string out = open_sealed(key, blob, entropy);
  if (g_fault.load() == UserProtectionFault::kUnprotectAlters) {
    // Applied only after a successful open. An ending byte 0x61 becomes 0x60, and an empty result
    // grows to the single byte 0x01, so the output differs either way.
    if (out.empty()) out.push_back('\x01');
    else out.back() = static_cast<char>(out.back() ^ 0x01);
  }
  return out;
}

}  // namespace brightloom::platform
