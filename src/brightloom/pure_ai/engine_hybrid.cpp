// The hybrid executor's submission: one bounded trader plan from the hybrid engine, re-priced on
// the executor's own live quote, checked by the trader's price, sizing and risk rules and the
// hybrid strategy rules, then one protected place command under a lifecycle record.

#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/market/market_structure.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom::pure_ai {

using pending_detail::missing_price;
using pending_detail::owned_count;

namespace {

constexpr std::string_view kHybridOff = "混合模式已关闭，未提交混合交易员计划";

Decimal quote_of(const Json& context, const char* key) {
  const auto value = decimal::from_json(loose::member(context, key));
  // Throws instead of returning 0, since a zero quote would halve the mid price and distort
  // everything derived from it.
  if (!value) throw KeyError(std::string("行情缺少") + key);
  return *value;
}

std::string price_text(const std::optional<Decimal>& value) { return value ? decimal::format(*value) : std::string(); }

Json first_present(const Json& request, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = loose::member(request, key);
    // An explicit null counts as absent and the search goes on, while 0, false or an empty text is
    // present and ends it.
    if (!value.is_null()) return value;
  }
  return nullptr;
}

// The life of an unfilled hybrid order in minutes: 1..10, 10 when missing or unreadable.
std::int64_t request_minutes(const Json& request) {
  // 45 becomes 10, and 0 or -3 becomes 1.
  return std::clamp<std::int64_t>(loose::integer_or(loose::member(request, "expires_minutes"), 10), 1, 10);
}

// Missing: the whole volume; present but empty, zero or not a number: none.
Decimal size_factor(const Json& request) {
  if (!request.contains("size_factor")) return 1;
  const Json& value = request["size_factor"];
  // Booleans are settled before the number conversion: true keeps the whole volume and false
  // leaves none.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  const auto factor = decimal::from_json(value);
  if (!factor || !std::isfinite(decimal::to_double(*factor))) return 0;
  // The factor can reduce the volume but not raise it: 1.8 becomes 1 and -0.5 becomes 0, which the
  // caller refuses.
  return std::clamp(*factor, Decimal(0), Decimal(1));
}

Decimal positive_rule(const Json& rules, const char* key) {
  const auto value = decimal::from_json(loose::member(rules, key));
  // 0 stands for no usable rule, and the callers test for it to move on to their next fallback.
  return value && *value > 0 ? *value : Decimal(0);
}

// The defaults describe an ordinary plan: one entry, nothing already open, and the lifetime taken
// from the request.
struct StrategyRules {
  bool allow_existing = false;
  int maximum_entries = 1;
  std::optional<std::int64_t> hedge_minutes;
};

