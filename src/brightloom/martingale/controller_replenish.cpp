// The one-side refill of a two-way ladder: when one side has finished inside the trading window, AI2
// alone is asked for a fresh ladder of that side, which is priced and measured by the same rules as
// a first submission (together with the surviving side's worst loss) and sent level by level. The
// surviving side is never touched.
//
// A refill runs on its own thread and holds the replenishment lock for its whole run, so refills of
// the two sides never overlap; the controller lock is taken only for the short checks and writes.
// Every re-entry compares the plan generation, so an old refill never writes into a newer plan.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_ladder_budget.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"
#include "brightloom/martingale/controller_submission.h"
#include "brightloom/martingale/martingale_continuation.h"

namespace brightloom::martingale {
namespace {

using loose::member;

// A refill that cannot go on now; the failure path sets the retry time.
BRIGHTLOOM_ERROR_KIND(RefillFailure, RuntimeError);
// A refill that ends quietly: no retry time, the side stays empty until the monitor asks again.
struct RefillStop {};

[[noreturn]] void fail(const std::string& message) { throw RefillFailure(message); }

double num(const Json& record, std::string_view key) { return loose::finite_or(member(record, key), 0.0); }

std::int64_t count_of(const Json& view, const std::string& key) {
  return std::max<std::int64_t>(0, loose::integer_or(member(view, key), 0));
}

// The side shows neither positions nor orders, and reports both counts.
bool side_flat(const Json& view, const std::string& p) {
  const auto positions = loose::integer(member(view, p + "_positions"));
  const auto orders = loose::integer(member(view, p + "_orders"));
  return positions && orders && *positions <= 0 && *orders <= 0;
}

std::string prefix_of(std::string_view side) { return side == "SHORT" ? "short" : "long"; }

}  // namespace

// ---- Scheduling (the monitor, under the lock) ------------------------------------------------------

void Controller::_schedule_martingale_side_replenishment(const std::string& side_in, const AccountState& account,
                                                         Json& plan) {
  Section section(*this);
  // 1-2. A failed rollback's lock holds every refill back.
  if (!_in_trading_session() || !plan.is_object() || _submission_safety_locked()) return;
  const std::string side = loose::upper(loose::trim(side_in));
  if ((side != "LONG" && side != "SHORT") || plan_side(plan, side)) return;
  // 3.
  std::string direction = loose::lower(loose::trim(loose::text(member(plan, "direction_mode"))));
  if (direction.empty()) direction = loose::lower(loose::trim(config_.get(keys::martingale_ai_direction_mode)));
  if (direction != "two_way" || num(plan, "authorization_deadline") - now_seconds() < 60.0) return;
  // 4-5.
  if (!plan["replenishing_sides"].is_array()) plan["replenishing_sides"] = Json::array();
  Json& running = plan["replenishing_sides"];
  if (std::find(running.begin(), running.end(), Json(side)) != running.end()) return;
  running.push_back(side);
  if (plan.contains("side_retry_at") && plan["side_retry_at"].is_object()) plan["side_retry_at"].erase(side);
  const double created_at = record_number(plan, "created_at", 0.0);
  const std::string session = account.bridge_session;
  try {
    start_worker("martingale-replenish-" + loose::lower(side),
                 [this, side, session, created_at] { _run_martingale_side_replenishment(side, session, created_at); });
  } catch (...) {
    Json& list = plan["replenishing_sides"];
    list.erase(std::remove(list.begin(), list.end(), Json(side)), list.end());
    throw;
  }
}

// ---- The refill ---------------------------------------------------------------------------------------

void Controller::_run_martingale_side_replenishment(const std::string& side, const std::string& session,
                                                    double created_at) {
  std::lock_guard refill(_replenishment_lock);
  const bool hybrid = is_hybrid();
  const bool dry_run = config_.get(keys::dry_run);
  const std::string symbol = trading_symbol();
  const std::string p = prefix_of(side);
  const bool is_long = side == "LONG";
  double retry_delay = 60.0;

  // Under the lock: the plan is still this generation.
  auto same_generation = [&] {
    return state_.martingale_plan.is_object() && record_number(state_.martingale_plan, "created_at", 0.0) == created_at;
  };
  // The plan's own exit, or a running safe exit that keeps the plan while it unwinds the account.
  auto exiting = [&] {
    return loose::truthy(member(state_.martingale_plan, "exit_requested")) || state_.exit_active();
  };
  auto window_open = [&] {
    Section section(*this);
    return same_generation() && !exiting() && state_.smart_enabled && !config_.get(keys::analysis_only) &&
           now_seconds() < num(state_.martingale_plan, "authorization_deadline") && !_submission_safety_locked();
  };

  // What was sent, for the rollback and the commit.
  std::int64_t placed = 0;
  Json side_plan;
  // The side plan with its first `count` levels, as it stands at the broker.
  auto trimmed_side_plan = [&](std::int64_t count) {
    Json kept = side_plan;
    Json& levels = kept["levels"];
    if (levels.size() > static_cast<std::size_t>(count)) levels.erase(levels.begin() + count, levels.end());
    Json& targets = kept["target_prices_by_filled_count"];
    if (targets.size() > static_cast<std::size_t>(count)) targets.erase(targets.begin() + count, targets.end());
    kept["submitted_at"] = now_seconds();
    return kept;
  };
  // The owned orders of the side are withdrawn and, outside dry run, a filled level is closed.
  // Returns "" when a fresh snapshot confirms the side flat, else what is left unconfirmed.
  auto roll_back = [&]() -> std::string {
    // The withdrawal protects: the user's safe exit does not hold it back, only the program's stop.
    const ScopedRequestStop engine_stop(stop_source_);
    std::vector<std::string> failures;
    try {
      const BridgeAck ack = bridge_->cancel_martingale_pending(session, _martingale_management_request(side));
      if (!_bridge_ack_success(ack)) failures.push_back(side + ":" + _bridge_ack_detail(ack.record(), "撤单未确认"));
    } catch (const std::exception& error) {
      failures.push_back(side + ":" + error.what());
    }
    if (!dry_run) {
      try {
        const AccountState check = bridge_->read_fresh_state();
        const Json view = _martingale_status(check);
        if (!check.online || !_owned_counts(check)) throw RuntimeError("桥接快照未提供AI马丁订单计数");
        if (count_of(view, p + "_positions") > 0) {
          MartingaleSideRequest close = _martingale_management_request(side);
          close.dry_run = false;
          const BridgeAck ack = bridge_->close_martingale_side(session, close);
          if (!_bridge_ack_success(ack)) failures.push_back(side + ":部分成交平仓未确认");
        } else if (count_of(view, p + "_orders") > 0) {
          failures.push_back(side + ":仍检测到残留挂单");
        }
      } catch (const std::exception& error) {
        failures.push_back(std::string("补单回滚复核失败:") + error.what());
      }
    }
    return fmt::format("{}", fmt::join(failures, "；"));
  };
  // An unconfirmed rollback locks the controller: the placed levels stay protected by the monitor
  // while the plan is the same generation, and nothing new goes out until they are gone. At the
  // program's stop nothing is withdrawn and nothing locks: what went out (`kept` levels, an
  // unanswered one included) stays in the saved plan, which the next start manages.
  // The plan this run refills, as it stood when the run began.
  Json snapshot;
  auto keep_unconfirmed = [&](const std::string& detail, bool stopped, std::int64_t kept_count) {
    if (stopped) {
      logger_->info("AI martingale side replenishment stopped by the program's stop side={}; {} level(s) kept",
                    side, kept_count);
    } else {
      logger_->error("AI martingale side replenishment rollback unconfirmed side={}: {}", side, detail);
    }
    Section section(*this);
    const bool lock = !stopped && state_.smart_enabled && !config_.get(keys::analysis_only) && !state_.exit_active();
    if (lock) _set_submission_safety_lock();
    if (same_generation()) {
      state_.martingale_plan["sides"][side] = trimmed_side_plan(kept_count);
      if (state_.martingale_plan.contains("side_retry_at") && state_.martingale_plan["side_retry_at"].is_object())
        state_.martingale_plan["side_retry_at"].erase(side);
      state_.message = stopped ? fmt::format("程序正在退出：{}补单已提交{}层后停止，已纳入计划，下次启动后继续管理", side,
                                             kept_count)
                               : fmt::format("{}补单回滚未确认，已将已提交层级纳入计划保护：{}", side, detail);
      _martingale_plan_event(state_.martingale_plan, stopped ? "stopped_with_program" : "rollback_unconfirmed",
                             "place_pending", side, Json{{"placed_levels", kept_count}, {"detail", detail}});
    } else if (stopped) {
      // The plan was replaced or ended: the levels go on file beside the live plan (its own one-side
      // plan when none is left), which the next start takes up; nothing may stand unmanaged.
      Json& live = state_.martingale_plan;
      const std::string message =
          fmt::format("程序正在退出：{}补单已提交{}层后停止，已纳入计划，下次启动后继续管理", side, kept_count);
      if (!live.is_object() && snapshot.is_object()) {
        // This run's generation again, holding only the refilled side, as a restart takes it up.
        live = snapshot;
        Json kept = trimmed_side_plan(kept_count);
        kept["partially_placed"] = true;
        live["sides"] = Json{{side, std::move(kept)}};
        live["replenishing_sides"] = Json::array();
        live.erase(std::string(PLAN_REFILL_MARK));
        state_.message = message;
      } else if (live.is_object() && !plan_side(live, side)) {
        live[std::string(PLAN_REFILL_MARK)][side] = trimmed_side_plan(kept_count);
        state_.message = message;
      } else {
        // The live plan's own side of that name manages every owned order of the side.
        logger_->warn("AI martingale side replenishment stopped after the plan changed side={}; {} level(s) left "
                      "with the live plan's {} side",
                      side, kept_count, side);
      }
    } else if (lock) {
      state_.message = "单侧补单回滚未确认，已安全锁定并停止继续下单：" + detail;
    }
    _save_runtime_state();
  };

  try {
    // 1.
    {
      Section section(*this);
      const Json& plan = state_.martingale_plan;
      if (!same_generation() || exiting() || !state_.smart_enabled || config_.get(keys::analysis_only) ||
          num(plan, "authorization_deadline") - now_seconds() < 60.0)
        throw RefillStop{};
      snapshot = plan;
    }
    const double deadline = num(snapshot, "authorization_deadline");

    // 2. The side must be flat at the broker.
    std::optional<AccountState> flat;
    for (int read = 0; read < 8 && !flat; ++read) {
      if (read > 0) sleep_for(0.5);
      const AccountState fresh = bridge_->read_fresh_state();
      const Json view = _martingale_status(fresh);
      if (hybrid_ownership_unreported(view)) fail("MT5桥接尚未确认混合订单归属");
      if (fresh.online && fresh.bridge_session == session && side_flat(view, p)) flat = fresh;
    }
    if (!flat) fail(side + "平仓撤单状态尚未同步完成");

    // 3.
    const std::optional<BrokerMarketSnapshot> fresh_market = bridge_->read_trade_market(symbol, 3.0);
    if (!fresh_market) fail("补单前经纪商实时行情暂不可用");
    if (!_in_trading_session()) throw RefillStop{};
    const BrokerMarketSnapshot& market = *fresh_market;

    // 4.
    std::int64_t levels_per_side = 0;
    double ai_start_volume = 0.0;
    std::int64_t minimum_levels = 1;
    ProfitTargetChoice target;
    const TotalStopSettings total_stop = detail::_hybrid_total_stop_settings(config_, hybrid);
    if (hybrid) {
      levels_per_side = std::clamp<std::int64_t>(config_.get(keys::hybrid_max_pending_per_side), 1, 100);
      ai_start_volume = config_.get(keys::hybrid_base_volume);
      ai_start_volume = std::isfinite(ai_start_volume) && ai_start_volume != 0.0
                            ? std::clamp(ai_start_volume, 0.000001, 1000.0)
                            : 0.01;
      minimum_levels = total_stop.enabled ? 1 : minimum_pending_levels(levels_per_side);
      Json targets = Json::object();
      if (member(snapshot, "profit_targets_by_side").is_object())
        targets[side] = member(snapshot["profit_targets_by_side"], side);
      const Json request = {{"_hybrid_profit_targets", targets},
                            {"hybrid_profit_target_policy", member(snapshot, "hybrid_profit_target_policy")}};
      target = detail::_hybrid_profit_target_for_side(
          request, side, config_.get(keys::hybrid_martingale_single_side_profit_target), config_, true);
    } else {
      levels_per_side = std::clamp<std::int64_t>(config_.get(keys::martingale_ai_max_pending_per_side), 1, 100);
      ai_start_volume = config_.get(keys::martingale_ai_start_volume);
      minimum_levels = minimum_pending_levels(levels_per_side);
      target = detail::_hybrid_profit_target_for_side(
          Json::object(), side, config_.get(keys::martingale_ai_single_side_profit_target), config_, false);
      target.policy = Json::object();
    }

    // 5-6.
    const Json settings = {{"execution_mode", "ai_pending"},
                           {"direction_mode", "one_way"},
                           {"target_side", side},
                           {"max_pending_per_side", levels_per_side},
                           {"minimum_pending_levels_per_side", minimum_levels},
                           {"start_volume", ai_start_volume},
                           {"volume_multiplier", config_.get(keys::martingale_ai_volume_multiplier)},
                           {"single_side_profit_target", target.target}};
    const std::string short_window = side + "补单剩余整轮授权不足1分钟，等待下一轮完整分析";
    if (deadline - now_seconds() < 60.0) fail(short_window);
    if (!_in_trading_session()) throw RefillStop{};
    Json answer = ai_->replenish_martingale_side(market, side, snapshot, settings);
    if (stop_requested()) {
      logger_->info("AI2 refill answer after the engine's stop dropped side={}; nothing acted on", side);
      throw RefillStop{};
    }
    if (!answer.is_object()) answer = Json::object();

    // 7.
    if (loose::upper_text(member(answer, "action")) != ALLOW_EA) {
      std::int64_t minutes = loose::integer_or(member(answer, "duration_minutes"), 0);
      if (minutes == 0) minutes = 5;
      retry_delay = std::clamp(static_cast<double>(minutes) * 60.0, 60.0, 1800.0);
      std::string reason = loose::trim(loose::text(member(answer, "reason")));
      if (reason.empty()) reason = "当前没有合适层级";
      fail("AI2暂不重挂" + side + "：" + reason);
    }

    // 8.
    const GroupedLadder grouped =
        group_exact_pending_orders(locate_pending_orders(answer), "one_way", levels_per_side, true, minimum_levels);
    if (grouped.orders(side).empty() || !grouped.orders(is_long ? "SHORT" : "LONG").empty())
      fail("AI2单侧补单只能返回" + side + "方向");

    // 9.
    answer = _ensure_pending_plan_guards(answer, market, &*flat);
    const double bid = market.bid();
    const double ask = market.ask();
    const PrefillGuards guards = validate_prefill_plan(answer, bid, ask, 1);
    std::int64_t lifetime = std::min<std::int64_t>(guards.expiry_minutes, 10);
    const double remaining = deadline - now_seconds();
    if (remaining < 60.0) fail(short_window);
    lifetime = std::min<std::int64_t>(lifetime, std::max<std::int64_t>(1, static_cast<std::int64_t>(remaining / 60.0)));

    // 10.
    const SymbolRules rules = market.symbol_rules();
    const double tick = rules.tick_size > 0 ? rules.tick_size : (rules.point > 0 ? rules.point : 0.01);
    const double point = rules.point > 0 ? rules.point : tick;
    const double minimum_distance =
        std::max(std::max(rules.stops_level_points, rules.freeze_level_points) * point, 2.0 * tick);
    const LadderSpacingPolicy policy = adaptive_spacing_policy(symbol, market, tick, minimum_distance);

    // 11. Nearest first, on the tick grid.
    std::vector<std::pair<double, std::string>> priced;
    for (const Json& order : grouped.orders(side)) {
      const double price = order_entry_value(order);
      if (!(price > 0)) throw LadderRuleError("挂单价格必须是有效正数");
      std::string reason = loose::text(member(order, "reason"));
      priced.emplace_back(round_to_tick(price, tick),
                          reason.empty() ? std::string("AI单侧结构反转层级") : reason);
    }
    std::stable_sort(priced.begin(), priced.end(),
                     [&](const auto& a, const auto& b) { return is_long ? a.first > b.first : a.first < b.first; });
    std::vector<double> prices;
    std::vector<std::string> reasons;
    for (auto& [price, reason] : priced) {
      prices.push_back(price);
      reasons.push_back(std::move(reason));
    }

    // 12.
    try {
      validate_first_entry_buffer(side, prices.front(), bid, ask, policy);
    } catch (const LadderRuleError&) {
      const double d = policy.first_entry_minimum_distance > 0 ? policy.first_entry_minimum_distance : minimum_distance;
      prices.front() = is_long ? floor_to_tick(bid - d, tick) : ceil_to_tick(ask + d, tick);
      validate_first_entry_buffer(side, prices.front(), bid, ask, policy);
      logger_->info("Adjusted replenishment nearest {} level away from quote: {}", side,
                    loose::number_text(prices.front()));
    }
    // 13.
    {
      auto [spaced, changed] = normalize_ladder_spacing(side, prices, tick, policy.minimum_spacing);
      prices = std::move(spaced);
      if (changed)
        logger_->info("Adjusted replenishment {} ladder levels outward: {}", side, loose::dump_spaced(Json(prices)));
    }
    // 14.
    try {
      auto [kept, row] = trim_excessive_spacing(side, prices, policy, minimum_levels);
      if (row) {
        prices = std::move(kept);
        reasons.resize(prices.size());
        _record_execution_feedback(*row);
        logger_->info("Trimmed remote {} replenishment levels: {}", side, loose::text(member(*row, "message")));
      }
    } catch (const LadderRuleError& error) {
      _record_execution_feedback(Json{
          {"code", "ladder_spacing_rejected"},
          {"side", side},
          {"requested_levels", static_cast<std::int64_t>(prices.size())},
          {"kept_levels", 0},
          {"hard_maximum_spacing", policy.hard_maximum_spacing ? Json(*policy.hard_maximum_spacing) : Json(nullptr)},
          {"message", error.what()}});
      throw;
    }
    // 15.
    validate_adaptive_spacing(symbol, prices, policy);
    for (double price : prices) validate_limit_price(side, price, bid, ask, minimum_distance);

    // 16.
    const double line = is_long ? guards.cancel_if_below : guards.cancel_if_above;
    double stop = ladder_common_stop(side, prices, symbol, minimum_distance,
                                     config_.get(keys::martingale_ai_remote_stop_buffer), tick, policy, line)
                      .stop;

    // 17.
    double risk_limit = num(snapshot, "risk_limit");
    if (!(risk_limit > 0)) risk_limit = detail::_pending_plan_risk_limit(Json::object(), *flat, config_, hybrid).limit;

    // 18.
    std::int64_t side_count = 1;
    if (member(snapshot, "sides").is_object())
      for (const auto& [name, surviving] : snapshot["sides"].items())
        if (name != side && !side_plan_levels(surviving, name).empty()) ++side_count;
    const double effective_total_stop = total_stop.enabled && risk_limit > 0
                                            ? std::min(total_stop.amount, risk_limit / static_cast<double>(side_count))
                                            : total_stop.amount;

    // 19. The stop the orders carry; with the broker stop switched off the side is still measured at
    // the stop the rules would place.
    if (hybrid && !total_stop.enabled && stop > 0)
      stop = hybrid_nearer_structural_stop(side, prices, stop, market, tick, minimum_distance, bid, ask, line);
    double budget_stop = stop;
    if (total_stop.enabled) {
      stop = 0.0;
    } else {
      if (!(budget_stop > 0)) fail("补单共同止损超出有效价格范围，未提交补单");
      if (!config_.get(keys::martingale_ai_stop_enabled)) stop = 0.0;
    }

    // 20.
    const double volume_min = rules.volume_min > 0 ? rules.volume_min : 0.01;
    const double volume_max = rules.volume_max > 0 ? rules.volume_max : 100.0;
    const double volume_step = rules.volume_step > 0 ? rules.volume_step : volume_min;
    // The side goes out at the share of the start volume the ladder was sent at (a plan without the
    // record: the whole start volume).
    const double factor = loose::finite_or(member(member(snapshot, "start_volume_factors_by_side"), side), 1.0);
    const double start_volume = config_.get(keys::martingale_ai_start_volume) * (factor > 0 && factor < 1 ? factor : 1.0);
    const double multiplier = config_.get(keys::martingale_ai_volume_multiplier);
    const double loss_per_tick = effective_tick_value(tick, rules.loss_per_tick(), rules.contract_size);
    auto build = [&] {
      return build_levels(side, prices, start_volume, multiplier, volume_min, volume_step, volume_max, stop, reasons);
    };
    std::vector<PendingLevel> levels = build();

    // 21.
    if (total_stop.enabled) {
      const auto before = static_cast<std::int64_t>(levels.size());
      auto [kept, common] =
          first_level_stop_and_trim(side, levels, effective_total_stop, tick, loss_per_tick, minimum_distance);
      levels = std::move(kept);
      stop = budget_stop = common;
      prices.resize(levels.size());
      reasons.resize(levels.size());
      if (static_cast<std::int64_t>(levels.size()) < before) {
        _record_execution_feedback(Json{{"code", "total_stop_suffix_trimmed"},
                                        {"side", side},
                                        {"requested_levels", before},
                                        {"kept_levels", static_cast<std::int64_t>(levels.size())},
                                        {"common_stop", common},
                                        {"replenishment", true},
                                        {"message", "补单中超出用户马丁总止损价格的后缀层已删除，其余层继续提交"}});
        logger_->info("Trimmed replenishment {} levels beyond configured Hybrid total stop: {}", side,
                      loose::dump_spaced(Json(prices)));
      }
    }

    // 22. The surviving sides' worst loss (levels without a broker stop at the side's stop of record).
    double surviving_risk = 0.0;
    if (member(snapshot, "sides").is_object()) {
      for (const auto& [name, surviving] : snapshot["sides"].items()) {
        if (name == side) continue;
        const double fallback =
            num(surviving, "remote_stop") > 0 ? num(surviving, "remote_stop") : num(surviving, "budget_stop");
        std::vector<PendingLevel> measured;
        for (PendingLevel level : side_plan_levels(surviving, name)) {
          if (!(level.stop_loss > 0)) level.stop_loss = fallback;
          if (level.stop_loss > 0) measured.push_back(std::move(level));
        }
        if (!measured.empty())
          surviving_risk += detail::_pending_side_risk(measured, tick, loss_per_tick,
                                                       loose::truthy(member(surviving, "total_stop_enabled")),
                                                       num(surviving, "total_stop_loss"));
      }
    }
    // 23.
    auto at_budget_stop = [&] {
      std::vector<PendingLevel> measured = levels;
      for (PendingLevel& level : measured) level.stop_loss = budget_stop;
      return measured;
    };
    double side_risk = budget_stop > 0 ? detail::_pending_side_risk(at_budget_stop(), tick, loss_per_tick,
                                                                    total_stop.enabled, effective_total_stop)
                                       : 0.0;
    auto exceeds = [&] { return side_risk + surviving_risk > risk_limit + 0.000000001; };
    // 24. Remote levels leave first, down to the smallest acceptable ladder.
    if (exceeds() && !total_stop.enabled) {
      const std::int64_t floor_levels = minimum_pending_levels(levels_per_side);
      while (exceeds() && static_cast<std::int64_t>(prices.size()) > floor_levels) {
        prices.pop_back();
        reasons.pop_back();
        levels = build();
        side_risk = budget_stop > 0 ? theoretical_stop_loss(at_budget_stop(), tick, loss_per_tick) : 0.0;
      }
    }
    if (exceeds()) {
      const double measure = side_risk + surviving_risk;
      if (total_stop.enabled)
        fail(fmt::format("补单保留层在共同止损处的合计理论风险{:.2f}超过账户风险上限{:.2f}，未提交补单", measure,
                         risk_limit));
      fail(fmt::format("补单完整阶梯理论止损{:.2f}超过高回撤安全线{:.2f}，未提交补单", measure, risk_limit));
    }

    // 25.
    const std::vector<double> targets =
        target_prices_by_filled_count(side, levels, target.target, is_long ? ask : bid, tick, loss_per_tick);

    // 26. Final broker check.
    {
      const AccountState fresh = bridge_->read_fresh_state();
      const Json view = _martingale_status(fresh);
      if (hybrid_ownership_unreported(view)) fail("MT5桥接尚未确认混合订单归属");
      if (!fresh.online || fresh.bridge_session != session || !side_flat(view, p))
        fail(side + "补单提交前状态发生变化");
    }
    // 27.
    if (!window_open()) fail("补单提交前整轮授权已结束或用户停止执行");

    // The side plan as it will be committed.
    const std::int64_t broker_expiry_at =
        static_cast<std::int64_t>(now_seconds() + static_cast<double>(lifetime) * 60.0);
    const std::string execution_plan_id = random_hex32();
    {
      SidePlanFields fields;
      fields.levels = levels;
      fields.target_prices_by_filled_count = targets;
      fields.prefill_tp_armed = !targets.empty() && (is_long ? bid < targets.front() : ask > targets.front());
      fields.profit_target = target.target;
      fields.profit_target_source = target.source;
      fields.tick_size = tick;
      fields.tick_value = loss_per_tick;
      fields.remote_stop = stop;
      if (!total_stop.enabled && !(stop > 0)) fields.budget_stop = budget_stop;
      fields.minimum_stop_distance = minimum_distance;
      const double first_loss = stop > 0 ? theoretical_stop_loss({levels.front()}, tick, loss_per_tick) : 0.0;
      fields.basket_loss_cap = std::min(first_loss, risk_limit / static_cast<double>(side_count));
      fields.continuation_orders = continuation_queue(answer, side, broker_expiry_at, levels.front().volume, rules);
      fields.total_stop_enabled = total_stop.enabled;
      if (total_stop.enabled) {
        fields.total_stop_loss = effective_total_stop;
        fields.total_stop_planned_loss = side_risk;
        fields.total_stop_initial_attached_loss = first_loss;
      }
      fields.structure_invalidation_below = guards.cancel_if_below;
      fields.structure_invalidation_above = guards.cancel_if_above;
      fields.first_fill_deadline = static_cast<double>(broker_expiry_at);
      fields.broker_expiry_at = broker_expiry_at;
      fields.pending_expiry_minutes = lifetime;
      fields.expected_path = guards.expected_path;
      fields.cancel_if_below = guards.cancel_if_below;
      fields.cancel_if_above = guards.cancel_if_above;
      side_plan = side_plan_record(fields);
      side_plan["execution_plan_id"] = execution_plan_id;
      side_plan["distance_policy"] = policy.to_json();
    }

    // 28-29. Level by level; a failure after the first level withdraws what went out.
    // A level whose answer is still out may stand at the broker.
    std::int64_t unanswered = 0;
    try {
      const double first_target = targets.empty() ? 0.0 : targets.front();
      for (const PendingLevel& level : levels) {
        if (!window_open() || stop_requested()) fail("用户已停止执行或整轮授权到期，停止剩余单侧补单");
        const MartingalePendingOrder order =
            ladder_level_order(symbol, level, first_target, hybrid, execution_plan_id, broker_expiry_at, dry_run);
        // From here on the level may stand at the broker: on file first, so a quit or a crash while
        // its answer is out leaves it in the saved plan.
        {
          Section section(*this);
          if (same_generation()) {
            state_.martingale_plan[std::string(PLAN_REFILL_MARK)][side] = trimmed_side_plan(placed + 1);
            _save_runtime_state();
          }
        }
        unanswered = 1;
        const BridgeAck ack = bridge_->place_martingale_pending(session, order);
        unanswered = 0;
        if (!_bridge_ack_success(ack)) fail(_bridge_ack_detail(ack.record(), "MT5拒绝单侧补单"));
        ++placed;
      }
    } catch (const std::exception& error) {
      if (stop_requested()) {
        if (placed + unanswered > 0) keep_unconfirmed(error.what(), true, placed + unanswered);
        throw RefillStop{};
      }
      if (placed > 0) {
        const std::string unconfirmed = roll_back();
        if (!unconfirmed.empty()) {
          if (stop_requested()) {
            keep_unconfirmed(unconfirmed, true, placed);
          } else {
            keep_unconfirmed(unconfirmed, false, placed);
          }
          throw RefillStop{};
        }
      }
      throw;
    }

    // 30. Commit, unless the plan was replaced meanwhile (then what went out is withdrawn).
    bool committed = false;
    {
      Section section(*this);
      if (same_generation()) {
        Json& plan = state_.martingale_plan;
        side_plan["submitted_at"] = now_seconds();
        plan["sides"][side] = side_plan;
        if (hybrid) {
          if (!plan["profit_targets_by_side"].is_object()) plan["profit_targets_by_side"] = Json::object();
          plan["profit_targets_by_side"][side] = target.target;
        }
        if (plan.contains("side_retry_at") && plan["side_retry_at"].is_object()) plan["side_retry_at"].erase(side);
        if (!state_.exit_active()) {
          state_.mode = std::string(MODE_AI_PENDING_ACTIVE);
          state_.message = fmt::format("{}单边止盈后已仅调用AI2，独立补充{}层新挂单；另一方向保持原计划", side, placed);
        }
        committed = true;
      }
    }
    if (!committed) {
      // At the program's stop nothing is withdrawn: what went out is kept on file instead.
      const bool skipped = stop_requested();
      const std::string unconfirmed = skipped ? std::string() : roll_back();
      if (skipped || !unconfirmed.empty()) keep_unconfirmed(unconfirmed, stop_requested(), placed);
      throw RefillStop{};
    }
    logger_->info("AI martingale side replenished side={} levels={} plan_id={}", side, placed, execution_plan_id);
  } catch (const RefillStop&) {
  } catch (const std::exception& error) {
    logger_->warn("AI martingale side replenishment failed side={}: {}", side, error.what());
    Section section(*this);
    const Json& plan = state_.martingale_plan;
    if (same_generation() && !exiting() && now_seconds() < num(plan, "authorization_deadline")) {
      Json& live = state_.martingale_plan;
      if (!live["side_retry_at"].is_object()) live["side_retry_at"] = Json::object();
      live["side_retry_at"][side] = now_seconds() + retry_delay;
      const auto minutes = std::max<std::int64_t>(1, static_cast<std::int64_t>(retry_delay / 60.0));
      if (!_submission_safety_locked())
        state_.message = fmt::format("{}独立补单暂未完成，{}分钟后仅重试该方向：{}", side, minutes, error.what());
    }
  }

  // End of every run: its levels now stand in the plan's sides or were withdrawn.
  Section section(*this);
  if (same_generation()) {
    Json& plan = state_.martingale_plan;
    Json& running = plan["replenishing_sides"];
    if (running.is_array()) running.erase(std::remove(running.begin(), running.end(), Json(side)), running.end());
    const std::string mark(PLAN_REFILL_MARK);
    if (plan.contains(mark)) {
      if (plan[mark].is_object()) plan[mark].erase(side);
      if (!plan[mark].is_object() || plan[mark].empty()) plan.erase(mark);
    }
    _save_runtime_state();
  }
}

}  // namespace brightloom::martingale
