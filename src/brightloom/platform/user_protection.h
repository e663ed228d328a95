#pragma once
// Per-user data protection: bytes sealed so that only the same user on the same machine can open
// them, with an optional entropy that must be given again to open them.
//
// This stands where Windows offers per-user data protection. The secret is a random 256-bit key in
// the file "user-protection.key" of user_config_dir() (folder created with mode 0700, file with
// mode 0600), which lies outside the program's data folder, so copying the data folder to another
// user or machine does not carry the key along. The key file is created on first use and never
// replaced; when several processes create it at once, all of them end up with the one key that
// was published first.
//
// Sealed layout: "QMUP", a version byte (1), a random 12-byte nonce, the AES-256-GCM ciphertext
// and its 16-byte tag. The five header bytes and the entropy are authenticated as associated data.
//
// Failures are reported the way the Windows call reports them: OSError "Windows authorization
// encryption failed" or "Windows authorization decryption failed" (a blob of another key file, a
// damaged blob, a wrong entropy, an unreadable key file). The texts never carry data.
// Every function reads the environment and the key file on each call and is safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace brightloom::platform {

// Seals `data` for the current user, creating the key file when there is none.
// Throws OSError "Windows authorization encryption failed".
std::string protect_for_user(std::string_view data, std::string_view entropy = {});

// Opens a blob of protect_for_user with the same entropy. Never creates the key file.
// Throws OSError "Windows authorization decryption failed".
std::string unprotect_for_user(std::string_view blob, std::string_view entropy = {});

// Where the current user's key lives: user_config_dir() / "user-protection.key".
std::filesystem::path user_protection_key_path();

// FOR TESTS ONLY: a process-wide fault that the two calls above play until it is reset to kNone,
// so callers' fallbacks can be exercised. Production code never sets it.
enum class UserProtectionFault {
  kNone,
  kProtectFails,     // protect_for_user throws its OSError
  kUnprotectAlters,  // unprotect_for_user returns the opened bytes with the last byte changed
};
void set_user_protection_fault_for_testing(UserProtectionFault fault);

// FOR TESTS ONLY: sets a fault for the life of the object and then resets it to kNone.
class ScopedUserProtectionFault {
 public:
  explicit ScopedUserProtectionFault(UserProtectionFault fault) { set_user_protection_fault_for_testing(fault); }
  ~ScopedUserProtectionFault() { set_user_protection_fault_for_testing(UserProtectionFault::kNone); }
  ScopedUserProtectionFault(const ScopedUserProtectionFault&) = delete;
  ScopedUserProtectionFault& operator=(const ScopedUserProtectionFault&) = delete;
};

}  // namespace brightloom::platform
