#pragma once
// The feature snapshot: one symbol's market record (bar lists of six timeframes, quotes, symbol
// rules, optional external order flow) turned into `MarketFeatureSnapshot`, the deterministic
// evidence record every trading AI input carries and several local guards read. It measures
// volatility, levels, volume concentration, path efficiency and short-horizon pressure; it never
// decides a trade.
//
// Pure: no file, network or lock, nothing kept between calls, so any thread may call it. The only
// clock reading is the order-flow age fallback of the regime outlook, taken from `clock`.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// A JSON object whose keys come in the documented order: every non-bar key of the input, then
// regime_outlook, micro_regime, timeframes, micro_shock, short_term_pressure,
// fixed_horizon_history and, with M1 bars, consolidated_key_zones, short_horizon,
// martingale_micro_regime and forward_market_outlook.
using MarketFeatureSnapshot = Json;

// Builds the snapshot from the top-level bar lists `m1` .. `d1` of a market record (bars under any
// other key, such as an exchange market's nested `timeframes`, are not seen: that record yields
// the reduced form with empty features and unavailable regimes). External Delta of
// `external_time_aligned_order_flow` is merged into copies of the bars whose time matches
// exactly; the caller's record is never changed. Missing frames are left out. Throws TypeError
// when `market` is not an object and ValueError when a bar is not a record with numeric open,
// high, low and close; nothing partial is returned.
MarketFeatureSnapshot summarize_market(const Json& market, const Clock& clock = system_clock());
// The same for a snapshot read by the bridge client, without turning its bars into JSON (only the
// recent bars that the snapshot carries are rendered). Gives the same record as summarize_market
// of market.to_json().
MarketFeatureSnapshot summarize_market(const BrokerMarketSnapshot& market, const Clock& clock = system_clock());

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
