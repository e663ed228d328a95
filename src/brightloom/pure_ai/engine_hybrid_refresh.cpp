// The hybrid executor's share of managing what it placed, called on every refresh of the hybrid
// engine: reconciliation on a trusted snapshot, the missing-protection hold, the early profit
// lock of a filled breakout order, AI4 when due, the unfilled-order guard and the confirmed end.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_pending_internal.h"

namespace brightloom::pure_ai {

using pending_detail::missing_price;
using pending_detail::owned_count;
using pending_detail::usable_owned;

namespace {

// Thrown when the snapshot fails the trust check. The catch block of refresh_hybrid appends it to
// the waiting message, so the user reads this text.
constexpr const char* kUntrustedSnapshot = "MT5桥接离线，无法确认混合模式交易状态";

// Only a snapshot that names its account and session and carries readable counts may prove the
// hybrid items gone: an offline read publishes zero counts.
bool trusted_hybrid_snapshot(const AccountState& account) {
  // An identity field made only of blanks counts as missing, because each one is trimmed before
  // the test.
  if (!account.online || loose::trim(account.login).empty() || loose::trim(account.server).empty() ||
      loose::trim(account.bridge_session).empty()) {
    return false;
  }
  // The counts must be readable both in the raw pure_ai section and in the hybrid view derived
  // from it, since the refresh branches on the hybrid view.
  return usable_owned(account.pure_ai) && usable_owned(PureAIEngine::_hybrid_pure_state(account));
}

// Reads a price-like value and yields nothing for booleans, non-numbers, NaN, infinities, zero and
// negatives. A stop or target of 0 therefore reads as absent, and callers can use the result as a
// plain "is it set" test.
std::optional<double> positive(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  const auto number = loose::number(value);
  if (!number || !std::isfinite(*number) || !(*number > 0)) return std::nullopt;
  return number;
}

// The journal's active trade has a recorded fill.
bool filled_trade_open(PureAIEngine& engine) {
  // Stays false when the journal has no active trade, so an empty journal reads as "nothing was
  // filled".
  bool filled = false;
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) {
    const auto active = journal.active();
    filled = active && !loose::member(*active, "filled_timestamp").is_null();
  });
  return filled;
}

}  // namespace

// ---- Refresh -----------------------------------------------------------------------------------------

bool PureAIEngine::stopped_during_refresh(const std::string& text) const {
  // Both catch blocks of refresh_hybrid ask this first. A true result makes them return the
  // current status without writing the waiting mode or saving.
  if (!stop_source_.stop_requested() && !request_stop_requested()) return false;
  // Not a sync failure: nothing is shown or saved for a refresh the stop cut short.
  logger_->info("Hybrid trader refresh ended: the engine was stopped ({})", text);
  return true;
}

