/*
 * Prepares the data folder and finds the MetaTrader 5 terminal. migrate_legacy_runtime copies
 * files out of an old install folder without replacing any, collects copy failures as text and
 * writes a marker only after a clean run. tidy_interrupted_writes and ensure_default_config then
 * restore a cut-off save and fill in missing first-run files, in that order. Detection is
 * separate: it pairs a terminal's data folder with the program its origin.txt leads to, and falls
 * back to what it finds in the program folders.
 */
#include "brightloom/runtime/commercial_setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <utf8.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/platform/known_folders.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/save_journal.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

fs::path absolute_path(const fs::path& p) {
  fs::path abs = fs::absolute(p).lexically_normal();
  // "a/b/" normalises to "a/b/"; drop the empty last element so names compare and print alike.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// Compares the text first, then the paths with links resolved (which also works for folders not
// yet there), then the file system's own identity, which sees through two names for one folder. A
// failed lookup counts as different.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  fs::path ca = fs::weakly_canonical(a, ea);
  fs::path cb = fs::weakly_canonical(b, eb);
  if (!ea && !eb && ca == cb) return true;
  std::error_code ec;
  bool eq = fs::equivalent(a, b, ec);
  return !ec && eq;
}

// True when anything, a dangling link included, occupies `p`.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself; exists() would follow a dangling link and report the
  // name as free.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string describe(std::string_view what, const std::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

