#include "brightloom/pure_ai/validation.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/utf8_text.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trade_lifecycle.h"

namespace brightloom::pure_ai {
namespace {

using decimal::format;

bool blank(const Json& value) { return value.is_null() || (value.is_string() && loose::trim(loose::text(value)).empty()); }

using loose::upper_text;

std::optional<Decimal> decimal_of(const Json& value) { return decimal::from_json(value); }

// A decimal such as "1e999" or "1e-999" reads fine but reaches the terminal as infinity or zero.
bool sendable(const Decimal& price) { return is_sendable_price(decimal::to_double(price)); }

Decimal abs_of(const Decimal& value) { return value < 0 ? Decimal(-value) : value; }

Decimal max_of(std::initializer_list<Decimal> values) { return std::max(values); }

Decimal fee_fraction(double pct) {
  if (!std::isfinite(pct)) throw ValueError("fee percentage is not a finite number");
  return decimal::divide(decimal::from_double(std::clamp(pct, 0.0, 5.0)), 100);
}

double clamp_gate(double gate) {
  if (!std::isfinite(gate)) throw ValueError("confidence gate is not a finite number");
  return std::clamp(gate, 0.0, 100.0);
}

// The profile's own timeframe and the faster ones below it, slowest first.
std::vector<std::string> frames_from(std::string_view profile) {
  if (profile == "scalp") return {"m1"};
  if (profile == "swing") return {"m15", "m5", "m1"};
  if (profile == "position") return {"h1", "m15", "m5", "m1"};
  return {"m5", "m1"};
}

Decimal atr_of(const Json& market, std::string_view frame) {
  const auto atr = decimal_of(loose::member(loose::member(loose::member(market, "timeframe_features"), frame), "atr14"));
  return atr && *atr > 0 ? *atr : Decimal(0);
}

// Text lists of the expected path: one text is a one-element list; a list keeps its non-empty
// trimmed elements.
Json text_list(const Json& value, std::size_t limit) {
  Json out = Json::array();
  if (value.is_string()) {
    const std::string text = loose::trim(value.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(text);
  } else if (value.is_array()) {
    for (const auto& item : value) {
      const std::string text = loose::trim(loose::text(item));
      if (!text.empty()) out.push_back(text);
    }
  }
  while (out.size() > limit) out.erase(out.size() - 1);
  return out;
}

bool confirmed_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  const std::string text = loose::lower(loose::trim(loose::text(value)));
  return text == "1" || text == "yes" || text == "true" || text == "是" || text == "已确认";
}

std::size_t evidence_count(const Json& answer) {
  const Json& evidence = loose::member(answer, "evidence");
  if (!evidence.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(evidence.begin(), evidence.end(), [](const Json& item) {
    return !loose::trim(loose::text(item)).empty();
  }));
}

double one_decimal_percent(const Decimal& fraction) {
  return decimal::to_double(decimal::round_half_even(fraction * 100, 1));
}

Decimal clamp_decimal(const Decimal& value, const Decimal& low, const Decimal& high) {
  return std::min(std::max(value, low), high);
}

Json hold_of(const Json& answer, double confidence, std::string_view prefix) {
  Json hold = answer.is_object() ? answer : Json::object();
  hold["action"] = "HOLD";
  hold["confidence"] = confidence;
  hold["reason"] = std::string(prefix) + loose::text(loose::member(answer, "reason"));
  return hold;
}

Decimal required_decimal(const Json& value, std::string_view name) {
  auto parsed = decimal_of(value);
  if (!parsed) throw ValueError(std::string(name) + " is not a valid decimal number");
  return *parsed;
}

double gate_default(std::string_view key) {
  const ConfigField* field = find_config_field(key);
  return field ? loose::number_or(field->default_value, 0.0) : 0.0;
}

double read_gate(const Json& value, std::string_view key) {
  auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return gate_default(key);
  return std::clamp(*number, 0.0, 100.0);
}

constexpr const char* kLayerPriceKeys[] = {"entry_price", "stop_price", "take_profit_price"};

}  // namespace

// ---- Number readers ----------------------------------------------------------------------------

double probability(const Json& value) {
  if (blank(value)) return 0.0;
  auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) throw ValueError("probability is not a finite number: " + loose::text(value));
  return loose::percent(*number, 0.0);
}

