/*
 * Finds the scopes on disk whose experience can be packed and writes one of them out as a zip with
 * a manifest and a hash file. A target from discover_targets goes to export_experience, which
 * lists source files newest first, passes each through PackageBuilder (name check, parsing,
 * removal of private keys, size budget), then builds the manifest, the hashes and the archive in
 * memory before the destination is touched. The detail functions hold the shared parts: the member
 * name rules, and a backup and restore pair in which back_up must run first, because it records in
 * each item what restore has to put back.
 */
#include "brightloom/memory/experience_package.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include <zip.h>

#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/secret_keys.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/memory/experience_package_internal.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {
namespace fs = std::filesystem;
namespace xp = experience_package;
using namespace detail;

namespace {

// The manifest and the hash file, added after all other members, take the two remaining places.
constexpr std::size_t kMemberSlots = xp::MAX_FILES - 2;

// Further names are dropped without a trace, so a manifest listing 100 skipped files may stand for
// more.
constexpr std::size_t kMaxSkipped = 100;

// Counted in characters over the whole member name, including "experience/" and the category.
constexpr std::size_t kMaxMemberNameChars = 220;

// For the last segment this is measured after the .json or .jsonl ending is taken off.
constexpr std::size_t kMaxSegmentChars = 120;

// Room left below the package limit for the manifest, the hash file and the archive's own records,
// so that an exported package always passes inspection.
constexpr std::uintmax_t kPackageReserve = 512 * 1024;

// The order is also the packing order: earlier categories use up the member slots and the byte
// budget first, so the journal is the first to lose files when space runs short. whitelisted
// accepts role folders from this same list.
constexpr std::array<std::string_view, 9> kCategories = {
    "ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors", "journal"};

// Account identities removed from exported records on top of the credentials.
constexpr std::array<std::string_view, 13> kPrivateKeys = {
    "login",     "apikey",     "secret",     "server",       "account",       "api_key",      "password",
    "device_id", "account_id", "machine_id", "access_token", "refresh_token", "session_token"};

// Thrown as a refusal when no source file made it into the package, even if some were found and
// skipped.
constexpr std::string_view kNothingToExport = "当前范围还没有可导出的AI/订单生命周期经验，请先运行并产生有效日志。";

constexpr std::string_view kManifestUsageRule =
    "Imported experience is advisory. Current market evidence, user settings and deterministic safety rules always "
    "override it.";

// One folder layout under data/scopes. `profiled` means a profiles/<profile> level stands between
// symbol and account; `journal` decides whether its targets get a journal_root at all.
struct ScopeKind {
  std::string_view mode;
  std::string_view venue;
  std::string_view strategy;
  bool profiled;
  bool journal;
};

// `mode` is both the folder name under data/scopes and the key for find_scope_mode, so a row whose
// mode is not known there yields no targets. Row order is the discovery order, which survives the
// final sort between targets with equal display text.
constexpr std::array<ScopeKind, 7> kScopeKinds = {{
    {"martingale_ea", "mt5", "martingale_ea", false, true},
    {"martingale_ai", "mt5", "martingale_ai_pending", false, true},
    {"martingale_exchange", "exchange", "martingale_ai_pending", false, true},
    {"pure_mt5", "mt5", "pure_ai", true, false},
    {"exchange", "exchange", "pure_ai", true, false},
    {"hybrid", "mt5", "hybrid", true, true},
    {"two_step", "mt5", "two_step", false, true},
}};

// Stands in as the profile of kinds without profile folders, so that identity, label and manifest
// have a value; it does not appear in their paths.
constexpr std::string_view kUnprofiledProfile = "scalp";

// Keeps the modification time because exports pick files newest first: a copy stamped with the
// present time would outrank newer experience after a rollback. An existing target is overwritten.
void copy_with_times(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::last_write_time(target, fs::last_write_time(source));
}

// Rebuilds the tree by relative path, so <source>/a/b.json lands at <target>/a/b.json. Empty
// folders are kept too; entries that are neither folder nor regular file are left out.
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

// Gives text such as 20250314_091500. localtime_r fills a local struct, so concurrent calls do not
// share a buffer as they would with localtime.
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
  // The folder sits under data_root itself, so an item that covers data_root as a whole would copy
  // the backup into itself.
  const fs::path base = data_root / "experience_backups";
  fs::create_directories(base);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path folder = base / (std::string(prefix) + local_stamp(clock) + "_" + random_hex32().substr(0, 8));
    // create_directory returns false when the name is already taken, and the next round draws a
    // new random suffix. Other failures throw at once instead of using up the attempts.
    if (fs::create_directory(folder)) return folder;
  }
  throw OSError("cannot create a new experience backup folder");
}

