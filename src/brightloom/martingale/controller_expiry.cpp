// The end of an AI-pending ladder's trading window, and the AI4 review of a ladder none of whose
// levels has filled. Expiry runs in the monitor's pass under the controller lock; the review runs
// on one worker per controller ("martingale-ai4-pending-review"), reads the market, snapshots and
// AI4 outside the lock and re-checks the plan generation, bridge session and analysis epoch after
// every slow step. An AI4 request to cancel is obeyed only when a one-way move is confirmed.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/context/frequency.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_analysis.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"

namespace brightloom::martingale {
namespace {

// Once the list is longer than this, the oldest entry goes first. The rising test reads just the
// newest entry, and the streak has its own counter, so trimming never shortens a streak.
constexpr std::size_t kRiskHistoryLimit = 6;

// A missing or non-integer count reads as 0 and a negative one is raised to 0, so adding two sides
// cannot cancel a real count.
std::int64_t count_of(const Json& view, const std::string& key) {
  return std::max<std::int64_t>(0, loose::integer_or(loose::member(view, key), 0));
}

// `now` + `seconds`, but no later than a minute before the first-fill deadline; 0 when that
// leaves nothing after now (the chain of reviews ends).
double next_review_at(double now, double seconds, double deadline) {
  // With now 1000 and a 900 s step, a deadline of 1500 caps 1900 to 1440; a deadline of 1050 gives
  // 990, which is already past, so the result is 0. A deadline of 0 or less means no cap.
  double at = now + seconds;
  if (deadline > 0) at = std::min(at, deadline - 60.0);
  return at > now ? at : 0.0;
}

// Maps the Chinese answers onto the English words the rising test compares with. Any other word
// passes through trimmed and lowercased, so "Rising" still matches and an empty answer stays
// empty.
std::string risk_direction(const Json& value) {
  const std::string word = loose::lower(loose::trim(loose::text(value)));
  if (word == "上升" || word == "升高" || word == "走高") return "rising";
  if (word == "持平" || word == "平稳") return "flat";
  if (word == "下降" || word == "降低" || word == "走低") return "falling";
  if (word == "未知") return "unknown";
  return word;
}

}  // namespace

// ---- Expiry ------------------------------------------------------------------------------------------

void Controller::_end_ladder_and_reanalyse(const std::string& message) {
  // The callers here already hold a Section, so this relies on Section being re-entrant.
  Section section(*this);
  // The plan and its window are dropped before the exit check, so both outcomes lose the ladder;
  // what differs is whether mode and message change too.
  state_.martingale_plan = nullptr;
  state_.trading_until.reset();
  if (exit_request_running()) {
    // The ladder ended inside a safe exit: the exit goes on and finishes on its own steps.
    logger_->info("Martingale ladder ended during a safe exit; the exit request is kept: {}", message);
    return;
  }
  if (state_.smart_enabled) {
    state_.mode = std::string(MODE_ANALYZING);
    state_.next_analysis_at = 0.0;
  } else {
    state_.mode = std::string(MODE_IDLE);
  }
  state_.message = message;
}

// Works as a sequence repeated on each monitor pass: get a session, cancel the remaining orders,
// then end the ladder, hand over to the safe exit, wait, or close the positions. A step that fails
// sets a message and returns with the plan kept, so the next pass starts again from whatever the
// new status shows.
void Controller::_monitor_expired_ai_martingale(const AccountState& account, Json& plan, const Json& status) {
  Section section(*this);
  const std::string session = account.bridge_session;
  if (session.empty()) {
    state_.message = "AI马丁授权已到期，等待桥接恢复后执行安全退出";
    return;
  }

  const std::int64_t orders = count_of(status, "long_orders") + count_of(status, "short_orders");
  // The flag is stored in the plan once every side has acknowledged, so later passes go straight
  // to the positions even if the status still counts orders.
  if (orders > 0 && !loose::truthy(loose::member(plan, "pending_cancel_confirmed"))) {
    std::vector<BridgeAck> acks;
    try {
      // The acks last for one pass. If one side succeeds and the other does not, the retry sends
      // the cancel to both again.
      for (const std::string& side : plan_side_names(plan)) {
        throw_if_stopping();
        acks.push_back(bridge_->cancel_martingale_pending(session, _martingale_management_request(side)));
      }
    } catch (const OSError& error) {
      state_.message = fmt::format("AI马丁授权已到期，但撤销剩余挂单失败，正在重试：{}", error.what());
      return;
    }
    if (std::any_of(acks.begin(), acks.end(), [](const BridgeAck& ack) { return !_bridge_ack_success(ack); })) {
      state_.message = "AI马丁授权已到期，MT5尚未确认撤销全部剩余挂单，正在重试";
      return;
    }
    plan["pending_cancel_confirmed"] = true;
  }

  const std::int64_t long_positions = count_of(status, "long_positions");
  const std::int64_t short_positions = count_of(status, "short_positions");
  if (long_positions + short_positions == 0) {
    // Do not read `plan` after this call: if it refers to state_.martingale_plan, it is null by
    // now.
    _end_ladder_and_reanalyse("AI马丁授权时间已到，未持仓挂单已撤销，准备重新分析");
    _save_runtime_state();
    return;
  }
  // Both sides are netted, and a missing or non-finite profit counts as 0: long -30 with short +12
  // gives -18.
  const double result = loose::finite_or(loose::member(status, "long_profit"), 0.0) +
                        loose::finite_or(loose::member(status, "short_profit"), 0.0);
  const double line = config_.get(keys::exit_max_floating_loss);
  // With AI4 on, the handover happens whatever the result is; the loss line is just quoted in the
  // message. The comparison below is for AI4 switched off.
  if (config_.get(keys::ai4_enabled)) {
    state_.message = fmt::format(
        "AI马丁授权时间已到，剩余挂单已撤销；当前策略浮盈亏 {:.2f}，安全退出线 {:.2f}，进入AI4退出评级", result, line);
    request_safe_exit("AI马丁授权时间结束", true);
    _save_runtime_state();
    return;
  }
  // Both numbers are signed. With a line of -20, a result of -25 waits, while -18 and exactly -20
  // go on to close. Waiting sends no command and keeps the plan, so each pass compares afresh.
  if (result < line) {
    state_.mode = std::string(MODE_WAITING_EXIT);
    state_.message =
        fmt::format("AI马丁授权已到期，剩余挂单已撤；当前策略浮盈亏 {:.2f}，等待恢复到安全线 {:.2f} 后仅平AI马丁持仓",
                    result, line);
    return;
  }
  std::vector<BridgeAck> acks;
  try {
    for (const char* side : {"LONG", "SHORT"}) {
      // Sides without a position get no close command, so a side closed on an earlier pass drops
      // out of the retry once the status shows it flat.
      if ((std::string_view(side) == "LONG" ? long_positions : short_positions) <= 0) continue;
      MartingaleSideRequest request = _martingale_management_request(side);
      request.symbol = trading_symbol();
      throw_if_stopping();
      acks.push_back(bridge_->close_martingale_side(session, request));
    }
  } catch (const OSError& error) {
    state_.message = fmt::format("AI马丁已回到安全浮亏内，但平仓命令失败，正在重试：{}", error.what());
    return;
  }
  // all_of is true for an empty list, hence the separate check that something was actually sent.
  if (!acks.empty() &&
      std::all_of(acks.begin(), acks.end(), [](const BridgeAck& ack) { return _bridge_ack_success(ack); })) {
    _end_ladder_and_reanalyse("AI马丁授权时间已到且已回到安全浮亏内，已仅平AI马丁持仓并重新分析");
    _save_runtime_state();
  } else {
    state_.message = "AI马丁已回到安全浮亏内，MT5尚未确认全部平仓，正在重试";
  }
}

// ---- AI4 pending review ------------------------------------------------------------------------------

double Controller::_pending_review_deadline(const Json& plan) const {
  // Picks the nearest valid deadline among the sides: 5000 and 4200 give 4200. Zero, negative and
  // non-finite values are ignored; if no side has one, the plan's own deadline is used, and 0
  // means the review time is not capped.
  double earliest = 0.0;
  for (const std::string& side : plan_side_names(plan)) {
    const double deadline = record_number(*plan_side(plan, side), "first_fill_deadline", 0.0);
    if (std::isfinite(deadline) && deadline > 0 && (earliest <= 0 || deadline < earliest)) earliest = deadline;
  }
  if (earliest > 0) return earliest;
  return loose::finite_or(loose::member(plan, "first_fill_deadline"), 0.0);
}

std::int64_t Controller::_pending_review_interval_minutes() const {
  const MartingaleFrequencyPolicy policy =
      martingale_frequency_policy(config_.get(keys::martingale_ai_trade_frequency));
  // The policy's value is capped by its maximum, then raised to its minimum, which is at least 1.
  // So 30 with limits 5 to 20 gives 20, and if the limits contradict each other the minimum wins.
  std::int64_t minutes =
      std::max<std::int64_t>(std::max(policy.pending_review_min_minutes, 1),
                             std::min(policy.pending_review_minutes, policy.pending_review_max_minutes));
  // The floor above is already 1, so in this mode the interval is exactly one minute.
  if (loose::lower(loose::trim(config_.get(keys::ai_provider_mode))) == "qorv")
    minutes = std::min<std::int64_t>(minutes, 1);
  return minutes;
}

// Called with the plan under the lock, it decides whether a review is due, claims the AI4 lock and
// the busy flag, books the next review and starts the worker. The claims pass to the worker, which
// gives them back when it ends.
void Controller::_maybe_review_ai_martingale_pending(const AccountState& account, Json& plan) {
  Section section(*this);
  // The user's AI4 switch covers reviews too; the deterministic expiry keeps running without it.
  if (!config_.get(keys::ai4_enabled) || !_in_trading_session()) return;
  const double now = now_seconds();
  const double due = record_number(plan, "next_ai4_review_at", 0.0);
  // Written as !(due > 0) so that NaN is refused along with 0, the value that ends the chain of
  // reviews.
  if (!(due > 0) || due > now || _martingale_pending_review_busy) return;
  const Json& created = loose::member(plan, "created_at");
  const std::string lock_key = _ai4_key({"pending", loose::text(created), account.login, trading_symbol()});
  // The key combines the plan's creation time, the login and the symbol, so different ladders do
  // not block each other. If it is taken, the review is put off for 30 seconds and nothing has
  // been claimed.
  if (!_acquire_ai4_lock(lock_key)) {
    plan["next_ai4_review_at"] = now + 30.0;
    return;
  }
  _martingale_pending_review_busy = true;
  const std::int64_t interval = _pending_review_interval_minutes();
  // Booked before the worker starts, because several of the worker's early returns do not set a
  // new time; this one then stands.
  plan["next_ai4_review_at"] =
      next_review_at(now, static_cast<double>(interval) * 60.0, _pending_review_deadline(plan));
  plan["pending_review_minutes"] = interval;
  const std::string session = account.bridge_session;
  const double created_at = loose::finite_or(created, 0.0);
  const std::int64_t epoch = state_.analysis_epoch;
  try {
    // Everything is captured by value, since the worker can outlive this call and the account
    // snapshot.
    start_worker("martingale-ai4-pending-review", [this, session, created_at, lock_key, epoch] {
      _run_ai_martingale_pending_review(session, created_at, lock_key, epoch);
    });
  } catch (...) {
    // If the worker never started, its Release guard never existed, so both claims must be undone
    // here or reviews would stay blocked.
    _martingale_pending_review_busy = false;
    _release_ai4_lock(lock_key);
    throw;
  }
}

void Controller::_run_ai_martingale_pending_review(const std::string& session, double created_at,
                                                   const std::string& lock_key, std::optional<std::int64_t> epoch) {
  struct Release {
    Controller& self;
    const std::string& key;
    // Runs on every way out, after the Sections opened in the body are gone. The flag is cleared
    // and the state saved under the Section, which is closed before the AI4 lock is released.
    ~Release() {
      {
        Section section(self);
        self._martingale_pending_review_busy = false;
        self._save_runtime_state();
      }
      self._release_ai4_lock(key);
    }
  } release{*this, lock_key};

  // Under the lock: the same ladder, smart trading on, analysis-only off, the same analysis run.
  auto still_valid = [&] {
    // Takes no lock itself: call it with a Section held, or use valid() below. Without an epoch,
    // the analysis run is not compared.
    return _same_plan_generation(state_.martingale_plan, created_at) && state_.smart_enabled &&
           !config_.get(keys::analysis_only) && config_.get(keys::ai4_enabled) &&
           (!epoch || state_.analysis_epoch == *epoch);
  };
  auto valid = [&] {
    Section section(*this);
    return still_valid();
  };
  // Returning true tells the caller to stop. The review moves to the next session's start, but
  // only if the ladder is still the one this worker was started for.
  auto outside_session = [&] {
    if (_in_trading_session()) return false;
    Section section(*this);
    if (_same_plan_generation(state_.martingale_plan, created_at))
      state_.martingale_plan["next_ai4_review_at"] = epoch_seconds(_next_session_start());
    return true;
  };

  const std::string symbol = trading_symbol();
  try {
    if ((epoch && !_analysis_epoch_is_current(*epoch)) || !valid()) return;
    if (outside_session()) return;
    const auto market = bridge_->read_trade_market(symbol, 3.0);
    if (!market) throw RuntimeError("AI4复核时经纪商实时行情暂不可用");

    const AccountState before = bridge_->read_fresh_state();
    Json copy;
    {
      Section section(*this);
      if (!still_valid()) return;
      // AI4 gets a copy, so the slow call needs no Section and the order state added here never
      // enters the stored plan.
      copy = state_.martingale_plan;
      const auto [positions, orders] = _ai_pending_owned_activity(before);
      copy["owned_order_state"] = Json{{"positions", positions}, {"orders", orders}};
    }
    if (outside_session()) return;

    const Json answer = ai_->review_martingale_pending_plan(*market, copy);
    if (stop_requested()) {
      logger_->info("AI4 pending review answer after the engine's stop dropped; nothing acted on");
      return;
    }
    const std::string action = loose::upper_text(loose::member(answer, "action"));
    double confidence = loose::finite_or(loose::member(answer, "confidence"), 0.0);
    // Accepts a fraction or a percentage: 0.82 becomes 82, and 82 stays. Exactly 1 is read as a
    // fraction and becomes 100.
    if (confidence >= 0.0 && confidence <= 1.0) confidence *= 100.0;

    if (!valid()) return;
    // The answer may have taken a while, so fills, ownership and session are read anew. With
    // ownership unreported the counts say nothing, and after a fill this is no longer an unfilled
    // ladder.
    const AccountState after = bridge_->read_fresh_state();
    {
      Section section(*this);
      const Json view = _martingale_status(after);
      if (hybrid_ownership_unreported(view)) return;
      if (count_of(view, "long_positions") + count_of(view, "short_positions") > 0) return;
      if (!after.online || after.bridge_session != session) return;
      if ((epoch && state_.analysis_epoch != *epoch) || !state_.smart_enabled || config_.get(keys::analysis_only))
        return;
    }

    Json risk_value = loose::member(answer, "next_30m_large_trend_probability");
    if (risk_value.is_null()) risk_value = loose::member(answer, "one_way_risk_probability");
    const double risk = _normalize_probability(risk_value);
    const std::string direction = risk_direction(loose::member(answer, "probability_direction"));
    const std::string breakout =
        loose::lower(loose::trim(loose::text(loose::member(answer, "confirmed_one_way_breakout"))));
    const bool confirmed_breakout = breakout == "1" || breakout == "y" || breakout == "yes" || breakout == "true";

    bool ordinary = false;
    bool hard = false;
    std::int64_t rising_count = 0;
    {
      Section section(*this);
      if (!still_valid()) return;
      Json& plan = state_.martingale_plan;
      Json history = loose::member(plan, "one_way_risk_history");
      if (!history.is_array()) history = Json::array();
      const double previous =
          history.empty() ? 0.0 : _normalize_probability(loose::member(history.back(), "probability"));
      // A reading of 60 or more must beat the previous one by 3 points. The readings 57, 60, 63,
      // 66 count 0, 1, 2, 3: the first has no predecessor, so previous is 0 and fails the 35
      // floor. After 62, a 64 resets the count to 0.
      const bool rising = risk >= 60 && previous >= 35 && risk >= previous + 3 &&
                          (direction.empty() || direction == "rising" || direction == "unknown");
      rising_count = rising ? loose::integer_or(loose::member(plan, "one_way_rising_count"), 0) + 1 : 0;
      plan["one_way_rising_count"] = rising_count;
      history.push_back(Json{{"time", now_seconds()},
                             {"probability", risk},
                             {"source", "ai4_pending_review"},
                             {"direction", direction},
                             {"action", action.empty() ? "KEEP_PENDING" : action}});
      while (history.size() > kRiskHistoryLimit) history.erase(history.begin());
      plan["one_way_risk_history"] = history;
      // The streak grows whatever action AI4 gave, so earlier answers may have been to keep.
      // Confidence 80 needs three rises; 90 with a confirmed breakout acts at once; 80 with a
      // breakout but one rise does neither.
      ordinary = action == "CANCEL_PENDING" && confidence >= 75 && rising_count >= 3;
      hard = action == "CANCEL_PENDING" && confidence >= 85 && confirmed_breakout;
    }
    const std::string reason = loose::text(loose::member(answer, "reason"));

    if (ordinary || hard) {
      std::vector<std::string> sides;
      {
        Section section(*this);
        if (!still_valid()) return;
        // The names are copied because the cancels below run without the Section, when the plan
        // may be replaced.
        sides = plan_side_names(state_.martingale_plan);
      }
      std::vector<BridgeAck> acks;
      for (const std::string& side : sides) {
        throw_if_stopping();
        acks.push_back(bridge_->cancel_martingale_pending(session, _martingale_management_request(side)));
      }
      const AccountState confirmed = bridge_->read_fresh_state();
      Section section(*this);
      const Json view = _martingale_status(confirmed);
      // Checked again after the broker calls: ending the ladder now would otherwise throw away a
      // newer plan.
      if (hybrid_ownership_unreported(view) || !still_valid()) return;
      // A level that filled meanwhile: the monitor manages the side from here.
      if (count_of(view, "long_positions") + count_of(view, "short_positions") > 0) return;
      if (!acks.empty() &&
          std::all_of(acks.begin(), acks.end(), [](const BridgeAck& ack) { return _bridge_ack_success(ack); })) {
        // When both conditions hold, the message names the breakout.
        _end_ladder_and_reanalyse(fmt::format("AI4确认{}，已撤销整组挂单并立即重新分析：{}",
                                              hard ? "明确单边突破" : "单边风险连续上升三次", reason));
      } else {
        state_.message = "AI4要求撤销挂单，但MT5尚未全部确认；规则程序将继续监测并重试";
      }
      return;
    }

    Section section(*this);
    if (!still_valid()) return;
    Json& plan = state_.martingale_plan;
    const std::int64_t interval = _pending_review_interval_minutes();
    // Replaces the time booked at launch, counting from the end of the review: launched at 1000
    // with a 900 s interval and finished at 1040, the next one moves from 1900 to 1940, deadline
    // permitting.
    plan["next_ai4_review_at"] =
        next_review_at(now_seconds(), static_cast<double>(interval) * 60.0, _pending_review_deadline(plan));
    plan["pending_review_minutes"] = interval;
    // A cancel request that missed both thresholds changes the message alone. Below 75 confidence
    // it is reported like a decision to keep.
    if (action == "CANCEL_PENDING" && confidence >= 75) {
      state_.message =
          fmt::format("AI4检测到单边风险上升（第{}/3次确认），挂单继续保留并复核：{}", rising_count, reason);
    } else {
      // The default text is for an answer with no reason field; a reason that is present but empty
      // is shown as it is.
      const std::string kept =
          answer.is_object() && answer.contains("reason") ? reason : "期望走势仍可能在剩余时效内完成";
      state_.message = "AI4复核后维持挂单：" + kept;
    }
  } catch (const Error& error) {
    logger_->warn("AI4 martingale pending review failed: {}", error.what());
    Section section(*this);
    // The failure may arrive after the ladder was replaced or ended, and its retry time must not
    // be written into another plan.
    if (!still_valid()) return;
    // A failed review is retried a minute later; the deadline and the invalidation lines keep working.
    Json& plan = state_.martingale_plan;
    // The deadline cap applies to retries too: with less than about a minute of room left this
    // gives 0, and no further review is booked.
    plan["next_ai4_review_at"] = next_review_at(now_seconds(), 60.0, _pending_review_deadline(plan));
    state_.message = fmt::format("AI4挂单复核暂时失败，规则时效与失效线仍持续生效，1分钟后重试：{}", error.what());
  }
}

}  // namespace brightloom::martingale
