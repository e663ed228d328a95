#pragma once
// One bar as the market computations read it, and the range-versus-trend metrics of a bar window:
// shared by the feature snapshot (market_features.h) and the pressure blocks
// (short_term_pressure.h), which the snapshot builds on.
//
// Pure functions that never throw; safe from any thread.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// One bar as the feature computations read it: prices NaN when unreadable, volume 0 when missing,
// Delta merged from external order flow where it matched. `row` or `bar` points into the market
// record it was read from (for rendering it back) and is valid only while that record lives.
struct FeatureBar {
  static constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
  double time = kMissing;  // `time` as a number
  double open = kMissing;
  double high = kMissing;
  double low = kMissing;
  double close = kMissing;
  double volume = 0.0;
  bool has_delta = false;  // the bar carries a `delta` key (a null one included)
  double delta = 0.0;      // 0 when null or unreadable
  double delta_ratio = 0.0;  // 0 when missing, null or unreadable
  bool merged = false;     // Delta came from external order flow
  const Json* row = nullptr;
  const Bar* bar = nullptr;
};
using FeatureBars = std::vector<FeatureBar>;

// Lenient reading of a JSON row (never throws; a non-object gives all prices NaN). `row` of the
// result points at the given row.
FeatureBar feature_bar(const Json& row);

// `RegimeMetrics` of the last `count` bars (all when fewer): bars, close_path_efficiency,
// average_consecutive_range_overlap, close_direction_alternation_ratio,
// recent_range_expansion_ratio, close_location_in_window, ratios rounded to 4 decimals; an empty
// object with fewer than 6 bars.
Json regime_metrics(std::span<const FeatureBar> bars, std::size_t count);

}  // namespace brightloom
