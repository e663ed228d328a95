/*
 * Works out the limits a pending ladder must keep and turns failed submissions into short feedback
 * rows. On the risk side, one function yields the theoretical loss of a side's levels and another
 * the most a plan may lose; comparing the two is left to the caller. On the feedback side, an
 * error text is matched against a rule table, the resulting row is stamped and stored, and the
 * newest rows are read back in compact form. The functions keep no state of their own: rows,
 * settings and account are passed in. Unusable request values are mostly clamped or replaced by
 * defaults, but the risk functions throw a LadderRuleError instead of guessing.
 */
#include "brightloom/martingale/controller_ladder_budget.h"

#include <algorithm>
#include <cmath>

#include "brightloom/base/utf8_text.h"

namespace brightloom::martingale {
namespace {

using loose::member;

// Upper bound for the profit target and the total stop amount; the plan's risk limit is not capped
// by it.
constexpr double kMaxMoney = 1000000.0;

bool contains_any(std::string_view text, const std::vector<std::string_view>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// A percentage in its shortest text without a trailing ".0": 2 -> "2", 1.5 -> "1.5".
std::string percent_text(double value) {
  std::string text = loose::number_text(value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The order's price for sorting: entry_price, else price, else entry.
std::optional<double> order_price(const Json& order) {
  // The first key that is present and not null decides. An unreadable entry_price gives no price
  // at all, even when price holds a good number.
  for (const char* key : {"entry_price", "price", "entry"}) {
    if (!order.contains(key) || order[key].is_null()) continue;
    auto value = loose::number(order[key]);
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// ---- Execution feedback ------------------------------------------------------------------------

Json compact_execution_feedback(const Json& row) {
  // Anything but an object becomes null. Texts are cut to fixed lengths and negative level counts
  // become 0, so the size of a row's texts stays bounded however long the broker's message was.
  if (!row.is_object()) return nullptr;
  Json out = Json::object();
  out["time"] = loose::integer(member(row, "time"), true).value_or(0);
  const Json code = member(row, "code");
  const std::string code_text = loose::text(code);
  out["code"] = code_text.empty() ? std::string("execution_feedback") : cut_characters(code_text, 48);
  out["side"] = cut_characters(loose::text(member(row, "side")), 8);
  out["requested_levels"] = std::max<std::int64_t>(0, loose::integer_or(member(row, "requested_levels"), 0, true));
  out["kept_levels"] = std::max<std::int64_t>(0, loose::integer_or(member(row, "kept_levels"), 0, true));
  out["hard_maximum_spacing"] = member(row, "hard_maximum_spacing");
  out["offending_gap"] = member(row, "offending_gap");
  out["message"] = cut_characters(loose::text(member(row, "message")), 220);
  return out;
}

// Appends a copy stamped with now, replacing any time the feedback carried, and drops the oldest
// rows beyond the maximum. Feedback that is not an object is ignored; a store that is not an array
// starts again empty.
void record_execution_feedback(Json& rows, const Json& feedback, double now) {
  if (!feedback.is_object()) return;
  Json next = rows.is_array() ? rows : Json::array();
  Json copy = feedback;
  copy["time"] = now;
  next.push_back(std::move(copy));
  if (next.size() > MAX_EXECUTION_FEEDBACK_ROWS)
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(next.size() - MAX_EXECUTION_FEEDBACK_ROWS));
  rows = std::move(next);  // one assignment: a reader never sees a half-built list
}

// Returns the latest rows, oldest first. The limit is held to 1 to 3, and an unreadable one means
// 3.
Json recent_execution_feedback(const Json& rows, const Json& limit) {
  const std::int64_t wanted = std::clamp<std::int64_t>(loose::integer(limit, true).value_or(3), 1, 3);
  std::vector<Json> newest_first;
  if (rows.is_array()) {
    // Walks back from the end so that non-object rows are skipped without using up the limit. For
    // rows A, B, C, D and a limit of 2 it collects D, C, and the loop below turns them round to C,
    // D.
    for (auto it = rows.rbegin(); it != rows.rend() && static_cast<std::int64_t>(newest_first.size()) < wanted; ++it)
      if (it->is_object()) newest_first.push_back(compact_execution_feedback(*it));
  }
  Json out = Json::array();
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) out.push_back(*it);
  return out;
}

// The order of the rules matters, because the first one with a matching needle wins: a text
// holding both 层距 and 报价 is a spacing rejection, not a price rejection. Needles of a rule marked
// true are compared with lower-cased text and must be written in lower case themselves.
const std::vector<SubmissionFailureRule>& submission_failure_rules() {
  static const std::vector<SubmissionFailureRule> rules = {
      {{"理论止损", "高回撤安全线", "风险预算"},
       false,
       "ladder_risk_budget_rejected",
       "完整阶梯理论止损超过当前账户马丁风险预算；下一轮应减少远端无独立依据层或缩小计划风险，不能放宽预算"},
      {{"层距"}, false, "ladder_spacing_rejected", "挂单层距超过当前短线结构上限；下一轮应按最新报价从近端到远端重构层级"},
      {{"invalid price", "minimum distance", "below bid", "above ask", "报价"},
       true,
       "broker_price_rejected",
       "最新报价或经纪商最小挂单距离拒绝该计划；下一轮必须基于最新报价重构，不能移动保护价绕过规则"},
      {{"timeout", "timed out", "permission denied", "session_mismatch", "桥接"},
       true,
       "bridge_submission_unavailable",
       "MT5桥接提交暂不可用；保留硬风控，下一轮先同步账户和报价后重试"},
  };
  return rules;
}

namespace detail {

HybridSideLimits _hybrid_side_limits(const Json& request, std::int64_t maximum_levels_per_side) {
  const std::int64_t maximum = maximum_levels_per_side;
  const std::int64_t default_minimum = minimum_pending_levels(maximum);
  const Json minimums = member(request, "_hybrid_minimum_levels_by_side");
  const Json factors = member(request, "_hybrid_side_size_factors");
  HybridSideLimits limits;
  for (const char* side : {"LONG", "SHORT"}) {
    const std::int64_t minimum = loose::integer(member(minimums, side), true).value_or(default_minimum);
    // The inner max keeps the upper bound at 1 or more, since std::clamp is undefined when its
    // bounds are reversed.
    limits.minimum_levels[side] = std::clamp<std::int64_t>(minimum, 1, std::max<std::int64_t>(1, maximum));
    const double factor = loose::finite_or(member(factors, side), 1.0);
    limits.size_factors[side] = std::clamp(factor, 0.05, 1.0);
  }
  return limits;
}

// Cuts each side of the request to its level cap. Without a caps object or an order array the
// request comes back unchanged; otherwise the orders are regrouped as those without a known side,
// then LONG, then SHORT.
Json _apply_hybrid_side_level_caps(const Json& request, std::int64_t maximum_levels_per_side) {
  const Json caps = member(request, "_hybrid_side_level_caps");
  const Json orders = member(request, "pending_orders");
  if (!caps.is_object() || !orders.is_array()) return request;
  const std::int64_t maximum = std::max<std::int64_t>(1, maximum_levels_per_side);
  Json kept = Json::array();
  BySide<std::vector<Json>> by_side;
  for (const Json& order : orders) {
    // Orders whose side is neither LONG nor SHORT are passed on uncapped instead of being dropped
    // here.
    const std::string side = order.is_object() ? loose::upper(loose::text(member(order, "side"))) : std::string();
    if (side == "LONG" || side == "SHORT")
      by_side[side].push_back(order);
    else
      kept.push_back(order);
  }
  for (const char* side : {"LONG", "SHORT"}) {
    // A missing cap means the maximum, and a cap of 0 is raised to 1, so a cap never removes a
    // whole side.
    const std::int64_t cap =
        std::clamp<std::int64_t>(loose::integer(member(caps, side), true).value_or(maximum), 1, maximum);
    std::vector<Json>& side_orders = by_side[side];
    std::vector<std::pair<double, Json>> priced;
    bool readable = true;
    // One order without a readable price leaves the whole side unsorted; the cap then keeps the
    // first orders as the request listed them.
    for (const Json& order : side_orders) {
      auto price = order_price(order);
      if (!price) {
        readable = false;
        break;
      }
      priced.emplace_back(*price, order);
    }
    if (readable) {
      const bool is_long = std::string_view(side) == "LONG";
      // LONG runs from the highest price down, SHORT from the lowest up, and the cap cuts the
      // tail. LONG orders at 2390, 2400 and 2395 with a cap of 2 keep 2400 and 2395. The stable
      // sort leaves equal prices in request order.
      std::stable_sort(priced.begin(), priced.end(), [&](const auto& a, const auto& b) {
        return is_long ? a.first > b.first : a.first < b.first;
      });
      side_orders.clear();
      for (auto& [price, order] : priced) side_orders.push_back(std::move(order));
    }
    for (std::size_t i = 0; i < side_orders.size() && static_cast<std::int64_t>(i) < cap; ++i)
      kept.push_back(side_orders[i]);
  }
  Json out = request;
  out["pending_orders"] = std::move(kept);
  return out;
}

// In the hybrid runtime the target comes from the settings, the same for both sides; otherwise the
// default target applies, held between 0.01 and kMaxMoney. The source names which of the two was
// used.
ProfitTargetChoice _hybrid_profit_target_for_side(const Json& request, std::string_view /*side*/,
                                                  const Json& default_target, const Config& config,
                                                  bool hybrid_runtime) {
  ProfitTargetChoice choice;
  const double reference = std::clamp(loose::finite_or(default_target, hybrid_runtime ? 5.0 : 10.0), 0.01, kMaxMoney);
  if (!hybrid_runtime || !request.is_object()) {
    choice.target = reference;
    choice.source = "configured_default";
    return choice;
  }
  // Per-side targets carried by the request never change the configured collective target.
  double target = config.get(keys::hybrid_martingale_single_side_profit_target);
  if (!std::isfinite(target) || target <= 0) target = 5.0;
  choice.target = std::min(target, kMaxMoney);
  choice.source = "hybrid_configured_collective_target";
  return choice;
}

// Gives default settings outside the hybrid runtime, and also when the amount is not a positive
// finite number, even if the switch is on.
TotalStopSettings _hybrid_total_stop_settings(const Config& config, bool hybrid_runtime) {
  if (!hybrid_runtime) return {};
  const bool enabled = config.get(keys::hybrid_martingale_total_stop_enabled);
  const double amount = config.get(keys::hybrid_martingale_total_stop_loss);
  if (!std::isfinite(amount) || amount <= 0) return {};
  return {enabled, std::min(amount, kMaxMoney)};
}

// With the total stop on, only the first level enters the loss, so the result depends on which
// level the caller puts first. The stop amount is checked but does not enter the figure.
double _pending_side_risk(const std::vector<PendingLevel>& levels, double tick_size, double loss_per_tick,
                          bool total_stop_enabled, double total_stop_amount) {
  if (levels.empty()) throw LadderRuleError("挂单层级为空，无法计算计划风险");
  if (total_stop_enabled) {
    if (!std::isfinite(total_stop_amount) || total_stop_amount <= 0) throw LadderRuleError("混合模式马丁总止损金额无效");
    return theoretical_stop_loss({levels.front()}, tick_size, loss_per_tick);
  }
  return theoretical_stop_loss(levels, tick_size, loss_per_tick);
}

// The most a plan may lose, with a label for its origin. A hybrid request at 2 percent on an
// equity of 5000 gives 100 and "hybrid_equity_2_percent".
RiskLimit _pending_plan_risk_limit(const Json& request, const AccountState& account, const Config& config,
                                   bool hybrid_runtime) {
  if (hybrid_runtime && request.is_object() && request.contains("_hybrid_execution_risk_pct")) {
    // An equity of exactly 0 falls back to the balance.
    const double equity = account.equity != 0.0 ? account.equity : account.balance;
    const double percent = loose::finite_or(request["_hybrid_execution_risk_pct"], 0.0);
    // A percentage that is present but unusable throws here rather than falling through to the
    // drawdown limit below.
    if (!(percent > 0 && percent <= 50) || !std::isfinite(equity) || !(equity > 0))
      throw LadderRuleError("混合模式缺少有效账户权益或风险百分比，未提交挂单");
    return {equity * percent / 100.0, "hybrid_equity_" + percent_text(percent) + "_percent"};
  }
  // The sign of the setting does not matter: -300 and 300 both give a limit of 300.
  const double limit = std::fabs(config.get(keys::high_drawdown_safe_exit));
  if (!std::isfinite(limit) || !(limit > 0)) throw LadderRuleError("马丁高回撤安全线必须大于0，未提交挂单");
  return {limit, "legacy_high_drawdown_safe_exit"};
}

// Maps an error text to the code and message of the first matching rule, or to the fallback pair
// when none matches. The row carries no time; record_execution_feedback adds it.
Json _submission_failure_feedback(std::string_view error, std::string_view side) {
  const std::string text = loose::trim(error);
  const std::string lowered = loose::lower(text);
  std::string_view code = SUBMISSION_FAILURE_FALLBACK_CODE;
  std::string_view message = SUBMISSION_FAILURE_FALLBACK_MESSAGE;
  for (const SubmissionFailureRule& rule : submission_failure_rules()) {
    if (contains_any(rule.lower_cased ? lowered : text, rule.needles)) {
      code = rule.code;
      message = rule.message;
      break;
    }
  }
  return Json{{"code", code}, {"side", cut_characters(side, 8)}, {"message", message}};
}

}  // namespace detail
}  // namespace brightloom::martingale