namespace detail {

std::int64_t _bounded_int(const Json& value, std::int64_t fallback, std::int64_t minimum, std::int64_t maximum) {
  std::int64_t result = fallback;
  if (auto number = loose::number(value); number && std::isfinite(*number)) {
    const double truncated = std::trunc(*number);
    if (truncated >= 9.2e18) {
      result = maximum;
    } else if (truncated <= -9.2e18) {
      result = minimum;
    } else {
      result = static_cast<std::int64_t>(truncated);
    }
  }
  return std::clamp(result, minimum, maximum);
}

double _composite_sizing_confidence(const Json& raw_plan, double fallback) {
  auto mean_of = [&](std::initializer_list<std::string_view> keys) -> std::optional<double> {
    double sum = 0.0;
    int count = 0;
    for (auto key : keys) {
      const Json& value = loose::member(raw_plan, key);
      if (blank(value)) continue;
      try {
        sum += probability(value);
        ++count;
      } catch (const ValueError&) {
      }
    }
    if (count == 0) return std::nullopt;
    return sum / count;
  };
  double result = fallback;
  if (auto quality = mean_of({"directional_thesis_quality", "entry_location_quality", "execution_confirmation_quality",
                              "target_reachability", "stop_invalidation_quality", "regime_alignment"})) {
    result = 0.4 * fallback + 0.6 * *quality;
  }
  if (auto penalty = mean_of({"countertrend_risk", "latency_staleness"})) {
    result *= std::max(0.35, 1.0 - *penalty / 140.0);
  }
  return std::clamp(result, 0.0, 100.0);
}

}  // namespace detail

// ---- Parsing and layers ------------------------------------------------------------------------

TradePlan parse_trade_plan(const Json& raw, const Decimal& current, bool allow_filled_entry) {
  std::string action = upper_text(loose::member(raw, "action"));
  if (action == "PLAN" || action == "ENTRY" || action == "TRADE") {
    const std::string side = upper_text(loose::member(raw, "side"));
    action = side == "LONG" ? "PLAN_LONG" : side == "SHORT" ? "PLAN_SHORT" : "NO_TRADE";
  }
  if (action != "PLAN_LONG" && action != "PLAN_SHORT") action = "NO_TRADE";

  TradePlan plan;
  plan.action = action;
  plan.reason = loose::text(loose::member(raw, "reason"));
  const Json& raw_confidence = loose::member(raw, "confidence");
  plan.confidence_given = !blank(raw_confidence);

  if (action == "NO_TRADE") {
    const Json& alert = loose::member(raw, "price_alert");
    std::string direction = upper_text(loose::member(alert, "direction"));
    if (direction != "ABOVE" && direction != "BELOW") direction.clear();
    const Json& alert_price = loose::member(alert, "price");
    if (!direction.empty() && !blank(alert_price)) {
      auto price = decimal_of(alert_price);
      if (!price) throw PlanValidationError("价格提醒字段不是有效数字");
      const bool reached = direction == "ABOVE" ? *price <= current : *price >= current;
      if (!reached) {
        plan.alert_price = *price;
        plan.alert_direction = direction;
      }
    }
    plan.expires_minutes = detail::_bounded_int(loose::member(raw, "wait_minutes"), 10, 1, 1440);
    plan.confidence = probability(raw_confidence);
    plan.sizing_confidence = 0.0;
    plan.alert_reason = loose::text(loose::member(alert, "reason"));
    return plan;
  }

  const bool is_long = action == "PLAN_LONG";
  plan.side = is_long ? "LONG" : "SHORT";
  const Json& raw_type = loose::member(raw, "entry_type");
  plan.entry_type = blank(raw_type) ? "LIMIT" : upper_text(raw_type);
  if (plan.entry_type != "LIMIT" && plan.entry_type != "MARKET" && plan.entry_type != "STOP_MARKET") {
    throw PlanValidationError("invalid entry type");
  }

  std::optional<Decimal> entry;
  if (plan.entry_type == "STOP_MARKET") {
    plan.trigger_price = decimal_of(loose::member(raw, "trigger_price"));
    entry = plan.trigger_price;
  } else if (plan.entry_type == "MARKET") {
    entry = current;
  } else {
    entry = decimal_of(loose::member(raw, "entry_price"));
  }
  const auto stop = decimal_of(loose::member(raw, "stop_price"));
  const auto take = decimal_of(loose::member(raw, "take_profit_price"));
  if (!entry || !stop || !take || !sendable(*entry) || !sendable(*stop) || !sendable(*take)) {
    throw PlanValidationError(std::string(kInvalidPriceText));
  }
  plan.entry_price = entry;
  plan.stop_price = stop;
  plan.take_profit_price = take;

  if (is_long && !(*stop < *entry && *entry < *take)) throw PlanValidationError("long requires stop < entry < take profit");
  if (!is_long && !(*take < *entry && *entry < *stop)) throw PlanValidationError("short requires take profit < entry < stop");

  const Decimal risk = abs_of(*entry - *stop);
  const Decimal reward = abs_of(*take - *entry);
  if (risk <= 0 || decimal::divide(reward, risk) < Decimal("0.5")) throw PlanValidationError("reward/risk must be at least 0.5");

  if (!allow_filled_entry) {
    if (plan.entry_type == "STOP_MARKET") {
      if (is_long && !(*entry > current)) throw PlanValidationError("long STOP_MARKET trigger must be above current price");
      if (!is_long && !(*entry < current)) throw PlanValidationError("short STOP_MARKET trigger must be below current price");
    } else if (plan.entry_type == "LIMIT") {
      if (is_long && !(*entry < current)) throw PlanValidationError("long maker LIMIT entry must be below current price");
      if (!is_long && !(*entry > current)) throw PlanValidationError("short maker LIMIT entry must be above current price");
    }
  }

  const Json& extras = loose::member(raw, "additional_entries");
  if (extras.is_array()) {
    for (std::size_t i = 0; i < std::min<std::size_t>(extras.size(), 5); ++i) {
      const Json& item = extras[i];
      if (!item.is_object()) continue;
      const std::string type = upper_text(loose::member(item, "entry_type"));
      if (type != "LIMIT" && type != "MARKET" && type != "STOP_MARKET") continue;
      if (blank(loose::member(item, "stop_price")) || blank(loose::member(item, "take_profit_price"))) continue;
      Json kept{{"entry_type", type}};
      for (const char* key : {"entry_price", "trigger_price", "stop_price", "take_profit_price", "thesis", "confirmation"}) {
        const Json& value = loose::member(item, key);
        if (!blank(value)) kept[key] = loose::text(value);
      }
      kept["confidence"] = std::clamp(loose::finite_or(loose::member(item, "confidence"), 0.0), 0.0, 100.0);
      plan.additional_entries.push_back(std::move(kept));
    }
  }

  plan.confidence = probability(raw_confidence);
  plan.sizing_confidence = detail::_composite_sizing_confidence(raw, plan.confidence);

  const Json& raw_risk = loose::member(raw, "recommended_risk_pct_total_balance");
  if (!blank(raw_risk)) {
    auto recommended = decimal_of(raw_risk);
    if (!recommended) throw PlanValidationError("推荐风险比例字段不是有效数字");
    plan.recommended_risk_pct = *recommended;
  }
  plan.expires_minutes = detail::_bounded_int(loose::member(raw, "expires_minutes"), 10, 1, 1440);
  plan.expected_holding_minutes = detail::_bounded_int(loose::member(raw, "expected_holding_minutes"), 30, 5, 4320);
  return plan;
}

