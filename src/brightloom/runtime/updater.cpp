#include "brightloom/runtime/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/platform/known_folders.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSignedKeys[] = {"product", "version", "sha256", "size", "download_url", "expires_at"};
constexpr loose::DumpStyle kCanonicalStyle{-1, ",", ":", true, true};
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using loose::find_member;
using loose::member;

bool has_truthy(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && loose::truthy(*value);
}

HttpHeaders no_cache_headers() { return {{"Cache-Control", "no-store, no-cache"}, {"Pragma", "no-cache"}}; }

// The version becomes part of a file name in the temporary folder: it must not lead elsewhere.
bool usable_in_file_name(std::string_view version) {
  if (version.empty()) return false;
  for (char c : version) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

void set_query_value(std::vector<std::pair<std::string, std::string>>& pairs, std::string key, std::string value) {
  for (auto& pair : pairs) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::move(key), std::move(value));
}

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close, or 0.
  int close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The download folder, opened without following a link and made this user's alone. Everything in
// it is then reached relative to the opened folder, so a link swapped in later changes nothing.
Descriptor open_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path(), ec);
  if (ec) throw_os_error(ec.value(), "Cannot create the update folder: " + ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_os_error(errno, std::string("Cannot create the update folder: ") + std::strerror(errno));
  }
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw_os_error(errno, std::string("Cannot open the update folder: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) throw_os_error(errno, "Cannot inspect the update folder");
  if (st.st_uid != ::geteuid()) throw PermissionError("The update folder belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    throw_os_error(errno, "Cannot restrict the update folder");
  }
  return dir;
}

void remove_quietly(int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); }

// Copies a streamed body into a new file in blocks of a fixed size, hashing and counting each
// block. Whatever had the file's name before (a file, a link) is removed, never opened.
class BlockWriter {
 public:
  BlockWriter(int dir, const std::string& name, std::size_t block_size)
      : name_(name), block_size_(block_size), fd_(create(dir, name)) {
    block_.reserve(block_size_);
  }

  void write(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t take = std::min(block_size_ - block_.size(), piece.size());
      block_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (block_.size() == block_size_) flush_block();
    }
  }

  // Writes the last partial block and closes the file; returns the lower-case hex digest.
  std::string finish() {
    if (!block_.empty()) flush_block();
    if (::fsync(fd_.get()) != 0) throw_os_error(errno, "Cannot write download file " + name_);
    if (const int err = fd_.close()) throw_os_error(err, "Cannot write download file " + name_);
    return hash_.hex_digest();
  }

  std::uint64_t count() const { return count_; }

 private:
  static int create(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw_os_error(errno, "Cannot replace download file " + name);
    }
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno, "Cannot create download file " + name);
    return fd;
  }

  void flush_block() {
    std::string_view rest = block_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno, "Cannot write download file " + name_);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    hash_.update(block_);
    count_ += block_.size();
    block_.clear();
  }

  std::string name_;
  std::size_t block_size_;
  Descriptor fd_;
  std::string block_;
  Sha256 hash_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::string default_update_base_url() {
  if (std::optional<std::string> chosen = platform::env_value(UPDATE_BASE_URL_VARIABLE)) {
    if (!loose::trim(*chosen).empty()) return loose::trim(*chosen);
  }
  return std::string(DEFAULT_UPDATE_BASE_URL);
}

fs::path default_download_dir() { return platform::local_app_data() / "Quillmarsh" / "Updates"; }

std::string canonical_manifest_payload(const Json& fields) {
  Json payload = Json::object();
  for (std::string_view key : kSignedKeys) {
    if (const Json* value = find_member(fields, key)) payload[std::string(key)] = *value;
  }
  return loose::dump(payload, kCanonicalStyle);
}

std::string update_download_url(std::string_view download_url, std::string_view version,
                                std::string_view expected_hash, int attempt, std::int64_t epoch_ms) {
  std::string_view rest = download_url;
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Read like a mapping: a repeated key keeps its first place and its last value.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [key, value] : parse_query(query)) set_query_value(pairs, std::move(key), std::move(value));
  set_query_value(pairs, "qm_version", std::string(version));
  set_query_value(pairs, "qm_sha256", std::string(expected_hash.substr(0, 16)));
  set_query_value(pairs, "qm_attempt", std::to_string(attempt));
  set_query_value(pairs, "qm_time", std::to_string(epoch_ms));

  std::string url(rest);
  url += '?';
  url += encode_query(pairs);
  if (!fragment.empty()) {
    url += '#';
    url += fragment;
  }
  return url;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)), client_(settings_.http) {}

