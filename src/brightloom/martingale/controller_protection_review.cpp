// The AI4 protection review of one filled side, on its own worker: the market, a fresh snapshot and
// AI4 are read outside the controller lock; every write-back takes the lock and first checks that
// the plan is still the generation the review started on. AI4 only narrows risk here: a verdict
// passes local gates before it can close the side, shorten its take-profit or tighten its stop,
// and the deterministic tail-risk and breakout rules can close or tighten on their own.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/market/market_features.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_analysis.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"
#include "brightloom/martingale/martingale_ai_pending.h"
#include "brightloom/trading/trade_lifecycle_tail_risk.h"

namespace brightloom::martingale {
namespace {

std::string prefix_of(std::string_view side) { return side == "SHORT" ? "short" : "long"; }

// A JSON copy has no identity: the side's submission stamp tells whether it is the same side plan.
bool same_side_record(const Json& live, const Json& copy) {
  return loose::member(live, "submitted_at") == loose::member(copy, "submitted_at") &&
         loose::member(live, "execution_plan_id") == loose::member(copy, "execution_plan_id");
}

// A confirmation flag: boolean true, or a text or number reading "1", "yes", "true", "是" or "已确认".
bool strictly_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string() && !value.is_number()) return false;
  const std::string text = loose::lower(loose::trim(loose::text(value)));
  return text == "1" || text == "yes" || text == "true" || text == "是" || text == "已确认";
}

bool exactly_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

std::size_t evidence_items(const Json& answer) {
  const Json* evidence = loose::find_member(answer, "supporting_evidence");
  if (!evidence || evidence->is_null()) evidence = &loose::member(answer, "evidence");
  if (evidence->is_string()) return loose::trim(evidence->get<std::string>()).empty() ? 0 : 1;
  if (!evidence->is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(evidence->begin(), evidence->end(), [](const Json& item) {
    return !item.is_null() && !loose::trim(loose::text(item)).empty();
  }));
}

}  // namespace

