/*
 * Turns loosely typed plan and state records into ready display strings. expected_decision either
 * returns a fixed panel outside the session or lets one of two fill functions write every
 * remaining field. Both read members through the small helpers at the top, which turn missing or
 * unusable values into placeholders instead of errors. The two hybrid functions at the end stand
 * apart from the panel and share no state with it.
 */
#include "brightloom/desktop/expected_decision.h"

#include <cmath>

#include <fmt/format.h>

namespace brightloom::display {
namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The first present, non-empty member, as written.
const Json* first_member(const Json& plan, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = loose::find_member(plan, key);
    // Null and blank strings fall through to the next key, but a numeric 0 counts as present: an
    // entry_price of 0 hides a filled entry.
    if (value && !value->is_null() && !(value->is_string() && loose::trim(value->get<std::string>()).empty())) {
      return value;
    }
  }
  return nullptr;
}

std::string shown(const Json* value) { return value ? loose::text(*value) : "-"; }

std::optional<double> finite(const Json* value) {
  if (!value) return std::nullopt;
  auto number = loose::number(*value);
  // NaN and infinity are rejected here, so callers can format the result and calculate with it
  // without checking again.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::string validity_text(const Json& next_at, const Clock& clock, std::string_view prefix, std::string_view none) {
  // A missing or non-numeric time reads as 0 and so takes the same path as no time at all.
  if (loose::finite_or(next_at, 0.0) == 0.0) return std::string(none);
  return std::string(prefix) + next_action_text(next_at, clock);
}

void fill_martingale(const ExpectedInputs& in, const Clock& clock, ExpectedPanel& panel) {
  const Json& decision = loose::member(in.martingale_state, "latest_decision");
  std::string action = loose::upper_text(loose::member(decision, "action"));
  // The engine's latest decision wins; the plan's action counts only when that decision has none.
  if (action.empty()) action = loose::upper_text(loose::member(in.plan, "action"));
  const std::string label = action == "ALLOW_EA" ? "震荡候选" : action == "SAFE_EXIT" ? "单边风险" : "观察确认";
  // The colour follows words inside the label, not the action. Rewording a label without changing
  // these tests would let it fall through to green.
  const std::string colour = contains(label, "观察") ? "#f1c66d" : contains(label, "单边") ? "#f87171" : "#4ade80";
  panel.direction = {"◆ 马丁环境：" + label, colour};
  auto confidence = finite(loose::find_member(decision, "confidence"));
  panel.confidence = confidence ? fmt::format("信心 {:.0f}%", *confidence) : "信心 -";
  std::string trend = "-";
  if (!in.martingale_state.is_null()) {
    // A state record without a usable probability shows 0%, while a null state keeps the dash.
    trend = fmt::format("{:.0f}%", loose::finite_or(loose::member(in.martingale_state, "large_trend_probability"), 0.0));
  }
  // PAUSE_EA and an unknown or empty action share one label above; only this card tells them
  // apart.
  const std::string advice = action == "ALLOW_EA"    ? "允许运行"
                             : action == "PAUSE_EA"  ? "暂停观察"
                             : action == "SAFE_EXIT" ? "安全退出"
                                                     : "等待分析";
  panel.cards = {label, trend, validity_text(in.next_analysis_at, clock, "", "等待复核"), advice};
  panel.validity = validity_text(in.next_analysis_at, clock, "失效/复核至 ", "失效/复核时间：待定");

  // Sources are tried in order: the separate forecast, the plan's own, then the last AI1 result.
  // An empty forecast does not stop the search.
  const Json* source = loose::truthy(in.forecast) ? &in.forecast : nullptr;
  if (!source) source = first_member(in.plan, {"remaining_day_forecast"});
  if (!source && loose::truthy(in.last_ai1)) source = &in.last_ai1;
  constexpr std::string_view kFallback = "当前等待AI1确认下一段走势";
  ColouredText line;
  if (source && source->is_object()) {
    // The forecast itself or an AI1 output holding it.
    line = day_forecast_text(source->contains("remaining_day_forecast") || source->contains("scenario_probabilities") ||
                                     source->contains("regime") || source->contains("remaining_day_direction")
                                 ? *source
                                 : Json{{"remaining_day_forecast", *source}});
  } else {
    line = {visible_cn_text(source ? *source : Json(), kFallback), "#f1c66d"};
  }
  panel.forecast = {"今日剩余走势：" + display_text_with_translation(line.text, "forecast", kFallback), line.colour};
}