std::vector<TradePlan> build_trade_layers(const TradePlan& plan, const Decimal& /*current_price*/, bool enabled,
                                          const Json& maximum_positions, const Decimal& minimum_entry_spacing) {
  const std::int64_t maximum = detail::_bounded_int(maximum_positions, 1, 1, 5);
  TradePlan first = plan;
  first.additional_entries = Json::array();
  if (!enabled || maximum == 1 || plan.additional_entries.empty()) return {first};
  if (plan.entry_type != "LIMIT") {
    throw PlanValidationError("多仓位计划只允许多个同方向Limit结构入场；市价或突破单不得复制暴露");
  }

  const bool is_long = plan.side == "LONG";
  const Decimal spacing = std::max(Decimal(0), minimum_entry_spacing);
  Decimal previous = plan.entry_price.value_or(Decimal(0));
  std::vector<TradePlan> layers{first};
  const std::size_t extras = std::min<std::size_t>(plan.additional_entries.size(), static_cast<std::size_t>(maximum - 1));
  for (std::size_t i = 0; i < extras; ++i) {
    const Json& item = plan.additional_entries[i];
    if (upper_text(loose::member(item, "entry_type")) != "LIMIT") {
      throw PlanValidationError("附加入场层必须是Limit，不能用第二个市价或突破单替代结构确认");
    }
    const auto entry = decimal_of(loose::member(item, "entry_price"));
    const auto stop = decimal_of(loose::member(item, "stop_price"));
    const auto take = decimal_of(loose::member(item, "take_profit_price"));
    if (!entry || !stop || !take) {
      const bool non_finite = std::any_of(std::begin(kLayerPriceKeys), std::end(kLayerPriceKeys), [&](const char* key) {
        const Json& value = loose::member(item, key);
        const auto number = value.is_boolean() ? std::nullopt : loose::number(value);
        return number && !std::isfinite(*number);
      });
      if (non_finite) throw PlanValidationError("附加入场层价格必须为有限正数");
      throw PlanValidationError("附加入场层缺少有效的入场、止损或止盈价格");
    }
    if (!sendable(*entry) || !sendable(*stop) || !sendable(*take)) throw PlanValidationError("附加入场层价格必须为有限正数");
    if (is_long) {
      if (!(*stop < *entry && *entry < *take)) throw PlanValidationError("多单附加层必须满足止损 < 入场 < 止盈");
      if (!(*entry < previous)) throw PlanValidationError("多单附加层必须按更深支撑从近到远排列");
    } else {
      if (!(*take < *entry && *entry < *stop)) throw PlanValidationError("空单附加层必须满足止盈 < 入场 < 止损");
      if (!(*entry > previous)) throw PlanValidationError("空单附加层必须按更高阻力从近到远排列");
    }
    const double confidence = probability(loose::member(item, "confidence"));
    const double required = std::max(70.0, plan.confidence + 5.0);
    if (confidence < required) {
      throw PlanValidationError(fmt::format("附加入场层置信度必须至少{:.1f}%，并明显高于第一层", required));
    }
    const Decimal distance = abs_of(*entry - previous);
    if (spacing > 0 && distance < spacing) {
      throw PlanValidationError("附加入场层与上一层距离" + format(distance, 4) + "小于品种自适应间距" + format(spacing, 4) +
                                "，无法有效拉低均价");
    }
    TradePlan layer;
    layer.action = plan.action;
    layer.side = plan.side;
    layer.entry_type = "LIMIT";
    layer.entry_price = entry;
    layer.stop_price = stop;
    layer.take_profit_price = take;
    layer.confidence = confidence;
    layer.confidence_given = true;
    layer.expires_minutes = plan.expires_minutes;
    layer.sizing_confidence = plan.sizing_confidence;
    layer.recommended_risk_pct = plan.recommended_risk_pct;
    layer.expected_holding_minutes = plan.expected_holding_minutes;
    const std::string thesis = loose::text(loose::member(item, "thesis"));
    const std::string confirmation = loose::text(loose::member(item, "confirmation"));
    layer.reason = !thesis.empty() ? thesis : !confirmation.empty() ? confirmation : plan.reason;
    layers.push_back(std::move(layer));
    previous = *entry;
  }

  if (layers.size() > 1) {
    Decimal shared = layers.front().stop_price.value_or(Decimal(0));
    for (const auto& layer : layers) {
      const Decimal stop = layer.stop_price.value_or(shared);
      shared = is_long ? std::min(shared, stop) : std::max(shared, stop);
    }
    for (auto& layer : layers) layer.stop_price = shared;
  }
  const Decimal total = std::max(Decimal(0), plan.recommended_risk_pct);
  const Decimal share = total > 0 ? decimal::divide(total, static_cast<long long>(layers.size())) : Decimal(0);
  for (auto& layer : layers) layer.recommended_risk_pct = share;
  return layers;
}

