#pragma once
// Evidence about the held two-step position: structure around the price, post-entry M1 closes,
// the deterministic rule-close reasons, the hold-back of an early close the decision service wants,
// and the profit progress (best favourable excursion and when it came) with the stalled-profit exits.
//
// `owned` is the account snapshot's TwoStepActivity, `plan` the position plan record the caller
// keeps and writes. Position and plan stamps are broker-clock epoch seconds; bar and quote times
// are UTC (broker clock = UTC + offset). Pure apart from the plan record _profit_progress updates;
// never throws on bad data. Safe to call from any thread on records the caller does not share.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::two_step {

// A position counts as a fast winner when its first profit came within 90 s of opening; such a
// winner that stops making progress is taken off sooner.
inline constexpr double EARLY_PROFIT_STALL_SECONDS = 60.0;
inline constexpr double NORMAL_PROFIT_STALL_SECONDS = 150.0;

// The position evidence record sent as `position_risk`: age_minutes, risk_weight, support,
// resistance, approach_distance, target_beyond_barrier, near_barrier, breakout_accepted,
// adverse_m1_closes, post_entry_m1_count, post_entry_m1_closes, entry_structure_failed,
// rule_close_reason, then the M5 market structure and the M1 range reversal keys.
using TwoStepPositionEvidence = Json;

struct TwoStepProfitProgress {
  double earned_distance = 0.0;
  double peak_favorable_distance = 0.0;
  double peak_seen_at = 0.0;     // broker clock
  double first_profit_at = 0.0;  // broker clock
  double quote_time = 0.0;       // broker clock

  Json to_json() const;
};

struct ProfitProgressUpdate {
  std::optional<TwoStepProfitProgress> progress;  // none: nothing to measure
  bool changed = false;                           // the plan record was updated
};

namespace detail {

// The closed M1 bars (of the last 12) that opened at or after the position and have fully closed.
BarSeries _post_entry_m1_bars(const Json& owned, const BrokerMarketSnapshot& market);

TwoStepPositionEvidence _position_evidence(const Json& owned, const BrokerMarketSnapshot& market);

// True when a CLOSE the decision service wants must be held back because price shows no exit fact.
// `plan` may be null.
bool _defer_early_model_close(std::string_view choice, const Json& evidence, const Json& owned,
                              const BrokerMarketSnapshot& market, const Json& plan);

// Brings the plan's progress stamps to the snapshot's broker offset and records a new peak or first
// profit; `now` stamps `progress_recorded_at` when anything changed.
ProfitProgressUpdate _profit_progress(Json& plan, const Json& owned, const BrokerMarketSnapshot& market,
                                      Clock::WallTime now);

// "profit_peak_retraced", "profit_stalled_after_peak", or "" when the winner may run.
std::string _profit_stall_reason(const std::optional<TwoStepProfitProgress>& progress, const Json& evidence,
                                 const BrokerMarketSnapshot& market, const Json& plan);

}  // namespace detail
}  // namespace brightloom::two_step
