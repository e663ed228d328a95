#pragma once
// Cadence of the hybrid engine and the fixed limits it hands the AIs and the plan checks: the due
// test, the scheduling rule with its clamps, the user's bounded hybrid controls, the regime minimum
// hold, the two ways AI2 asks for an earlier or later look (a wait time and a price alert), and the
// route stabiliser that keeps the strategy state from flapping between cycles.
//
// Everything is deterministic. Times are epoch seconds of the engine's injected clock, passed in by
// the caller. The free functions are pure apart from the bridge read of the price alert test, never
// throw on malformed settings or AI output, and are safe from any thread; the ones that change an
// engine state record expect the caller to hold the lock that guards it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_router.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

class Mt5Bridge;

// The user's hybrid limits as the engine bounds them; sent to the AIs as `hybrid_controls`.
struct HybridControls {
  std::string frequency = "medium";  // "low", "medium", "high" or "continuous"
  double base_volume = 0.01;         // 0.000001..1000
  std::int64_t max_pending_per_side = 5;             // 1..100
  std::int64_t minimum_pending_levels_per_side = 3;  // half of the maximum rounded up
  double frequency_quality_floor = 0.62;             // 0..1 of the frequency's policy
  bool allow_two_way_martingale = true;
  double single_side_profit_target = 5.0;  // 0.01..1000000

  // The seven fields in declaration order.
  Json to_json() const;
  bool operator==(const HybridControls&) const = default;
};

// True when the engine is enabled and `now` is at or after `next_analysis_at` (0 is always due).
bool is_analysis_due(const HybridEngineState& state, double now);

// Keeps the route's strategy state from flapping between cycles and holds martingale back right
// after one-way pressure; remembers the last route it gave out (the engine's route memory).
//
// A plain value with no lock of its own: the engine guards it with its own lock. The memory lives
// as long as the object and is never cleared, so the hold and the re-entry guard carry over
// between sessions of use.
class HybridRouteStabiliser {
 public:
  // Returns `route` stabilised (anything that is not an object counts as an empty route) and
  // remembers a copy of it. `strategy_state_since` is the runtime state's time of the last
  // state change, `start` the cycle's start time; `same_cycle` marks the second route of a cycle,
  // which may change state without a hold (the martingale re-entry guard still applies).
  HybridStrategyRoute stabilize(HybridStrategyRoute route, double strategy_state_since, double start,
                                bool same_cycle = false);

  // A copy of the last route given out; null before the first call.
  Json last_route() const { return last_route_; }
  bool has_route() const { return !last_route_.is_null(); }

 private:
  Json last_route_ = nullptr;
};

inline constexpr std::string_view HYBRID_REENTRY_GUARD_CONDITION =
    "单边压力刚解除，等待价格重叠/交替和Delta释放确认后才恢复马丁";
inline constexpr std::string_view HYBRID_STATE_HOLD_REVIEW = "切换前执行层仍会复核旧挂单、风险和订单归属";
// "策略状态保持期剩余{seconds}秒，保留受控候选并禁止重复提交"
std::string hybrid_state_hold_condition(std::int64_t seconds_left);

namespace detail {

// The controls from the settings, each value bounded; unreadable values take their defaults.
HybridControls _controls(const Config& config);

// The classifier's minimum regime hold: `hybrid_regime_min_hold_minutes` (15 when 0 or not a
// number) within 0..1440 minutes, in seconds.
double _regime_hold_seconds(const Config& config);

// The pause before the next cycle after one that classified `regime` (any case; empty for none):
// the frequency policy's interval, the transition wait setting for "TRANSITION" (60..86400 s), at
// most 60 s under the decision-service provider mode, never below 60 s; whole seconds.
std::int64_t _schedule_delay(const Config& config, std::string_view regime = {});
// Sets and returns `state.next_analysis_at` = `start` + the delay for `regime`.
double _schedule_next(HybridEngineState& state, const Config& config, std::string_view regime, double start);

// AI2's own wait: the first of `wait_minutes`, `review_minutes`, `next_review_minutes` that reads
// as a number above 0, within 1..1440 minutes; nothing when none does or `ai2` is not an object.
std::optional<double> _ai_wait_minutes(const Json& ai2);
// After the scheduling of a cycle: when the final AI2 answer's `execution` is "WAIT", the
// frequency is not "continuous" and the provider mode setting is not "qorv", AI2's wait (when
// given) replaces the schedule with `start` + the greater of 60 s and the wait. Returns whether it
// did; `state` is left alone otherwise.
bool _apply_ai_wait(HybridEngineState& state, const Config& config, const Json& ai2, double start);

// {price, direction} from an AI2 alert value, or null. From an object: `price`, else `level`, else
// `value` (the first that is present and neither empty nor 0), and `direction`, else `when`, else
// "EITHER"; any other value is itself the price with "EITHER". The price must read as a finite
// number above 0; the direction is upper-cased and cut to 12 characters.
Json _normalize_price_alert(const Json& value);
// The alert a WAIT answer leaves: its `price_alert`, or `review_at_price` when that is absent,
// normalised.
Json _price_alert_from_ai2(const Json& ai2);

// Whether the account's quote has reached a stored alert: "UP", "LONG", "ABOVE" at or above the
// price, "DOWN", "BELOW", "SHORT" at or below it, anything else within 0.02 % of it (at least
// 1e-9); each bound is inclusive up to a relative 1e-12 of binary rounding. The quote is the mid of bid and ask (each taken from the `martingale_ai` block when the
// symbol's is not above 0), else the side that is above 0. No alert or no quote gives false.
bool _price_alert_reached(const Json& alert, const AccountState& account);
// The same on a fresh bridge read; no bridge, a failed read or any other failure gives false.
bool _price_alert_reached(const Json& alert, Mt5Bridge* bridge);

}  // namespace detail
}  // namespace brightloom
