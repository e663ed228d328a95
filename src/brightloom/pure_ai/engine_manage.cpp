// AI4 management of the open, protected position: the review input, the validated answer with its
// tail-risk override, the stop, target or close it leads to, and the next review time.

#include <algorithm>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/market/market_features.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/prompts.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/trading/trade_lifecycle_tail_risk.h"

namespace brightloom::pure_ai {
namespace {

// A fixed query, so the knowledge given to AI4 does not depend on the current market.
constexpr std::string_view kAi4KnowledgeQuery =
    "position management structural invalidation target stop reversal profit protection";
// The refusal text is appended, so the log and the displayed reason tell what was wrong.
constexpr std::string_view kUnsafeAnswerReason = "AI4返回的管理动作未通过安全校验，保持原保护并尽快复核：";

// A price that does not parse becomes 0; for the stop, the code below reads 0 as "no stop at the
// broker".
Decimal decimal_or_zero(const Json& value) { return decimal::from_json(value).value_or(Decimal(0)); }

// Gives later lookups an object to read even if the field is absent or of another type.
Json object_or_empty(const Json& value) { return value.is_object() ? value : Json::object(); }

// What the loop may carry out of an AI4 answer: a refused or unreadable one keeps the protection
// and asks for a review in two minutes.
Json validated_answer(const Json& answer, const std::string& side, const Decimal& entry, const Decimal& mark,
                      const Decimal& stop, const Decimal& take) {
  std::string error;
  try {
    // A valid answer leaves here; the code after the handlers builds the fallback and runs only
    // after a refusal. Other exception types pass through to the loop.
    return validate_ai4(answer, side, entry, mark, stop, take);
  } catch (const ValueError& refused) {  // PlanValidationError and unreadable numbers
    error = refused.what();
  } catch (const KeyError& missing) {
    error = missing.what();
  } catch (const TypeError& wrong) {
    error = wrong.what();
  }
  // The other fields of the answer survive for the log. A refused MOVE_STOP keeps its
  // new_stop_price, but with the action set to HOLD that price is not sent.
  Json hold = object_or_empty(answer);
  hold["action"] = "HOLD";
  hold["confidence"] = 0;
  hold["next_review_minutes"] = 2;
  hold["reason"] = std::string(kUnsafeAnswerReason) + error;
  return hold;
}

}  // namespace

// The cap in minutes by timeframe profile, compared without regard to case or outer spaces;
// unknown profiles get 30. It affects only hybrid positions, because the trader mode sets its
// interval to one minute afterwards.
std::int64_t PureAIEngine::ai4_review_cap_minutes() const {
  const std::string profile =
      loose::lower(loose::trim(loose::text(Json(config_->get(keys::pure_ai_timeframe_profile)))));
  if (profile == "scalp") return 15;
  if (profile == "swing") return 60;
  if (profile == "position") return 120;
  return 30;
}

// Runs one AI4 review: gathers the input, asks, validates, lets the tail-risk rule replace a HOLD,
// journals the result, carries it out and sets the next review. A close returns early and leaves
// the scheduling aside; a refused protection change throws, so the loop's error wait sets the time
// instead.
void PureAIEngine::_manage_position(const AccountState& account, const Json& pure, const std::string& strategy_origin) {
  const BrokerMarketSnapshot market = _execution_market();
  const Json context = detail::_context(market, clock_);
  const Json profile = _profile();
  const std::string profile_key = loose::text(loose::member(profile, "key"));
  const MarketFeatureSnapshot features = summarize_market(market, clock_);
  const Json micro_shock = object_or_empty(loose::member(features, "micro_shock"));
  const Json pressure = object_or_empty(loose::member(features, "short_term_pressure"));
  const Json flow = detail::_compact_delta(_safe_delta(detail::_market_for_delta(market, profile)), profile);

  const std::string side = loose::upper_text(loose::member(pure, "side"));
  const Decimal entry = decimal_or_zero(loose::member(pure, "entry_price"));
  const Decimal mark = decimal_or_zero(loose::member(pure, "current_price"));
  const Decimal stop = decimal_or_zero(loose::member(pure, "stop_loss"));
  const Decimal take = decimal_or_zero(loose::member(pure, "take_profit"));
  // Computed once, so the AI and the later review cap see the same progress.
  const TargetProgress progress = position_target_progress(side, entry, mark, take, stop);

  std::optional<TradeLifecycleRecord> lifecycle;
  {
    std::lock_guard journal(journal_mutex_);
    // A copy is taken under the lock, which is released long before the slow AI request.
    lifecycle = lifecycle_->active();
  }
  Json fallback;
  {
    std::lock_guard guard(state_mutex_);
    fallback = _intraday_fallback;
  }
  // The state from before the request: the plan and opening time used below belong to the position
  // the AI was asked about.
  const PureAIState before = status();
  std::string symbol = market.symbol();
  if (loose::trim(symbol).empty()) symbol = config_->get(keys::trading_symbol);
  Json knowledge = Json::array();
  for (const KnowledgeChunk& chunk : preferences_->retrieve("ai4", kAi4KnowledgeQuery, 2, 2000)) {
    knowledge.push_back(chunk.to_json());
  }

  // This object is both sent to the AI and logged with the answer, so the log shows what the
  // decision was based on.
  Json input = Json::object();
  input["mt5_market"] = context;
  input["timeframe_profile"] = profile;
  input["external_time_aligned_order_flow"] = flow;
  input["intraday_focus_fallback"] = fallback;
  input["position"] = pure;
  input["position_target_progress"] = progress;
  input["micro_shock"] = micro_shock;
  input["short_term_pressure"] = pressure;
  input["original_ai2_plan"] = before.last_plan;
  input["active_trade_lifecycle"] = lifecycle ? *lifecycle : Json(nullptr);
  input["assistant_preferences"] = _preferences();
  input["imported_ai_experience"] = load_effective_experience(data_root(), "mt5", symbol, profile_key, "ai4");
  input["relevant_shared_knowledge"] = knowledge;

  const Json reply = ai_->request(AI4_PROMPT, input, AI4_TIMEOUT_SECONDS, "ai4");
  if (_answer_dropped_after_stop("AI4")) return;  // the broker-side protection stands
  // A skipped request is not a HOLD from the AI, so it is neither journaled nor stored as the last
  // answer.
  if (is_skipped_request(reply)) {
    // No answer to act on: the broker-side protection stands and the next review comes soon.
    const double at = now() + 60.0;
    const std::string reason = loose::text(loose::member(reply, "reason"));
    set_state([&](PureAIState& s) {
      s.mode = "POSITION_OPEN";
      s.next_analysis_at = at;
      s.message = "当前AI设置未发出AI4请求，保持原保护，1分钟后复核：" + reason;
    });
    _save();
    return;
  }

  // Checked against the prices the AI was given; the broker's newer stop is considered only when a
  // move is carried out.
  Json answer = validated_answer(reply, side, entry, mark, stop, take);
  const std::string answered_action = loose::upper_text(loose::member(answer, "action"));
  // Upper case and a default make the exact comparisons below reliable: "hold" and an empty action
  // both become HOLD.
  answer["action"] = answered_action.empty() ? "HOLD" : answered_action;
  answer["_decision_role"] = "AI4";
  answer["_decision_time"] = beijing_iso_text(clock_.now());
  answer["_timeframe_profile"] = profile_key;

  const double at_answer = now();
  double opened_at = at_answer;
  // The opening time comes from the state, else from the journal's fill time, else from now. The
  // last gives an age of 0, so an unknown opening time does not look like an old position.
  if (before.position_opened_at) {
    opened_at = *before.position_opened_at;
  } else if (lifecycle && loose::truthy(loose::member(*lifecycle, "filled_timestamp"))) {
    opened_at = loose::finite_or((*lifecycle)["filled_timestamp"], at_answer);
  }
  TailRiskContext risk;
  // Clamped because a broker time ahead of the local clock would give a negative age: opened at
  // 1005 and judged at 1000 counts as 0, not -5.
  risk.position_age_seconds = std::max(0.0, at_answer - opened_at);
  risk.floating_profit = loose::finite_or(loose::member(pure, "floating_profit"), 0.0);
  risk.pressure_state = loose::text(loose::member(pressure, "state"));
  risk.micro_shock = micro_shock;
  // The override may replace only a HOLD; a move or close chosen by the AI stands. Its fields
  // overwrite those of the same name, and the mark shows that a rule decided.
  if (const auto escalation = ai4_tail_risk_escalation(answer, risk); escalation && answer["action"] == "HOLD") {
    for (const auto& [key, value] : escalation->items()) answer[key] = value;
    answer["deterministic_override"] = true;
  }

  {
    std::lock_guard journal(journal_mutex_);
    // Journaled after the override, so the record holds the action that will be carried out.
    lifecycle_->ai4_action_observed(answer);
  }
  const std::string answered_at = beijing_iso_text(clock_.now());
  set_state([&](PureAIState& s) {
    s.last_ai["ai4"] = answer;
    s.last_ai_times["ai4"] = answered_at;
  });
  _log("ai4", Json{{"input", input}, {"output", answer}});

  // Read again, because the override may have replaced the action and its reason.
  const std::string action = loose::upper_text(loose::member(answer, "action"));
  const std::string reason = loose::text(loose::member(answer, "reason"));
  if (action == "MARKET_CLOSE") {
    // Entries are cancelled before the close, or one could fill afterwards and open a new
    // position.
    if (loose::truthy(loose::member(answer, "cancel_pending_before_exit")) &&
        loose::integer_or(loose::member(pure, "orders"), 0) > 0) {
      std::string request_id;
      {
        std::lock_guard journal(journal_mutex_);
        // The request is recorded before the command goes out, and its id ties the later
        // acknowledgement to it, even one built from a timeout.
        request_id = lifecycle_->bridge_request("cancel_pending",
                                                Json{{"strategy_origin", strategy_origin}, {"reason", reason}});
      }
      BridgeAck ack;
      try {
        ack = _command_for_origin("pure_ai_cancel", account, strategy_origin);
      } catch (const TimeoutError& unanswered) {
        // An unanswered cancel is a failed one: it must not hold the close back.
        ack = BridgeAck(Json{{"success", false}, {"error", unanswered.what()}});
      }
      {
        std::lock_guard journal(journal_mutex_);
        lifecycle_->bridge_ack("cancel_pending", ack.record(), request_id);
      }
      // The close still goes out: leftover entries are the lesser risk.
      if (!ack.success()) {
        _log("orders", Json{{"event", "ai4_pending_cancel_failed_before_exit"},
                            {"ack", ack.record()},
                            {"strategy_origin", strategy_origin}});
      }
    }
    // Returns without setting a review time here, since there should be no position left to
    // review.
    safe_close(false, reason.empty() ? std::string("ai4_market_close") : reason, strategy_origin);
    return;
  }

  if (action == "MOVE_STOP" || action == "MOVE_TAKE_PROFIT") {
    // Starts from the prices read before the AI call; they stay in force if the fresh snapshot is
    // offline, of another account or shows no position.
    Decimal broker_stop = stop;
    Decimal broker_take = take;
    // The AI call took time: a monitor may have tightened the stop at the broker meanwhile. That
    // stop is what the move is judged against, and what a target move keeps.
    const AccountState fresh = bridge_->read_fresh_state();
    if (fresh.online && fresh.login == account.login && fresh.server == account.server) {
      const Json now_view = strategy_origin == "hybrid" ? _hybrid_pure_state(fresh) : _pure_state(fresh);
      if (loose::integer_or(loose::member(now_view, "positions"), 0) > 0) {
        broker_stop = decimal_or_zero(loose::member(now_view, "stop_loss"));
        broker_take = decimal_or_zero(loose::member(now_view, "take_profit"));
      }
    }
    // One command carries both prices, so the side that is not being moved must repeat the
    // broker's current value, or the change would overwrite it.
    const Decimal new_stop =
        action == "MOVE_STOP" ? decimal_or_zero(loose::member(answer, "new_stop_price")) : broker_stop;
    const Decimal new_take =
        action == "MOVE_TAKE_PROFIT" ? decimal_or_zero(loose::member(answer, "new_take_profit_price")) : broker_take;
    // Example for a LONG: with the broker's stop at 2310, a requested 2305 is looser and is
    // skipped; for a short the comparison is reversed. A broker stop of 0 means there is none, so
    // any new stop is accepted.
    const bool looser = broker_stop > 0 && (side == "LONG" ? new_stop < broker_stop : new_stop > broker_stop);
    // A skipped move is not an error: it is logged, and the next review is scheduled as usual.
    if (action == "MOVE_STOP" && looser) {
      _log("orders", Json{{"event", "ai4_stop_move_skipped"},
                          {"reason", "broker_stop_already_tighter"},
                          {"strategy_origin", strategy_origin},
                          {"requested_stop", loose::member(answer, "new_stop_price")},
                          {"broker_stop", decimal::to_double(broker_stop)}});
    } else {
      const double stop_loss = decimal::to_double(new_stop);
      const double take_profit = decimal::to_double(new_take);
      const std::string command =
          loose::integer_or(loose::member(pure, "positions"), 0) > 1 ? "pure_ai_modify_all" : "pure_ai_modify";
      std::string request_id;
      {
        std::lock_guard journal(journal_mutex_);
        request_id = lifecycle_->bridge_request("modify_protection", Json{{"action", action},
                                                                          {"strategy_origin", strategy_origin},
                                                                          {"stop_loss", stop_loss},
                                                                          {"take_profit", take_profit}});
      }
      // The lock is not held during the command; the journal is locked again only for the
      // acknowledgement.
      const BridgeAck ack =
          _command_for_origin(command, account, strategy_origin,
                              Json{{"ticket", loose::integer_or(loose::member(pure, "position_ticket"), 0)},
                                   {"symbol", config_->get(keys::trading_symbol)},
                                   {"stop_loss", stop_loss},
                                   {"take_profit", take_profit}});
      {
        std::lock_guard journal(journal_mutex_);
        lifecycle_->bridge_ack("modify_protection", ack.record(), request_id);
      }
      // Thrown after the acknowledgement is journaled, so the refusal is on record before the
      // error ends the pass.
      if (!ack.success()) throw RuntimeError(_ack_error(ack));
    }
  }

  Json requested = loose::member(answer, "next_review_minutes");
  // A missing, unreadable or zero interval becomes 5 minutes before the cap is applied.
  if (loose::integer_or(requested, 0) == 0) requested = 5;
  std::int64_t minutes = cap_position_review_minutes(requested, progress, ai4_review_cap_minutes());
  // The trader mode looks at its position every minute, whatever the AI asked.
  if (strategy_origin != "hybrid") minutes = 1;
  // The displayed reason falls back from the AI's scheduling reason to its action reason, then to
  // a fixed text, so the message does not end empty.
  std::string schedule_reason = loose::trim(loose::text(loose::member(answer, "next_review_reason")));
  if (schedule_reason.empty()) schedule_reason = loose::trim(reason);
  if (schedule_reason.empty()) schedule_reason = "根据当前持仓结构安排";
  // Counted from now, not from the start of the review: at 1000 with one minute the next review is
  // due at 1060, however long the AI took.
  const double at = now() + static_cast<double>(minutes) * 60.0;
  const std::string message =
      "AI4 " + action + "；约" + std::to_string(minutes) + "分钟后复核。调度原因：" + schedule_reason;
  set_state([&](PureAIState& s) {
    s.next_analysis_at = at;
    s.mode = "POSITION_OPEN";
    s.message = message;
  });
  _save();
}

}  // namespace brightloom::pure_ai