// Holds lock_ for the whole pass, reads one fresh snapshot and branches on the hybrid view's
// counts: a position first, then an order, else flat. Any exception from these steps becomes the
// HYBRID_MONITOR_WAIT state with a retry time, so callers get a status back rather than an error.
PureAIState PureAIEngine::refresh_hybrid() {
  std::lock_guard control(lock_);
  // A stopped executor asks and sends nothing more; its state stays as the stop left it.
  if (stop_source_.stop_requested()) return status();
  try {
    const AccountState account = bridge_->read_fresh_state();
    if (account.online) {
      {
        // state_mutex_ covers only the copy of the snapshot; the inner block releases it before
        // _activate_scope runs.
        std::lock_guard guard(state_mutex_);
        _last_account = account;
      }
      _activate_scope(account);
    }
    // Refusing here keeps an unreadable snapshot from reaching the flat branch, where zero counts
    // would end a trade that may still be open.
    if (!trusted_hybrid_snapshot(account)) throw RuntimeError(kUntrustedSnapshot);
    const Json pure = _hybrid_pure_state(account);
    // Positions are tested before orders because an add-on order can wait beside an open position;
    // that mix belongs to refresh_hybrid_position, which looks at both counts.
    if (owned_count(pure, "positions") > 0) {
      refresh_hybrid_position(account, pure);
    } else if (owned_count(pure, "orders") > 0) {
      // An order at the broker without a local pending record is rebuilt from the snapshot first.
      // The guard in the other branch needs that record to work on.
      if (!status().pending.is_object()) {
        _recover_pending_from_mt5(pure, false, "hybrid");
      } else {
        _monitor_pending(account, pure, true, "hybrid");
      }
    } else {
      refresh_hybrid_flat(account, pure);
    }
    // A save that throws here lands in the catch block below, so it also ends in the waiting
    // state.
    _save();
    return status();
  } catch (const std::exception& error) {
    if (stopped_during_refresh(error.what())) return status();
    const std::string text = error.what();
    // The retry delay comes from the constant, while the message spells out 60 seconds as fixed
    // text; change both together.
    const double retry_at = now() + HYBRID_RETRY_SECONDS;
    set_state([&](PureAIState& s) {
      s.mode = "HYBRID_MONITOR_WAIT";
      s.next_analysis_at = retry_at;
      s.message = "混合模式正在等待交易状态同步，60秒后重试：" + text;
    });
  } catch (...) {
    // Reached by exceptions not derived from std::exception. They carry no what(), so the text is
    // taken from std::current_exception(), which is only valid while the handler is running.
    if (stopped_during_refresh(explain_error(std::current_exception(), "混合模式同步"))) return status();
    const double retry_at = now() + HYBRID_RETRY_SECONDS;
    set_state([&](PureAIState& s) {
      s.mode = "HYBRID_MONITOR_WAIT";
      s.next_analysis_at = retry_at;
      s.message = "混合模式正在等待交易状态同步，60秒后重试：" + explain_error(std::current_exception(), "混合模式同步");
    });
  }
  try {
    _save();  // a failing save is already logged; the refresh still answers
  } catch (...) {
  }
  return status();
}

// Handles a snapshot with at least one hybrid position: settle the pending record and the fill
// time, then restore missing protection, then try the breakout lock, then run the AI4 review if it
// is due. The order matters, because a position without a stop or target must not reach the later
// steps.
void PureAIEngine::refresh_hybrid_position(const AccountState& account, const Json& pure) {
  const double at = now();
  bool record = false;
  const double fill_time = _mt5_position_time(pure, at);
  // An add-on order waits beside the position until it fills or leaves the broker; any other
  // pending record ends with the fill.
  const Json before = status().pending;
  const bool add_on = before.is_object() && loose::truthy(loose::member(before, "anti_martingale_add_on"));
  // With one position before the add-on, a count of 2 means it filled, a count of 1 with an order
  // still listed means it waits, and a count of 1 without an order means it ended unfilled. A
  // record lacking the number is treated as 1.
  const std::int64_t positions_before = add_on ? loose::integer_or(loose::member(before, "positions_before"), 1) : 0;
  const bool add_on_filled = add_on && owned_count(pure, "positions") > positions_before;
  const bool add_on_waiting = add_on && !add_on_filled && owned_count(pure, "orders") > 0;
  set_state([&](PureAIState& s) {
    if (!add_on_waiting) s.pending = nullptr;
    // The fill time is set only while it is empty, so record turns true once per position and
    // _record_fill does not run again on later refreshes.
    if (!s.position_opened_at) {
      s.position_opened_at = fill_time;
      record = true;
    }
  });
  if (record) _record_fill(pure);
  if (add_on_filled) {
    // The layer index is the earlier count plus one: an add-on to a single position becomes layer
    // 2.
    _record_hybrid_add_on_fill(pure, loose::member(before, "plan"), loose::finite_or(loose::member(before, "volume"), 0.0),
                               positions_before + 1, at);
  } else if (add_on && !add_on_waiting) {
    _log("orders", Json{{"event", "hybrid_add_on_finished_unfilled"}, {"pending", before}});
  }

  // Returning after the restore attempt keeps the profit lock and the AI4 review from acting on a
  // view that still shows the missing stop or target.
  if (missing_price(loose::member(pure, "stop_loss")) || missing_price(loose::member(pure, "take_profit"))) {
    _restore_hybrid_protection(account, pure, at);
    return;
  }
  bool locked = false;
  try {
    // A failure of these four kinds is logged and leaves locked false, so a failed profit lock
    // does not hold back a due AI4 review. Other exception types pass on to refresh_hybrid.
    locked = _protect_hybrid_breakout(account, pure, at);
  } catch (const OSError& error) {
    logger_->warn("Hybrid STOP profit protection skipped: {}", explain_error(error, "突破单盈利保护"));
  } catch (const RuntimeError& error) {
    logger_->warn("Hybrid STOP profit protection skipped: {}", explain_error(error, "突破单盈利保护"));
  } catch (const TypeError& error) {
    logger_->warn("Hybrid STOP profit protection skipped: {}", explain_error(error, "突破单盈利保护"));
  } catch (const ValueError& error) {
    logger_->warn("Hybrid STOP profit protection skipped: {}", explain_error(error, "突破单盈利保护"));
  }
  // After a successful lock, pure still shows the old stop, so the review is left for a later
  // refresh. next_analysis_at is not touched here, and a review that was due stays due.
  if (!locked && at >= status().next_analysis_at) {
    _manage_position(account, pure, "hybrid");
    return;
  }
  set_state([](PureAIState& s) {
    s.mode = "POSITION_OPEN";
    s.message = "混合模式持仓保护中，等待下一次AI4结构复核";
  });
}