void enforce_short_first_leg(const Json& ai1, const TradePlan& plan, double elapsed_seconds) {
  if (!plan.is_trade() || elapsed_seconds >= 300) return;
  const std::string expected = forecast_direction(ai1);
  if ((expected == "LONG" || expected == "SHORT") && expected != plan.side) {
    throw PlanValidationError("中短线前5分钟方向锁定为" + expected + "，当前计划" + plan.side + "与AI1第一段走势冲突");
  }
}

void enforce_profile_direction_consistency(const Json& ai1, const Json& raw_plan, const TradePlan& plan,
                                           std::string_view profile) {
  if (!plan.is_trade() || (profile != "swing" && profile != "position")) return;
  const std::string expected = forecast_direction(ai1);
  if ((expected != "LONG" && expected != "SHORT") || expected == plan.side) return;
  const Json& reversal = loose::member(raw_plan, "countertrend_reversal");
  bool confirmed = true;
  for (const char* key : {"confirmed", "structure_break_confirmed", "retest_or_reclaim_confirmed",
                          "fresh_price_action_or_order_flow_confirmation"}) {
    const Json& flag = loose::member(reversal, key);
    confirmed = confirmed && flag.is_boolean() && flag.get<bool>();
  }
  const double confidence = loose::finite_or(loose::member(reversal, "confidence"), 0.0);
  const double required = profile == "swing" ? 78.0 : 82.0;
  if (confirmed && confidence >= required) return;
  throw PlanValidationError(std::string(profile) + "计划方向" + plan.side + "与AI1第一段" + expected +
                            "相反，且尚无已发生的结构破坏、回测/收复和新鲜价格行为或订单流确认");
}

// ---- Gates and floors --------------------------------------------------------------------------

ProfileThresholds effective_profile_thresholds(std::string_view /*profile*/, const Json& market_gate,
                                               const Json& pending_gate, const std::optional<Json>& stop_gate,
                                               bool /*qorv_trader*/) {
  ProfileThresholds gates;
  gates.market = read_gate(market_gate, keys::pure_ai_market_min_confidence.name);
  gates.pending = read_gate(pending_gate, keys::pure_ai_pending_min_confidence.name);
  gates.stop = stop_gate ? read_gate(*stop_gate, keys::pure_ai_stop_min_confidence.name) : gates.pending;
  return gates;
}

