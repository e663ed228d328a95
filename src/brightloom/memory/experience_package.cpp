#include "brightloom/memory/experience_package.h"

#include "brightloom/base/utf8_text.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/base/secret_keys.h"
#include "brightloom/base/trading_clock.h"

namespace brightloom {
namespace fs = std::filesystem;
namespace xp = experience_package;

namespace {

// Every member: sorted keys, indent 2, non-ASCII kept.
constexpr loose::DumpStyle kMemberStyle{2, ",", ": ", false, true};

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kHashesName = "hashes.json";
constexpr std::size_t kMemberSlots = xp::MAX_FILES - 2;
constexpr std::size_t kMaxSkipped = 100;
constexpr std::size_t kMaxMemberNameChars = 220;
constexpr std::size_t kMaxSegmentChars = 120;
// Room left below the package limit for the manifest, the hash file and the archive's own records,
// so that an exported package always passes inspection.
constexpr std::uintmax_t kPackageReserve = 512 * 1024;

constexpr std::array<std::string_view, 9> kCategories = {
    "ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors", "journal"};
// The log folders a reset empties (every category but the journal).
constexpr std::array<std::string_view, 8> kLogCategories = {
    "ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors"};
constexpr std::array<std::string_view, 3> kRuntimeFiles = {"runtime.json", "runtime_state.json", "hybrid_runtime.json"};

// Account identities removed from exported records on top of the credentials.
constexpr std::array<std::string_view, 13> kPrivateKeys = {
    "login",     "apikey",     "secret",     "server",       "account",       "api_key",      "password",
    "device_id", "account_id", "machine_id", "access_token", "refresh_token", "session_token"};

constexpr std::string_view kNothingToExport = "当前范围还没有可导出的AI/订单生命周期经验，请先运行并产生有效日志。";
constexpr std::string_view kMissingOrTooLarge = "经验包不存在或超过20MB安全限制。";
constexpr std::string_view kTooManyFiles = "经验包文件数量超过安全限制。";
constexpr std::string_view kDuplicateOrTooLarge = "经验包包含重复文件名或解压后体积超过安全限制。";
constexpr std::string_view kMissingManifest = "经验包缺少清单或哈希校验文件。";
constexpr std::string_view kUnsafeMember = "经验包包含不安全路径、目录或超大文件。";
constexpr std::string_view kNotWhitelisted = "经验包包含非白名单文件：";
constexpr std::string_view kManifestFormat = "经验包清单格式错误。";
constexpr std::string_view kUnsupported = "不是受支持的Quillmarsh AI经验包。";
constexpr std::string_view kUnsupportedModeProfile = "经验包的模式或交易频率不受支持。";
constexpr std::string_view kContentMismatch = "经验包内容与清单不一致。";
constexpr std::string_view kManifestHash = "经验包清单SHA256校验失败，文件可能已损坏或被修改。";
constexpr std::string_view kMemberHash = "经验文件SHA256校验失败：";
constexpr std::string_view kMemberJson = "经验文件JSON格式错误：";
constexpr std::string_view kMemberTopLevel = "经验文件顶层结构错误：";
constexpr std::string_view kIncompatible = "经验包与目标范围不一致，已拒绝导入。";
constexpr std::string_view kRuntimeInvalid = "经验文件不是有效JSON：";
constexpr std::string_view kResetRefused =
    "该范围仍保存着运行、持仓或挂单管理状态。为防止失去保护上下文，已拒绝重置；请先确认完全空仓、无挂单并正常关闭智能交易。";
constexpr std::string_view kManifestUsageRule =
    "Imported experience is advisory. Current market evidence, user settings and deterministic safety rules always "
    "override it.";

struct ScopeKind {
  std::string_view mode;
  std::string_view venue;
  std::string_view strategy;
  bool profiled;
  bool journal;
};
constexpr std::array<ScopeKind, 7> kScopeKinds = {{
    {"martingale_ea", "mt5", "martingale_ea", false, true},
    {"martingale_ai", "mt5", "martingale_ai_pending", false, true},
    {"martingale_exchange", "exchange", "martingale_ai_pending", false, true},
    {"pure_mt5", "mt5", "pure_ai", true, false},
    {"exchange", "exchange", "pure_ai", true, false},
    {"hybrid", "mt5", "hybrid", true, true},
    {"two_step", "mt5", "two_step", false, true},
}};
constexpr std::string_view kUnprofiledProfile = "scalp";

template <std::size_t N>
const std::string_view* find_label(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                   std::string_view key) {
  for (const auto& [name, label] : table) {
    if (name == key) return &label;
  }
  return nullptr;
}

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  return it == object.end() ? std::string() : loose::text(*it);
}

ExperiencePackageError refusal(std::string_view text, std::string_view name = {}) {
  return ExperiencePackageError(std::string(text) + std::string(name));
}

// ---------------------------------------------------------------------------------------------
// Files

std::string read_binary(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_os_error(errno, "cannot open " + path.filename().string());
  std::string out;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    out.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) break;
  }
  if (in.bad()) throw OSError("cannot read " + path.filename().string());
  return out;
}

