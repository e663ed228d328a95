#pragma once
// The deterministic regime classifier of hybrid mode: one market snapshot becomes a
// `HybridRegimeClassification` (regime, confidence, probabilities, scores, short-term risk evidence,
// range-edge breakout context, data quality, spread context, evidence, reason and the route of this
// classification). Quote and clock failures force "EXTREME_RISK" with full confidence; missing
// higher-timeframe data lowers confidence instead of reading as a trend.
//
// Pure and re-entrant: no AI, broker, order or file, nothing kept between calls; the clock is read
// only when no time is given. Malformed input never throws: a feature build that fails falls back to
// the raw snapshot and unreadable fields take their defaults.

#include <optional>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// A JSON object with the fields regime, confidence, probabilities, trend_score, range_score,
// one_way_risk, micro_shock, short_term_pressure, martingale_guard, range_edge_breakout,
// data_quality, hard_data_blockers, spread_context, state_held, evidence, reason, as_of_utc and
// strategy_route, in this order.
using HybridRegimeClassification = Json;
// eligible, at_edge, direction, delta_confirmed, level, delta_ratio, price_structure_confirmed,
// prebreak_ready, price_impulse, direction_source, reason and, at an edge, distance_atr.
using RangeEdgeBreakout = Json;

// A clock whose wall time is always the one it was given (epoch seconds), its monotonic time the
// steady clock's: the summary's outlook reads the clock for its order-flow age, and gets the
// classification time from this.
class HybridFixedClock final : public Clock {
 public:
  explicit HybridFixedClock(double epoch_seconds);
  WallTime now() const override { return wall_; }
  SteadyTime monotonic() const override;

 private:
  WallTime wall_;
};

struct HybridClassifyOptions {
  // {regime, regime_since (epoch seconds)} of the regime in force, or null/empty for none.
  Json previous = nullptr;
  // The classification time in epoch seconds; the clock's time when absent or not finite.
  std::optional<double> now;
  // How long a RANGE or TREND stays before it may switch straight to the other; negative is 0.
  double minimum_hold_seconds = 900.0;
  // Read only when `now` is absent; the process clock when null.
  const Clock* clock = nullptr;
  // Whether the classification carries its own strategy_route (the route of the summary with five
  // levels). A caller that puts its own route there at once leaves it out: the key is then absent.
  bool route = true;
};

// `snapshot` is a raw market record (bar lists under "m1" .. "d1", quote and age fields, optionally
// `external_time_aligned_order_flow`) or an already built MarketFeatureSnapshot (a `timeframes`
// record and no bar list); anything else counts as an empty record.
HybridRegimeClassification classify_hybrid_regime(const Json& snapshot, const HybridClassifyOptions& options = {});
// The same on a snapshot read by the bridge client (external order flow in its fields).
HybridRegimeClassification classify_hybrid_regime(const BrokerMarketSnapshot& snapshot,
                                                  const HybridClassifyOptions& options = {});
// The same when the snapshot's feature snapshot is already built (`summary`, summarize_market of
// `snapshot` on any clock): only its regime outlook, the one part that reads the clock, is taken
// again at the classification time.
HybridRegimeClassification classify_hybrid_regime(const BrokerMarketSnapshot& snapshot, Json summary,
                                                  const HybridClassifyOptions& options = {});

// The same on a feature snapshot that a clock reading `summary_time` built (summarize_market of
// `snapshot` on such a clock): read in place, not copied. Its regime outlook is taken again only
// when the classification time is another, for the classification alone: `summary` is left as it
// was, also when this throws.
HybridRegimeClassification classify_hybrid_regime(const BrokerMarketSnapshot& snapshot, Json& summary,
                                                  double summary_time, const HybridClassifyOptions& options = {});

// The range-edge breakout context of a feature snapshot (the edge frame is M5 when present, else M1).
RangeEdgeBreakout range_edge_breakout(const Json& summary);

// The ISO-8601 UTC text of an epoch time with "+00:00", microseconds shown only when non-zero.
std::string hybrid_utc_iso_text(double epoch_seconds);

}  // namespace brightloom
