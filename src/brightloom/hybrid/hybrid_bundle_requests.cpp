// The two executor requests built from one plan of the bundle.

#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_bundle.h"
#include "brightloom/hybrid/hybrid_engine_ladder.h"
#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_engine_route_contract.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom::detail {
namespace {

namespace hf = hybrid_fields;

// Recorded as the source of both sides' targets, since neither is taken from the plan.
constexpr std::string_view kCollectiveTarget = "hybrid_configured_collective_target";

// The whole-number part of a minutes value within 1..10; 10 when it reads as nothing.
std::int64_t bounded_minutes(const Json& value) { return _whole_within(value, 10.0, 1, 10); }

std::string cut_text(const Json& value, std::size_t limit) { return cut_characters(loose::text(value), limit); }

// "BUY" and its kin read as LONG, "SELL" as SHORT, "DUAL" as BOTH.
std::string ladder_direction(std::string direction) {
  // Other text passes through unchanged, so an unknown word reaches _martingale_raw_plan, whose
  // check rejects it with ValueError.
  if (direction == "BUY" || direction == "BULLISH" || direction == "LONG_ONLY") return "LONG";
  if (direction == "SELL" || direction == "BEARISH" || direction == "SHORT_ONLY") return "SHORT";
  if (direction == "DUAL" || direction == "TWO_WAY" || direction == "BOTH_SIDES") return "BOTH";
  return direction;
}

// The configured levels per side of the controls, 1..100 (5 when unreadable).
std::int64_t configured_levels(const Json& controls) {
  const Json& value = loose::member(controls, "max_pending_per_side");
  // An absent setting gives 5; a present one is cut to whole levels and clamped, so 0 becomes 1
  // and 250 becomes 100.
  return _plan_value_present(value) ? _whole_within(value, 5.0, 1, 100) : 5;
}

// Takes the first of three lists that is an array: the plan object's entries, its pending_orders,
// then the plan's own pending_orders. An empty array also ends the search. Entries that are not
// objects, have no price or sit on a side the direction does not allow are dropped without an
// error, so the result may be empty.
Json pending_orders(const Json& plan, const Json& plan_object, const std::string& direction) {
  const Json* entries = &loose::member(plan_object, "entries");
  if (!entries->is_array()) entries = &loose::member(plan_object, "pending_orders");
  if (!entries->is_array()) entries = &loose::member(plan, "pending_orders");
  Json orders = Json::array();
  if (!entries->is_array()) return orders;
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    // An entry without a side inherits the plan's direction. Under BOTH that leaves the text BOTH,
    // which must still pass is_side.
    const std::string side = loose::upper_text(_plan_value(entry, {"side"}, direction));
    const bool allowed = direction == "BOTH" ? hf::is_side(side) : side == direction;
    const Json price = _level_price(entry);
    if (!allowed || price.is_null()) continue;
    orders.push_back(
        {{"side", side},
         {"entry_price", price},
         {"reason", cut_characters(loose::text_or(loose::member(entry, "reason"), "AI识别的结构反应位"), 300)}});
  }
  return orders;
}

// The route's breakout exclusion narrowed to what the ladder checks read.
Json exclusion_zone(const Json& classifier) {
  const Json& zone = hf::record_of(hf::record_of(classifier, "strategy_route"), "breakout_exclusion_zone");
  Json narrowed = Json::object();
  if (zone.empty()) return narrowed;
  for (const char* key : {"armed", "confirmed", "direction", "level", "lower", "upper", "accepted_at_route",
                          "expires_minutes", "reason"}) {
    // A key the route lacks stays absent instead of becoming null.
    if (zone.contains(key)) narrowed[key] = zone[key];
  }
  return narrowed;
}

// All keys are tried on the first object before the second is looked at, so the object outranks
// the spelling: a plan's invalidation_below beats the plan object's cancel_if_below. The fallback
// applies only when both give null.
Json first_present(const Json& first, const Json& second, std::initializer_list<std::string_view> keys,
                   const Json& fallback) {
  Json value = _plan_value(first, keys);
  if (value.is_null()) value = _plan_value(second, keys);
  return value.is_null() ? fallback : value;
}

}  // namespace

std::int64_t _whole_within(const Json& value, double fallback, std::int64_t low, std::int64_t high) {
  // The wide clamp comes before the cast because converting a double outside the integer's range
  // is undefined behaviour. The fraction is dropped towards zero and the bounds apply last: within
  // 1..10, 7.9 gives 7, while 0.4 gives 0 and then 1.
  const double number = std::clamp(loose::finite_or(value, fallback), -1e9, 1e9);
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::trunc(number)), low, high);
}