// Checks the extra conditions of the two special kinds and throws when one fails. Another kind, or
// none, gets the defaults.
StrategyRules strategy_rules(const Json& request, const TradePlan& plan, const Json& owned) {
  StrategyRules out;
  const std::string kind = loose::upper(loose::trim(loose::text(loose::member(request, "strategy_kind"))));
  const std::int64_t positions = std::max<std::int64_t>(0, owned_count(owned, "positions"));
  const std::int64_t orders = std::max<std::int64_t>(0, owned_count(owned, "orders"));
  if (kind == "HEDGE_STOP") {
    // The default here is 0, not the 10 used for ordinary orders, so a hedge plan without a
    // lifetime fails the 5-minute minimum. The value is not clamped either: 12 is refused and not
    // cut to 10.
    const std::int64_t minutes = loose::integer_or(loose::member(request, "expires_minutes"), 0);
    if (plan.entry_type != "STOP_MARKET" || !loose::truthy(loose::member(request, "hedge_stop")) || minutes < 5 ||
        minutes > 10) {
      throw RuntimeError("突破保险单必须是带完整保护的5至10分钟STOP计划");
    }
    if (positions > 0 || orders > 0) throw RuntimeError("已有混合交易员订单时不重复提交突破保险单");
    out.hedge_minutes = minutes;
  } else if (kind == "ANTI_MARTINGALE") {
    // The comparison is with the boolean true itself, so the text "true" or the number 1 does not
    // authorize an add-on.
    if (plan.entry_type != "STOP_MARKET" || loose::member(request, "anti_martingale_add_on_authorized") != Json(true)) {
      throw RuntimeError("反马丁只能提交已授权的顺势STOP加仓");
    }
    // Exactly one position and no order must stand, which also prevents a second add-on while the
    // first is waiting.
    if (positions != 1 || orders != 0) throw RuntimeError("反马丁仅允许在一笔已成交的混合交易员仓位上加仓一次");
    if (loose::upper_text(loose::member(owned, "side")) != plan.side) throw RuntimeError("反马丁方向必须与MT5已确认的混合持仓一致");
    const Json& profit_value = loose::member(owned, "floating_profit");
    const Json& stop_value = loose::member(owned, "stop_loss");
    // NaN marks a missing or unreadable value, so it gets its own message and is not confused with
    // a real zero or a loss.
    const double profit = loose::finite_or(profit_value, NAN);
    const double existing = loose::finite_or(stop_value, NAN);
    if (std::isnan(profit) || std::isnan(existing)) throw RuntimeError("反马丁缺少可验证的MT5浮盈或保护价格");
    if (!(profit > 0) || !(existing > 0)) throw RuntimeError("反马丁只允许对MT5确认的顺势浮盈仓位加仓");
    const double stop = decimal::to_double(*plan.stop_price);
    // With a LONG position stopped at 1990, an add-on stop of 1985 is refused, while 1990 and 1995
    // pass. For SHORT the direction is reversed.
    if (plan.side == "LONG" ? stop < existing : stop > existing) {
      throw RuntimeError("反马丁加仓不得放宽已有混合仓位止损");
    }
    out.allow_existing = true;
    // Two entries allow for the open position plus this one layer.
    out.maximum_entries = 2;
  }
  return out;
}

// The band stored with an unfilled order: the request's own, its missing edges filled from the
// quote, the entry and the volatility of the first market read.
struct PendingBand {
  Json band = nullptr;
  Json path = nullptr;
};

PendingBand pending_band(const Json& request, const Json& context, const Json& first_rules, const Decimal& mid,
                         const Decimal& entry) {
  PendingBand out;
  // A complete band object in the request is taken as it is, including its reasons. Otherwise the
  // band is put together from single fields, where the first name listed wins.
  if (const Json& given = loose::member(request, "pending_invalidation"); given.is_object()) {
    out.band = given;
  } else {
    out.band = Json{{"cancel_if_below", first_present(request, {"invalidation_below", "cancel_if_below"})},
                    {"cancel_if_above", first_present(request, {"invalidation_above", "cancel_if_above"})},
                    {"lower_reason", loose::text_or(loose::member(request, "lower_invalidation_reason"),
                                                    "混合交易员计划下方失效")},
                    {"upper_reason", loose::text_or(loose::member(request, "upper_invalidation_reason"),
                                                    "混合交易员计划上方失效")}};
  }
  out.path = first_present(request, {"pending_expected_path", "expected_path"});
  try {
    const Decimal bid = quote_of(context, "bid");
    const Decimal ask = quote_of(context, "ask");
    const Json& features = loose::member(context, "timeframe_features");
    Decimal atr = 0;
    // The larger of the two ATR values is used. If neither can be read, atr stays 0 and the other
    // terms below set the distance.
    for (const char* frame : {"m5", "m1"}) {
      if (auto value = decimal::from_json(loose::member(loose::member(features, frame), "atr14")); value && *value > atr) {
        atr = *value;
      }
    }
    // The tick falls back from tick_size to point and then to 0.01, so the distance below does not
    // become zero for want of a rule.
    Decimal tick = positive_rule(first_rules, "tick_size");
    if (tick == 0) tick = positive_rule(first_rules, "point");
    if (tick == 0) tick = Decimal("0.01");
    tick = std::max(tick, Decimal("0.00000001"));
    const Decimal spread = ask > bid ? Decimal(ask - bid) : Decimal(bid - ask);
    const Decimal magnitude = mid < 0 ? Decimal(-mid) : mid;
    // The widest term wins. With an ATR of 2, a spread of 0.3, a tick of 0.01 and a mid of 2000,
    // the terms are 3, 0.3, 0.2 and 0.002, so the distance is 3.
    const Decimal distance = std::max({Decimal(atr * Decimal("1.5")), spread, Decimal(tick * 20),
                                       Decimal(magnitude * Decimal("0.000001"))});
    if (mid > 0 && distance > 0) {
      // The edges are measured from the outer one of mid and entry, so the band encloses both.
      // With mid 2000, entry 1995 and distance 3 it runs from 1992 to 2003. An edge that the
      // request already gave is kept.
      if (!decimal::from_json(loose::member(out.band, "cancel_if_below"))) {
        out.band["cancel_if_below"] = decimal::format(std::min(mid, entry) - distance);
      }
      if (!decimal::from_json(loose::member(out.band, "cancel_if_above"))) {
        out.band["cancel_if_above"] = decimal::format(std::max(mid, entry) + distance);
      }
      // Set inside this block, so after a failed quote the path stays null unless the request gave
      // one, and the caller then builds no guard.
      if (out.path.is_null()) out.path = "价格沿原计划等待成交；离开当前入场与结构保护带时本轮失效";
    }
  } catch (const ValueError&) {
    // unreadable quote: the band stays as the request gave it
  } catch (const KeyError&) {
  }
  return out;
}

}  // namespace