void copy_with_times(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::last_write_time(target, fs::last_write_time(source));
}

void copy_tree(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    const fs::path destination = target / entry.path().lexically_relative(source);
    if (entry.is_directory()) {
      fs::create_directories(destination);
    } else if (entry.is_regular_file()) {
      copy_with_times(entry.path(), destination);
    }
  }
}

// Replaces `target` with the bytes of `staged` through a temporary sibling. The staged file is
// read whole: a built reference file may be larger than any package member.
void install_file(const fs::path& staged, const fs::path& target) {
  write_file_atomic(target, read_binary(staged, std::numeric_limits<std::uintmax_t>::max()));
}

std::string local_stamp(const Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// A new folder <data_root>/experience_backups/<prefix><local time>_<8 hex> that did not exist before.
fs::path make_backup_folder(const fs::path& data_root, std::string_view prefix, const Clock& clock) {
  const fs::path base = data_root / "experience_backups";
  fs::create_directories(base);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path folder = base / (std::string(prefix) + local_stamp(clock) + "_" + random_hex32().substr(0, 8));
    if (fs::create_directory(folder)) return folder;
  }
  throw OSError("cannot create a new experience backup folder");
}

// A private folder inside the data folder, removed with everything in it when the object ends.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& data_root) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const fs::path folder = data_root / ("quillmarsh-exp-" + random_hex32().substr(0, 12));
      if (fs::create_directory(folder)) {
        path_ = folder;
        return;
      }
    }
    throw OSError("cannot create an experience staging folder");
  }
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs one change of the scope through the injected hook first.
void announce(const ExperienceOptions& options, const fs::path& path) {
  if (options.before_change) options.before_change(path);
}

// One file or folder of the scope that an operation may change, and its copy in the backup.
struct SavedItem {
  fs::path live;
  fs::path backup_name;  // relative to the backup folder
  bool folder = false;
  bool existed = false;  // filled in by back_up
};