// Handles a trusted snapshot with neither position nor order. A pending record goes through the
// guard, a filled trade through the broker-exit path, and with neither there is nothing to close.
// The first two share the reset at the end.
void PureAIEngine::refresh_hybrid_flat(const AccountState& account, const Json& pure) {
  // Copied before the guard runs, so that a position_opened_at set by the guard can be told apart
  // from one that was already there.
  const PureAIState before = status();
  Json dropped = nullptr;
  if (before.pending.is_object()) {
    // The guard ends an order only on two distinct flat publications or its watchdog, never
    // inside the submission grace; it closes the lifecycle when it does.
    dropped = before.pending;
    _monitor_pending(account, pure, true, "hybrid");
    const PureAIState after = status();
    // The guard still keeps the order, so the state must not be reset yet; a later refresh asks
    // again.
    if (after.pending.is_object()) return;
    if (after.position_opened_at && after.position_opened_at != before.position_opened_at) return;  // filled meanwhile
  } else if (before.position_opened_at || filled_trade_open(*this)) {
    // The loop's self-check may have cleared the fill time on a flat account; the journal still
    // knows the trade was filled.
    finish_broker_exit(pure);
  } else {
    // IDLE and ENTRY_PENDING are left alone so their message survives. Without this, the
    // confirmed-end message set below would be replaced on the next flat refresh.
    set_state([](PureAIState& s) {
      if (s.mode == "IDLE" || s.mode == "ENTRY_PENDING") return;
      s.mode = "IDLE";
      s.message = "混合模式已连接，等待趋势或震荡机会";
    });
    return;
  }
  set_state([](PureAIState& s) {
    s.pending = nullptr;
    s.position_opened_at.reset();
    s.price_alert = nullptr;
    s.scalp_trigger = nullptr;
    // Zero makes the next analysis due at once, since any current time is past it.
    s.next_analysis_at = 0.0;
    s.mode = "IDLE";
    s.message = "混合模式上一笔交易已由MT5确认结束，等待下一次策略分析";
  });
  // dropped holds the pending record as it was before the reset. It is null when a filled trade
  // ended, so this event is written only for orders.
  if (!dropped.is_null()) _log("orders", Json{{"event", "hybrid_pending_finished"}, {"pending", dropped}});
}

