#include "brightloom/runtime/secret_store.h"

#include <openssl/crypto.h>

#include <initializer_list>
#include <mutex>

#include "brightloom/base/base64.h"
#include "brightloom/base/fernet.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/platform/known_folders.h"
#include "brightloom/platform/user_protection.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

// The fixed secrets of the sealing. Changing any of them makes every sealed file unreadable.
// Optional entropy of the per-user protection, the same for sealing and opening.
constexpr std::string_view kProtectionEntropy = "Quillmarsh.Secrets.v1";
// Labels that name the fallback sealing versions inside the derived keys.
constexpr std::string_view kLocalSealLabel = "quillmarsh.local-sealed.v3";
constexpr std::string_view kLegacySealLabel = "quillmarsh.local-sealed.v2";
static_assert(kProtectionEntropy.size() == 21);
static_assert(kLocalSealLabel.size() == 26);
static_assert(kLegacySealLabel.size() == 26);

// Five-byte magics of the fallback forms.
constexpr std::string_view kCurrentMagic{"QMF3\0", 5};
constexpr std::string_view kLegacyMagic{"QMF2\0", 5};

constexpr std::string_view kDecryptFailed = "Windows authorization decryption failed";

// Every version of the envelope's format marker starts with this.
constexpr std::string_view kFormatFamily = "quillmarsh-";

// The payload must hold every value as given: a NaN written as null would lose a setting.
constexpr loose::DumpStyle kPayloadStyle{-1, ",", ":", false, false, loose::NonFinite::kRefuse};

// Wipes a buffer of clear or key bytes however its scope is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& bytes_;
};

// base64url(SHA-256(parts joined by "|")), wiping the intermediate texts.
std::string derive_key(std::initializer_list<std::string> parts) {
  std::string text;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) text += '|';
    text += part;
    first = false;
  }
  WipeOnExit wipe_text(text);
  std::string digest = sha256(text);
  WipeOnExit wipe_digest(digest);
  return base64url_encode(digest);
}

// Opens a fallback token; a key that cannot be built fails like a token that does not verify.
std::string open_token(std::string (*make_key)(), std::string_view token) {
  std::string key;
  WipeOnExit wipe(key);
  try {
    key = make_key();
    return Fernet(key).decrypt(token);
  } catch (...) {
    throw OSError(std::string(kDecryptFailed), 0, std::current_exception());
  }
}

std::string file_name(const fs::path& path) { return path.filename().string(); }

// Every save of a file goes through the same ".tmp" sibling; two threads saving one file at once
// would write into one temporary file and rename each other's half-written bytes into place.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void fail(const std::string& text) { throw SecretStoreError(text, 0, std::current_exception()); }

// Parse errors quote the text they choke on; the cause of a store error must not carry content.
Json parse_quietly(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonParseError&) {
    throw JsonParseError("invalid JSON");
  }
}

// An envelope of another version of this program's format: its blob is sealed in a way this
// version cannot open, so it is neither clear text nor anything to write over.
bool foreign_envelope(const Json& data) {
  const auto marker = data.find("_secret_format");
  if (marker == data.end() || !marker->is_string()) return false;
  const std::string& text = marker->get_ref<const std::string&>();
  return text != SECRET_FORMAT && text.rfind(kFormatFamily, 0) == 0;
}

// The folder of a protected file holds nothing but secrets: only its owner may list it.
void create_private_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::create_directories(folder, ec);
  if (ec) throw_os_error(ec.value(), "cannot create the folder: " + ec.message());
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw_os_error(ec.value(), "cannot restrict the folder: " + ec.message());
}

}  // namespace

std::string _local_sealed_key() {
  return derive_key({std::string(kLocalSealLabel), platform::machine_guid(), platform::user_domain(),
                     platform::user_name(), platform::user_profile(), platform::computer_name()});
}

std::string _legacy_local_sealed_key() {
  return derive_key({std::string(kLegacySealLabel), _legacy_machine_fingerprint(), platform::user_domain(),
                     platform::user_name(), platform::user_profile()});
}

