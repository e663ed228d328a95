#include "brightloom/hybrid/hybrid_mode.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom {
namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& vocabulary, std::string_view value) {
  return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

template <std::size_t N>
std::string normalized(const Json& value, const std::array<std::string_view, N>& vocabulary, std::string_view fallback) {
  std::string text = loose::upper(loose::trim(loose::text(value)));
  return listed(vocabulary, text) ? text : std::string(fallback);
}

Json side_map(const std::map<std::string, std::int64_t>& sides) {
  Json out = Json::object();
  for (std::string_view side : {hybrid_fields::kLong, hybrid_fields::kShort}) {
    if (auto it = sides.find(std::string(side)); it != sides.end()) out[std::string(side)] = it->second;
  }
  return out;
}

}  // namespace

std::string normalize_hybrid_regime(const Json& value) { return normalized(value, HYBRID_REGIMES, "TRANSITION"); }

std::string normalize_hybrid_execution(const Json& value) { return normalized(value, HYBRID_EXECUTIONS, "WAIT"); }

bool is_martingale_execution(std::string_view execution) { return execution.starts_with("MARTINGALE"); }

// ---- HybridRuntimeState -----------------------------------------------------------------------------

HybridRuntimeState::HybridRuntimeState(const Clock& clock) : clock_(&clock) {
  regime_since = now();
  strategy_state_since = regime_since;
}

double HybridRuntimeState::now() const { return epoch_seconds(clock_->now()); }

void HybridRuntimeState::set_regime(const Json& value, std::string_view reason) {
  std::string next = normalize_hybrid_regime(value);
  if (next != regime) regime_since = now();
  regime = std::move(next);
  if (!reason.empty()) last_reason = cut_characters(reason, kReasonCharacters);
}

void HybridRuntimeState::set_execution(const Json& value, std::string_view reason) {
  execution = normalize_hybrid_execution(value);
  if (!reason.empty()) last_reason = cut_characters(reason, kReasonCharacters);
}

void HybridRuntimeState::set_strategy_route(const Json& route_value) {
  const Json& route = hybrid_fields::as_record(route_value);

  std::string state = hybrid_fields::upper_of(route, "state", "WAIT_DATA");
  if (!listed(HYBRID_STRATEGY_STATES, state)) state = "WAIT_DATA";
  if (state != strategy_state) strategy_state_since = now();
  strategy_state = std::move(state);

  strategy_allowed.clear();
  for (const Json& item : hybrid_fields::list_of(route, "allowed_strategies")) {
    if (strategy_allowed.size() == kAllowedStrategies) break;
    strategy_allowed.push_back(cut_characters(loose::text(item), kStrategyCharacters));
  }

  std::map<std::string, std::int64_t> caps;
  for (const auto& [key, value] : hybrid_fields::record_of(route, "max_levels_by_side").items()) {
    std::string side = loose::upper(key);
    if (!hybrid_fields::is_side(side)) continue;
    const std::optional<double> number = loose::number(value);
    if (!number || !std::isfinite(*number)) continue;
    caps[side] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::clamp(std::trunc(*number), -1e9, 1e9)), 1, 100);
  }
  strategy_max_levels_by_side = caps;
  strategy_max_orders_by_side = std::move(caps);

  // Absent or zero means the defaults; a value that does not read resets both.
  auto seconds = [&](std::string_view key, double fallback) -> std::optional<double> {
    const Json& value = loose::member(route, key);
    if (!loose::truthy(value)) return fallback;
    const std::optional<double> number = loose::number(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return std::max(0.0, *number);
  };
  const std::optional<double> hold = seconds("minimum_hold_seconds", 300.0);
  const std::optional<double> cooldown = seconds("cooldown_seconds", 60.0);
  if (hold && cooldown) {
    strategy_minimum_hold_seconds = *hold;
    strategy_cooldown_seconds = *cooldown;
  } else {
    strategy_minimum_hold_seconds = 300.0;
    strategy_cooldown_seconds = 60.0;
  }
  strategy_next_wakeup = std::max(0.0, hybrid_fields::number_of(route, "next_wakeup", 0.0));
}

Json HybridRuntimeState::to_json() const {
  Json out = Json::object();
  out["regime"] = regime;
  out["execution"] = execution;
  out["regime_since"] = regime_since;
  out["last_reason"] = last_reason;
  out["strategy_state"] = strategy_state;
  out["strategy_state_since"] = strategy_state_since;
  out["strategy_next_wakeup"] = strategy_next_wakeup;
  out["strategy_allowed"] = strategy_allowed;
  out["strategy_max_levels_by_side"] = side_map(strategy_max_levels_by_side);
  out["strategy_max_orders_by_side"] = side_map(strategy_max_orders_by_side);
  out["strategy_minimum_hold_seconds"] = strategy_minimum_hold_seconds;
  out["strategy_cooldown_seconds"] = strategy_cooldown_seconds;
  return out;
}

Json HybridEngineState::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["analysis_only"] = analysis_only;
  out["mode"] = mode;
  out["message"] = message;
  out["next_analysis_at"] = next_analysis_at;
  out["last_result"] = last_result;
  out["price_alert"] = price_alert;
  out["last_execution_failure"] = last_execution_failure;
  out["last_execution_failure_at"] = last_execution_failure_at;
  out["last_filter_ai3_key"] = last_filter_ai3_key;
  out["runtime"] = runtime.to_json();
  return out;
}