bool Updater::verify_manifest_signature(const Json& fields, std::string_view signature) const noexcept {
  try {
    if (!fields.is_object() || signature.empty()) return false;
    const std::optional<std::string> sig = base64url_decode(signature);
    if (!sig || sig->size() != kEd25519SignatureSize) return false;
    const std::optional<std::string> key = base64url_decode(settings_.public_key);
    if (!key || key->size() != kEd25519KeySize) return false;
    const std::string payload = canonical_manifest_payload(fields);

    PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*key), key->size()), &EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), bytes_of(*sig), sig->size(), bytes_of(payload), payload.size()) == 1;
  } catch (...) {
    return false;
  }
}

UpdateManifest Updater::fetch_manifest(std::chrono::milliseconds timeout) const {
  std::string_view base = settings_.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  HttpRequest request;
  request.url = std::string(base) + "/api/version?request_time=" + std::to_string(epoch_millis(clock().now()));
  request.headers = no_cache_headers();
  request.user_agent = std::string(UPDATER_USER_AGENT);
  request.timeout = timeout;
  request.connect_timeout = timeout;
  request.raise_for_status = true;
  const HttpResponse response = client_.request(request);

  Json manifest = parse_json(response.body);
  if (!manifest.is_object() || !has_truthy(manifest, "version") || !has_truthy(manifest, "sha256") ||
      !has_truthy(manifest, "download_url")) {
    throw ValueError(std::string(MANIFEST_FORMAT_INVALID));
  }
  Json fields = Json::object();
  for (std::string_view key : kSignedKeys) {
    if (const Json* value = find_member(manifest, key)) fields[std::string(key)] = *value;
  }
  const Json* signature = find_member(manifest, "signature");
  const std::string signature_text = signature && signature->is_string() ? signature->get<std::string>() : "";
  if (!verify_manifest_signature(fields, signature_text)) throw ValueError(std::string(MANIFEST_SIGNATURE_INVALID));
  return manifest;
}

fs::path Updater::download_verified(const UpdateManifest& manifest, std::chrono::milliseconds timeout) const {
  if (!manifest.is_object() || !has_truthy(manifest, "sha256") || !has_truthy(manifest, "download_url")) {
    throw ValueError(std::string(MANIFEST_FORMAT_INVALID));
  }
  const std::string version = loose::text(member(manifest, "version"));
  if (!usable_in_file_name(version)) throw ValueError(std::string(MANIFEST_FORMAT_INVALID));
  const std::string expected_hash = loose::lower(loose::text(member(manifest, "sha256")));
  const std::string download_url = loose::text(member(manifest, "download_url"));
  std::int64_t expected_size = 0;
  if (const Json* size = find_member(manifest, "size"); size && loose::truthy(*size)) {
    const std::optional<std::int64_t> value = loose::integer(*size);
    if (!value) throw ValueError(std::string(MANIFEST_FORMAT_INVALID));
    expected_size = *value;
  }

  const fs::path folder = settings_.download_dir.empty() ? default_download_dir() : settings_.download_dir;
  const std::string destination = "Quillmarsh_Setup_" + version + ".exe";
  const std::string working = "Quillmarsh_Setup_" + version + ".download";
  const Descriptor dir = open_private_folder(folder);

  std::string last_digest;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      HttpRequest request;
      request.url = update_download_url(download_url, version, expected_hash, attempt, epoch_millis(clock().now()));
      request.headers = no_cache_headers();
      request.headers.emplace_back("Accept", "application/octet-stream");
      request.user_agent = std::string(UPDATER_USER_AGENT);
      request.timeout = std::chrono::milliseconds(0);
      request.connect_timeout = timeout;
      request.stall_timeout = timeout;
      request.raise_for_status = true;

      BlockWriter writer(dir.get(), working, kDownloadBlock);
      request.sink = [&writer](std::string_view piece) { writer.write(piece); };
      client_.request(request);
      last_digest = writer.finish();

      const bool size_holds = expected_size == 0 || writer.count() == static_cast<std::uint64_t>(expected_size);
      if (last_digest == expected_hash && size_holds) {
        // Replaces whatever had the name, a link included, without following it.
        if (::renameat(dir.get(), working.c_str(), dir.get(), destination.c_str()) != 0) {
          throw_os_error(errno, "Cannot move the verified installer into place: " + destination);
        }
        return folder / destination;
      }
    } catch (...) {
      remove_quietly(dir.get(), working);
      if (attempt == 2) throw;
    }
  }
  remove_quietly(dir.get(), working);
  throw ValueError("安装包校验不一致（期望" + expected_hash.substr(0, 12) + "，实际" + last_digest.substr(0, 12) +
                   "），可能读取到代理缓存；请稍后重试更新");
}

void launch_installer(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) throw RuntimeError(std::string(INSTALLER_UNAVAILABLE));
  // The installers are Windows programs; nothing here can run one.
  throw RuntimeError(std::string(INSTALLER_UNAVAILABLE));
}

}  // namespace brightloom