std::string _legacy_machine_fingerprint() { return platform::computer_name() + "/" + platform::machine_guid(); }

std::string _protect(std::string_view bytes) {
  try {
    std::string blob = platform::protect_for_user(bytes, kProtectionEntropy);
    std::string back = platform::unprotect_for_user(blob, kProtectionEntropy);
    WipeOnExit wipe(back);
    if (back == bytes) return blob;
  } catch (const OSError&) {
    // Fall back to the local sealing below.
  }
  std::string key = _local_sealed_key();
  WipeOnExit wipe(key);
  return std::string(kCurrentMagic) + Fernet(key).encrypt(bytes);
}

std::string _unprotect(std::string_view sealed) {
  if (sealed.substr(0, kCurrentMagic.size()) == kCurrentMagic) {
    return open_token(&_local_sealed_key, sealed.substr(kCurrentMagic.size()));
  }
  if (sealed.substr(0, kLegacyMagic.size()) == kLegacyMagic) {
    return open_token(&_legacy_local_sealed_key, sealed.substr(kLegacyMagic.size()));
  }
  return platform::unprotect_for_user(sealed, kProtectionEntropy);
}

void save_secret_json(const fs::path& path, const Json& object) {
  if (!object.is_object()) throw SecretStoreError("sensitive configuration must be an object");
  try {
    std::string payload = loose::dump(object, kPayloadStyle);
    WipeOnExit wipe(payload);
    const std::string sealed = _protect(payload);
    Json envelope = Json::object();
    envelope["_secret_format"] = std::string(SECRET_FORMAT);
    envelope["blob"] = base64_encode(sealed);
    AtomicWriteOptions options;
    options.temp_path = path.string() + ".tmp";
    options.create_parent = false;
    // The fallback key's inputs are readable by every local account: the mode keeps the file private.
    options.file_mode = 0600;
    std::lock_guard lock(save_mutex());
    // A newer version's file stays as it is, so a downgrade loses nothing.
    if (auto existing = try_read_json(path); existing && existing->is_object() && foreign_envelope(*existing)) {
      throw ValueError("protected file of another version");
    }
    create_private_folder(path.parent_path());
    write_file_atomic(path, loose::dump(envelope, loose::kCompact), options);
  } catch (const std::exception&) {
    fail("sensitive configuration could not be saved: " + file_name(path));
  }
}

Json load_secret_json(const fs::path& path, const Json& default_object) {
  const std::string name = file_name(path);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    return default_object.is_object() ? default_object : Json::object();
  }

  Json data;
  try {
    data = parse_quietly(read_text_file(path));
  } catch (const std::exception&) {
    fail("sensitive configuration is unreadable: " + name);
  }
  if (!data.is_object()) throw SecretStoreError("sensitive configuration has an invalid format: " + name);
  if (foreign_envelope(data)) throw SecretStoreError("sensitive configuration cannot be decrypted: " + name);

  if (foreign_envelope(data)) throw SecretStoreError("sensitive configuration cannot be decrypted: " + name);
  const auto marker = data.find("_secret_format");
  if (marker == data.end() || !marker->is_string() || marker->get_ref<const std::string&>() != SECRET_FORMAT) {
    // An older clear-text file: seal it as it stands.
    save_secret_json(path, data);
    return data;
  }

  Json payload;
  try {
    const auto blob = data.find("blob");
    if (blob == data.end() || !blob->is_string()) throw ValueError("no blob");
    auto sealed = base64_decode(blob->get_ref<const std::string&>());
    if (!sealed) throw ValueError("blob is not base64");
    std::string plain = _unprotect(*sealed);
    WipeOnExit wipe(plain);
    payload = parse_quietly(plain);
  } catch (const std::exception&) {
    fail("sensitive configuration cannot be decrypted: " + name);
  }
  if (!payload.is_object()) throw SecretStoreError("sensitive configuration has an invalid payload: " + name);
  return payload;
}

}  // namespace brightloom