// A new backup folder (name `prefix` + local time + 8 hex) holding a copy of every item that
// exists. A failure removes the unfinished backup; the scope is untouched then.
fs::path back_up(const fs::path& data_root, std::string_view prefix, const Clock& clock,
                 std::vector<SavedItem>& items) {
  fs::path backup;
  try {
    fs::create_directories(data_root);
    backup = make_backup_folder(data_root, prefix, clock);
  } catch (...) {
    rethrow_as_os_error(std::current_exception());
  }
  try {
    for (SavedItem& item : items) {
      item.existed = item.folder ? fs::is_directory(item.live) : fs::is_regular_file(item.live);
      if (!item.existed) continue;
      if (item.folder) {
        copy_tree(item.live, backup / item.backup_name);
      } else {
        copy_with_times(item.live, backup / item.backup_name);
      }
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(backup, ec);
    rethrow_as_os_error(std::current_exception());
  }
  return backup;
}

// Puts every item back as it was when the backup was made: a copy where it existed, nothing where
// it did not. A failing item is logged and the others are still restored.
void restore(const std::vector<SavedItem>& items, const fs::path& backup) {
  for (const SavedItem& item : items) {
    try {
      if (item.folder) {
        fs::remove_all(item.live);
        if (item.existed) copy_tree(backup / item.backup_name, item.live);
      } else if (item.existed) {
        copy_with_times(backup / item.backup_name, item.live);
      } else {
        fs::remove(item.live);
      }
    } catch (const std::exception& error) {
      application_logger()->error("Experience rollback of {} failed: {}", item.live.filename().string(), error.what());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sanitising records for export

bool is_private_key(std::string_view key) {
  if (is_secret_key(key)) return true;
  const std::string name = normalise_secret_key(key);
  return std::find(kPrivateKeys.begin(), kPrivateKeys.end(), name) != kPrivateKeys.end();
}

Json sanitise(const Json& value, int depth = 0) {
  if (depth > 8) {
    // The text form of a deep value must not carry the credentials it holds.
    return cut_characters(loose::text(strip_keys_if(value, is_private_key)), 500);
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      if (!is_private_key(key)) out[key] = sanitise(item, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size() && i < 100; ++i) out.push_back(sanitise(value[i], depth + 1));
    return out;
  }
  if (value.is_string()) return cut_characters(value.get_ref<const std::string&>(), 4000);
  return value;
}

std::string lower_extension(const fs::path& path) { return loose::lower(path.extension().string()); }

// One source file parsed and sanitised, or nullopt when it may not be packed.
std::optional<Json> read_source(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > xp::MAX_FILE_BYTES) return std::nullopt;
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.size() > xp::MAX_FILE_BYTES) return std::nullopt;

  if (lower_extension(path) == ".jsonl") {
    Json lines = Json::array();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = loose::trim(cut_characters(std::string_view(text).substr(start, end - start), text.size()));
      start = end + 1;
      if (line.empty()) continue;
      try {
        lines.push_back(parse_json(line));
      } catch (const std::exception&) {
      }
    }
    if (lines.empty()) return std::nullopt;
    return sanitise(lines);
  }
  try {
    return sanitise(parse_json(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Member names

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool valid_segment(std::string_view segment) {
  return !segment.empty() && segment.size() <= kMaxSegmentChars &&
         std::all_of(segment.begin(), segment.end(), segment_char);
}

bool whitelisted(std::string_view name) {
  if (name == kManifestName || name == kHashesName) return true;
  for (std::string_view native : xp::NATIVE_FILES) {
    if (name == "experience/" + std::string(native)) return true;
  }
  constexpr std::string_view daily = "experience/daily/";
  if (name.starts_with(daily)) {
    const std::string_view rest = name.substr(daily.size());
    return rest.ends_with(".json") && valid_segment(rest.substr(0, rest.size() - 5));
  }
  for (std::string_view category : kCategories) {
    const std::string prefix = "experience/" + std::string(category) + "/";
    if (!name.starts_with(prefix)) continue;
    std::string_view body = name.substr(prefix.size());
    if (body.ends_with(".jsonl")) {
      body.remove_suffix(6);
    } else if (body.ends_with(".json")) {
      body.remove_suffix(5);
    } else {
      return false;
    }
    while (true) {
      const std::size_t slash = body.find('/');
      if (!valid_segment(body.substr(0, slash))) return false;
      if (slash == std::string_view::npos) return true;
      body.remove_prefix(slash + 1);
    }
  }
  return false;
}

bool unsafe_path(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Zip archives

struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

[[noreturn]] void fail_archive_write(const std::string& reason) { throw RuntimeError("经验包写入失败：" + reason); }

// The bytes of a deflate (level 9) archive holding `members` in order.
std::string build_archive(const std::vector<std::pair<std::string, std::string>>& members, std::time_t mtime) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) fail_archive_write(zip_error_text(&error));
  zip_t* raw = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (raw == nullptr) fail_archive_write(zip_error_text(&error));
  zip_error_fini(&error);
  zip_source_keep(buffer.get());  // the archive owns one reference, the bytes are read from ours
  std::unique_ptr<zip_t, ZipDiscard> archive(raw);

  for (const auto& [name, data] : members) {
    zip_source_t* source = zip_source_buffer(raw, data.data(), data.size(), 0);
    if (source == nullptr) fail_archive_write(zip_strerror(raw));
    const zip_int64_t index = zip_file_add(raw, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail_archive_write(zip_strerror(raw));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(raw, at, ZIP_CM_DEFLATE, 9) < 0 || zip_file_set_mtime(raw, at, mtime, 0) < 0) {
      fail_archive_write(zip_strerror(raw));
    }
  }
  if (zip_close(raw) < 0) fail_archive_write(zip_strerror(raw));
  archive.release();

  if (zip_source_open(buffer.get()) < 0) fail_archive_write(zip_error_strerror(zip_source_error(buffer.get())));
  std::string out;
  char chunk[65536];
  zip_int64_t read = 0;
  while ((read = zip_source_read(buffer.get(), chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(read));
  const bool failed = read < 0;
  zip_source_close(buffer.get());
  if (failed) fail_archive_write(zip_error_strerror(zip_source_error(buffer.get())));
  return out;
}

struct ZipEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  bool size_known = false;
  bool directory = false;
  bool special = false;  // a link, device or anything else but a plain file
};

class ZipReader {
 public:
  explicit ZipReader(std::string bytes) : bytes_(std::move(bytes)) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (source == nullptr) throw_unreadable(zip_error_text(&error));
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
      zip_source_free(source);
      throw_unreadable(zip_error_text(&error));
    }
    zip_error_fini(&error);
  }
  ~ZipReader() { zip_discard(archive_); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::vector<ZipEntry> entries() const {
    std::vector<ZipEntry> out;
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      ZipEntry entry;
      entry.index = static_cast<zip_uint64_t>(i);
      const char* name = zip_get_name(archive_, entry.index, ZIP_FL_ENC_GUESS);
      if (name == nullptr) throw_unreadable(zip_strerror(archive_));
      entry.name = name;
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(archive_, entry.index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        entry.size = stat.size;
        entry.size_known = true;
      }
      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(archive_, entry.index, 0, &system, &attributes) == 0) {
        if (system == ZIP_OPSYS_UNIX) {
          const auto type = static_cast<mode_t>((attributes >> 16) & S_IFMT);
          entry.directory = type == S_IFDIR;
          entry.special = type != 0 && type != S_IFREG && type != S_IFDIR;
        } else if (system == ZIP_OPSYS_DOS) {
          entry.directory = (attributes & 0x10) != 0;
        }
      }
      entry.directory = entry.directory || entry.name.ends_with("/");
      out.push_back(std::move(entry));
    }
    return out;
  }

  // The member's bytes; more than its declared size is refused as unsafe.
  std::string read(const ZipEntry& entry) const {
    zip_file_t* file = zip_fopen_index(archive_, entry.index, 0);
    if (file == nullptr) throw_unreadable(zip_strerror(archive_));
    std::string out;
    char chunk[65536];
    while (true) {
      const zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
      if (got < 0) {
        const std::string reason = zip_file_strerror(file);
        zip_fclose(file);
        throw_unreadable(reason);
      }
      if (got == 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
      if (out.size() > entry.size) {
        zip_fclose(file);
        throw refusal(kUnsafeMember);
      }
    }
    zip_fclose(file);
    return out;
  }

 private:
  [[noreturn]] static void throw_unreadable(const std::string& reason) {
    throw ExperienceArchiveError("经验包无法作为zip压缩文件读取：" + reason);
  }

  std::string bytes_;
  zip_t* archive_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Export

struct PackageBuilder {
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<std::string> skipped;
  std::uintmax_t bytes = 0;

  void skip(const std::string& name) {
    if (skipped.size() < kMaxSkipped) skipped.push_back(name);
  }

  // Packs `source` as `name`, or lists it as skipped.
  void add(const std::string& name, const fs::path& source) {
    std::optional<Json> record;
    if (whitelisted(name)) record = read_source(source);
    if (!record) return skip(name);
    std::string text = loose::dump(*record, kMemberStyle);
    if (text.size() > xp::MAX_FILE_BYTES || bytes + text.size() > xp::MAX_PACKAGE_BYTES - kPackageReserve) {
      return skip(name);
    }
    bytes += text.size();
    members.emplace_back(name, std::move(text));
  }
};

struct SourceFile {
  fs::path path;
  fs::file_time_type modified;
};

// Sorted newest first; equal times by path.
void sort_newest_first(std::vector<SourceFile>& files) {
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path < b.path;
  });
}

// `*.json` (and `*.jsonl` when `recursive`) files of `folder`, or nullopt when the listing fails.
std::optional<std::vector<SourceFile>> list_sources(const fs::path& folder, bool recursive) {
  std::vector<SourceFile> files;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) return;
    const std::string ext = lower_extension(entry.path());
    if (ext != ".json" && !(recursive && ext == ".jsonl")) return;
    const fs::file_time_type modified = entry.last_write_time(entry_ec);
    if (!entry_ec) files.push_back({entry.path(), modified});
  };
  if (recursive) {
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) consider(*it);
  } else {
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) consider(*it);
  }
  if (ec) return std::nullopt;
  sort_newest_first(files);
  return files;
}

