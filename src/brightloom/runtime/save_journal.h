#pragma once
// A small journal that makes a save of several files one unit across a crash.
//
// Before the first file of a save is replaced, the saver records every file's previous bytes (or
// that it was absent) in the journal, each named by its path relative to the journal's folder;
// once the last file is written it removes the journal. A
// journal found at the next start therefore means the save was cut off, and
// roll_back_interrupted_save puts every file back as the journal recorded it: the files are all of
// the previous save, whole. The journal is written atomically with mode 0600 (it holds the
// previous bytes of protected files as they were stored, still sealed).
//
// One save at a time per journal file (the caller serialises its saves); the roll-back runs at
// start, before any saver.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightloom {

// The journal of the settings save (config.json, the provider and the Telegram file), in the data
// folder.
inline constexpr std::string_view SETTINGS_SAVE_JOURNAL = ".settings_save_journal.json";

struct JournalledFile {
  std::filesystem::path path;
  std::optional<std::string> bytes;  // nullopt: the file did not exist
};

// Writes the journal of a save about to replace `files` (each with its bytes before the save).
// Only files inside the journal's folder are recorded (a file outside it is left out, and the
// next start never writes there). Throws the OSError kind when it cannot be written; no file has
// been touched then.
void begin_save_journal(const std::filesystem::path& journal, const std::vector<JournalledFile>& files);

// The save is whole: removes the journal. Throws the OSError kind when it cannot be removed.
void end_save_journal(const std::filesystem::path& journal);

struct InterruptedSave {
  bool found = false;                         // a journal was there
  std::vector<std::filesystem::path> restored;  // files put back or removed, in journal order
  std::vector<std::filesystem::path> skipped;   // entries naming a place outside the journal's folder
};

// When `journal` exists: puts every file it names back (its recorded bytes and permission bits, or
// removes it when it was absent), then removes the journal. Only places inside the journal's
// folder are written: paths are taken relative to it wherever the folder now is. A journal of
// absolute paths (written by an older version, whose first entry lay beside the journal) is read
// relative to its first entry's folder; an entry outside that folder is skipped. A journal that is not a journal of
// this kind is set aside as damaged and nothing else changes. Throws the OSError kind when a file
// cannot be put back; the journal then stays for the next start.
InterruptedSave roll_back_interrupted_save(const std::filesystem::path& journal);

}  // namespace brightloom