void PureAIEngine::_record_hybrid_add_on_fill(const Json& pure, const Json& plan, double volume, std::int64_t layer_index,
                                              double at) {
  std::optional<double> first_fill;
  with_lifecycle([&](TradeLifecycleJournal& journal) {
    // Remains empty without an active trade or a readable time, in which case the position time
    // from the view is used as it is.
    if (const auto active = journal.active()) first_fill = loose::number(loose::member(*active, "filled_timestamp"));
  });
  double filled_at = _mt5_position_time(pure, at);
  // With a first fill at 1000, a view time of 1000.5 is within the one-second margin and is
  // replaced by the refresh time, while 1050 is kept as the add-on's own time.
  if (first_fill && filled_at <= *first_fill + 1.0) filled_at = at;  // the view still shows the first position's time
  const std::string side = loose::upper_text(loose::member(plan, "side"));
  // The trigger price wins whenever the plan has one; the entry price is used only when it is
  // null. A value that is not a finite number becomes 0.0.
  const double own_price = loose::finite_or(
      loose::member(plan, "trigger_price").is_null() ? loose::member(plan, "entry_price") : loose::member(plan, "trigger_price"),
      0.0);
  _record_added_fill(pure, side, own_price, volume, filled_at, Json(layer_index));
  _log("orders", Json{{"event", "hybrid_add_on_filled"}, {"layer_index", layer_index}, {"filled_timestamp", filled_at},
                      {"pure_ai", pure}});
  _save();
}

// ---- Missing protection ---------------------------------------------------------------------------------

