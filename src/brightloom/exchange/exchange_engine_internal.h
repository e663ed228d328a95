#pragma once
// Small helpers the exchange trader's source files share; not part of its interface.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace brightloom::exchange_engine_detail {

// The regular files of `folder` (not its sub-folders) whose extension is `extension`; a missing or
// unreadable folder gives none.
inline std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& folder,
                                                              std::string_view extension) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == extension && it->is_regular_file(error)) out.push_back(it->path());
  }
  return out;
}

}  // namespace brightloom::exchange_engine_detail
