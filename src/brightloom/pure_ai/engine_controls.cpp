/*
 * Carries out the commands that switch the trading engine on and off, change its settings, close
 * its trade, reset its memory and shut it down, and builds the JSON shown to the user. Most
 * commands hold lock_ from start to end, read the account through the bridge, change the shared
 * state and then save it. state_ is guarded by state_mutex_ and the lifecycle records by
 * journal_mutex_, both held for short steps inside a command. Once stop has been requested, enable
 * and safe_close refuse to start. display_status changes nothing in the engine state: it works on
 * a copy.
 */
#include "brightloom/pure_ai/engine.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/trading/trader_state.h"

namespace brightloom::pure_ai {

using engine_detail::first_of;

namespace {

// A count that is missing or unreadable becomes 0, so the checks below read it as nothing held.
std::int64_t count(const Json& pure, const char* key) { return loose::integer_or(loose::member(pure, key), 0); }

// The depth belongs to one thread, so a user's close on one thread does not mark work on another.
// It is a counter and not a flag so that scopes can nest: leaving an inner one takes it from 2 to
// 1 and running() stays true. A UserSafeClose must therefore be destroyed on the thread that
// created it.
thread_local int user_safe_close_depth = 0;

}  // namespace

engine_detail::UserSafeClose::UserSafeClose() { ++user_safe_close_depth; }
engine_detail::UserSafeClose::~UserSafeClose() { --user_safe_close_depth; }
bool engine_detail::UserSafeClose::running() { return user_safe_close_depth > 0; }

// ---- Controls ---------------------------------------------------------------------------------------------

void PureAIEngine::enable() {
  // The stop is final: no terminal start, and no switched-on state saved for the next run.
  if (stop_source_.stop_requested()) throw RuntimeError("交易员模式已停止，未开启智能交易");
  std::lock_guard control(lock_);
  // The setting is trimmed and lower-cased before the test, so " MT5 " passes. Another venue is
  // refused here, before the terminal is opened.
  if (loose::lower(loose::trim(loose::text_or(Json(config_->get(keys::pure_ai_venue)), "mt5"))) != "mt5") {
    throw RuntimeError("交易所执行器尚未完成启动自检，已安全阻止开启；不会误用MT5执行");
  }
  // The order matters: the terminal is opened, the bridge account is awaited, and that account
  // then selects the scope and feeds the checks below. A failed check throws before enabled is
  // set.
  _open_mt5();
  const AccountState account = _wait_bridge();
  _activate_scope(account);
  // The lock is read again after the reconcile, so the current state decides whether to go on; the
  // returned reason goes into the error text.
  if (status().safety_locked) {
    const auto [unlocked, reason] = _reconcile_safety_lock(account);
    if (status().safety_locked) throw RuntimeError("交易员模式仍处于安全锁定：" + reason);
  }
  const Json pure = _pure_state(account);
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  // Each count is tested by itself: with multiple entries off, one position plus one order passes,
  // while two positions or two orders are refused.
  if (!_multi_enabled() && (positions > 1 || orders > 1)) {
    throw RuntimeError("检测到多个交易员模式仓位或挂单；关闭多仓位时已拒绝启动");
  }
  // The account totals must equal the engine's own counts. With 3 positions on the account and 2
  // of them its own, one belongs to something else and the start is refused.
  if (account.positions != positions || account.orders != orders) {
    throw RuntimeError("账户存在手工单、马丁EA或其他程序的仓位/挂单；交易员模式要求独占交易账户");
  }
  const bool analysis_only = config_->get(keys::analysis_only);
  set_state([&](PureAIState& s) {
    s.enabled = true;
    s.mode = "ANALYZING";
    s.next_analysis_at = 0.0;
    s.message = analysis_only ? "只看分析已开启：MT5保持运行，但不会下单" : "交易员模式智能交易已开启，立即分析";
  });
  _save();
}

void PureAIEngine::disable() {
  std::lock_guard control(lock_);
  // This comes before the bridge is read, so the state in memory is already changed if a read
  // throws.
  set_state([](PureAIState& s) { stop_new_entries(s); });
  AccountState account = bridge_->read_fresh_state();
  // When the fresh read says offline, the ordinary read takes its place, and the counts below come
  // from whichever account was kept last.
  if (!account.online) account = bridge_->read_state();
  const Json pure = _pure_state(account);
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  set_state([&](PureAIState& s) {
    // Zero counts prove the account flat only when it is online. From an offline account the
    // pending record, the open time and the plan are kept, because a trade may still stand at the
    // broker.
    if (account.online && positions == 0 && orders == 0) {
      s.pending = nullptr;
      s.position_opened_at.reset();
      s.price_alert = nullptr;
      s.scalp_trigger = nullptr;
      s.last_plan = nullptr;
      s.next_analysis_at = 0.0;
    }
    // A position outranks an order: with 1 position and 2 orders the mode is MONITORING_POSITION.
    s.mode = positions > 0 ? "MONITORING_POSITION" : orders > 0 ? "MONITORING_ORDER" : "IDLE";
    s.message = positions > 0 || orders > 0 ? "已停止新交易；已有交易员模式仓位/挂单仍由保护单和AI4管理"
                                            : "交易员模式智能交易已关闭，当前没有Quillmarsh持仓或挂单";
  });
  _save();
}

void PureAIEngine::set_analysis_only(bool enabled) {
  std::lock_guard control(lock_);
  config_->set(keys::analysis_only, enabled);
  set_state([&](PureAIState& s) {
    // A waiting trigger is dropped because it is meant to end in a market entry once its local
    // confirmation comes. Switching the option off does not bring it back.
    if (enabled) s.scalp_trigger = nullptr;
    s.mode = enabled ? "ANALYSIS_ONLY" : s.enabled ? "ANALYZING" : "IDLE";
    s.message = enabled ? "只看分析已开启：MT5可获取行情，但所有下单、改单和平仓命令均被禁止" : "只看分析已关闭：恢复正常执行逻辑";
    s.next_analysis_at = 0.0;
  });
  _save();
}

void PureAIEngine::switch_timeframe_profile(const std::string& profile) {
  std::lock_guard control(lock_);
  const AccountState account = bridge_->read_state();
  const Json pure = _pure_state(account);
  // The engine's own pending record is checked beside the broker's counts, since an order already
  // sent can be absent from the broker snapshot for a while.
  if (count(pure, "positions") > 0 || count(pure, "orders") > 0 || !status().pending.is_null()) {
    throw RuntimeError("交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  }
  // The profile is stored first, so the scope is activated with the new value already in the
  // settings.
  config_->set(keys::pure_ai_timeframe_profile, profile);
  _activate_scope(account);
  const std::string name = timeframe_profile_name(timeframe_profile_key(Json(profile)));
  {
    // The mutex is taken by hand to change state_ and _session_has_analysis in one step.
    // display_status copies both under the same mutex and so cannot see the new state with the old
    // flag.
    std::lock_guard guard(state_mutex_);
    clear_for_profile_switch(state_, name);
    _session_has_analysis = false;
  }
  _save();
}

void PureAIEngine::apply_frequency_change() {
  std::lock_guard control(lock_);
  // When the change does not apply, nothing is altered and nothing is saved.
  if (!frequency_change_applies(status())) return;
  const std::string label = loose::text(_profile()["trade_frequency"]["label"]);
  set_state([&](PureAIState& s) { restart_for_frequency(s, label); });
  _save();
}

// Does not take lock_, so a command that holds it while waiting for the bridge cannot delay the
// stop request.
void PureAIEngine::stop() {
  // First: requests on their way end and nothing new is sent while the workers wind down.
  stop_source_.request_stop();
  {
    // running_ changes under the mutex that goes with the signal, so a waiting worker cannot miss
    // the change between testing it and going to sleep.
    std::lock_guard guard(stop_mutex_);
    running_ = false;
  }
  stop_signal_.notify_all();
  // One deadline serves all the joins below, so the waits share STOP_JOIN_SECONDS and do not add
  // up. A worker still busy at that point is named in the warning.
  const auto deadline = deadline_in(STOP_JOIN_SECONDS);
  std::vector<std::string> running;
  if (!join_when_ended(thread_, [this] { return loop_ended_.load(); }, deadline)) running.emplace_back("pure-ai-engine");
  {
    std::lock_guard guard(distiller_mutex_);
    if (!join_when_ended(distiller_, [this] { return !_knowledge_scan_running.load(); }, deadline)) {
      running.emplace_back("knowledge-distiller");
    }
  }
  if (!join_reviews_until(deadline)) running.emplace_back("pure-ai3");
  if (!running.empty()) {
    logger_->warn("Pure AI engine stopped; still ending on their own: {}", fmt::join(running, ", "));
  }
}

// Sends the close, journals request and answer, then checks the result with a fresh account read.
// A refused close throws. A returned ack does not prove that the position is gone: when the check
// is still open, the mode is EXIT_SYNC and the lifecycle stays active, so callers must look at the
// mode too.
Json PureAIEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason,
                              const std::string& strategy_origin) {
  if (stop_source_.stop_requested()) {
    logger_->info("Pure AI safe close not started: the engine was stopped");
    throw RuntimeError("交易员模式已停止，未发送平仓命令；MT5端止损止盈保持不变");
  }
  // The user's own safe close may finish after a stop that comes while it runs.
  std::optional<engine_detail::UserSafeClose> user_close;
  // The mark is held in an optional that lives to the end of the method, so it is also removed
  // when a later step throws.
  if (disable_engine) user_close.emplace();
  std::lock_guard control(lock_);
  // Taken before the state changes below, because disable_engine clears enabled and the last step
  // needs the earlier value.
  const bool keep_enabled = status().enabled && !disable_engine;
  const AccountState account = _wait_bridge();
  const Json before = _state_for_origin(account, strategy_origin);
  // A reason given by the caller wins. Without one, disable_engine yields manual_safe_close and
  // otherwise ai_or_max_holding_close is used.
  const std::string reason = close_reason ? *close_reason : disable_engine ? "manual_safe_close" : "ai_or_max_holding_close";
  std::string request_id;
  {
    // The journal lock covers the record alone and is free again while the bridge command runs.
    // request_id ties the later answer to this request.
    std::lock_guard journal(journal_mutex_);
    request_id = lifecycle_->bridge_request("close", Json{{"reason", reason}, {"strategy_origin", strategy_origin}});
  }
  // A refused close leaves this mode unsaved until the next save.
  set_state([&](PureAIState& s) {
    if (disable_engine) s.enabled = false;
    s.mode = "EXITING";
  });
  const BridgeAck ack = _command_for_origin("pure_ai_close", account, strategy_origin);
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->bridge_ack("close", ack.record(), request_id);
  }
  // Thrown after the answer has been journaled, so a refusal leaves a record too.
  if (!ack.success()) throw RuntimeError(_ack_error(ack));

  // The ack confirms the command and not the outcome, so the account is read again before the
  // lifecycle is closed.
  const AccountState fresh = bridge_->read_fresh_state();
  if (!fresh.online) {
    const std::string detail = explain_error(OSError("MT5桥接未上线"), "MT5平仓复核");
    const double at = now() + 10.0;
    set_state([&](PureAIState& s) {
      s.mode = "EXIT_SYNC";
      s.next_analysis_at = at;
      s.message = "平仓命令已获桥接确认，正在等待MT5最终状态复核，10秒后重试：" + detail;
    });
    _save();
    return ack.record();
  }
  const Json verified = _state_for_origin(fresh, strategy_origin);
  // A leftover order counts as much as a leftover position: either keeps the lifecycle open and
  // sets the next check 10 seconds ahead.
  if (count(verified, "positions") > 0 || count(verified, "orders") > 0) {
    const double at = now() + 10.0;
    set_state([&](PureAIState& s) {
      s.mode = "EXIT_SYNC";
      s.next_analysis_at = at;
      s.message = "平仓命令已获桥接确认，但MT5仍报告本策略持仓或挂单；保留生命周期并在10秒后复核";
    });
    _save();
    return ack.record();
  }
  // An empty state after the close carries no closing data, so the state read before the command
  // is used in its place.
  const auto closed = _finish_lifecycle(verified.empty() ? before : verified, reason);
  const bool in_session = keep_enabled && _in_trading_session();
  const double next_start = keep_enabled && !in_session ? epoch_seconds(_next_session_start()) : 0.0;
  set_state([&](PureAIState& s) {
    s.mode = "IDLE";
    s.pending = nullptr;
    s.scalp_trigger = nullptr;
    s.position_opened_at.reset();
    // Reached after an online read that shows no position and no order for this origin.
    s.safety_locked = false;
    s.message = "交易员模式仓位与挂单已清理；MT5保持开启";
    if (keep_enabled) {
      s.enabled = true;
      if (in_session) {
        s.mode = "ANALYZING";
        s.next_analysis_at = 0.0;
        s.message = "本笔交易已结束，智能交易保持开启，立即准备下一轮分析";
      } else {
        s.mode = "SESSION_WAIT";
        s.next_analysis_at = next_start;
        s.message = "本笔交易已结束，智能交易保持开启；当前处于时间过滤区间，届时自动恢复分析";
      }
    } else {
      s.next_analysis_at = 0.0;
      s.message = "交易员模式仓位与挂单已清理，MT5保持开启，智能交易已人工关闭";
    }
  });
  _save();
  // Requested when a lifecycle record was really closed and the engine was not being switched off.
  if (closed && !disable_engine) _review_async();
  return ack.record();
}

void PureAIEngine::clear_display_history() {
  const AccountState account = bridge_->read_state();
  const Json pure = _pure_state(account);
  if (count(pure, "positions") > 0 || count(pure, "orders") > 0) {
    throw RuntimeError("MT5仍有交易员模式持仓或挂单，只能清除历史显示，不能隐藏真实交易状态");
  }
  {
    std::lock_guard guard(state_mutex_);
    // The pending record is left alone, so clearing the display does not make the engine forget an
    // order it has sent. With the session flag false, display_status hides an old plan until
    // something is live again.
    state_.last_plan = nullptr;
    state_.scalp_trigger = nullptr;
    state_.last_ai = Json::object();
    state_.last_ai_times = Json::object();
    recent_pending_lifecycle_.clear();
    _session_has_analysis = false;
    // A running engine keeps its mode and message, which describe work in progress.
    if (!state_.enabled) {
      state_.mode = "IDLE";
      state_.message = "本次界面历史状态已清除；日志文件仍保留";
    }
  }
  _save();
}

void PureAIEngine::reschedule_analysis() {
  std::lock_guard control(lock_);
  set_state([](PureAIState& s) { schedule_analysis_now(s); });
  _save();
}

void PureAIEngine::reset_retry_state() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    state_.pending = nullptr;
    state_.position_opened_at.reset();
    state_.price_alert = nullptr;
    state_.next_analysis_at = 0.0;
    // A safety lock keeps its own mode, so a reset does not show a locked engine as analyzing or
    // idle.
    if (!state_.safety_locked) state_.mode = state_.enabled ? "ANALYZING" : "IDLE";
    _flat_confirmations = 0;
    _execution_sync_until = 0.0;
  }
  _save();
}

