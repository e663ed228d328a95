#pragma once
// The window's guarded hand-back to its UI thread, and its worker threads.
//
// `HandBack` schedules work on the UI thread of one window while the application is not closing:
// callbacks already scheduled do nothing once closing has begun or the window is gone. Any thread
// may call `post`; `set_closing` and `detach` belong to the UI thread.
//
// `Workers` starts the window's named worker threads, each a single flight guarded by its busy
// flag, and counts the running ones so that a caller can wait until none runs. A worker holds
// shared ownership of what it uses and never touches a widget: it hands its result back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class QObject;

namespace brightloom::ui {

class HandBack : public std::enable_shared_from_this<HandBack> {
 public:
  explicit HandBack(QObject* target);
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

  // Runs `callback` on the target's thread after `delay_ms`, unless closing by then. False when
  // nothing was scheduled (closing, or the window is gone).
  bool post(int delay_ms, std::function<void()> callback);
  void set_closing() { closing_ = true; }
  bool closing() const { return closing_; }
  // The window is going: nothing is scheduled on it any more.
  void detach();

 private:
  void start_timer(int delay_ms, std::function<void()> callback);

  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  QObject* target_;  // guarded by mutex_; null once detached
};

class Workers {
 public:
  // Runs a worker's body on a new detached thread; throws when no thread can be started.
  using Launch = std::function<void(std::function<void()> body)>;
  // `launch` empty: std::thread. Tests hand in one that fails.
  explicit Workers(Launch launch = {}) : launch_(std::move(launch)) {}

  // Starts `work` on a detached thread named `name` when `busy` was clear, setting it for the
  // worker's life (the worker clears it when it ends). False, starting nothing, when it was set.
  // When no thread can be started the error reaches the caller with `busy` and the count as before.
  // `busy` must outlive the worker: keep it in a shared record the work also holds.
  bool start(std::atomic<bool>& busy, const std::string& name, std::function<void()> work,
             std::shared_ptr<void> keep_alive);
  // A worker without a busy flag.
  void start(const std::string& name, std::function<void()> work, std::shared_ptr<void> keep_alive);
  int running() const;
  // Waits until no worker runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  // Shared with the threads, which may outlive this object.
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };
  Launch launch_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace brightloom::ui