// Takes a plan through account checks, pricing, strategy rules, sizing and risk before it opens a
// record and sends the order. A refusal at any of these steps throws. market is merely tested for
// being an object: the prices come from the executor's own quote. On success the JSON holds the
// ack, the resulting mode and the plan as stored.
Json PureAIEngine::execute_hybrid_plan(const HybridTraderRequest& raw_plan, const Json& market,
                                       const AccountState& account) {
  Config& config = *config_;
  if (!hybrid_plans_allowed_) throw RuntimeError(std::string(kHybridOff));
  if (stop_source_.stop_requested()) throw RuntimeError("混合模式交易员执行器已停止，未提交新计划");
  if (config.get(keys::analysis_only)) throw RuntimeError("混合模式执行器处于只看分析状态");
  if (!raw_plan.is_object() || !market.is_object()) throw ValueError("混合模式交易员计划不可用");
  // A blank session is refused here because the comparison with the fresh account below would have
  // nothing to go by.
  if (!account.online || loose::trim(account.bridge_session).empty()) {
    throw RuntimeError("混合模式执行前桥接账户不可用");
  }
  AccountState broker;
  try {
    // The listed failures become one RuntimeError that keeps the cause, so an unreadable account
    // stops the plan before anything is recorded.
    broker = bridge_->read_fresh_state();
  } catch (const OSError& error) {
    throw RuntimeError(std::string("混合模式执行前无法确认MT5最新仓位：") + error.what());
  } catch (const ValueError& error) {
    throw RuntimeError(std::string("混合模式执行前无法确认MT5最新仓位：") + error.what());
  } catch (const TypeError& error) {
    throw RuntimeError(std::string("混合模式执行前无法确认MT5最新仓位：") + error.what());
  } catch (const KeyError& error) {
    throw RuntimeError(std::string("混合模式执行前无法确认MT5最新仓位：") + error.what());
  } catch (const Json::exception& error) {
    throw RuntimeError(std::string("混合模式执行前无法确认MT5最新仓位：") + error.what());
  }
  // A different session means that the caller's account snapshot no longer describes the
  // connection the order would go to.
  if (!broker.online || broker.bridge_session != account.bridge_session) {
    throw RuntimeError("混合模式执行前MT5账户状态已变化，请等待同步后重试");
  }
  _activate_scope(account);
  // This snapshot is the baseline for later steps: the strategy rules, the fill test and the
  // judgement after a timeout compare against it.
  const Json owned_before = _hybrid_pure_state(broker);
  // A hybrid position the broker shows unprotected must be put right before anything is added.
  if (owned_count(owned_before, "positions") > 0 &&
      (missing_price(loose::member(owned_before, "stop_loss")) || missing_price(loose::member(owned_before, "take_profit")))) {
    throw RuntimeError("混合模式持仓缺少止损或止盈，暂不提交新的混合交易员计划");
  }

  // The executor's own live quote decides the prices.
  BrokerMarketSnapshot live = _execution_market(0.0);
  Json context = detail::_context(live, clock_);
  Decimal mid = (quote_of(context, "bid") + quote_of(context, "ask")) / 2;
  const Json profile = _profile();
  TradePlan plan = parse_trade_plan(raw_plan, mid);
  if (!plan.is_trade()) throw PlanValidationError("混合模式交易员计划没有可执行方向");
  // A MARKET entry fills at the far side of the book (a buy at the ask, a sell at the bid): it is
  // priced and sized there, so its stop distance and loss budget hold at the fill.
  if (plan.entry_type == "MARKET") {
    plan = parse_trade_plan(raw_plan, plan.side == "LONG" ? quote_of(context, "ask") : quote_of(context, "bid"));
    if (!plan.is_trade()) throw PlanValidationError("混合模式交易员计划没有可执行方向");
  }
  const Json first_rules = detail::_symbol_rules(live);
  // rules may be replaced by those of a later quote, while first_rules stays as read for the
  // pending band.
  Json rules = first_rules;
  const std::string provider = loose::lower(
      loose::text_or(loose::member(raw_plan, "_provider"), loose::text_or(loose::member(raw_plan, "provider"), "")));
  const bool qorv = provider == "qorv";
  if (price_layer(plan, LayerQuote{config, context, rules, qorv})) {
    logger_->info("Adjusted hybrid LIMIT entry away from live quote: {}", loose::dump_compact(plan.to_json()));
  }
  if (plan.entry_type == "LIMIT") {
    // A limit price depends on its distance from the quote, so a second quote is taken. The plan
    // is parsed again from raw_plan and not from the adjusted one, so the two adjustments do not
    // add up.
    live = _execution_market(0.0);
    Json final_context = detail::_context(live, clock_);
    const Decimal final_mid = (quote_of(final_context, "bid") + quote_of(final_context, "ask")) / 2;
    TradePlan repriced = parse_trade_plan(raw_plan, final_mid);
    if (!repriced.is_trade()) throw PlanValidationError("最新报价下限价计划已失去有效方向");
    // Rules from the second quote are used if it carries any; otherwise the first ones remain in
    // force.
    if (const Json own = loose::member(live.fields(), "symbol_rules"); own.is_object() && !own.empty()) {
      rules = detail::_symbol_rules(live);
    }
    if (price_layer(repriced, LayerQuote{config, final_context, rules, qorv})) {
      logger_->info("Repriced hybrid LIMIT against final broker quote: {}", loose::dump_compact(repriced.to_json()));
    }
    // Plan, context and mid are replaced together, so the checks and the record below rest on one
    // quote.
    plan = repriced;
    context = final_context;
    mid = final_mid;
  }
  detail::_validate_plan_rules(config, plan, submission_gates(config, qorv));
  const Decimal bid = quote_of(context, "bid");
  const Decimal ask = quote_of(context, "ask");
  detail::_validate_prices(config, plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price,
                           *plan.take_profit_price, bid, ask, rules, context, qorv);
  // Follows the price checks because the add-on rule reads the plan's stop price.
  const StrategyRules strategy = strategy_rules(raw_plan, plan, owned_before);

  const double submitted_at = now();
  const std::int64_t minutes = strategy.hedge_minutes ? *strategy.hedge_minutes : request_minutes(raw_plan);
  // Cut to whole seconds: 1000.7 plus 10 minutes gives 1600. A MARKET order has no waiting time
  // and so no broker expiry.
  const Json broker_expiry = plan.entry_type != "MARKET"
                                 ? Json(static_cast<std::int64_t>(submitted_at + static_cast<double>(minutes) * 60.0))
                                 : Json(nullptr);

  Decimal volume = detail::_volume(config, InstanceKind::kHybridExecutor, plan, broker, rules);
  const Decimal factor = size_factor(raw_plan);
  if (!(factor > 0)) throw RuntimeError("混合模式确定性执行校验未批准有效下单手数");
  if (factor < 1) {
    Decimal step = positive_rule(rules, "volume_step");
    if (step == 0) step = positive_rule(rules, "volume_min");
    if (step == 0) step = Decimal("0.01");
    Decimal minimum = positive_rule(rules, "volume_min");
    if (minimum == 0) minimum = step;
    // Rounding goes down to the volume step: 0.37 at factor 0.5 is 0.185 and becomes 0.18. A
    // result under the minimum is lifted to it, so 0.01 at 0.5 stays 0.01. The risk check below
    // therefore uses the final volume.
    volume = std::max(minimum, Decimal(decimal::floor_to_step(volume * factor, step)));
  }
  // A stop order is expected to fill at its trigger, so the loss is measured from there when a
  // trigger exists.
  const Decimal risk_entry = plan.entry_type == "STOP_MARKET" && plan.trigger_price ? *plan.trigger_price : *plan.entry_price;
  // A returned warning is logged and the order goes on; a limit that must stop the order has to
  // throw.
  if (const std::string warning = detail::_validate_account_risk(config, InstanceKind::kHybridExecutor, risk_entry,
                                                                 *plan.stop_price, volume, broker, rules);
      !warning.empty()) {
    logger_->warn("{}", warning);
  }

  // The hybrid engine may have been switched off during the quote waits.
  if (!hybrid_plans_allowed_) throw RuntimeError(std::string(kHybridOff));

  // The lifecycle every submission belongs to, then the one command.
  Json stored = raw_plan;
  stored["strategy_origin"] = "hybrid";
  // The stored copy carries the prices that are actually sent, while decision.ai2 keeps the plan
  // as it was received.
  write_plan_prices(stored, plan);
  const std::string kind = loose::upper(loose::trim(loose::text(loose::member(raw_plan, "strategy_kind"))));
  const std::string cycle_id = cut_characters(loose::text(loose::member(raw_plan, "cycle_id")), 64);
  TradeDecision decision;
  decision.venue = "mt5";
  decision.symbol = config.get(keys::trading_symbol);
  decision.profile = loose::text(loose::member(profile, "key"));
  decision.ai1 = loose::member(raw_plan, "ai1").is_object() ? raw_plan["ai1"] : Json::object();
  decision.ai2 = raw_plan;
  decision.decision_price = decimal::to_double(mid);
  decision.planned_side = plan.side;
  decision.entry_type = plan.entry_type;
  decision.requested_entry = decimal::to_double(*plan.entry_price);
  decision.stop_loss = decimal::to_double(*plan.stop_price);
  decision.take_profit = decimal::to_double(*plan.take_profit_price);
  decision.account_balance = broker.balance;
  decision.market_structure = build_market_structure_map(context).to_json();
  // The add-on is a further layer of the open trade: it joins that record instead of replacing it.
  const bool add_on = strategy.allow_existing;
  const std::int64_t positions_before = std::max<std::int64_t>(0, owned_count(owned_before, "positions"));
  Json trade_id;
  Json plan_id;
  std::string request_id;
  bool own_record = true;
  {
    std::lock_guard journal(journal_mutex_);
    // An add-on that finds no active record starts its own, so own_record and not add_on decides
    // later who may close or submit the record.
    std::optional<TradeLifecycleRecord> record = add_on ? lifecycle_->active() : std::nullopt;
    own_record = !record.has_value();
    if (own_record) record = lifecycle_->begin(decision);
    trade_id = loose::member(*record, "trade_id");
    plan_id = loose::member(*record, "plan_id");
    Json request{{"side", plan.side},
                 {"entry_type", plan.entry_type},
                 {"volume", decimal::format(volume)},
                 {"strategy_origin", "hybrid"},
                 {"strategy_kind", kind},
                 {"cycle_id", cycle_id}};
    // With one position open before, the new layer is number 2.
    if (add_on) request["layer_index"] = positions_before + 1;
    request_id = lifecycle_->bridge_request("entry_submission", request);
  }
  // A refused add-on leaves the open trade's record as it is.
  const auto close_rejected = [&](const Json& broker_details) {
    if (!own_record) return;
    std::lock_guard journal(journal_mutex_);
    CloseDetails details;
    details.broker = broker_details;
    lifecycle_->close("entry_submission_rejected", details);
  };
  const Json arguments{{"symbol", config.get(keys::trading_symbol)},
                       {"side", plan.side},
                       {"entry_type", plan.entry_type},
                       {"volume", decimal::to_double(volume)},
                       {"price", decimal::to_double(*plan.entry_price)},
                       {"stop_loss", decimal::to_double(*plan.stop_price)},
                       {"take_profit", decimal::to_double(*plan.take_profit_price)},
                       {"allow_existing", strategy.allow_existing},
                       {"maximum_entries", strategy.maximum_entries},
                       {"strategy_origin", "hybrid"},
                       {"pending_expiry_at", broker_expiry}};
  BridgeAck ack;
  try {
    // Taken before the command goes out, so the judgement after a timeout knows when sending
    // began.
    const double sent_at = now();
    try {
      ack = _command("pure_ai_place", broker, arguments);
    } catch (const TimeoutError& timeout) {
      // Unanswered is not refused: the order may stand at the broker.
      if (!pending_detail::unanswered_command(timeout)) throw;
      // Positions and orders are added up because the new order may turn up as either one. The
      // judgement receives the total from before the command.
      const auto items = [](const Json& owned) {
        return std::max<std::int64_t>(0, owned_count(owned, "positions")) +
               std::max<std::int64_t>(0, owned_count(owned, "orders"));
      };
      Json pure_before = PureAIEngine::_pure_state(broker);
      pure_before["hybrid"] = owned_before;
      ack = _judge_place_timeout(timeout, broker, sent_at, "hybrid", items(owned_before), pure_before);
    }
  } catch (const std::exception& error) {
    // The record begun above is closed before the error goes on, so a failed command does not
    // leave it active.
    close_rejected(Json{{"error", error.what()}});
    throw;
  }
  {
    std::lock_guard journal(journal_mutex_);
    // Journaled before the success test, so a refusal is on record as well.
    lifecycle_->bridge_ack("entry_submission", ack.record(), request_id);
  }
  if (!ack.success()) {
    close_rejected(ack.record());
    throw RuntimeError(_ack_error(ack));
  }
  // A joined add-on skips this step, because the trade it belongs to has been submitted before.
  if (own_record) {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->submitted(ack.record());
  }

  const Json owned = _ack_state_for_origin(ack, "hybrid");
  const double at = now();
  // An ordinary plan counts as filled once any hybrid position shows. An add-on with 1 position
  // before needs 2, or the existing position would be taken for its fill.
  const bool filled = owned_count(owned, "positions") > (add_on ? positions_before : 0);
  set_state([&](PureAIState& s) { s.last_plan = stored; });
  {
    std::lock_guard guard(state_mutex_);
    _session_has_analysis = true;
  }
  Json pending = nullptr;
  if (filled && add_on) {
    _record_hybrid_add_on_fill(owned, stored, decimal::to_double(volume), positions_before + 1, at);
    set_state([&](PureAIState& s) { s.pending = nullptr; });
  } else if (filled) {
    const double opened = _mt5_position_time(owned, at);
    set_state([&](PureAIState& s) {
      // The open time is stored before _record_fill runs, since that call saves the state at its
      // end.
      s.position_opened_at = opened;
      s.pending = nullptr;
    });
    _record_fill(owned);
  } else {
    // The broker's expiry is reused so that both sides drop the order at the same moment. An
    // unfilled MARKET order has none and is counted from now.
    const double expires = broker_expiry.is_null() ? at + static_cast<double>(minutes) * 60.0 : broker_expiry.get<double>();
    Json guard = nullptr;
    if (plan.entry_type != "MARKET") {
      const PendingBand band = pending_band(raw_plan, context, first_rules, mid, *plan.entry_price);
      const bool edges = decimal::from_json(loose::member(band.band, "cancel_if_below")).has_value() &&
                         decimal::from_json(loose::member(band.band, "cancel_if_above")).has_value();
      // A guard needs a path and both edges; with one of them missing the order waits under its
      // expiry alone.
      if (!band.path.is_null() && edges) {
        Json request = stored;
        request["pending_expected_path"] = band.path;
        request["pending_invalidation"] = band.band;
        if (loose::trim(loose::text(loose::member(request, "pre_entry_confirmation_state"))).empty()) {
          request["pre_entry_confirmation_state"] = "CONFIRMED";
        }
        // The order is already with the broker here, so a failure to build the guard is logged and
        // not thrown; otherwise the pending record would be lost.
        try {
          guard = normalize_pending_guard(request, mid, *plan.entry_price);
        } catch (const std::exception& error) {
          logger_->warn("Hybrid trader pending invalidation guard unavailable: {}", error.what());
        }
      }
    }
    // A hedge order is looked at after 60 seconds at the latest. For an ordinary one the lifetime
    // of at most 10 minutes is below the 15 allowed, so the first look falls due around its
    // expiry. The next line keeps the delay at 1 second or more.
    const double delay =
        strategy.hedge_minutes ? std::min(expires - at, 60.0) : static_cast<double>(std::min<std::int64_t>(15, minutes)) * 60.0;
    const double review_at = at + std::max(1.0, delay);
    pending = Json{{"submitted_at", at},
                   {"expires_at", expires},
                   {"hard_expires_at", expires},
                   {"next_review_at", review_at},
                   {"ticket", loose::member(owned, "order_ticket")},
                   {"plan", stored},
                   {"pending_guard", guard},
                   {"hybrid", true},
                   {"broker_expiry_at", broker_expiry}};
    if (add_on) {
      // Watched by the refresh beside the open position until it fills or leaves the broker.
      pending["anti_martingale_add_on"] = true;
      // Stored so that a later check can tell the add-on's own fill from the position that was
      // there before.
      pending["positions_before"] = positions_before;
      pending["volume"] = decimal::to_double(volume);
    }
  }
  std::string message = "混合模式交易员已提交" + plan.entry_type + " " + plan.side + "：入场" +
                        price_text(plan.entry_price) + "，止损" + price_text(plan.stop_price) + "，止盈" +
                        price_text(plan.take_profit_price);
  if (loose::text(ack.get("confirmed_by")) == "unconfirmed_after_timeout") message += "；MT5回执超时，等待最新快照确认订单状态";
  std::string mode;
  set_state([&](PureAIState& s) {
    if (add_on) {
      // The position stays under its own AI4 schedule; an unfilled add-on waits beside it.
      s.mode = "POSITION_OPEN";
      if (!filled) {
        s.pending = pending;
        // A new number marks each new pending record, so work begun for an earlier one can be told
        // apart.
        s.pending_generation = next_pending_generation();
      }
    } else if (filled) {
      s.mode = "POSITION_OPEN";
      s.next_analysis_at = at + 60.0;  // the first AI4 review
    } else {
      s.pending = pending;
      s.pending_generation = next_pending_generation();
      s.mode = "ENTRY_PENDING";
      s.next_analysis_at = pending["next_review_at"].get<double>();
    }
    s.message = message;
    // Copied inside the update, so the returned mode is the one set here even if the state changes
    // right afterwards.
    mode = s.mode;
  });
  _save();
  _log("orders", Json{{"event", "hybrid_entry_submitted"},
                      {"trade_id", trade_id},
                      {"plan_id", plan_id},
                      {"plan", stored},
                      {"ack", ack.record()}});
  return Json{{"success", true}, {"ack", ack.record()}, {"mode", mode}, {"plan", stored}};
}

}  // namespace brightloom::pure_ai