void PureAIEngine::clear_memory_state() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    state_.last_plan = nullptr;
    state_.last_ai = Json::object();
    state_.last_ai_times = Json::object();
    state_.price_alert = nullptr;
    state_.next_analysis_at = 0.0;
    // This empties the list in memory. When the scope has a log directory, _reconcile_entry_times
    // fills it again from there, so the entry limit does not forget logged fills.
    entry_times_.clear();
    recent_pending_lifecycle_.clear();
    _intraday_fallback = nullptr;
    _flat_confirmations = 0;
    _execution_sync_until = 0.0;
    _last_feedback_used.clear();
    _session_has_analysis = false;
  }
  _save();
}

// Takes the account from the caller, else the last one known, else a bridge read. The broker's
// position decides what is shown first, then its orders, then the engine's own pending record,
// then a scalp trigger; the mode alone decides when none of these exist.
TraderDisplayStatus PureAIEngine::display_status(const std::optional<AccountState>& given) {
  AccountState account;
  if (given) {
    account = *given;
  } else if (auto last = last_account()) {
    account = *last;
  } else {
    account = bridge_->read_state();
  }
  const double at = now();
  PureAIState s;
  bool session_has_analysis = false;
  {
    // State and flag are copied together and the mutex is released, so building the JSON does not
    // hold up the engine.
    std::lock_guard guard(state_mutex_);
    s = state_;
    session_has_analysis = _session_has_analysis;
  }
  const Json pure = _pure_state(account);
  const bool positions = count(pure, "positions") > 0;
  const bool orders = count(pure, "orders") > 0;
  // A plan saved by an earlier session stays hidden until this session has analyzed or something
  // is live; action and entry type then come out blank.
  const bool show_history =
      session_has_analysis || positions || orders || !s.pending.is_null() || !s.scalp_trigger.is_null();
  const Json plan = show_history && s.last_plan.is_object() ? s.last_plan : Json::object();
  auto seconds_until = [&](const Json& value) {
    const double target = loose::finite_or(value, 0.0);
    // A time already past gives 0, and fractions are cut: 12.9 seconds ahead shows as 12.
    return static_cast<std::int64_t>(std::max(0.0, target - at));
  };
  Json out = Json::object();
  out["mode"] = s.mode;
  out["reason"] = s.message;
  out["action"] = loose::text(loose::member(plan, "action"));
  out["entry_type"] = loose::text(loose::member(plan, "entry_type"));
  out["next_seconds"] = s.next_analysis_at == 0.0 ? 0 : static_cast<std::int64_t>(std::max(0.0, s.next_analysis_at - at));
  out["show_history"] = show_history;
  if (positions) {
    out["kind"] = "position";
    out["side"] = loose::member(pure, "side");
    out["entry_price"] = loose::member(pure, "entry_price");
    out["current_price"] = loose::member(pure, "current_price");
    out["stop_loss"] = loose::member(pure, "stop_loss");
    out["take_profit"] = loose::member(pure, "take_profit");
    out["floating_profit"] = loose::member(pure, "floating_profit");
    // Without a stored open time, the broker's position time is used, measured against the same
    // instant as the other countdowns.
    const double opened = s.position_opened_at ? *s.position_opened_at : _mt5_position_time(pure, at);
    const double holding = max_holding_minutes(loose::text(_profile()["key"])) * 60.0;
    // With a 60-minute limit and a position 600 seconds old, 3600 - 600 leaves 3000.
    out["remaining_seconds"] = static_cast<std::int64_t>(std::max(0.0, holding - (at - opened)));
  } else if (orders) {
    const std::string order_type = loose::upper(loose::text(loose::member(pure, "order_type")));
    out["kind"] = "pending";
    // LIMIT is looked for first, so a text holding both words is shown as LIMIT. A text with
    // neither keeps the plan's entry type.
    out["entry_type"] = order_type.find("LIMIT") != std::string::npos  ? Json("LIMIT")
                        : order_type.find("STOP") != std::string::npos ? Json("STOP_MARKET")
                                                                       : out["entry_type"];
    out["side"] = first_of({loose::member(pure, "side"), loose::member(plan, "side")});
    // Broker values come before plan values, because the plan may differ from what the broker
    // holds.
    out["entry_price"] = first_of({loose::member(pure, "order_price"), loose::member(plan, "entry_price"),
                                   loose::member(plan, "trigger_price")});
    out["stop_loss"] = first_of({loose::member(pure, "stop_loss"), loose::member(plan, "stop_price")});
    out["take_profit"] = first_of({loose::member(pure, "take_profit"), loose::member(plan, "take_profit_price")});
    out["remaining_seconds"] = s.pending.is_object() ? seconds_until(s.pending["expires_at"]) : 0;
  } else if (s.pending.is_object()) {
    // The plan stored with the order is preferred to last_plan, which may be hidden here or belong
    // to a later analysis.
    const Json record_plan = s.pending.contains("plan") && s.pending["plan"].is_object() ? s.pending["plan"] : plan;
    out["kind"] = "pending_sync";
    out["entry_type"] = loose::text(loose::member(record_plan, "entry_type"));
    out["side"] = loose::member(record_plan, "side");
    out["entry_price"] = first_of({loose::member(record_plan, "entry_price"), loose::member(record_plan, "trigger_price")});
    out["stop_loss"] = loose::member(record_plan, "stop_price");
    out["take_profit"] = loose::member(record_plan, "take_profit_price");
    out["remaining_seconds"] = seconds_until(s.pending["expires_at"]);
    // These modes carry a message about a more specific wait or fault, so it is not replaced by
    // the general one.
    static const std::set<std::string> keep{"ENTRY_SYNC", "ERROR_WAIT", "BRIDGE_WAIT", "SAFETY_LOCK", "SAFETY_WAIT"};
    if (!keep.count(s.mode)) out["reason"] = "MT5当前未报告持仓或挂单，正在复核订单实际状态，暂不进行挂单AI4判断";
  } else if (s.scalp_trigger.is_object()) {
    out["kind"] = "scalp_confirmation";
    out["side"] = loose::member(s.scalp_trigger, "side");
    out["entry_type"] = "本地确认后市价";
    Json waiting = Json::object();
    // The first candidate still WAITING supplies the prices; if there is none, they stay null.
    for (const Json& candidate : loose::member(s.scalp_trigger, "candidates")) {
      if (loose::text(loose::member(candidate, "status")) == "WAITING") {
        waiting = candidate;
        break;
      }
    }
    out["entry_price"] = loose::member(waiting, "entry_price");
    out["stop_loss"] = loose::member(waiting, "stop_price");
    out["take_profit"] = loose::member(waiting, "take_profit_price");
    out["remaining_seconds"] = seconds_until(s.scalp_trigger["expires_at"]);
  } else {
    out["kind"] = s.mode == "WAITING" || s.mode == "FREQUENCY_WAIT" ? "waiting" : "flat";
  }
  return out;
}

}  // namespace brightloom::pure_ai
