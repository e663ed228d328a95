#pragma once
// Helpers the trade lifecycle files share and tests reach; not for users of the module.

#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::detail {

// The value's decimal reading as a double; null for absent, non-numeric, NaN or infinite values
// (booleans included).
Json journal_number(const Json& value);
// A copy whose non-finite numbers are written as their text, so every file stays valid JSON.
Json json_copy(const Json& value);
// ISO-8601 UTC with "+00:00" and microseconds when non-zero: 2025-03-04T05:06:07.123456+00:00.
std::string utc_text(double epoch_seconds);
// "YYYYMMDD_HHMMSS_ffffff" in UTC.
std::string utc_stamp(double epoch_seconds);
// An ISO-8601 text in which a trailing "Z" and a missing offset both mean UTC; nullopt otherwise.
std::optional<double> parse_utc_text(const Json& value);

// A price that can be measured against: finite and above 0. A missing quote reads as 0.
bool usable_price(double price);

// The reasons, in rule order, why a closed record must not count as learning evidence.
std::vector<std::string> _learning_invalid_reasons(const Json& record);

// `value` on the grid of `tick`: down or up, a value within 1e-9 ticks of a grid point taking that
// point. Unchanged when the tick is 0 or less.
double snap_to_tick(double value, double tick, bool down);

// Whether the distance between two prices near `price` reaches `required`, forgiving the binary
// noise of the subtraction (2000.00 - 1999.90 is 0.0999999999999).
bool distance_reaches(double distance, double required, double price);
// Whether it is more than `required`, with the same forgiveness.
bool distance_exceeds(double distance, double required, double price);

// Percent 0..100 of a probability; a value of 1 or less is a fraction. Unreadable, non-finite,
// negative or above 100: `fallback`.
std::optional<double> _probability_percent(const Json& value, std::optional<double> fallback);

// Adaptive noise of recent bar ranges, limited to max(tick x 8, spread, target x 0.0025) ..
// max(that, ATR x 0.45).
double _scalp_noise(const std::vector<double>& recent_ranges, double atr, double spread, double tick_size,
                    double target_distance);

struct FailedPush {
  double first_push;
  double pullback;
  double second_push;
  double second_extension;
  double rejection_after_second_push;
};
// The last failed second push over the favourable moves `f` (oldest first; at least 5).
std::optional<FailedPush> _failed_scalp_continuation(const std::vector<double>& f, double noise, double spread,
                                                     double tick_size, double target_distance);

struct PeakDecay {
  double peak_favorable;
  double pullback_trough;
  double recovery_peak;
  double late_recovery;
  double giveback;
  double required_giveback;
  double seconds_since_peak;
};
// A decayed profit peak over the favourable moves `f` taken at `times` (at least 8).
std::optional<PeakDecay> _profit_peak_decay(const std::vector<double>& f, const std::vector<double>& times,
                                            double noise, double minimum_peak, double minimum_age,
                                            double giveback_fraction);

}  // namespace brightloom::detail
