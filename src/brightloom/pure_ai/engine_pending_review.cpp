// The unfilled-order guard's pass: the life, the take-profit/stop/2R and band checks, the AI4
// reachability review, and the verified cancels.

#include <algorithm>
#include <cmath>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/prompts.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom::pure_ai {

using namespace pending_detail;

namespace {

// Runs one guard pass over the stored unfilled order and cancels it when its life, a price line or
// an AI4 answer calls for that. After reconciliation the checks go from expiry to the protection
// lines, the guard band and last the AI4 request. The pass edits a local copy of the record and
// writes it back under the generation read after reconciliation. The three cancels send the same
// command, take a reported position as a fill, and clear the record only after a second snapshot
// shows neither position nor order; otherwise they set a time to try again.
Json quote_of(const BrokerMarketSnapshot& market) { return Json{{"bid", market.bid()}, {"ask", market.ask()}}; }

// Throws when either side is unreadable; in the guard-band check the caller's catch turns that
// into a skipped check.
Decimal mid_of(const BrokerMarketSnapshot& market) {
  const auto bid = decimal::from_json(Json(market.bid()));
  const auto ask = decimal::from_json(Json(market.ask()));
  if (!bid || !ask) throw ValueError("MT5报价无效");
  return (*bid + *ask) / 2;
}

Json chunks_of(const std::vector<KnowledgeChunk>& chunks) {
  Json out = Json::array();
  for (const auto& chunk : chunks) out.push_back(chunk.to_json());
  return out;
}

}  // namespace

