/*
 * Writes files with chosen modification times under one root, so readers that go by file age can
 * be tested without waiting. The role logs, journals and application log all go through
 * text_file(), which creates the folders, writes the text and then sets the age.
 */
#include "support/scope_tree.h"

#include <chrono>

#include "support/temp_dir.h"

namespace brightloom::testing {

namespace fs = std::filesystem;

void set_age(const fs::path& path, double age_seconds) {
  // Fractions of a second survive as far as the file clock's resolution allows; a negative age
  // gives a time in the future.
  const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(age_seconds));
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

fs::path ScopeTree::text_file(const fs::path& path, const std::string& text, double age_seconds) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  // Must follow the write, which would itself reset the modification time.
  set_age(path, age_seconds);
  return path;
}

fs::path ScopeTree::role_log(const fs::path& folder, const std::string& role, const Json& record, double age_seconds,
                             std::string name) {
  // The counter is shared by all folders and roles of this tree: record_1.txt, then record_2.txt.
  if (name.empty()) name = "record_" + std::to_string(++counter_) + ".txt";
  return text_file(folder / role / name, loose::dump_indented(record), age_seconds);
}

fs::path ScopeTree::journal(const fs::path& path, const std::vector<Json>& records, double age_seconds) {
  std::string text;
  for (const Json& record : records) text += loose::dump_compact(record) + "\n";
  return text_file(path, text, age_seconds);
}

fs::path ScopeTree::app_log(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text_file(root_ / "logs" / "brightloom.log", text);
}

fs::path ScopeTree::account_folder(const std::string& relative, const std::string& symbol, const std::string& account,
                                   const std::string& profile) {
  fs::path folder = root_ / relative / symbol;
  // With profile "short" and account "a1" the folder ends in profiles/short/a1.
  if (!profile.empty()) folder = folder / "profiles" / profile;
  folder /= account;
  fs::create_directories(folder);
  return folder;
}

}  // namespace brightloom::testing