void PureAIEngine::_restore_hybrid_protection(const AccountState& account, const Json& pure, double at) {
  // The plan's own stop and target: the open trade's record, else the last submitted plan.
  std::optional<double> plan_stop;
  std::optional<double> plan_take;
  {
    std::lock_guard journal(journal_mutex_);
    if (const auto active = lifecycle_->active()) {
      plan_stop = positive(loose::member(*active, "initial_stop_loss"));
      plan_take = positive(loose::member(*active, "initial_take_profit"));
    }
  }
  const Json plan = status().last_plan;
  // Each side falls back separately, so the stop may come from the journal and the target from the
  // last plan.
  if (!plan_stop) plan_stop = positive(loose::member(plan, "stop_price"));
  if (!plan_take) plan_take = positive(loose::member(plan, "take_profit_price"));
  // What the broker still holds stays; only the missing side is filled in.
  const std::optional<double> stop = positive(loose::member(pure, "stop_loss")) ? positive(loose::member(pure, "stop_loss")) : plan_stop;
  const std::optional<double> take =
      positive(loose::member(pure, "take_profit")) ? positive(loose::member(pure, "take_profit")) : plan_take;
  const std::string symbol = config_->get(keys::trading_symbol);

  // Serves as the close reason when no modify is sent because a price is missing. A refused modify
  // replaces it with the broker's error.
  std::string refusal = "计划没有可用的止损和止盈";
  if (stop && take) {
    std::string request_id;
    {
      std::lock_guard journal(journal_mutex_);
      // The request is journaled before the command goes out, and its id ties the later
      // acknowledgement to it. journal_mutex_ is released between the two, so the journal is not
      // blocked during the bridge call.
      request_id = lifecycle_->bridge_request(
          "modify_protection", Json{{"strategy_origin", "hybrid"}, {"reason", "restore_missing_protection"},
                                    {"stop_loss", *stop}, {"take_profit", *take}});
    }
    BridgeAck ack;
    try {
      ack = _command_for_origin("pure_ai_modify", account, "hybrid",
                                Json{{"ticket", loose::integer_or(loose::member(pure, "position_ticket"), 0)},
                                     {"symbol", symbol},
                                     {"stop_loss", *stop},
                                     {"take_profit", *take}});
    } catch (const std::exception& error) {
      // An exception is turned into a failed acknowledgement, so the journal entry still gets its
      // answer and control goes on to the close below.
      ack = BridgeAck(Json{{"success", false}, {"error", error.what()}});
    }
    {
      std::lock_guard journal(journal_mutex_);
      lifecycle_->bridge_ack("modify_protection", ack.record(), request_id);
    }
    _log("orders", Json{{"event", "hybrid_protection_restored"}, {"stop_loss", *stop}, {"take_profit", *take},
                        {"ack", ack.record()}});
    if (ack.success()) {
      const std::string message = fmt::format("混合模式持仓缺少止损或止盈，已按计划补设保护：止损{} 止盈{}",
                                              *stop, *take);
      set_state([&](PureAIState& s) {
        s.mode = "POSITION_OPEN";
        // Only ever moves the review later: one due sooner than the retry delay is pushed back to
        // it, one due after that keeps its time.
        s.next_analysis_at = std::max(s.next_analysis_at, at + HYBRID_RETRY_SECONDS);
        s.message = message;
      });
      return;
    }
    refusal = _ack_error(ack);
  }

  // Without protection the position must not stay open: close what the hybrid executor owns.
  std::string request_id;
  {
    std::lock_guard journal(journal_mutex_);
    request_id = lifecycle_->bridge_request("close", Json{{"strategy_origin", "hybrid"},
                                                          {"reason", "missing_protection_not_restorable"}});
  }
  BridgeAck closed;
  try {
    closed = _command_for_origin("pure_ai_close", account, "hybrid");
  } catch (const std::exception& error) {
    // As with the modify, a throwing close counts as a failed one, so the state below is still
    // set.
    closed = BridgeAck(Json{{"success", false}, {"error", error.what()}});
  }
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->bridge_ack("close", closed.record(), request_id);
  }
  _log("orders", Json{{"event", "hybrid_unprotected_position_closed"}, {"reason", refusal}, {"ack", closed.record()}});
  const std::string message =
      closed.success() ? "混合模式持仓缺少止损或止盈且无法补设保护（" + refusal + "），已平仓"
                       : "混合模式持仓缺少止损或止盈，补设保护和平仓均未成功（" + _ack_error(closed) + "）；60秒后重试";
  set_state([&](PureAIState& s) {
    // A confirmed close clears the safety lock and a failed one sets it.
    s.safety_locked = !closed.success();
    s.mode = closed.success() ? "EXIT_SYNC" : "SAFETY_WAIT";
    s.next_analysis_at = at + HYBRID_RETRY_SECONDS;
    s.message = message;
  });
}

// ---- Breakout profit lock --------------------------------------------------------------------------------

