#include "brightloom/runtime/save_journal.h"

#include <sys/stat.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kJournalMode = 0600;

std::optional<unsigned> mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

struct Entry {
  fs::path path;  // as recorded: relative to the journal's folder (older journals: absolute)
  std::optional<std::string> bytes;
  std::optional<unsigned> mode;
};

fs::path folder_of(const fs::path& journal) { return fs::absolute(journal).lexically_normal().parent_path(); }

// `path` relative to `folder` when it lies inside it (lexically), else nullopt.
std::optional<fs::path> inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder);
  if (relative.empty() || relative == ".") return std::nullopt;
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return relative;
}

// Where an entry is put back: inside the journal's folder only. A relative entry is resolved
// against that folder. An absolute entry comes from a journal written before paths were
// relative, which named the file beside the journal first: its paths are taken relative to the
// first entry's folder, so a data folder moved since is put right where it now is.
std::optional<fs::path> target_of(const Entry& entry, const fs::path& folder,
                                  const std::optional<fs::path>& old_folder) {
  if (entry.path.is_relative()) {
    if (auto relative = inside(folder / entry.path, folder)) return folder / *relative;
    return std::nullopt;
  }
  if (!old_folder) return std::nullopt;
  if (auto relative = inside(entry.path, *old_folder)) return folder / *relative;
  return std::nullopt;
}

// The entries of a journal, or nullopt when the value is not one.
std::optional<std::vector<Entry>> read_entries(const Json& journal) {
  const Json* files = loose::find_member(journal, "files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  std::vector<Entry> entries;
  for (const Json& file : *files) {
    const Json* path = loose::find_member(file, "path");
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
    Entry entry{fs::path(path->get<std::string>()), std::nullopt, std::nullopt};
    const Json* bytes = loose::find_member(file, "bytes");
    if (bytes != nullptr && !bytes->is_null()) {
      if (!bytes->is_string()) return std::nullopt;
      entry.bytes = base64_decode(bytes->get_ref<const std::string&>());
      if (!entry.bytes) return std::nullopt;
      if (auto mode = loose::integer(loose::member(file, "mode"), false); mode && *mode >= 0 && *mode <= 07777) {
        entry.mode = static_cast<unsigned>(*mode);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

void begin_save_journal(const fs::path& journal, const std::vector<JournalledFile>& files) {
  const fs::path folder = folder_of(journal);
  Json list = Json::array();
  for (const JournalledFile& file : files) {
    // Recorded relative to the journal's folder, so the journal still fits the files after the
    // folder was moved; a file outside it is left to the saver's own roll-back.
    const std::optional<fs::path> relative = inside(fs::absolute(file.path), folder);
    if (!relative) continue;
    Json entry = Json::object();
    entry["path"] = relative->generic_string();
    if (file.bytes) {
      entry["bytes"] = base64_encode(*file.bytes);
      if (auto mode = mode_of(file.path)) entry["mode"] = *mode;
    } else {
      entry["bytes"] = nullptr;
    }
    list.push_back(std::move(entry));
  }
  AtomicWriteOptions options;
  options.file_mode = kJournalMode;
  write_json_atomic(journal, Json{{"files", std::move(list)}}, loose::kIndented, options);
}

void end_save_journal(const fs::path& journal) {
  std::error_code ec;
  fs::remove(journal, ec);
  if (ec) throw_os_error(ec.value(), "cannot remove " + journal.filename().string() + ": " + ec.message());
}

InterruptedSave roll_back_interrupted_save(const fs::path& journal) {
  InterruptedSave result;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(journal, ec))) return result;
  result.found = true;
  std::optional<std::vector<Entry>> entries;
  if (auto value = try_read_json(journal)) entries = read_entries(*value);
  if (!entries) {
    set_aside_damaged_file(journal, system_clock());
    return result;
  }
  const fs::path folder = folder_of(journal);
  std::optional<fs::path> old_folder;
  if (!entries->empty() && entries->front().path.is_absolute())
    old_folder = entries->front().path.lexically_normal().parent_path();
  for (const Entry& entry : *entries) {
    const std::optional<fs::path> target = target_of(entry, folder, old_folder);
    if (!target) {
      // Never written outside the journal's folder: a path there may be another folder's file now.
      result.skipped.push_back(entry.path);
      continue;
    }
    if (entry.bytes) {
      AtomicWriteOptions options;
      options.file_mode = entry.mode;
      write_file_atomic(*target, *entry.bytes, options);
    } else {
      fs::remove(*target, ec);
      if (ec) throw_os_error(ec.value(), "cannot remove " + target->filename().string() + ": " + ec.message());
    }
    result.restored.push_back(*target);
  }
  end_save_journal(journal);
  return result;
}

}  // namespace brightloom
