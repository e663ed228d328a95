// The AI-pending submission of the martingale controller: from an AI2 authorisation to a live,
// recorded ladder, all or nothing. AI, quote, account and bridge calls run outside the lock; every
// run-state change is published at once under it.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_ladder_budget.h"
#include "brightloom/martingale/controller_ladder_pricing.h"
#include "brightloom/martingale/controller_plan.h"
#include "brightloom/martingale/controller_submission.h"
#include "brightloom/martingale/martingale_continuation.h"

namespace brightloom::martingale {
namespace {

// Refusals inside the all-or-nothing block.
BRIGHTLOOM_ERROR_KIND(SubmissionAbort, RuntimeError);
// The program's stop inside that block: what went out is kept, nothing is withdrawn.
BRIGHTLOOM_ERROR_KIND(SubmissionStopped, RuntimeError);

// The bridge's answer to a command it did not send because the engine was stopped.
bool stopped_refusal(const BridgeAck& ack) { return ack.error() == "engine_stopped"; }

// Price grid of one snapshot, in price units. quote_rules overwrites these three defaults with
// positive values, so the guard and ladder steps never work with a tick or distance of 0.
struct QuoteRules {
  double tick = 0.01;
  double point = 0.01;
  double minimum_distance = 0.02;
};

QuoteRules quote_rules(const BrokerMarketSnapshot& market) {
  const SymbolRules rules = market.symbol_rules();
  QuoteRules out;
  // The first positive of tick size, point and 0.01 wins. The point borrows the tick in turn, so a
  // broker that reports just one of them still gets a usable grid.
  out.tick = rules.tick_size > 0 ? rules.tick_size : (rules.point > 0 ? rules.point : 0.01);
  out.point = rules.point > 0 ? rules.point : out.tick;
  // The two broker levels are counted in points, hence the product with the point. With levels 50
  // and 20, a point of 0.01 and a tick of 0.01 the distance is max(0.50, 0.02) = 0.50; with both
  // levels 0 the floor of two ticks leaves 0.02.
  out.minimum_distance =
      std::max(std::max(rules.stops_level_points, rules.freeze_level_points) * out.point, 2.0 * out.tick);
  return out;
}

// A spacing calculation that throws becomes an empty object instead of ending the run. The result
// is stored in the snapshot as `distance_policy`, where the guard filling reads it, and it also
// feeds the ladder pricing.
Json spacing_policy(const std::string& symbol, const BrokerMarketSnapshot& market, const QuoteRules& rules) {
  try {
    return adaptive_spacing_policy(symbol, market, rules.tick, rules.minimum_distance).to_json();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Builds the first half of status keys such as "short_positions" or "long_orders". Whatever is not
// exactly "SHORT" counts as long, so callers must pass the upper-case side names.
std::string side_prefix(std::string_view side) { return side == "SHORT" ? "short" : "long"; }

}  // namespace

// Sums positions and orders over both sides, e.g. 2 long positions, 1 long order and 3 short
// orders give {2, 4}. An empty result means the counts are unknown, which callers must keep apart
// from {0, 0}: only the latter lets a ladder go out or a safety lock end.
std::optional<std::pair<std::int64_t, std::int64_t>> Controller::_owned_counts(const AccountState& account) const {
  const Json view = _martingale_status(account);
  if (!view.is_object()) return std::nullopt;
  if (hybrid_ownership_unreported(view)) return std::nullopt;
  std::int64_t positions = 0;
  std::int64_t orders = 0;
  for (const char* side : {"long", "short"}) {
    const auto p = loose::integer(loose::member(view, fmt::format("{}_positions", side)));
    const auto o = loose::integer(loose::member(view, fmt::format("{}_orders", side)));
    // One unreadable count of the four makes the whole answer unknown; adding it as 0 would let an
    // account with live orders look flat.
    if (!p || !o) return std::nullopt;
    // Negative counts become 0 before they are added, so a -1 on one side cannot cancel a real
    // position on the other.
    positions += std::max<std::int64_t>(0, *p);
    orders += std::max<std::int64_t>(0, *o);
  }
  return std::pair{positions, orders};
}

// The mode alone is not enough: with the smart switch off this answers false even while the lock
// mode is still stored.
bool Controller::_submission_safety_locked() const {
  Section section(*this);
  return state_.smart_enabled && state_.mode == MODE_SAFETY_LOCK;
}

// Remembers the login and server held in the run state, because _check_submission_safety_lock
// accepts proof from that account only. The rollback calls this while it already holds the
// section, so Section must stay re-enterable on one thread. Saving is left to the caller.
void Controller::_set_submission_safety_lock() {
  Section section(*this);
  state_.mode = std::string(MODE_SAFETY_LOCK);
  state_.next_analysis_at = 0.0;
  state_.safety_lock_login = state_.account.login;
  state_.safety_lock_server = state_.account.server;
}

// Ends the safety lock once a fresh online snapshot of the locked account reports no owned
// positions and no owned orders. Every other outcome returns without touching the state, so the
// lock stays and a later call can try again.
void Controller::_check_submission_safety_lock() {
  Section section(*this);
  if (!(state_.smart_enabled && state_.mode == MODE_SAFETY_LOCK)) return;
  const AccountState fresh = bridge_->read_fresh_state();
  if (!fresh.online) return;
  // Only the account the lock was set on can prove its residue gone (a restored lock belongs to
  // the account whose scope it was loaded from).
  const std::string login = state_.safety_lock_login.empty() ? state_.account.login : state_.safety_lock_login;
  // The server fallback depends on the login being empty, not on the server, so the pair always
  // comes from one source and a stored login is never compared with the current account's server.
  const std::string server = state_.safety_lock_login.empty() ? state_.account.server : state_.safety_lock_server;
  if (login.empty() || fresh.login != login || fresh.server != server) return;
  const auto counts = _owned_counts(fresh);
  // Unknown counts keep the lock just as live ones do; a bridge that does not report ownership
  // proves nothing about the residue.
  if (!counts || counts->first > 0 || counts->second > 0) return;
  state_.mode = std::string(MODE_ANALYZING);
  state_.next_analysis_at = 0.0;
  state_.message = std::string(SAFETY_LOCK_LIFTED_MESSAGE);
  logger_->info("AI-pending safety lock lifted: no owned positions or orders remain");
  _save_runtime_state();
}

void Controller::_record_execution_feedback(const Json& feedback) {
  Section section(*this);
  record_execution_feedback(state_.execution_feedback, feedback, now_seconds());
}

Json Controller::recent_execution_feedback(const Json& limit) const {
  Section section(*this);
  return martingale::recent_execution_feedback(state_.execution_feedback, limit);
}

// Fills the guards from the snapshot's quote and its `distance_policy` field, so the caller has to
// set that field first. An exception hands back the plan as it came in, and the later validation
// then decides whether it can be used.
Json Controller::_ensure_pending_plan_guards(const Json& plan, const BrokerMarketSnapshot& market,
                                             const AccountState* account) const {
  if (!plan.is_object()) return plan;
  try {
    double bid = market.bid() > 0 ? market.bid() : 0.0;
    double ask = market.ask() > 0 ? market.ask() : 0.0;
    // Bid and ask are replaced one by one, so a snapshot with a good bid and no ask keeps its own
    // bid. Without an account a missing price stays 0 and the plan comes back unchanged.
    if ((!(bid > 0) || !(ask > 0)) && account) {
      const Json view = _martingale_status(*account);
      if (!(bid > 0)) bid = loose::finite_or(loose::member(view, "bid"), 0.0);
      if (!(ask > 0)) ask = loose::finite_or(loose::member(view, "ask"), 0.0);
    }
    return fill_pending_plan_guards(plan, bid, ask, quote_rules(market).tick, market.field("distance_policy"));
  } catch (const std::exception&) {
    return plan;
  }
}

// Body of the submission worker: it applies the plan, then starts the AI3 rolling step, then
// clears the busy flag, with the first two steps caught separately so that a failure in one does
// not skip the next. An absent epoch means the run is not tied to an analysis and passes each
// staleness check.
void Controller::_run_ai_pending_submission(const BrokerMarketSnapshot& market, const Decision& decision,
                                            const Json& cycle_id, std::optional<std::int64_t> epoch) {
  const std::string cycle = cycle_id.is_string() ? cycle_id.get<std::string>() : std::string();
  auto epoch_matches = [&] {
    Section section(*this);
    return !epoch || state_.analysis_epoch == *epoch;
  };
  // The cycle record gets the error even when the run is stale, but a new analysis is scheduled
  // only while the epoch still matches; otherwise an old failure would disturb the schedule of the
  // analysis that replaced it.
  auto fail = [&](const std::string& error) {
    logger_->error("Unexpected AI martingale submission failure: {}", error);
    _update_martingale_frequency_cycle(cycle, "submission_exception", std::nullopt, error);
    Section section(*this);
    if (!epoch || state_.analysis_epoch == *epoch) _schedule_ai_pending_reanalysis("AI挂单后台提交异常：" + error);
  };
  try {
    if (!epoch || _analysis_epoch_is_current(*epoch)) _apply_ai_pending_plan(market, decision, cycle_id, epoch);
  } catch (const std::exception& error) {
    fail(error.what());
  } catch (...) {
    fail("unknown error");
  }
  // The end step runs whatever happened above, so analysis can never stay busy.
  try {
    if (epoch_matches()) _start_ai3_rolling(market, epoch);
  } catch (const std::exception& error) {
    logger_->warn("Could not start AI3 rolling review after submission: {}", error.what());
  }
  Section section(*this);
  // A stale run leaves the busy flag alone, because by now it belongs to the newer analysis.
  if (!epoch || state_.analysis_epoch == *epoch) {
    state_.analysis_busy = false;
    _save_runtime_state();
  }
}

// Runs in two halves. Up to the `try` nothing has been sent, so each obstacle just publishes a
// mode, records a stage and returns. From the `try` on, each refusal is thrown, and the catch
// block withdraws what went out, closes fills and settles the run state.
void Controller::_apply_ai_pending_plan(const BrokerMarketSnapshot& analysis_market, const Decision& decision,
                                        const Json& cycle_id, std::optional<std::int64_t> epoch) {
  const std::string cycle = cycle_id.is_string() ? cycle_id.get<std::string>() : std::string();
  const std::string symbol = trading_symbol();
  const bool hybrid = is_hybrid();
  const bool dry_run = config_.get(keys::dry_run);
  const std::string provider_mode = loose::lower(loose::trim(config_.get(keys::ai_provider_mode)));

  auto current = [&] { return !epoch || _analysis_epoch_is_current(*epoch); };
  auto stage = [&](std::string_view name, std::optional<bool> eligible = std::nullopt, const std::string& detail = {}) {
    _update_martingale_frequency_cycle(cycle, std::string(name), eligible, detail);
  };
  // Publishes one outcome, unless a newer analysis made this run stale.
  auto publish = [&](std::string_view mode, const std::string& message, std::optional<double> next = std::nullopt) {
    // The epoch is compared and the fields written in one section, so a newer analysis cannot
    // start in between and have its mode overwritten. Without `next` the time already planned for
    // the next analysis stays.
    Section section(*this);
    if (epoch && state_.analysis_epoch != *epoch) return;
    state_.mode = std::string(mode);
    state_.message = message;
    if (next) state_.next_analysis_at = *next;
  };
  auto reanalyse = [&](const std::string& reason) {
    Section section(*this);
    if (epoch && state_.analysis_epoch != *epoch) return;
    _schedule_ai_pending_reanalysis(reason);
  };
  // The next analysis is moved to the start of the next session, so the controller does not keep
  // analysing while the filter holds. The weekend gets its own mode but uses the same start time.
  auto time_filter = [&](const std::string& message) {
    const bool weekend = _weekend_locked();
    publish(weekend ? MODE_WEEKEND_LOCK : MODE_OUT_OF_SESSION, message, epoch_seconds(_next_session_start()));
  };

  // 1-2.
  if (!current()) return;
  {
    // A failed rollback's residue may still be live: nothing new goes out until it is gone.
    if (_submission_safety_locked()) {
      stage("management_race", false);
      return;
    }
  }
  if (!_in_trading_session()) {
    time_filter("时间过滤已生效，暂停新的AI挂单计划；下一交易时段自动恢复");
    stage("filtered_before_plan_execution", false);
    return;
  }

  // 3.
  AccountState account;
  {
    // The account is copied once under the lock. The first ownership check uses this copy, and the
    // account read just before sending is compared with it to notice a login that changed while
    // the AI was working.
    Section section(*this);
    if (!epoch || state_.analysis_epoch == *epoch) state_.trading_until.reset();
    account = state_.account;
  }
  // With no usable AI2 answer the run goes on with an empty plan. If trading is allowed, such a
  // plan fails the completeness check below and AI2 is asked once to complete it.
  Json plan = ai_->last_ai2();
  if (!plan.is_object()) plan = Json::object();
  const std::int64_t maximum = std::clamp<std::int64_t>(config_.get(keys::martingale_ai_max_pending_per_side), 1, 100);
  Json forward;
  if (hybrid) {
    forward = Json{{"applied", false},
                   {"configured_max_pending_per_side", maximum},
                   {"effective_max_pending_per_side", maximum},
                   {"start_volume_factor", 1.0},
                   {"reason", "混合模式使用独立的AI1/AI3风险调整"}};
  } else {
    forward = _martingale_pending_forward_risk_adjustment(ai_->last_ai1(), maximum);
  }
  // The risk adjustment can lower the level cap but never raise it above the user's maximum or
  // drop it below one level. With a maximum of 8 an answer of 12 gives 8, and 0 gives 1.
  const std::int64_t effective = std::clamp<std::int64_t>(
      loose::integer_or(loose::member(forward, "effective_max_pending_per_side"), maximum), 1, maximum);
  // A configured start volume of 0.02 with a forward factor of 0.5 starts the ladder at 0.01. The
  // factors of the two sides are not included here; they go to the pricing separately as
  // `size_factors`.
  const double start_volume = config_.get(keys::martingale_ai_start_volume) *
                              loose::finite_or(loose::member(forward, "start_volume_factor"), 1.0);
  const TotalStopSettings total_stop = detail::_hybrid_total_stop_settings(config_, hybrid);
  BySide<std::int64_t> minimum_levels{minimum_pending_levels(maximum), minimum_pending_levels(maximum)};
  BySide<double> size_factors{1.0, 1.0};
  if (hybrid) {
    const HybridSideLimits limits = detail::_hybrid_side_limits(plan, maximum);
    // With the total stop on, one level per side is enough; otherwise the minimum for each side
    // comes from the limits derived from the plan.
    minimum_levels = total_stop.enabled ? BySide<std::int64_t>{1, 1} : limits.minimum_levels;
    size_factors = limits.size_factors;
  }
  // The share of the user's start volume each side goes out at (the hybrid request's size factor,
  // AI1's forward-risk factor, the side's own factor), so a later refill of the side keeps it.
  const double request_size_factor =
      hybrid ? std::clamp(loose::finite_or(loose::member(plan, "_hybrid_size_factor"), 1.0), 0.0, 1.0) : 1.0;
  const double forward_factor = loose::finite_or(loose::member(forward, "start_volume_factor"), 1.0);
  // In hybrid mode the forward factor is 1.0, so a request factor of 0.8 and a side factor of 0.5
  // store 0.4. Outside hybrid mode the other two are 1.0 and the forward factor is stored as it
  // is.
  const Json start_volume_factors = {{"LONG", request_size_factor * forward_factor * size_factors.long_side},
                                     {"SHORT", request_size_factor * forward_factor * size_factors.short_side}};
  auto minimum_json = [&] { return Json{{"LONG", minimum_levels.long_side}, {"SHORT", minimum_levels.short_side}}; };
  const std::string direction_mode = loose::lower(loose::trim(config_.get(keys::martingale_ai_direction_mode)));

  // 4-6.
  plan = lift_nested_pending_orders(plan);
  // Runs after the lifting, so that nested orders already stand at the top level when the side
  // caps and the guard hints are applied.
  if (hybrid) plan = detail::_apply_hybrid_side_level_caps(plan, maximum);
  const Json initial_view = _martingale_status(account);
  {
    double bid = analysis_market.bid();
    double ask = analysis_market.ask();
    if (!(bid > 0)) bid = loose::finite_or(loose::member(initial_view, "bid"), 0.0);
    if (!(ask > 0)) ask = loose::finite_or(loose::member(initial_view, "ask"), 0.0);
    try {
      // The hints are optional. If this throws, the assignment has not happened and the plan stays
      // as it was; the guards are filled again later around a fresh quote.
      plan = early_guard_hints(plan, bid, ask, quote_rules(analysis_market).tick, analysis_market.field("distance_policy"));
    } catch (const std::exception&) {
    }
  }

  // 7.
  if (!decision.allow_trading()) {
    // No time is passed, so this wait keeps the analysis schedule that is already set.
    publish(MODE_AI_PENDING_WAIT, "AI挂单模式暂停新挂单（MT5保持开启）：" + soft_wait_reason(decision.reason));
    stage("soft_wait");
    return;
  }

  // 8. Owned positions or orders, or counts that are not reported (never a flat account), end the run.
  auto owned_activity_blocks = [&](const AccountState& snapshot, bool final_read) {
    // Used twice: on the account copied at the start, to avoid needless AI and bridge work, and on
    // the fresh one right before sending, to catch orders that appeared meanwhile. Unknown counts
    // block the run as well, but with a retry after 5 seconds instead of the monitoring mode.
    const auto counts = _owned_counts(snapshot);
    if (counts && counts->first == 0 && counts->second == 0) return false;
    if (!counts) {
      publish(MODE_ACCOUNT_SYNC_WAIT, std::string(OWNERSHIP_UNKNOWN_MESSAGE), now_seconds() + 5.0);
    } else if (final_read) {
      publish(MODE_AI_PENDING_MONITORING, "AI思考期间Quillmarsh马丁出现持仓或挂单，为避免重复下单，本轮计划已取消");
    } else {
      publish(MODE_AI_PENDING_MONITORING, fmt::format("AI挂单模式正在管理Quillmarsh现有订单：持仓{}，挂单{}；本轮不重复挂单",
                                                      counts->first, counts->second));
    }
    stage("management_race", false);
    return true;
  };
  if (owned_activity_blocks(account, false)) return;

  // 9.
  {
    // The switches are read again here because the user can change them while the analysis runs. A
    // stale run still records its stage and returns, but leaves mode and message to the newer
    // analysis.
    Section section(*this);
    const bool analysis_only = config_.get(keys::analysis_only);
    if (!state_.smart_enabled || analysis_only) {
      if (!epoch || state_.analysis_epoch == *epoch) {
        state_.mode = std::string(state_.smart_enabled ? MODE_ANALYSIS_ONLY : MODE_IDLE);
        state_.message = "挂单提交前运行状态已改变，本轮AI挂单计划未执行";
      }
      stage("execution_inactive", false);
      return;
    }
  }

  // 10.
  std::optional<BrokerMarketSnapshot> fresh = bridge_->read_trade_market(symbol, 3.0);
  if (!fresh) {
    publish(MODE_BRIDGE_WAIT,
            fmt::format("AI思考完成，正在刷新 {} 经纪商实时报价；刷新后自动生成挂单", symbol), now_seconds() + 5.0);
    stage("bridge_refresh_failed", false);
    return;
  }
  // From here the fresh quote replaces the one the AI analysed. The spacing policy is recomputed
  // for it and must be in the snapshot before the guards are filled on the next step, which reads
  // it from there.
  BrokerMarketSnapshot market = *fresh;
  market.fields()["distance_policy"] = spacing_policy(symbol, market, quote_rules(market));

  // 11-12.
  plan = _ensure_pending_plan_guards(plan, market, &account);
  // Uses the grouping and the validation as a yes/no test: both report a bad plan by throwing, and
  // the grouped result is dropped. `market` is captured by reference, so the test sees the quote
  // held at the time of the call.
  auto complete = [&](const Json& candidate) {
    try {
      group_exact_pending_orders(locate_pending_orders(candidate), direction_mode, maximum, true, minimum_json());
      validate_prefill_plan(candidate, market.bid(), market.ask(), 1);
      return true;
    } catch (const std::exception& error) {
      logger_->info("AI-pending plan needs completion: {}", error.what());
      return false;
    }
  };

  // 13. One completion by AI2.
  if (!complete(plan)) {
    if (!_in_trading_session()) {
      time_filter("时间过滤已生效，跳过AI2挂单补全；下一交易时段自动恢复");
      stage("filtered_before_plan_completion", false);
      return;
    }
    try {
      const MartingaleFrequencyPolicy policy =
          martingale_frequency_policy(config_.get(keys::martingale_ai_trade_frequency));
      // In hybrid mode a direction named in the plan itself takes precedence in the request to
      // AI2. The grouping of the answer still uses the configured direction.
      std::string completion_direction = direction_mode;
      if (hybrid) {
        const std::string own = loose::lower(loose::trim(loose::text(loose::member(plan, "direction_mode"))));
        if (!own.empty()) completion_direction = own;
      }
      // The request names the risk-adjusted cap, not the user's maximum. It carries a single
      // minimum for both sides, so hybrid mode sends the smaller one: minimums of 3 long and 1
      // short ask for at least 1. The start volume is the configured one, without the forward
      // factor.
      const Json settings = {
          {"execution_mode", "ai_pending"},
          {"direction_mode", completion_direction},
          {"max_pending_per_side", effective},
          {"minimum_pending_levels_per_side",
           hybrid ? std::min(minimum_levels.long_side, minimum_levels.short_side) : minimum_pending_levels(effective)},
          {"start_volume", config_.get(keys::martingale_ai_start_volume)},
          {"volume_multiplier", config_.get(keys::martingale_ai_volume_multiplier)},
          {"single_side_profit_target", config_.get(keys::martingale_ai_single_side_profit_target)},
          {"frequency_policy", policy.to_json()},
          {"initial_level_cap_per_side", 0}};
      Json answer = ai_->complete_martingale_pending_plan(market, settings);
      if (!answer.is_object()) answer = Json::object();
      if (hybrid) {
        // The answer replaces the whole plan, so the hybrid limits and targets set earlier would
        // be lost with it. They are copied over whatever the answer holds under these keys, and
        // the caps are applied again afterwards because the new orders have not been through them.
        for (const char* key : {"_hybrid_side_level_caps", "_hybrid_minimum_levels_by_side", "_hybrid_side_size_factors",
                                "_hybrid_risk_cap_pct", "martingale_risk_governor", "_hybrid_profit_targets",
                                "hybrid_profit_target_policy"}) {
          if (plan.contains(key) && !plan[key].is_null()) answer[key] = plan[key];
        }
        answer = detail::_apply_hybrid_side_level_caps(answer, maximum);
      }
      plan = _ensure_pending_plan_guards(answer, market, &account);
      if (loose::upper(loose::trim(loose::text(loose::member(plan, "action")))) != ALLOW_EA) {
        const auto minutes = loose::integer_or(loose::member(plan, "duration_minutes"), 0);
        // The pause follows the plan's own duration with a floor of one minute: 15 minutes give
        // 900 seconds, while 0, a negative or a missing value gives 60. Provider mode "qorv" is
        // held to 60 seconds.
        double pause = std::max(60.0, static_cast<double>(minutes > 0 ? minutes : 1) * 60.0);
        if (provider_mode == "qorv") pause = std::min(pause, 60.0);
        std::string reason = loose::trim(loose::text(loose::member(plan, "reason")));
        if (reason.empty()) reason = "当前没有安全的挂单层级";
        publish(MODE_AI_PENDING_WAIT, "AI2补全挂单计划后决定等待：" + reason, now_seconds() + pause);
        stage("plan_completion_paused");
        return;
      }
    } catch (const std::exception& error) {
      logger_->warn("AI2 pending plan completion failed: {}", error.what());
      reanalyse(std::string("AI2挂单层级补全失败：") + error.what());
      stage("plan_completion_error", std::nullopt, error.what());
      return;
    }
  }

  // 14.
  GroupedLadder grouped;
  try {
    // Groups again because the completed plan may still break the level rules; there is no second
    // completion, only a new analysis. The user's maximum applies here, not the reduced cap, so
    // that the AI's full request can be counted before the trimming.
    grouped = group_exact_pending_orders(locate_pending_orders(plan), direction_mode, maximum, true, minimum_json());
  } catch (const std::exception& error) {
    reanalyse(std::string("AI2挂单计划没有可执行层级或超过用户设置上限：") + error.what());
    stage("plan_invalid", std::nullopt, error.what());
    return;
  }
  // Counted before the trimming, as the plan record later derives the number of trimmed levels
  // from it. A side without orders gets no entry.
  Json ai_requested = Json::object();
  for (const char* side : {"LONG", "SHORT"})
    if (!grouped.orders(side).empty()) ai_requested[side] = static_cast<std::int64_t>(grouped.orders(side).size());
  {
    // The trimmed result is authoritative: a side it lacks, or holds as something other than a
    // list, ends up empty instead of keeping its untrimmed orders.
    const Json trimmed = _trim_pending_levels_for_forward_risk(grouped.to_json(), effective);
    for (const char* side : {"LONG", "SHORT"}) {
      std::vector<Json> kept;
      if (trimmed.contains(side) && trimmed[side].is_array())
        for (const Json& order : trimmed[side]) kept.push_back(order);
      grouped.orders(side) = std::move(kept);
    }
  }

  // 15-17.
  std::optional<BrokerMarketSnapshot> final_quote = bridge_->read_trade_market(symbol, 3.0);
  if (!final_quote) {
    publish(MODE_BRIDGE_WAIT,
            fmt::format("AI挂单计划已生成，正在等待 {} 最新经纪商报价复核；不会使用旧报价下单", symbol),
            now_seconds() + 5.0);
    stage("bridge_refresh_failed", false);
    return;
  }
  if (!_in_trading_session()) {
    time_filter("时间过滤已生效，未提交新的AI挂单；下一交易时段自动恢复");
    stage("filtered_before_plan_submission", false);
    return;
  }
  // The new snapshot does not have the `distance_policy` added to the earlier one, so the block
  // below computes it again from this quote.
  market = *final_quote;
  const AccountState final_account = bridge_->read_fresh_state();
  if (!current()) return;

  // 18-20.
  const auto [usable, status] = _ai_pending_final_account_is_usable(account, final_account);
  // The status text is also the suffix of the recorded stage. A status without a message of its
  // own keeps the general one, and each case retries after 5 seconds. "session_refreshed" is
  // handled further down, since it is compatible with a usable account.
  if (!usable) {
    std::string message = "AI思考完成时账户状态未同步，未提交挂单；5秒后自动复核";
    if (status == "bridge_unavailable") message = "AI思考完成时桥接暂时离线或会话未就绪，未提交挂单；5秒后自动复核";
    if (status == "account_identity_missing") message = "AI思考完成时桥接快照缺少账户标识，未提交挂单；5秒后自动复核";
    if (status == "account_changed") message = "AI思考期间检测到MT5登录账户改变，整组计划已取消；5秒后按新账户重新分析";
    publish(MODE_ACCOUNT_SYNC_WAIT, message, now_seconds() + 5.0);
    stage("account_" + status, false);
    return;
  }
  if (owned_activity_blocks(final_account, true)) return;
  if (status == "session_refreshed")
    logger_->info("AI-pending bridge session refreshed on unchanged MT5 account; using new session for submission login={}",
                  final_account.login);
  // Placing, cancelling and closing below use this one session, so the rollback addresses the same
  // bridge session that received the orders.
  const std::string session = final_account.bridge_session;

  // 21-25: all or nothing.
  std::vector<std::string> submitted_sides;
  std::string last_side;
  Json draft = Json{{"lifecycle_events", Json::array()}};
  // While levels go out the run state carries them as a marked plan, saved before each level is
  // sent: a quit or a crash at any point leaves every level that may stand at the broker on file.
  const std::string plan_id = random_hex32();
  // Clears the id of the plan being sent on each way out, including the early return of the stop
  // branch. It is declared outside the `try`, so the id remains set while the catch block
  // withdraws orders.
  struct DraftRelease {
    Controller& owner;
    ~DraftRelease() {
      Section section(owner);
      owner.submitting_plan_id_.clear();
    }
  } release{*this};
  auto is_draft = [&](const Json& live) {
    // Both the mark and the id must match, so the rollback drops or edits only the record this run
    // wrote, never a published plan or that of another run.
    return live.is_object() && loose::truthy(loose::member(live, std::string(PLAN_SUBMISSION_MARK))) &&
           loose::text(loose::member(live, "plan_id")) == plan_id;
  };
  try {
    const Json final_view = _martingale_status(final_account);
    double bid = market.bid() > 0 ? market.bid() : loose::finite_or(loose::member(final_view, "bid"), 0.0);
    double ask = market.ask() > 0 ? market.ask() : loose::finite_or(loose::member(final_view, "ask"), 0.0);
    if (!(bid > 0) || !(ask > 0)) throw SubmissionAbort("MT5桥接尚未提供经纪商实时Bid/Ask报价");
    const QuoteRules rules = quote_rules(market);
    const Json policy_json = spacing_policy(symbol, market, rules);
    market.fields()["distance_policy"] = policy_json;
    const SymbolRules symbol_rules = market.symbol_rules();
    const double volume_min = symbol_rules.volume_min > 0 ? symbol_rules.volume_min : 0.01;
    const double volume_max = symbol_rules.volume_max > 0 ? symbol_rules.volume_max : 100.0;
    const double volume_step = symbol_rules.volume_step > 0 ? symbol_rules.volume_step : volume_min;
    // The plan is validated once more, now against the last quote. If the price has left the
    // guards this throws before a side is listed as submitted, so the rollback has nothing to
    // withdraw.
    const PrefillGuards guards = validate_prefill_plan(plan, bid, ask, 1);
    const std::int64_t expiry = std::min<std::int64_t>(guards.expiry_minutes, 10);
    // The cast cuts the deadline to whole seconds: a clock at 1000.7 with 10 minutes gives 1600.
    // The value is computed once and shared by each order and plan record, so they expire
    // together.
    const std::int64_t broker_expiry_at = static_cast<std::int64_t>(now_seconds() + static_cast<double>(expiry) * 60.0);
    const RiskLimit risk = detail::_pending_plan_risk_limit(plan, final_account, config_, hybrid);

    LadderPricingInput input;
    input.symbol = symbol;
    input.grouped = grouped;
    input.bid = bid;
    input.ask = ask;
    input.tick_size = rules.tick;
    input.minimum_distance = rules.minimum_distance;
    input.policy = LadderSpacingPolicy::from_json(policy_json);
    input.volume_min = volume_min;
    input.volume_step = volume_step;
    input.volume_max = volume_max;
    input.cancel_if_below = guards.cancel_if_below;
    input.cancel_if_above = guards.cancel_if_above;
    input.broker_expiry_at = broker_expiry_at;
    input.pending_expiry_minutes = expiry;
    input.expected_path = guards.expected_path;
    input.start_volume = start_volume;
    input.size_factors = size_factors;
    input.minimum_levels = minimum_levels;
    input.plan = plan;
    input.rules = symbol_rules;
    input.risk_limit = risk.limit;
    input.currency = currency_of(final_account);
    input.hybrid_runtime = hybrid;
    input.market = &market;
    // The callback holds its own copy of the plan, so it does not depend on the local variable.
    // Its `expiry` parameter hides the outer one and is the value the pricing passes in.
    input.continuation_orders = [plan](const std::string& side, std::int64_t expiry, double base_volume,
                                       const SymbolRules& queue_rules) {
      return continuation_queue(plan, side, expiry, base_volume, queue_rules);
    };
    input.record_feedback = [this](const Json& row) { _record_execution_feedback(row); };
    input.logger = logger_;
    // Both sides are priced before the first order is sent, so a side that fails its checks by
    // throwing here stops the ladder while nothing stands at the broker.
    const LadderPreparation prepared = prepare_ladder_sides(input, config_);
    const MartingaleFrequencyPolicy policy = martingale_frequency_policy(config_.get(keys::martingale_ai_trade_frequency));

    // The plan record of the sides and levels given; call under the lock.
    auto plan_record = [&](const Json& sides, const Json& submitted_levels, std::int64_t placed) {
      // The record is built anew for each draft and for the final plan, so `created_at` is the
      // time of that call while the broker expiry stays fixed. The lock is needed because it reads
      // the trend probability from the run state.
      PlanFields fields;
      fields.plan_id = plan_id;
      fields.symbol = symbol;
      fields.created_at = now_seconds();
      fields.broker_expiry_at = broker_expiry_at;
      fields.pending_expiry_minutes = expiry;
      fields.authorization_minutes = authorization_minutes(decision.duration_minutes, expiry);
      fields.pending_review_minutes = policy.pending_review_minutes;
      fields.next_ai4_review_at =
          first_ai4_review_at(fields.created_at, static_cast<double>(broker_expiry_at), fields.pending_review_minutes,
                              policy.normal_review_minutes, provider_mode);
      fields.direction_mode = direction_mode.empty() ? std::string("one_way") : direction_mode;
      fields.lifecycle_events = draft["lifecycle_events"];
      fields.sides = sides;
      fields.distance_policy = policy_json;
      fields.requested_levels_by_side = prepared.requested_levels_by_side;
      fields.ai_requested_levels_by_side = ai_requested;
      fields.forward_risk_adjustment = forward;
      Json forward_trimmed = Json::object();
      // If the AI asked for 5 levels on a side and the pricing reports 3 requested, 2 count as
      // trimmed. A higher requested count gives 0, not a negative number.
      for (const auto& [side, count] : ai_requested.items()) {
        const auto requested = loose::integer_or(loose::member(prepared.requested_levels_by_side, side), 0);
        forward_trimmed[side] = std::max<std::int64_t>(0, count.get<std::int64_t>() - requested);
      }
      fields.forward_risk_trimmed_levels_by_side = forward_trimmed;
      fields.submitted_levels_by_side = submitted_levels;
      Json risk_trimmed = Json::object();
      std::int64_t risk_trimmed_total = 0;
      // The gap between requested and submitted levels. In a draft it also covers levels that have
      // not been sent yet: with 3 requested and 1 sent it shows 2, and only the final record gives
      // the settled number.
      for (const auto& [side, count] : submitted_levels.items()) {
        const auto requested = loose::integer_or(loose::member(prepared.requested_levels_by_side, side), 0);
        const std::int64_t trimmed = std::max<std::int64_t>(0, requested - count.get<std::int64_t>());
        risk_trimmed[side] = trimmed;
        risk_trimmed_total += trimmed;
      }
      fields.risk_trimmed_levels_by_side = risk_trimmed;
      fields.risk_trimmed_total = risk_trimmed_total;
      fields.risk_limit = risk.limit;
      fields.risk_limit_source = risk.source;
      fields.hybrid_total_stop_enabled = prepared.hybrid_total_stop_enabled;
      fields.hybrid_total_stop_requested = prepared.hybrid_total_stop_requested;
      fields.hybrid_total_stop_effective = prepared.hybrid_total_stop_effective;
      fields.submitted_total = placed;
      fields.expected_path = guards.expected_path;
      fields.cancel_if_below = guards.cancel_if_below;
      fields.cancel_if_above = guards.cancel_if_above;
      Json targets = Json::object();
      for (const auto& [side, side_plan] : sides.items()) targets[side] = side_plan.value("profit_target", 0.0);
      fields.profit_targets_by_side = targets;
      if (loose::member(plan, "hybrid_profit_target_policy").is_object())
        fields.hybrid_profit_target_policy = plan["hybrid_profit_target_policy"];
      if (loose::member(plan, "breakout_exclusion_zone").is_object())
        fields.breakout_exclusion_zone = plan["breakout_exclusion_zone"];
      fields.planned_levels_per_side = loose::member(plan, "planned_levels_per_side");
      fields.layer_count_reason = loose::text(loose::member(plan, "layer_count_reason"));
      fields.hybrid_lineage = loose::member(plan, "hybrid_lineage");
      fields.large_trend_probability = state_.large_trend_probability;
      Json record = martingale_plan_record(fields);
      if (!cycle_id.is_null()) record["cycle_id"] = cycle_id;
      record["start_volume_factors_by_side"] = start_volume_factors;
      return record;
    };
    // The sides with every level that may stand at the broker, saved before anything more goes out.
    auto record_draft = [&](const Json& sides, const Json& submitted_levels, std::int64_t count) {
      // Saving happens inside the section, so the file holds this draft before the caller contacts
      // the broker. `submitting_plan_id_` names the same plan in memory for as long as the
      // submission runs.
      Section section(*this);
      if (epoch && state_.analysis_epoch != *epoch) return;
      Json record = plan_record(sides, submitted_levels, count);
      record[std::string(PLAN_SUBMISSION_MARK)] = true;
      state_.martingale_plan = std::move(record);
      submitting_plan_id_ = plan_id;
      _save_runtime_state();
    };

    std::int64_t placed = 0;
    Json submitted_levels = Json::object();
    Json sides = Json::object();
    for (const PreparedLadderSide& side : prepared.sides) {
      Json side_plan = side.side_plan;
      side_plan["first_fill_deadline"] = static_cast<double>(broker_expiry_at);
      side_plan["broker_expiry_at"] = broker_expiry_at;
      side_plan["pending_expiry_minutes"] = expiry;
      side_plan["expected_path"] = guards.expected_path;
      // A limit the side already carries wins; the plan-wide guard only fills the gap.
      if (!side_plan.contains("cancel_if_below")) side_plan["cancel_if_below"] = guards.cancel_if_below;
      if (!side_plan.contains("cancel_if_above")) side_plan["cancel_if_above"] = guards.cancel_if_above;
      // The side is listed before its first order goes out. If sending throws without an answer,
      // the rollback still withdraws this side.
      submitted_sides.push_back(side.side);
      last_side = side.side;
      // The target for one filled level is the take-profit of every order on this side, since it
      // cannot be known beforehand how many levels will fill.
      const double first_target = side_plan_target(side_plan, 1);
      const Json planned_levels = loose::member(side_plan, "levels").is_array() ? side_plan["levels"] : Json::array();
      std::int64_t side_placed = 0;
      // The draft's side with its first `count` levels (none: the side leaves the draft).
      auto draft_side = [&](std::int64_t count) {
        // A side with no levels is removed from both maps, so a refused first order leaves no
        // empty side in the saved plan.
        if (count == 0) {
          sides.erase(side.side);
          submitted_levels.erase(side.side);
          return;
        }
        Json levels = Json::array();
        for (std::int64_t i = 0; i < count && i < static_cast<std::int64_t>(planned_levels.size()); ++i)
          levels.push_back(planned_levels[static_cast<std::size_t>(i)]);
        Json drafted = side_plan;
        drafted["levels"] = std::move(levels);
        sides[side.side] = std::move(drafted);
        submitted_levels[side.side] = count;
      };
      for (const PendingLevel& level : side.levels) {
        // The program's stop is final: what went out stays in the saved plan, nothing more is sent.
        if (stop_requested()) throw SubmissionStopped(std::string(SUBMISSION_QUIT_MESSAGE));
        // Evaluated before each level, because the user can switch off, change the mode or run out
        // of session time between two orders. Unlike the program's stop above, this leads to the
        // withdrawal of the levels already sent.
        bool stop = !current() || !state().smart_enabled || config_.get(keys::analysis_only) ||
                    execution_mode() != "ai_pending" || !_in_trading_session();
        if (stop) throw SubmissionAbort(std::string(SUBMISSION_STOPPED_MESSAGE));
        MartingalePendingOrder order =
            ladder_level_order(symbol, level, first_target, hybrid, plan_id, broker_expiry_at, dry_run);
        order.side = side.side;
        // From here on the level may stand at the broker, whatever its answer turns out to be.
        draft_side(side_placed + 1);
        // The record runs one level ahead of the confirmed count. With 2 levels confirmed on this
        // side the file already lists 3 while the third is being sent; a crash before the answer
        // therefore cannot hide it.
        record_draft(sides, submitted_levels, placed + 1);
        // The returned id is written into the answer's event below, which ties the two together.
        // The level number starts at 1 and counts within the side.
        const std::string request_id = detail::_martingale_plan_event(
            draft, "bridge_request", "place_pending", side.side,
            Json{{"symbol", symbol}, {"entry_type", "LIMIT"}, {"volume", level.volume}, {"price", level.price},
                 {"stop_loss", level.stop_loss}, {"take_profit", first_target}, {"plan_id", plan_id},
                 {"pending_expiry_at", broker_expiry_at}, {"level", side_placed + 1}},
            *clock_);
        const BridgeAck ack = bridge_->place_martingale_pending(session, order);
        detail::_martingale_plan_event(draft, "bridge_ack", "place_pending", side.side,
                                       Json{{"request_id", request_id},
                                            {"ack", ack.record()},
                                            {"broker_order_ticket", ack.get("broker_order_ticket")},
                                            {"broker_deal_ticket", ack.get("broker_deal_ticket")}},
                                       *clock_);
        if (!_bridge_ack_success(ack)) {
          // A refusal placed nothing: the level leaves the draft.
          draft_side(side_placed);
          // The file goes back to the confirmed levels before the error is thrown, so the rollback
          // and the stop branch start from a record without the refused order.
          record_draft(sides, submitted_levels, placed);
          if (stop_requested() && stopped_refusal(ack)) throw SubmissionStopped(std::string(SUBMISSION_QUIT_MESSAGE));
          throw SubmissionAbort(_bridge_ack_detail(ack.record(), "MT5拒绝挂单"));
        }
        // `placed` runs across both sides and ends up as the plan's total, while `side_placed`
        // starts again for each side and selects how many planned levels are recorded.
        ++placed;
        ++side_placed;
      }
      draft_side(side_placed);
    }
    if (placed == 0) throw SubmissionAbort("AI挂单数组没有有效层级");

    // 24-25. Publish the live ladder, unless the user stopped it meanwhile (then it is withdrawn).
    bool published = false;
    {
      Section section(*this);
      // The switches are checked and the plan published in the same section, so a stop by the user
      // comes either before, and the ladder is withdrawn, or after, when the plan is already on
      // record.
      if (current() && state_.smart_enabled && !config_.get(keys::analysis_only)) {
        // The final record has no submission mark. Replacing the draft with it is what ends the
        // draft: from here is_draft no longer matches.
        state_.martingale_plan = plan_record(sides, submitted_levels, placed);
        state_.trading_until = local_timestamp(from_epoch_seconds(state_.martingale_plan["authorization_deadline"].get<double>()));
        state_.mode = std::string(MODE_AI_PENDING_ACTIVE);
        state_.message = submission_success_message(placed, prepared.sides, forward, _venue_label());
        _persist_hybrid_martingale_lifecycle(state_.martingale_plan);
        published = true;
      }
    }
    // The program's stop is tested first, because it keeps the orders in place, while the user's
    // stop falls through to the abort and has them withdrawn.
    if (!published && stop_requested()) throw SubmissionStopped(std::string(SUBMISSION_QUIT_MESSAGE));
    if (!published) throw SubmissionAbort(std::string(SUBMISSION_STOPPED_MESSAGE));
    stage("submitted_success");
    {
      Section section(*this);
      _save_runtime_state();
    }
    logger_->info("AI martingale pending plan submitted plan_id={} levels={}", plan_id, placed);
  } catch (const std::exception& failure) {
    // Both error kinds and any other exception arrive here. Which branch settles the run depends
    // on stop_requested() further down, not on the type thrown, because the program's stop can
    // also come in during the rollback.
    const std::string error = failure.what();
    std::vector<std::string> failures;
    std::vector<std::string> withdrawn;
    {
      // The withdrawal protects: the user's safe exit does not hold it back, only the program's stop.
      const ScopedRequestStop engine_stop(stop_source_);
      // 1. Withdraw every side that went out.
      for (const std::string& side : submitted_sides) {
        if (stop_requested()) break;
        try {
          // Cancels by side rather than by ticket, so it also reaches a level whose answer was
          // never received.
          const BridgeAck ack = bridge_->cancel_martingale_pending(session, _martingale_management_request(side));
          if (_bridge_ack_success(ack)) {
            withdrawn.push_back(side);
          } else if (!(stop_requested() && stopped_refusal(ack))) {
            failures.push_back(side + ":" + _bridge_ack_detail(ack.record(), "撤单未确认"));
          }
        } catch (const std::exception& cancel_error) {
          // An error on one side is noted and the loop goes on, so the other side is still
          // withdrawn. Each noted failure later leads to the safety lock.
          if (stop_requested()) break;
          logger_->error("Could not roll back partial AI martingale orders side={}: {}", side, cancel_error.what());
          failures.push_back(side + ":" + cancel_error.what());
        }
      }
      // 2. Close what filled meanwhile and make sure nothing is left.
      if (!submitted_sides.empty() && !dry_run && !stop_requested()) {
        try {
          const AccountState check = bridge_->read_fresh_state();
          const Json view = _martingale_status(check);
          // Without reported counts the withdrawal cannot be confirmed, so this throws into the
          // catch below and counts as a failure rather than as an empty account.
          if (!check.online || !_owned_counts(check)) throw RuntimeError("桥接快照未提供AI马丁订单计数");
          for (const std::string& side : submitted_sides) {
            const std::string p = side_prefix(side);
            // A cancel does not undo a level that filled before it, so a side with positions is
            // closed at once. Orders still present after the cancel are only reported, which leads
            // to the lock.
            if (loose::integer_or(loose::member(view, p + "_positions"), 0) > 0) {
              if (stop_requested()) break;
              MartingaleSideRequest close = _martingale_management_request(side);
              close.dry_run = false;
              const BridgeAck ack = bridge_->close_martingale_side(session, close);
              if (!_bridge_ack_success(ack) && !(stop_requested() && stopped_refusal(ack)))
                failures.push_back(side + ":部分成交平仓未确认");
            } else if (loose::integer_or(loose::member(view, p + "_orders"), 0) > 0) {
              failures.push_back(side + ":仍检测到残留挂单");
            }
          }
        } catch (const std::exception& check_error) {
          if (!stop_requested()) failures.push_back(std::string("整组回滚复核失败:") + check_error.what());
        }
      }
    }
    // Tested after the rollback, so it also covers a stop that arrived while orders were being
    // withdrawn. This branch returns on its own: no feedback, no new analysis and no safety lock
    // follow.
    if (stop_requested()) {
      // The program's stop: nothing more goes out and a withdrawal it held back is no failure. What
      // may stand at the broker stays in the saved plan as a partly placed ladder, which the next
      // start takes up and manages.
      // A withdrawn side leaves the plan only when a fresh read shows nothing of its own left: a
      // level that filled before its cancel is still at the broker (a read that fails keeps it).
      std::vector<std::string> cleared;
      // A dry run takes the confirmed withdrawals as they are; otherwise a withdrawn side has to
      // be confirmed by the fresh read.
      if (dry_run) {
        cleared = withdrawn;
      } else if (!withdrawn.empty()) {
        try {
          const AccountState check = bridge_->read_fresh_state();
          const Json view = _martingale_status(check);
          if (check.online && _owned_counts(check)) {
            for (const std::string& side : withdrawn) {
              const std::string p = side_prefix(side);
              // A missing count is read as 1 here, the opposite of the default in the rollback
              // above: in doubt the side stays in the plan and is managed after the next start.
              if (loose::integer_or(loose::member(view, p + "_positions"), 1) <= 0 &&
                  loose::integer_or(loose::member(view, p + "_orders"), 1) <= 0)
                cleared.push_back(side);
            }
          }
        } catch (const std::exception& check_error) {
          logger_->info("AI martingale submission stopped; withdrawn sides kept, no fresh read: {}", check_error.what());
        }
      }
      Section section(*this);
      std::int64_t kept_levels = 0;
      // Does nothing if the stored plan is not this run's draft, for instance because the first
      // order was never reached or another plan took its place.
      if (is_draft(state_.martingale_plan)) {
        Json& live = state_.martingale_plan;
        for (const std::string& side : cleared)
          if (live["sides"].is_object()) live["sides"].erase(side);
        live.erase(std::string(PLAN_SUBMISSION_MARK));
        // Counts what remains after the cleared sides are gone: 3 long and 2 short levels with the
        // long side cleared keep 2. At 0 the plan is dropped instead of being saved without
        // orders.
        if (live["sides"].is_object())
          for (const auto& [side, side_plan] : live["sides"].items())
            kept_levels += static_cast<std::int64_t>(loose::member(side_plan, "levels").size());
        if (kept_levels == 0) {
          state_.martingale_plan = nullptr;
        } else {
          live["partially_placed"] = true;
          Json events = draft["lifecycle_events"];
          // Keeps the latest 100 events: of 130 the first 30 are removed.
          if (events.is_array() && events.size() > 100) events.erase(events.begin(), events.end() - 100);
          live["lifecycle_events"] = std::move(events);
          // The mode becomes active only while the smart switch is on and no exit is running;
          // otherwise the levels are still saved, but the present mode and trading time stay.
          if (state_.smart_enabled && !state_.exit_active()) {
            state_.mode = std::string(MODE_AI_PENDING_ACTIVE);
            state_.trading_until =
                local_timestamp(from_epoch_seconds(loose::finite_or(loose::member(live, "authorization_deadline"), now_seconds())));
          }
          state_.message = fmt::format(
              "程序正在退出：挂单计划已提交{}层后停止，未再发送；已保存为部分挂单计划，下次启动后继续管理", kept_levels);
          logger_->info("AI martingale submission stopped by the program's stop; {} level(s) kept in the saved plan "
                        "plan_id={}",
                        kept_levels, plan_id);
        }
      }
      _save_runtime_state();
      stage("broker_or_validation_rejected", std::nullopt, error);
      return;
    }
    // 3.
    if (hybrid && _in_trading_session()) _record_execution_feedback(detail::_submission_failure_feedback(error, last_side));
    // 4.
    {
      Section section(*this);
      // The submission's own record of what went out ends with its withdrawal.
      if (is_draft(state_.martingale_plan)) state_.martingale_plan = nullptr;
      // With the switch off, analysis-only set or an exit active, neither branch below applies:
      // the draft is gone and the state is saved, but mode, message and schedule remain as they
      // are.
      const bool smart_on = state_.smart_enabled && !config_.get(keys::analysis_only);
      // An unconfirmed withdrawal locks even after the session ended: the residue is still live.
      if (smart_on && !state_.exit_active() && !_in_trading_session() && failures.empty()) {
        // Reached only when each withdrawal was confirmed. The failure is then treated as the end
        // of the session, and the next analysis waits for the next start instead of running at
        // once.
        const bool weekend = _weekend_locked();
        state_.mode = std::string(weekend ? MODE_WEEKEND_LOCK : MODE_OUT_OF_SESSION);
        state_.next_analysis_at = epoch_seconds(_next_session_start());
        state_.message = "时间过滤已生效，挂单计划已安全撤回；下一交易时段自动恢复";
      } else if (smart_on && !state_.exit_active()) {
        if (!failures.empty()) {
          // The lock mode makes later submissions return at their first check until a fresh
          // snapshot of this account shows no owned positions or orders. The save below writes the
          // lock together with the account it belongs to.
          state_.trading_until.reset();
          state_.martingale_plan = nullptr;
          _set_submission_safety_lock();
          state_.message = fmt::format("整组挂单提交失败且撤单确认异常，已安全锁定并停止继续下单：{}；{}", error,
                                       fmt::join(failures, "；"));
        } else {
          // Nothing is left at the broker according to the checks above, so the run simply ends in
          // a new analysis that carries the reason.
          _schedule_ai_pending_reanalysis("挂单计划未通过最终校验或整组提交失败：" + error);
        }
      }
      _save_runtime_state();
    }
    // 5.
    stage("broker_or_validation_rejected", std::nullopt, error);
    logger_->warn("AI martingale pending plan rejected: {}", error);
  }
}

}  // namespace brightloom::martingale
