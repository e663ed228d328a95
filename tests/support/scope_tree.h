#pragma once
// A small generator of data-folder scope trees for the assistant's evidence readers: role log
// files with chosen ages, decision journals, two-step event files and the application log.
// Ages are seconds before the real file clock (modification times); record times are whatever the
// caller writes into the records.

#include <filesystem>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::testing {

class ScopeTree {
 public:
  explicit ScopeTree(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // `folder`/`role`/`name` holding `record` as indented JSON, modified `age_seconds` ago.
  std::filesystem::path role_log(const std::filesystem::path& folder, const std::string& role, const Json& record,
                                 double age_seconds = 0.0, std::string name = {});
  // Any text file, modified `age_seconds` ago (unreadable JSON, for instance).
  std::filesystem::path text_file(const std::filesystem::path& path, const std::string& text,
                                  double age_seconds = 0.0);
  // One compact JSON object per line.
  std::filesystem::path journal(const std::filesystem::path& path, const std::vector<Json>& records,
                                double age_seconds = 0.0);
  // logs/brightloom.log with these lines.
  std::filesystem::path app_log(const std::vector<std::string>& lines);
  // An account folder of a scope log root: root/`relative`/`symbol`/[profiles/`profile`/]`account`.
  std::filesystem::path account_folder(const std::string& relative, const std::string& symbol,
                                       const std::string& account, const std::string& profile = {});

 private:
  std::filesystem::path root_;
  int counter_ = 0;
};

// The modification time of `path` set to `age_seconds` before now.
void set_age(const std::filesystem::path& path, double age_seconds);

}  // namespace brightloom::testing
