/*
 * Provides a named mutex and a named event between processes of one user, built on a locked file
 * and a listening Unix socket. Both derive their path from the name through named_object_path, so
 * all processes must see the same runtime folder setting to meet. The mutex comes first:
 * NamedEvent::create removes any socket already at its path, which is right only while the caller
 * holds the mutex. Another process signals by connecting in NamedEvent::set, and the owner
 * collects those connections in try_wait.
 */
#include "brightloom/platform/named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brightloom/platform/known_folders.h"

namespace brightloom::platform {
namespace fs = std::filesystem;

namespace {

// Turns a name into a single path component: "Local\App:1" becomes "Local_App_1". Bytes outside
// ASCII are replaced one by one, and an empty name becomes "_".
std::string file_name_of(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The socket address of `path`. A path too long for a socket address is reached through an open
// descriptor of its folder, which stays open as long as the address object lives.
class SocketAddress {
 public:
  explicit SocketAddress(const fs::path& path) {
    addr_.sun_family = AF_UNIX;
    std::string text = path.native();
    // The path needs room for its terminating zero, so a length equal to the array size is already
    // too long.
    if (text.size() >= sizeof(addr_.sun_path)) {
      dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return;
      // Gives a short alias such as /proc/self/fd/7/name.sock, valid only while `dir_fd_` is open,
      // so bind or connect must run during this object's life.
      text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().string();
    }
    // Checked again because the file name alone may be too long; `ok_` then stays false.
    if (text.empty() || text.size() >= sizeof(addr_.sun_path)) return;
    std::memcpy(addr_.sun_path, text.data(), text.size());
    ok_ = true;
  }
  ~SocketAddress() { close_quietly(dir_fd_); }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof(addr_); }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  bool ok_ = false;
};

}  // namespace

fs::path named_object_path(std::string_view name, std::string_view extension) {
  fs::path dir = runtime_dir();
  std::error_code ec;
  // create_directories returns true only when it made the folder, so the mode of an existing one
  // is left alone.
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  std::string file = file_name_of(name);
  // Without a per-user runtime folder the files share the temporary folder with other users.
  if (!env_value("XDG_RUNTIME_DIR")) file += "-u" + std::to_string(::geteuid());
  file += extension;
  return dir / file;
}

// Tries once for the lock without waiting. The flock belongs to the open descriptor, so the system
// drops it when the process ends, even after a crash. The file itself stays: unlinking it could
// let a newcomer lock a fresh file while another process still holds the old one.
NamedMutex::NamedMutex(std::string_view name) {
  fs::path path = named_object_path(name, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st{};
  // Checked on the open descriptor, not the path, so the file examined is the one that gets
  // locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    close_quietly(fd);
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = fd;
    state_ = State::kOwned;
    return;
  }
  // Saved first, since close may overwrite errno.
  int err = errno;
  close_quietly(fd);
  state_ = err == EWOULDBLOCK ? State::kHeldElsewhere : State::kFailed;
}

NamedMutex::~NamedMutex() { close_quietly(fd_); }

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view name) {
  fs::path path = named_object_path(name, ".sock");
  SocketAddress addr(path);
  if (!addr.ok()) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The caller holds the mutex, so a socket already there belongs to a holder that is gone.
  ::unlink(path.c_str());
  if (::bind(fd, addr.get(), addr.size()) != 0) {
    close_quietly(fd);
    return nullptr;
  }
  // The mode is set before listen because no peer can connect until then.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    close_quietly(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, std::move(path)));
}

// Must run while the mutex is still held: the unlink goes by path and would otherwise remove a
// successor's socket.
NamedEvent::~NamedEvent() {
  close_quietly(fd_);
  ::unlink(path_.c_str());
}

// Accepts everything queued, so several sets collapse into one: after three sets the first call
// returns true and the next false. The connection is the signal, whether or not its byte arrived.
bool NamedEvent::try_wait() {
  bool signalled = false;
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // EAGAIN: nothing more is waiting
    }
    ucred peer{};
    socklen_t len = sizeof(peer);
    // These are the credentials the peer had at connect, so they hold even if it has already
    // exited.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid()) {
      signalled = true;
    }
    char sink[16];
    while (::recv(conn, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    close_quietly(conn);
  }
  return signalled;
}

// Peeks with a zero timeout and accepts nothing, so the signal remains for try_wait. The peer's
// user is not checked here.
bool NamedEvent::waiting() const {
  pollfd probe{fd_, POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
}

bool NamedEvent::set(std::string_view name) {
  fs::path path = named_object_path(name, ".sock");
  SocketAddress addr(path);
  if (!addr.ok()) return false;
  // Only a socket of this user can be the listener we mean.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, addr.get(), addr.size());
  } while (rc != 0 && errno == EINTR);
  // A full backlog means sets are already waiting: the event is set either way.
  bool ok = rc == 0 || errno == EAGAIN;
  // A failed send is ignored, as the queued connection already counts; MSG_NOSIGNAL prevents a
  // SIGPIPE if the listener has closed.
  if (rc == 0) {
    const char byte = '1';
    (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close_quietly(fd);
  return ok;
}

}  // namespace brightloom::platform
