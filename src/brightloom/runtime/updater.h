#pragma once
// The updater: fetches the update manifest, proves it authentic, downloads the installer it names
// with a hash and size check, and starts the installer.
//
// The manifest is a JSON object from "<base URL>/api/version". Its fields `product`, `version`,
// `sha256`, `size`, `download_url` and `expires_at` are signed with Ed25519 by the publisher of
// the updates; the signature (`signature`, URL-safe base64 of 64 bytes) covers their canonical
// payload (see canonical_manifest_payload). Other keys are carried unsigned. The server's base URL
// and the publisher's public key are deployment values, passed in through UpdaterSettings.
//
// The updater keeps no state between calls. An Updater may be used from several threads at once;
// its calls block (network and disk) and belong on background threads, never the UI thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/http.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// The public key of the manifest signer, as 44 characters of URL-safe base64 (32 bytes). The one
// place a deployment puts the key of whoever signs its manifests; until then the built-in key is
// one whose private half was never kept, so no manifest verifies.
inline constexpr std::string_view MANIFEST_PUBLIC_KEY = "sLjan3jANrFN-zL7dcGO5q3nubWkB8fp9mAhvOIthvU=";
// Where the manifest is asked for unless the deployment passes another base URL.
inline constexpr std::string_view DEFAULT_UPDATE_BASE_URL = "https://update.quillmarsh.com";
// The environment variable that replaces DEFAULT_UPDATE_BASE_URL for a whole run (a test's
// loopback server, a staging host). Manifests must still verify with the built-in key.
inline constexpr const char* UPDATE_BASE_URL_VARIABLE = "QUILLMARSH_UPDATE_BASE_URL";

inline constexpr std::string_view UPDATER_USER_AGENT = "Quillmarsh-Updater";
inline constexpr std::string_view MANIFEST_FORMAT_INVALID = "更新清单格式无效";
inline constexpr std::string_view MANIFEST_SIGNATURE_INVALID = "更新清单签名无效，请从官方网站重新获取";
inline constexpr std::string_view INSTALLER_UNAVAILABLE = "更新安装程序不可用";

// The manifest object exactly as the server sent it (unsigned keys included).
using UpdateManifest = Json;

struct UpdaterSettings {
  std::string base_url = std::string(DEFAULT_UPDATE_BASE_URL);
  std::string public_key = std::string(MANIFEST_PUBLIC_KEY);
  // Client options for both requests (system proxy and redirects unless changed).
  HttpClientOptions http;
  // The clock of the cache-defeating time stamps; null means the system clock. Must outlive the
  // Updater.
  const Clock* clock = nullptr;
  // Where installers are downloaded: a folder of this user alone (mode 0700). Empty means
  // default_download_dir().
  std::filesystem::path download_dir;
};

// QUILLMARSH_UPDATE_BASE_URL when it is set and not blank, else DEFAULT_UPDATE_BASE_URL. Reads
// the environment on every call; any thread.
std::string default_update_base_url();

// The per-user download folder: "Quillmarsh/Updates" in the local application data folder.
std::filesystem::path default_download_dir();

class Updater {
 public:
  static constexpr std::chrono::milliseconds kManifestTimeout{std::chrono::seconds(20)};
  static constexpr std::chrono::milliseconds kDownloadTimeout{std::chrono::seconds(180)};
  static constexpr std::size_t kDownloadBlock = 1048576;

  explicit Updater(UpdaterSettings settings = {});

  // GETs "<base URL without trailing '/'>/api/version?request_time=<epoch ms>" without caches and
  // returns the manifest once its signature verifies. Throws the HTTP client's errors unchanged
  // (an error status included), JsonParseError for a body that is not JSON, ValueError
  // MANIFEST_FORMAT_INVALID unless the body is an object with non-empty `version`, `sha256` and
  // `download_url`, and ValueError MANIFEST_SIGNATURE_INVALID when the signature does not verify.
  UpdateManifest fetch_manifest(std::chrono::milliseconds timeout = kManifestTimeout) const;

  // True when `signature` is the signer's Ed25519 signature over the canonical payload of
  // `fields` (the signed keys among them). False for a non-object, an empty or undecodable
  // signature, a key that is not 32 bytes, or a failed check. Never throws.
  bool verify_manifest_signature(const Json& fields, std::string_view signature) const noexcept;

  // Downloads the installer into the download folder as "Quillmarsh_Setup_<version>.exe" and
  // returns its path. The folder is created mode 0700 (an existing one must be a real folder of
  // this user, and is restricted to it); names in it are never followed as links. The body goes
  // to "Quillmarsh_Setup_<version>.download" first, a new file (mode 0600) that replaces whatever
  // had that name, 1 MiB at a time through a SHA-256, and is renamed over the destination only
  // when its digest equals
  // `sha256` (any letter case) and, when `size` is given and not 0, its length equals `size`.
  // Two attempts, each with the query keys qm_version, qm_sha256, qm_attempt and qm_time set on
  // `download_url`. After two mismatches throws ValueError ("安装包校验不一致（期望…，实际…）…");
  // when the second attempt fails throws its error. No working file is left behind on failure.
  // `timeout` bounds the connection and any stall of the transfer, not its whole length.
  // Throws ValueError MANIFEST_FORMAT_INVALID for a manifest without a usable `version`, `sha256`
  // or `download_url`, or with a `size` that is not a whole number, and the OSError kind when the
  // download folder cannot be made private.
  std::filesystem::path download_verified(const UpdateManifest& manifest,
                                          std::chrono::milliseconds timeout = kDownloadTimeout) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  const Clock& clock() const { return settings_.clock ? *settings_.clock : system_clock(); }

  UpdaterSettings settings_;
  HttpClient client_;
};

// Starts a verified installer detached. On this platform no installer can run, so it always
// throws RuntimeError INSTALLER_UNAVAILABLE (also, first of all, when `path` is not an existing
// file).
void launch_installer(const std::filesystem::path& path);

// The bytes the manifest signature covers: the keys product, version, sha256, size, download_url
// and expires_at that `fields` has (absent keys left out), as one-line JSON with keys sorted,
// "," and ":" separators, non-ASCII escaped as \uXXXX, numbers as received (fractions in their
// shortest round-trip form). Throws ValueError for text that is not UTF-8.
std::string canonical_manifest_payload(const Json& fields);

// `download_url` with the query keys qm_version, qm_sha256 (the first 16 characters of
// `expected_hash`), qm_attempt and qm_time (epoch milliseconds) set: keys of the same names are
// replaced in place, other keys kept (blank values too, a repeated key once with its last value),
// new keys appended in that order; scheme, host, path and fragment stay.
std::string update_download_url(std::string_view download_url, std::string_view version,
                                std::string_view expected_hash, int attempt, std::int64_t epoch_ms);

}  // namespace brightloom
