#pragma once
// Protected settings files: whole JSON objects sealed for the current user.
//
// A protected file is a one-line envelope {"_secret_format":"quillmarsh-dpapi-json-v1","blob":...}
// whose blob is the base64 of the sealed compact JSON payload. Sealing uses the per-user protection
// of the platform layer first and a Fernet token under a key derived from the machine and the user
// ("QMF3") when that fails; older "QMF2" tokens are still read. The store keeps no state. Saves
// are serialised within the process and each replaces the file by a rename, so readers see the
// old or the new envelope and concurrent savers of one file end with the last one's whole object.
// No error text carries file content or a folder, only the file name.

#include <filesystem>
#include <string>
#include <string_view>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::string_view SECRET_FORMAT = "quillmarsh-dpapi-json-v1";

class SecretStoreError : public OSError {
 public:
  using OSError::OSError;
  std::string_view type_name() const noexcept override { return "SecretStoreError"; }
};

// The object in `path`. A missing file gives a copy of `default_object`; a clear-text object (no
// format marker of this program) is sealed in place at once and returned. An envelope whose marker
// names another version of the format ("quillmarsh-..." other than SECRET_FORMAT) cannot be
// opened here and fails like one that cannot be decrypted. Throws SecretStoreError.
Json load_secret_json(const std::filesystem::path& path, const Json& default_object = Json::object());

// Seals `object` and replaces `path` through the sibling `path` + ".tmp"; the file gets mode 0600
// and a folder that has to be created mode 0700. Throws SecretStoreError, and leaves the previous
// file unchanged, for an object holding a number JSON cannot represent (NaN, infinities) and when
// the file is an envelope of another version of the format, which is never written over.
void save_secret_json(const std::filesystem::path& path, const Json& object);

// Seals bytes for the current user on this machine: the platform's per-user protection when it
// works and opens again to the same bytes, else "QMF3", NUL and a Fernet token under
// _local_sealed_key(). Never fails because the platform protection is unavailable; throws only
// when the fallback itself cannot run. The exchange account store calls it directly.
std::string _protect(std::string_view bytes);
// Opens what _protect sealed, and "QMF2" tokens under the legacy key. Throws OSError
// "Windows authorization decryption failed" when the bytes cannot be opened (another user or
// machine, damaged bytes).
std::string _unprotect(std::string_view sealed);

// Fallback keys (44 characters of URL-safe base64), rebuilt on every call and never stored.
// Current: SHA-256 of label | machine id | user domain | user name | user profile | computer name.
std::string _local_sealed_key();
// Legacy, for reading "QMF2" only: SHA-256 of the older label | _legacy_machine_fingerprint() |
// user domain | user name | user profile.
std::string _legacy_local_sealed_key();
// The machine text of the legacy key: the computer name, "/", and the machine id.
std::string _legacy_machine_fingerprint();

}  // namespace brightloom