Decimal validate_execution_thresholds(const TradePlan& plan, const ExecutionThresholds& thresholds) {
  const double market = clamp_gate(thresholds.market_min_confidence);
  const double pending = clamp_gate(thresholds.pending_min_confidence);
  const double stop = thresholds.stop_min_confidence ? clamp_gate(*thresholds.stop_min_confidence) : pending;
  double gate = pending;
  std::string kind = "限价挂单";
  if (plan.entry_type == "MARKET") {
    gate = market;
    kind = "市价";
  } else if (plan.entry_type == "STOP_MARKET") {
    gate = stop;
    kind = "突破Stop挂单";
  }
  gate = std::max(gate, clamp_gate(thresholds.profile_min_confidence));
  if (!plan.confidence_given) {
    throw PlanValidationError(fmt::format("{}入场置信度缺失，未达到设置门槛{:.1f}%", kind, gate));
  }
  if (plan.confidence < gate) {
    throw PlanValidationError(fmt::format("{}入场置信度{:.1f}%低于设置门槛{:.1f}%", kind, plan.confidence, gate));
  }

  const Decimal minimum = normalize_reward_risk(thresholds.minimum_reward_risk);
  const Decimal maker = fee_fraction(thresholds.maker_fee_pct);
  const Decimal taker = fee_fraction(thresholds.taker_fee_pct);
  if (!plan.entry_price || !plan.stop_price || !plan.take_profit_price) {
    throw PlanValidationError(std::string(kInvalidPriceText));
  }
  const Decimal& entry = *plan.entry_price;
  const Decimal& stop_price = *plan.stop_price;
  const Decimal& take = *plan.take_profit_price;
  const Decimal entry_fee = plan.entry_type == "LIMIT" ? maker : taker;
  const Decimal reward = abs_of(take - entry) - abs_of(entry) * entry_fee - abs_of(take) * taker;
  const Decimal risk = abs_of(entry - stop_price) + abs_of(entry) * entry_fee + abs_of(stop_price) * taker;
  const Decimal ratio = reward > 0 && risk > 0 ? decimal::divide(reward, risk) : Decimal(0);
  if (ratio < minimum) {
    throw PlanValidationError("扣除手续费后的盈亏比" + format(ratio, 3) + "低于设置值" + format(minimum, 3));
  }
  return ratio;
}

Decimal normalize_reward_risk(const Json& value, const Decimal& fallback) {
  auto parsed = decimal_of(value);
  if (!parsed || *parsed < Decimal("0.5") || *parsed > 10) return fallback;
  return *parsed;
}

DistanceFloors adaptive_distance_floors(const Json& market, std::string_view profile, const Decimal& entry_price,
                                        const Decimal& spread, const Decimal& minimum_distance, double entry_fee_pct,
                                        double exit_fee_pct) {
  const auto frames = frames_from(profile);
  DistanceFloors floors;
  floors.frame = frames.front();
  Decimal atr = 0;
  for (const auto& frame : frames) {
    atr = atr_of(market, frame);
    if (atr > 0) {
      floors.frame = frame;
      break;
    }
  }

  const Json& nested = loose::member(loose::member(market, "timeframes"), "m1");
  const Json& bars = nested.is_array() && !nested.empty() ? nested : loose::member(market, "m1");
  Decimal range_sum = 0;
  int ranges = 0;
  if (bars.is_array()) {
    const std::size_t start = bars.size() > 5 ? bars.size() - 5 : 0;
    for (std::size_t i = start; i < bars.size(); ++i) {
      const auto high = decimal_of(loose::member(bars[i], "high"));
      const auto low = decimal_of(loose::member(bars[i], "low"));
      if (!high || !low) continue;
      const Decimal range = abs_of(*high - *low);
      if (range == 0) continue;
      range_sum += range;
      ++ranges;
    }
  }
  const Decimal average = ranges > 0 ? decimal::divide(range_sum, ranges) : Decimal(0);
  const Decimal atr_fallback = ranges == 0 ? decimal::divide(atr, 10) : Decimal(0);
  const Decimal base = max_of({minimum_distance, spread, average * Decimal("0.6666666667"), atr_fallback});
  floors.stop_floor = std::max(Decimal(base * (profile == "scalp" ? Decimal("1.75") : Decimal(2))),
                               Decimal(spread * Decimal("1.25")));
  Decimal round_trip = 0;
  try {
    round_trip = abs_of(entry_price) * (fee_fraction(entry_fee_pct) + fee_fraction(exit_fee_pct));
  } catch (const ValueError&) {
    round_trip = 0;
  }
  floors.target_floor = std::max(Decimal(base * 2), Decimal(round_trip * 3));
  return floors;
}

// ---- Pending guard -----------------------------------------------------------------------------