void fill_trader(const ExpectedInputs& in, const Clock& clock, ExpectedPanel& panel) {
  const Json& plan = in.plan;
  std::string side = loose::upper_text(loose::member(plan, "side"));
  // The action stands in only for an empty side: PLAN_SHORT becomes SHORT, and anything but the
  // two plan actions becomes NEUTRAL. A non-empty side that is not recognised is shown in upper
  // case in the neutral colour.
  if (side.empty()) {
    const std::string action = loose::upper_text(loose::member(plan, "action"));
    side = action == "PLAN_LONG" ? "LONG" : action == "PLAN_SHORT" ? "SHORT" : "NEUTRAL";
  }
  if (side == "LONG") panel.direction = {"▲ 看涨 / 做多", "#4ade80"};
  else if (side == "SHORT") panel.direction = {"▼ 看跌 / 做空", "#f87171"};
  else if (side == "NEUTRAL") panel.direction = {"◆ 中性 / 等待", "#b8c7da"};
  else panel.direction = {side, "#b8c7da"};
  panel.confidence = "信心 " + shown(first_member(plan, {"confidence"})) + "%";

  const Json* entry = first_member(plan, {"entry_price", "entry"});
  const Json* take = first_member(plan, {"take_profit_price", "take_profit"});
  const Json* stop = first_member(plan, {"stop_price", "stop_loss"});
  const Json* given = nullptr;
  for (auto key : {"reward_risk", "reward_risk_ratio", "rr"}) {
    const Json* value = first_member(plan, {key});
    // A numeric 0 counts as not given, so reward_risk 0 with rr 2 yields "2.00 : 1". A string "0"
    // is still taken as given.
    if (value && !(value->is_number() && value->get<double>() == 0.0)) {
      given = value;
      break;
    }
  }
  std::string ratio = "-";
  // A plan may carry "-" as its ratio; that counts as missing and leads to the calculation below.
  if (given && loose::text(*given) != "-") {
    auto number = finite(given);
    ratio = number ? fmt::format("{:.2f} : 1", *number) : loose::text(*given);
  } else {
    auto e = finite(entry), t = finite(take), s = finite(stop);
    // Absolute distances make one formula serve both sides. Entry 100, take-profit 110 and stop 95
    // give 10 / 5, shown as "2.00 : 1". When entry equals stop the dash stays, which avoids a
    // division by zero.
    if (e && t && s && std::fabs(*e - *s) > 0) ratio = fmt::format("{:.2f} : 1", std::fabs(*t - *e) / std::fabs(*e - *s));
  }
  panel.cards = {shown(entry), shown(take), shown(stop), ratio};
  panel.validity = validity_text(in.next_analysis_at, clock, "有效至 ", "有效期：等待下一轮复核");

  Json source = loose::truthy(in.forecast) ? in.forecast : Json();
  if (source.is_null()) {
    // Unlike the martingale layout, this one falls back to the plan's reason when the plan has no
    // forecast.
    if (const Json* value = first_member(plan, {"remaining_day_forecast", "reason"})) source = *value;
  }
  std::string text = source.is_null() ? "尚无最新预计走势" : loose::text(source);
  text = display_text_with_translation(text, "forecast", "当前等待AI1/AI2确认下一段走势");
  // The colour is picked from the text after translation, so it matches the words the user sees.
  panel.forecast = {"今日剩余走势：" + text, trader_forecast_colour(text)};
}

}  // namespace

