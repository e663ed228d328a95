// Protection of filled ladder sides: the rule stop that locks part of a basket's profit, and the
// scheduling of the AI4 protection review (one review thread per side, serialised across program
// instances by the AI4 lock file). Both run in the monitor's pass under the controller lock.

#include <algorithm>
#include <cmath>

#include "brightloom/base/trading_clock.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"
#include "brightloom/martingale/martingale_ai_pending.h"

namespace brightloom::martingale {
namespace {

std::string prefix_of(std::string_view side) { return side == "SHORT" ? "short" : "long"; }

Json list_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }

}  // namespace

bool Controller::_same_plan_generation(const Json& plan, double created_at) {
  if (!plan.is_object()) return false;
  const auto stamp = loose::number(loose::member(plan, "created_at"));
  return stamp && *stamp == created_at;
}

double Controller::_martingale_stop_number(const Json& value) {
  const auto number = loose::number(value);
  if (!number || !std::isfinite(*number) || std::fabs(*number) >= 1e100) return 0.0;
  return *number;
}

double Controller::_martingale_rule_stop_candidate(const std::string& side, const Json& status, const Json& side_plan) {
  const bool is_long = side == "LONG";
  const std::string p = prefix_of(side);
  const double weighted = _martingale_stop_number(loose::member(status, p + "_weighted_open_price"));
  const double current = _martingale_stop_number(loose::member(status, is_long ? "bid" : "ask"));
  const std::int64_t fills = std::max<std::int64_t>(1, loose::integer_or(loose::member(status, p + "_positions"), 1));
  const Json& targets = loose::member(side_plan, "target_prices_by_filled_count");
  double target = 0.0;
  if (targets.is_array() && !targets.empty())
    target = _martingale_stop_number(targets[static_cast<std::size_t>(
        std::min<std::int64_t>(fills, static_cast<std::int64_t>(targets.size())) - 1)]);
  const double profit = _martingale_stop_number(loose::member(status, p + "_profit"));
  const double target_profit = _martingale_stop_number(loose::member(side_plan, "profit_target"));
  if (!(weighted > 0) || !(current > 0) || !(target > 0) || !(target_profit > 0) || profit < 0.5 * target_profit)
    return 0.0;
  const double distance = std::fabs(target - weighted);
  if (distance == 0.0) return 0.0;

  const double progress = std::clamp(profit / target_profit, 0.0, 1.5);
  const double ratio = progress < 0.75 ? 0.1 : progress < 0.8 ? 0.2 : progress < 0.95 ? 0.4 : 0.6;
  std::vector<double> candidates{is_long ? weighted + distance * ratio : weighted - distance * ratio};
  const double tick = std::max(_martingale_stop_number(loose::member(side_plan, "tick_size")), 1e-9);
  const double noise = std::max(0.05 * distance, 3.0 * tick);
  std::vector<double> prices;
  const Json& levels = loose::member(side_plan, "levels");
  if (levels.is_array())
    for (const Json& level : levels)
      if (const double price = _martingale_stop_number(loose::member(level, "price")); price > 0)
        prices.push_back(price);

  auto inside = [&](double value) {
    return is_long ? weighted < value && value < current : current < value && value < weighted;
  };
  if (is_long) {
    std::vector<double> filled;
    for (double price : prices)
      if (price <= current + 2.0 * tick) filled.push_back(price);
    if (!filled.empty()) {
      const double pivot = *std::max_element(filled.begin(), filled.end()) - noise;
      if (inside(pivot)) candidates.push_back(pivot);
    }
    const double structure = _martingale_stop_number(loose::member(side_plan, "structure_invalidation_below"));
    if (structure > 0 && inside(structure + noise)) candidates.push_back(structure + noise);
    // On the grid below the candidate: the stop keeps its whole noise distance from the fills.
    const double best = floor_to_tick(*std::max_element(candidates.begin(), candidates.end()), tick);
    return inside(best) ? best : 0.0;
  }
  std::vector<double> filled;
  for (double price : prices)
    if (price >= current - 2.0 * tick) filled.push_back(price);
  if (!filled.empty()) {
    const double pivot = *std::min_element(filled.begin(), filled.end()) + noise;
    if (inside(pivot)) candidates.push_back(pivot);
  }
  const double structure = _martingale_stop_number(loose::member(side_plan, "structure_invalidation_above"));
  if (structure > 0 && inside(structure - noise)) candidates.push_back(structure - noise);
  const double best = ceil_to_tick(*std::min_element(candidates.begin(), candidates.end()), tick);
  return inside(best) ? best : 0.0;
}

