#pragma once
// Watches the files under a folder for writes: which were created, removed, replaced (a new
// inode, as an atomic write leaves) or modified since the watch began.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brightloom::testing {

class FileWatch {
 public:
  // Moves the modification time of every regular file under `folder` an hour back, so that a
  // rewrite shows even within one tick of the file system's clock, and records each file.
  explicit FileWatch(std::filesystem::path folder);

  // The files, relative to the folder and sorted, created, removed, replaced or modified since.
  std::vector<std::string> written() const;

 private:
  struct Identity {
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  std::map<std::string, Identity> scan() const;

  std::filesystem::path folder_;
  std::map<std::string, Identity> before_;
};

}  // namespace brightloom::testing