bool PureAIEngine::_protect_hybrid_breakout(const AccountState& account, const Json& pure, double at) {
  // Limits how often a stop move is tried. The time is stamped only once a signal exists, so
  // refreshes that find nothing to lock do not use up the interval.
  if (at - _last_hybrid_breakout_lock_attempt.load() < HYBRID_BREAKOUT_LOCK_RETRY_SECONDS) return false;
  std::optional<TradeLifecycleRecord> active;
  {
    std::lock_guard journal(journal_mutex_);
    // Copied under the mutex so that the market read and the bridge calls below run without
    // holding it.
    active = lifecycle_->active();
  }
  if (!active) return false;
  const std::string entry_type = loose::upper_text(loose::member(*active, "entry_type"));
  // The signal function repeats this test; doing it here spares a market read for other entry
  // types.
  if (entry_type != "STOP" && entry_type != "STOP_MARKET") return false;
  const std::string symbol = config_->get(keys::trading_symbol);
  const auto market = bridge_->read_market(symbol, 0.0);
  // Without a quote an empty object is passed, which has no bid or ask and so yields no signal.
  const Json signal = _hybrid_breakout_lock_signal(pure, *active, market ? market->fields() : Json::object());
  if (signal.is_null()) return false;

  // Stamped before anything is sent, so a refused or throwing attempt also waits out the retry
  // interval.
  _last_hybrid_breakout_lock_attempt = at;
  const double stop = signal["new_stop_price"].get<double>();
  // A monitor may have moved the stop since the snapshot: re-read it, never send a looser one.
  Json take_profit = loose::member(pure, "take_profit");
  const AccountState fresh = bridge_->read_fresh_state();
  if (fresh.online && pending_detail::same_account(account, fresh)) {
    const Json now_view = _hybrid_pure_state(fresh);
    if (owned_count(now_view, "positions") > 0) {
      const auto broker_stop = positive(loose::member(now_view, "stop_loss"));
      const bool is_long = loose::upper_text(loose::member(now_view, "side")) == "LONG";
      // For a long with a proposed stop of 2000.50, a broker stop of 2001.00 is already tighter
      // and is kept. For a short the comparison is reversed, and an equal stop is skipped on both
      // sides.
      if (broker_stop && (is_long ? *broker_stop >= stop : *broker_stop <= stop)) {
        _log("orders", Json{{"event", "hybrid_breakout_profit_lock_skipped"},
                            {"reason", "broker_stop_already_tighter"},
                            {"signal", signal},
                            {"broker_stop", *broker_stop}});
        return false;
      }
      // The modify command carries both prices, so the newest target is sent along; the older one
      // could undo a change made since the snapshot.
      if (positive(loose::member(now_view, "take_profit"))) take_profit = loose::member(now_view, "take_profit");
    }
  }
  std::string request_id;
  {
    std::lock_guard journal(journal_mutex_);
    request_id = lifecycle_->bridge_request(
        "modify_protection", Json{{"strategy_origin", "hybrid"}, {"reason", signal["reason"]}, {"stop_loss", stop}});
  }
  const BridgeAck ack = _command_for_origin("pure_ai_modify", account, "hybrid",
                                            Json{{"ticket", loose::integer_or(loose::member(pure, "position_ticket"), 0)},
                                                 {"symbol", symbol},
                                                 {"stop_loss", stop},
                                                 {"take_profit", take_profit}});
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->bridge_ack("modify_protection", ack.record(), request_id);
    // The lock is recorded only after the broker accepted it, and under the same mutex hold as the
    // acknowledgement.
    if (ack.success()) lifecycle_->profit_lock_applied(stop, signal["progress_pct"].get<double>());
  }
  _log("orders", Json{{"event", "hybrid_breakout_profit_lock"}, {"signal", signal}, {"ack", ack.record()}});
  return ack.success();
}