// Copies `src` to `dst` with its times unless anything, a dangling link included, occupies `dst`.
// The copy goes through a ".migrating" sibling, so an interrupted copy never leaves a short file
// that a later run would take for a finished one. Returns the failure's text, or nullopt.
std::optional<std::string> copy_if_missing(const fs::path& src, const fs::path& dst,
                                           std::optional<fs::perms> mode = std::nullopt) {
  // An occupied name is success, not failure, so a repeated migration passes over what an earlier
  // run copied and the user's newer files stay.
  if (entry_exists(dst)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return std::string("not a regular file");
  try {
    copy_legacy_file_once(src, dst, mode);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Device and inode together name a folder whatever path or link leads to it, which is what the
// loop and self-copy checks compare.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A folder's entries in name order, so results never depend on the file system's listing order.
// A listing failure sets `ec` and keeps the entries listed before it.
std::vector<fs::directory_entry> sorted_listing(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// Merges the tree `src` into `dst`, copying only files missing there. Failures are collected as
// "<path inside the copied folder>: <text>" and the rest of the tree still copied. Linked
// folders are followed, but a link back into the folders being copied is reported, not followed.
// The data folder itself is never copied into itself when it lies inside the old folder.
void copy_tree_missing(const fs::path& src, const fs::path& dst, const fs::path& rel,
                       const std::optional<FileId>& data_folder, std::vector<std::string>& errors,
                       std::vector<FileId>& open_folders, std::optional<fs::perms> file_mode) {
  auto fail = [&](const fs::path& where, const std::string& text) {
    errors.push_back(where.empty() ? text : where.generic_string() + ": " + text);
  };
  auto id = file_id(src);
  // An error here would keep the migration marker from being written, so this case returns without
  // one.
  if (id && data_folder && *id == *data_folder) return;
  // open_folders holds only the folders between the start and here. With a/loop linking to the
  // start, the walk reports "a/loop: folder link loops back into the copied tree" instead of
  // recursing without end; two separate links to one folder are both copied.
  if (id && std::find(open_folders.begin(), open_folders.end(), *id) != open_folders.end()) {
    fail(rel, "folder link loops back into the copied tree");
    return;
  }
  std::error_code ec;
  fs::create_directories(dst, ec);
  // A non-folder already at this name gets the same report, and nothing below it is tried.
  if (!ec && !fs::is_directory(dst)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    fail(rel, describe("cannot create folder", ec));
    return;
  }
  auto entries = sorted_listing(src, ec);
  if (ec) fail(rel, describe("cannot list folder", ec));  // what was listed is still copied
  if (id) open_folders.push_back(*id);
  for (const auto& entry : entries) {
    const fs::path name = entry.path().filename();
    const fs::path item_rel = rel / name;
    std::error_code sec;
    // status follows links, so a linked folder or file is copied as what it points to, and
    // not_found on a listed name means the link's target is gone. That case is tested before
    // `sec`, which a missing target can set as well.
    fs::file_status st = fs::status(entry.path(), sec);
    if (fs::is_directory(st)) {
      copy_tree_missing(entry.path(), dst / name, item_rel, data_folder, errors, open_folders, file_mode);
    } else if (fs::is_regular_file(st)) {
      if (auto err = copy_if_missing(entry.path(), dst / name, file_mode)) fail(item_rel, *err);
    } else if (st.type() == fs::file_type::not_found) {
      fail(item_rel, "link to a missing file");
    } else if (sec) {
      fail(item_rel, describe("cannot read", sec));
    } else {
      fail(item_rel, "not a regular file");
    }
  }
  // Taken off again so that a sibling link to this folder is followed, not mistaken for a loop.
  if (id) open_folders.pop_back();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

[[noreturn]] void rethrow_current_as_os_error() { rethrow_as_os_error(std::current_exception()); }

// ---- origin.txt ----

std::optional<std::string> decode_utf16(std::string_view bytes) {
  bool big_endian = false;
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      bytes.remove_prefix(2);
    } else if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      bytes.remove_prefix(2);
    }
  }
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // Little-endian bytes 43 00 and big-endian 00 43 both give 0x0043, the letter C. Without a
    // byte order mark the text is read as little-endian.
    auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    units.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  std::string out;
  try {
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    return std::nullopt;  // an unpaired surrogate
  }
  return out;
}

std::optional<std::string> decode_utf8(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!utf8::is_valid(bytes.begin(), bytes.end())) return std::nullopt;
  return std::string(bytes);
}

std::string strip_origin(std::string_view text) {
  // NUL counts as padding too, so a terminator after the path does not become part of the name.
  auto junk = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
  while (!text.empty() && junk(text.front())) text.remove_prefix(1);
  while (!text.empty() && junk(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// "C:\Program Files\MetaTrader 5" inside the Wine prefix; nullopt for a drive path with "." or
// ".." in it, which is not mapped.
std::optional<fs::path> map_drive_path(const std::string& text) {
  // The caller has checked the text with is_drive_path, so index 0 exists. The letter is lowered
  // because folder names in the prefix can be case-sensitive: "D:\Apps\MT5" becomes
  // dosdevices/d:/Apps/MT5 under the prefix, while drive C goes to drive_c directly.
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  fs::path out = platform::wine_prefix();
  if (letter == 'c') out /= "drive_c";
  else out = out / "dosdevices" / (std::string(1, letter) + ":");
  size_t start = 2;
  // Starts behind the colon. Doubled or trailing separators give empty parts, which are skipped,
  // so "C:\A\\B\" yields A and B.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\\/", start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) out /= part;
    start = end + 1;
  }
  return out;
}

// "C:" and "C:\x" qualify; "C:x", which Windows reads relative to the drive's current folder, does
// not.
bool is_drive_path(const std::string& text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text.size() == 2 || text[2] == '\\' || text[2] == '/');
}

std::optional<fs::path> read_origin_program(const fs::path& data_folder) {
  std::ifstream in(data_folder / "origin.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto folder = origin_folder_from_bytes(bytes);
  if (!folder) return std::nullopt;
  // An origin counts only while the program is still there, so a data folder left behind by a
  // removed terminal has none.
  fs::path program = *folder / "terminal64.exe";
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  return absolute_path(program);
}

}  // namespace

// ---- migration ----

MigrationResult migrate_legacy_runtime(const fs::path& old_root, const fs::path& data_root) {
  MigrationResult result;
  const fs::path source = absolute_path(old_root);
  const fs::path target = absolute_path(data_root);
  // This is the case of a source-tree run, where the launcher passes the install folder as both.
  if (same_folder(source, target)) {
    result.skipped = true;
    return result;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw_os_error(ec.value(), "cannot create the data folder: " + ec.message());
  const fs::path marker = target / LEGACY_MIGRATION_MARKER;
  if (fs::is_regular_file(marker, ec)) {
    result.skipped = true;
    return result;
  }

  // Taken after create_directories, so the folder exists and its id can be compared during the
  // walk.
  const std::optional<FileId> data_folder = file_id(target);
  for (std::string_view name : PERSISTENT_RUNTIME_FILES) {
    const fs::path from = source / name;
    if (!fs::exists(from, ec)) continue;
    result.source_seen = true;
    if (auto err = copy_if_missing(from, target / name)) result.errors.push_back(std::string(name) + ": " + *err);
  }

  for (std::string_view name : PERSISTENT_RUNTIME_DIRECTORIES) {
    const fs::path from = source / name;
    if (!fs::exists(from, ec)) continue;
    result.source_seen = true;
    if (!fs::is_directory(from, ec)) {
      result.errors.push_back(std::string(name) + ": not a folder");
      continue;
    }
    std::vector<std::string> tree_errors;
    std::vector<FileId> open_folders;
    // Protected files are the owner's alone, whatever the old install let others read.
    const std::optional<fs::perms> file_mode =
        name == "private" ? std::optional(fs::perms::owner_read | fs::perms::owner_write) : std::nullopt;
    copy_tree_missing(from, target / name, fs::path(), data_folder, tree_errors, open_folders, file_mode);
    // The tree's errors are relative to this folder; its name goes in front once, as in "private:
    // a.json: not a regular file; b.json: not a regular file".
    if (!tree_errors.empty()) result.errors.push_back(std::string(name) + ": " + join(tree_errors, "; "));
  }

  // Both conditions matter. After an error no marker is written, so the next start tries again and
  // copies what is still missing; with nothing found none is written either, so the next old
  // folder in the launcher's list is still searched.
  if (result.errors.empty() && result.source_seen) {
    Json record = Json::object();
    record["source"] = source.string();
    record["completed"] = true;
    AtomicWriteOptions options;
    options.temp_path = target / LEGACY_MARKER_TEMP;
    write_json_atomic(marker, record, loose::kSpaced, options);
    result.marker_written = true;
  }
  return result;
}

// ---- detection ----

std::optional<fs::path> origin_folder_from_bytes(std::string_view bytes) {
  // UTF-16 goes first; an odd length or an unpaired surrogate passes the bytes on to UTF-8.
  auto text = decode_utf16(bytes);
  if (!text) text = decode_utf8(bytes);
  if (!text) return std::nullopt;
  std::string origin = strip_origin(*text);
  if (origin.empty()) return std::nullopt;
  if (is_drive_path(origin)) return map_drive_path(origin);
  return fs::path(origin);
}

Mt5Installation detect_mt5_installation() {
  std::vector<fs::path> programs;
  // Keeps the order of discovery, because the first program is the fallback answer.
  auto add_program = [&](const fs::path& candidate) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return;
    fs::path abs = absolute_path(candidate);
    if (std::find(programs.begin(), programs.end(), abs) == programs.end()) programs.push_back(abs);
  };
  for (const fs::path& base : {platform::program_files(), platform::program_files_x86()}) {
    std::error_code ec;
    if (!fs::is_directory(base, ec)) continue;
    // The standard folder goes first, so it wins over other folders of the same base; the loop
    // below meets it again and add_program drops the duplicate.
    add_program(base / "MetaTrader 5" / "terminal64.exe");
    // Sub-folders listed before a listing failure still count.
    for (const auto& entry : sorted_listing(base, ec)) {
      std::error_code dec;
      if (entry.is_directory(dec)) add_program(entry.path() / "terminal64.exe");
    }
  }

  // One terminal data folder, with the program its origin.txt leads to, if that still exists, and
  // the folder's time for ranking.
  struct DataCandidate {
    fs::path folder;
    std::optional<fs::path> origin;
    fs::file_time_type modified;
  };
  std::vector<DataCandidate> data;
  const fs::path terminals = platform::roaming_app_data() / "MetaQuotes" / "Terminal";
  std::error_code ec;
  if (fs::is_directory(terminals, ec)) {
    // Unlike the program folders above, a listing failure here ends detection with an OS error;
    // try_detect_mt5_installation turns that into an empty result.
    try {
      std::vector<fs::path> folders;
      for (const auto& entry : fs::directory_iterator(terminals)) folders.push_back(entry.path());
      std::sort(folders.begin(), folders.end());
      for (const auto& folder : folders) {
        std::error_code cec;
        if (!fs::is_directory(folder / "config", cec)) continue;
        data.push_back({absolute_path(folder), read_origin_program(folder), fs::last_write_time(folder)});
      }
    } catch (...) {
      rethrow_current_as_os_error();
    }
  }
  // Newest first; the path sort above decides between equal times because this sort is stable.
  std::stable_sort(data.begin(), data.end(),
                   [](const DataCandidate& a, const DataCandidate& b) { return a.modified > b.modified; });

  for (const auto& candidate : data) {
    // A folder with a known program beats a newer one without: if A changed at 10:00 with no
    // usable origin and B at 9:00 with one, B and its program are returned. Only here are both
    // values known to belong together.
    if (candidate.origin) return {candidate.origin, candidate.folder};
  }
  Mt5Installation found;
  // Chosen separately, so the program need not be the one that uses this data folder; either stays
  // empty when nothing was found.
  if (!programs.empty()) found.executable = programs.front();
  if (!data.empty()) found.data_dir = data.front().folder;
  return found;
}

// Turns a failed detection into a logged warning and an empty result; an empty `detect` runs the
// real detection.
Mt5Installation try_detect_mt5_installation(const std::function<Mt5Installation()>& detect) {
  try {
    return detect ? detect() : detect_mt5_installation();
  } catch (const std::exception& failure) {
    application_logger()->warn("MT5 detection failed: {}", failure.what());
  } catch (...) {
    application_logger()->warn("MT5 detection failed: unknown error");
  }
  return {};
}

// ---- first-run files ----

void ensure_runtime_layout(const fs::path& data_root) {
  for (std::string_view name : RUNTIME_LAYOUT_DIRECTORIES) {
    std::error_code ec;
    fs::create_directories(data_root / name, ec);
    if (ec) throw_os_error(ec.value(), "cannot create folder " + std::string(name) + ": " + ec.message());
  }
  // The protected files' folder is the owner's alone, also when an older version made it.
  std::error_code ec;
  fs::permissions(data_root / "private", fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw_os_error(ec.value(), "cannot restrict folder private: " + ec.message());
}

StartTidyResult tidy_interrupted_writes(const fs::path& data_root) {
  StartTidyResult result;
  result.settings_save_rolled_back = roll_back_interrupted_save(data_root / SETTINGS_SAVE_JOURNAL).found;
  result.temp_files_removed = remove_write_temp_files(data_root, false);
  for (std::string_view name : FIXED_TEMP_FILES) {
    std::error_code ec;
    const fs::path path = data_root / name;
    // symlink_status keeps links out: a link under one of these names is left alone. The count
    // rises only when a file was really removed.
    if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec) && !ec) ++result.temp_files_removed;
  }
  std::vector<std::string_view> folders(PERSISTENT_RUNTIME_DIRECTORIES.begin(), PERSISTENT_RUNTIME_DIRECTORIES.end());
  folders.insert(folders.end(), RUNTIME_LAYOUT_DIRECTORIES.begin(), RUNTIME_LAYOUT_DIRECTORIES.end());
  folders.insert(folders.end(), {"log_2step", "analysis_journal_2step", "demo_data"});
  std::sort(folders.begin(), folders.end());
  // unique drops only neighbours, hence the sort; a name in two lists would otherwise be swept
  // twice.
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // The user's own documents are theirs, whatever their names.
  const std::vector<fs::path> skip = {data_root / USER_DOCUMENTS_FOLDER};
  for (std::string_view folder : folders) {
    result.temp_files_removed += remove_write_temp_files(data_root / folder, true, skip);
  }
  return result;
}

Json first_run_config() {
  Json out = Json::object();
  for (const ConfigField& field : config_fields()) {
    // The two MT5 path keys stay out even if they have a first-run value, so a new config.json
    // binds no terminal.
    if (!field.first_run || is_terminal_binding_key(field.name)) continue;
    out[std::string(field.name)] = *field.first_run;
  }
  return out;
}

bool is_terminal_binding_key(std::string_view key) { return key == "mt5_executable" || key == "mt5_data_dir"; }

Json first_run_provider_settings() {
  Json qorv = Json::object();
  qorv["name"] = "Qorv";
  qorv["base_url"] = DEFAULT_QORV_BASE_URL;
  qorv["model"] = DEFAULT_QORV_MODEL;
  qorv["api_key"] = "";
  qorv["_provider_kind"] = "qorv_ulvane_one";
  Json provider = Json::object();
  provider["name"] = "自动识别";
  provider["base_url"] = DEFAULT_PROVIDER_BASE_URL;
  provider["model"] = DEFAULT_PROVIDER_MODEL;
  provider["api_format"] = "auto";
  provider["api_key"] = "";
  provider["qorv"] = std::move(qorv);
  Json out = Json::object();
  out["provider"] = std::move(provider);
  return out;
}

Json first_run_telegram_settings() {
  Json out = Json::object();
  out["BotToken"] = "";
  out["AllowedUsername"] = "";
  out["AllowedChatId"] = "";
  return out;
}

DefaultConfigResult ensure_default_config(const fs::path& data_root) {
  DefaultConfigResult result;
  // Runs even when the three files exist, and before the writes, which put two of them in the
  // private folder.
  ensure_runtime_layout(data_root);
  const fs::path config_path = data_root / "config.json";
  const fs::path provider_path = data_root / "private" / "provider.json";
  const fs::path telegram_path = data_root / "private" / "telegram.json";
  std::error_code ec;
  const bool has_config = fs::exists(config_path, ec);
  const bool has_provider = fs::exists(provider_path, ec);
  const bool has_telegram = fs::exists(telegram_path, ec);
  if (has_config && has_provider && has_telegram) return result;

  // Each file is judged alone: with only telegram.json missing, just that one is written and the
  // user's config.json and provider.json stay as they are.
  if (!has_config) {
    AtomicWriteOptions options;
    options.temp_path = data_root / FIRST_RUN_CONFIG_TEMP;
    write_json_atomic(config_path, first_run_config(), loose::kIndented, options);
    result.config_written = true;
  }
  if (!has_provider) {
    save_secret_json(provider_path, first_run_provider_settings());
    result.provider_written = true;
  }
  if (!has_telegram) {
    save_secret_json(telegram_path, first_run_telegram_settings());
    result.telegram_written = true;
  }
  return result;
}

}  // namespace brightloom