void Controller::_maybe_review_martingale_stop(const AccountState& account, Json& plan, const std::string& side,
                                               const Json& status, double rule_candidate, bool allow_ai) {
  Section section(*this);
  if (!allow_ai || !_in_trading_session()) return;
  if (!config_.get(keys::martingale_ai_trailing_stop_enabled) || !config_.get(keys::ai4_enabled)) return;
  if (loose::lower(loose::trim(config_.get(keys::martingale_venue))) == "exchange") return;
  if (!bridge_->supports(BridgeCapability::kSyncStopLoss) || account.bridge_session.empty()) return;
  Json* sp = mutable_plan_side(plan, side);
  if (!sp || !(_martingale_stop_number(loose::member(*sp, "profit_target")) > 0)) return;
  const double now = now_seconds();
  if (_martingale_stop_number(loose::member(*sp, "next_stop_ai4_review_at")) > now) return;
  if (_martingale_stop_ai4_busy.contains(side)) return;

  const Json& created = loose::member(plan, "created_at");
  const std::string lock_key =
      _ai4_key({"martingale_stop", loose::text(created), account.login, trading_symbol(), side});
  if (!_acquire_ai4_lock(lock_key)) {
    (*sp)["next_stop_ai4_review_at"] = now + 60.0;
    return;
  }
  _martingale_stop_ai4_busy.insert(side);
  const Json timing = _martingale_position_timing(status, side, *sp, now);
  const double profit = loose::finite_or(loose::member(status, prefix_of(side) + "_profit"), 0.0);
  const std::int64_t score = loose::integer_or(loose::member(timing, "time_risk_score"), 0);
  const double interval = score >= 60 ? 60.0 : score >= 30 ? 90.0 : profit >= 0 ? 300.0 : 120.0;
  (*sp)["next_stop_ai4_review_at"] = now + interval;

  const bool is_long = side == "LONG";
  const std::string p = prefix_of(side);
  double hard_stop = 0.0;
  for (const char* key : {"active_total_stop", "remote_stop", "stop_loss"})
    if (hard_stop <= 0) hard_stop = _martingale_stop_number(loose::member(*sp, key));
  Json context = Json::object();
  context["side"] = side;
  context["weighted_open_price"] = loose::finite_or(loose::member(status, p + "_weighted_open_price"), 0.0);
  context["current_price"] = loose::finite_or(loose::member(status, is_long ? "bid" : "ask"), 0.0);
  context["floating_profit"] = profit;
  context["configured_profit_target"] = _martingale_stop_number(loose::member(*sp, "profit_target"));
  context["target_prices_by_filled_count"] = list_or_empty(loose::member(*sp, "target_prices_by_filled_count"));
  context["current_position_count"] = loose::integer_or(loose::member(status, p + "_positions"), 0);
  context["current_volume"] = loose::finite_or(loose::member(status, p + "_volume"), 0.0);
  context["hard_stop"] = hard_stop;
  context["rule_candidate_stop"] = rule_candidate > 0 ? rule_candidate : 0.0;
  for (const char* key : {"position_age_minutes", "position_age_seconds", "floating_loss_duration_minutes",
                          "time_risk_score", "time_risk_factors"})
    context[key] = loose::member(timing, key);
  context["levels"] = list_or_empty(loose::member(*sp, "levels"));
  context["expected_path"] = loose::member(plan, "expected_path");
  context["invalidation_lines"] =
      Json{{"below", loose::member(plan, "cancel_if_below")}, {"above", loose::member(plan, "cancel_if_above")}};
  const Json& lineage = loose::member(plan, "hybrid_lineage");
  context["hybrid_lineage"] = lineage.is_object() ? lineage : Json(nullptr);
  const Json& exclusion = loose::member(*sp, "breakout_exclusion");
  context["breakout_exclusion"] = exclusion.is_object() ? exclusion : Json::object();

  const double created_at = loose::finite_or(created, 0.0);
  const std::string session = account.bridge_session;
  try {
    start_worker("martingale-ai4-stop-" + loose::lower(side),
                 [this, session, created_at, side, context = std::move(context), rule_candidate, lock_key]() mutable {
                   _run_martingale_stop_review(session, created_at, side, std::move(context), rule_candidate, lock_key);
                 });
  } catch (...) {
    _martingale_stop_ai4_busy.erase(side);
    _release_ai4_lock(lock_key);
    throw;
  }
}

}  // namespace brightloom::martingale
