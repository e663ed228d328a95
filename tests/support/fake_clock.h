/*
 * Gives time-dependent code wall and steady readings guarded by one mutex, so a test thread can
 * move them while other threads read.
 */
#pragma once
// A clock that moves only when a test moves it.

#include <mutex>

#include "brightloom/base/clock.h"

namespace brightloom::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double epoch_seconds_now = 1700000000.0)
      : wall_(from_epoch_seconds(epoch_seconds_now)), steady_(SteadyTime{}) {}

  WallTime now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  SteadyTime monotonic() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  // Moves both clocks forward.
  void advance(std::chrono::duration<double> by) {
    std::lock_guard lock(mutex_);
    // Fractions of a microsecond are cut off: 0.0000019 s adds 1 µs.
    auto d = std::chrono::duration_cast<std::chrono::microseconds>(by);
    wall_ += d;
    steady_ += d;
  }
  // Leaves steady_ alone, so wall time can jump, even backwards, without disturbing measured
  // intervals.
  void set_wall(WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  SteadyTime steady_;
};

}  // namespace brightloom::testing