// The general credential check comes first, then the account identities. kPrivateKeys is compared
// with the normalised name, so new entries must be written in the form normalise_secret_key
// returns.
bool is_private_key(std::string_view key) {
  if (is_secret_key(key)) return true;
  const std::string name = normalise_secret_key(key);
  return std::find(kPrivateKeys.begin(), kPrivateKeys.end(), name) != kPrivateKeys.end();
}

// Works by key name: a private key disappears with its whole value, nested objects included. The
// root has depth 0 and each object or array adds one level. Arrays keep their first 100 items and
// strings their first 4000 characters; numbers, booleans and null pass unchanged.
Json sanitise(const Json& value, int depth = 0) {
  // From the ninth nested level on, a value of whatever type becomes text of at most 500
  // characters, which bounds both the recursion and the size of the result.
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

// Makes the listing accept X.JSON, while whitelisted compares endings exactly; such a file is
// therefore found but ends up among the skipped names.
std::string lower_extension(const fs::path& path) { return loose::lower(path.extension().string()); }

// One source file parsed and sanitised, or nullopt when it may not be packed.
std::optional<Json> read_source(const fs::path& path) {
  std::error_code ec;
  // The size is tested before reading so that an oversized file is not loaded, and again on the
  // text, since a log still being written can grow in between.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > xp::MAX_FILE_BYTES) return std::nullopt;
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.size() > xp::MAX_FILE_BYTES) return std::nullopt;

  // A line file is packed as one JSON array under its own .jsonl name. The array limit of sanitise
  // applies to it as well, so the first 100 parsable rows are what remains.
  if (lower_extension(path) == ".jsonl") {
    Json lines = Json::array();
    std::size_t start = 0;
    // With `<=` a last line without a newline is still read, and `start` passes the size only
    // after it. For "a\nb" (size 3) the lines begin at 0 and 2, then start becomes 4 and the loop
    // ends.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = loose::trim(cut_characters(std::string_view(text).substr(start, end - start), text.size()));
      start = end + 1;
      if (line.empty()) continue;
      // A line that does not parse, such as a half-written last one, is dropped alone and the
      // other rows are kept.
      try {
        lines.push_back(parse_json(line));
      } catch (const std::exception&) {
      }
    }
    // No usable row counts as an unreadable file, so the caller lists it as skipped instead of
    // packing an empty array.
    if (lines.empty()) return std::nullopt;
    return sanitise(lines);
  }
  try {
    return sanitise(parse_json(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Plain ASCII ranges, independent of the locale. Spaces, backslashes and non-ASCII letters fail,
// so a source file with a Chinese name goes to the skipped list.
bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Refusing the empty segment also refuses doubled, leading and trailing slashes. Bytes equal
// characters here, because only ASCII passes.
bool valid_segment(std::string_view segment) {
  return !segment.empty() && segment.size() <= kMaxSegmentChars &&
         std::all_of(segment.begin(), segment.end(), segment_char);
}

// Drops one reference; libzip frees the source when the last one is gone.
struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Closes an archive without writing it, for the paths that throw before zip_close has succeeded.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

[[noreturn]] void fail_archive_write(const std::string& reason) { throw RuntimeError("经验包写入失败：" + reason); }

// The bytes of a deflate (level 9) archive holding `members` in order.
std::string build_archive(const std::vector<std::pair<std::string, std::string>>& members, std::time_t mtime) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty buffer that libzip allocates and grows itself: the archive is written to memory, not
  // to a file.
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) fail_archive_write(zip_error_text(&error));
  // Only a successful open hands our reference to the archive. After a failure `buffer` still owns
  // it and frees it during the throw.
  zip_t* raw = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (raw == nullptr) fail_archive_write(zip_error_text(&error));
  zip_error_fini(&error);
  zip_source_keep(buffer.get());  // the archive owns one reference, the bytes are read from ours
  std::unique_ptr<zip_t, ZipDiscard> archive(raw);

  for (const auto& [name, data] : members) {
    // The final 0 means libzip neither copies nor frees the data. It reads the bytes during
    // zip_close, so `members` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(raw, data.data(), data.size(), 0);
    if (source == nullptr) fail_archive_write(zip_strerror(raw));
    // On success the archive owns `source`; on failure it is still ours and has to be freed.
    // Without the overwrite flag a second member of the same name is an error, so duplicate names
    // end the export.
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
  // Compression and writing happen here. A failed close leaves the archive open, so the guard must
  // still discard it; a successful one has freed it, and release() prevents a second free.
  if (zip_close(raw) < 0) fail_archive_write(zip_strerror(raw));
  archive.release();

  if (zip_source_open(buffer.get()) < 0) fail_archive_write(zip_error_strerror(zip_source_error(buffer.get())));
  std::string out;
  char chunk[65536];
  zip_int64_t read = 0;
  // A read returns 0 at the end and a negative value on error, and both leave the loop; `failed`
  // keeps them apart so that a cut archive is not returned as complete.
  while ((read = zip_source_read(buffer.get(), chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(read));
  const bool failed = read < 0;
  zip_source_close(buffer.get());
  if (failed) fail_archive_write(zip_error_strerror(zip_source_error(buffer.get())));
  return out;
}

// Collects the members in packing order. `bytes` is the sum of the uncompressed texts and stays
// within the package limit less the reserve. The number of members is not checked here but in the
// category loop of export_experience.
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
    // The name is tested first, so a file that could not be packed anyway is not read.
    if (whitelisted(name)) record = read_source(source);
    if (!record) return skip(name);
    std::string text = loose::dump(*record, kMemberStyle);
    // Measured on the serialised text, which can be longer than the source. A file that does not
    // fit is passed over without ending the export, and a smaller one after it may still go in.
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
    // The tie break keeps the choice of files repeatable when the count limit falls between files
    // of equal time.
    return a.path < b.path;
  });
}

// `*.json` (and `*.jsonl` when `recursive`) files of `folder`, or nullopt when the listing fails.
std::optional<std::vector<SourceFile>> list_sources(const fs::path& folder, bool recursive) {
  std::vector<SourceFile> files;
  std::error_code ec;
  // An entry that cannot be examined, for instance because it was deleted meanwhile, is left out
  // alone; a failure of the iteration itself discards the whole list.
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
    // Stepping with increment(ec) instead of a range-for keeps a listing error from being thrown
    // out of the export.
    for (; !ec && it != end; it.increment(ec)) consider(*it);
  } else {
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) consider(*it);
  }
  if (ec) return std::nullopt;
  sort_newest_first(files);
  return files;
}

