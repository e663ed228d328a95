#include "brightloom/martingale/controller_ladder_pricing.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/martingale/controller_plan.h"

namespace brightloom::martingale {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw LadderRuleError(message); }

constexpr std::string_view kDefaultLevelReason = "AI结构反转层级";

std::string prices_text(const std::vector<double>& prices) { return loose::dump_spaced(Json(prices)); }

double order_entry_price(const Json& order) {
  auto price = order.contains("entry_price") ? loose::number(order["entry_price"]) : std::nullopt;
  if (!price || !std::isfinite(*price) || *price <= 0) refuse("挂单价格必须是有效正数");
  return *price;
}

// Keeps the first `count` entries of the side's parallel lists.
void keep_first(PreparedLadderSide& side, std::size_t count) {
  if (side.prices.size() > count) side.prices.resize(count);
  if (side.orders.size() > count) side.orders.resize(count);
  if (side.reasons.size() > count) side.reasons.resize(count);
}

}  // namespace

double prepared_side_risk(const PreparedLadderSide& side, double tick_size, const TotalStopSettings& total_stop) {
  if (side.levels.empty() || !(side.budget_stop > 0)) return 0.0;
  std::vector<PendingLevel> measured = side.levels;
  for (PendingLevel& level : measured) level.stop_loss = side.budget_stop;
  return detail::_pending_side_risk(measured, tick_size, side.tick_value, total_stop.enabled, total_stop.amount);
}