Decimal pending_guard_noise_floor(const Json& market, std::string_view profile) {
  const auto bid = decimal_of(loose::member(market, "bid"));
  const auto ask = decimal_of(loose::member(market, "ask"));
  const Decimal spread = bid && ask ? abs_of(*ask - *bid) : Decimal(0);
  const Decimal atr = atr_of(market, frames_from(profile).front());
  const Json& rules = loose::member(market, "symbol_rules");
  Decimal tick = 0;
  for (const Json* value : {&loose::member(rules, "tick_size"), &loose::member(rules, "point"),
                            &loose::member(market, "tick_size")}) {
    if (auto parsed = decimal_of(*value); parsed && *parsed > 0) {
      tick = *parsed;
      break;
    }
  }
  const Decimal mid = bid && ask ? decimal::divide(*bid + *ask, 2) : Decimal(0);
  return max_of({Decimal(0), spread, atr * Decimal("0.05"), tick * 8, abs_of(mid) * Decimal("0.000001")});
}

Json normalize_pending_guard(const Json& raw_plan, const Decimal& current, const Decimal& entry,
                             const Decimal& minimum_boundary_distance, bool repair_boundary_noise) {
  Json path = loose::member(raw_plan, "pending_expected_path");
  if (path.is_string()) {
    const std::string text = path.get<std::string>();
    path = Json{{"summary", text}, {"stages", Json::array({text})}};
  }
  if (!path.is_object()) throw PlanValidationError("pending order requires pending_expected_path");
  const std::string summary = loose::trim(loose::text(loose::member(path, "summary")));
  const Json stages = text_list(loose::member(path, "stages"), 6);
  if (summary.empty() || stages.empty()) throw PlanValidationError("pending_expected_path requires summary and stages");

  std::string state;
  for (const Json* value : {&loose::member(raw_plan, "pre_entry_confirmation_state"),
                            &loose::member(raw_plan, "entry_confirmation_state"),
                            &loose::member(path, "pre_entry_confirmation_state")}) {
    state = upper_text(*value);
    if (!state.empty()) break;
  }
  if (state == "PENDING" || state == "UNCONFIRMED" || state == "NOT_CONFIRMED" || state == "OBSERVE_FIRST") {
    state = "WAIT_REQUIRED";
  } else if (state == "ALREADY_CONFIRMED") {
    state = "CONFIRMED";
  }
  if (state == "WAIT_REQUIRED") {
    throw PlanValidationError(
        "pre-entry confirmation is unresolved; use WAIT_FOR_LOCAL_CONFIRMATION before placing the pending order");
  }
  if (upper_text(loose::member(raw_plan, "entry_type")) == "STOP_MARKET" && state == "NOT_REQUIRED") {
    throw PlanValidationError("breakout STOP_MARKET requires confirmed pre-entry acceptance");
  }

  const Json& band = loose::member(raw_plan, "pending_invalidation");
  if (!band.is_object()) throw PlanValidationError("pending order requires pending_invalidation");
  const Json& raw_lower = loose::member(band, "cancel_if_below");
  const Json& raw_upper = loose::member(band, "cancel_if_above");
  auto lower = decimal_of(raw_lower);
  auto upper = decimal_of(raw_upper);
  if (!lower || !upper) {
    auto readable = [](const Json& value) { return loose::number(value).has_value() && !value.is_boolean(); };
    if (readable(raw_lower) && readable(raw_upper)) throw PlanValidationError("pending invalidation requires finite lower < upper");
    throw PlanValidationError("pending_invalidation requires numeric cancel_if_below/cancel_if_above");
  }
  if (!(*lower < *upper)) throw PlanValidationError("pending invalidation requires finite lower < upper");
  if (!(*lower < current && current < *upper)) throw PlanValidationError("current price must start inside pending invalidation band");
  if (!(*lower < entry && entry < *upper)) throw PlanValidationError("entry price must remain inside pending invalidation band");

  const Decimal distance = std::max(Decimal(0), minimum_boundary_distance);
  bool adjusted = false;
  if (repair_boundary_noise && distance > 0) {
    const Decimal required_lower = std::min(current, entry) - distance;
    const Decimal required_upper = std::max(current, entry) + distance;
    if (*lower > required_lower && required_lower > 0) {
      lower = required_lower;
      adjusted = true;
    }
    if (*upper < required_upper) {
      upper = required_upper;
      adjusted = true;
    }
  }
  if (current - *lower < distance || *upper - current < distance) {
    throw PlanValidationError("pending invalidation boundary is inside normal spread/volatility noise");
  }

  return Json{{"expected_path",
               {{"summary", summary},
                {"stages", stages},
                {"required_confirmations", text_list(loose::member(path, "required_confirmations"), 5)},
                {"failure_signals", text_list(loose::member(path, "failure_signals"), 5)},
                {"pre_entry_confirmation_state", state.empty() ? "LEGACY_UNSPECIFIED" : state}}},
              {"cancel_if_below", format(*lower)},
              {"cancel_if_above", format(*upper)},
              {"lower_reason", loose::trim(loose::text(loose::member(band, "lower_reason")))},
              {"upper_reason", loose::trim(loose::text(loose::member(band, "upper_reason")))},
              {"boundary_adjusted_for_noise", adjusted},
              {"minimum_boundary_distance", format(distance)}};
}