void PureAIEngine::_monitor_pending(const AccountState& account, const Json& /*pure*/, bool allow_ai,
                                    const std::string& origin) {
  Json pending = status().pending;
  if (!pending.is_object()) return;
  auto reconciled = _reconcile_pending_broker(account, pending, origin);
  // Empty means the reconciliation has already dealt with a fill, an end or a wait, so nothing
  // here may touch the order.
  if (!reconciled) return;
  const AccountState fresh = reconciled->first;
  const Json owned = reconciled->second;
  const std::uint64_t generation = pending_generation();
  // Gates only the AI4 request; expiry and the price lines are still checked outside the session.
  const bool ai_allowed = allow_ai && _in_trading_session();
  double at = now();
  // Captures pending by reference and stores it as it is at the call, so members have to be set
  // before.
  const auto store_and = [&](const std::function<void(PureAIState&)>& change) {
    set_pending_state(generation, pending, change);
  };
  store_and([&](PureAIState& s) {
    s.mode = "ENTRY_PENDING";
    s.next_analysis_at = number_or_zero(loose::member(pending, "next_review_at"));
  });

  // Comes before the next_review_at test, so a review time in the future cannot delay an expiry.
  if (_pending_expired(pending, at)) {
    _cancel_expired_pending(fresh, pending, origin);
    return;
  }

  // Any one sign of a hybrid order turns the 2R line off. The guard is then not recomputed, but
  // one already in the record is still checked below.
  const bool two_r = origin != "hybrid" && !loose::truthy(loose::member(pending, "hybrid")) && !hybrid_;
  if (two_r) pending["pending_guard"] = detail::_stop_pending_guard(pending);
  const double retry_at = number_or_zero(loose::member(pending, "rule_cancel_retry_at"));

  if (at >= number_or_zero(loose::member(pending, "next_protection_check_at"))) {
    // Stored before the quote is read, so a failing quote also waits for the next check time
    // instead of being asked for on every pass.
    pending["next_protection_check_at"] = at + PENDING_CHECK_SECONDS;
    store_pending(generation, pending);
    Json trigger = nullptr;
    try {
      const BrokerMarketSnapshot market = _execution_market(0.0, PENDING_QUOTE_MAX_AGE_SECONDS);
      trigger = _pending_protection_trigger(pending, quote_of(market), two_r);
    } catch (const std::exception& error) {
      // trigger stays null after a failed quote, and the pass goes on to the other checks.
      logger_->warn("Pending TP/SL invalidation check skipped: {}", explain_error(error, "挂单失效价监测"));
    }
    if (!trigger.is_null()) {
      // An unconfirmed rule cancel waits out its retry delay before anything is sent again.
      if (at >= retry_at) _cancel_pending_by_rule(fresh, pending, trigger, origin);
      // Returns during the retry wait too: this pass must not go on to ask AI4 about an order
      // whose line was reached.
      return;
    }
  }

  const Json guard = loose::member(pending, "pending_guard");
  if (guard.is_object() && at >= number_or_zero(loose::member(pending, "next_rule_price_check_at"))) {
    pending["next_rule_price_check_at"] = at + PENDING_CHECK_SECONDS;
    store_pending(generation, pending);
    std::optional<PendingGuardTrigger> trigger;
    try {
      const BrokerMarketSnapshot market = _execution_market(0.1, PENDING_QUOTE_MAX_AGE_SECONDS);
      // The band is tested against the mid price, the protection lines above against bid or ask.
      trigger = pending_guard_trigger(guard, mid_of(market));
    } catch (const std::exception& error) {
      logger_->warn("Pending rule-price check skipped: {}", explain_error(error, "挂单结构线监测"));
    }
    if (trigger) {
      if (at >= retry_at) _cancel_pending_by_rule(fresh, pending, *trigger, origin);
      return;
    }
  }

  if (at < number_or_zero(loose::member(pending, "next_review_at"))) {
    store_pending(generation, pending);
    return;
  }
  if (!ai_allowed) {
    const double next_start = epoch_seconds(_next_session_start());
    // Later passes stop at the test above until the session opens, while expiry and price lines
    // keep running ahead of it.
    pending["next_review_at"] = next_start;
    store_and([&](PureAIState& s) {
      s.next_analysis_at = next_start;
      s.mode = "SESSION_WAIT";
      s.message = "时间过滤期间不调用AI4，保留规则失效线和到期撤单；交易时段恢复复核";
    });
    _save();
    return;
  }

  // AI4: can the order still fill in its remaining time?
  const BrokerMarketSnapshot market = _execution_market();
  const Json context = detail::_context(market, clock_);
  const Json profile = _profile();
  const double current = (market.bid() + market.ask()) / 2.0;
  Json plan = loose::member(pending, "plan");
  if (!plan.is_object()) plan = status().last_plan;
  if (!plan.is_object()) plan = Json::object();
  // NaN marks an absent entry_price, so trigger_price is tried next and 0.0 stands in only when
  // both are missing.
  double entry = loose::finite_or(loose::member(plan, "entry_price"), std::nan(""));
  if (!std::isfinite(entry)) entry = loose::finite_or(loose::member(plan, "trigger_price"), 0.0);
  const double submitted = number_or_zero(loose::member(pending, "submitted_at"));
  const double expires = number_or_zero(loose::member(pending, "expires_at"));
  // With submission at 1000, now 1750 and expiry 1900 this gives an age of 12.5 and 2.5 minutes
  // left; past the expiry the remainder is held at 0.
  const Json review_input{{"age_minutes", loose::round_half_even((at - submitted) / 60.0, 1)},
                          {"remaining_minutes", loose::round_half_even(std::max(0.0, expires - at) / 60.0, 1)},
                          {"current_price", current},
                          {"entry_price", entry},
                          {"distance_to_entry_usd", loose::round_half_even(std::fabs(current - entry), 4)},
                          {"pending_guard", loose::member(pending, "pending_guard")}};
  Json fallback;
  {
    std::lock_guard lock(state_mutex_);
    fallback = _intraday_fallback;
  }
  std::string knowledge;
  Json content{{"market", detail::_decision_context(context, profile)},
               {"original_ai2_plan", plan},
               {"pending_lifecycle", review_input},
               {"owned_order_state", Json{{"positions", owned_count(owned, "positions")},
                                          {"orders", owned_count(owned, "orders")}}},
               {"timeframe_profile", profile},
               {"intraday_focus_fallback", fallback},
               {"relevant_shared_knowledge",
                chunks_of(preferences_->retrieve("ai4", "pending order reachability setup invalidation", 2, 1800))}};
  const std::string ticket_before = loose::text(loose::member(owned, "order_ticket"));
  const std::int64_t positions_before = owned_count(owned, "positions");
  Json answer = ai_->request(AI4_PENDING_PROMPT, content, PENDING_AI4_TIMEOUT_SECONDS, "ai4");
  if (_answer_dropped_after_stop("pending-order AI4")) return;
  if (is_skipped_request(answer)) {
    // A skipped request is no verdict, so the order stays. The next review counts from now(),
    // since at was taken before the request.
    pending["next_review_at"] = now() + PENDING_REVIEW_SECONDS;
    store_and([&](PureAIState& s) { s.next_analysis_at = pending["next_review_at"].get<double>(); });
    _save();
    return;
  }

  // The answer may be old by now: only the same order at the broker may act on it.
  auto again = _reconcile_pending_broker(fresh, pending, origin);
  if (!again) return;
  const AccountState latest = again->first;
  const Json latest_owned = again->second;
  // The request took time, so the expiry test and the times below count from a new reading.
  at = now();
  if (loose::text(loose::member(latest_owned, "order_ticket")) != ticket_before ||
      owned_count(latest_owned, "positions") != positions_before) {
    // With ticket 77 before and 78 now, the answer belongs to another order and is dropped; a
    // review time of at makes a new review due on the next pass.
    pending["next_review_at"] = at;
    store_and([&](PureAIState& s) {
      s.next_analysis_at = 0.0;
      s.message = "MT5订单状态已变化，已丢弃旧挂单AI4结论并重新复核";
    });
    _save();
    return;
  }
  // An order that ran out during the request is cancelled as expired, whatever the answer says.
  if (_pending_expired(pending, at)) {
    _cancel_expired_pending(latest, pending, origin);
    return;
  }
  if (!answer.is_object()) answer = Json::object();
  answer["_decision_role"] = "AI4";
  answer["_decision_time"] = beijing_iso_text(clock_.now());
  answer["_timeframe_profile"] = loose::member(profile, "key");
  store_and([&](PureAIState& s) {
    s.last_ai["ai4"] = answer;
    s.last_ai_times["ai4"] = at;
  });
  _log("ai4", Json{{"review_type", "pending_reachability"}, {"input", review_input}, {"output", answer}});

  const std::string reason = loose::text(loose::member(answer, "reason"));
  if (pending_ai4_requests_cancel(answer)) {
    const BridgeAck ack = _command_for_origin("pure_ai_cancel", latest, origin);
    const Json ack_owned = _ack_state_for_origin(ack, origin);
    if (!ack.success()) {
      // Sets the life to end now. With at 1000, a pass at 1015 finds the order expired and retries
      // through _cancel_expired_pending without a second AI4 request.
      pending["expires_at"] = at;
      pending["next_review_at"] = at + 15.0;
      store_and([&](PureAIState& s) {
        s.next_analysis_at = at + 15.0;
        s.message = "AI4要求撤单但执行失败，15秒后重试：" + _ack_error(ack);
      });
      _save();
      return;
    }
    const auto filled_meanwhile = [&] {
      // The record is kept: the next reconciliation sees the position, clears the record and calls
      // _record_fill.
      pending["next_review_at"] = at + 1.0;
      store_and([&](PureAIState& s) {
        s.next_analysis_at = at + 1.0;
        s.message = "AI4撤单时订单已成交，将立即转入持仓保护与AI4持仓管理";
      });
      _save();
    };
    // Until a fresh snapshot shows the order gone, the next pass cancels it as expired.
    const auto still_standing = [&](const std::string& message) {
      pending["expires_at"] = at;
      pending["next_review_at"] = at + 15.0;
      store_and([&](PureAIState& s) {
        s.next_analysis_at = at + 15.0;
        s.message = message;
      });
      _save();
    };
    if (owned_count(ack_owned, "positions") > 0) {
      filled_meanwhile();
      return;
    }
    if (owned_count(ack_owned, "orders") > 0) {
      still_standing("AI4要求撤单但MT5仍报告挂单，15秒后重试");
      return;
    }
    // The acknowledgement never proves the order gone: a fresh snapshot decides.
    Json verified;
    try {
      // Compared with latest, the account the command was sent for, so a snapshot of another
      // account or session throws and counts as still standing.
      const AccountState verify = bridge_->read_fresh_state();
      verified = trusted_owned(latest, verify, _state_for_origin(verify, origin));
    } catch (const std::exception& error) {
      still_standing("AI4要求撤单但执行失败，15秒后重试：" + explain_error(error, "AI4撤单复核"));
      return;
    }
    if (owned_count(verified, "positions") > 0) {
      filled_meanwhile();
      return;
    }
    if (owned_count(verified, "orders") > 0) {
      still_standing("AI4要求撤单但MT5仍报告挂单，15秒后重试");
      return;
    }
    {
      // The block frees journal_mutex_ before the calls below take state_mutex_, so the two are
      // not held together here.
      std::lock_guard journal(journal_mutex_);
      CloseDetails details;
      details.broker = Json{{"review", answer}};
      lifecycle_->close("pending_canceled_by_ai4", details);
    }
    _remember_pending(pending, review_input, answer, "canceled_by_ai4");
    store_and([&](PureAIState& s) {
      s.pending = nullptr;
      s.mode = "ANALYZING";
      s.next_analysis_at = 0.0;
      s.message = "AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：" + reason;
    });
  } else {
    const double interval = origin == "hybrid" ? HYBRID_PENDING_REVIEW_SECONDS : PENDING_REVIEW_SECONDS;
    const double expiry = loose::finite_or(loose::member(pending, "expires_at"), at + interval);
    // Wakes no later than the expiry: with at 1750, an interval of 300 and expiry 1900, the next
    // review is 1900 and not 2050.
    const double next = std::min(expiry, at + interval);
    pending["next_review_at"] = next;
    store_and([&](PureAIState& s) {
      s.mode = "ENTRY_PENDING";
      s.message = "AI4认为剩余时间仍可能成交，继续挂单：" + reason;
      s.next_analysis_at = next;
    });
  }
  _save();
  _review_async();
}

