/*
 * Screens and adjusts a raw model plan before it becomes an order, and can build a market plan of
 * its own. Calibration edits the JSON plan in place, while the breakout check returns a refusal
 * text, empty when the plan may go on, and picks between a path that measures local price
 * structure and one that weighs the model's own evidence. The fallback prices a plan from live
 * quotes and volatility, and two small predicates decide whether a price alert is stale or hit. No
 * state is kept between calls, so results depend on the arguments alone.
 */
#include "brightloom/pure_ai/engine_plan_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "brightloom/base/decimal.h"
#include "brightloom/base/errors.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/trading/breakout_gate.h"
#include "brightloom/trading/trade_lifecycle.h"

namespace brightloom::pure_ai {
namespace {

// The calibration's reading: trailing "%" signs allowed, fractions scaled, held within 0..100.
std::optional<double> calibration_percent(const Json& value) {
  std::string text = loose::trim(loose::text(value));
  while (!text.empty() && text.back() == '%') text.pop_back();
  const auto number = loose::number(Json(loose::trim(text)));
  if (!number) return std::nullopt;
  // A NaN becomes 0 instead of unreadable: as a headline no positive component can undercut it,
  // and as a component it is skipped.
  if (std::isnan(*number)) return 0.0;
  return loose::percent_of(*number);
}

// The gate's reading; nullopt when the value is absent, empty, unreadable or not finite, which
// the callers that must not pass on missing evidence treat as a failure.
std::optional<double> gate_percent(const Json& value) {
  const auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return loose::percent(value, 0.0);
}

// For comparisons where missing evidence should count as no chance at all; the probability
// threshold it is held against is above 2, so a 0 is refused there.
double gate_percent_or_zero(const Json& value) { return gate_percent(value).value_or(0.0); }

std::optional<double> finite_number(const Json& value) {
  const auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<double> finite_price(const std::optional<Decimal>& price) {
  if (!price) return std::nullopt;
  const double value = decimal::to_double(*price);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

constexpr std::string_view kConfidenceRefusal = "总置信度低于设置门槛";

std::string confidence_gate_text(double gate) {
  return std::string(kConfidenceRefusal) + loose::general_text(gate) + "%";
}

// Equality with the gate passes. A missing confidence fails even when the gate is 0, which a plain
// comparison against a 0 default would let through.
bool confidence_fails(const Json& raw_plan, double gate) {
  const auto confidence = gate_percent(loose::member(raw_plan, "confidence"));
  return !confidence || *confidence < gate;
}

// The checks run from readable numbers to structure, room after cost, probability and last
// confidence, so the text returned names the first one that failed.
std::string qorv_breakout_rejection(const Json& raw_plan, const TradePlan& plan, const Json& guard, double gate) {
  const auto structure = finite_number(loose::member(guard, "structure"));
  const auto noise = finite_number(loose::member(guard, "noise"));
  const Json& cost_value = loose::member(guard, "cost_distance");
  // A null cost counts as 0, but one that is present and unreadable refuses the plan. Negative
  // costs are raised to 0 below so they cannot loosen the threshold.
  const auto cost_read = cost_value.is_null() ? std::optional<double>(0.0) : finite_number(cost_value);
  const auto entry = finite_price(plan.entry_price);
  const auto stop = finite_price(plan.stop_price);
  const auto target = finite_price(plan.take_profit_price);
  if (!structure || !noise || !cost_read || !entry || !stop || !target) return "Qorv本地突破结构无效";
  const double cost = std::max(0.0, *cost_read);

  const bool long_side = plan.side == "LONG";
  // The entry must clear the structure by the full noise buffer: with structure 100 and noise 0.5,
  // a long needs at least 100.5 and a short at most 99.5.
  const bool beyond = long_side ? *entry >= *structure + *noise : *entry <= *structure - *noise;
  const bool valid = loose::integer_or(loose::member(guard, "m1_bars"), 0) >= 6 &&
                     loose::integer_or(loose::member(guard, "m5_bars"), 0) >= 3 &&
                     loose::upper_text(loose::member(guard, "side")) == plan.side && *noise > 0 && beyond;
  if (!valid) return "Qorv触发位缺少有效M1/M5结构或噪声缓冲";

  const double risk = std::fabs(*entry - *stop);
  const double reward = std::fabs(*target - *entry);
  // Also guards the next division: past this line risk is positive and reward exceeds cost, so the
  // denominator is above 0 and the break-even share stays below 100%.
  if (risk <= 0 || reward <= cost) return "Qorv突破目标没有足够的成本后空间";
  // Break-even chance when a win earns reward minus cost and a loss takes risk plus cost, plus a
  // margin of 2 points. Risk 10, reward 20 and cost 1 give 11 / 30 = 36.67%, so 38.67 is required;
  // the text shows 38.7 but the comparison uses the unrounded value.
  const double required = (risk + cost) / (risk + reward) * 100.0 + 2.0;
  if (gate_percent_or_zero(loose::member(raw_plan, "estimated_target_before_stop_probability")) < required) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f", required);
    return std::string("Qorv预计先到止盈的机会不足以覆盖当前盈亏比和成本（需") + shown + "%）";
  }
  if (confidence_fails(raw_plan, gate)) return confidence_gate_text(gate);
  return {};
}

std::string model_breakout_rejection(const Json& raw_plan, bool scalp, double gate) {
  // Passing gate_percent in makes this path read percentages by the same rules as the local one,
  // with the same confidence wording.
  return breakout_evidence_rejection(raw_plan, scalp, gate,
                                     BreakoutEvidenceReading{&gate_percent, kConfidenceRefusal, "突破前压缩或蓄力未确认"});
}

}  // namespace

void calibrate_plan_confidence(Json& raw_plan) {
  if (!raw_plan.is_object() || loose::upper_text(loose::member(raw_plan, "action")) == "NO_TRADE") return;
  const auto headline = calibration_percent(loose::member(raw_plan, "confidence"));
  if (!headline) return;
  static constexpr std::array<const char*, 4> kComponents{
      "entry_thesis_confidence", "take_profit_reach_confidence", "stop_invalidation_resistance_confidence",
      "estimated_target_before_stop_probability"};
  std::optional<std::pair<const char*, double>> weakest;
  int components = 0;
  for (const char* key : kComponents) {
    const auto value = calibration_percent(loose::member(raw_plan, key));
    // Missing, unreadable and zero components are left out of the count, so an unfilled field
    // cannot drag the headline down to 0.
    if (!value || *value <= 0) continue;
    ++components;
    if (!weakest || *value < weakest->second) weakest = std::make_pair(key, *value);
  }
  // The count test comes first because weakest is empty when no component qualified. With headline
  // 80 and components 70, 65 and 90, the confidence becomes 65 and 80 is kept as the earlier
  // value.
  if (components < 2 || weakest->second >= *headline) return;
  raw_plan["confidence_before_calibration"] = loose::round_half_even(*headline, 2);
  raw_plan["confidence"] = loose::round_half_even(weakest->second, 2);
  raw_plan["confidence_calibration"] = Json{{"method", "weakest_critical_component"},
                                            {"limiting_component", weakest->first},
                                            {"limiting_value", loose::round_half_even(weakest->second, 2)}};
}

std::string breakout_rejection(const Json& raw_plan, const TradePlan& plan, const BreakoutGateInput& input) {
  if (plan.entry_type != "STOP_MARKET") return {};
  const double gate = std::clamp(input.stop_gate, 0.0, 100.0);
  const Json& guard = loose::member(raw_plan, "local_breakout_guard");
  // All conditions must hold for the local path; a plan with a missing or empty guard falls
  // through to the model path instead of being refused for it.
  const bool qorv_path = !input.hybrid && loose::text(loose::member(raw_plan, "_provider")) == "qorv" &&
                         loose::text(loose::member(raw_plan, "candidate_id")).starts_with("trader_breakout:") &&
                         guard.is_object() && !guard.empty();
  if (qorv_path) return qorv_breakout_rejection(raw_plan, plan, guard, gate);
  return model_breakout_rejection(raw_plan, input.profile_key == "scalp", gate);
}

std::optional<Json> mandatory_market_fallback(const Json& raw_plan, const FallbackInput& input) {
  std::string direction = forecast_direction(raw_plan);
  // The plan's own direction wins, and the latest AI1 forecast is consulted when the plan gives
  // neither LONG nor SHORT.
  if (direction != "LONG" && direction != "SHORT") direction = forecast_direction(input.latest_ai1);
  if (direction != "LONG" && direction != "SHORT") return std::nullopt;
  const Json& context = input.context;
  const Json* bid_value = loose::find_member(context, "bid");
  const Json* ask_value = loose::find_member(context, "ask");
  const Json* features = loose::find_member(context, "timeframe_features");
  if (!bid_value || !ask_value || !features) return std::nullopt;
  try {
    const bool scalp = input.profile_key == "scalp";
    const char* frame = scalp                          ? "m1"
                        : input.profile_key == "swing"    ? "m15"
                        : input.profile_key == "position" ? "h1"
                                                          : "m5";
    const Json& atr_value = loose::member(loose::member(*features, frame), "atr14");
    // A null ATR counts as 0, leaving the spread or the tick floor to set the distance, whereas an
    // unreadable one ends without a plan.
    const std::optional<Decimal> atr = atr_value.is_null() ? std::optional<Decimal>(0) : decimal::from_json(atr_value);
    const auto bid = decimal::from_json(*bid_value);
    const auto ask = decimal::from_json(*ask_value);
    if (!atr || !bid || !ask || !std::isfinite(input.tick_size)) return std::nullopt;
    // Taken as an absolute difference, so crossed quotes do not give a negative spread.
    const Decimal spread = *ask >= *bid ? Decimal(*ask - *bid) : Decimal(*bid - *ask);
    const Decimal tick = decimal::from_double(input.tick_size);
    // The largest of the three wins, which keeps the stop outside the spread and at least 12 ticks
    // away in quiet markets. For scalp with ATR 2.0, spread 0.3 and tick 0.01, the candidates are
    // 1.5, 0.3 and 0.12, so the base is 1.5.
    const Decimal base = std::max({Decimal(*atr * decimal::parse(scalp ? "0.75" : "1")), spread, Decimal(tick * 12)});
    if (base <= 0) return std::nullopt;
    Decimal reward_risk = 1;
    // Caught separately so that a bad reward/risk setting falls back to 1 instead of reaching the
    // outer handler and losing the whole plan.
    try {
      reward_risk = std::max(Decimal(1), normalize_reward_risk(input.minimum_reward_risk));
    } catch (const std::exception&) {
      reward_risk = 1;
    }
    const Decimal entry = input.decision_price;
    const bool long_side = direction == "LONG";
    // With entry 100, base 1.5 and reward/risk 2, a long gets stop 98.5 and target 103, a short
    // stop 101.5 and target 97.
    const Decimal stop = long_side ? Decimal(entry - base) : Decimal(entry + base);
    const Decimal target = long_side ? Decimal(entry + base * reward_risk) : Decimal(entry - base * reward_risk);
    const Json& confidence = loose::member(raw_plan, "confidence");
    // A component the plan lacks borrows the overall confidence, then 0 when that is null too.
    const auto own_or_confidence = [&](const char* key) {
      const Json& value = loose::member(raw_plan, key);
      return !value.is_null() ? value : !confidence.is_null() ? confidence : Json(0);
    };
    const Json& risk = loose::member(raw_plan, "recommended_risk_pct_total_balance");
    return Json{{"action", long_side ? "PLAN_LONG" : "PLAN_SHORT"},
                {"side", direction},
                {"entry_type", "MARKET"},
                {"entry_price", decimal::to_double(entry)},
                {"stop_price", decimal::to_double(stop)},
                {"take_profit_price", decimal::to_double(target)},
                {"confidence", confidence.is_null() ? Json(0) : confidence},
                {"entry_thesis_confidence", own_or_confidence("entry_thesis_confidence")},
                {"take_profit_reach_confidence", own_or_confidence("take_profit_reach_confidence")},
                {"recommended_risk_pct_total_balance", risk.is_null() ? Json(0) : risk},
                {"reason", "每次分析必下单兜底：沿用AI1当前第一方向，以实时波动生成受保护市价计划"},
                {"execution_mode", "DIRECT_MARKET_FALLBACK"}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool price_alert_expired(const Json& alert, double now) {
  if (!alert.is_object()) return true;
  return now >= loose::finite_or(loose::member(alert, "expires_at"), 0.0);
}

bool price_alert_line_reached(const Json& alert, double price) {
  const double line = loose::finite_or(loose::member(alert, "price"), 0.0);
  // Without the zero tests, an ABOVE alert with no line would fire at any positive price, and a
  // BELOW alert would fire when no quote is available.
  if (price == 0.0 || line == 0.0 || !std::isfinite(price)) return false;
  const std::string direction = loose::upper_text(loose::member(alert, "direction"));
  // Any other direction text matches neither side, so the alert does not fire.
  return (direction == "ABOVE" && price >= line) || (direction == "BELOW" && price <= line);
}

}  // namespace brightloom::pure_ai