std::optional<Json> pending_guard_trigger(const Json& guard, const Decimal& current) {
  if (!guard.is_object()) return std::nullopt;
  const auto lower = decimal_of(loose::member(guard, "cancel_if_below"));
  const auto upper = decimal_of(loose::member(guard, "cancel_if_above"));
  if (!lower || !upper) return std::nullopt;
  auto trigger = [&](const char* boundary, const char* threshold_key, const char* reason_key, const char* fallback) {
    std::string reason = loose::trim(loose::text(loose::member(guard, reason_key)));
    if (reason.empty()) reason = fallback;
    return Json{{"boundary", boundary},
                {"threshold", loose::text(loose::member(guard, threshold_key))},
                {"current_price", format(current)},
                {"reason", reason}};
  };
  if (current <= *lower) return trigger("BELOW", "cancel_if_below", "lower_reason", "AI2预期结构下限已失效");
  if (current >= *upper) return trigger("ABOVE", "cancel_if_above", "upper_reason", "AI2预期结构上限已失效");
  return std::nullopt;
}

bool pending_ai4_requests_cancel(const Json& review, double minimum_confidence) {
  const Json& raw_action = loose::member(review, "action");
  const std::string action = blank(raw_action) ? "KEEP_PENDING" : upper_text(raw_action);
  if (action != "CANCEL_PENDING") return false;
  return probability(loose::member(review, "confidence")) >= minimum_confidence;
}

// ---- AI4 position answers ----------------------------------------------------------------------

Json validate_ai4(const Json& answer, std::string_view side_text, const Decimal& entry, const Decimal& mark,
                  const Decimal& current_stop, const Decimal& current_take_profit) {
  const Json& raw_action = loose::member(answer, "action");
  const std::string action = blank(raw_action) ? "HOLD" : upper_text(raw_action);
  const double confidence = probability(loose::member(answer, "confidence"));
  const bool is_long = loose::upper(loose::trim(side_text)) == "LONG";
  const std::size_t evidence = evidence_count(answer);

  if (action == "MARKET_CLOSE") {
    const std::string status = loose::lower(loose::trim(loose::text(loose::member(answer, "original_thesis_status"))));
    const bool invalidated = confirmed_flag(loose::member(answer, "hard_invalidation_confirmed")) || status == "failed" ||
                             status == "invalid" || status == "invalidated" || status == "已失效" || status == "结构失效";
    const bool accepted = confirmed_flag(loose::member(answer, "adverse_acceptance_confirmed")) && evidence >= 2;
    if (!(invalidated && (accepted || confirmed_flag(loose::member(answer, "protective_urgency"))))) {
      return hold_of(answer, confidence, "MARKET_CLOSE缺少已确认结构失效与反向接受证据，保持保护并提前复核；");
    }
  } else if (action == "MOVE_STOP") {
    const Decimal stop = required_decimal(loose::member(answer, "new_stop_price"), "new_stop_price");
    if (is_long) {
      if (!(stop > current_stop)) throw PlanValidationError("long stop cannot move downward");
      if (!(stop < mark)) throw PlanValidationError("long stop must remain below current mark price");
    } else {
      if (!(stop < current_stop)) throw PlanValidationError("short stop cannot move upward");
      if (!(stop > mark)) throw PlanValidationError("short stop must remain above current mark price");
    }
  } else if (action == "MOVE_TAKE_PROFIT") {
    const Decimal take = required_decimal(loose::member(answer, "new_take_profit_price"), "new_take_profit_price");
    const bool extends = is_long ? take > current_take_profit : take < current_take_profit;
    if (extends) {
      const Json progress = position_target_progress(side_text, entry, mark, current_take_profit);
      const double favourable = loose::finite_or(progress["favorable_progress_to_take_profit_pct"], 0.0);
      const std::string target_evidence = loose::trim(loose::text(loose::member(answer, "new_target_evidence")));
      if (!(favourable >= 50.0 && loose::truthy(loose::member(answer, "structure_still_valid")) &&
            loose::truthy(loose::member(answer, "profit_lock_or_progress")) &&
            character_count(target_evidence) >= 12 && confidence >= 75.0)) {
        return hold_of(answer, confidence, "TP后移条件不足，保持原目标；");
      }
    }
    if (is_long && !(take > mark)) throw PlanValidationError("long take profit must remain above current mark price");
    if (!is_long && !(take < mark)) throw PlanValidationError("short take profit must remain below current mark price");
    const bool loss_side = is_long ? take <= entry : take >= entry;
    if (loss_side) {
      double reach = 100.0;
      if (answer.is_object() && answer.contains("target_reach_probability")) {
        const Json& raw_reach = answer["target_reach_probability"];
        if (blank(raw_reach)) {
          reach = 0.0;
        } else if (auto number = loose::number(raw_reach); number && std::isfinite(*number)) {
          reach = *number;
        }
      }
      const bool adverse = confirmed_flag(loose::member(answer, "adverse_acceptance_confirmed"));
      const bool controlled = confidence >= 80.0 && confirmed_flag(loose::member(answer, "hard_invalidation_confirmed")) &&
                              adverse && evidence >= 2;
      const bool early = confidence >= 78.0 && adverse && evidence >= 2 && reach <= 45.0;
      if (!controlled && !early) {
        return hold_of(answer, confidence, "受控亏损TP缺少已确认失效、反向接受或独立证据，保持原保护；");
      }
    }
  } else if (action != "HOLD") {
    throw PlanValidationError("invalid AI4 action");
  }

  Json result = answer.is_object() ? answer : Json::object();
  result["confidence"] = confidence;
  std::int64_t minutes = loose::integer_or(loose::member(answer, "next_review_minutes"), 0);
  if (minutes == 0) minutes = 5;
  result["next_review_minutes"] = std::clamp<std::int64_t>(minutes, 1, 120);
  return result;
}

