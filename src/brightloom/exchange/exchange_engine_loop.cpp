// The exchange trader's heartbeat: one pass about every 3 s that mirrors the venue and then does
// exactly one kind of work, chosen in a fixed order of precedence.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "brightloom/base/decimal.h"
#include "brightloom/base/error_details.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/maintenance.h"

namespace brightloom {

namespace {

// What the status says of volume beside the program's own part.
constexpr const char* USER_SURPLUS_MARK = "视为用户手动仓位";

// Reads the signed amount under either venue's field name; callers take the absolute value when
// they need a size. A null, empty or unparsable value falls through to the next key. The final 0
// can mean a flat row or an unreadable one, so a caller that acts on the size has to test for more
// than zero first.
Decimal row_amount_of(const Json& row) {
  for (const char* key : {"positionAmt", "pos"}) {
    const Json& value = loose::member(row, key);
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    if (const auto amount = decimal::from_json(value)) return *amount;
  }
  return 0;
}

// Same key order idea as row_amount_of, but for display and rule prices in double. Text that is
// not a finite number is skipped, while a plain "0" counts as found and is returned instead of the
// fallback.
double first_number(const Json& row, std::initializer_list<const char*> keys, double fallback) {
  for (const char* key : keys) {
    const Json& value = loose::member(row, key);
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    if (const auto number = loose::number(value); number && std::isfinite(*number)) return *number;
  }
  return fallback;
}

}  // namespace

// The type check comes first, so an error of another class is not transient even if its text says
// "timeout". After that the decision rests on lower-cased message text: rewording the API client's
// messages can move a failure from the short retry to the long error wait in handle_pass_error.
bool ExchangeEngine::_is_transient_network_error(const std::exception& error) {
  if (!dynamic_cast<const ExchangeAPIError*>(&error)) return false;
  const std::string text = loose::lower(error.what());
  for (const char* word : {"网络", "timeout", "timed out", "temporarily", "connection", "remote end closed", "http 408",
                           "http 418", "http 429", "http 500", "http 502", "http 503", "http 504"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

void ExchangeEngine::loop() {
  while (running_) {
    const double delay = run_pass();
    // A stop that arrives during the pass must not sit through the delay the pass asked for, so
    // the flag is read again before pausing.
    if (!running_) break;
    pause(delay);
  }
}

double ExchangeEngine::run_pass() {
  if (stop_source_.stop_requested()) return 0.0;
  {
    std::lock_guard guard(state_mutex_);
    pass_acts_ = PassVenueActs{};
    pass_acts_.thread = std::this_thread::get_id();
  }
  try {
    if (_run_isolated_cycle()) return 1.0;
    return pass_body();
  } catch (const std::exception& error) {
    // A pass cut short by the stop ends quietly: no error state, no retry.
    if (stop_source_.stop_requested()) {
      logger_->info("Exchange engine pass ended by the stop: {}", error.what());
      return 0.0;
    }
    return handle_pass_error(error);
  }
}

void ExchangeEngine::_note_pass_order(const std::string& role) {
  const auto bound = binding();
  const bool okx = bound && bound->exchange == "okx";
  std::lock_guard guard(state_mutex_);
  PassVenueActs& acts = pass_acts_;
  if (acts.thread != std::this_thread::get_id()) return;  // a control on another thread
  if (role == "entry") acts.placed = true;
  if (role == "stop" || role == "replacement") acts.stop = true;
  if (role == "take_profit") acts.take = true;
  // OKX attaches the stop and the take-profit to the entry itself.
  if (okx && role == "stop" && acts.last_role == "entry") acts.stop = acts.take = true;
  if (acts.stop && acts.take) acts.fill_waiting = false;
  if (role == "close" && !acts.closed) {
    acts.closed = true;
    acts.close_after_fill = acts.fill_waiting || acts.filled;
    acts.close_protection_placed = acts.stop && acts.take;
  }
  acts.last_role = role;
}

void ExchangeEngine::_note_pass_entry(const protection::OwnOrder& entry) {
  if (entry.role != protection::OwnOrder::Role::entry || !(entry.filled > 0)) return;
  std::lock_guard guard(state_mutex_);
  PassVenueActs& acts = pass_acts_;
  if (acts.thread != std::this_thread::get_id()) return;
  acts.filled = true;
  acts.fill_waiting = true;
  acts.stop = acts.take = false;  // the new fill needs its own protection
}

std::string ExchangeEngine::pass_outcome_text() {
  PassVenueActs acts;
  std::vector<Json> positions;
  std::vector<Json> orders;
  bool followed = false;  // a pending entry or a kept trade that the next passes look after
  {
    std::lock_guard guard(state_mutex_);
    acts = pass_acts_;
    positions = cached_positions_;
    orders = cached_orders_;
    followed = state_.pending.is_object() || state_.position_opened_at.has_value();
  }
  const std::string entry = acts.filled ? (acts.placed ? "本轮已下单并成交，" : "本轮入场已成交，") : "";
  if (acts.closed) {
    // Closed for want of protection: the close came before both the stop and the take-profit stood,
    // after a fill of this pass or on a position the pass read without its complete protection.
    bool bare = !acts.close_protection_placed;
    if (bare && !acts.close_after_fill && !positions.empty()) {
      const auto bound = binding();
      try {
        bare = !(bound && bound->executor &&
                 bound->executor->has_complete_protection(orders, positions.size() == 1 ? positions.front() : Json()));
      } catch (const std::exception&) {
      }
    }
    if (bare) {
      return (entry.empty() ? std::string("本程序持仓的") : entry + "但") +
             "止损止盈保护单未能在交易所确认，已按本程序数量市价平仓：仓位因缺少保护而平仓；";
    }
    return (entry.empty() ? std::string("本轮") : entry + "随后") + "已按本程序数量市价平仓；";
  }
  if (acts.filled) return entry + "持仓由后续每轮检查继续管理；";
  // Without a pending entry or a kept trade, the submission was rolled back: its orders were cancelled.
  if (acts.placed) {
    return followed ? "本轮已向交易所下单，挂单由后续每轮检查继续跟踪；"
                    : "本轮已向交易所下单，但整组提交未完成，已撤回本程序的挂单；";
  }
  return {};
}

double ExchangeEngine::handle_pass_error(const std::exception& error) {
  const std::string text = error.what();
  const bool binance_garbled = dynamic_cast<const ExchangeAPIError*>(&error) && text.find("Binance") != std::string::npos &&
                               (text.find("非JSON") != std::string::npos || text.find("空内容") != std::string::npos);
  if (_is_transient_network_error(error) || binance_garbled) {
    int count = 0;
    {
      std::lock_guard guard(state_mutex_);
      transient_failures_ = std::min(transient_failures_ + 1, 6);
      count = transient_failures_;
    }
    const double cap = loose::lower(text).find("http 418") != std::string::npos ? 60.0 : 30.0;
    const double delay = std::min(cap, 3.0 * std::pow(2.0, count - 1));
    const std::string detail = explain_exchange_error(error, "交易所网络");
    const std::string seconds = loose::general_text(delay);
    const std::string outcome = pass_outcome_text();
    logger_->warn("Exchange temporary network failure; retrying in {}s: {}", seconds, detail);
    set_state([&](ExchangeState& s) {
      // What the pass changed at the venue comes first; then nothing else is said to stand.
      s.message = outcome.empty() ? "交易所网络临时中断，" + seconds + "秒后自动重连；已有交易所挂单和止盈止损不受影响。" + detail
                                  : outcome + "交易所网络临时中断，" + seconds + "秒后自动重连。" + detail;
    });
    save_logged();
    return delay;
  }
  // The status says what the pass did at the venue and whose error ended it.
  const std::string detail = explain_exchange_error(error, "交易所循环");
  const std::string outcome = pass_outcome_text();
  logger_->error("Exchange engine cycle failed: {}", detail);
  const double at = now();
  set_state([&](ExchangeState& s) {
    s.mode = "ERROR_WAIT";
    s.message = (outcome.empty() ? std::string("本轮未下单，") : outcome) + "5分钟后自动重试。" + detail;
    s.next_analysis_at = at + ERROR_WAIT_SECONDS;
  });
  save_logged();
  return LOOP_SECONDS;
}

double ExchangeEngine::pass_body() {
  if (!_active()) return LOOP_SECONDS;
  const auto bound = binding();
  if (!bound || !bound->api) return LOOP_SECONDS;
  const bool in_session = std::as_const(*this)._in_trading_session();
  double at = now();

  // History pruning, at most hourly; the scope's logs never exceed 128 MiB.
  if (const auto folder = account_log()) {
    bool due = false;
    {
      std::lock_guard guard(state_mutex_);
      if (last_prune_ == 0.0 || at - last_prune_ >= 3600.0) {
        last_prune_ = at;
        due = true;
      }
    }
    if (due) {
      const double days = static_cast<double>(config_.integer(keys::analysis_retention_days.name, 14));
      const double cap = std::min(static_cast<double>(config_.integer(keys::analysis_max_total_mb.name, 512)), 128.0);
      prune_files(*folder, days, cap, logger_, clock_);
    }
  }

  // Live reads: every pass is a fresh look, and the client caches outlast a pass on OKX. The
  // position first: an own fill read after it may be missing from it, never an own exit.
  const double positions_at = now() - 0.001;
  std::vector<Json> positions = bound->api->live_positions(bound->symbol);
  std::vector<Json> orders;
  try {
    orders = bound->api->live_orders(bound->symbol);
  } catch (const std::exception& error) {
    // A failed orders read never holds back the stop of a fill of the program's own entry.
    const ExchangeState now_state = status();
    if (!positions.empty() && bound->executor && now_state.enabled && now_state.pending.is_object() &&
        !loose::truthy(loose::member(now_state.pending, "first_fill_seen"))) {
      try {
        _refresh_own(positions, positions_at, {}, false);  // the own orders by their client ids alone
        bound->executor->ensure_protection(_pending_plan_from_position(positions));
        _log("orders", Json{{"event", "fill_protected_while_orders_unreadable"}, {"error", error.what()}});
      } catch (const std::exception& failure) {
        logger_->error("Exchange fill protection failed while the orders read fails: {}", failure.what());
      }
    }
    throw;
  }
  {
    std::lock_guard guard(state_mutex_);
    cached_positions_ = positions;
    cached_orders_ = orders;
  }
  _remember_orders(orders);
  _refresh_own(positions, positions_at, orders);

  if (positions.empty()) {
    bool observe = false;
    {
      std::lock_guard journal(journal_mutex_);
      observe = lifecycle_ && lifecycle_->needs_observation();
    }
    if (observe) {
      bool due = false;
      {
        std::lock_guard guard(state_mutex_);
        if (at - last_observation_quote_ >= 10.0) {
          last_observation_quote_ = at;
          due = true;
        }
      }
      if (due) {
        try {
          const double quote = bound->api->quote(bound->symbol);
          std::lock_guard journal(journal_mutex_);
          if (lifecycle_) lifecycle_->observe_price(quote, at);
        } catch (const std::exception& error) {
          logger_->debug("Lifecycle observation quote skipped: {}", error.what());
        }
      }
    }
  }
  {
    std::lock_guard guard(state_mutex_);
    transient_failures_ = 0;
  }

  const ExchangeState state = status();
  if (!state.enabled) {
    set_state([&](ExchangeState& s) {
      s.mode = !positions.empty() ? "MONITORING_POSITION" : !orders.empty() ? "MONITORING_ORDER" : "IDLE";
      s.message = "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单";
    });
    _save();
    return LOOP_SECONDS;
  }

  if (config_.get(keys::analysis_only)) {
    if (!std::as_const(*this)._in_trading_session()) {
      const double next = epoch_seconds(_next_session_start());
      set_state([&](ExchangeState& s) {
        s.mode = "SESSION_WAIT";
        s.message = "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析";
        s.next_analysis_at = next;
      });
      _save();
      return LOOP_SECONDS;
    }
    if (state.next_analysis_at <= at) {
      _analyze();
    } else {
      set_state([](ExchangeState& s) {
        s.mode = "ANALYSIS_ONLY";
        s.message = "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓";
      });
      _save();
    }
    return LOOP_SECONDS;
  }

  const bool venue_busy = !positions.empty() || !orders.empty();
  const bool managed = _has_managed_trade_context();
  if (state.safety_locked && !(venue_busy && managed)) {
    if (venue_busy) {
      // The user traded by hand during the pause: the pause gives way to the foreign-position wait.
      set_state([](ExchangeState& s) {
        s.safety_locked = false;
        s.next_analysis_at = 0.0;
      });
      _save();
    } else if (state.next_analysis_at > 0.0 && state.next_analysis_at > at) {
      set_state([](ExchangeState& s) { s.mode = "SAFETY_WAIT"; });
      _save();
      return LOOP_SECONDS;
    } else {
      const int minutes = _safety_retry_minutes();
      set_state([&](ExchangeState& s) {
        s.safety_locked = false;
        s.mode = "ANALYZING";
        s.next_analysis_at = 0.0;
        s.message = std::to_string(minutes) + "分钟安全暂停结束，自检确认账户可交易，正在自动重新分析";
      });
      _save();
    }
  }

  if (!positions.empty() && !managed) {
    set_state([&](ExchangeState& s) {
      s.mode = "EXTERNAL_POSITION_WAIT";
      s.next_analysis_at = at + EXTERNAL_WAIT_SECONDS;
      s.message = "检测到非本软件管理的同品种持仓；AI不会平仓、修改保护或叠加仓位，持仓结束后自动恢复分析";
    });
    _save();
    return LOOP_SECONDS;
  }

  if (in_session) {
    bool read = false;
    {
      std::lock_guard guard(state_mutex_);
      read = cached_balance_.empty() || static_cast<long long>(std::floor(at)) % 30 < 3;
    }
    if (read) {
      const ExchangeBalance balance = bound->api->balance(bound->settlement_currency);
      std::lock_guard guard(state_mutex_);
      cached_balance_ = Json{{"currency", balance.currency},   {"balance", balance.balance},
                             {"equity", balance.equity},       {"available", balance.available},
                             {"unrealized", balance.unrealized}};
    }
  }

  {
    const Moment moment = clock_.now();
    const BeijingTime beijing = to_beijing(moment);
    const std::string key = trading_day_key(moment);
    bool start_review = false;
    {
      std::lock_guard guard(state_mutex_);
      if (beijing.hour >= TRADING_DAY_ROLLOVER_HOUR && last_daily_day_ != key) {
        last_daily_day_ = key;
        start_review = true;
      }
    }
    if (start_review) {
      const auto day = std::chrono::sys_days(trading_date_from_key(key)) - std::chrono::days(1);
      _daily_review_async(iso_date_text(TradingDate(day)));
    }
  }

  if (!positions.empty()) return position_step(bound, in_session, positions, orders);

  const bool filled_pending =
      state.pending.is_object() && loose::truthy(loose::member(state.pending, "first_fill_seen"));
  if (state.position_opened_at || filled_pending) {
    // The venue's stop or target (or the user) ended the trade: what is left of its own orders,
    // such as the other half of the protection, goes in this pass before the books close and
    // analysis resumes; a cancel still unconfirmed keeps the trade for the next pass to finish.
    if (!_cancel_own_leftovers(orders)) {
      set_state([](ExchangeState& s) {
        s.message = "交易所已无本程序持仓；本程序剩余的挂单撤销尚未确认，下一轮继续撤销，不再视为保护";
      });
      _save();
      return LOOP_SECONDS;
    }
    const auto finished = _finish_lifecycle("exchange_protective_or_manual_exit");
    set_state([](ExchangeState& s) {
      s.position_opened_at.reset();
      s.pending = nullptr;
      s.next_analysis_at = 0.0;
      s.mode = "ANALYZING";
      s.message = "本笔交易已结束，智能交易保持开启，立即准备下一轮分析";
    });
    _log("orders", Json{{"event", "position_finished"}, {"lifecycle", finished ? *finished : Json(nullptr)}});
    _save();
    _review_async(Json{{"source", bound->api->name()}, {"symbol", bound->symbol}, {"event", "position_finished"}});
    return LOOP_SECONDS;
  }
  if (!state.pending.is_null()) {
    _monitor_pending(orders, in_session);
    return LOOP_SECONDS;
  }
  if (!orders.empty()) {
    set_state([&](ExchangeState& s) {
      s.mode = "EXTERNAL_ORDER_WAIT";
      s.next_analysis_at = at + EXTERNAL_WAIT_SECONDS;
      s.message = "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析";
    });
    _save();
    return LOOP_SECONDS;
  }
  if (in_session && !state.scalp_trigger.is_null()) {
    _monitor_scalp_trigger();
    return LOOP_SECONDS;
  }
  if (!in_session) {
    const double next = epoch_seconds(_next_session_start());
    set_state([&](ExchangeState& s) {
      s.mode = "SESSION_WAIT";
      s.next_analysis_at = next;
      s.message = "当前处于设置的休市/时间过滤区间，不调用AI；交易时段自动恢复";
    });
    _save();
    return LOOP_SECONDS;
  }
  if (state.price_alert.is_object()) {
    bool due = false;
    {
      std::lock_guard guard(state_mutex_);
      if (at - last_alert_check_ >= 5.0) {
        last_alert_check_ = at;
        due = true;
      }
    }
    if (due) {
      const Json& alert = state.price_alert;
      if (loose::finite_or(loose::member(alert, "expires_at"), 0.0) < at) {
        set_state([](ExchangeState& s) { s.price_alert = nullptr; });
        _save();
      } else {
        const double quote = bound->api->quote(bound->symbol);
        const double price = loose::finite_or(loose::member(alert, "price"), NAN);
        const std::string direction = loose::upper_text(loose::member(alert, "direction"));
        if ((direction == "ABOVE" && quote >= price) || (direction == "BELOW" && quote <= price)) {
          set_state([&](ExchangeState& s) {
            s.price_alert = nullptr;
            s.next_analysis_at = 0.0;
            s.message = "价格到达提醒线" + loose::general_text(quote) + "，立即重新分析";
          });
          _save();
        }
      }
    }
  }
  if (status().next_analysis_at <= at) _analyze();
  return LOOP_SECONDS;
}

double ExchangeEngine::own_part_over(const std::shared_ptr<ExchangeBinding>& bound, const Json& position,
                                     const std::vector<Json>& orders) {
  const Decimal held = boost::multiprecision::abs(row_amount_of(position));
  const bool flipped = !_own_side().empty() && protection::position_side_of(position) != _own_side();
  const bool any_fill = [&] {
    std::optional<TradeLifecycleRecord> active;
    with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active(); });
    return active && loose::member(*active, "filled_timestamp").is_number();
  }();
  const bool unproven = !own_ledger().trusted();
  const bool cleared = _cancel_own_leftovers(orders, unproven);
  const auto finished = any_fill ? _finish_lifecycle("exchange_protective_or_manual_exit") : std::nullopt;
  if (!any_fill) close_unfilled("pending_disappeared_unfilled");
  set_protection_grace_until(0.0);
  const double at = now();
  // Without records of its own orders the program claims nothing the venue does not prove.
  const std::string head = unproven ? "本程序的订单记录缺失或无法读取，交易所记录无法证明其中有本程序的成交；"
                           : any_fill ? "本程序的仓位已结束；"
                                      : "本程序的入场单未成交；";
  const std::string message = head + "交易所剩余的" + decimal::format(held) +
                              (flipped    ? "为用户反向持有的仓位"
                               : unproven ? "按用户持仓处理"
                                          : "为用户手动持有的仓位") +
                              "，本程序不会平仓、修改保护或叠加仓位" +
                              (cleared ? std::string() : "；本程序剩余挂单撤销尚未确认，稍后重试");
  set_state([&](ExchangeState& s) {
    s.position_opened_at.reset();
    s.pending = nullptr;
    s.scalp_trigger = nullptr;
    s.next_analysis_at = at + EXTERNAL_WAIT_SECONDS;
    s.mode = "EXTERNAL_POSITION_WAIT";
    s.message = message;
  });
  _log("orders", Json{{"event", "own_part_finished_user_volume_left"},
                      {"held", decimal::format(held)},
                      {"side_flipped", flipped},
                      {"leftovers_cleared", cleared},
                      {"lifecycle", finished ? *finished : Json(nullptr)}});
  _save();
  if (finished) {
    _review_async(Json{{"source", bound->api->name()}, {"symbol", bound->symbol}, {"event", "position_finished"}});
  }
  return LOOP_SECONDS;
}

double ExchangeEngine::position_step(const std::shared_ptr<ExchangeBinding>& bound, bool in_session,
                                     std::vector<Json> positions, std::vector<Json> orders) {
  ExchangeAPI& api = *bound->api;
  ExchangeExecutor& executor = *bound->executor;
  const std::string profile_key = loose::text(_profile()["key"]);
  ExchangeState state = status();

  if (!state.safety_locked && in_session && profile_key == "scalp" && !state.scalp_trigger.is_null() && _multi_enabled()) {
    _monitor_scalp_trigger();
    positions = api.live_positions(bound->symbol);
    std::lock_guard guard(state_mutex_);
    cached_positions_ = positions;
  }

  // The program's own part of the position, against what the venue holds: when its own part has
  // ended (its stop filled, the user closed or flipped it, its entry ended unfilled) while volume
  // of the user's stays, the trade is over and the rest is the user's, never closed or covered.
  std::string own_side = _own_side();
  protection::OwnView view;
  if (positions.size() == 1) {
    view = _own_view(positions.front());
    const bool other_side = !own_side.empty() && protection::position_side_of(positions.front()) != own_side;
    // Only an own entry can raise a part of 0 again: an exit of unknown outcome can take no more.
    if (view.proven <= 0 && (other_side || !_own_entry_unsettled(own_side))) {
      return own_part_over(bound, positions.front(), orders);
    }
    if (view.protect <= 0) {
      // Nothing of the position is the program's now (its entry still rests, or its outcome is
      // not yet known): it is not covered, closed or counted as protected, and what is left of
      // the program's own stops and targets on it goes.
      try {
        const Json cancelled = executor.reconcile_protection(positions.front(), orders, OwnProtection{});
        if (!loose::member(cancelled, "done").empty() || !loose::member(cancelled, "failed").empty()) {
          _log("orders", Json{{"event", "protection_without_own_part_cancelled"}, {"result", cancelled}});
        }
      } catch (const std::exception& error) {
        logger_->warn("Exchange protection without an own part not cancelled: {}", error.what());
      }
      if (!state.pending.is_null()) {
        _monitor_pending(orders, in_session);
      } else {
        const bool unproven = view.unproven || !own_ledger().trusted();
        set_state([&](ExchangeState& s) {
          s.message = unproven ? "本程序的记录无法证明交易所持仓中有本程序的成交，暂按用户持仓处理：不会平仓或设置保护"
                                 "，继续按客户端编号核对"
                               : "交易所持仓中暂无可确认的本程序成交，继续核对本程序订单；不会平仓或设置保护";
        });
        _save();
      }
      return LOOP_SECONDS;
    }
  }

  if (loose::truthy(loose::member(own_protection(), "close_owed"))) {
    // The rollback of an incomplete submission failed: it is finished before anything else.
    safe_close(false, "multi_layer_submission_rolled_back");
    return 0.0;
  }

  state = status();
  if (state.pending.is_object() && !loose::truthy(loose::member(state.pending, "first_fill_seen"))) {
    const pure_ai::TradePlan plan = _pending_plan_from_position(positions);
    _remember_protection(plan.side, plan.stop_price, plan.take_profit_price);
    executor.ensure_protection(plan);
    int layers = 0;
    const double grace = now() + PROTECTION_GRACE_SECONDS;
    {
      std::lock_guard guard(state_mutex_);
      layers = static_cast<int>(std::max<std::int64_t>(
          1, loose::integer_or(loose::member(state_.pending, "filled_layers"), 0) + 1));
      if (state_.pending.is_object()) {
        state_.pending["filled_layers"] = layers;
        state_.pending["first_fill_seen"] = true;
      }
    }
    set_protection_grace_until(grace);
    _record_fill();
    _log("orders", Json{{"event", "entry_filled_protection_submitted"}, {"filled_layers", layers}});
    _save();
  }

  orders = api.live_orders(bound->symbol);
  {
    std::lock_guard guard(state_mutex_);
    cached_orders_ = orders;
  }
  _remember_orders(orders);
  own_side = _own_side();
  // The program's protection is brought to exactly its own part before it is judged: beside volume
  // the user added, a reduce-only stop and take-profit of the own quantity, never a close-position
  // stop. What failed is left to the next pass. Beside the user's volume a close-position or
  // oversized own stop goes even when its successor is refused, so the own part may be bare: this
  // pass places it again, and when it still cannot stand the check below closes the own part (the
  // user's volume stays). The message names only what stands after this pass.
  bool protection_changing = false;
  if (positions.size() == 1) {
    const Json& venue_position = positions.front();
    const Decimal held = boost::multiprecision::abs(row_amount_of(venue_position));
    view = _own_view(venue_position);
    const Decimal mine = boost::multiprecision::abs(executor.own_amount(venue_position));
    if (mine > 0) {
      // The prices kept with the trade place a stop or target that is gone; a standing one is kept
      // with the trade at its own price.
      const auto [standing_stop, standing_take] = executor.own_protection_prices(venue_position, orders);
      _remember_protection(own_side, standing_stop, standing_take);
      const Json kept = own_protection();
      OwnProtection wanted;
      wanted.quantity = mine;
      wanted.whole = view.whole;
      wanted.stop_price = decimal::from_json(loose::member(kept, "stop_price"));
      wanted.target_price = decimal::from_json(loose::member(kept, "take_profit_price"));
      Json reconciled = Json::object();
      std::string failure;
      try {
        reconciled = executor.reconcile_protection(venue_position, orders, wanted);
      } catch (const std::exception& error) {
        failure = explain_exchange_error(error, "交易所保护单改为自有数量");
      }
      const Json& done = loose::member(reconciled, "done");
      const Json& failed = loose::member(reconciled, "failed");
      if (failure.empty() && failed.is_array() && !failed.empty()) failure = loose::text(failed.front()["error"]);
      bool standing = failure.empty();
      if ((done.is_array() && !done.empty()) || (failed.is_array() && !failed.empty()) || !failure.empty()) {
        protection_changing = true;
        _log("orders", Json{{"event", "protection_reconciled"},
                            {"held", decimal::format(held)},
                            {"own", decimal::format(mine)},
                            {"result", reconciled},
                            {"error", failure}});
        orders = api.live_orders(bound->symbol);
        {
          std::lock_guard guard(state_mutex_);
          cached_orders_ = orders;
        }
        _remember_orders(orders);
        standing = executor.protection_gap(venue_position, orders, wanted).empty() && failure.empty();
        if (!failure.empty()) logger_->warn("Exchange protection not yet at the own quantity: {}", failure);
      }
      // A status names only protection that stands on the venue after this pass.
      standing = standing && executor.has_complete_protection(orders, venue_position, own_side);
      if (mine < held) {
        std::string surplus_message = "交易所持仓" + decimal::format(held) + "多于本程序成交的" + decimal::format(mine) +
                                      "；多出的" + decimal::format(Decimal(held - mine)) +
                                      USER_SURPLUS_MARK + "，本程序不会平仓或管理它";
        surplus_message += standing ? "，止损止盈已按本程序数量" + decimal::format(mine) + "只减仓设置"
                                    : "；本程序止损尚未改为只减仓，稍后重试" + (failure.empty() ? std::string() : "：" + failure);
        set_state([&](ExchangeState& s) { s.message = surplus_message; });
        _save();
      } else if (status().message.find(USER_SURPLUS_MARK) != std::string::npos) {
        // The own part has caught up with the position (a lagging record): none of it is the user's.
        std::string whole_message = "交易所持仓" + decimal::format(held) + "均为本程序成交的仓位";
        whole_message += standing ? "，止损止盈已按本程序数量" + decimal::format(mine) + "设置"
                                  : "；本程序止损尚未调整到位，稍后重试" + (failure.empty() ? std::string() : "：" + failure);
        set_state([&](ExchangeState& s) { s.message = whole_message; });
        _save();
      }
    }
  }
  const Json single = positions.size() == 1 ? positions.front() : Json();
  if (!executor.has_complete_protection(orders, single, own_side)) {
    double grace = protection_grace_until();
    // A protection change of the program's own left a gap: the next passes place it again,
    // within one grace that no later change extends (saved with the trade), then the own part is closed.
    if (protection_changing && grace <= 0.0) {
      grace = now() + PROTECTION_GRACE_SECONDS;
      set_protection_grace_until(grace);
      _save();
    }
    if (now() < grace) return 1.0;
    // Nothing of the position proven the program's (its entry's outcome still to be read): there
    // is nothing to close, and its orders stay for the records to settle.
    const bool nothing_own = single.is_object() && _own_view(single).close <= 0;
    const Json closed = nothing_own ? Json{{"closed", false}, {"reason", "nothing proven own"}}
                                    : executor.close_all("持仓缺少完整交易所止损止盈保护");
    set_protection_grace_until(0.0);
    if (!loose::truthy(loose::member(closed, "closed"))) {
      // Nothing was closed (nothing of the position is the program's to close): no exit is claimed.
      _log("orders", Json{{"event", "missing_protection_nothing_closed"}, {"result", closed}});
      set_state([&](ExchangeState& s) {
        s.message = "本程序的保护单尚未完整，但交易所持仓中没有可确认属于本程序的数量可平，未发送平仓单；继续核对";
      });
      _save();
      return LOOP_SECONDS;
    }
    // The trade is over once the close is verified: a stale context would make a position the user
    // opens during the pause look like the engine's own, and the next check would close it.
    const auto finished = _finish_lifecycle("missing_protection_emergency_close");
    const int minutes = _safety_retry_minutes();
    const double next = now() + minutes * 60.0;
    set_state([&](ExchangeState& s) {
      s.pending = nullptr;
      s.scalp_trigger = nullptr;
      s.position_opened_at.reset();
      s.safety_locked = true;
      s.mode = "SAFETY_WAIT";
      s.next_analysis_at = next;
      s.message = "检测到持仓缺少完整保护，已紧急退出；安全暂停" + std::to_string(minutes) +
                  "分钟后自动自检并重新分析，智能交易保持开启";
    });
    _log("orders", Json{{"event", "missing_protection_emergency_close"}, {"result", closed}});
    _save();
    if (finished) {
      _review_async(Json{{"source", api.name()}, {"symbol", bound->symbol}, {"event", "position_finished"}});
    }
    return 0.0;
  }

  set_protection_grace_until(0.0);
  state = status();
  if (!state.position_opened_at) {
    const double opened = now();
    set_state([&](ExchangeState& s) {
      s.position_opened_at = opened;
      s.next_analysis_at = 0.0;
    });
    _record_fill();
    _save();
  } else {
    _record_fill();
  }

  state = status();
  const double holding_limit = loose::finite_or(_profile()["max_holding_minutes"], 720.0) * 60.0;
  if (state.position_opened_at && now() - *state.position_opened_at >= holding_limit) {
    safe_close(false);
    return 0.0;
  }

  const Json position = _position_for_side(positions);
  const double mark = first_number(position, {"markPrice", "markPx"}, 0.0);
  const double amount = first_number(position, {"positionAmt", "pos"}, 0.0);
  const std::string side = amount > 0 ? "LONG" : "SHORT";
  const double entry = first_number(position, {"entryPrice", "avgPx"}, mark);
  const auto [own_stop, own_take] = executor.own_protection_prices(position, orders);
  const Decimal entry_price = decimal::from_double(entry);
  const Decimal take = own_take.value_or(entry_price);
  const Decimal stop = own_stop.value_or(entry_price);

  with_lifecycle([&](TradeLifecycleJournal& journal) { journal.observe_price(mark, now(), false); });

  if (const auto signal = _adaptive_exit_signal(position, orders, profile_key)) {
    const std::string action = loose::upper(loose::text_or(loose::member(*signal, "action"), "MARKET_CLOSE"));
    if (action == "MOVE_STOP") {
      const Json& new_stop = loose::member(*signal, "new_stop_price");
      const Decimal price = decimal::from_json(new_stop).value_or(Decimal(0));
      const Json result = executor.modify_protection(position, orders, "MOVE_STOP", price);
      with_lifecycle([&](TradeLifecycleJournal& journal) {
        journal.profit_lock_applied(decimal::to_double(price), loose::finite_or(loose::member(*signal, "progress_pct"), 0.0));
      });
      _log("orders", Json{{"event", "adaptive_profit_stop_moved"}, {"signal", *signal}, {"result", result}});
      const std::string name = loose::text(_profile()["name"]);
      set_state([&](ExchangeState& s) {
        s.message = "已按" + name + "持仓进度将止损移入盈利区 " + decimal::format(price) + "，原止盈保持不变";
      });
      _save();
      return 0.0;
    }
    _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", *signal}});
    with_lifecycle([&](TradeLifecycleJournal& journal) { journal.exit_signal_observed(*signal); });
    safe_close(false, loose::text_or(loose::member(*signal, "reason"), "adaptive_rule_exit"));
    return 0.0;
  }

  const Json progress = pure_ai::position_target_progress(side, entry_price, decimal::from_double(mark), take, stop);
  const double at = now();
  set_state([&](ExchangeState& s) {
    s.next_analysis_at = pure_ai::expedite_position_review_at(s.next_analysis_at, progress, at);
  });
  if (status().next_analysis_at <= at) {
    if (in_session) {
      _manage(position, orders);
    } else {
      const double next = epoch_seconds(_next_session_start());
      set_state([&](ExchangeState& s) {
        s.mode = "SESSION_WAIT";
        s.next_analysis_at = next;
        s.message = "时间过滤期间仅保留交易所止损、止盈和确定性保护，AI4将在交易时段恢复";
      });
      _save();
    }
  }
  return LOOP_SECONDS;
}

}  // namespace brightloom
