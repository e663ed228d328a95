#include "support/file_watch.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

namespace brightloom::testing {
namespace fs = std::filesystem;

FileWatch::FileWatch(fs::path folder) : folder_(std::move(folder)) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    fs::last_write_time(it->path(), fs::last_write_time(it->path()) - std::chrono::hours(1));
  }
  before_ = scan();
}

std::map<std::string, FileWatch::Identity> FileWatch::scan() const {
  std::map<std::string, Identity> out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out[it->path().lexically_relative(folder_).string()] =
        Identity{static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

std::vector<std::string> FileWatch::written() const {
  const auto after = scan();
  std::set<std::string> names;
  for (const auto& [name, identity] : before_) {
    auto found = after.find(name);
    if (found == after.end() || !(found->second == identity)) names.insert(name);
  }
  for (const auto& [name, identity] : after) {
    if (!before_.count(name)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

}  // namespace brightloom::testing