// Decides from its arguments alone whether the stop should move past the entry price, and returns
// null whenever an input is missing or a condition fails. It sends nothing;
// _protect_hybrid_breakout acts on the result.
Json PureAIEngine::_hybrid_breakout_lock_signal(const Json& pure, const Json& active, const Json& market) {
  const std::string entry_type = loose::upper_text(loose::member(active, "entry_type"));
  if (entry_type != "STOP" && entry_type != "STOP_MARKET") return nullptr;
  Json identifier = loose::member(pure, "position_identifier");
  if (identifier.is_null()) identifier = loose::member(pure, "position_ticket");
  const std::string position_id = loose::trim(loose::text(identifier));
  // The broker position must be the one the journal recorded, otherwise another trade's entry type
  // would decide about this position.
  if (position_id.empty() || position_id != loose::trim(loose::text(loose::member(active, "broker_position_id")))) {
    return nullptr;
  }
  // Exactly one position is required, so no stop is proposed while an add-on layer is open.
  if (loose::integer(loose::member(pure, "positions"), false) != std::optional<std::int64_t>(1)) return nullptr;
  const std::string side = loose::upper_text(loose::member(pure, "side"));
  if (side != "LONG" && side != "SHORT") return nullptr;
  const bool is_long = side == "LONG";

  const Json& rules = loose::member(market, "symbol_rules");
  const auto entry = positive(loose::member(pure, "entry_price"));
  const auto stop = positive(loose::member(pure, "stop_loss"));
  const auto take = positive(loose::member(pure, "take_profit"));
  const auto bid = positive(loose::member(market, "bid"));
  const auto ask = positive(loose::member(market, "ask"));
  // Tick size and point stand in for each other, so the signal is given up only when neither is
  // known.
  auto tick = positive(loose::member(rules, "tick_size"));
  if (!tick) tick = positive(loose::member(rules, "point"));
  auto point = positive(loose::member(rules, "point"));
  if (!point) point = tick;
  if (!entry || !stop || !take || !bid || !ask || !tick || !point) return nullptr;
  const double spread = *ask - *bid;
  if (!(spread >= 0)) return nullptr;
  // The price at which the position would close: a long sells at the bid, a short buys back at the
  // ask.
  const double current = is_long ? *bid : *ask;
  const double previous = loose::finite_or(loose::member(pure, "current_price"), current);

  // The snapshot and the quote disagree: neither is trusted to move a stop.
  if (std::fabs(current - previous) > std::max(4 * spread, 5 * *tick)) return nullptr;
  const double distance = is_long ? *take - *entry : *entry - *take;
  // The target must lie on the profit side of the entry, and the price must not have reached the
  // current stop already.
  if (!(distance > 0) || (is_long ? *stop >= current : *stop <= current)) return nullptr;
  const double gain = is_long ? current - *entry : *entry - current;
  // Nothing moves before 40% of the way from entry to target is covered.
  if (gain < 0.4 * distance) return nullptr;
  // Long from 2000 to 2010, spread 0.20, tick 0.01: at bid 2005 the buffer is max(0.20, 0.04,
  // 0.50) and the stop goes to 2000.50. At bid 2009, past the 80% mark, the buffer is 3 and the
  // stop goes to 2003.
  const double buffer = std::max({spread, 4 * *tick, gain >= 0.8 * distance ? distance * 0.3 : distance * 0.05});
  const double raw = is_long ? *entry + buffer : *entry - buffer;
  // Snaps the price to the tick grid; the rounding to 10 decimals then strips the floating-point
  // residue of the multiplication.
  const double proposal = loose::round_half_even(std::nearbyint(raw / *tick) * *tick, 10);
  const double stops_level = loose::finite_or(loose::member(rules, "stops_level_points"), 0.0);
  const double freeze_level = loose::finite_or(loose::member(rules, "freeze_level_points"), 0.0);
  // The stop must keep the larger of the two broker distances plus a margin. With a stops level of
  // 30 points at 0.01, spread 0.20 and tick 0.01 that is 0.30 + 0.20 + 0.02 = 0.52, so at bid 2005
  // the stop may be at most 2004.48.
  const double room = std::max(stops_level, freeze_level) * *point + spread + 2 * *tick;
  // The new stop must also improve on the old one by more than one tick, which prevents modifies
  // that change next to nothing.
  const bool fits = is_long ? (*stop + *tick < proposal && proposal <= current - room)
                            : (current + room <= proposal && proposal < *stop - *tick);
  if (!fits) return nullptr;
  // progress_pct is the share of the target distance covered: a gain of 5 out of 10 gives 50. The
  // caller reads it and new_stop_price as doubles, so both must stay numeric.
  return Json{{"action", "MOVE_STOP"},
              {"new_stop_price", proposal},
              {"progress_pct", loose::round_half_even(gain / distance * 100.0, 2)},
              {"reason", "hybrid_breakout_early_profit_lock"}};
}

}  // namespace brightloom::pure_ai
