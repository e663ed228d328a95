// The exchange trader's unfilled entry: the deterministic cancel band, fills found at any step, a
// vanished order, expiry and the AI4 reachability review. Every cancel is verified against the
// venue before the trade is closed; a position found on the way is always adopted and protected.

#include <algorithm>
#include <cmath>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_submission.h"
#include "brightloom/exchange/exchange_prompts.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom {
namespace {

// Serves both as the wait before an unconfirmed cancel or failed check is tried again and, for an
// entry without a submission_status, as the time its order may be missing from the venue's list
// before it is judged.
constexpr double RETRY_SECONDS = 15.0;

// The fallback decides what a missing field means. A due time such as next_review_at or expires_at
// falls back to 0.0 and so counts as already reached, while submitted_at falls back to the current
// time and gives an age of zero.
double number_or(const Json& record, const char* key, double fallback) {
  return loose::finite_or(loose::member(record, key), fallback);
}

double round1(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace

// Takes the journal lock and the state lock one after the other, never nested. It neither clears
// the pending entry nor saves, so callers do both afterwards. Without a lifecycle only the
// ownership records are cleared.
void ExchangeEngine::close_unfilled(const std::string& reason, const Json& broker) {
  CloseDetails details;
  details.broker = broker;
  {
    std::lock_guard journal(journal_mutex_);
    if (lifecycle_) lifecycle_->close(reason, details);
  }
  // An entry that never filled leaves nothing of the trade at the venue to attribute later.
  std::lock_guard guard(state_mutex_);
  extras_.owned_order_ids.clear();
  extras_.own_protection = nullptr;
}

// An empty result means no fill of this entry was recognised, not that the venue holds no
// position: a single position whose protect amount is zero or less is also reported as empty. Two
// or more positions are returned as they are. A failed position read throws to the caller, while a
// failed order read is only logged.
std::vector<Json> ExchangeEngine::own_positions_now() {
  const auto bound = binding();
  if (!bound || !bound->api) return {};
  // The time is taken before the venue is read and set back by a millisecond, so the positions are
  // never dated later than the moment the read began.
  const double at = now() - 0.001;
  std::vector<Json> positions = bound->api->live_positions(bound->symbol);
  if (positions.empty()) return {};
  std::vector<Json> orders;
  bool listed = true;
  try {
    orders = bound->api->live_orders(bound->symbol);
  } catch (const std::exception& error) {
    listed = false;
    logger_->warn("Exchange orders unreadable while judging a fill: {}", error.what());
  }
  // The listed flag lets the refresh tell "no orders" from "orders could not be read", since the
  // vector is empty in both cases.
  _refresh_own(positions, at, orders, listed);
  if (positions.size() == 1 && _own_view(positions.front()).protect <= 0) return {};
  return positions;
}

// Protection comes before the pending entry is cleared. If ensure_protection throws, the entry is
// still in the state and a later step can find the fill again. An empty event name adopts the fill
// without writing an orders record.
void ExchangeEngine::adopt_fill(const std::vector<Json>& positions, const std::string& event, const Json& extra) {
  const auto bound = binding();
  {
    std::lock_guard guard(state_mutex_);
    cached_positions_ = positions;
  }
  if (bound && bound->executor) {
    const pure_ai::TradePlan plan = _pending_plan_from_position(positions);
    _remember_protection(plan.side, plan.stop_price, plan.take_profit_price);
    bound->executor->ensure_protection(plan);
  }
  const double at = now();
  set_state([&](ExchangeState& s) {
    s.pending = nullptr;
    s.position_opened_at = at;
    // Zero lies in the past, so the next analysis is due at once instead of at the time planned
    // for the pending order.
    s.next_analysis_at = 0.0;
  });
  _record_fill();
  if (!event.empty()) {
    Json record{{"event", event}};
    for (const auto& [key, value] : extra.items()) record[key] = value;
    _log("orders", record);
  }
  _save();
}

// The checks run in a fixed order and the first that applies ends the step: price guard, empty
// order list, expiry, AI4 review. Decisions use a snapshot of the state, while writes go through
// set_state and test again that pending is an object, because it may have been cleared in the
// meantime.
void ExchangeEngine::_monitor_pending(const std::vector<Json>& orders, bool allow_ai4) {
  const ExchangeState state = status();
  if (state.pending.is_null()) return;
  const auto bound = binding();
  if (!bound || !bound->api) return;
  // The session limits only the AI4 review. The price guard and the expiry cancel work at any
  // hour, so an order is not left unwatched outside trading hours.
  const bool allow_ai = allow_ai4 && _in_trading_session();
  const Json& pending = state.pending;
  const double at = now();

  const Json& guard = loose::member(pending, "pending_guard");
  if (guard.is_object() && at >= number_or(pending, "next_rule_price_check_at", 0.0)) {
    // The next check is booked before the quote is requested, so a failing quote cannot cause a
    // request on every step. With at = 1000 the next check is due at 1005, and an exception moves
    // it to 1015.
    set_state([&](ExchangeState& s) {
      if (s.pending.is_object()) s.pending["next_rule_price_check_at"] = at + 5.0;
    });
    std::optional<Json> trigger;
    try {
      trigger = pure_ai::pending_guard_trigger(guard, decimal::from_double(bound->api->quote(bound->symbol)));
    } catch (const std::exception& error) {
      set_state([&](ExchangeState& s) {
        if (s.pending.is_object()) s.pending["next_rule_price_check_at"] = at + RETRY_SECONDS;
      });
      logger_->warn("Exchange pending rule-price check skipped: {}", explain_error(error, "交易所挂单结构线监测"));
    }
    if (trigger) {
      // A trigger ends the step even if the cancel retry is not yet due, so neither expiry nor AI4
      // acts on the same order in that step.
      if (at >= number_or(pending, "rule_cancel_retry_at", 0.0)) _cancel_pending_by_rule(*trigger);
      return;
    }
  }

  if (orders.empty()) {
    const std::vector<Json> positions = own_positions_now();
    if (!positions.empty()) {
      adopt_fill(positions, "");
      return;
    }
    // A position of the user's own beside no fill of the entry is the position step's to judge.
    if (!bound->api->live_positions(bound->symbol).empty()) return;
    // A market entry of the confirmation watch keeps its own life while its fill is confirmed.
    const double submitted = number_or(pending, "submitted_at", at);
    const bool market_sync = loose::member(pending, "submission_status").is_string();
    // An entry with a submission_status gets the span it was given: submitted at 1000 and expiring
    // at 1060, it has 60 seconds. Any other entry gets 15 seconds.
    const double life = market_sync ? number_or(pending, "expires_at", submitted) - submitted : RETRY_SECONDS;
    if (at - submitted > life) {
      // "Not placed" only from the venue's word: an entry known by its client id is looked up first.
      const std::string client = loose::text(loose::member(pending, "client_order_id"));
      const std::string side = loose::upper_text(loose::member(loose::member(pending, "plan"), "side"));
      if (client.empty() && _own_entry_unsettled(side)) {
        // The venue has not yet given its word on every entry sent: nothing is concluded meanwhile.
        set_state([&](ExchangeState& s) {
          if (!s.pending.is_object()) return;
          s.mode = "ENTRY_SYNC";
          s.message = "入场订单状态仍无法确认，继续按客户端编号复核，期间不会重复下单";
        });
        _save();
        return;
      }
      if (!client.empty() && bound->executor) {
        const ExchangeEntryLookup lookup = _look_up_entry(client);
        std::string status;
        // The status may stand under any of three keys, and the first one with text wins.
        for (const char* key : {"status", "algoStatus", "state"}) {
          if (status.empty()) status = loose::upper_text(loose::member(lookup.order, key));
        }
        // A Binance stop entry still waiting for its trigger, or firing its child order, is live too.
        const bool live = status == "NEW" || status == "PARTIALLY_FILLED" || status == "LIVE" ||
                          status == "TRIGGERING" || status == "TRIGGERED";
        // Filled under its client id while the venue lists no position yet: the position read may
        // lag the order's, so one more life is waited before the entry counts as over.
        const bool filled = lookup.found() && (status == "FILLED" || status == "FINISHED");
        const bool filled_once = loose::truthy(loose::member(pending, "filled_without_position_seen"));
        // The first sighting of a filled order without a position sets the flag and restarts the
        // clock: at 1000 the entry lives until 1015. If a later lookup after that still says
        // filled and no position has appeared, neither this branch nor the next applies and the
        // entry is closed as unfilled.
        if (filled && !filled_once) {
          set_state([&](ExchangeState& s) {
            if (!s.pending.is_object()) return;
            s.pending["filled_without_position_seen"] = true;
            s.pending["expires_at"] = at + RETRY_SECONDS;
            s.pending["submitted_at"] = at;
            s.mode = "ENTRY_SYNC";
            s.message = "入场订单已在交易所成交，交易所仓位尚未显示，继续复核，成交仓位出现后立即提交保护单，期间不会重复下单";
          });
          _save();
          return;
        }
        // Waiting goes on when the lookup gave no clear answer or the order is live. An absent
        // order, or one found with a final status such as CANCELED, falls through to the close
        // below.
        if (!lookup.absent() && (!lookup.found() || live)) {
          const std::string id = lookup.found() ? exchange_first_order_id(lookup.order) : std::string();
          set_state([&](ExchangeState& s) {
            if (!s.pending.is_object()) return;
            s.pending["expires_at"] = at + RETRY_SECONDS;
            s.pending["submitted_at"] = at;
            // An empty id is not written, so an order id already known is not lost.
            if (!id.empty()) s.pending["order_id"] = id;
            s.mode = "ENTRY_SYNC";
            s.message = lookup.found() ? "入场订单仍在交易所等待成交，成交后立即提交保护单，期间不会重复下单"
                                       : "入场订单状态仍无法确认，继续按客户端编号复核，期间不会重复下单";
          });
          _save();
          return;
        }
      }
      close_unfilled("pending_disappeared_unfilled");
      set_state([](ExchangeState& s) {
        s.pending = nullptr;
        s.next_analysis_at = 0.0;
      });
      _save();
    }
    return;
  }

  // Expiry is tested before the review, so an order whose time is up is cancelled without another
  // AI4 call.
  if (at >= number_or(pending, "expires_at", 0.0)) {
    // The position is read before any cancel is sent, so a fill that is already there gets its
    // protection first.
    std::vector<Json> positions = own_positions_now();
    if (!positions.empty()) {
      const pure_ai::TradePlan plan = _pending_plan_from_position(positions);
      _remember_protection(plan.side, plan.stop_price, plan.take_profit_price);
      bound->executor->ensure_protection(plan);
      set_state([&](ExchangeState& s) {
        s.pending = nullptr;
        s.position_opened_at = at;
        s.next_analysis_at = 0.0;
      });
      _log("orders", Json{{"event", "filled_during_expiry_protection_confirmed"}});
      _save();
      return;
    }
    _cancel_pending_entries();
    positions = own_positions_now();
    const std::vector<Json> remaining = bound->api->live_orders(bound->symbol);
    // The entry can fill after the first position read and before the order read. It is then
    // missing from the order list although nothing was cancelled, and only this second position
    // read, made after the list, reveals it.
    if (positions.empty()) positions = own_positions_now();
    if (!positions.empty()) {
      adopt_fill(positions, "filled_during_expiry_cancel_protection_confirmed");
      return;
    }
    // The pending entry stays, and its expires_at is already past, so a later step comes back to
    // this branch and cancels again. Clearing it here would lose track of an order that may still
    // fill.
    if (!remaining.empty()) {
      set_state([&](ExchangeState& s) {
        s.next_analysis_at = at + RETRY_SECONDS;
        s.message = "挂单到期但撤单尚未确认，15秒后重试";
      });
      _save();
      return;
    }
    close_unfilled("pending_expired_unfilled");
    _log("orders", Json{{"event", "pending_expired_cancel_verified"}});
    set_state([](ExchangeState& s) {
      s.pending = nullptr;
      s.next_analysis_at = 0.0;
      s.mode = "ANALYZING";
      s.message = "挂单到期已确认撤销，立即重新调用AI1/AI2分析";
    });
    _save();
    return;
  }

  // Entries with a submission_status are not sent to AI4; they end through a fill, the guard or
  // their own expiry.
  if (at >= number_or(pending, "next_review_at", 0.0) && !loose::member(pending, "submission_status").is_string()) {
    if (!allow_ai) {
      const double next = epoch_seconds(_next_session_start());
      set_state([&](ExchangeState& s) {
        // Moving the review to the next session start keeps this branch from running, and saving,
        // again on each step until then.
        if (s.pending.is_object()) s.pending["next_review_at"] = next;
        s.next_analysis_at = next;
        s.mode = "SESSION_WAIT";
        s.message = "时间过滤期间不调用AI4，保留规则失效线和到期撤单；交易时段恢复复核";
      });
      _save();
      return;
    }
    _review_pending();
  }
}

// Asks AI4 whether the order can still fill in the time left, then either cancels with the same
// checks as an expiry or books the next review. The background review at the end is not reached
// when a fill was adopted or the cancel is unconfirmed.
void ExchangeEngine::_review_pending() {
  const auto bound = binding();
  const ExchangeState state = status();
  if (!bound || !bound->api || state.pending.is_null()) return;
  const Json& pending = state.pending;
  const ExchangeMarketSnapshot market = bound->api->market(bound->symbol);
  const ExchangeTimeframeProfile profile = detail::_profile(config_, bound->symbol);
  const Json compact = detail::_compact_market(market, profile, clock_);
  const double at = now();
  // For an order submitted at 1000 and expiring at 2800, a review at 1900 reports an age of 15.0
  // and 15.0 minutes remaining. The remaining time is held at zero or above, and missing times
  // give 0.0.
  const Json lifecycle{
      {"age_minutes", round1((at - number_or(pending, "submitted_at", at)) / 60.0)},
      {"remaining_minutes", round1(std::max(0.0, (number_or(pending, "expires_at", at) - at) / 60.0))},
      {"pending_guard", loose::member(pending, "pending_guard")}};
  std::vector<Json> orders = bound->api->orders(bound->symbol);
  Json fallback;
  {
    std::lock_guard guard(state_mutex_);
    fallback = intraday_fallback_;
  }
  const Json input{{"exchange_market", compact},
                   {"timeframe_profile", profile.to_json()},
                   {"original_ai2_plan", loose::member(pending, "plan")},
                   {"pending_lifecycle", lifecycle},
                   {"owned_order_state", _owned_order_state({}, orders)},
                   {"intraday_focus_fallback", fallback}};
  Json review = _ask_ai(EXCHANGE_PENDING_PROMPT(), input, EXCHANGE_PENDING_REVIEW_TIMEOUT_SECONDS, "ai4");
  if (!review.is_object()) review = Json::object();
  // The answer is recorded before it is acted on, so it is kept even if the cancel then throws.
  _record_ai("ai4", review, Json{{"review_type", "pending_reachability"}, {"lifecycle", lifecycle}});
  const std::string reason = loose::text(loose::member(review, "reason"));

  if (pure_ai::pending_ai4_requests_cancel(review)) {
    _cancel_pending_entries();
    std::vector<Json> positions = own_positions_now();
    const std::vector<Json> remaining = bound->api->live_orders(bound->symbol);
    if (positions.empty()) positions = own_positions_now();
    if (!positions.empty()) {
      adopt_fill(positions, "filled_during_ai4_cancel_protection_confirmed", Json{{"review", review}});
      return;
    }
    if (!remaining.empty()) {
      const double retry = now() + RETRY_SECONDS;
      set_state([&](ExchangeState& s) {
        if (s.pending.is_object()) {
          // Expiring the entry now sends later steps into the expiry branch, which repeats the
          // cancel without asking AI4 a second time.
          s.pending["expires_at"] = now();
          s.pending["next_review_at"] = retry;
        }
        s.next_analysis_at = retry;
        s.message = "AI4要求撤单但交易所尚未确认，15秒后重试";
      });
      _save();
      return;
    }
    close_unfilled("pending_canceled_by_ai4", Json{{"review", review}});
    _log("orders", Json{{"event", "pending_canceled_by_ai4_verified"}, {"review", review}});
    set_state([&](ExchangeState& s) {
      s.pending = nullptr;
      s.next_analysis_at = 0.0;
      s.mode = "ANALYZING";
      s.message = "AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：" + reason;
    });
  } else {
    set_state([&](ExchangeState& s) {
      // The next review is at most 900 seconds away and never later than the expiry. With now =
      // 1000 and expiry at 1600 it is set to 1600, when the expiry branch takes over.
      const double next = std::min(number_or(s.pending, "expires_at", at + 900.0), now() + 900.0);
      if (s.pending.is_object()) s.pending["next_review_at"] = next;
      s.next_analysis_at = next;
      s.message = "AI4认为剩余时间仍可能成交，继续挂单：" + reason;
    });
  }
  _save();
  _review_async(compact);
}

// The entry is closed only after the cancel returned, two position reads found no fill and the
// order list came back empty. An exception or an order still listed keeps the entry and books a
// retry.
void ExchangeEngine::_cancel_pending_by_rule(const Json& trigger) {
  const auto bound = binding();
  if (!bound || !bound->api) return;
  std::vector<Json> remaining;
  try {
    _cancel_pending_entries();
    std::vector<Json> positions = own_positions_now();
    if (!positions.empty()) {
      adopt_fill(positions, "filled_during_rule_cancel_protection_confirmed", Json{{"trigger", trigger}});
      return;
    }
    remaining = bound->api->live_orders(bound->symbol);
    // Read again after the order list, because an order that filled between the two reads has left
    // the list and would otherwise pass for cancelled.
    positions = own_positions_now();
    if (!positions.empty()) {
      adopt_fill(positions, "filled_during_rule_cancel_second_check", Json{{"trigger", trigger}});
      return;
    }
  } catch (const std::exception& error) {
    const double retry = now() + RETRY_SECONDS;
    const std::string message =
        "AI2结构失效线已触发，但交易所撤单未确认，15秒后重试：" + explain_exchange_error(error, "交易所规则撤单");
    set_state([&](ExchangeState& s) {
      if (s.pending.is_object()) {
        // _monitor_pending compares this time before it calls here again, which spaces out the
        // cancels while the price stays beyond the boundary.
        s.pending["rule_cancel_retry_at"] = retry;
        s.pending["next_review_at"] = retry;
      }
      s.next_analysis_at = retry;
      s.message = message;
    });
    _save();
    return;
  }
  if (!remaining.empty()) {
    const double retry = now() + RETRY_SECONDS;
    set_state([&](ExchangeState& s) {
      if (s.pending.is_object()) {
        s.pending["rule_cancel_retry_at"] = retry;
        s.pending["next_review_at"] = retry;
      }
      s.next_analysis_at = retry;
      s.message = "AI2结构失效线已触发，但交易所仍报告挂单，15秒后重试";
    });
    _save();
    return;
  }
  close_unfilled("pending_canceled_by_rule_guard", Json{{"trigger", trigger}});
  _log("orders", Json{{"event", "pending_canceled_by_rule_guard_verified"}, {"trigger", trigger}});
  const std::string message = "价格" + loose::text(loose::member(trigger, "boundary")) + "触发AI2结构失效线" +
                              loose::text(loose::member(trigger, "threshold")) + "，挂单已撤销并立即重新分析：" +
                              loose::text(loose::member(trigger, "reason"));
  set_state([&](ExchangeState& s) {
    if (s.last_plan.is_object()) {
      // The pending record is cleared just below, so the outcome and its trigger are noted on the
      // last plan, where they remain readable in the state.
      s.last_plan["_pending_outcome"] = "canceled_by_rule_guard";
      s.last_plan["_pending_rule_trigger"] = trigger;
    }
    s.pending = nullptr;
    s.next_analysis_at = 0.0;
    s.mode = "ANALYZING";
    s.message = message;
  });
  _save();
}

}  // namespace brightloom
