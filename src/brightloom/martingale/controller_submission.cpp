#include "brightloom/martingale/controller_submission.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace brightloom::martingale {
namespace {

// A value counts as positive only when it converts to a finite number above 0.
double positive(const Json& value) {
  const double number = loose::finite_or(value, 0.0);
  return number > 0.0 ? number : 0.0;
}

// A nested line counts when it is not empty, null, 0 or "0".
bool line_present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) {
    const std::string text = loose::trim(value.get<std::string>());
    return !text.empty() && text != "0";
  }
  if (value.is_number()) return value.get<double>() != 0.0;
  return true;
}

std::vector<double> entry_values(const Json& orders) {
  std::vector<double> out;
  if (!orders.is_array()) return out;
  for (const Json& order : orders)
    if (const double value = order_entry_value(order); value > 0.0) out.push_back(value);
  return out;
}

}  // namespace

Json locate_pending_orders(const Json& plan) {
  if (!plan.is_object()) return nullptr;
  const Json& top = loose::member(plan, "pending_orders");
  if (top.is_array()) return top;
  const Json& nested = loose::member(plan, "plan");
  if (!nested.is_object()) return nullptr;
  const Json& entries = loose::member(nested, "entries");
  if (entries.is_array()) return entries;
  const Json& pending = loose::member(nested, "pending_orders");
  return pending.is_array() ? pending : Json(nullptr);
}

Json lift_nested_pending_orders(const Json& plan) {
  if (!plan.is_object() || loose::member(plan, "pending_orders").is_array()) return plan;
  const Json orders = locate_pending_orders(plan);
  if (!orders.is_array()) return plan;
  const Json& nested = plan["plan"];
  Json out = plan;
  out["pending_orders"] = orders;
  for (const auto& [top, inner] : {std::pair{"cancel_if_below", "invalidation_below"},
                                   std::pair{"cancel_if_above", "invalidation_above"}}) {
    const Json& value = loose::member(nested, inner);
    if (!out.contains(top) && line_present(value)) out[top] = value;
  }
  if (!out.contains("expected_path") && nested.contains("expected_path")) out["expected_path"] = nested["expected_path"];
  return out;
}

std::int64_t plan_pending_expiry_minutes(const Json& plan) {
  for (const char* key : {"pending_expiry_minutes", "expires_minutes", "duration_minutes"}) {
    if (!plan.is_object() || !plan.contains(key)) continue;
    const Json& value = plan[key];
    const auto number = loose::number(value);
    if (number && *number == 0.0) continue;
    if (value.is_null()) continue;
    if (!number || !std::isfinite(*number)) return 10;
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::trunc(*number)), 1, 10);
  }
  return 10;  // 30 minutes bounded to the 10-minute maximum
}

double order_entry_value(const Json& order) {
  if (!order.is_object()) return 0.0;
  for (const char* key : {"entry_price", "price", "entry"})
    if (const double value = positive(loose::member(order, key)); value > 0.0) return value;
  return 0.0;
}

double guard_buffer(const Json& policy, double spread, double spread_factor, double tick) {
  const Json map = policy.is_object() ? policy : Json::object();
  return std::max({positive(loose::member(map, "first_entry_minimum_distance")),
                   2.0 * positive(loose::member(map, "m1_atr")), 0.5 * positive(loose::member(map, "m5_atr")),
                   spread_factor * spread, 20.0 * tick, 0.01});
}

Json early_guard_hints(const Json& plan, double bid, double ask, double tick, const Json& policy) {
  const Json orders = locate_pending_orders(plan);
  if (!orders.is_array() || orders.empty()) return plan;
  const std::vector<double> entries = entry_values(orders);
  if (!(bid > 0.0) || !(ask > 0.0) || entries.empty()) return plan;
  const double spread = ask >= bid ? ask - bid : tick;
  const double buffer = guard_buffer(policy, spread, 10.0, tick);
  const auto [lowest, highest] = std::minmax_element(entries.begin(), entries.end());
  Json out = plan;
  out["pending_expiry_minutes"] = plan_pending_expiry_minutes(plan);
  const std::string path = loose::trim(loose::text(loose::member(plan, "expected_path")));
  out["expected_path"] = path.empty() ? std::string(DEFAULT_EXPECTED_PATH) : path;
  const double below = positive(loose::member(plan, "cancel_if_below"));
  out["cancel_if_below"] = below > 0.0 && below < bid ? below : std::max(tick, std::min(bid - buffer, *lowest - buffer));
  const double above = positive(loose::member(plan, "cancel_if_above"));
  out["cancel_if_above"] = above > 0.0 && above > ask ? above : std::max(ask + buffer, *highest + buffer);
  return out;
}