std::size_t category_limit(std::string_view category) {
  for (const auto& [name, limit] : xp::ROLE_FILE_LIMITS) {
    if (name == category) return limit;
  }
  return 0;
}

Json build_manifest(const ExperienceTarget& target, const PackageBuilder& builder, std::string_view app_version,
                    const Clock& clock) {
  std::vector<std::string> content;
  for (const auto& [name, data] : builder.members) content.push_back(name);
  std::sort(content.begin(), content.end());

  Json counts = Json::object();
  for (const auto& [category, limit] : xp::ROLE_FILE_LIMITS) {
    const std::string prefix = "experience/" + std::string(category) + "/";
    counts[std::string(category)] = std::count_if(content.begin(), content.end(),
                                                  [&](const std::string& name) { return name.starts_with(prefix); });
  }

  const std::string symbol = loose::lower(target.symbol_key);
  Json manifest = Json::object();
  manifest["format"] = xp::FORMAT;
  manifest["schema_version"] = xp::SCHEMA_VERSION;
  manifest["content_version"] = xp::CONTENT_VERSION;
  manifest["created_at_utc"] = utc_iso_text(clock.now());
  manifest["package_id"] = random_hex32();
  manifest["app_version"] = std::string(app_version);
  manifest["mode"] = target.mode;
  manifest["venue"] = target.venue;
  manifest["strategy"] = target.strategy;
  manifest["symbol_key"] = symbol;
  manifest["symbol_family"] = base_asset(symbol);
  manifest["profile"] = target.profile;
  manifest["profile_label"] = experience_profile_label(target.profile);
  manifest["source_account_redacted"] = true;
  manifest["content"] = content;
  manifest["skipped_files"] = builder.skipped;
  manifest["role_file_counts"] = counts;
  manifest["usage_rule"] = kManifestUsageRule;
  return manifest;
}

