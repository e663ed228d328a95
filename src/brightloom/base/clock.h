#pragma once
// The injectable clock: every component that reads the time takes a `Clock` so tests never sleep.
//
// `now()` is wall-clock time (UTC), `monotonic()` a steady clock for pauses and time-outs.
// Implementations must be safe to call from any thread.

#include <chrono>

namespace brightloom {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime monotonic() const = 0;
};

// The real clock of the process.
const Clock& system_clock();

// Seconds since the Unix epoch, with fractions.
double epoch_seconds(Clock::WallTime time);
// Whole milliseconds since the Unix epoch.
long long epoch_millis(Clock::WallTime time);
Clock::WallTime from_epoch_seconds(double seconds);

}  // namespace brightloom