Json fill_pending_plan_guards(const Json& plan, double bid, double ask, double tick, const Json& policy) {
  const Json located = lift_nested_pending_orders(plan);
  const Json orders = locate_pending_orders(located);
  if (!orders.is_array() || orders.empty()) return located;
  if (!(bid > 0.0) || !(ask > 0.0) || ask < bid) return located;
  const double buffer = guard_buffer(policy, std::max(0.0, ask - bid), 1.0, tick);
  if (entry_values(orders).empty()) return located;
  const Json& nested = loose::member(located, "plan");
  Json out = located;
  std::string path = loose::trim(loose::text(loose::member(located, "expected_path")));
  if (path.empty()) path = loose::trim(loose::text(loose::member(nested, "expected_path")));
  out["expected_path"] = path.empty() ? std::string(DEFAULT_EXPECTED_PATH) : path;
  out["pending_expiry_minutes"] = plan_pending_expiry_minutes(located);
  auto line = [&](const char* key, const char* inner) {
    const Json& value = loose::member(located, key);
    return positive(line_present(value) ? value : loose::member(nested, inner));
  };
  double lower = line("cancel_if_below", "invalidation_below");
  if (!(lower > 0.0 && lower < bid)) lower = bid - buffer;
  double upper = line("cancel_if_above", "invalidation_above");
  if (!(upper > 0.0 && upper > ask)) upper = ask + buffer;
  double below = std::max(tick, lower);
  if (below >= bid) below = std::max(tick / 2.0, bid - std::max(buffer, tick));
  out["cancel_if_below"] = below;
  out["cancel_if_above"] = std::max(ask + tick, upper);
  return out;
}

std::string soft_wait_reason(std::string_view reason) {
  std::string text = loose::trim(reason).empty() ? std::string("暂不提交新挂单") : std::string(reason);
  for (std::string_view phrase : {"PAUSE_EA will close MT5", "PAUSE_EA closes MT5", "pause ea will close mt5",
                                  "pause ea closes mt5", "close MT5", "关闭 MT5", "关闭MT5", "停止EA", "stop EA"}) {
    for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at)) {
      text.replace(at, phrase.size(), "暂停新挂单，MT5保持开启");
      at += std::string_view("暂停新挂单，MT5保持开启").size();
    }
  }
  return text;
}

std::string submission_success_message(std::int64_t placed, const std::vector<PreparedLadderSide>& sides,
                                       const Json& forward, std::string_view venue) {
  std::vector<std::string> parts;
  for (const PreparedLadderSide& side : sides) {
    const Json& targets = loose::member(side.side_plan, "target_prices_by_filled_count");
    std::vector<std::string> numbers;
    if (targets.is_array())
      for (const Json& t : targets) numbers.push_back(loose::number_text(loose::finite_or(t, 0.0)));
    parts.push_back(fmt::format("{}成交1-{}层目标价=[{}]", side.side, numbers.size(), fmt::join(numbers, ", ")));
  }
  std::string text = fmt::format("AI挂单计划已提交{}：共{}层；已预计算各成交层数目标价，{}", venue, placed,
                                 fmt::join(parts, "；"));
  if (loose::truthy(loose::member(forward, "applied"))) {
    text += fmt::format("；AI1未来单边风险{:.0f}%，已按风险缩减至每侧最多{}层和{:.0f}%首层手数",
                        loose::finite_or(loose::member(forward, "one_way_probability"), 0.0),
                        loose::integer_or(loose::member(forward, "effective_max_pending_per_side"), 0),
                        loose::finite_or(loose::member(forward, "start_volume_factor"), 1.0) * 100.0);
  }
  return text;
}

MartingalePendingOrder ladder_level_order(const std::string& symbol, const PendingLevel& level, double take_profit,
                                          bool hybrid, const std::string& plan_id, std::int64_t broker_expiry_at,
                                          bool dry_run) {
  MartingalePendingOrder order;
  order.symbol = symbol;
  order.side = level.side;
  order.entry_type = "LIMIT";
  order.volume = level.volume;
  order.price = level.price;
  order.stop_loss = level.stop_loss;
  order.take_profit = take_profit;
  order.strategy_origin = hybrid ? "hybrid" : "martingale";
  order.plan_id = plan_id;
  order.pending_expiry_at = static_cast<double>(broker_expiry_at);
  order.dry_run = dry_run;
  return order;
}

}  // namespace brightloom::martingale
