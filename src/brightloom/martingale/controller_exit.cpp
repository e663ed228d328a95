// The safe exit of the martingale controller: request, progress, finish, the AI4 closing
// assessment and the cross-process AI4 lock files.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_plan.h"
#include "brightloom/martingale/martingale_continuation.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

namespace {
// _recent_exit_context attaches this text as the "instruction" of the exit event it hands out, so
// the event reaches its reader together with the rules for weighing it.
constexpr std::string_view kRecentExitInstruction =
    "Use this event as time-decaying context, not an automatic pause. It may strongly inform the first 60 minutes; "
    "from 60 to 120 minutes it is only a light secondary reference. Never pause solely because a realized loss "
    "occurred. Current same-source market structure and evidence of regime reset must dominate.";

// The text is lower-cased before matching, so the markers must be written in lower case. Any
// marker found anywhere in the reason is enough: "SL Hit on gold" matches "sl hit".
// _finish_safe_exit uses the answer to decide whether a realised loss extends the stop-loss
// streak.
bool stop_loss_reason(const std::string& reason) {
  const std::string text = loose::lower(reason);
  for (std::string_view marker : {"止损", "stop loss", "stop_loss", "sl hit", "sl触发"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}
}  // namespace

// No AI4 grading any more: the exit waits for the configured loss line again.
void Controller::drop_to_fixed_line() {
  // Every AI4 result goes at once, because a leftover target or immediate flag would let
  // _progress_safe_exit close on a judgement that no longer applies.
  state_.adaptive_closing = false;
  state_.closing_ai_busy = false;
  state_.next_closing_analysis_at = 0.0;
  state_.closing_recovery_probability.reset();
  state_.closing_target_floating_profit.reset();
  state_.closing_target_price.reset();
  state_.closing_immediate_exit = false;
  // The limit may stand at infinity or at an expanded loss after an AI4 grading, so it is read
  // from the configuration again rather than left alone.
  state_.closing_loss_limit = config_.get(keys::exit_max_floating_loss);
}

// ---- Request ------------------------------------------------------------------------------------

void Controller::write_exit_event(const std::string& reason, bool keep_status) {
  // With keep_status the new figures are laid over the existing event, so its status and the
  // user's exit mark survive. Without it the event starts empty, so a mark set by mark_user_exit
  // before such a call is lost.
  const AccountState& a = state_.account;
  Json event = keep_status && state_.recent_exit_event.is_object() ? state_.recent_exit_event : Json::object();
  event["trigger_time_beijing"] = beijing_iso_text(clock_->now());
  event["trigger_reason"] = reason;
  // _finish_safe_exit subtracts the completion balance from this figure to get the realised loss,
  // so it has to be taken before anything is closed.
  event["trigger_balance"] = a.balance;
  event["trigger_equity"] = a.equity;
  event["trigger_floating_profit"] = a.floating_profit;
  event["trigger_position_layers"] = a.positions;
  event["trigger_pending_orders"] = a.orders;
  event["trigger_total_position_volume"] = a.total_position_volume;
  event["trigger_largest_position_volume"] = a.largest_position_volume;
  event["trigger_buy_positions"] = a.buy_positions;
  event["trigger_sell_positions"] = a.sell_positions;
  event["trigger_net_direction"] = a.net_direction;
  if (!keep_status || !event.contains("status")) event["status"] = "EXIT_IN_PROGRESS";
  state_.recent_exit_event = std::move(event);
}

// Handles three cases in order: a waiting exit gains AI4 grading, a waiting exit is escalated to
// immediate, or a new exit starts. Only the last voids running analyses and changes the mode.
// Sending the close commands is left to _progress_safe_exit.
void Controller::request_safe_exit(const std::string& reason, bool adaptive_requested, bool immediate) {
  Section section(*this);
  const bool adaptive = adaptive_requested && config_.get(keys::ai4_enabled);
  const bool running = exit_request_running();
  if (!running) write_exit_event(reason, false);
  // Once the close command is committed the exit can no longer be regraded or escalated here; a
  // further request then falls through to the running check.
  const bool waiting = state_.mode == MODE_WAITING_EXIT && !state_.exit_committed;
  if (adaptive && waiting) {
    if (state_.adaptive_closing) {
      // AI4 is already grading this exit, so only the reason is refreshed. The assessment in
      // flight, its schedule and its result stay as they are.
      if (reason != state_.exit_reason) {
        state_.exit_reason = reason;
        if (state_.recent_exit_event.is_object()) state_.recent_exit_event["trigger_reason"] = reason;
      }
      return;
    }
    // The upgrade leaves closing_loss_limit untouched, so the current line keeps guarding the exit
    // until the first AI4 answer arrives.
    state_.adaptive_closing = true;
    state_.closing_ai_busy = false;
    // Zero makes the assessment due on the next progress pass instead of after an interval left
    // from an earlier one.
    state_.next_closing_analysis_at = 0.0;
    state_.closing_recovery_probability.reset();
    state_.closing_immediate_exit = false;
    state_.closing_level = std::string(LEVEL_AI4_PENDING);
    state_.exit_reason = reason;
    // Passing true refreshes the trigger figures but keeps the event's status and the user's mark,
    // since this is still the same exit.
    write_exit_event(reason, true);
    state_.message = fmt::format("进入AI4安全退出评级，当前规则退出目标 {:.0f} {}：{}", state_.closing_loss_limit,
                                 config_.get(keys::account_currency), reason);
    logger_->warn("Safe exit upgraded to AI4 assessment reason={}", reason);
    _save_runtime_state();
    return;
  }
  if (immediate && waiting) {
    // Clearing this flag also makes _run_closing_ai drop an answer still under way, so a late
    // grading cannot undo the escalation.
    state_.adaptive_closing = false;
    state_.closing_ai_busy = false;
    state_.closing_recovery_probability = 0.0;
    // This flag lets the progress step pass without comparing the floating profit with any line,
    // which is why closing_loss_limit needs no change here.
    state_.closing_immediate_exit = true;
    state_.closing_level = std::string(LEVEL_HARD_RISK_IMMEDIATE);
    state_.exit_reason = reason;
    state_.message = "硬风险升级：立即全平撤单并关闭MT5：" + reason;
    logger_->warn("Safe exit escalated to immediate reason={}", reason);
    _save_runtime_state();
    return;
  }
  // A repeated request that neither upgrades nor escalates must not restart the exit, as that
  // would reset its line, its AI4 state and its reason.
  if (running) return;
  const double line = config_.get(keys::exit_max_floating_loss);
  // A running analysis or submission must not publish over the exit: its epoch is voided.
  ++state_.analysis_epoch;
  // With the epoch moved on, the old analysis no longer owns the busy flag, so it is cleared here
  // rather than by that analysis.
  state_.analysis_busy = false;
  state_.mode = std::string(MODE_WAITING_EXIT);
  state_.trading_until.reset();
  state_.exit_committed = false;
  state_.adaptive_closing = adaptive;
  state_.closing_loss_limit = line;
  state_.next_closing_analysis_at = 0.0;
  state_.closing_recovery_probability.reset();
  state_.closing_immediate_exit = immediate;
  state_.closing_level =
      std::string(immediate ? LEVEL_HARD_RISK_IMMEDIATE : (adaptive ? LEVEL_AI4_PENDING : LEVEL_FIXED_LIMIT));
  state_.exit_reason = reason;
  state_.message = fmt::format("等待浮动盈亏达到 {:g} {}：{}", line, config_.get(keys::account_currency), reason);
  logger_->info("Safe exit requested reason={}", reason);
  _save_runtime_state();
}

// Marks the current event, or a new empty one if none exists. When the request opens a new event
// the mark has to follow it, because write_exit_event then starts from an empty object.
void Controller::mark_user_exit() {
  if (!state_.recent_exit_event.is_object()) state_.recent_exit_event = Json::object();
  state_.recent_exit_event[std::string(USER_EXIT_MARK)] = true;
}

// The mark stays in the event after completion, so the status check is what keeps a finished user
// exit from counting as one still running.
bool Controller::user_exit_running() const {
  return state_.recent_exit_event.is_object() &&
         loose::truthy(loose::member(state_.recent_exit_event, std::string(USER_EXIT_MARK))) &&
         loose::text(loose::member(state_.recent_exit_event, "status")) != "EXIT_COMPLETED";
}

// ---- Progress ---------------------------------------------------------------------------------------

double Controller::exit_floating_profit(const AccountState& snapshot) const {
  // In ai_pending mode only the ladder's two sides count, so other positions on the account cannot
  // trigger or delay its exit. A missing or unreadable side profit counts as 0.
  if (execution_mode() != "ai_pending") return snapshot.floating_profit;
  const Json view = _martingale_status(snapshot);
  return loose::finite_or(loose::member(view, "long_profit"), 0.0) +
         loose::finite_or(loose::member(view, "short_profit"), 0.0);
}

// Gives the largest single position that the exit concerns. In ai_pending mode the ladder view
// holds only a count and a total volume per side, so the figure is taken from the account when the
// ladder is alone there, and otherwise derived per side.
double Controller::exit_position_volume(const AccountState& snapshot) const {
  if (execution_mode() != "ai_pending") return snapshot.largest_position_volume;
  const Json view = _martingale_status(snapshot);
  std::int64_t own_positions = 0;
  for (const char* key : {"long_positions", "short_positions"})
    own_positions += std::max<std::int64_t>(0, loose::integer_or(loose::member(view, key), 0));
  if (own_positions == 0) return 0.0;
  // Nothing but the ladder on the account: the account's figure is the ladder's own.
  if (snapshot.positions == own_positions) return snapshot.largest_position_volume;
  double largest = 0.0;
  for (const char* side : {"LONG", "SHORT"}) {
    const std::string p = side == std::string_view("LONG") ? "long" : "short";
    const std::int64_t count = loose::integer_or(loose::member(view, p + "_positions"), 0);
    const double volume = loose::finite_or(loose::member(view, p + "_volume"), 0.0);
    // The negated comparison also skips a volume that is not a number.
    if (count <= 0 || !(volume > 0.0)) continue;
    // A single position carries the whole side volume, so only two or more need the search through
    // the plan. largest_own_position relies on this and is never given a count below 2 here.
    largest = std::max(largest, count == 1 ? volume : largest_own_position(side, count, volume));
  }
  // No position of the ladder's is larger than the account's largest.
  return snapshot.largest_position_volume > 0.0 ? std::min(largest, snapshot.largest_position_volume) : largest;
}

// Finds an upper estimate of the side's largest position from the planned volumes. With items
// 0.01, 0.02, 0.04, 0.08, two positions and a volume of 0.06, 0.08 leaves a negative rest and
// fails, while 0.04 leaves 0.02, within 0.01 to 0.02, so 0.04 is returned.
double Controller::largest_own_position(const char* side, std::int64_t count, double volume) const {
  // What may stand of the side: its levels and the continuation adds that went out.
  std::vector<double> items;
  if (const Json* side_plan = plan_side(state_.martingale_plan, side)) {
    for (const PendingLevel& level : side_plan_levels(*side_plan, side)) items.push_back(level.volume);
    const Json& adds = loose::member(*side_plan, "continuation_orders");
    if (adds.is_array()) {
      for (const Json& add : adds) {
        const std::string state = loose::upper_text(loose::member(add, "state"));
        // Adds in other states are left out, since an add that was not sent cannot explain a
        // standing position.
        if (state == CONTINUATION_REQUESTED || state == CONTINUATION_ACKNOWLEDGED)
          items.push_back(loose::finite_or(loose::member(add, "volume"), 0.0));
      }
    }
  }
  const auto n = static_cast<std::size_t>(count);
  if (items.size() < n) return volume;  // more positions than the plan explains: the side's whole volume
  std::sort(items.begin(), items.end());
  // The largest item that can be the largest of `count` positions summing to the side's volume
  // (the others no larger than it): whichever of its items stand, none of them is missed. The
  // tolerance takes up the rounding of the side volume the terminal reports.
  constexpr double kTolerance = 0.0005;
  double smallest_others = 0.0;
  // The n-1 smallest items give the least that the other positions can add up to, whichever item
  // is tried as the largest.
  for (std::size_t i = 0; i + 1 < n; ++i) smallest_others += items[i];
  // Runs from the largest item down to index n-1. Below that index fewer than n-1 items would
  // remain to serve as the smaller positions, and j + 1 - n would wrap around.
  for (std::size_t j = items.size(); j-- > n - 1;) {
    const double rest = volume - items[j];
    double largest_others = 0.0;
    for (std::size_t i = j + 1 - n; i < j; ++i) largest_others += items[i];
    // This tests a range, not an exact sum, so the result can be too high. With items 0.01, 0.03,
    // 0.05, two positions and a volume of 0.07, the rest 0.02 lies between 0.01 and 0.03 and 0.05
    // is returned, though no pair sums to 0.07.
    if (rest >= smallest_others - kTolerance && rest <= largest_others + kTolerance) return std::min(items[j], volume);
  }
  return volume;  // no set of its items adds up (a partial fill): the side's whole volume
}

// Sends the close request for both sides before looking at any acknowledgement, so an unconfirmed
// LONG does not hold back SHORT. On false the caller leaves mode and plan as they are, and the
// next pass sends both sides again.
bool Controller::close_own_sides(const AccountState& snapshot) {
  std::vector<BridgeAck> acks;
  try {
    for (const char* side : {"LONG", "SHORT"}) {
      throw_if_stopping();
      acks.push_back(bridge_->close_martingale_side(snapshot.bridge_session, _martingale_management_request(side)));
    }
  } catch (const OSError& error) {
    // During a stop there is no next round in this run, so the message says the exit is saved and
    // names its reason instead of announcing a retry.
    state_.message = stop_requested() ? std::string(EXIT_SAVED_AT_STOP_MESSAGE) + state_.exit_reason
                                      : std::string("AI挂单模式安全退出命令失败，下一轮重试：") + error.what();
    return false;
  }
  for (const auto& ack : acks) {
    if (!_bridge_ack_success(ack)) {
      state_.message = "AI挂单安全退出尚未全部确认，下一轮继续重试；MT5保持开启";
      return false;
    }
  }
  return true;
}

// Exit path of the ladder without AI4 grading: waits for the ladder's own profit to reach the
// line, closes both sides, then finishes. With a line of -60, a ladder at -75 waits and one at -58
// is closed.
void Controller::progress_ai_pending_fixed_exit(const AccountState& snapshot) {
  const Json view = _martingale_status(snapshot);
  const double own_profit = loose::finite_or(loose::member(view, "long_profit"), 0.0) +
                            loose::finite_or(loose::member(view, "short_profit"), 0.0);
  // Read from the configuration on each pass rather than from closing_loss_limit, so a changed
  // setting takes effect on an exit that is already waiting.
  const double line = config_.get(keys::exit_max_floating_loss);
  if (!state_.closing_immediate_exit && own_profit < line) {
    state_.message =
        fmt::format("AI挂单模式安全退出等待：AI马丁浮动盈亏{:.2f}，达到{:g}后退出；其他订单不参与计算", own_profit, line);
    return;
  }
  if (snapshot.bridge_session.empty()) {
    state_.message = "AI挂单模式等待桥接会话恢复后执行安全退出";
    return;
  }
  if (!close_own_sides(snapshot)) return;
  // The plan is dropped only after both sides are acknowledged. Dropping it earlier would lose the
  // record of the ladder while its orders may still stand.
  state_.martingale_plan = nullptr;
  _finish_safe_exit();
  state_.message = "AI马丁持仓和挂单已安全退出；MT5保持开启，EA及用户手动订单未处理";
}

// Flat account: finish, or in expert-advisor mode shut the terminal first.
void Controller::finish_when_flat_closed(bool dry_run, const std::string& ea_closed_message,
                                         const std::string& ea_waiting_message, bool keep_closing) {
  // A dry run finishes before _stop_mt5 can be reached, so the terminal is left open.
  if (dry_run) {
    _finish_safe_exit();
    state_.message = keep_closing ? "演练模式：已验证退出流程，不关闭 MT5" : "演练模式：账户已空仓空单";
    return;
  }
  if (execution_mode() == "ai_pending") {
    // The user's exit switches smart trading off, and with it the monitor that would retire the
    // emptied ladder: nothing of it is left, so it goes now.
    if (user_exit_running()) state_.martingale_plan = nullptr;
    _finish_safe_exit();
    state_.message = keep_closing ? "AI挂单模式已确认清空，MT5保持开启" : "AI挂单模式安全退出完成，MT5保持开启";
    return;
  }
  _stop_mt5();
  if (_wait_mt5_closed(15.0)) {
    _finish_safe_exit();
    state_.message = ea_closed_message;
  } else {
    // When the terminal has not closed in time the exit stays active and the next pass tries
    // again: in CLOSING if commands were already sent, otherwise still in the waiting mode, where
    // the flat account leads back here.
    if (keep_closing) state_.mode = std::string(MODE_CLOSING);
    state_.message = ea_waiting_message;
  }
}

// Advances the exit by at most one step and returns, so it has to be called repeatedly. A waiting
// exit closes when its line, AI4 target or immediate flag allows it; the expert advisor's exit
// then passes through CLOSING, where the command is repeated until the account is flat.
void Controller::_progress_safe_exit() {
  Section section(*this);
  if (!state_.exit_active() || !state_.mt5_open) return;
  AccountState snapshot = state_.account;
  if (!snapshot.online) {
    state_.message = "等待 MT5 安全桥接上线，暂不关闭";
    return;
  }
  const bool ai_pending = execution_mode() == "ai_pending";
  const bool dry_run = config_.get(keys::dry_run);
  // After this branch an ai_pending exit in the waiting mode is known to be under AI4 grading.
  if (ai_pending && state_.mode == MODE_WAITING_EXIT && !state_.adaptive_closing) {
    progress_ai_pending_fixed_exit(snapshot);
    return;
  }
  // A ladder's exit is done once the ladder's own positions and orders are gone, whatever the user
  // holds beside it; the expert advisor's exit empties the whole account.
  bool flat = snapshot.positions == 0 && snapshot.orders == 0;
  if (ai_pending) {
    const auto own = _owned_counts(snapshot);
    // If the ladder's own counts cannot be determined the exit is not treated as flat, so it is
    // not finished on missing data.
    flat = own && own->first == 0 && own->second == 0;
  }
  if (state_.mode == MODE_WAITING_EXIT) {
    if (flat) {
      finish_when_flat_closed(dry_run, "账户已空仓空单，MT5已确认关闭", "账户已空仓空单，继续等待MT5关闭", false);
      return;
    }
    const double floating = exit_floating_profit(snapshot);
    if (state_.adaptive_closing) {
      // Outside the trading session no AI4 is asked, while the comparison with the current line
      // below continues.
      if (_in_trading_session()) _maybe_run_closing_ai(snapshot);
      // Until the first grading arrives the exit waits only while the profit is below the line. If
      // the profit reaches the line in the meantime, the code goes on and closes without the
      // answer.
      if (!state_.closing_recovery_probability && floating < state_.closing_loss_limit) {
        state_.message = "AI4正在首次评估短期回撤概率，规则仍实时监测当前退出线";
        return;
      }
    }
    // Needed beside the loss limit because a target recovery sets that limit to infinity, which no
    // floating profit reaches.
    const bool target_reached = state_.adaptive_closing && state_.closing_target_floating_profit &&
                                floating >= *state_.closing_target_floating_profit;
    // Any one of four conditions ends the wait: committed, immediate, target reached or line
    // reached. The last is a negated >=, so a profit that is not a number keeps waiting.
    if (!state_.exit_committed && !state_.closing_immediate_exit && !target_reached &&
        !(floating >= state_.closing_loss_limit)) {
      state_.message = fmt::format("等待退出：当前浮盈亏 {:.2f} {}", floating, currency_of(snapshot));
      return;
    }
    if (snapshot.bridge_session.empty()) {
      state_.message = "安全桥接会话无效，禁止发送平仓命令";
      return;
    }
    if (ai_pending) {
      if (!close_own_sides(snapshot)) return;
      state_.martingale_plan = nullptr;
      _finish_safe_exit();
      state_.message = "AI挂单模式已平掉AI马丁持仓并撤销AI马丁挂单；MT5保持开启，其他订单未处理";
      return;
    }
    try {
      throw_if_stopping();
      const std::string id = bridge_->send_close_all(dry_run, snapshot.bridge_session);
      // Set only after the send succeeded. From here the mode is CLOSING and the exit no longer
      // depends on the profit, even if it falls back below the line.
      state_.exit_committed = true;
      state_.close_command_id = id;
      _close_started_at = now_seconds();
      state_.mode = std::string(MODE_CLOSING);
      state_.message = "已发送全平和撤单命令，等待确认";
      logger_->info("Close-all command sent id={} dry_run={}", id, dry_run ? "True" : "False");
    } catch (const OSError& error) {
      // The mode is still the waiting one because the send threw before it was changed, so the
      // next pass evaluates the exit again and resends.
      state_.exit_committed = false;
      state_.message = std::string("平仓命令写入失败，下一轮立即重试：") + error.what();
      logger_->error("Could not write close-all command: {}", error.what());
    }
    return;
  }
  // CLOSING
  const AccountState display = bridge_->read_state();
  const bool display_flat = display.online && display.positions == 0 && display.orders == 0;
  if (display_flat) {
    finish_when_flat_closed(dry_run, "仓位与挂单已清空，MT5 已确认关闭", "仓位已清空，但MT5尚未退出，继续重试关闭", true);
    return;
  }
  // An acknowledgement alone does not finish the exit: a fresh reading must also show no positions
  // and no orders.
  if (!state_.close_command_id.empty() && bridge_->acknowledged(state_.close_command_id)) {
    const AccountState fresh = bridge_->read_fresh_state();
    if (fresh.online && fresh.positions == 0 && fresh.orders == 0)
      finish_when_flat_closed(dry_run, "仓位与挂单已清空，MT5 已确认关闭", "仓位已清空，但MT5尚未退出，继续重试关闭", true);
    return;
  }
  const double now = now_seconds();
  // Resends with a new command id once more than 5 seconds have passed since the last send, so the
  // terminal is not flooded on each pass.
  if (_close_started_at > 0.0 && now - _close_started_at > 5.0) {
    if (display.online && !display.bridge_session.empty()) {
      try {
        throw_if_stopping();
        const std::string id = bridge_->send_close_all(dry_run, display.bridge_session);
        state_.close_command_id = id;
        _close_started_at = now;
        state_.message = "退出已锁定：持续全平撤单并关闭MT5，不再等待浮亏返回";
        logger_->warn("Committed close-all retry id={}", id);
      } catch (const OSError& error) {
        state_.message = std::string("退出命令重试写入失败，5秒后继续：") + error.what();
        logger_->error("Could not retry close-all command: {}", error.what());
        // Restarting the timer after a failed write spaces the attempts, as the message promises,
        // instead of retrying on each pass.
        _close_started_at = now;
      }
    } else {
      state_.message = "退出已锁定：等待桥接恢复后立即重发全平撤单命令";
    }
  }
}

// ---- Finish -----------------------------------------------------------------------------------------

void Controller::_finish_safe_exit() {
  Section section(*this);
  // Must be read before the status becomes EXIT_COMPLETED below, because user_exit_running is
  // false from then on.
  const bool user_exit = user_exit_running();
  if (state_.recent_exit_event.is_object()) {
    Json& event = state_.recent_exit_event;
    const AccountState display = bridge_->read_state();
    const double trigger_balance = loose::finite_or(loose::member(event, "trigger_balance"), 0.0);
    event["completion_time_beijing"] = beijing_iso_text(clock_->now());
    event["completion_balance"] = display.balance;
    // A zero balance on either side is taken as unknown and gives null. Otherwise a fall from 1000
    // to 940 records 60, and a gain records 0.
    event["actual_realized_loss"] = trigger_balance != 0.0 && display.balance != 0.0
                                        ? Json(std::max(0.0, trigger_balance - display.balance))
                                        : Json(nullptr);
    event["status"] = "EXIT_COMPLETED";
    const double realised = loose::finite_or(event["actual_realized_loss"], 0.0);
    // The streak grows only if the reason names a stop loss and money was really lost. Any other
    // completed exit resets it to zero, including a stop-loss exit whose loss is unknown. Without
    // an event the streak is unchanged.
    if (stop_loss_reason(loose::text(loose::member(event, "trigger_reason"))) && realised > 0.0) {
      state_.consecutive_stop_losses = std::min(state_.consecutive_stop_losses + 1, CONSECUTIVE_STOP_LOSS_LIMIT);
    } else {
      state_.consecutive_stop_losses = 0;
    }
  }
  state_.exit_committed = false;
  drop_to_fixed_line();
  state_.closing_level.clear();
  state_.exit_reason.clear();
  // An exit caused by high drawdown goes straight back to analysis when smart trading is on, with
  // the next analysis due at once. Other exits end idle.
  if (state_.high_drawdown_exit_active) {
    state_.high_drawdown_exit_active = false;
    state_.observation_until.reset();
    state_.mode = std::string(state_.smart_enabled ? MODE_ANALYZING : MODE_IDLE);
    state_.next_analysis_at = 0.0;
  } else {
    state_.mode = std::string(MODE_IDLE);
  }
  if (user_exit) {
    // The user's exit ends trading here: a new analysis waits for the user to switch it on again.
    if (state_.smart_enabled) logger_->info("Safe exit confirmed; smart trading switched off until the user enables it");
    // Runs after the drawdown branch so that the user's exit wins: the mode it may have set to
    // analysing is put back to idle below.
    switch_smart_off_locked();
    state_.mode = std::string(MODE_IDLE);
    state_.next_analysis_at = 0.0;
    state_.trading_until.reset();
  }
}

// ---- AI4 closing assessment -------------------------------------------------------------------

void Controller::_maybe_run_closing_ai(const AccountState& account) {
  // Starts at most one assessment at a time and only when due. The lock file is taken before the
  // market is read, and from a successful start on the worker is responsible for releasing it.
  Section section(*this);
  const double now = now_seconds();
  // After the stop no AI4 is asked: the exit keeps its current line.
  if (stop_requested() || state_.closing_ai_busy || now < state_.next_closing_analysis_at) return;
  const std::string symbol = trading_symbol();
  const std::string key = _ai4_key({"closing", account.login, symbol, "adaptive_closing"});
  if (!_acquire_ai4_lock(key)) {
    // Another holder is already assessing this account and symbol, so the next try comes in 30
    // seconds while the current line stays in force.
    state_.next_closing_analysis_at = now + 30.0;
    return;
  }
  const auto market = bridge_->read_market(symbol, 1.0);
  // The emptiness check must come before back(). The last M1 bar may be at most 600 seconds old,
  // so an assessment is not based on a market that has stopped updating.
  const bool usable = market && loose::lower(market->symbol()) == loose::lower(symbol) && !market->m1().empty() &&
                      now - static_cast<double>(market->m1().back().time) <= 600.0;
  if (!usable) {
    // No worker will start on this path, so the lock has to be released here or later attempts
    // would be held off until it becomes stale.
    _release_ai4_lock(key);
    // Clearing the probability makes the next successful attempt count as a first assessment
    // again, with the longer timeout.
    state_.closing_recovery_probability.reset();
    state_.closing_immediate_exit = false;
    state_.closing_loss_limit = config_.get(keys::exit_max_floating_loss);
    state_.closing_level = std::string(LEVEL_FIXED_LIMIT_AI4_RETRY);
    state_.next_closing_analysis_at = now + 60.0;
    state_.message = "AI4行情不可用；固定安全浮亏线仍在实时监测，60秒后重试";
    return;
  }
  const bool first = !state_.closing_recovery_probability.has_value();
  state_.closing_ai_busy = true;
  // The 180 seconds run from the start of the request, not from its answer. A request that takes
  // longer is covered by the busy flag.
  state_.next_closing_analysis_at = now + 180.0;
  // Market, account and key are captured by value because the worker can outlive this call and its
  // locals.
  start_worker("", [this, market = *market, account, first, key] {
    _run_closing_ai(market, account, first ? 120.0 : 60.0, first, key);
  });
}

// Reads the settings in one Section, asks AI4 outside it, and applies the answer in a second one.
// The controller is therefore not held during the slow request, but its state may have changed by
// the time the answer arrives. Each return path releases the lock file.
void Controller::_run_closing_ai(const BrokerMarketSnapshot& market, const AccountState& account,
                                 double timeout_seconds, bool first, const std::string& lock_key) {
  logger_->info("AI4 assessment started first={} timeout_seconds={:g}", first ? "True" : "False", timeout_seconds);
  bool suppressed = false;
  bool filtered = false;
  double recovery_target = 0.0;
  {
    Section section(*this);
    const bool in_session = _in_trading_session();
    suppressed = !state_.smart_enabled || !config_.get(keys::ai4_enabled) || !in_session;
    filtered = !in_session;
    recovery_target = config_.get(keys::exit_max_floating_loss);
  }
  std::optional<double> probability;
  std::optional<double> target_profit;
  std::optional<double> target_price;
  if (!suppressed) {
    try {
      const Json answer = options_.closing_analyzer
                              ? options_.closing_analyzer(market, account, timeout_seconds, recovery_target)
                              : ai_->analyze_closing(market, account, timeout_seconds, recovery_target);
      // After the stop the answer is not acted on: the exit keeps its line.
      if (stop_requested()) throw RequestStoppedError("AI4 closing answer after the engine's stop dropped");
      probability = loose::finite_or(loose::member(answer, "recovery_to_minus_60_probability"), 0.0);
      const Json& recommended = loose::member(answer, "recommended_exit_floating_profit");
      // A missing recommendation falls back to the configured loss line, which is also the lowest
      // target that apply_closing_assessment accepts.
      target_profit = recommended.is_null() ? recovery_target : loose::finite_or(recommended, recovery_target);
      double price = loose::finite_or(loose::member(answer, "most_likely_recovery_price"), 0.0);
      if (price == 0.0) price = loose::finite_or(loose::member(answer, "configured_target_price"), 0.0);
      // The last fallback field refers to a target of -60, so it is used only when the configured
      // line is that value. A line of -60 gives a difference of 0 and passes; -80 gives 20 and is
      // skipped.
      if (price == 0.0 && std::fabs(recovery_target + 60.0) <= 0.0001)
        price = loose::finite_or(loose::member(answer, "target_price_to_minus_60"), 0.0);
      target_price = price;
    } catch (const std::exception& error) {
      logger_->warn("AI4 closing assessment failed; retaining deterministic safe-loss line: {}", error.what());
      // The failure may come after the probability was already read, so it is cleared to keep a
      // half-read answer from being applied.
      probability.reset();
    }
  }
  Section section(*this);
  // The exit may have finished, been committed or been escalated while AI4 was answering. Its
  // result is then discarded without touching line or level.
  if (state_.mode != MODE_WAITING_EXIT || !state_.adaptive_closing) {
    state_.closing_ai_busy = false;
    logger_->info("Ignored stale AI4 result probability={}", probability ? fmt::format("{:g}", *probability) : "None");
    _release_ai4_lock(lock_key);
    return;
  }
  const double now = now_seconds();
  if (!probability) {
    state_.closing_ai_busy = false;
    state_.closing_recovery_probability.reset();
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    // An earlier grading may have left the line at infinity or expanded. Without a valid answer
    // the configured line takes over again.
    state_.closing_loss_limit = config_.get(keys::exit_max_floating_loss);
    state_.closing_immediate_exit = false;
    state_.closing_level = std::string(LEVEL_FIXED_LIMIT_AI4_RETRY);
    if (filtered) {
      try {
        // Outside the session the next request waits for the next session start, or for an hour if
        // that moment cannot be determined.
        state_.next_closing_analysis_at = epoch_seconds(_next_session_start());
      } catch (const std::exception&) {
        state_.next_closing_analysis_at = now + 3600.0;
      }
      state_.message = "时间过滤或智能交易已关闭；固定安全浮亏线仍在实时监测，AI4暂不请求";
    } else if (suppressed) {
      state_.next_closing_analysis_at = now + 3600.0;
      state_.message = "AI4未启用或智能交易已关闭；固定安全浮亏线仍在实时监测";
    } else {
      state_.next_closing_analysis_at = now + 60.0;
      state_.message = "AI4评估失败；固定安全浮亏线仍在实时监测，60秒后重试";
    }
    _release_ai4_lock(lock_key);
    return;
  }
  apply_closing_assessment(*probability, target_profit, target_price, recovery_target);
  _release_ai4_lock(lock_key);
}

// Maps the probability to one of four outcomes, tested in order: hold for a recovery target, first
// expanded line, second expanded line, immediate exit. It works on shared state, and its caller
// already holds the Section.
void Controller::apply_closing_assessment(double probability, std::optional<double> target_profit,
                                          std::optional<double> target_price, double recovery_target) {
  state_.closing_recovery_probability = probability;
  if (probability >= config_.get(keys::ai4_recovery_probability)) {
    // Keeps the target between the configured line and 100. With a line of -60, a recommendation
    // of 150 becomes 100, -90 becomes -60 and 20 stays 20.
    state_.closing_target_floating_profit =
        std::max(recovery_target, std::min(target_profit.value_or(recovery_target), 100.0));
    if (target_price && *target_price > 0.0) {
      state_.closing_target_price = *target_price;
    } else {
      state_.closing_target_price.reset();
    }
    // Infinity switches the loss line off, so the exit waits for the target instead of closing at
    // once on a profit already above the old line.
    state_.closing_loss_limit = std::numeric_limits<double>::infinity();
    state_.closing_immediate_exit = false;
    state_.closing_level = std::string(LEVEL_TARGET_RECOVERY);
  } else {
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    if (probability >= config_.get(keys::ai4_expand_1_probability)) {
      // The setting may be given with either sign, and the line only moves down: -60 with a
      // setting of 100 becomes -100, while -200 stays -200. After a target recovery, infinity
      // gives way to -100.
      state_.closing_loss_limit =
          std::min(state_.closing_loss_limit, -std::fabs(config_.get(keys::ai4_expand_1_loss)));
      state_.closing_immediate_exit = false;
      state_.closing_level = std::string(LEVEL_EXPANDED_1);
    } else if (probability >= config_.get(keys::ai4_expand_2_probability)) {
      state_.closing_loss_limit =
          std::min(state_.closing_loss_limit, -std::fabs(config_.get(keys::ai4_expand_2_loss)));
      state_.closing_immediate_exit = false;
      state_.closing_level = std::string(LEVEL_EXPANDED_2);
    } else {
      state_.closing_immediate_exit = true;
      state_.closing_level = std::string(LEVEL_IMMEDIATE);
    }
  }
  state_.closing_ai_busy = false;
  const std::string currency = config_.get(keys::account_currency);
  std::string target;
  // The target is tested first because the loss limit is then infinite and would give no usable
  // figure in the message.
  if (state_.closing_target_floating_profit) {
    target = fmt::format("实时浮盈亏达到 {:.0f} {}", *state_.closing_target_floating_profit, currency);
  } else if (state_.closing_immediate_exit) {
    target = "立即退出";
  } else {
    target = fmt::format("{:.0f} {}", state_.closing_loss_limit, currency);
  }
  state_.message = fmt::format("AI4级别 {}，回到 {} 概率 {:.0f}%，退出目标 {}", state_.closing_level,
                               fmt::format("{:g}", recovery_target), probability, target);
  logger_->info("AI4 applied probability={:.1f} level={} closing_loss_limit={} immediate={}", probability,
                state_.closing_level, loose::number_text(state_.closing_loss_limit),
                state_.closing_immediate_exit ? "True" : "False");
}

// ---- Recent-exit context ------------------------------------------------------------------------

std::optional<Json> Controller::_recent_exit_context() const {
  // Returns a copy of the last exit event with its age and reading rules added, or nothing if
  // there is no event, no readable time or the event is too old.
  Section section(*this);
  const Json& event = state_.recent_exit_event;
  if (!event.is_object()) return std::nullopt;
  std::string time = loose::text(loose::member(event, "completion_time_beijing"));
  // An exit still in progress has no completion time, so its age is counted from the trigger.
  if (time.empty()) time = loose::text(loose::member(event, "trigger_time_beijing"));
  const auto moment = parse_iso_moment(time);
  if (!moment) return std::nullopt;
  const double age = (epoch_seconds(clock_->now()) - epoch_seconds(*moment)) / 60.0;
  // Written as a negated range so that a moment in the future and an age that is not a number are
  // both rejected.
  if (!(age >= 0.0 && age <= RECENT_EXIT_MAX_AGE_MINUTES)) return std::nullopt;
  Json out = event;
  // The mark serves only the controller's own bookkeeping and is removed from the copy; the stored
  // event keeps it.
  out.erase(std::string(USER_EXIT_MARK));
  out["event_age_minutes"] = loose::round_half_even(age, 1);
  out["maximum_effective_age_minutes"] = 120;
  out["instruction"] = kRecentExitInstruction;
  return out;
}

// ---- AI4 lock files ----------------------------------------------------------------------------

std::string Controller::_ai4_key(std::initializer_list<std::string_view> parts) {
  // The separator keeps parts apart: "ab","c" and "a","bc" would otherwise give the same key.
  // Hashing turns the joined text into a fixed-length hex name that can be used as a file name
  // whatever the parts contain.
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined += '|';
    first = false;
    joined += valid_utf8(part);
  }
  return sha256_hex(joined);
}

// The existence of the file is the lock, so it works between processes sharing the directory.
// False means that it is held or cannot be created, and the caller must then not release it.
bool Controller::_acquire_ai4_lock(const std::string& key) {
  if (key.empty()) return false;
  std::error_code ec;
  fs::create_directories(_ai4_lock_dir, ec);
  if (ec) return false;
  const fs::path path = _ai4_lock_dir / (key + ".lock");
  const auto modified = fs::last_write_time(path, ec);
  // An error here usually means that there is no lock file yet, so the staleness test is skipped
  // and creation decides.
  if (!ec) {
    const auto modified_at = std::chrono::file_clock::to_sys(modified);
    // Removes a lock whose holder ended without releasing it; otherwise that key would stay
    // blocked for good.
    if (clock_->now() - modified_at > std::chrono::duration<double>(AI4_LOCK_STALE_SECONDS)) fs::remove(path, ec);
  }
  // O_CREAT with O_EXCL creates the file or fails in one step, so two processes cannot both
  // succeed on the same existing name.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // EEXIST is the ordinary case of a lock held elsewhere and is not logged; other errors point
    // to a real problem with the directory.
    if (errno != EEXIST) logger_->warn("AI4 cross-process lock unavailable: {}", std::strerror(errno));
    return false;
  }
  const std::string line = fmt::format("{} {:.6f}", static_cast<long>(::getpid()), now_seconds());
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  // A failed write is only logged, because the file already exists and that alone holds the lock.
  // Its content is not read by the staleness test, which uses the modification time.
  if (!written) logger_->warn("AI4 cross-process lock unavailable: {}", std::strerror(errno));
  return true;
}

// Does not check who created the file, so it may be called only by the holder of the key. A file
// that is already gone is not an error.
void Controller::_release_ai4_lock(const std::string& key) {
  if (key.empty()) return;
  std::error_code ec;
  fs::remove(_ai4_lock_dir / (key + ".lock"), ec);
}

}  // namespace brightloom::martingale
