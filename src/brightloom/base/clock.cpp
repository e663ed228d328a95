/*
 * Supplies the process's real clock and converts wall time to and from plain epoch numbers.
 */
#include "brightloom/base/clock.h"

#include <cmath>

namespace brightloom {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  // A function-local static is initialised once even when threads race, and the returned reference
  // stays valid until the program's static objects are destroyed.
  static const SystemClock clock;
  return clock;
}

double epoch_seconds(Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

long long epoch_millis(Clock::WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

Clock::WallTime from_epoch_seconds(double seconds) {
  // Rounding to the nearest microsecond, rather than cutting, absorbs the small error of a
  // fraction that a double cannot hold exactly.
  auto micros = static_cast<long long>(std::llround(seconds * 1e6));
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::microseconds(micros)));
}

}  // namespace brightloom
