#pragma once
// Per-user named objects: a named mutex and a named auto-reset event shared by the processes of
// one user, the local stand-ins for the session-local kernel objects the program was designed for.
//
// A named object is a file in the runtime folder (runtime_dir(), created with mode 0700 when
// missing): "<name>.lock" for a mutex, held with flock(2) for as long as the object lives, and
// "<name>.sock" for an event, a Unix-domain stream socket on which the mutex holder listens.
// <name> is the object name with every character other than an ASCII letter, digit, ".", "_" or
// "-" turned into "_"; in the shared temporary folder (no XDG_RUNTIME_DIR) "-u<uid>" is added, so
// two users never meet. Files are created readable and writable by the user only, and an event
// counts only connections from a process of the same user.
//
// The objects own file descriptors opened close-on-exec, so a started program never inherits
// them. An object is used from one thread at a time; distinct objects are independent.

#include <filesystem>
#include <memory>
#include <string_view>

namespace brightloom::platform {

// The file that stands for the named object `name` with the extension `extension` (".lock",
// ".sock"). Creates the runtime folder (0700) when it is missing; never throws.
std::filesystem::path named_object_path(std::string_view name, std::string_view extension);

// A named mutex taken without waiting. The lock is released when the object is destroyed or the
// process ends, however it ends.
class NamedMutex {
 public:
  enum class State {
    kOwned,          // this object holds the lock
    kHeldElsewhere,  // another holder has it (another process, or another object here)
    kFailed,         // the lock file could not be opened or locked
  };

  // Opens (creating) the lock file and tries to take the lock once. A lock file owned by another
  // user, or a symbolic link in its place, gives kFailed.
  explicit NamedMutex(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  State state() const { return state_; }
  bool owned() const { return state_ == State::kOwned; }

 private:
  int fd_ = -1;
  State state_ = State::kFailed;
};

// The listening end of a named auto-reset event. Only the holder of the matching NamedMutex may
// create it; destroy it before that mutex.
class NamedEvent {
 public:
  // Binds and listens on the event's socket, replacing a leftover socket of an earlier holder
  // that ended without cleaning up. Returns null when the socket cannot be made.
  static std::unique_ptr<NamedEvent> create(std::string_view name);
  ~NamedEvent();  // closes and removes the socket
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Zero-wait poll: true when the event was set since the last call, which resets it. Every set
  // waiting at the call is consumed, so a burst of sets is seen once. Never blocks.
  bool try_wait();
  // The listening socket: readable while a set waits, for an event loop to watch.
  int native_handle() const { return fd_; }
  // Whether a set still waits untaken (try_wait could not accept it, say with no descriptor free).
  bool waiting() const;

  // Sets the event `name` from any process of this user. False when nobody listens (no socket,
  // or a leftover one). Never blocks.
  static bool set(std::string_view name);

 private:
  NamedEvent(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace brightloom::platform