// ---------------------------------------------------------------------------------------------
// Reset

std::string_view runtime_file_for(std::string_view mode) {
  if (mode.starts_with("martingale")) return "runtime_state.json";
  if (mode == "hybrid") return "hybrid_runtime.json";
  return "runtime.json";
}

bool shows_activity(const Json& record) {
  for (std::string_view key :
       {"smart_enabled", "enabled", "pending", "martingale_plan", "position", "position_opened_at"}) {
    auto it = record.find(std::string(key));
    if (it != record.end() && loose::truthy(*it)) return true;
  }
  const std::string mode = loose::upper(text_of(record, "mode"));
  for (std::string_view active :
       {"CLOSING", "WAITING_EXIT", "ENTRY_PENDING", "POSITION_OPEN", "MONITORING_ORDER", "MONITORING_POSITION"}) {
    if (mode == active) return true;
  }
  return false;
}

// The parsed runtime file, nullopt when it does not exist; refuses one that is not a JSON object.
std::optional<Json> read_runtime_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    Json record = parse_json(read_text_file(path));
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  throw refusal(kRuntimeInvalid, path.filename().string());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Targets

std::string experience_mode_label(std::string_view mode) {
  const std::string_view* label = find_label(xp::MODE_LABELS, mode);
  return std::string(label ? *label : mode);
}

std::string experience_profile_label(std::string_view profile) {
  const std::string_view* label = find_label(xp::PROFILE_LABELS, profile);
  return std::string(label ? *label : profile);
}

ExperienceTarget::Identity ExperienceTarget::identity() const {
  return {mode, venue, strategy, loose::lower(symbol_key), profile};
}

std::string ExperienceTarget::display() const {
  return experience_mode_label(mode) + " · " + account_label + " · " + loose::upper(symbol_key) + " · " +
         experience_profile_label(profile);
}

fs::path ExperienceTarget::daily_review_folder() const {
  return log_root / "ai3" / (mode.starts_with("martingale") ? "end_of_day_summary" : "daily");
}

std::vector<ExperienceTarget> discover_targets(const fs::path& data_folder) {
  auto subfolders = [](const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  std::vector<ExperienceTarget> targets;
  // The folders follow the scope layout from the keys as found on disk: deriving the symbol key
  // again from a key could fold it into another scope's (xauusdc -> xauusd).
  auto add = [&](const ScopeKind& kind, const fs::path& symbol_dir, const fs::path& account_dir,
                 const std::string& profile) {
    const ScopeModeInfo* info = find_scope_mode(kind.mode);
    if (info == nullptr) return;
    const std::string symbol = symbol_dir.filename().string();
    const std::string account = account_dir.filename().string();
    fs::path log_root = data_folder / fs::path(std::string(info->log_base)) / symbol;
    if (kind.profiled) log_root = log_root / "profiles" / profile;
    fs::path journal_root = data_folder / fs::path(std::string(info->journal_base)) / symbol;
    if (kind.mode == "hybrid") journal_root = journal_root / "profiles" / profile;

    ExperienceTarget target;
    target.mode = kind.mode;
    target.venue = kind.venue;
    target.strategy = kind.strategy;
    target.symbol_key = symbol;
    target.profile = kind.profiled ? profile : std::string(kUnprofiledProfile);
    target.log_root = log_root / account;
    target.data_root = account_dir;
    target.account_label = account;
    if (kind.journal) target.journal_root = journal_root / account;
    targets.push_back(std::move(target));
  };

  for (const ScopeKind& kind : kScopeKinds) {
    const fs::path base = data_folder / "data" / "scopes" / std::string(kind.mode);
    std::error_code ec;
    if (!fs::is_directory(base, ec)) continue;
    for (const fs::path& symbol_dir : subfolders(base)) {
      if (kind.profiled) {
        for (const fs::path& profile_dir : subfolders(symbol_dir / "profiles")) {
          for (const fs::path& account_dir : subfolders(profile_dir)) {
            add(kind, symbol_dir, account_dir, profile_dir.filename().string());
          }
        }
      } else {
        for (const fs::path& account_dir : subfolders(symbol_dir)) add(kind, symbol_dir, account_dir, {});
      }
    }
  }

  std::vector<ExperienceTarget> unique;
  for (auto& target : targets) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const ExperienceTarget& other) {
      return other.identity() == target.identity() && other.data_root == target.data_root;
    });
    if (!seen) unique.push_back(std::move(target));
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const ExperienceTarget& a, const ExperienceTarget& b) { return a.display() < b.display(); });
  return unique;
}

