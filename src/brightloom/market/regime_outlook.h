#pragma once
// The regime outlook: which of four paths the market is on over the next 5 to 30 minutes (a trend
// that continues, a trend stalling into a range, a range building towards a breakout, a range that
// continues), judged from completed M1 and M5 bars and the live quote, with the range it measured,
// the breakout test and whether fresh external order flow agrees. Evidence, not a permit and not a
// calibrated probability. The forming bar never defines a boundary or confirms a breakout.
//
// Pure apart from one clock reading (the order-flow age when the flow carries only its
// `generated_at`); never throws on market data; callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// The record stored under `regime_outlook`. The unavailable form (quality INSUFFICIENT) and the
// stale form (quality STALE) have no range and no breakout; the full form has both, and its
// quality is "OK" unless its state is UNKNOWN (then INSUFFICIENT).
struct RegimeOutlook {
  struct Range {
    double lower = 0.0;                     // 8 decimals
    double upper = 0.0;                     // 8 decimals
    std::optional<double> width_to_spread;  // 2 decimals; none (null) when the spread is 0
    double location = 0.0;                  // (mid - lower) / width, 3 decimals
    std::string shape;                      // NARROW, FULL, HALF_UPPER, HALF_LOWER, UNCONFIRMED
  };
  struct Breakout {
    std::optional<double> level;  // boundary on the move's side, 8 decimals; none when direction NONE
    double buffer = 0.0;          // 8 decimals
    bool accepted = false;
    double m1_efficiency = 0.0;    // 3 decimals
    double m5_efficiency = 0.0;    // 3 decimals
    double range_expansion = 0.0;  // 3 decimals
    std::string flow_confirmation;  // ALIGNED, MIXED, INSUFFICIENT, STALE, UNAVAILABLE
  };
  static constexpr std::array<int, 3> kHorizonsMinutes = {5, 15, 30};

  std::string state = "UNKNOWN";  // TREND_CONTINUES, TREND_TO_RANGE_WATCH, RANGE_TO_TREND_WATCH, RANGE_CONTINUES
  std::string current = "UNKNOWN";  // TREND, RANGE
  std::string direction = "NONE";   // LONG, SHORT
  std::string quality = "INSUFFICIENT";
  bool forecast_is_calibrated = false;  // always false
  std::string reason;                   // Chinese text
  std::optional<Range> range;
  std::optional<Breakout> breakout;

  // state, current, direction, quality, horizons_minutes, forecast_is_calibrated, reason, then
  // range {lower, upper, width_to_spread, location, shape} and breakout {level, buffer, accepted,
  // m1_efficiency, m5_efficiency, range_expansion, flow_confirmation} when present.
  Json to_json() const;
};

// Judges the market's completed M1 and M5 bars against its quote; the order-flow confirmation
// reads the market's own `external_time_aligned_order_flow` field.
RegimeOutlook assess_regime_outlook(const BrokerMarketSnapshot& market, const Clock& clock = system_clock());

// The same with an explicit order-flow record (a pure_ai::TimeAlignedOrderFlow, which is JSON),
// used instead of the market's own even when it is empty or not an object.
RegimeOutlook assess_regime_outlook(const BrokerMarketSnapshot& market, const Json& external_flow,
                                    const Clock& clock = system_clock());

// How fresh external order flow agrees with `direction` ("LONG", "SHORT" or anything else for
// none) at the last closed M1 bar opened at `last_closed_m1_time`: UNAVAILABLE, STALE,
// INSUFFICIENT, ALIGNED or MIXED. The clock is read only for a flow that carries `generated_at`
// but no `cache_age_seconds`.
std::string flow_confirmation(const Json& flow, const std::string& direction, std::int64_t last_closed_m1_time,
                              const Clock& clock = system_clock());

}  // namespace brightloom
