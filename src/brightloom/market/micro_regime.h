#pragma once
// The micro regime: the shape of the short M1 range that formed before the last two completed bars
// and what those two bars did against it (accepted break, sweep and reclaim, spike, edge test,
// micro trend, rotation). Evidence only: it never decides a trade and is never a forecast.
//
// Also the small bar helpers the regime records share (usable-bar test, median, close-path
// efficiency). Everything here is pure, never throws on market data and may be called from any
// thread.

#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// ---- Shared bar helpers --------------------------------------------------------------------------

struct BarPrices {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

// The four prices of a usable bar: all finite, low > 0, low <= min(open, close) and
// high >= max(open, close). nullopt otherwise.
std::optional<BarPrices> usable_bar(const Bar& bar);

// The middle value, or the mean of the two middle values for an even count; 0 for no values.
double median_of(std::vector<double> values);

// abs(last - first) / sum of abs(step changes) of a run of closes; 0 when that sum is 0 or there
// are fewer than two closes.
double path_efficiency(const std::vector<double>& closes);

// ---- Micro regime --------------------------------------------------------------------------------

// The record stored under `micro_regime`. Not assessed (quality INSUFFICIENT, STALE, NOISY or
// CONFLICT): shape and event UNKNOWN, direction NONE, and nothing else. Assessed: quality "OK"
// with every field; boundary values are rounded to 8 decimals, efficiency to 3, width/spread to
// 2 and the centre shift to 5 (ties to even).
struct MicroRegime {
  std::string shape = "UNKNOWN";        // NARROW, RISING_ROTATION, FALLING_ROTATION, ROTATION
  std::string shape_direction = "NONE";  // drift of the range centre: LONG, SHORT, NONE
  std::string event = "UNKNOWN";        // ACCEPTED_BREAK, SWEEP_RECLAIM, SPIKE_UNKNOWN, EDGE_TEST,
                                        // MICRO_TREND_IN_RANGE, ROTATION
  std::string direction = "NONE";       // the side the event points to
  std::string quality = "INSUFFICIENT";
  bool forecast_is_calibrated = false;  // always false

  struct Boundary {
    double lower = 0.0;
    double upper = 0.0;
    double buffer = 0.0;
  } boundary;
  struct Evidence {
    double m1_efficiency = 0.0;
    double width_to_spread = 0.0;
    double center_shift = 0.0;
  } evidence;

  bool assessed() const { return quality == "OK"; }

  // Assessed: shape, shape_direction, event, direction, quality, forecast_is_calibrated,
  // boundary {lower, upper, buffer}, evidence {m1_efficiency, width_to_spread, center_shift}.
  // Not assessed: shape, event, direction, quality, forecast_is_calibrated.
  Json to_json() const;
};

// Classifies the 16 completed M1 bars before the forming one, against the live quote (bid, ask,
// quote_age_seconds, latest_bar_age_seconds of the snapshot). The forming bar is never read.
// Never throws: unusable input gives the not-assessed form naming why.
MicroRegime assess_micro_regime(const BrokerMarketSnapshot& market);

}  // namespace brightloom
