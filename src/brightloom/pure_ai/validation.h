#pragma once
// The deterministic rules between an AI plan and an order: plan parsing and entry layers, the
// direction locks against AI1's first leg, the user's confidence and reward/risk gates, the
// symbol-adaptive distance floors, the pending guard and the AI4 action checks.
//
// Every function is stateless and reads only its arguments; any thread may call them. Refusals are
// PlanValidationError with the user-facing text; a value that cannot be read as a number where a
// number is needed (a confidence word, an unreadable AI4 price) is a ValueError that callers treat
// like a refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom::pure_ai {

// The persisted band of one unfilled order: {expected_path {summary, stages, required_confirmations,
// failure_signals, pre_entry_confirmation_state}, cancel_if_below, cancel_if_above (decimal text),
// lower_reason, upper_reason, boundary_adjusted_for_noise, minimum_boundary_distance}.
using PendingGuard = Json;
// {boundary "BELOW"/"ABOVE", threshold, current_price (texts), reason}.
using PendingGuardTrigger = Json;
// {favorable_progress_to_take_profit_pct, is_profitable, near_take_profit,
// remaining_distance_to_take_profit, adverse_progress_to_stop_pct, near_structural_stop, usage}.
using TargetProgress = Json;

// ---- Number readers ----------------------------------------------------------------------------

// Probability reading of AI answers: null, absent, empty text or zero is 0; a number or numeric
// text within 0..1 is a fraction (times 100); the result is held within 0..100. Throws ValueError
// for a value that is not a finite number.
double probability(const Json& value);

namespace detail {
// The value read as a real number and truncated toward zero, `fallback` when unreadable or not
// finite, then clamped to minimum..maximum.
std::int64_t _bounded_int(const Json& value, std::int64_t fallback, std::int64_t minimum, std::int64_t maximum);
// The sizing confidence of a raw plan: 0.4 x fallback + 0.6 x the mean quality, times the penalty
// factor max(0.35, 1 - mean penalty / 140), held within 0..100; unreadable keys are skipped.
double _composite_sizing_confidence(const Json& raw_plan, double fallback);
}  // namespace detail

// ---- Parsing and layers ------------------------------------------------------------------------

// The plan of an AI answer against the caller's reference price. Refuses bad entry types, prices
// that are missing or not finite, the wrong order of prices, reward/risk below 0.5, and (unless
// `allow_filled_entry`) a LIMIT or STOP_MARKET entry that the price has already reached.
TradePlan parse_trade_plan(const RawTradePlan& raw_plan, const Decimal& current_price, bool allow_filled_entry = false);

// One to five same-direction layers, the first being a copy of the plan; extra layers must be
// deeper LIMIT entries with stronger confidence. Several layers share the farthest stop and split
// the recommended risk equally. Refuses the whole idea on any bad extra entry.
std::vector<TradePlan> build_trade_layers(const TradePlan& plan, const Decimal& current_price, bool enabled,
                                          const Json& maximum_positions, const Decimal& minimum_entry_spacing = 0);

// In the "short" profile: for the first 300 s a plan may not oppose AI1's first leg.
void enforce_short_first_leg(const Json& ai1, const TradePlan& plan, double elapsed_seconds = 0);
// In "swing" and "position": a plan against AI1's first leg needs a fully confirmed
// `countertrend_reversal` with confidence 78 (swing) or 82 (position).
void enforce_profile_direction_consistency(const Json& ai1, const Json& raw_plan, const TradePlan& plan,
                                           std::string_view profile);

// ---- Gates and floors --------------------------------------------------------------------------

struct ProfileThresholds {
  double market = 0.0;
  double pending = 0.0;
  double stop = 0.0;
};

// The three confidence gates actually applied, each held within 0..100. Each gate is read alone: a
// null, non-numeric or non-finite gate takes its setting's default (market 70, pending 50, stop
// 55), so a bad value never opens the gates. A stop gate not given is the pending gate. Neither
// the profile nor the decision-service flag changes the result.
ProfileThresholds effective_profile_thresholds(std::string_view profile, const Json& market_gate,
                                               const Json& pending_gate,
                                               const std::optional<Json>& stop_gate = std::nullopt,
                                               bool qorv_trader = false);

