#include <algorithm>
#include <cmath>

#include "brightloom/pure_ai/engine_analysis.h"

namespace brightloom::pure_ai {

std::string ai1_knowledge_query(std::string_view base_asset, std::string_view profile_name) {
  return std::string(base_asset) + " " + std::string(profile_name) +
         " 行情演化 结构 流动性 订单流 显著区 delta 趋势延续 回撤 震荡 突破 假突破 反转";
}

std::string ai2_knowledge_query(std::string_view symbol, std::string_view profile_key, const Json& ai1,
                                std::string_view concepts) {
  // The regime, forecast and scenario parts are copied from the AI1 answer as whole JSON values,
  // so nested objects stay nested in the query text.
  const Json query{{"symbol", symbol},
                   {"profile", profile_key},
                   {"ai1_summary", loose::member(ai1, "summary")},
                   {"regime", loose::member(ai1, "regime")},
                   {"forecast", loose::member(ai1, "remaining_day_forecast")},
                   {"bullish", loose::member(ai1, "bullish_scenario")},
                   {"bearish", loose::member(ai1, "bearish_scenario")},
                   {"concepts", concepts}};
  return loose::dump_spaced(query);
}

Decimal analysis_risk_budget(const Json& balance, const Json& max_risk_pct) {
  const auto amount = loose::number(balance);
  const auto pct = loose::number(max_risk_pct);
  // The double readings serve as a screen for missing, unreadable, NaN or infinite input; the
  // arithmetic below uses exact decimals read from the same JSON.
  if (!amount || !pct || !std::isfinite(*amount) || !std::isfinite(*pct)) return 0;
  const auto exact_balance = decimal::from_json(balance);
  const auto exact_pct = decimal::from_json(max_risk_pct);
  if (!exact_balance || !exact_pct) return 0;
  // The percent is held to 0..50 before use: balance 10000 with 2 gives 200, with 80 it is cut to
  // 50 and gives 5000, with -1 it gives 0.
  const Decimal bounded = std::min(Decimal(50), std::max(Decimal(0), *exact_pct));
  const Decimal budget = *exact_balance * bounded / 100;
  // With the percent already bounded, a negative result can come only from a negative balance,
  // which leaves no budget.
  return budget > 0 ? budget : Decimal(0);
}

std::string pending_guard_distance_timeframe(std::string_view profile_key) {
  if (profile_key == "scalp") return "M1";
  if (profile_key == "swing") return "M15";
  if (profile_key == "position") return "H1";
  return "M5";
}

Json analysis_constraints(const ConstraintInputs& input) {
  Json out = Json::object();
  if (input.user_settings.is_object()) {
    // User keys go in first, so a user setting that shares a name with a fixed key below is
    // overwritten by the fixed value.
    for (const auto& [key, value] : input.user_settings.items()) out[key] = value;
  }
  const Json& profile = input.profile;
  const std::string key = loose::text(loose::member(profile, "key"));
  const Json& min_review = loose::member(profile, "min_no_trade_review_minutes");
  const double budget = decimal::to_double(input.budget);
  out["fee_policy"] = MT5_FEE_POLICY;
  out["timeframe_profile"] = input.decision_profile;
  out["timeframe_weights"] = loose::member(profile, "timeframe_weights");
  out["minimum_entry_quality"] = loose::member(profile, "minimum_entry_quality");
  out["price_horizon_instruction"] = loose::member(profile, "price_horizon_instruction");
  out["maximum_holding_minutes"] = loose::member(profile, "max_holding_minutes");
  out["minimum_pending_minutes"] = 1;
  out["maximum_pending_minutes"] = loose::member(profile, "max_pending_minutes");
  out["maximum_wait_minutes"] = loose::member(profile, "max_wait_minutes");
  // Null becomes 1 minute; another value, 0 included, passes through unchanged.
  out["minimum_no_trade_review_minutes"] = min_review.is_null() ? Json(1) : min_review;
  out["maximum_no_trade_review_minutes"] = loose::member(profile, "max_no_trade_review_minutes");
  // The guard floor leaves as formatted text here and as a double under stop_constraints.
  out["pending_guard_minimum_boundary_distance"] = decimal::format(input.guard_floor);
  out["pending_guard_distance_timeframe"] = pending_guard_distance_timeframe(key);
  out["pending_guard_rule"] = PENDING_GUARD_RULE;
  // The same budget is written three times: amount, max_loss_at_stop and maximum_loss_amount
  // below. They must stay equal, or the AI reads conflicting limits.
  out["execution_risk_budget"] = Json{{"amount", budget},
                                      {"currency", input.currency},
                                      {"scope", "whole_idea"},
                                      {"includes_all_layers", true},
                                      {"includes_spread_slippage", true},
                                      {"max_loss_at_stop", budget}};
  out["stop_constraints"] = Json{{"maximum_loss_amount", budget},
                                 {"minimum_broker_distance", decimal::to_double(input.guard_floor)},
                                 {"reference_volume", input.reference_volume},
                                 {"instruction", STOP_CONSTRAINTS_INSTRUCTION}};
  return out;
}

std::optional<Json> neutral_preview(const Json& raw_plan, const Json& context, const Decimal& decision_price,
                                    std::string_view profile_key, const Json& symbol_rules) {
  try {
    // Same profile mapping as pending_guard_distance_timeframe, in the lower-case keys of
    // timeframe_features; a change to one belongs in both.
    const char* frame = profile_key == "scalp"      ? "m1"
                        : profile_key == "swing"    ? "m15"
                        : profile_key == "position" ? "h1"
                                                    : "m5";
    const Json& atr_value = loose::member(loose::member(loose::member(context, "timeframe_features"), frame), "atr14");
    // A null ATR counts as 0 and leaves the base to the spread or the ticks, while a value that is
    // present but unreadable ends the preview below.
    const auto atr = atr_value.is_null() ? std::optional<Decimal>(0) : decimal::from_json(atr_value);
    const auto bid = decimal::from_json(loose::member(context, "bid"));
    const auto ask = decimal::from_json(loose::member(context, "ask"));
    const Json& tick_value = loose::member(symbol_rules, "tick_size");
    const auto tick = decimal::from_json(tick_value.is_null() ? loose::member(symbol_rules, "point") : tick_value);
    if (!atr || !bid || !ask || !tick) return std::nullopt;
    const Decimal spread = *ask >= *bid ? Decimal(*ask - *bid) : Decimal(*bid - *ask);
    // With ATR 1.5, spread 0.3 and tick 0.01 the candidates are 1.5, 0.3 and 0.12, so the base is
    // 1.5; a decision price of 2000 then gives a stop of 1998.5 and a target of 2001.5.
    const Decimal base = std::max({*atr, spread, Decimal(*tick * 12)});
    if (base <= 0) return std::nullopt;
    // Starting from the raw plan keeps its other fields; those set below replace whatever the AI
    // answered.
    Json preview = raw_plan.is_object() ? raw_plan : Json::object();
    const Json& confidence = loose::member(raw_plan, "confidence");
    preview["action"] = "NO_TRADE";
    preview["side"] = "NEUTRAL";
    preview["entry_type"] = "PREVIEW";
    preview["entry_price"] = decimal::format(decision_price);
    preview["stop_price"] = decimal::format(decision_price - base);
    preview["take_profit_price"] = decimal::format(decision_price + base);
    preview["confidence"] = confidence.is_null() ? Json(0) : confidence;
    preview["_preview_only"] = true;
    preview["reason"] = "只看分析预览：本轮未形成方向，价格仅作中性参考，不会下单";
    return preview;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace brightloom::pure_ai