Json position_target_progress(std::string_view side, const Decimal& entry, const Decimal& mark,
                              const Decimal& take_profit, const std::optional<Decimal>& stop) {
  const bool is_long = loose::upper(side) == "LONG";
  const Decimal target_distance = is_long ? Decimal(take_profit - entry) : Decimal(entry - take_profit);
  const Decimal favourable = is_long ? Decimal(mark - entry) : Decimal(entry - mark);
  const Decimal progress = target_distance <= 0 ? Decimal(0) : clamp_decimal(decimal::divide(favourable, target_distance), 0, 2);
  const Decimal stop_distance = stop ? abs_of(entry - *stop) : Decimal(0);
  const Decimal adverse = is_long ? Decimal(entry - mark) : Decimal(mark - entry);
  const Decimal adverse_progress = stop_distance == 0 ? Decimal(0) : clamp_decimal(decimal::divide(adverse, stop_distance), 0, 2);
  return Json{{"favorable_progress_to_take_profit_pct", one_decimal_percent(progress)},
              {"is_profitable", favourable > 0},
              {"near_take_profit", progress >= Decimal("0.70")},
              {"remaining_distance_to_take_profit", format(abs_of(take_profit - mark))},
              {"adverse_progress_to_stop_pct", one_decimal_percent(adverse_progress)},
              {"near_structural_stop", adverse_progress >= Decimal("0.70")},
              {"usage", "Urgency context only; never close or modify protection without fresh confirmed evidence."}};
}

std::int64_t cap_position_review_minutes(const Json& requested, const Json& progress, std::int64_t profile_cap) {
  std::int64_t minutes = std::max<std::int64_t>(1, std::min(loose::integer_or(requested, 5), profile_cap));
  const double adverse = loose::finite_or(loose::member(progress, "adverse_progress_to_stop_pct"), 0.0);
  const double favourable = loose::finite_or(loose::member(progress, "favorable_progress_to_take_profit_pct"), 0.0);
  if (adverse >= 70) return 1;
  if (adverse >= 50) return std::min<std::int64_t>(minutes, 3);
  if (favourable >= 70) return 1;
  if (favourable >= 50) return std::min<std::int64_t>(minutes, 2);
  if (favourable >= 30) return std::min<std::int64_t>(minutes, 3);
  return minutes;
}

double expedite_position_review_at(double scheduled_at, const Json& progress, double now) {
  const double adverse = loose::finite_or(loose::member(progress, "adverse_progress_to_stop_pct"), 0.0);
  const double favourable = loose::finite_or(loose::member(progress, "favorable_progress_to_take_profit_pct"), 0.0);
  double limit = 0.0;
  if (adverse >= 70) {
    limit = 60;
  } else if (adverse >= 50 || favourable >= 70) {
    limit = 180;
  } else if (favourable >= 50) {
    limit = 300;
  } else if (favourable >= 30) {
    limit = 600;
  }
  if (limit == 0.0 || scheduled_at == 0.0) return scheduled_at;
  return scheduled_at - now > limit ? now : scheduled_at;
}

}  // namespace brightloom::pure_ai
