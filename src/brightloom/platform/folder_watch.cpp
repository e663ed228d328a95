#include "brightloom/platform/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace brightloom::platform {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::int64_t kRecentNs = 2'000'000'000;

FileVersion version_of(const struct stat& info) {
  FileVersion version;
  version.size = static_cast<std::uintmax_t>(info.st_size);
  version.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  version.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  version.inode = info.st_ino;
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  version.recent = version.modified_ns > now_ns - kRecentNs;
  return version;
}

// An error that says nothing of the kind asked for is at the path, unlike one that may pass.
bool absent(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENXIO; }

}  // namespace

// One kernel watch, shared by every FolderWatch of the same folder (inotify gives them one
// descriptor). Guarded by the notifier's mutex.
struct FolderWatch::Armed {
  int descriptor = -1;
  int holders = 0;
  bool alive = true;          // false once the folder was deleted, moved away or unmounted
  std::uint64_t events = 0;   // events seen so far
};

namespace {

// The process's one inotify instance and the watches on it.
class Notifier {
 public:
  static Notifier& instance() {
    static Notifier* const notifier = new Notifier;  // never destroyed: watches may outlive statics
    return *notifier;
  }

  std::mutex mutex;

  // A held watch on `folder`, or null when none can be made. Caller holds `mutex`.
  std::shared_ptr<FolderWatch::Armed> hold(const std::filesystem::path& folder) {
    if (fd_ < 0) return nullptr;
    const int descriptor = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (descriptor < 0) return nullptr;
    auto& slot = by_descriptor_[descriptor];
    if (!slot || !slot->alive) {
      slot = std::make_shared<FolderWatch::Armed>();
      slot->descriptor = descriptor;
    }
    ++slot->holders;
    return slot;
  }

  // Gives up one hold; the last holder of a watch still in the kernel removes it. Caller holds `mutex`.
  void release(const std::shared_ptr<FolderWatch::Armed>& armed) {
    if (--armed->holders > 0) return;
    const auto found = by_descriptor_.find(armed->descriptor);
    if (found != by_descriptor_.end() && found->second == armed) {
      ::inotify_rm_watch(fd_, armed->descriptor);
      by_descriptor_.erase(found);
    }
  }

  // Reads every queued event into the watches' counts. Caller holds `mutex`.
  void drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          for (auto& [descriptor, armed] : by_descriptor_) ++armed->events;
          continue;
        }
        const auto found = by_descriptor_.find(event.wd);
        if (found == by_descriptor_.end()) continue;
        const std::shared_ptr<FolderWatch::Armed> armed = found->second;
        ++armed->events;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) armed->alive = false;
        if (event.mask & IN_IGNORED) by_descriptor_.erase(found);  // the kernel dropped the watch
      }
    }
  }

 private:
  Notifier() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  int fd_ = -1;
  std::unordered_map<int, std::shared_ptr<FolderWatch::Armed>> by_descriptor_;
};

}  // namespace

FolderWatch::FolderWatch(std::filesystem::path folder) : folder_(std::move(folder)) {}

FolderWatch::~FolderWatch() {
  if (!armed_) return;
  Notifier& notifier = Notifier::instance();
  std::lock_guard lock(notifier.mutex);
  notifier.release(armed_);
}

bool FolderWatch::changed() {
  // Outside the process-wide lock: a hung file system stalls this watch's owner, not every watch.
  struct stat info {};
  const bool present = ::stat(folder_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  Notifier& notifier = Notifier::instance();
  std::lock_guard lock(notifier.mutex);
  if (armed_) {
    notifier.drain();
    // The inode check also catches a folder replaced at the same path.
    const bool same_folder = present && armed_->alive && info.st_dev == device_ && info.st_ino == inode_;
    if (same_folder) {
      if (armed_->events == seen_events_) return false;
      seen_events_ = armed_->events;  // the kernel watch still stands: no need to add it again
      return true;
    }
    notifier.release(armed_);
    armed_.reset();
  }
  if (present) {
    armed_ = notifier.hold(folder_);
    if (armed_) {
      notifier.drain();
      seen_events_ = armed_->events;
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> list_folder_files(const std::filesystem::path& folder,
                                                          std::string_view extension) {
  std::vector<std::string> out;
  DIR* const dir = ::opendir(folder.c_str());
  if (!dir) {
    if (absent(errno)) return out;
    return std::nullopt;
  }
  bool complete = true;
  for (;;) {
    errno = 0;  // a null entry is the end only while errno stays 0
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      complete = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    // std::filesystem's extension: from the last dot, unless that dot starts the name.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot) != extension) continue;
    if (entry->d_type != DT_REG) {
      if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) continue;
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0) {
        if (!S_ISREG(info.st_mode)) continue;
      } else if (absent(errno)) {
        continue;
      }
    }
    out.emplace_back(name);
  }
  ::closedir(dir);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<FileVersion> file_version(const std::filesystem::path& file, bool* failed) {
  struct stat info {};
  const bool examined = ::stat(file.c_str(), &info) == 0;
  if (failed) *failed = !examined && !absent(errno);
  if (!examined || !S_ISREG(info.st_mode)) return std::nullopt;
  return version_of(info);
}

std::optional<VersionedBytes> read_file_with_version(const std::filesystem::path& file, bool* failed) {
  if (failed) *failed = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (failed) *failed = !absent(errno);
    return std::nullopt;
  }
  std::optional<VersionedBytes> out;
  bool fault = false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    fault = true;
  } else if (S_ISREG(info.st_mode)) {
    out.emplace();
    out->version = version_of(info);
    out->bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        out.reset();
        fault = true;
        break;
      }
      if (got == 0) break;
      out->bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (failed) *failed = fault;
  return out;
}

}  // namespace brightloom::platform