void Controller::_run_martingale_stop_review(const std::string& session, double created_at, const std::string& side,
                                             Json context, double rule_candidate, const std::string& lock_key) {
  struct Release {
    Controller& self;
    const std::string& side;
    const std::string& key;
    ~Release() {
      {
        Section section(self);
        self._martingale_stop_ai4_busy.erase(side);
      }
      self._release_ai4_lock(key);
    }
  } release{*this, side, lock_key};

  const bool is_long = side == "LONG";
  const std::string p = prefix_of(side);
  const std::string symbol = trading_symbol();
  auto enabled = [&] {
    return config_.get(keys::martingale_ai_trailing_stop_enabled) && config_.get(keys::ai4_enabled);
  };
  try {
    if (!_in_trading_session()) return;
    const auto market = bridge_->read_trade_market(symbol, 2.0);
    if (!market) return;
    Json summary = Json::object();
    try {
      summary = summarize_market(*market, *clock_);
    } catch (const Error&) {
      summary = Json::object();
    }
    const Json& shock = loose::member(summary, "micro_shock");
    context["micro_shock"] = shock.is_object() ? shock : Json{{"available", false}, {"reason", "M1冲击摘要暂不可用"}};
    const std::string pressure = loose::text(loose::member(loose::member(summary, "short_term_pressure"), "state"));
    context["short_term_pressure"] = pressure;
    context["delta_breakout_risk"] =
        is_hybrid() ? ai4_adverse_delta_breakout_risk(side, summary)
                    : Json{{"available", false}, {"high_risk", false}, {"reason", "非混合模式不启用该混合保护摘要"}};

    Json side_plan = Json::object();
    {
      Section section(*this);
      if (!_same_plan_generation(state_.martingale_plan, created_at) || !enabled()) return;
      if (const Json* sp = plan_side(state_.martingale_plan, side)) side_plan = *sp;
    }
    const AccountState fresh = bridge_->read_fresh_state();
    const Json view = _martingale_status(fresh);
    if (!fresh.online || fresh.bridge_session != session ||
        loose::integer_or(loose::member(view, p + "_positions"), 0) <= 0 || !_in_trading_session())
      return;

    Json answer = ai_->review_martingale_position_protection(*market, context);
    if (stop_requested()) {
      logger_->info("AI4 protection review answer after the engine's stop dropped side={}; nothing acted on", side);
      return;
    }
    if (!answer.is_object()) {
      logger_->info("AI4 martingale structural review returned no structured result side={}", side);
      answer = Json::object();
    }
    std::string action = loose::upper_text(loose::member(answer, "action"));
    double confidence = loose::finite_or(loose::member(answer, "confidence"), 0.0);
    if (confidence >= 0.0 && confidence <= 1.0) confidence *= 100.0;
    const double profit = loose::finite_or(loose::member(view, p + "_profit"), 0.0);
    const double bid = loose::finite_or(loose::member(view, "bid"), 0.0);
    const double ask = loose::finite_or(loose::member(view, "ask"), 0.0);
    const double current = is_long ? bid : ask;
    const std::int64_t positions = loose::integer_or(loose::member(view, p + "_positions"), 0);
    {
      Section section(*this);
      if (!_same_plan_generation(state_.martingale_plan, created_at)) return;
      Json detail = Json::object();
      for (const char* key :
           {"confidence", "tp_reachability", "stop_hit_probability", "protective_urgency", "risk_stage", "reason"})
        if (const Json* value = loose::find_member(answer, key)) detail[key] = *value;
      _martingale_plan_event(state_.martingale_plan, "ai4_review", action.empty() ? "HOLD_STOP" : action, side, detail);
    }

    const Json& delta_risk = context["delta_breakout_risk"];
    TailRiskContext rules;
    rules.position_age_seconds = loose::member(context, "position_age_seconds");
    rules.floating_profit = profit;
    rules.pressure_state = pressure;
    rules.micro_shock = context["micro_shock"];
    rules.delta_breakout_risk = delta_risk;
    std::optional<Json> tail = ai4_tail_risk_escalation(answer, rules);
    const double age = loose::finite_or(loose::member(context, "position_age_seconds"), 0.0);
    double hard_stop = 0.0;
    for (const char* key : {"active_total_stop", "remote_stop", "stop_loss"})
      if (hard_stop <= 0) hard_stop = _martingale_stop_number(loose::member(side_plan, key));

    if (is_hybrid()) {
      rules.breakout_exclusion = loose::member(context, "breakout_exclusion");
      if (const std::optional<Json> response = hybrid_adverse_breakout_response(answer, rules)) {
        const std::string phase = loose::upper_text(loose::member(*response, "phase"));
        {
          Section section(*this);
          if (_same_plan_generation(state_.martingale_plan, created_at)) {
            if (Json* sp = mutable_plan_side(state_.martingale_plan, side)) {
              Json record = *response;
              record["updated_at"] = utc_iso_text(clock_->now());
              (*sp)["deterministic_breakout_protection"] = record;
            }
            _martingale_plan_event(state_.martingale_plan, "deterministic_breakout_protection", phase, side, *response);
          }
        }
        if (phase == "REDUCE") {
          const SymbolRules symbol_rules = market->symbol_rules();
          double tick = symbol_rules.tick_size > 0 ? symbol_rules.tick_size
                        : symbol_rules.point > 0   ? symbol_rules.point
                                                   : _martingale_stop_number(loose::member(side_plan, "tick_size"));
          const double point = symbol_rules.point > 0 ? symbol_rules.point : tick;
          const double minimum =
              std::max(std::max(symbol_rules.stops_level_points, symbol_rules.freeze_level_points) * point, 2.0 * tick);
          const double candidate = hybrid_adverse_protective_stop(side, hard_stop, summary, tick, minimum, bid, ask);
          bool synced = false;
          if (candidate > 0 && bridge_->supports(BridgeCapability::kSyncStopLoss)) {
            throw_if_stopping();
            const BridgeAck ack = bridge_->sync_martingale_stop_loss(
                session, stop_loss_command(_martingale_management_request(side), symbol, candidate));
            synced = _bridge_ack_success(ack);
            Section section(*this);
            if (_same_plan_generation(state_.martingale_plan, created_at)) {
              _martingale_plan_event(state_.martingale_plan, "bridge_ack", "tighten_stop", side,
                                     Json{{"stop_loss", candidate},
                                          {"ack", ack.record()},
                                          {"source", "deterministic_breakout_protection"}});
              if (synced) {
                if (Json* sp = mutable_plan_side(state_.martingale_plan, side)) {
                  (*sp)["last_deterministic_protection_stop"] = candidate;
                  _record_martingale_active_stop(side, *sp, candidate, &view);
                }
              }
            }
            if (!synced)
              logger_->info("Hybrid breakout protection stop sync deferred side={}: {}", side,
                            _bridge_ack_detail(ack.record()));
          } else {
            logger_->info(
                "Hybrid breakout protection did not produce a broker-legal nearer stop side={}; continuing AI4 review",
                side);
          }
          if (synced) return;
          if (profit < 0 && age >= 300.0) {
            Json escalation = *response;
            escalation["reason"] = "hybrid_persistent_adverse_pressure_no_legal_tight_stop";
            escalation["cancel_pending_before_exit"] = true;
            tail = escalation;
          }
        } else if (phase == "EXIT") {
          Json escalation = *response;
          escalation["reason"] = "deterministic_hybrid_adverse_breakout_exit";
          tail = escalation;
        }
      }
    }

    if (tail) {
      action = "MARKET_CLOSE";
      Section section(*this);
      if (_same_plan_generation(state_.martingale_plan, created_at))
        _martingale_plan_event(state_.martingale_plan, "deterministic_override", "MARKET_CLOSE", side, *tail);
    }

    const bool adverse = strictly_true(loose::member(answer, "adverse_acceptance_confirmed")) ||
                         loose::truthy(loose::member(delta_risk, "high_risk"));
    Json reach_value = loose::member(answer, "tp_reachability");
    if (reach_value.is_null()) reach_value = loose::member(answer, "target_reach_probability");
    const double reachability = _normalize_probability(reach_value.is_null() ? Json(100) : reach_value);
    const bool structure_broken = exactly_false(loose::member(answer, "structure_still_valid"));

    bool close = false;
    if (tail) {
      close = true;
    } else if (action == "CLOSE_INVALIDATED") {
      const bool invalidated = structure_broken || strictly_true(loose::member(answer, "hard_invalidation_confirmed"));
      close = profit < 0 && invalidated && confidence >= 82 && reachability <= 45 &&
              (evidence_items(answer) >= 2 || adverse || structure_broken);
    } else if (action == "TAKE_PROFIT") {
      close = profit > 0 && confidence >= 80 && reachability <= 35;
    }

    if (close) {
      std::string reason = loose::text(loose::member(tail ? *tail : answer, "reason"));
      if (reason.empty()) reason = loose::text(loose::member(answer, "reason"));
      if (reason.empty()) reason = action;
      std::string request_id;
      {
        Section section(*this);
        Json& plan = state_.martingale_plan;
        if (!_same_plan_generation(plan, created_at) || loose::truthy(loose::member(plan, "exit_requested")) ||
            !enabled())
          return;
        if (!mutable_plan_side(plan, side)) return;
        request_id =
            _martingale_plan_event(plan, "bridge_request", "close", side, Json{{"symbol", symbol}, {"reason", reason}});
        Json& sp = *mutable_plan_side(plan, side);
        sp["close_state"] = "REQUESTED";
        sp["close_requested_at"] = utc_iso_text(clock_->now());
      }
      MartingaleSideRequest request = _martingale_management_request(side);
      request.symbol = symbol;
      throw_if_stopping();
      const BridgeAck ack = bridge_->close_martingale_side(session, request);
      const bool success = _bridge_ack_success(ack);
      {
        Section section(*this);
        Json& plan = state_.martingale_plan;
        if (_same_plan_generation(plan, created_at)) {
          _martingale_plan_event(plan, "bridge_ack", "close", side,
                                 Json{{"request_id", request_id}, {"ack", ack.record()}});
          if (Json* sp = mutable_plan_side(plan, side)) {
            (*sp)["close_state"] = success ? "ACKNOWLEDGED" : "REQUESTED";
            (*sp)["close_acknowledged_at"] = success ? Json(utc_iso_text(clock_->now())) : Json(nullptr);
            (*sp)["close_retry_at"] = success ? Json(now_seconds() + 5.0) : Json(nullptr);
          }
        }
      }
      if (success)
        logger_->info(
            "Martingale AI4 requested risk exit for {} side action={} confidence={:.1f} reachability={:.1f}; waiting "
            "for MT5 confirmation",
            side, action, confidence, reachability);
      return;
    }

    if (action == "MOVE_TAKE_PROFIT") {
      double proposal = _martingale_stop_number(loose::member(answer, "new_take_profit_price"));
      // The AI's price goes out on the side's tick grid, or not at all.
      const double tp_tick = _martingale_stop_number(loose::member(side_plan, "tick_size"));
      if (proposal > 0 && tp_tick > 0) proposal = round_to_tick(proposal, tp_tick);
      const Json& targets = loose::member(side_plan, "target_prices_by_filled_count");
      double baseline = 0.0;
      if (targets.is_array() && !targets.empty())
        baseline = _martingale_stop_number(targets[static_cast<std::size_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(positions, 1), static_cast<std::int64_t>(targets.size())) -
            1)]);
      const bool between =
          is_long ? current < proposal && proposal < baseline : baseline < proposal && proposal < current;
      const bool loss = profit < 0;
      const bool accepted = proposal > 0 && between && confidence >= (loss ? 80.0 : 70.0) &&
                            (!loss || (adverse && (structure_broken || reachability <= 45)));
      if (!accepted) {
        logger_->info("Martingale AI4 TP reduction rejected side={} confidence={:.1f}", side, confidence);
        return;
      }
      double price = proposal;
      {
        // A continuation add that may be live caps the shortened target too.
        Section section(*this);
        const Json* live = _same_plan_generation(state_.martingale_plan, created_at)
                               ? plan_side(state_.martingale_plan, side)
                               : nullptr;
        price = continuation_target(side, live && same_side_record(*live, side_plan) ? *live : side_plan, proposal);
      }
      const MartingaleSideRequest management = _martingale_management_request(side);
      MartingaleTakeProfitSync command;
      command.symbol = symbol;
      command.side = side;
      command.take_profit = price;
      command.strategy_origin = management.strategy_origin;
      command.dry_run = management.dry_run;
      std::string detail = "bridge does not sync take-profits";
      bool success = false;
      if (bridge_->supports(BridgeCapability::kSyncTakeProfit)) {
        throw_if_stopping();
        const BridgeAck ack = bridge_->sync_martingale_take_profit(session, command);
        success = _bridge_ack_success(ack);
        detail = _bridge_ack_detail(ack.record());
      }
      if (success) {
        Section section(*this);
        Json* sp = _same_plan_generation(state_.martingale_plan, created_at)
                       ? mutable_plan_side(state_.martingale_plan, side)
                       : nullptr;
        if (sp && same_side_record(*sp, side_plan)) {
          (*sp)["ai4_take_profit_override"] =
              Json{{"price", price},
                   {"filled_count", positions},
                   {"updated_at", now_seconds()},
                   {"reason", loose::text_or(loose::member(answer, "reason"), "AI4风险收缩")}};
          (*sp)["last_synced_tp"] = price;
          logger_->info("Martingale AI4 reduced {} TP to {} profit={:.2f}", side, loose::number_text(price), profit);
          return;
        }
        detail = "plan changed while AI4 was reviewing";
      }
      logger_->info("Martingale AI4 TP reduction deferred side={}: {}", side, detail);
      return;
    }

    if (action == "MOVE_STOP") {
      const double proposal = _martingale_stop_number(loose::member(answer, "new_stop_price"));
      const bool loss = profit < 0;
      const bool hybrid_pressure = is_hybrid() && loose::truthy(loose::member(delta_risk, "high_risk")) && age >= 300.0;
      const bool gate =
          confidence >= 55 && (!loss || (adverse && (confidence >= 80 || (hybrid_pressure && confidence >= 65))));
      auto between = [&](double stop) {
        return is_long ? hard_stop < stop && stop < current : current < stop && stop < hard_stop;
      };
      if (!gate || !(current > 0) || !between(proposal)) return;
      double stop = proposal;
      if (rule_candidate > 0 && between(rule_candidate))
        stop = is_long ? std::min(stop, rule_candidate) : std::max(stop, rule_candidate);
      // On the grid, away from the market like every ladder stop; off the grid the broker refuses it.
      const double tick = _martingale_stop_number(loose::member(side_plan, "tick_size"));
      if (tick > 0) stop = is_long ? floor_to_tick(stop, tick) : ceil_to_tick(stop, tick);
      if (!between(stop)) return;
      if (!config_.get(keys::martingale_ai_trailing_stop_enabled)) return;
      throw_if_stopping();
      const BridgeAck ack = bridge_->sync_martingale_stop_loss(
          session, stop_loss_command(_martingale_management_request(side), symbol, stop));
      if (!_bridge_ack_success(ack)) return;
      Section section(*this);
      Json* sp = _same_plan_generation(state_.martingale_plan, created_at)
                     ? mutable_plan_side(state_.martingale_plan, side)
                     : nullptr;
      if (!sp || !same_side_record(*sp, side_plan)) return;
      _record_martingale_active_stop(side, *sp, stop, &view);
      logger_->info("Martingale {} AI4 structural stop suggestion applied: {}", side, loose::number_text(stop));
    }
  } catch (const std::exception& error) {
    logger_->warn("AI4 martingale structural stop review deferred side={}: {}", side, error.what());
  }
}

}  // namespace brightloom::martingale
