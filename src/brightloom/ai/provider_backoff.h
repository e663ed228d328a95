#pragma once
// The process-wide failure back-off of regular AI providers: after consecutive failed calls to one
// provider key (base URL and model), further calls are refused for a growing pause, so a failing
// upstream is not hammered by every engine at once.
//
// Pause after the n-th consecutive failure: 0 s for the first, then min(60, 5 * 2^min(n-1, 3)) s,
// that is 10, 20, 40, 40 ... s. A successful call deletes the entry. Times are on the monotonic
// clock the caller passes. Each operation takes the table's own lock for one map operation and is
// never held across I/O, so any thread may call it.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "brightloom/base/clock.h"

namespace brightloom {

class FailureBackoff {
 public:
  struct Entry {
    int failures = 0;
    Clock::SteadyTime next_attempt{};
  };

  FailureBackoff() = default;
  FailureBackoff(const FailureBackoff&) = delete;
  FailureBackoff& operator=(const FailureBackoff&) = delete;

  // Seconds left of the key's pause at `now`, or nullopt when calls may go ahead.
  std::optional<double> remaining(const std::string& key, Clock::SteadyTime now) const;
  // Counts one failed call and sets the next allowed attempt to `now` plus the pause.
  void record_failure(const std::string& key, Clock::SteadyTime now);
  // Forgets the key after a successful call.
  void clear(const std::string& key);
  std::optional<Entry> entry(const std::string& key) const;
  void reset();

  // The pause that follows the `failures`-th consecutive failure.
  static std::chrono::seconds pause_after(int failures);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The table shared by the whole process.
FailureBackoff& process_failure_backoff();

}  // namespace brightloom