// ---- Cancel as expired -------------------------------------------------------------------------------

void PureAIEngine::_cancel_expired_pending(const AccountState& account, Json& pending, const std::string& origin) {
  const std::uint64_t generation = pending_generation();
  const double at = now();
  const double retry = at + EXPIRED_CANCEL_RETRY_SECONDS;
  // Keeps the record and leaves its deadlines alone, so _pending_expired stays true and the next
  // pass comes back here.
  const auto wait = [&](const std::string& mode, const std::string& message, double next) {
    pending["next_review_at"] = next;
    set_pending_state(generation, pending, [&](PureAIState& s) {
      s.mode = mode;
      s.message = message;
      s.next_analysis_at = next;
    });
    _save();
  };
  BridgeAck ack;
  try {
    ack = _command_for_origin("pure_ai_cancel", account, origin);
  } catch (const std::exception& error) {
    wait("ENTRY_PENDING", "挂单已到期，撤单请求暂未送达，2秒后重试：" + explain_error(error, "到期撤单"), retry);
    return;
  }
  // ack.success() is not tested: a refused cancel shows up as an order in the snapshot below and
  // is retried, and an order already gone is still closed.
  if (owned_count(_ack_state_for_origin(ack, origin), "positions") > 0) {
    wait("POSITION_OPEN", "挂单到期撤单时订单已成交，立即转入持仓保护与AI4管理", at + 1.0);
    return;
  }
  // The acknowledgement never proves the order gone: a fresh snapshot decides.
  AccountState verify;
  Json owned;
  try {
    verify = bridge_->read_fresh_state();
    owned = trusted_owned(account, verify, _state_for_origin(verify, origin));
  } catch (const std::exception& error) {
    wait("ENTRY_PENDING", "挂单已到期，已发送撤单但等待MT5确认，2秒后重试：" + explain_error(error, "到期撤单复核"),
         retry);
    return;
  }
  if (owned_count(owned, "positions") > 0) {
    // Does not record the fill; the next reconciliation does that from its own snapshot.
    wait("POSITION_OPEN", "挂单到期复核时订单已成交，立即转入持仓保护与AI4管理", at + 1.0);
    return;
  }
  if (owned_count(owned, "orders") > 0) {
    wait("ENTRY_PENDING", "挂单已到期但MT5仍有该策略挂单，2秒后重试撤单", retry);
    return;
  }
  // From here both counts are 0 in a snapshot of the same account. History, journal and state are
  // updated one after the other, each step taking its lock separately.
  _remember_pending(pending, Json::object(), Json{{"reason", "AI2设定的挂单等待时长结束"}, {"ack", ack.record()}},
                    "expired_canceled");
  {
    std::lock_guard journal(journal_mutex_);
    CloseDetails details;
    details.broker = Json{{"ack", ack.record()}};
    lifecycle_->close("pending_expired_unfilled", details);
  }
  // If the record was replaced meanwhile, the closure does not run and the newer order stays in
  // place.
  set_pending_state(generation, pending, [&](PureAIState& s) {
    s.pending = nullptr;
    s.price_alert = nullptr;
    s.mode = "ANALYZING";
    s.next_analysis_at = 0.0;
    s.message = "挂单到期已确认撤销，立即重新调用AI1/AI2分析";
  });
  _log("orders", Json{{"event", "pending_expired_canceled_verified"}, {"ack", ack.record()}, {"strategy_origin", origin}});
  _save();
}