// A category without an entry in ROLE_FILE_LIMITS gets 0, so none of its files are packed until a
// limit is added there.
std::size_t category_limit(std::string_view category) {
  for (const auto& [name, limit] : xp::ROLE_FILE_LIMITS) {
    if (name == category) return limit;
  }
  return 0;
}

// Describes what was really packed: content and counts come from the builder's members, not from
// the files found. The manifest and hash file are not in `content`, and its sorted order differs
// from the archive order.
Json build_manifest(const ExperienceTarget& target, const PackageBuilder& builder, std::string_view app_version,
                    const Clock& clock) {
  std::vector<std::string> content;
  for (const auto& [name, data] : builder.members) content.push_back(name);
  std::sort(content.begin(), content.end());

  Json counts = Json::object();
  for (const auto& [category, limit] : xp::ROLE_FILE_LIMITS) {
    // The closing slash keeps a category from also counting another whose name merely begins the
    // same way.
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

}  // namespace

namespace detail {

std::string text_of(const Json& object, std::string_view key) {
  return loose::text(loose::member(object, key));
}

// Builds the exception but does not throw it; callers write `throw refusal(...)`.
ExperiencePackageError refusal(std::string_view text, std::string_view name) {
  return ExperiencePackageError(std::string(text) + std::string(name));
}

// Reaching the limit is not an error here. Reading stops after the first chunk that exceeds it, so
// the result can be longer than `limit` but incomplete: with 100000 it ends at up to 131072 bytes.
// The caller must compare the size with its limit.
std::string read_binary(const fs::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_os_error(errno, "cannot open " + path.filename().string());
  std::string out;
  char chunk[65536];
  // The last, shorter read sets the fail state yet delivers bytes, so gcount() has to be tested
  // too or the tail of the file would be lost.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    out.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) break;
  }
  if (in.bad()) throw OSError("cannot read " + path.filename().string());
  return out;
}

// Runs one change of the scope through the injected hook first.
void announce(const ExperienceOptions& options, const fs::path& path) {
  if (options.before_change) options.before_change(path);
}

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
      // An item of the wrong kind, such as a folder where a file is expected, counts as not
      // existing. restore relies on this flag.
      item.existed = item.folder ? fs::is_directory(item.live) : fs::is_regular_file(item.live);
      if (!item.existed) continue;
      if (item.folder) {
        copy_tree(item.live, backup / item.backup_name);
      } else {
        copy_with_times(item.live, backup / item.backup_name);
      }
    }
  } catch (...) {
    // The error code overload keeps a failed cleanup from replacing the exception that is
    // reported.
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
        // The live folder goes first, so that files added since the backup do not survive among
        // the restored ones. The backup itself is left in place.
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

// Decides by name alone which members a package may hold: the two control files, the native files,
// daily reviews and files in a known category folder. Matching is case-sensitive.
bool whitelisted(std::string_view name) {
  if (name == kManifestName || name == kHashesName) return true;
  for (std::string_view native : xp::NATIVE_FILES) {
    if (name == "experience/" + std::string(native)) return true;
  }
  constexpr std::string_view daily = "experience/daily/";
  if (name.starts_with(daily)) {
    const std::string_view rest = name.substr(daily.size());
    // A slash is not a segment character, so daily files cannot lie in subfolders, and .jsonl is
    // not accepted here.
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
    // Checks one path segment per round. For "experience/orders/2025/a.json" the body is "2025/a":
    // "2025" passes, then "a" passes with no slash left and the name is accepted. A bare ".json"
    // leaves an empty body and fails.
    while (true) {
      const std::size_t slash = body.find('/');
      if (!valid_segment(body.substr(0, slash))) return false;
      if (slash == std::string_view::npos) return true;
      body.remove_prefix(slash + 1);
    }
  }
  return false;
}

// The text is copied before zip_error_fini because libzip's string belongs to the error; the
// caller must not use the error afterwards.
std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Targets

std::string experience_mode_label(std::string_view mode) {
  // An unknown mode is shown as its own code, so display and sorting still work.
  const std::string_view* label = find_label(xp::MODE_LABELS, mode);
  return std::string(label ? *label : mode);
}

std::string experience_profile_label(std::string_view profile) {
  const std::string_view* label = find_label(xp::PROFILE_LABELS, profile);
  return std::string(label ? *label : profile);
}

// Leaves out the account: two accounts with the same mode, symbol and profile have equal
// identities. The symbol is lowercased so that spelling does not separate them.
ExperienceTarget::Identity ExperienceTarget::identity() const {
  return {mode, venue, strategy, loose::lower(symbol_key), profile};
}

std::string ExperienceTarget::display() const {
  return experience_mode_label(mode) + " · " + account_label + " · " + loose::upper(symbol_key) + " · " +
         experience_profile_label(profile);
}

// The prefix test covers all three martingale kinds, which keep their daily reviews in a
// differently named folder.
fs::path ExperienceTarget::daily_review_folder() const {
  return log_root / "ai3" / (mode.starts_with("martingale") ? "end_of_day_summary" : "daily");
}

// Walks data/scopes/<mode>/<symbol>/<account>, or <symbol>/profiles/<profile>/<account> for
// profiled kinds. The data folder alone makes a target: log and journal paths are derived without
// checking that they exist, which export_experience does later.
std::vector<ExperienceTarget> discover_targets(const fs::path& data_folder) {
  // A missing or unreadable folder gives an empty or shorter list instead of an error. Sorting
  // removes the dependence on the file system's order.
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
    // Of the kinds that have a journal, hybrid is the only profiled one, so only its journal path
    // gets the profile level.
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
      // data_root is compared as well because identity() does not tell accounts apart.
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

  // Out-of-range requests are pulled in, not refused: 0 or -5 becomes 1 and 99 becomes 30.
  const std::size_t daily_count = static_cast<std::size_t>(std::clamp(daily_limit, 1, 30));
  // A missing or unreadable review folder is simply passed over, since the package can do without
  // daily reviews.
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
    // The limit counts candidates, not packed files: one of the newest files that gets skipped
    // still uses its turn and no older file replaces it.
    for (std::size_t i = 0; i < files->size() && i < limit; ++i) {
      const fs::path& source = (*files)[i].path;
      const std::string name =
          "experience/" + std::string(category) + "/" + source.lexically_relative(folder).generic_string();
      // Tested before add so that the file is not read in vain. The slot test also counts the
      // native and daily members packed earlier.
      if (character_count(name) > kMaxMemberNameChars || builder.members.size() >= kMemberSlots) {
        builder.skip(name);
        continue;
      }
      builder.add(name, source);
    }
  }

  if (builder.members.empty()) throw refusal(kNothingToExport);

  const Json manifest = build_manifest(target, builder, app_version, clock);
  // Serialised once, because the stored bytes must be exactly those that were hashed. The hash
  // file has no entry for itself.
  const std::string manifest_bytes = loose::dump(manifest, kMemberStyle);
  Json hashes = Json::object();
  hashes[std::string(kManifestName)] = sha256_hex(manifest_bytes);
  for (const auto& [name, data] : builder.members) hashes[name] = sha256_hex(data);

  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(builder.members.size() + 2);
  members.emplace_back(kManifestName, manifest_bytes);
  members.emplace_back(kHashesName, loose::dump(hashes, kMemberStyle));
  // Empties the builder's members, so the manifest and the hashes have to be finished before this.
  // The manifest stands first in the archive and the hash file second.
  for (auto& member : builder.members) members.push_back(std::move(member));

  const std::string archive = build_archive(members, std::chrono::system_clock::to_time_t(clock.now()));
  try {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    AtomicWriteOptions write_options;
    // The temporary file lies beside the destination, pack.zip.tmp for pack.zip, and thus in the
    // same folder as the file it becomes.
    write_options.temp_path = fs::path(destination.string() + ".tmp");
    write_file_atomic(destination, archive, write_options);
  } catch (...) {
    rethrow_as_os_error(std::current_exception());
  }
  application_logger()->info("AI experience exported: {} members, package {}", members.size(),
                             loose::text(manifest["package_id"]));
  return manifest;
}

}  // namespace brightloom