std::array<std::string, 4> expected_card_titles(bool martingale_layout) {
  if (martingale_layout) return {"行情状态", "单边风险", "失效时间", "运行建议"};
  return {"入场", "止盈", "止损", "盈亏比"};
}

std::string trader_forecast_colour(std::string_view text) {
  // Two-way phrases are tested first, so a text that also says 看涨 stays amber. Of the rest, rising
  // words go before falling ones: a text with both 上涨 and 下跌 turns green.
  if (contains(text, "先跌后涨") || contains(text, "先涨后跌")) return "#f1c66d";
  if (contains(text, "看涨") || contains(text, "上涨") || contains(text, "做多")) return "#4ade80";
  if (contains(text, "看跌") || contains(text, "下跌") || contains(text, "做空")) return "#fb7185";
  return "#b8c7da";
}

ExpectedPanel expected_decision(const ExpectedInputs& inputs, const Clock& clock) {
  ExpectedPanel panel;
  panel.martingale_layout = inputs.martingale;
  // Returns before any plan or forecast is read, so an old plan cannot appear while the session is
  // closed.
  if (inputs.outside_session) {
    panel.direction = {"◆ 时间过滤中", "#b8c7da"};
    panel.confidence = "-";
    panel.cards = {"-", "-", "-", "-"};
    panel.validity = "下一交易时段恢复分析";
    panel.forecast = {"今日剩余走势：当前处于设置的时间过滤区间，不调用AI", "#b8c7da"};
    return panel;
  }
  if (inputs.martingale) fill_martingale(inputs, clock, panel);
  else fill_trader(inputs, clock, panel);
  return panel;
}

double hybrid_owned_floating_profit(const std::optional<AccountState>& snapshot) {
  if (!snapshot) return 0.0;
  double sum = 0.0;
  auto add = [&sum](const Json& value) {
    if (value.is_null() || (value.is_string() && loose::trim(value.get<std::string>()).empty())) return;
    auto number = loose::number(value);
    // Unusable values are left out one by one, so a single NaN cannot spoil the sum. Long 12.5,
    // short -4 and a trader profit of 1.5 give 10.0.
    if (number && std::isfinite(*number)) sum += *number;
  };
  const Json& group = snapshot->martingale_ai;
  if (group.is_object() && (group.contains("hybrid_long_profit") || group.contains("hybrid_short_profit"))) {
    add(loose::member(group, "hybrid_long_profit"));
    add(loose::member(group, "hybrid_short_profit"));
  }
  add(loose::member(loose::member(snapshot->pure_ai, "hybrid"), "floating_profit"));
  return sum;
}

std::string hybrid_pending_entry_text(std::string_view label, std::int64_t plan_levels, const Json& submitted_plan) {
  const Json& total = loose::member(submitted_plan, "submitted_total");
  auto submitted = loose::integer(total, false);
  // Without an integer submitted_total nothing is reported as submitted: the text names only the
  // planned levels, or says it is waiting when there are none.
  if (!submitted_plan.is_object() || !submitted) {
    if (plan_levels > 0) return fmt::format("{} · AI计划 {}层结构挂单", label, plan_levels);
    return "等待AI给出结构挂单";
  }
  std::int64_t requested = plan_levels;
  const Json& by_side = loose::member(submitted_plan, "requested_levels_by_side");
  if (by_side.is_object()) {
    std::int64_t sum = 0;
    // Negative counts are raised to 0 before adding. Sides of 3 and 2 replace plan_levels with 5,
    // while a sum of 0 keeps plan_levels.
    for (const auto& [side, count] : by_side.items()) sum += std::max<std::int64_t>(0, loose::integer_or(count, 0));
    if (sum > 0) requested = sum;
  }
  std::string text = fmt::format("{} · 已向MT5提交 {} / AI计划 {}层结构挂单", label, std::max<std::int64_t>(0, *submitted), requested);
  if (loose::integer_or(loose::member(submitted_plan, "risk_trimmed_total"), 0) > 0) text += "（已按风险预算缩减）";
  return text;
}

}  // namespace brightloom::display