struct ExecutionThresholds {
  double market_min_confidence = 0.0;
  double pending_min_confidence = 0.0;
  Json minimum_reward_risk = 1.0;
  double maker_fee_pct = 0.0;  // percent of notional: 0.02 means 0.02 %
  double taker_fee_pct = 0.0;
  std::optional<double> stop_min_confidence;  // absent: the pending gate
  double profile_min_confidence = 0.0;
};

// The fee-adjusted reward/risk of `plan`, or a refusal when its confidence is below the gate of its
// entry type (or was not given at all) or the ratio is below the user's minimum. Throws ValueError
// for a gate or fee that is not finite.
Decimal validate_execution_thresholds(const TradePlan& plan, const ExecutionThresholds& thresholds);

// The user's minimum reward/risk: the value when it reads as a finite decimal within 0.5..10,
// else `fallback`.
Decimal normalize_reward_risk(const Json& value, const Decimal& fallback = 1);

struct DistanceFloors {
  Decimal stop_floor = 0;
  Decimal target_floor = 0;
  std::string frame;  // "m1", "m5", "m15" or "h1": where the ATR was found
};

// Minimum stop and target distances of a symbol and profile from the market record
// (`timeframe_features`.<frame>.`atr14`; one-minute bars under `timeframes`.`m1`, else `m1`), the
// spread, the caller's minimum distance and the round-trip fees in percent. Never throws.
DistanceFloors adaptive_distance_floors(const Json& market, std::string_view profile, const Decimal& entry_price,
                                        const Decimal& spread, const Decimal& minimum_distance,
                                        double entry_fee_pct = 0.0, double exit_fee_pct = 0.0);

// ---- Pending guard -----------------------------------------------------------------------------

// The smallest band distance that ordinary spread and volatility noise cannot reach.
Decimal pending_guard_noise_floor(const Json& market, std::string_view profile);

// The `PendingGuard` of a raw plan (plain JSON, since it is persisted): the expected path and the
// invalidation band, optionally widened to `minimum_boundary_distance`. Refuses with English texts.
PendingGuard normalize_pending_guard(const RawTradePlan& raw_plan, const Decimal& current_price,
                                     const Decimal& entry_price, const Decimal& minimum_boundary_distance = 0,
                                     bool repair_boundary_noise = false);

// {boundary, threshold, current_price, reason} once the price is at or beyond a band line; nothing
// for no guard or unreadable boundaries.
std::optional<PendingGuardTrigger> pending_guard_trigger(const PendingGuard& guard, const Decimal& current_price);

// Whether an AI4 pending review's cancel request is strong enough. Throws ValueError only for a
// cancel request whose confidence is not a number.
bool pending_ai4_requests_cancel(const Json& review, double minimum_confidence = 75.0);

// ---- AI4 position answers ----------------------------------------------------------------------

// The AI4 position answer as the engine may execute it: unsupported closes and target moves become
// holds, stops only tighten, targets stay beyond the mark. Refuses unknown actions and bad stop or
// target moves; throws ValueError for an unreadable new price or confidence.
Json validate_ai4(const Json& answer, std::string_view side, const Decimal& entry, const Decimal& mark,
                  const Decimal& current_stop, const Decimal& current_take_profit);

// `TargetProgress` of a position: progress toward the target and toward the stop in percent.
TargetProgress position_target_progress(std::string_view side, const Decimal& entry, const Decimal& mark,
                              const Decimal& take_profit, const std::optional<Decimal>& stop = std::nullopt);

// Minutes to the next AI4 review, shortened as the position nears its target or stop.
std::int64_t cap_position_review_minutes(const Json& requested_minutes, const Json& progress,
                                         std::int64_t profile_cap_minutes);
// The review time to use: now when the scheduled review lies further ahead than progress allows.
double expedite_position_review_at(double scheduled_at, const Json& progress, double now);

}  // namespace brightloom::pure_ai
