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
  fs::path path;
  std::optional<std::string> bytes;
  std::optional<unsigned> mode;
};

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
  Json list = Json::array();
  for (const JournalledFile& file : files) {
    Json entry = Json::object();
    entry["path"] = fs::absolute(file.path).lexically_normal().string();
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
  for (const Entry& entry : *entries) {
    if (entry.bytes) {
      AtomicWriteOptions options;
      options.file_mode = entry.mode;
      write_file_atomic(entry.path, *entry.bytes, options);
    } else {
      fs::remove(entry.path, ec);
      if (ec) throw_os_error(ec.value(), "cannot remove " + entry.path.filename().string() + ": " + ec.message());
    }
    result.restored.push_back(entry.path);
  }
  end_save_journal(journal);
  return result;
}

}  // namespace brightloom
