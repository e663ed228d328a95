#pragma once
// A cheap change signal for one folder, and the listing and versioned reading of its files: our
// stand-in for the Windows folder change notifications. Callers that keep something derived from
// a folder's files ask `FolderWatch::changed()` first and list the folder and compare file versions
// only when it says so, so an unchanged folder of thousands of files costs a few system calls
// instead of a stat per file.
//
// On Linux the watch is an inotify watch on the folder, all watches of the process sharing one
// inotify instance (the per-user instance limit is small). It reports the events that change what a
// listing with sizes and modification times would show: entries created, deleted or renamed in or
// out, files written in place or their attributes changed. Where inotify is unavailable, every call
// reports a change, so callers stay correct and only lose the saving.
//
// Threads: distinct watches may be used from any threads at once; one watch is used from one thread
// at a time (its owner's lock). The file functions are safe from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightloom::platform {

class FolderWatch {
 public:
  explicit FolderWatch(std::filesystem::path folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // False only when nothing listed in the folder can have changed since the previous call returned:
  // the folder was watched then and no event arrived since. True on the first call, while the folder
  // is missing, after it was deleted, moved or replaced, after the event queue overflowed, and on
  // every call where the system offers no watch. A call that returns true has (re)armed the watch
  // before returning, so a listing made after it misses no later change.
  bool changed();

  struct Armed;  // one kernel watch, shared by the watches of one folder (defined in the source)

 private:
  std::filesystem::path folder_;
  std::shared_ptr<Armed> armed_;
  std::uint64_t seen_events_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// What tells one version of a file from another.
struct FileVersion {
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  // Status change time, nanoseconds since the epoch: set by the system on every write, so a rewrite
  // that restores the modification time (`touch -r`, `cp -p`) still shows.
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  // Modified within the last 2 s before it was examined (or later): a rewrite in the same
  // timestamp tick that keeps the size would leave the version as it is, so it proves nothing.
  bool recent = false;

  bool same_as(const FileVersion& other) const {
    return size == other.size && modified_ns == other.modified_ns && changed_ns == other.changed_ns &&
           inode == other.inode;
  }
};

// The names of the regular files directly inside `folder` (symbolic links followed) whose
// extension, as std::filesystem names it (".json"; a leading dot alone is none), is `extension`,
// in the folder's own listing order. A missing folder (or a non-folder in its place) gives none;
// nullopt when the folder could not be listed in full (no descriptors or memory, access denied,
// an I/O error), which may pass: the caller should list again rather than take it as empty. An
// entry whose type could not be examined for such a reason is listed, so that reading it meets the
// error. Never throws.
std::optional<std::vector<std::string>> list_folder_files(const std::filesystem::path& folder,
                                                          std::string_view extension);

// The version of the regular file `file` (links followed); nullopt when it is missing, not a
// regular file or cannot be examined. When `failed` is given it tells the last case apart: true
// when the system could not say (an error that may pass), false when no regular file is there.
// Never throws.
std::optional<FileVersion> file_version(const std::filesystem::path& file, bool* failed = nullptr);

struct VersionedBytes {
  std::string bytes;
  FileVersion version;  // of the open file the bytes were read from
};
// The whole regular file `file` with its version; nullopt when it cannot be opened or read or is
// not a regular file (a pipe in its place is never waited on). `failed` as for file_version.
// Never throws.
std::optional<VersionedBytes> read_file_with_version(const std::filesystem::path& file, bool* failed = nullptr);

}  // namespace brightloom::platform