// Turns a trend plan into an executor request, throwing ValueError when the direction is no side
// or a price is missing. Direction and entry type are looked for in the plan and then in its body,
// prices in the body alone, and confidence, reason, expiry and cycle id in the plan alone.
Json _trader_raw_plan(const Json& plan) {
  const Json& body = _plan_body(plan);
  const std::string side = loose::upper_text(first_present(plan, body, {"direction"}, ""));
  if (!hf::is_side(side)) throw ValueError("趋势计划方向无效");
  // A plan that names no entry type counts as STOP, which is then spelled STOP_MARKET; other types
  // go through in upper case.
  std::string entry_type = loose::upper_text(first_present(plan, body, {"entry_type"}, "STOP"));
  if (entry_type == "STOP") entry_type = "STOP_MARKET";

  const Json entry = _plan_value(body, {"entry_price", "trigger_price", "entry"});
  const Json stop = _plan_value(body, {"stop_price", "stop_loss", "stop"});
  const Json target = _plan_value(body, {"take_profit_price", "take_profit", "target"});
  if (entry.is_null() || stop.is_null() || target.is_null()) throw ValueError("趋势计划缺少入场、止损或止盈");

  // The side has passed is_side by now, so anything but LONG maps to PLAN_SHORT. One entry value
  // fills both entry_price and trigger_price.
  return Json{{"action", side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT"},
              {"side", side},
              {"entry_type", entry_type},
              {"entry_price", entry},
              {"trigger_price", entry},
              {"stop_price", stop},
              {"take_profit_price", target},
              {"expires_minutes", bounded_minutes(_plan_value(plan, {"expires_minutes"}, 10))},
              {"confidence", _plan_value(plan, {"confidence"}, 0)},
              {"reason", loose::text_or(loose::member(plan, "reason"), "混合模式趋势计划")},
              {"size_factor", 1.0},
              {"cycle_id", cut_text(loose::member(plan, "cycle_id"), 64)},
              {"strategy_kind", _hybrid_strategy_kind(plan)},
              {"_provider", loose::lower(loose::text(loose::member(plan, "_provider")))}};
}

// The first three arguments are not read: the target depends on the setting alone and is the same
// for both sides. The pair holds the targets by side, then the policy that explains them.
std::pair<Json, Json> _hybrid_martingale_profit_targets(const Json& /*ai1*/, const Json& /*plan*/,
                                                        const Json& /*classifier*/, const Config& settings) {
  const Json configured = settings.get(keys::hybrid_martingale_single_side_profit_target.name);
  double reference = loose::finite_or(configured, 5.0);
  // Zero and negative settings fall back to 5.0 instead of being raised to the lower limit, which
  // serves small positive values: 0 gives 5.0, 0.004 gives 0.01.
  if (!(reference > 0.0)) reference = 5.0;
  reference = std::clamp(reference, 0.01, 1'000'000.0);
  const double target = loose::round_half_even(reference, 6);
  Json targets = {{"LONG", target}, {"SHORT", target}};
  Json policy = {{"reference_profit_target", reference},
                 {"target_source", kCollectiveTarget},
                 {"ai2_requested_targets_ignored_for_normal_tp", true},
                 {"sources", {{"LONG", kCollectiveTarget}, {"SHORT", kCollectiveTarget}}},
                 {"reason", "混合模式按用户设置计算每侧集体止盈；风险升高时仅由AI4临时收紧"}};
  return {std::move(targets), std::move(policy)};
}

// Turns a range plan into the ladder request. The plan supplies direction, orders and invalidation
// lines, the controls and the governor limit the levels, and the settings give the profit target.
// An unusable direction throws ValueError.
Json _martingale_raw_plan(const Json& plan, const Json& market, const Json& ai1, const Json& classifier,
                          const Json& controls, const Config& settings) {
  const Json& plan_object = _plan_object(plan);
  Json read = _plan_value(plan, {"direction"});
  if (read.is_null()) read = _plan_value(plan_object, {"direction"});
  if (read.is_null()) read = _plan_value(plan, {"side"});
  const std::string direction = ladder_direction(loose::upper_text(read));
  if (!hf::is_side(direction) && direction != "BOTH") throw ValueError("震荡计划方向无效");
  const std::string execution = normalize_hybrid_execution(loose::member(plan, "execution"));

  // Invalidation lines: AI2's own, else a buffer beyond the quote.
  const double bid = hf::number_of(market, "bid");
  const double ask = hf::number_of(market, "ask");
  const double atr = hf::number_of(hf::record_of(hf::record_of(market, "timeframe_features"), "m5"), "atr14");
  // The widest of three distances wins. With bid 100.00, ask 100.20 and an ATR of 1.5, they are
  // 3.0, 2.0 and 0.01, so the lines fall at 97.00 and 103.20. The 0.01 keeps the lines off the
  // quote when both ATR and spread are zero.
  const double buffer = std::max({2.0 * atr, 10.0 * std::fabs(ask - bid), 0.01});
  const Json lower = first_present(plan, plan_object, {"cancel_if_below", "invalidation_below"}, bid - buffer);
  const Json upper = first_present(plan, plan_object, {"cancel_if_above", "invalidation_above"}, ask + buffer);

  // The governor's caps bind whatever the basket stop; the basket stop only lowers the minimum
  // partial ladder to one level, since the executor trims levels beyond the stop.
  const Json& governor = hf::record_of(plan, "martingale_risk_governor");
  const std::int64_t configured = configured_levels(controls);
  const Json& effective = loose::member(governor, "effective_max_levels");
  const std::int64_t governed = _plan_value_present(effective) ? loose::integer_or(effective, configured) : configured;
  // The governor can lower the configured number but not raise it, and one level is kept:
  // configured 8 with governed 3 gives 3, with 20 gives 8, with 0 gives 1.
  const std::int64_t max_pending = std::max<std::int64_t>(1, std::min(configured, governed));
  const bool total_stop = settings.get(keys::hybrid_martingale_total_stop_enabled);
  const Json& governor_caps = loose::member(governor, "max_levels_by_side");
  // A missing or empty cap table means the configured number on each side.
  const Json side_caps = governor_caps.is_object() && !governor_caps.empty()
                             ? governor_caps
                             : Json{{"LONG", configured}, {"SHORT", configured}};
  const Json minimums =
      total_stop ? Json{{"LONG", 1}, {"SHORT", 1}} : Json(hf::record_of(governor, "minimum_levels_by_side"));
  const Json& risk_cap = loose::member(governor, "risk_cap_pct");

  Json continuation = Json::array();
  // The plan object's list is preferred to the plan's own; with neither, the array stays empty.
  if (const Json* own = loose::find_member(plan_object, "continuation_orders"))
    continuation = *own;
  else if (const Json* answer = loose::find_member(plan, "continuation_orders"))
    continuation = *answer;

  auto [targets, policy] = _hybrid_martingale_profit_targets(ai1, plan, classifier, settings);
  const Json* adjustment = loose::find_member(plan, "martingale_risk_adjustment");

  // Each invalidation line goes out under two names filled from one value, so the two cannot
  // differ. direction_mode follows the normalized execution, not the direction: a BOTH plan is
  // two_way only when its execution is MARTINGALE_TWO_WAY.
  return Json{{"action", "ALLOW_EA"},
              {"direction", direction},
              {"direction_mode", execution == "MARTINGALE_TWO_WAY" ? "two_way" : "one_way"},
              {"max_pending_per_side", max_pending},
              {"start_volume", _plan_value(controls, {"base_volume"}, _hybrid_execution_volume(settings))},
              {"duration_minutes", bounded_minutes(_plan_value(plan, {"expires_minutes", "duration_minutes"}, 10))},
              {"pending_expiry_minutes", bounded_minutes(_plan_value(plan, {"pending_expiry_minutes"}, 10))},
              {"confidence", _plan_value(plan, {"confidence"}, 0)},
              {"pending_orders", pending_orders(plan, plan_object, direction)},
              {"continuation_orders", std::move(continuation)},
              {"planned_levels_per_side", first_present(plan, plan_object, {"planned_levels_per_side"}, 0)},
              {"layer_count_reason", cut_text(first_present(plan, plan_object, {"layer_count_reason"}, ""), 500)},
              {"expected_path", first_present(plan, plan_object, {"expected_path"}, "价格在结构区间内双向轮动")},
              {"cancel_if_below", lower},
              {"invalidation_below", lower},
              {"cancel_if_above", upper},
              {"invalidation_above", upper},
              {"reason", loose::text_or(loose::member(plan, "reason"), "混合模式识别为震荡")},
              {"size_factor", _martingale_adjusted_size_factor(plan)},
              {"martingale_risk_adjustment", adjustment ? *adjustment : Json(nullptr)},
              {"martingale_risk_governor", governor},
              {"_hybrid_side_level_caps", side_caps},
              {"_hybrid_minimum_levels_by_side", minimums},
              {"_hybrid_side_size_factors", hf::record_of(governor, "size_factors_by_side")},
              {"_hybrid_risk_cap_pct", risk_cap},
              {"_hybrid_profit_targets", std::move(targets)},
              {"hybrid_profit_target_policy", std::move(policy)},
              {"breakout_exclusion_zone", exclusion_zone(classifier)}};
}

}  // namespace brightloom::detail