// ---------------------------------------------------------------------------------------------
// Export

ExperienceManifest export_experience(const ExperienceTarget& target, const fs::path& destination,
                                     std::string_view app_version, int daily_limit, const ExperienceOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  PackageBuilder builder;

  for (std::string_view native : xp::NATIVE_FILES) {
    const fs::path source = target.data_root / std::string(native);
    std::error_code ec;
    if (fs::is_regular_file(source, ec)) builder.add("experience/" + std::string(native), source);
  }

  const std::size_t daily_count = static_cast<std::size_t>(std::clamp(daily_limit, 1, 30));
  if (auto daily = list_sources(target.daily_review_folder(), false)) {
    for (std::size_t i = 0; i < daily->size() && i < daily_count; ++i) {
      const fs::path& source = (*daily)[i].path;
      builder.add("experience/daily/" + source.filename().string(), source);
    }
  }

  for (std::string_view category : kCategories) {
    fs::path folder;
    if (category == "journal") {
      if (!target.journal_root) continue;
      folder = *target.journal_root;
    } else {
      folder = target.log_root / std::string(category);
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    auto files = list_sources(folder, true);
    if (!files) continue;
    const std::size_t limit = category_limit(category);
    for (std::size_t i = 0; i < files->size() && i < limit; ++i) {
      const fs::path& source = (*files)[i].path;
      const std::string name =
          "experience/" + std::string(category) + "/" + source.lexically_relative(folder).generic_string();
      if (character_count(name) > kMaxMemberNameChars || builder.members.size() >= kMemberSlots) {
        builder.skip(name);
        continue;
      }
      builder.add(name, source);
    }
  }

  if (builder.members.empty()) throw refusal(kNothingToExport);

  const Json manifest = build_manifest(target, builder, app_version, clock);
  const std::string manifest_bytes = loose::dump(manifest, kMemberStyle);
  Json hashes = Json::object();
  hashes[std::string(kManifestName)] = sha256_hex(manifest_bytes);
  for (const auto& [name, data] : builder.members) hashes[name] = sha256_hex(data);

  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(builder.members.size() + 2);
  members.emplace_back(kManifestName, manifest_bytes);
  members.emplace_back(kHashesName, loose::dump(hashes, kMemberStyle));
  for (auto& member : builder.members) members.push_back(std::move(member));

  const std::string archive = build_archive(members, std::chrono::system_clock::to_time_t(clock.now()));
  try {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    AtomicWriteOptions write_options;
    write_options.temp_path = fs::path(destination.string() + ".tmp");
    write_file_atomic(destination, archive, write_options);
  } catch (...) {
    rethrow_as_os_error(std::current_exception());
  }
  application_logger()->info("AI experience exported: {} members, package {}", members.size(),
                             loose::text(manifest["package_id"]));
  return manifest;
}

// ---------------------------------------------------------------------------------------------
// Inspection

InspectedExperience inspect_experience(const fs::path& package) {
  std::error_code ec;
  const bool is_file = fs::is_regular_file(package, ec);
  const std::uintmax_t size = is_file ? fs::file_size(package, ec) : 0;
  if (!is_file || ec || size > xp::MAX_PACKAGE_BYTES) throw refusal(kMissingOrTooLarge);
  std::string bytes;
  try {
    bytes = read_binary(package, xp::MAX_PACKAGE_BYTES);
  } catch (const OSError&) {
    throw refusal(kMissingOrTooLarge);
  }
  if (bytes.size() > xp::MAX_PACKAGE_BYTES) throw refusal(kMissingOrTooLarge);

  const ZipReader zip(std::move(bytes));
  const std::vector<ZipEntry> entries = zip.entries();
  if (entries.size() > xp::MAX_FILES) throw refusal(kTooManyFiles);

  std::set<std::string> names;
  std::uint64_t total = 0;
  for (const ZipEntry& entry : entries) {
    total += entry.size;
    if (!names.insert(entry.name).second || total > xp::MAX_PACKAGE_BYTES) throw refusal(kDuplicateOrTooLarge);
  }
  if (!names.count(std::string(kManifestName)) || !names.count(std::string(kHashesName))) {
    throw refusal(kMissingManifest);
  }
  for (const ZipEntry& entry : entries) {
    if (unsafe_path(entry.name) || entry.directory || entry.special || !entry.size_known ||
        entry.size > xp::MAX_FILE_BYTES) {
      throw refusal(kUnsafeMember);
    }
  }
  for (const ZipEntry& entry : entries) {
    if (!whitelisted(entry.name)) throw refusal(kNotWhitelisted, entry.name);
  }

  std::map<std::string, std::string> raw;
  for (const ZipEntry& entry : entries) raw[entry.name] = zip.read(entry);

  const std::string& manifest_bytes = raw[std::string(kManifestName)];
  Json manifest;
  Json hashes;
  try {
    manifest = parse_json(manifest_bytes);
    hashes = parse_json(raw[std::string(kHashesName)]);
  } catch (const std::exception&) {
    throw refusal(kManifestFormat);
  }

  const Json schema = manifest.is_object() ? manifest.value("schema_version", Json()) : Json();
  const bool schema_ok = schema.is_number() && (schema == 1 || schema == 2);
  if (!manifest.is_object() || text_of(manifest, "format") != xp::FORMAT || !manifest["format"].is_string() ||
      !schema_ok) {
    throw refusal(kUnsupported);
  }

  const Json mode = manifest.value("mode", Json());
  const Json profile = manifest.value("profile", Json());
  if (!mode.is_string() || !find_label(xp::MODE_LABELS, mode.get<std::string>()) || !profile.is_string() ||
      !find_label(xp::PROFILE_LABELS, profile.get<std::string>())) {
    throw refusal(kUnsupportedModeProfile);
  }

  std::set<std::string> content_names;
  for (const auto& [name, data] : raw) {
    if (name != kManifestName && name != kHashesName) content_names.insert(name);
  }
  std::set<std::string> listed;
  const Json content_list = manifest.value("content", Json());
  bool listed_ok = content_list.is_array();
  for (const Json& item : listed_ok ? content_list : Json::array()) {
    if (!item.is_string())
      listed_ok = false;
    else
      listed.insert(item.get<std::string>());
  }
  if (!listed_ok || listed != content_names) throw refusal(kContentMismatch);

  auto hash_of = [&](const std::string& name) {
    if (!hashes.is_object()) return std::string();
    auto it = hashes.find(name);
    return it != hashes.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (hash_of(std::string(kManifestName)) != sha256_hex(manifest_bytes)) throw refusal(kManifestHash);

  InspectedExperience result;
  for (const std::string& name : content_names) {
    const std::string& data = raw[name];
    if (hash_of(name) != sha256_hex(data)) throw refusal(kMemberHash, name);
    Json value;
    try {
      value = parse_json(data);
    } catch (const std::exception&) {
      throw refusal(kMemberJson, name);
    }
    if (!value.is_object() && !value.is_array()) throw refusal(kMemberTopLevel, name);
    result.content.emplace(name, std::move(value));
  }
  result.manifest = std::move(manifest);
  return result;
}

void ensure_compatible(const ExperienceManifest& manifest, const ExperienceTarget& target) {
  const std::string mode = text_of(manifest, "mode");
  const std::string venue = text_of(manifest, "venue");
  const std::string strategy = text_of(manifest, "strategy");
  const std::string symbol = loose::lower(text_of(manifest, "symbol_key"));
  const std::string profile = text_of(manifest, "profile");
  if (ExperienceTarget::Identity{mode, venue, strategy, symbol, profile} == target.identity()) return;

  const Json schema = manifest.is_object() ? manifest.value("schema_version", Json()) : Json();
  const std::string family = loose::upper(text_of(manifest, "symbol_family"));
  if (schema.is_number() && schema == 2 && mode == target.mode && venue == target.venue &&
      strategy == target.strategy && profile == target.profile && !family.empty() &&
      family == loose::upper(base_asset(target.symbol_key))) {
    return;
  }
  throw ExperiencePackageError(std::string(kIncompatible) + "\n经验包：" + experience_mode_label(mode) + " / " +
                               loose::upper(symbol) + " / " + experience_profile_label(profile) + "\n当前目标：" +
                               target.display());
}

// ---------------------------------------------------------------------------------------------
// Import

fs::path import_experience(const fs::path& package, const ExperienceTarget& target, bool replace,
                           const ExperienceOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  const InspectedExperience inspected = inspect_experience(package);
  ensure_compatible(inspected.manifest, target);

  const fs::path& data_root = target.data_root;
  const fs::path daily = target.daily_review_folder();
  std::vector<SavedItem> saved;
  for (std::string_view native : xp::NATIVE_FILES) saved.push_back({data_root / std::string(native), native});
  saved.push_back({daily, "daily", true});
  const fs::path backup = back_up(data_root, "", clock, saved);

  try {
    const StagingFolder staging(data_root);
    const fs::path imported_name{std::string(IMPORTED_EXPERIENCE_FILE)};
    write_json_atomic(staging.path() / imported_name,
                      compact_import(inspected.content, inspected.manifest, clock.now()), kMemberStyle);

    if (!replace) {
      announce(options, data_root / imported_name);
      install_file(staging.path() / imported_name, data_root / imported_name);
    } else {
      for (std::string_view own : {"latest_ai3.json", "ai3_topic_memory.json"}) {
        auto it = inspected.content.find("experience/" + std::string(own));
        if (it != inspected.content.end()) {
          write_json_atomic(staging.path() / std::string(own), it->second, kMemberStyle);
        }
      }
      const std::string daily_prefix = "experience/daily/";
      std::vector<std::string> daily_files;
      for (const auto& [name, value] : inspected.content) {
        if (!name.starts_with(daily_prefix)) continue;
        daily_files.push_back(name.substr(daily_prefix.size()));
        write_json_atomic(staging.path() / "daily" / daily_files.back(), value, kMemberStyle);
      }

      for (std::string_view native : xp::NATIVE_FILES) {
        const fs::path live = data_root / std::string(native);
        announce(options, live);
        fs::remove(live);
      }
      announce(options, daily);
      fs::remove_all(daily);
      fs::create_directories(daily);
      for (const std::string& file : daily_files) {
        announce(options, daily / file);
        install_file(staging.path() / "daily" / file, daily / file);
      }
      for (std::string_view native : xp::NATIVE_FILES) {
        const fs::path staged = staging.path() / std::string(native);
        if (!fs::exists(staged)) continue;
        announce(options, data_root / std::string(native));
        install_file(staged, data_root / std::string(native));
      }
    }
  } catch (...) {
    application_logger()->error("AI experience import failed; restoring the scope from backup {}",
                                backup.filename().string());
    // A merge changes only the imported reference file; the daily reviews stay as they are.
    if (!replace) saved.pop_back();
    restore(saved, backup);
    rethrow_as_os_error(std::current_exception());
  }
  application_logger()->info("AI experience imported ({}), backup {}", replace ? "replace" : "merge",
                             backup.filename().string());
  return backup;
}

// ---------------------------------------------------------------------------------------------
// Reset

fs::path reset_experience(const ExperienceTarget& target, const ExperienceOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  const fs::path& data_root = target.data_root;

  // Every engine state file of the scope is judged: a hybrid scope also holds its executors' files.
  for (std::string_view file : kRuntimeFiles) {
    if (auto record = read_runtime_file(data_root / std::string(file)); record && shows_activity(*record)) {
      throw refusal(kResetRefused);
    }
  }
  const fs::path runtime_path = data_root / std::string(runtime_file_for(target.mode));
  std::optional<Json> runtime = read_runtime_file(runtime_path);

  std::vector<SavedItem> saved;
  for (std::string_view category : kLogCategories) {
    saved.push_back({target.log_root / std::string(category), fs::path("logs") / std::string(category), true});
  }
  if (target.journal_root) saved.push_back({*target.journal_root, "analysis_journal", true});
  for (std::string_view native : xp::NATIVE_FILES) {
    saved.push_back({data_root / std::string(native), fs::path("data") / std::string(native)});
  }
  saved.push_back({runtime_path, fs::path("data") / runtime_path.filename()});
  const fs::path backup = back_up(data_root, "reset_", clock, saved);

  try {
    for (const SavedItem& item : saved) {
      if (item.live == runtime_path) continue;
      announce(options, item.live);
      if (item.folder) {
        fs::remove_all(item.live);
        fs::create_directories(item.live);
      } else {
        fs::remove(item.live);
      }
    }
    if (runtime) {
      Json& record = *runtime;
      record["last_plan"] = nullptr;
      record["last_ai"] = Json::object();
      record["last_ai_times"] = Json::object();
      record["price_alert"] = nullptr;
      record["entry_times"] = Json::array();
      record["recent_pending_lifecycle"] = Json::array();
      record["recent_exit_event"] = nullptr;
      record["large_trend_probability"] = 0;
      record["large_trend_rising_count"] = 0;
      record["observation_until"] = nullptr;
      record["next_analysis_at"] = 0;
      record["last_filter_ai3_key"] = "";
      announce(options, runtime_path);
      AtomicWriteOptions write_options;
      write_options.temp_path = fs::path(runtime_path.string() + ".resetting");
      write_json_atomic(runtime_path, record, kMemberStyle, write_options);
    }
  } catch (...) {
    application_logger()->error("AI experience reset failed; restoring the scope from backup {}",
                                backup.filename().string());
    restore(saved, backup);
    rethrow_as_os_error(std::current_exception());
  }
  application_logger()->info("AI experience reset, backup {}", backup.filename().string());
  return backup;
}

}  // namespace brightloom