LadderPreparation prepare_ladder_sides(const LadderPricingInput& in, const Config& config) {
  const LoggerPtr logger = in.logger ? in.logger : application_logger();
  auto record = [&](const Json& row) {
    if (in.record_feedback) in.record_feedback(row);
  };
  const double tick = in.tick_size;
  if (!std::isfinite(tick) || tick <= 0) refuse("tick size无效");
  const double multiplier = config.get(keys::martingale_ai_volume_multiplier);
  const double stop_buffer = config.get(keys::martingale_ai_remote_stop_buffer);
  const bool stop_enabled = config.get(keys::martingale_ai_stop_enabled);

  LadderPreparation out;
  const TotalStopSettings total_stop = detail::_hybrid_total_stop_settings(config, in.hybrid_runtime);
  const bool total_in_force = total_stop.enabled;
  const auto n = static_cast<std::int64_t>(in.grouped.sides_with_levels());
  const double budget_share = in.risk_limit / static_cast<double>(std::max<std::int64_t>(1, n));
  out.sides_with_levels = n;

  // 1. The hybrid total stop, split over the sides within the account budget.
  double per_side_loss = 0.0;
  if (total_in_force) {
    per_side_loss = std::min(total_stop.amount, budget_share);
    if (per_side_loss < total_stop.amount) {
      record(Json{{"code", "total_stop_budget_allocated"},
                  {"requested_loss", total_stop.amount},
                  {"effective_loss_per_side", per_side_loss},
                  {"directions", n},
                  {"risk_limit", in.risk_limit},
                  {"message", "双向计划按账户风险预算分配共同止损上限；未放宽账户硬风险限制"}});
    }
    if (!(per_side_loss > 0)) refuse("混合模式马丁总止损超过当前账户风险预算，未提交挂单");
  }
  out.hybrid_total_stop_enabled = total_in_force;
  out.hybrid_total_stop_requested = total_in_force ? total_stop.amount : 0.0;
  out.hybrid_total_stop_effective = total_in_force ? per_side_loss : 0.0;

  // 2. Each side with levels, LONG first.
  for (const char* side_name : {"LONG", "SHORT"}) {
    const std::string side = side_name;
    const bool is_long = side == "LONG";
    std::vector<Json> orders = in.grouped.orders(side);
    if (orders.empty()) continue;

    // 2.1 Nearest first, on the tick grid.
    std::vector<std::pair<double, Json>> priced;
    for (Json& order : orders) priced.emplace_back(order_entry_price(order), std::move(order));
    std::stable_sort(priced.begin(), priced.end(),
                     [&](const auto& a, const auto& b) { return is_long ? a.first > b.first : a.first < b.first; });
    const auto requested = static_cast<std::int64_t>(priced.size());
    out.requested_levels_by_side[side] = requested;

    PreparedLadderSide prepared;
    prepared.side = side;
    prepared.minimum_levels = in.minimum_levels[side];
    for (auto& [price, order] : priced) {
      prepared.prices.push_back(round_to_tick(price, tick));
      prepared.orders.push_back(std::move(order));
    }

    // 2.2 The nearest level keeps its distance from the quote.
    try {
      validate_first_entry_buffer(side, prepared.prices.front(), in.bid, in.ask, in.policy);
    } catch (const LadderRuleError&) {
      const double distance =
          in.policy.first_entry_minimum_distance > 0 ? in.policy.first_entry_minimum_distance : in.minimum_distance;
      prepared.prices.front() =
          is_long ? floor_to_tick(in.bid - distance, tick) : ceil_to_tick(in.ask + distance, tick);
      validate_first_entry_buffer(side, prepared.prices.front(), in.bid, in.ask, in.policy);
      logger->info("Adjusted nearest {} martingale pending level away from quote: {}", side,
                   loose::number_text(prepared.prices.front()));
    }

    // 2.3 Noise spacing, outward only.
    auto [spaced, changed] = normalize_ladder_spacing(side, prepared.prices, tick, in.policy.minimum_spacing);
    prepared.prices = std::move(spaced);
    if (changed)
      logger->info("Adjusted {} martingale ladder levels outward to satisfy noise spacing: {}", side,
                   prices_text(prepared.prices));
    for (std::size_t i = 0; i < prepared.orders.size(); ++i) prepared.orders[i]["entry_price"] = prepared.prices[i];

    // 2.4 Remote levels past a too-wide gap.
    try {
      auto [kept, row] = trim_excessive_spacing(side, prepared.prices, in.policy, prepared.minimum_levels);
      if (row) {
        keep_first(prepared, kept.size());
        record(*row);
        logger->info("Trimmed remote {} martingale levels: {}", side, loose::text((*row)["message"]));
      }
    } catch (const LadderRuleError& error) {
      record(Json{{"code", "ladder_spacing_rejected"},
                  {"side", side},
                  {"requested_levels", static_cast<std::int64_t>(prepared.prices.size())},
                  {"kept_levels", 0},
                  {"hard_maximum_spacing", in.policy.hard_maximum_spacing ? Json(*in.policy.hard_maximum_spacing)
                                                                           : Json(nullptr)},
                  {"message", error.what()}});
      throw;
    }

    // 2.5 The side's invalidation line.
    const double line = is_long ? in.cancel_if_below : in.cancel_if_above;
    if (line > 0) {
      const bool crossed = is_long ? in.bid <= line : in.ask >= line;
      std::vector<std::size_t> valid;
      for (std::size_t i = 0; i < prepared.prices.size(); ++i)
        if (is_long ? prepared.prices[i] > line : prepared.prices[i] < line) valid.push_back(i);
      const auto count = static_cast<std::int64_t>(prepared.prices.size());
      if (crossed || valid.empty()) {
        record(Json{{"code", "pending_invalidation_before_submit"},
                    {"side", side},
                    {"invalidation_line", line},
                    {"bid", in.bid},
                    {"ask", in.ask},
                    {"requested_levels", count},
                    {"kept_levels", 0},
                    {"message", "挂单计划已越过失效线，未提交陈旧挂单"}});
        continue;
      }
      if (static_cast<std::int64_t>(valid.size()) < count) {
        PreparedLadderSide filtered = prepared;
        filtered.prices.clear();
        filtered.orders.clear();
        for (std::size_t i : valid) {
          filtered.prices.push_back(prepared.prices[i]);
          filtered.orders.push_back(prepared.orders[i]);
        }
        prepared = std::move(filtered);
        record(Json{{"code", "pending_invalidation_suffix_trimmed"},
                    {"side", side},
                    {"invalidation_line", line},
                    {"requested_levels", count},
                    {"kept_levels", static_cast<std::int64_t>(valid.size())},
                    {"message", "失效线外层级未提交"}});
      }
    }

    // 2.6 and 2.7 Gaps and executable distance.
    validate_adaptive_spacing(in.symbol, prepared.prices, in.policy);
    try {
      validate_structure_spacing(prepared.prices, tick);
    } catch (const LadderRuleError& error) {
      if (error.what() != EQUAL_GRID_MESSAGE) throw;
      logger->warn("AI挂单层级近似等距，已通过报价/止损/风险校验后允许提交；建议后续优先使用真实结构层");
    }
    for (double price : prepared.prices) validate_limit_price(side, price, in.bid, in.ask, in.minimum_distance);

    // 2.8 The common stop. With the remote stop switched off the orders carry none, but the budget
    // still measures the side where the stop would stand.
    if (!total_in_force) {
      double stop = ladder_common_stop(side, prepared.prices, in.symbol, in.minimum_distance, stop_buffer, tick,
                                       in.policy, line)
                        .stop;
      if (in.hybrid_runtime && in.market && stop > 0)
        stop = hybrid_nearer_structural_stop(side, prepared.prices, stop, *in.market, tick, in.minimum_distance, in.bid,
                                             in.ask, line);
      if (!(stop > 0)) refuse("共同止损超出有效价格范围，未提交挂单");
      prepared.budget_stop = stop;
      prepared.stop = stop_enabled ? stop : 0.0;
    }

    // 2.9 and 2.10 Volumes and the tick value.
    for (const Json& order : prepared.orders) {
      std::string reason = order.contains("reason") ? loose::text(order["reason"]) : std::string();
      prepared.reasons.push_back(reason.empty() ? std::string(kDefaultLevelReason) : reason);
    }
    prepared.start_volume = in.start_volume * in.size_factors[side];
    prepared.levels = build_levels(side, prepared.prices, prepared.start_volume, multiplier, in.volume_min,
                                   in.volume_step, in.volume_max, prepared.stop, prepared.reasons);
    prepared.tick_value = effective_tick_value(tick, in.rules.loss_per_tick(), in.rules.contract_size);

    // 2.11 The hybrid total stop anchored to level one.
    if (total_in_force) {
      const auto before = static_cast<std::int64_t>(prepared.levels.size());
      auto [kept, stop] = first_level_stop_and_trim(side, prepared.levels, per_side_loss, tick, prepared.tick_value,
                                                    in.minimum_distance);
      prepared.levels = std::move(kept);
      prepared.stop = prepared.budget_stop = stop;
      if (static_cast<std::int64_t>(prepared.levels.size()) < before) {
        keep_first(prepared, prepared.levels.size());
        record(Json{{"code", "total_stop_suffix_trimmed"},
                    {"side", side},
                    {"requested_levels", before},
                    {"kept_levels", static_cast<std::int64_t>(prepared.levels.size())},
                    {"common_stop", stop},
                    {"message", "超出用户马丁总止损价格的后缀层已删除，其余层继续提交"}});
        logger->info("Trimmed {} levels beyond configured Hybrid total stop: {}", side, prices_text(prepared.prices));
      }
    }
    out.sides.push_back(std::move(prepared));
  }

  auto rebuild = [&](PreparedLadderSide& side, double start_volume) {
    side.levels = build_levels(side.side, side.prices, start_volume, multiplier, in.volume_min, in.volume_step,
                               in.volume_max, side.stop, side.reasons);
  };
  auto total_risk = [&] {
    double total = 0.0;
    for (const PreparedLadderSide& side : out.sides) total += prepared_side_risk(side, tick, total_stop);
    return total;
  };
  auto exceeds = [&](double total) { return total > in.risk_limit + 0.000000001; };

  // 3. Remote levels leave first, from the side that loses most, down to each side's minimum.
  double total = total_risk();
  while (exceeds(total) && !total_in_force) {
    PreparedLadderSide* candidate = nullptr;
    double candidate_risk = -1.0;
    for (PreparedLadderSide& side : out.sides) {
      if (static_cast<std::int64_t>(side.levels.size()) <= side.minimum_levels) continue;
      const double risk = prepared_side_risk(side, tick, total_stop);
      if (!candidate || risk > candidate_risk) {
        candidate = &side;
        candidate_risk = risk;
      }
    }
    if (!candidate) break;
    keep_first(*candidate, candidate->prices.size() - 1);
    rebuild(*candidate, candidate->start_volume);
    total = total_risk();
  }

  // 4. Then volumes shrink, never below the broker minimum.
  if (exceeds(total)) {
    if (total_in_force)
      refuse(fmt::format("保留层在共同止损处的合计理论风险 {:.2f} {} 超过账户风险上限 {:.2f} {}，未提交挂单", total,
                         in.currency, in.risk_limit, in.currency));
    const double factor = total > 0 ? std::min(1.0, 0.98 * in.risk_limit / total) : 0.0;
    if (!(factor > 0)) refuse("完整阶梯理论止损超过风险预算，无法安全缩减");
    for (PreparedLadderSide& side : out.sides) rebuild(side, side.start_volume * factor);
    total = total_risk();
  }
  // 5. What still does not fit is refused.
  if (exceeds(total))
    refuse(fmt::format("保留层在共同止损处的合计理论风险 {:.2f} {} 超过账户硬风险上限 {:.2f} {}，未提交挂单", total,
                       in.currency, in.risk_limit, in.currency));
  out.total_worst_case_loss = total;

  // 6. Side plan values.
  const Json configured_target = config.get(keys::martingale_ai_single_side_profit_target);
  for (PreparedLadderSide& side : out.sides) {
    const bool is_long = side.side == "LONG";
    const ProfitTargetChoice target =
        detail::_hybrid_profit_target_for_side(in.plan, side.side, configured_target, config, in.hybrid_runtime);
    SidePlanFields fields;
    fields.levels = side.levels;
    fields.target_prices_by_filled_count = target_prices_by_filled_count(
        side.side, side.levels, target.target, is_long ? in.ask : in.bid, tick, side.tick_value);
    const auto& targets = fields.target_prices_by_filled_count;
    fields.prefill_tp_armed = !targets.empty() && (is_long ? in.bid < targets.front() : in.ask > targets.front());
    fields.profit_target = target.target;
    fields.profit_target_source = target.source;
    fields.tick_size = tick;
    fields.tick_value = side.tick_value;
    fields.remote_stop = side.stop;
    if (!total_in_force && !stop_enabled) fields.budget_stop = side.budget_stop;
    fields.minimum_stop_distance = in.minimum_distance;
    const double first_loss =
        side.stop > 0 ? theoretical_stop_loss({side.levels.front()}, tick, side.tick_value) : 0.0;
    fields.basket_loss_cap = std::min(first_loss, budget_share);
    if (in.continuation_orders)
      fields.continuation_orders =
          in.continuation_orders(side.side, in.broker_expiry_at, side.levels.front().volume, in.rules);
    fields.total_stop_enabled = total_in_force;
    if (total_in_force) {
      fields.total_stop_loss = per_side_loss;
      fields.total_stop_planned_loss = prepared_side_risk(side, tick, total_stop);
      fields.total_stop_initial_attached_loss = first_loss;
    }
    fields.structure_invalidation_below = in.cancel_if_below;
    fields.structure_invalidation_above = in.cancel_if_above;
    fields.first_fill_deadline = static_cast<double>(in.broker_expiry_at);
    fields.broker_expiry_at = in.broker_expiry_at;
    fields.pending_expiry_minutes = in.pending_expiry_minutes;
    fields.expected_path = in.expected_path;
    fields.cancel_if_below = in.cancel_if_below;
    fields.cancel_if_above = in.cancel_if_above;
    side.side_plan = side_plan_record(fields);
  }

  // 7. Plan counters.
  for (const PreparedLadderSide& side : out.sides) {
    const auto placed = static_cast<std::int64_t>(side.levels.size());
    const std::int64_t requested = out.requested_levels_by_side.value(side.side, placed);
    const std::int64_t trimmed = std::max<std::int64_t>(0, requested - placed);
    out.submitted_levels_by_side[side.side] = placed;
    out.risk_trimmed_levels_by_side[side.side] = trimmed;
    out.risk_trimmed_total += trimmed;
  }
  return out;
}

}  // namespace brightloom::martingale
