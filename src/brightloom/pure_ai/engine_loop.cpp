/*
 * Drives the trader engine's thread: each pass reads the broker state, starts due housekeeping and
 * reviews, then lets at most one branch act on an open position, waiting orders or a flat account.
 * loop() repeats run_loop_pass(), which pauses for the seconds loop_steps() returns, or turns an
 * exception into a saved wait state. The passes share the engine state: the displayed mode,
 * next_analysis_at as the gate for AI work, and a count of consecutive flat passes. Order matters
 * within a pass, because newer snapshots replace the first one before the branch is chosen.
 */
#include "brightloom/pure_ai/engine_loop.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <set>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/maintenance.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;

using pending_detail::missing_price;
using pending_detail::owned_count;

namespace {

// Case-sensitive, so the caller passes lowered text where the case may vary.
bool has_word(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A value that does not parse becomes 0, so a missing price does not end the pass with an
// exception here.
Decimal decimal_or_zero(const Json& value) { return decimal::from_json(value).value_or(Decimal(0)); }

}  // namespace

// ---- Judgements --------------------------------------------------------------------------------

bool trusted_fresh_snapshot(const AccountState& plain, const AccountState& fresh, const Json& fresh_owned) {
  // The checks run from cheap to specific, and the first failure refuses the snapshot; the caller
  // then treats the account as unknown, not as flat.
  if (!fresh.online) return false;
  // Equality alone is not enough: two snapshots that both lack a login would match as "" == "", so
  // a blank identity counts as a mismatch.
  auto same = [](const std::string& a, const std::string& b) { return !loose::trim(a).empty() && a == b; };
  if (!same(plain.login, fresh.login) || !same(plain.server, fresh.server) ||
      !same(plain.bridge_session, fresh.bridge_session)) {
    return false;
  }
  if (!fresh_owned.is_object()) return false;
  for (const char* key : {"positions", "orders"}) {
    if (!fresh_owned.contains(key)) return false;
    // Zero passes, since it is the very count that proves a flat account. A negative or unreadable
    // one does not: positions 0 with orders -1 is refused.
    const auto value = loose::integer(fresh_owned[key]);
    if (!value || *value < 0) return false;
  }
  return true;
}

// Judges mostly by searching the worded error, so the order of the tests is the priority. The
// exception's type matters only for a refused plan, and only after no text test has matched.
LoopErrorWait loop_error_wait(const std::exception_ptr& error, int safety_retry_minutes) {
  const std::string text = explain_error(error, "交易员模式循环");
  bool plan_rejected = false;
  try {
    // Rethrowing is how the type inside an exception_ptr is recovered. A null pointer must be
    // skipped, because rethrowing it is undefined behaviour.
    if (error) std::rethrow_exception(error);
  } catch (const PlanValidationError&) {
    plan_rejected = true;
  } catch (...) {
  }
  const std::string lowered = loose::lower(text);
  // Tested before the general AI tags: a credit refusal whose text also carries such a tag would
  // otherwise be retried after 60 seconds instead of the longer wait.
  if (has_word(text, "402") || has_word(text, "Payment Required")) {
    const std::string retry = std::to_string(safety_retry_minutes);
    // Minutes become seconds here: a setting of 15 gives a delay of 900.
    return {safety_retry_minutes * 60.0, "AI_SERVICE_WAIT",
            "AI接口余额或额度不足，" + retry + "分钟后重试；请检查AI服务商账户", spdlog::level::warn,
            "Pure AI paused because provider returned payment/credit error"};
  }
  if (has_word(text, "桥接离线") || (has_word(lowered, "bridge") && has_word(lowered, "offline"))) {
    return {60.0, "BRIDGE_WAIT", "MT5桥接离线，等待桥接恢复后重试", spdlog::level::warn,
            "Pure AI waiting for MT5 bridge"};
  }
  if (has_word(text, "品种与设置不一致") || has_word(text, "当前图表品种")) {
    return {120.0, "CONFIG_WAIT", text, spdlog::level::warn, "Pure AI waiting for MT5 symbol correction: " + text};
  }
  // These tags come before the plan test, so a refused plan whose text contains one of them is
  // shown as AI_SERVICE_WAIT, not PLAN_REJECTED.
  for (std::string_view tag : {"AI服务", "AI请求", "AI网络", "AI HTTP", "AI响应", "AI配置", "JSON对象"}) {
    if (has_word(text, tag)) {
      return {60.0, "AI_SERVICE_WAIT", "本轮未下单，AI服务响应异常，程序将自动重试：" + text, spdlog::level::warn,
              "Pure AI provider request failed safely: " + text};
    }
  }
  if (plan_rejected) return {60.0, "PLAN_REJECTED", text, spdlog::level::info, "Pure AI plan rejected safely: " + text};
  return {60.0, "ERROR_WAIT", "本轮未下单，系统正在自动恢复：" + text, spdlog::level::err,
          "Pure AI cycle failed: " + text};
}

// Example: at 06:00 Beijing time on the 10th, with the 9th as the last key, the trading day is the
// 10th and the result is the 9th. The caller must remember the key of the current trading day, not
// the returned date, or the second test would let the review start again on the next pass.
std::optional<std::string> daily_review_day(Moment now, std::string_view last_daily_day) {
  if (to_beijing(now).hour < TRADING_DAY_ROLLOVER_HOUR) return std::nullopt;
  if (trading_day_key(now) == last_daily_day) return std::nullopt;
  const std::chrono::sys_days day = trading_day_date(now);
  return iso_date_text(TradingDate(day - std::chrono::days(1)));
}

// ---- The thread ----------------------------------------------------------------------------------

void PureAIEngine::loop() {
  // Linux allows 15 characters for a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "pure-ai-engine");
  {
    // The inner block ends this scope before loop_ended_ is set, so whoever sees the flag knows
    // the stop scope has already been left.
    const ScopedRequestStop scope(stop_source_);
    while (running_) run_loop_pass();
  }
  loop_ended_ = true;
}

// Waits between passes, through the injected sleep if there is one, else on the stop signal so
// that a stop need not sit out the interval.
void PureAIEngine::loop_pause(double seconds) {
  // Written as a negated comparison so that NaN returns at once too, as zero and negative values
  // do.
  if (!(seconds > 0)) return;
  const std::chrono::duration<double> duration(seconds);
  if (options_.sleep) {
    options_.sleep(duration);
    return;
  }
  std::unique_lock guard(stop_mutex_);
  // The predicate covers both a spurious wake-up and a stop that came before the wait began; in
  // the latter case the wait returns immediately.
  stop_signal_.wait_for(guard, duration, [this] { return !running_; });
}

// Keeps exceptions inside the pass, since one that left the thread function would terminate the
// process. A stop is told apart from a real failure before anything is shown or saved.
void PureAIEngine::run_loop_pass() {
  const double normal = options_.loop_interval_seconds;
  if (!_is_active_mode()) {
    loop_pause(normal);
    return;
  }
  double pause_seconds = normal;
  try {
    pause_seconds = loop_steps();
  } catch (...) {
    // A request cut short by the stop surfaces as an exception as well, so the stop has to be
    // checked before the error is classified.
    if (stop_source_.stop_requested()) {
      // Nothing is shown or saved for a pass the stop cut short; the state stays as it was.
      logger_->info("Pure AI pass ended: the engine was stopped ({})",
                    explain_error(std::current_exception(), "交易员模式循环"));
      return;
    }
    try {
      loop_error_edge(std::current_exception());
    } catch (...) {
      // The edge only shows and saves; nothing it fails at may end the thread.
    }
    // The error's own delay is not slept here. It only moves next_analysis_at, so passes go on at
    // the normal pace and still watch the position during a long AI wait.
    pause_seconds = normal;
  }
  loop_pause(pause_seconds);
}

// Turns the relative delay into an absolute time: a failure at 1000 with a 60 second wait sets
// next_analysis_at to 1060. The new state is saved so that the wait is kept with it.
void PureAIEngine::loop_error_edge(const std::exception_ptr& error) {
  const LoopErrorWait wait = loop_error_wait(error, _safety_retry_minutes());
  logger_->log(wait.level, wait.log_line);
  const double at = now() + wait.delay_seconds;
  set_state([&](PureAIState& s) {
    s.mode = wait.mode;
    s.message = wait.message;
    s.next_analysis_at = at;
  });
  _save();
}

// Performs one pass and returns the seconds to pause before the next. Early returns end the pass
// once a condition rules out the later steps, so a new step must be placed with regard to the
// returns above it.
double PureAIEngine::loop_steps() {
  const double normal = options_.loop_interval_seconds;
  const std::string origin = hybrid_ ? "hybrid" : "";

  AccountState account = bridge_->read_state();
  // An offline read neither replaces the last known account nor activates a scope; the rest of the
  // pass still runs on it.
  if (account.online) {
    {
      std::lock_guard guard(state_mutex_);
      _last_account = account;
    }
    _activate_scope(account);
  }

  // Without a lock this check runs on each pass; with one, only when the retry time has come. It
  // precedes the locked branch below, so a lock lifted here no longer stops the same pass.
  if (const PureAIState s = status(); !s.safety_locked || now() >= s.next_analysis_at) _reconcile_safety_lock(account);

  // The time is stored after pruning, so a prune that throws is tried again on the next pass.
  if (now() - last_maintenance_at_ >= MAINTENANCE_INTERVAL_SECONDS) {
    prune_scope_logs();
    last_maintenance_at_ = now();
  }

  // Read once, so that the later decisions of this pass agree even if the session boundary falls
  // in the middle of it.
  const bool in_session = _in_trading_session();
  if (in_session && now() - _last_knowledge_scan >= KNOWLEDGE_SCAN_SECONDS) _distill_user_knowledge_async();

  {
    const Moment at = clock_.now();
    std::optional<std::string> review_day;
    {
      std::lock_guard guard(state_mutex_);
      review_day = daily_review_day(at, last_daily_day_);
      // The day is marked before the review starts and under the same lock as the test, so a
      // review that fails is not started again by each following pass.
      if (review_day) last_daily_day_ = trading_day_key(at);
    }
    if (review_day) _daily_review_async(*review_day);
  }

  // The owned counts depend on the origin: a hybrid engine asks for its own view of the account.
  Json pure = _state_for_origin(account, origin);
  std::int64_t positions = owned_count(pure, "positions");
  std::int64_t orders = owned_count(pure, "orders");

  // Only a fresh snapshot of the same login, server and session may prove the account flat; a
  // negative count is no proof either way, so it is checked the same way.
  if (is_enabled() && positions <= 0 && orders <= 0) {
    const AccountState fresh = bridge_->read_fresh_state();
    const Json fresh_pure = _state_for_origin(fresh, origin);
    // An unproven snapshot ends the pass before any branch can read "no orders" as permission to
    // trade.
    if (!trusted_fresh_snapshot(account, fresh, fresh_pure)) {
      const double retry_at = now() + _PENDING_SYNC_RETRY_SECONDS;
      {
        std::lock_guard guard(state_mutex_);
        // Flat passes must be consecutive, so an unproven one starts the count over.
        _flat_confirmations = 0;
        state_.mode = "BRIDGE_WAIT";
        state_.message = "正在自动核对绑定MT5的真实订单状态；桥接恢复后继续，不会重复下单";
        state_.next_analysis_at = retry_at;
      }
      _save();
      return normal;
    }
    // From here on the pass uses the snapshot that was proved. It may show a position the plain
    // read missed, in which case the pass goes on to the position branch.
    account = fresh;
    pure = fresh_pure;
    positions = owned_count(pure, "positions");
    orders = owned_count(pure, "orders");
  }

  double price = loose::finite_or(loose::member(pure, "current_price"), 0.0);
  // Without an owned price the midpoint of the quote stands in: bid 2300.0 and ask 2300.4 give
  // 2300.2. Both sides must be positive, or the average would be meaningless.
  if (!(price > 0) && account.current_symbol_bid > 0 && account.current_symbol_ask > 0) {
    price = (account.current_symbol_bid + account.current_symbol_ask) / 2.0;
  }
  // The journal sees the price before any branch runs, also when trading is switched off.
  if (price > 0) {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->observe_price(price);
  }

  // Anything still owned breaks the run of flat passes that the flat branch counts.
  if (positions > 0 || orders > 0) {
    std::lock_guard guard(state_mutex_);
    _flat_confirmations = 0;
  }

  // With trading off the pass only reports, and a position takes precedence over orders in the
  // displayed mode. It returns before any command could be sent.
  if (!is_enabled()) {
    set_state([&](PureAIState& s) {
      s.mode = positions > 0 ? "MONITORING_POSITION" : orders > 0 ? "MONITORING_ORDER" : "IDLE";
      s.message = "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单";
    });
    _save();
    return normal;
  }

  // Analysis-only never manages an owned item: its broker-side protection stays in force.
  if (config_->get(keys::analysis_only)) {
    if (!in_session) {
      const double next_start = epoch_seconds(_next_session_start());
      set_state([&](PureAIState& s) {
        s.mode = "SESSION_WAIT";
        s.message = "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析";
        s.next_analysis_at = next_start;
      });
      _save();
      return normal;
    }
    // next_analysis_at gates the AI call; until it is reached only the displayed state is
    // refreshed.
    if (now() >= status().next_analysis_at) {
      _analyze(account);
    } else {
      set_state([](PureAIState& s) {
        s.mode = "ANALYSIS_ONLY";
        s.message = "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓";
      });
      _save();
    }
    return normal;
  }

  // Expiry is handled before the safety lock below, so a lock does not keep an expired entry
  // waiting.
  if (const Json pending = status().pending; loose::truthy(pending) && _pending_expired(pending)) {
    _monitor_pending(account, pure, false);
    // Handling the expiry may have changed what the broker holds, so the account and both counts
    // are read again. An offline answer ends the pass, since the old counts can no longer choose a
    // branch.
    const AccountState fresh = bridge_->read_fresh_state();
    if (!fresh.online) return normal;
    account = fresh;
    pure = _state_for_origin(account, origin);
    positions = owned_count(pure, "positions");
    orders = owned_count(pure, "orders");
  }

  // A standing lock stops the pass before all three trading branches.
  if (status().safety_locked) {
    const int retry = _safety_retry_minutes();
    const double at = now();
    set_state([&](PureAIState& s) {
      s.mode = "SAFETY_WAIT";
      // A due time here means the self-check earlier in the pass did not lift the lock, so the
      // next try is moved on: a retry of 15 minutes adds 900 seconds. Before that time an existing
      // message is left alone.
      if (at >= s.next_analysis_at) {
        s.next_analysis_at = at + retry * 60.0;
        s.message = "安全自检仍未通过；不会操作未知或缺少保护的订单，" + std::to_string(retry) +
                    "分钟后再次自动自检，智能交易保持开启";
      } else if (s.message.empty()) {
        s.message =
            "安全暂停期间不会开启新交易；" + std::to_string(retry) + "分钟后自动自检并恢复分析，智能交易保持开启";
      }
    });
    _save();
    return normal;
  }

  // A position wins over orders, so a partly filled entry goes to the position branch, which also
  // deals with the leftover orders.
  if (positions > 0) return loop_position_branch(account, pure, in_session);
  if (orders > 0) return loop_order_branch(account, pure, in_session);
  return loop_flat_branch(account, pure, in_session);
}

// Settles leftover entries first, then the missing-protection check, the fill record, the fixed
// rules and last the AI review. The AI is thus asked only about a protected position on which no
// rule has just acted.
double PureAIEngine::loop_position_branch(const AccountState& account, const Json& pure, bool in_session) {
  const double normal = options_.loop_interval_seconds;
  const bool multi = _multi_enabled();
  std::int64_t orders = owned_count(pure, "orders");
  if (loose::text(_profile()["key"]) == "scalp" && multi && loose::truthy(status().scalp_trigger)) {
    _monitor_scalp_trigger(account);
  }
  if (multi && loose::truthy(status().pending)) {
    _monitor_pending(account, pure, in_session);
    // Monitoring may have filled or cancelled orders, so the count is read again before deciding
    // on leftovers.
    orders = owned_count(_pure_state(bridge_->read_state()), "orders");
  }
  // Orders stay only while several layers are enabled and a pending plan still tracks them. Any
  // others are cancelled; a failed cancel throws, and the error wait follows.
  if (orders > 0 && !(multi && loose::truthy(status().pending))) {
    const BridgeAck ack = _command("pure_ai_cancel", account);
    if (!ack.success()) throw RuntimeError("入场成交后未能撤销剩余挂单：" + _ack_error(ack));
    set_state([](PureAIState& s) { s.message = "入场已成交，剩余合法同向层继续等待确认"; });
  }

  const Json& stop_loss = loose::member(pure, "stop_loss");
  const Json& take_profit = loose::member(pure, "take_profit");
  // Nothing is changed at the broker here. The lock makes later passes stop earlier, and the one
  // second pause brings the next pass soon.
  if (missing_price(stop_loss) || missing_price(take_profit)) {
    const int retry = _safety_retry_minutes();
    const double at = now() + retry * 60.0;
    set_state([&](PureAIState& s) {
      s.safety_locked = true;
      s.mode = "SAFETY_WAIT";
      s.next_analysis_at = at;
      s.message = "交易员模式仓位缺少止损或止盈；程序暂不改动或平掉这笔程序自有仓位，安全暂停" + std::to_string(retry) +
                  "分钟后自动自检，智能交易保持开启";
    });
    _save();
    return 1.0;
  }

  // A fill time far from the known one is a new fill (or a broker offset repaired since).
  const double fill_time = _mt5_position_time(pure);
  if (const auto opened = status().position_opened_at;
      !opened || std::fabs(*opened - fill_time) >= FILL_TIME_DRIFT_SECONDS) {
    // A next_analysis_at of 0 makes the first review of a new fill due in this same pass, unless a
    // rule acts first.
    set_state([&](PureAIState& s) {
      s.position_opened_at = fill_time;
      s.next_analysis_at = 0.0;
    });
    _record_fill(pure);
    _save();
  }

  // Zero skips the pause, so the next pass reads the broker again right after a rule has acted
  // instead of reviewing outdated prices.
  if (_apply_position_rules(account, pure)) return 0.0;

  const Json progress = position_target_progress(loose::text(loose::member(pure, "side")),
                                                 decimal_or_zero(loose::member(pure, "entry_price")),
                                                 decimal_or_zero(loose::member(pure, "current_price")),
                                                 decimal_or_zero(take_profit), decimal::from_json(stop_loss));
  const double at = now();
  double review_at = 0.0;
  // The review time is read, perhaps brought forward and written back in one state update; the
  // copy in review_at is what the test below uses.
  set_state([&](PureAIState& s) {
    s.next_analysis_at = expedite_position_review_at(s.next_analysis_at, progress, at);
    review_at = s.next_analysis_at;
  });
  // Outside the session only the AI review is put off. The fixed rules above have already run.
  if (at >= review_at) {
    if (in_session) {
      _manage_position(account, pure);
    } else {
      const double next_start = epoch_seconds(_next_session_start());
      set_state([&](PureAIState& s) {
        s.mode = "SESSION_WAIT";
        s.next_analysis_at = next_start;
        s.message = "时间过滤期间仅保留止损、止盈和确定性保护，AI4将在交易时段恢复";
      });
      _save();
    }
  }
  return normal;
}

// Handles waiting orders without a position: they are cancelled when the session ends, otherwise
// monitored.
double PureAIEngine::loop_order_branch(const AccountState& account, const Json& pure, bool in_session) {
  const double normal = options_.loop_interval_seconds;
  if (!in_session) {
    const BridgeAck ack = _command("pure_ai_cancel", account);
    // Throwing before the state changes keeps the pending record while the orders may still exist
    // at the broker.
    if (!ack.success()) throw RuntimeError("时间过滤开始，但未成交挂单撤销失败：" + _ack_error(ack));
    const double next_start = epoch_seconds(_next_session_start());
    set_state([&](PureAIState& s) {
      s.pending = nullptr;
      s.price_alert = nullptr;
      s.mode = "SESSION_WAIT";
      s.next_analysis_at = next_start;
      s.message = "时间过滤开始，未成交挂单已确认撤销；智能交易保持开启，届时自动恢复分析";
    });
    close_canceled_lifecycle(account, ack);
    _save();
    return normal;
  }
  // Orders without a local plan are adopted from the broker's view; monitoring them starts on a
  // later pass.
  if (!loose::truthy(status().pending)) {
    _recover_pending_from_mt5(pure);
  } else {
    _monitor_pending(account, pure, in_session);
  }
  return normal;
}

// Closes the journal record after a session-end cancel, telling apart an entry that never filled
// from one that filled and has already ended.
void PureAIEngine::close_canceled_lifecycle(const AccountState& account, const BridgeAck& ack) {
  // An acknowledgement alone never proves the order gone: only a trusted empty snapshot closes
  // the record; otherwise it stays open and the next decision's begin archives it.
  const AccountState fresh = bridge_->read_fresh_state();
  const Json owned = _pure_state(fresh);
  if (!trusted_fresh_snapshot(account, fresh, owned) || owned_count(owned, "positions") > 0 ||
      owned_count(owned, "orders") > 0) {
    return;
  }
  bool filled = false;
  {
    std::lock_guard journal(journal_mutex_);
    const auto active = lifecycle_->active();
    if (!active) return;
    // The fill time decides which ending applies; it is read under the same lock as the close, so
    // the record cannot change in between.
    filled = !loose::member(*active, "filled_timestamp").is_null();
    if (!filled) {
      CloseDetails details;
      details.broker = ack.record();
      lifecycle_->close("pending_canceled_by_session_filter", details);
      return;
    }
  }
  // A layer filled and the position has ended since: the trade is over at the broker.
  set_state([](PureAIState& s) { s.position_opened_at.reset(); });
  // position_opened_at is already cleared, so the flat branch will not count this trade as held
  // and finish it a second time.
  finish_broker_exit(owned);
}

// Shared by both ways a trade is found over. The record is finished and the state saved before the
// background review starts. If there was nothing to finish, the log entry carries null.
void PureAIEngine::finish_broker_exit(const Json& pure) {
  const auto closed = _finish_lifecycle(pure, "broker_side_exit");
  _log("orders", Json{{"event", "position_finished"}, {"lifecycle", closed ? *closed : Json(nullptr)}});
  _save();
  _review_async();
}

// Works from waits to new work: session, scalp trigger, price alert, pending entry, vanished
// position, leftover mode and last a new analysis. An earlier wait that still holds returns before
// the later steps.
double PureAIEngine::loop_flat_branch(const AccountState& account, const Json& pure, bool in_session) {
  const double normal = options_.loop_interval_seconds;
  if (!in_session) {
    Json dropped = nullptr;
    bool changed = false;
    const double next_start = epoch_seconds(_next_session_start());
    set_state([&](PureAIState& s) {
      if (loose::truthy(s.scalp_trigger)) {
        dropped = s.scalp_trigger;
        s.scalp_trigger = nullptr;
      }
      // The session start is computed anew on each pass, so a tolerance is used; state and disk
      // are touched only on a real change.
      if (s.mode != "SESSION_WAIT" || std::fabs(s.next_analysis_at - next_start) > SESSION_WAKE_TOLERANCE_SECONDS) {
        s.mode = "SESSION_WAIT";
        s.message = "当前处于设置的休市/时间过滤区间，交易员模式不会下单";
        s.next_analysis_at = next_start;
        changed = true;
      }
    });
    if (!dropped.is_null()) {
      _log("orders", Json{{"event", "scalp_confirmation_ended"},
                          {"reason", "trading_session_filter_started"},
                          {"watch", dropped}});
    }
    if (changed || !dropped.is_null()) _save();
    return normal;
  }

  if (loose::truthy(status().scalp_trigger)) {
    _monitor_scalp_trigger(account);
    // Monitoring may have used up or dropped the trigger. Only one still waiting ends the pass.
    if (loose::truthy(status().scalp_trigger)) return normal;
  }

  if (const Json alert = status().price_alert; loose::truthy(alert) && _price_alert_reached(account)) {
    const std::string price = loose::text(loose::member(alert, "price"));
    set_state([&](PureAIState& s) {
      s.price_alert = nullptr;
      // Makes the analysis at the end of this branch due at once, unless a pending entry or a held
      // position returns first.
      s.next_analysis_at = 0.0;
      s.mode = "ANALYZING";
      s.message = "价格到达提醒线 " + price + "，立即重新分析原观察逻辑";
    });
    _save();
  }

  // A plan with no visible order may be between sending and showing up at the broker, so it is
  // checked again after one second and the flat count is not raised.
  if (loose::truthy(status().pending)) {
    _monitor_pending(account, pure, in_session);
    return 1.0;
  }

  int flat_passes = 0;
  bool held = false;
  {
    std::lock_guard guard(state_mutex_);
    // The count and the held mark are read under one lock so that they belong together. With a
    // limit of 3, passes 1 and 2 return below and pass 3 finishes the trade.
    flat_passes = ++_flat_confirmations;
    held = state_.position_opened_at.has_value();
  }
  // A position may vanish from one snapshot and come back: only a run of flat passes ends it.
  if (held && flat_passes < FLAT_PASSES_TO_FINISH) return normal;
  if (held) {
    set_state([](PureAIState& s) {
      s.position_opened_at.reset();
      s.pending = nullptr;
      s.next_analysis_at = 0.0;
    });
    finish_broker_exit(pure);
  }

  // Modes that presume an order or a position. On a proven flat account nothing would end them, so
  // they are reset here.
  static const std::set<std::string> kOrphanedWaits{"ENTRY_SYNC", "ENTRY_PENDING", "POSITION_OPEN", "MONITORING_ORDER",
                                                    "MONITORING_POSITION"};
  std::string previous_mode;
  {
    std::lock_guard guard(state_mutex_);
    if (kOrphanedWaits.count(state_.mode)) {
      previous_mode = state_.mode;
      state_.mode = "ANALYZING";
      state_.next_analysis_at = 0.0;
      _execution_sync_until = 0.0;
      // The last AI4 answer described a position that no longer exists, so it is removed with its
      // time.
      if (state_.last_ai.is_object()) state_.last_ai.erase("ai4");
      if (state_.last_ai_times.is_object()) state_.last_ai_times.erase("ai4");
      state_.message = "MT5已确认无持仓和挂单，已自动结束残留等待并恢复分析";
    }
  }
  if (!previous_mode.empty()) {
    _log("orders", Json{{"event", "orphaned_trade_wait_recovered"}, {"previous_mode", previous_mode}});
  }

  // Reads the state again, because the steps above may have made the analysis due and the user may
  // have switched trading off meanwhile.
  if (const PureAIState s = status(); s.enabled && now() >= s.next_analysis_at) _analyze(account);
  return normal;
}

// ---- Housekeeping ----------------------------------------------------------------------------------

void PureAIEngine::prune_scope_logs() {
  // The journal reads the newest archives and completes the pending observations: those stay.
  // Folder and kept files come from one binding: a scope switched meanwhile must not pair one
  // scope's folder with the other's archives.
  std::set<fs::path> keep;
  fs::path folder;
  {
    std::lock_guard journal(journal_mutex_);
    folder = lifecycle_->log_root();
    for (const fs::path& path : lifecycle_->retained_archives(RETAINED_LIFECYCLE_ARCHIVES)) {
      // Normalised here and again in the filter below, because the paths are compared as text:
      // "a/./b" and "a/b" must match.
      keep.insert(path.lexically_normal());
    }
  }
  const double days = static_cast<double>(config_->get(keys::analysis_retention_days));
  const double megabytes = std::min(static_cast<double>(config_->get(keys::analysis_max_total_mb)), MAX_PRUNED_MB);
  // Runs after the journal lock is released, so deleting many files does not hold up journal
  // writers.
  prune_files(folder, days, megabytes, logger_, clock_,
              [&keep](const fs::path& file) { return keep.count(file.lexically_normal()) > 0; });
}

// Starts at most one scan at a time. The first test is a cheap way out without the mutex; the
// exchange under the mutex is the one that decides.
void PureAIEngine::_distill_user_knowledge_async() {
  if (!running_ || _knowledge_scan_running || !_in_trading_session()) return;
  std::lock_guard guard(distiller_mutex_);
  if (_knowledge_scan_running.exchange(true)) return;
  if (distiller_.joinable()) distiller_.join();  // the last run cleared its mark: it is ending
  // Set at the start, so a failed scan also waits a full interval before the next.
  _last_knowledge_scan = now();
  distiller_ = std::thread([this] {
    // Linux keeps the first 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string("knowledge-distiller").substr(0, 15).c_str());
    const ScopedRequestStop scope(stop_source_);
    try {
      // The thread holds its own reference, so the client outlives a replacement of ai_ during a
      // long request.
      const std::shared_ptr<AiClient> ai = ai_;
      const std::vector<std::string> done = preferences_->distill_new_user_documents(
          [ai](std::string_view prompt, const Json& content, double timeout_seconds) {
            return ai->request(prompt, content, timeout_seconds);
          });
      if (!done.empty()) logger_->info("Distilled new user knowledge: {}", loose::dump(Json(done)));
    } catch (const std::exception& error) {
      logger_->warn("User knowledge distillation failed: {}", explain_error(error, "知识蒸馏"));
    } catch (...) {
      logger_->warn("User knowledge distillation failed: {}", explain_error(std::current_exception(), "知识蒸馏"));
    }
    // Cleared last, after both handlers, so a failed run does not block later scans.
    _knowledge_scan_running = false;
  });
}

// Returns a copy made under the lock, since the loop thread may write the day at the same time.
std::string PureAIEngine::last_daily_day() const {
  std::lock_guard guard(state_mutex_);
  return last_daily_day_;
}

// ---- Price alert -------------------------------------------------------------------------------------

bool PureAIEngine::_price_alert_reached(const AccountState& account) {
  const Json alert = status().price_alert;
  // An expired alert is removed without waking the analysis, whatever the price.
  if (price_alert_expired(alert, now())) {
    set_state([](PureAIState& s) { s.price_alert = nullptr; });
    return false;
  }
  // The quote must be this symbol's and live: a stale or foreign bid would wake a wrong analysis.
  const BrokerMarketSnapshot market = _execution_market(0.0);
  // The first positive quote wins: with bid 0 and ask 2300.4 the ask is used. The account's bid is
  // the last resort.
  const double price = market.bid() > 0   ? market.bid()
                       : market.ask() > 0 ? market.ask()
                                          : account.current_symbol_bid;
  return price_alert_line_reached(alert, price);
}

}  // namespace brightloom::pure_ai