// ---- Display state ----------------------------------------------------------------------------------

Json HybridDisplayState::to_json() const {
  return Json{{"regime", regime}, {"confidence", confidence}, {"one_way_risk", one_way_risk}, {"source", source}};
}

namespace detail {

double _percent(const Json& value, double fallback) { return loose::percent(value, fallback); }

double _display_confidence(const Json& value, double fallback) {
  double confidence = _percent(value, fallback);
  if (confidence > 70.0) confidence = 70.0 + (confidence - 70.0) * 0.55;
  return std::min(confidence, 90.0);
}

}  // namespace detail

HybridDisplayState hybrid_display_state(const Json& ai1_value, const Json& classification_value,
                                        std::string_view runtime_regime) {
  using detail::_display_confidence;
  using detail::_percent;
  const Json& ai1 = hybrid_fields::as_record(ai1_value);
  const Json& classification = hybrid_fields::as_record(classification_value);
  auto field = [](const Json& record, std::string_view key) -> const Json& { return loose::member(record, key); };

  double risk = _percent(field(ai1, "one_way_risk"), -1.0);
  if (risk < 0.0) {
    risk = _percent(field(ai1, "trend_probability"), _percent(field(classification, "one_way_risk"), 0.0));
  }
  const bool has_ai1 = !ai1.empty();
  const std::string ai1_regime = has_ai1 ? normalize_hybrid_regime(field(ai1, "regime")) : "TRANSITION";

  HybridDisplayState out;
  double confidence = 0.0;
  if (normalize_hybrid_regime(field(classification, "regime")) == "EXTREME_RISK") {
    out.regime = "EXTREME_RISK";
    confidence = _percent(field(classification, "confidence"), 100.0);
    out.source = "数据保护";
  } else if (has_ai1 && (ai1_regime == "EXTREME_RISK" || risk >= 80.0)) {
    out.regime = HYBRID_DISPLAY_DIRECTIONAL_RISK;
    confidence = std::max(_display_confidence(field(ai1, "confidence")), _display_confidence(Json(risk)));
    out.source = "AI1单边风险";
  } else if (has_ai1 && (ai1_regime == "TREND" || risk >= 65.0)) {
    out.regime = HYBRID_DISPLAY_DIRECTIONAL_RISK;
    confidence = std::max(_display_confidence(field(ai1, "confidence")), _display_confidence(Json(risk)));
    out.source = "AI1趋势风险";
  } else if (has_ai1) {
    out.regime = ai1_regime;
    confidence = _display_confidence(field(ai1, "confidence"), _display_confidence(field(classification, "confidence")));
    out.source = "AI1";
  } else {
    const Json& regime = field(classification, "regime");
    out.regime = normalize_hybrid_regime(loose::truthy(regime) ? regime : Json(std::string(runtime_regime)));
    confidence = _percent(field(classification, "confidence"));
    out.source = "分类器";
  }
  if (out.regime != "EXTREME_RISK") confidence = std::min(confidence, 90.0);
  out.confidence = static_cast<std::int64_t>(loose::round_half_even(confidence, 0));
  out.one_way_risk = static_cast<std::int64_t>(loose::round_half_even(risk, 0));
  return out;
}

// ---- Messages -----------------------------------------------------------------------------------

namespace hybrid_messages {

std::string enabled_bridge_wait(std::string_view error) {
  return fmt::format("{}{}", ENABLED_BRIDGE_WAIT_PREFIX, error);
}

std::string submitted_plans(std::int64_t submitted, std::int64_t total) {
  return fmt::format("混合模式本轮已提交{}/{}项受保护计划", submitted, total);
}

std::string execution_done(std::string_view execution) { return fmt::format("混合模式已完成{}执行", execution); }

std::string existing_plans(std::int64_t positions, std::int64_t orders) {
  return fmt::format("已有混合模式计划：持仓{}，挂单{}；本轮不重复挂单，正在管理", positions, orders);
}

std::string execution_failed(std::string_view failure) { return fmt::format("混合模式本轮计划未提交：{}", failure); }

std::string analysis_only_done(std::string_view regime, std::string_view execution) {
  return fmt::format("混合模式分析完成：{} / {}；{}", regime, execution, ANALYSIS_ONLY_SUFFIX);
}

std::string wait_done(std::string_view regime, std::string_view execution) {
  return fmt::format("混合模式分析完成：{} / {}；{}", regime, execution, WAIT_SUFFIX);
}

std::string exit_remaining(std::int64_t positions, std::int64_t orders, std::string_view ladder_message) {
  std::string out = fmt::format("混合模式正在安全退出：尚有混合持仓{}个、挂单{}个，继续平仓撤单", positions, orders);
  if (!ladder_message.empty()) out += fmt::format("；{}", ladder_message);
  return out;
}

std::string with_submission_failure(std::string_view message, std::string_view failure) {
  if (failure.empty()) return std::string(message);
  return fmt::format("{}{}{}", message, SUBMISSION_FAILURE_SEPARATOR, failure);
}

}  // namespace hybrid_messages
}  // namespace brightloom