// ---- Cancel by rule ------------------------------------------------------------------------------------

void PureAIEngine::_cancel_pending_by_rule(const AccountState& account, Json& pending, const Json& trigger,
                                           const std::string& origin) {
  const std::uint64_t generation = pending_generation();
  const double at = now();
  // Two times are set: rule_cancel_retry_at holds back another rule cancel, next_review_at holds
  // back AI4. Neither delays the expiry check, which runs earlier in the pass.
  const auto retry = [&](const std::string& message) {
    const double next = at + RULE_CANCEL_RETRY_SECONDS;
    pending["rule_cancel_retry_at"] = next;
    pending["next_review_at"] = next;
    set_pending_state(generation, pending, [&](PureAIState& s) {
      s.next_analysis_at = next;
      s.message = message;
    });
    _save();
  };
  BridgeAck ack;
  try {
    ack = _command_for_origin("pure_ai_cancel", account, origin);
  } catch (const std::exception& error) {
    retry("AI2结构失效线已触发，但撤单请求失败，15秒后重试：" + explain_error(error, "MT5规则撤单"));
    return;
  }
  const Json ack_owned = _ack_state_for_origin(ack, origin);
  // A fill hands over to the position: the next reconciliation records it.
  const auto filled_meanwhile = [&] {
    pending["next_review_at"] = at + 1.0;
    set_pending_state(generation, pending, [&](PureAIState& s) {
      s.next_analysis_at = at + 1.0;
      s.message = "结构失效线触发撤单时订单已成交，将立即转入持仓保护与AI4管理";
    });
    _save();
  };
  // Tested before ack.success(), because a cancel can fail for the very reason that the order has
  // filled; retrying would then be pointless.
  if (owned_count(ack_owned, "positions") > 0) {
    filled_meanwhile();
    return;
  }
  // A success that still lists an order is treated like a failure.
  if (!ack.success() || owned_count(ack_owned, "orders") > 0) {
    retry("AI2结构失效线已触发，但撤单尚未确认，15秒后重试：" + _ack_error(ack));
    return;
  }
  Json verified;
  try {
    const AccountState verify = bridge_->read_fresh_state();
    verified = trusted_owned(account, verify, _state_for_origin(verify, origin));
  } catch (const std::exception& error) {
    retry("结构失效线已触发，但撤单结果尚未完成二次确认，15秒后重试：" + explain_error(error, "MT5撤单复核"));
    return;
  }
  if (owned_count(verified, "positions") > 0) {
    filled_meanwhile();
    return;
  }
  if (owned_count(verified, "orders") > 0) {
    retry("结构失效线已触发，但二次复核仍检测到挂单，15秒后重试");
    return;
  }
  const std::string reason = loose::text(loose::member(trigger, "reason"));
  // Takes the place the AI4 answer has in _remember_pending; the confidence is a fixed 100, not a
  // measured value.
  const Json final_review{{"action", "CANCEL_PENDING"}, {"confidence", 100}, {"reason", reason}, {"rule_trigger", trigger}};
  _remember_pending(pending, Json{{"pending_guard", loose::member(pending, "pending_guard")}}, final_review,
                    "canceled_by_rule_guard");
  {
    std::lock_guard journal(journal_mutex_);
    CloseDetails details;
    details.broker = Json{{"trigger", trigger}};
    lifecycle_->close("pending_canceled_by_rule_guard", details);
  }
  _log("orders", Json{{"event", "pending_canceled_by_rule_guard"}, {"trigger", trigger}, {"ack", ack.record()}});
  // The trigger comes from either price check, so both kinds have to offer boundary, threshold and
  // reason.
  const std::string message = "价格" + loose::text(loose::member(trigger, "boundary")) + "触发AI2结构失效线" +
                              loose::text(loose::member(trigger, "threshold")) + "，挂单已撤销并立即重新分析：" + reason;
  set_pending_state(generation, pending, [&](PureAIState& s) {
    s.pending = nullptr;
    s.mode = "ANALYZING";
    s.next_analysis_at = 0.0;
    s.message = message;
  });
  _save();
}

}  // namespace brightloom::pure_ai
