#pragma once
// Stops that reach requests already on their way.
//
// An engine owns a StopSource. Its threads open a ScopedRequestStop over the source's flag, and
// every HTTP request made on such a thread ends soon after the flag is set (libcurl's progress
// callback polls it, about once a second at the slowest) with RequestStoppedError; a request
// started after the flag is set is not sent at all. Code that would retry, fall back to another
// route or send anything checks `request_stop_requested()` (or `throw_if_request_stopped()`) first.
//
// The flag is shared: a source may be copied into worker threads, and a stopped source stays
// stopped until `reset()`, which only a fresh start of the engine should call.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "brightloom/base/errors.h"

namespace brightloom {

// A request given up because its thread's engine was asked to stop. A connection error to its
// callers, so a read that fails this way is handled like any other failed read.
BRIGHTLOOM_ERROR_KIND(RequestStoppedError, HttpConnectionError);

using StopFlag = std::shared_ptr<const std::atomic<bool>>;

class StopSource {
 public:
  StopSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void request_stop() noexcept { flag_->store(true); }
  bool stop_requested() const noexcept { return flag_->load(); }
  // Clears the stop for a new run; requests of the old run that still hold the flag see it cleared too.
  void reset() noexcept { flag_->store(false); }
  StopFlag flag() const noexcept { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// While it lives, `flag` is the stop of the requests this thread makes (nested scopes: the inner
// one holds until it ends, then the outer one again). A null flag installs nothing.
class ScopedRequestStop {
 public:
  explicit ScopedRequestStop(StopFlag flag);
  explicit ScopedRequestStop(const StopSource& source) : ScopedRequestStop(source.flag()) {}
  ~ScopedRequestStop();
  ScopedRequestStop(const ScopedRequestStop&) = delete;
  ScopedRequestStop& operator=(const ScopedRequestStop&) = delete;

 private:
  StopFlag flag_;
  StopFlag previous_;
  bool installed_ = false;
};

// The stop of this thread's requests, or null.
StopFlag current_request_stop();
// This thread's stop is set.
bool request_stop_requested();
// Throws RequestStoppedError ("Request stopped: " + what) when this thread's stop is set.
void throw_if_request_stopped(const char* what = "stopped");

// A stopping engine's bounded join: joins `worker` once `ended` holds, polling until `deadline` at
// most; false when it still runs (left joinable). An unjoinable worker, or the calling thread itself, counts as ended.
bool join_when_ended(std::thread& worker, const std::function<bool()>& ended,
                     std::chrono::steady_clock::time_point deadline);
// The deadline `seconds` from now.
std::chrono::steady_clock::time_point deadline_in(double seconds);

}  // namespace brightloom
