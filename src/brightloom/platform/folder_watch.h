#pragma once
// A cheap change signal for one folder and a one-pass listing of its files: our stand-in for the
// Windows folder change notifications. Callers that keep something derived from a folder's files
// ask `FolderWatch::changed()` first and list and re-read the folder only when it says so, so an
// unchanged folder of thousands of files costs a few system calls instead of a stat per file.
//
// On Linux the watch is an inotify watch on the folder, all watches of the process sharing one
// inotify instance (the per-user instance limit is small). It reports the events that change what a
// listing with sizes and modification times would show: entries created, deleted or renamed in or
// out, files written in place or their attributes changed. Where inotify is unavailable, every call
// reports a change, so callers stay correct and only lose the saving.
//
// Threads: distinct watches may be used from any threads at once; one watch is used from one thread
// at a time (its owner's lock). Listing is safe from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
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

struct FolderFile {
  std::string name;  // the file name inside the folder
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  std::uint64_t inode = 0;
  // Modified within the last 2 s of the listing (or later): a rewrite in the same timestamp tick
  // that keeps the size would leave this entry as it is, so it proves nothing about the content.
  bool recent = false;
};

// The regular files directly inside `folder` (symbolic links followed) whose extension, as
// std::filesystem names it (".json"; a leading dot alone is none), is `extension`, in the folder's
// own listing order. A missing or unreadable folder gives none; an entry that vanishes or cannot be
// examined while it is listed is left out. Never throws.
std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder, std::string_view extension);

}  // namespace brightloom::platform
