/*
 * Takes one cycle's raw plan through parsing, price repair, checks and sizing, then sends one
 * place command per layer. `submit()` prices the plan twice: first at the decision price, where a
 * refusal sends nothing, then on a fresh broker quote that gives the prices the orders carry.
 * `raw_plan` links the steps: `write_plan_prices` puts repaired prices back into it, and the
 * second parse, the pending guard and the stored pending record read them there. Refusals in the
 * first pass end in `refuse_plan`, while a failed check after the second pricing is thrown to the
 * caller. The new mode and pending record are published only after the bridge has answered.
 */
#include "brightloom/pure_ai/engine_submission.h"

#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/market/market_structure.h"
#include "brightloom/pure_ai/engine_analysis_internal.h"
#include "brightloom/pure_ai/engine_analysis_scalp.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom::pure_ai {
namespace {

constexpr std::string_view kUnconfirmedNote = "MT5回执超时，等待最新快照确认订单状态";

// The fallback of 0 makes a count that cannot be read as an integer weigh as nothing owned.
std::int64_t owned(const Json& pure, const char* key) { return loose::integer_or(loose::member(pure, key), 0); }
// Accepted only until a snapshot newer than the unanswered command says what became of it.
bool unconfirmed(const BridgeAck& ack) { return loose::text(ack.get("confirmed_by")) == "unconfirmed_after_timeout"; }

// Filled and unfilled entries count alike. The same sum gates the first layer and serves as the
// baseline for judging an unanswered place command.
std::int64_t owned_items(const Json& pure) { return owned(pure, "positions") + owned(pure, "orders"); }

// Throws instead of defaulting, because a zero bid or ask would pass silently into the price
// arithmetic. In stage A the KeyError becomes a shown refusal; from stage E on it leaves
// `submit()`.
Decimal quote(const Json& context, const char* key) {
  const auto value = decimal::from_json(loose::member(context, key));
  if (!value) throw KeyError(std::string("行情缺少") + key);
  return *value;
}

// The explicit Decimal keeps both branches of the conditional the same type, whatever unary minus
// yields.
Decimal absolute(const Decimal& value) { return value < 0 ? Decimal(-value) : value; }

std::string text(const std::optional<Decimal>& value) { return value ? decimal::format(*value) : std::string(); }

}  // namespace

// ---- Pure steps ------------------------------------------------------------------------------------

detail::PlanGates submission_gates(const Config& config, bool qorv_trader) {
  detail::PlanGates gates;
  gates.market_min_confidence = config.get(keys::pure_ai_market_min_confidence.name);
  gates.pending_min_confidence = config.get(keys::pure_ai_pending_min_confidence.name);
  const Json stop = config.get(keys::pure_ai_stop_min_confidence.name);
  // A null setting leaves the default that `PlanGates` gives this field.
  if (!stop.is_null()) gates.stop_min_confidence = stop;
  gates.profile_min_confidence = 0.0;
  gates.minimum_reward_risk = config.get(keys::pure_ai_min_reward_risk.name);
  gates.qorv_trader = qorv_trader;
  return gates;
}

// Changes `plan` in place: snaps the three prices, moves the entry if asked, then fits stop and
// target to the entry that results. The return value reports only a move by the entry repair, so
// plain snapping returns false. The plan is already overwritten when the last check throws, so a
// caller must drop it after an exception.
bool price_layer(TradePlan& plan, const LayerQuote& quote_in, bool repair_entry) {
  if (!plan.entry_price || !plan.stop_price || !plan.take_profit_price) {
    throw PlanValidationError(std::string(kInvalidPriceText));
  }
  const Decimal bid = quote(quote_in.context, "bid");
  const Decimal ask = quote(quote_in.context, "ask");
  const auto snapped = detail::_snap_prices(plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price,
                                            *plan.take_profit_price, quote_in.symbol_rules);
  Decimal entry = snapped.entry;
  bool moved = false;
  // Stage E passes false for STOP_MARKET, so a breakout trigger stays at its snapped level instead
  // of being moved away from the quote.
  if (repair_entry) {
    const auto repaired = detail::_repair_limit_entry(quote_in.config, plan.side, plan.entry_type, snapped.entry, snapped.stop,
                                                      snapped.take, bid, ask, quote_in.symbol_rules, quote_in.context,
                                                      quote_in.qorv_trader);
    entry = repaired.first;
    moved = repaired.second;
  }
  // Works from `entry`, not `snapped.entry`; otherwise stop and target would be fitted to a price
  // the order no longer uses.
  const auto protection = detail::_repair_qorv_protection(plan.side, entry, snapped.stop, snapped.take, bid, ask,
                                                          quote_in.symbol_rules, quote_in.qorv_trader);
  plan.entry_price = entry;
  plan.stop_price = protection.first;
  plan.take_profit_price = protection.second;
  // For a stop order the trigger is the entry, so the two must change together.
  if (plan.entry_type == "STOP_MARKET") plan.trigger_price = entry;
  // Snapping to the tick can turn a tiny target or stop into zero, which the terminal reads as none.
  for (const Decimal& price : {*plan.entry_price, *plan.stop_price, *plan.take_profit_price}) {
    if (!is_sendable_price(decimal::to_double(price))) throw PlanValidationError(std::string(kInvalidPriceText));
  }
  return moved;
}

// Writes prices as decimal text, not doubles, so the parse in stage E reads back the same digits.
// A price that is not set becomes an empty string. For types other than STOP_MARKET, a
// `trigger_price` already in the record is left alone.
void write_plan_prices(Json& raw_plan, const TradePlan& plan) {
  raw_plan["entry_price"] = text(plan.entry_price);
  raw_plan["stop_price"] = text(plan.stop_price);
  raw_plan["take_profit_price"] = text(plan.take_profit_price);
  if (plan.entry_type == "STOP_MARKET") raw_plan["trigger_price"] = text(plan.entry_price);
}

// Gives the smallest of the request, the profile's cap and ten minutes, but at least one. A
// request of 30 with a profile maximum of 8 gives 8; the same request as a direct scalp stop gives
// 5; a request of 0 gives 1. An unreadable profile maximum counts as 10.
std::int64_t pending_life_minutes(std::int64_t requested, bool direct_scalp_stop, const Json& profile_max_minutes) {
  const std::int64_t cap = direct_scalp_stop ? 5 : loose::integer_or(profile_max_minutes, 10);
  return std::max<std::int64_t>(1, std::min({requested, cap, std::int64_t{10}}));
}

// Sides and entry types without a translation are shown as they stand. `settings_refusal` is empty
// unless a later layer was turned down after an earlier one was accepted.
std::string entry_result_message(const TradePlan& plan, const std::string& settings_refusal) {
  const std::string side = plan.side == "LONG" ? "做多" : plan.side == "SHORT" ? "做空" : plan.side;
  const std::string type = plan.entry_type == "LIMIT"         ? "限价挂单"
                           : plan.entry_type == "STOP_MARKET" ? "突破Stop挂单"
                           : plan.entry_type == "MARKET"      ? "市价立即入场"
                                                              : plan.entry_type;
  std::string message = side + "·" + type + " 入场" + text(plan.entry_price) + " 止损" + text(plan.stop_price) + " 止盈" +
                        text(plan.take_profit_price) + "；原因：" + plan.reason;
  if (!settings_refusal.empty()) message += "；执行设置拒绝后续层：" + settings_refusal;
  return message;
}

// ---- The submission half of the cycle ---------------------------------------------------------------

void PureAIEngine::AnalysisCycle::refuse_plan(const std::string& error) {
  // The log entry holds `raw_plan` as it stands at the refusal, so it may already carry repaired
  // prices.
  e._log("orders", Json{{"event", "plan_validation_rejected"}, {"plan", raw_plan}, {"error", error}});
  // Both branches wait 60 seconds; only the mode and the wording differ, so a preview is not shown
  // as a failed order.
  if (analysis_only) {
    set_wait("ANALYSIS_ONLY", "只看分析：本轮计划仅供预览，未执行交易；" + error, 60.0);
  } else {
    const std::string action = loose::text_or(loose::member(raw_plan, "action"), "计划");
    set_wait("PLAN_REJECTED", source_text() + "提出" + action + "，但程序未下单，1分钟后重新分析：" + error, 60.0);
  }
  e._review_async();
}

void PureAIEngine::AnalysisCycle::submit() {
  Config& config = *e.config_;
  const InstanceKind kind = e.hybrid_ ? InstanceKind::kHybridExecutor : InstanceKind::kTrader;
  // Built once, so the checks at the decision price and those at the live quote apply the same
  // thresholds.
  const detail::PlanGates gates = submission_gates(config, qorv_trader);
  const Json rules = detail::_symbol_rules(market);
  const bool auto_sizing = loose::lower(loose::trim(config.get(keys::pure_ai_sizing_mode))) == "auto";
  // Callers pass the result of `price_layer` as the first argument, so the repricing runs whether
  // or not anything is logged. `plan` is taken by reference, which is why the logged text shows
  // the prices after the move.
  const auto log_move = [&](bool moved, const char* what, const TradePlan& plan) {
    if (moved) e.logger_->info("{}: {}", what, loose::dump_compact(plan.to_json()));
  };

  // Stage A: parse, layer, price and check the idea; refusals are shown and retried in a minute.
  TradePlan plan;
  std::vector<TradePlan> layers;
  std::vector<Decimal> layer_risk;
  try {
    plan = parse_trade_plan(raw_plan, decision_price);
    layers = build_trade_layers(plan, decision_price, e._multi_enabled() && !scalp, Json(e._max_positions()),
                                layer_spacing);
    // When the layers together carry no positive risk, an equal split of a neutral figure replaces
    // their shares. With settings of 2 and 1.5 the smaller, 1.5, goes into
    // `neutral_reference_risk_pct`; if that yields 0.9, three layers get 0.3 each. One positive
    // share is enough to leave them all as they are.
    if (auto_sizing && layers.size() > 1) {
      Decimal total = 0;
      for (const TradePlan& layer : layers) total += layer.recommended_risk_pct;
      if (total <= 0) {
        const Decimal configured = std::min(decimal::from_double(config.get(keys::pure_ai_max_risk_pct)),
                                            decimal::from_double(config.get(keys::pure_ai_absolute_max_risk_pct)));
        const Decimal each = neutral_reference_risk_pct(configured) / static_cast<long long>(layers.size());
        for (TradePlan& layer : layers) layer.recommended_risk_pct = each;
      }
    }
    // Runs parallel to `layers`: entry i is the share of layer i, kept because later parsing and
    // sizing need the split again.
    for (const TradePlan& layer : layers) layer_risk.push_back(layer.recommended_risk_pct);
    // `plan` is a copy of the first layer, so changes made below reach `layers` only through the
    // assignment after the try block.
    plan = layers.front();
    if (plan.is_trade()) {
      // STOP_MARKET passes as well; it gets the shorter life limit when the expiry is worked out
      // in stage H.
      if (direct_scalp && plan.entry_type != "MARKET" && plan.entry_type != "STOP_MARKET") {
        throw PlanValidationError("短线独立模式只允许受保护的市价立即入场");
      }
      if (profile_key == "short") enforce_short_first_leg(ai1, plan, 0);
      enforce_profile_direction_consistency(ai1, raw_plan, plan, profile_key);
      log_move(price_layer(plan, LayerQuote{config, context, rules, qorv_trader}),
               "Adjusted trader pending entry away from live quote", plan);
      // Must come before the breakout check and the pending guard, since both take `raw_plan` and
      // would otherwise judge the prices from before the repair.
      write_plan_prices(raw_plan, plan);
      detail::_validate_plan_rules(config, plan, gates);
      if (auto block = ai3_temporary_block(feedback, structure, plan.side, decimal::to_double(*plan.entry_price))) {
        throw PlanValidationError("AI3最近两笔独立生命周期在同一区域发现重复" + plan.side +
                                  "失效，本轮暂缓同侧入场；解除条件：" + block->required_evidence);
      }
      // An empty string means the breakout is accepted; any text is the reason for refusal.
      if (const std::string reason = e._breakout_rejection(raw_plan, plan); !reason.empty()) {
        throw PlanValidationError("突破Stop质量确认不足：" + reason);
      }
      // A market entry does not wait, so it needs no cancel band. For other types the band and
      // expected path go into `raw_plan`, which later becomes the `plan` of the pending record.
      if (plan.entry_type != "MARKET") {
        const Json guard = detail::_execution_pending_guard(raw_plan, decision_price, *plan.entry_price, context, rules,
                                                            guard_floor, !e.hybrid_);
        raw_plan["pending_expected_path"] = loose::member(guard, "expected_path");
        raw_plan["pending_invalidation"] = Json{{"cancel_if_below", loose::member(guard, "cancel_if_below")},
                                                {"cancel_if_above", loose::member(guard, "cancel_if_above")},
                                                {"lower_reason", loose::member(guard, "lower_reason")},
                                                {"upper_reason", loose::member(guard, "upper_reason")}};
      }
    }
  } catch (const ValueError& error) {  // PlanValidationError and unreadable numbers
    // These four handlers all end in the same refusal. Exceptions of other types, such as
    // RuntimeError, are not turned into a plan refusal and reach the caller.
    refuse_plan(error.what());
    return;
  } catch (const KeyError& error) {
    refuse_plan(error.what());
    return;
  } catch (const TypeError& error) {
    refuse_plan(error.what());
    return;
  } catch (const Json::exception& error) {
    refuse_plan(error.what());
    return;
  }
  // Puts the repaired first layer back, because the stages below walk `layers`.
  layers.front() = plan;

  // Stage C: outcomes without an order.
  const std::string prefix = analysis_only ? "只看分析｜" : "";
  if (!plan.is_trade()) {
    // With a limit confidence setting of 0 or less, an answer without a trade counts as a rejected
    // plan instead of an ordinary wait. Direct scalp is exempt.
    if (!direct_scalp && config.get(keys::pure_ai_pending_min_confidence) <= 0) {
      set_wait("PLAN_REJECTED",
               "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持止损与价格安全校验，1分钟后重新分析", 60.0);
      e._review_async();
      return;
    }
    // One clock reading serves the alert and the next analysis, so they line up: at 1000 the alert
    // expires at 1060, just when the next analysis is due.
    const double at = e.now();
    Json alert = nullptr;
    // An alert needs both a price and a direction. Without them `alert` stays null, and an alert
    // already in the state is kept, not cleared.
    if (plan.alert_price && !plan.alert_direction.empty()) {
      alert = Json{{"price", decimal::to_double(*plan.alert_price)},
                   {"direction", plan.alert_direction},
                   {"reason", plan.alert_reason.empty() ? plan.reason : plan.alert_reason},
                   {"created_at", at},
                   {"expires_at", at + 60.0},
                   {"decision", raw_plan}};
    }
    const std::string alert_text = alert.is_null() ? "" : "；价格到达" + decimal::format(*plan.alert_price) + "时提前唤醒";
    e.set_state([&](PureAIState& s) {
      if (!alert.is_null()) s.price_alert = alert;
      s.mode = analysis_only ? "ANALYSIS_ONLY" : "WAITING";
      s.message = prefix + source_text() + "决定最多等待1分钟" + alert_text + "：" + plan.reason;
      s.next_analysis_at = at + 60.0;
    });
    e._save();
    e._review_async();
    return;
  }
  // A preview ends here, ahead of the account read and the final quote, so the prices it shows are
  // those of the first pass.
  if (analysis_only) {
    set_wait("ANALYSIS_ONLY",
             "只看分析｜" + source_text() + "计划" + plan.side + " " + plan.entry_type + "：入场" + text(plan.entry_price) +
                 "，止损" + text(plan.stop_price) + "，止盈" + text(plan.take_profit_price) + "；不会下单。原因：" + plan.reason,
             60.0);
    e._review_async();
    return;
  }

  // Stage D: the account once more before anything is sent.
  const AccountState display = e.bridge_->read_state();
  // This one account reading feeds the sizing, the risk checks and each place command;
  // `display_pure` is also the starting count for judging timeouts.
  const Json display_pure = PureAIEngine::_pure_state(display);
  if (owned_items(display_pure) > 0 && !e._multi_enabled()) throw RuntimeError("下单前复核发现交易员模式仓位或挂单");
  Decimal volume = detail::_volume(config, kind, plan, display, rules);
  Decimal guard_reference = decision_price;

  // Stage E: the final broker quote decides the prices.
  const BrokerMarketSnapshot live = e._execution_market(0.0);
  const Json live_context = detail::_context(live, e.clock_);
  const Decimal bid = quote(live_context, "bid");
  const Decimal ask = quote(live_context, "ask");
  // Waiting orders are parsed again against the midpoint, while a market entry uses the side it
  // would fill on.
  const Decimal live_mid = (bid + ask) / 2;
  const LayerQuote live_quote{config, live_context, rules, qorv_trader};
  const std::string stamp = beijing_iso_text(e.clock_.now());
  if (plan.entry_type == "MARKET") {
    // A buy fills at the ask and a sell at the bid.
    const Decimal live_entry = plan.side == "LONG" ? ask : bid;
    if (direct_scalp) {
      const double price = decimal::to_double(live_entry);
      const std::string rejection = scalp_market_entry_guard(raw_plan, live_context, price, plan.side);
      const Json guard =
          scalp_recent_failure_guard(learning_lifecycles(), live_context, price, plan.side, raw_plan, e.now());
      // Either guard alone stops the entry. The text of the entry guard comes first, then the
      // instruction of the failure guard, then a fixed sentence, so the shown reason is not blank.
      if (!rejection.empty() || loose::truthy(loose::member(guard, "blocked"))) {
        std::string reason = rejection;
        if (reason.empty()) reason = loose::trim(loose::text(loose::member(guard, "instruction")));
        if (reason.empty()) reason = "近期同区域失败原型仍未改变";
        set_wait("PLAN_REJECTED", "短线市价入场发现明确反证，本轮不提交；1分钟后重新分析：" + reason, 60.0);
        e._log("orders", Json{{"event", "scalp_market_quality_rejected"},
                              {"side", plan.side},
                              {"reason", reason},
                              {"failure_guard", guard}});
        e._review_async();
        return;
      }
    }
    // Rejects an entry when the price has already covered the whole way to the target. For a LONG
    // decided at 100 with target 110, an ask of 104 has consumed 4 of 10 and goes on, while 110 is
    // refused. A move against the trade gives a negative value and passes. Testing `distance > 0`
    // first also keeps the logged ratio from dividing by zero.
    const Decimal distance = absolute(*plan.take_profit_price - decision_price);
    const Decimal consumed = plan.side == "LONG" ? Decimal(live_entry - decision_price) : Decimal(decision_price - live_entry);
    if (distance > 0 && consumed >= distance) {
      set_wait("PLAN_REJECTED", "最新价格已到达原结构止盈目标，60秒后重新分析", 60.0);
      e._log("orders", Json{{"event", "market_entry_stale_rejected"},
                            {"side", plan.side},
                            {"decision_price", decimal::format(decision_price)},
                            {"live_price", decimal::format(live_entry)},
                            {"target", decimal::format(*plan.take_profit_price)},
                            {"consumed_target_ratio", decimal::format(decimal::divide(consumed, distance))}});
      e._review_async();
      return;
    }
    TradePlan repriced = parse_trade_plan(raw_plan, live_entry);
    // Checked before and after `price_layer`: first the levels as parsed against the live price,
    // then the snapped and repaired ones that would be sent.
    detail::_validate_plan_rules(config, repriced, gates);
    log_move(price_layer(repriced, live_quote), "Adjusted scalp pending entry away from live quote", repriced);
    detail::_validate_plan_rules(config, repriced, gates);
    plan = repriced;
  } else if (plan.entry_type == "STOP_MARKET") {
    TradePlan repriced = parse_trade_plan(raw_plan, live_mid);
    price_layer(repriced, live_quote, false);
    // The breakout is judged again because the quote may have moved since stage A. A refusal here
    // is thrown, not shown through `refuse_plan`.
    if (const std::string reason = e._breakout_rejection(raw_plan, repriced); !reason.empty()) {
      throw PlanValidationError("scalp STOP_MARKET confirmation rejected: " + reason);
    }
    detail::_validate_plan_rules(config, repriced, gates);
    plan = repriced;
    guard_reference = live_mid;
  } else {
    TradePlan repriced = parse_trade_plan(raw_plan, live_mid);
    // The parse can return a plan without a trade at the new quote, and its prices must not be
    // used below.
    if (!repriced.is_trade()) throw PlanValidationError("最新报价下限价计划已失去有效方向");
    log_move(price_layer(repriced, live_quote), "Repriced trader LIMIT against final broker quote", repriced);
    detail::_validate_plan_rules(config, repriced, gates);
    plan = repriced;
    guard_reference = live_mid;
  }
  // The guard in stage F and the stored pending record read `raw_plan`, so it has to carry the
  // final prices from here on.
  write_plan_prices(raw_plan, plan);
  raw_plan["execution_repriced_at"] = stamp;
  layers.front() = plan;
  // Re-parsing read the whole idea's recommendation again; the first layer sizes on its share.
  layers.front().recommended_risk_pct = layer_risk.front();
  // Later checks, and the structure saved with the lifecycle, must describe the same quote as the
  // new prices.
  context = live_context;
  structure = build_market_structure_map(context);
  // Sized again because both the prices and the first layer's risk share may have changed since
  // stage D.
  volume = detail::_volume(config, kind, plan, display, rules);

  // Stage F: the band stored with the order, the hard price checks and the cash risk.
  Json pending_guard = nullptr;
  if (plan.entry_type != "MARKET") {
    pending_guard = detail::_execution_pending_guard(raw_plan, guard_reference, *plan.entry_price, context, rules,
                                                     guard_floor, !e.hybrid_);
    // Only a multiple of 2 replaces the band stored in stage A. In other cases `raw_plan` keeps
    // the earlier band, while the pending record still receives this newer guard separately.
    if (loose::integer_or(loose::member(pending_guard, "stop_invalidation_r_multiple"), 0) == 2) {
      Json& band = raw_plan["pending_invalidation"];
      // Assigning by key throws on a JSON string, number or array, so a value of the wrong kind is
      // replaced first.
      if (!band.is_object()) band = Json::object();
      for (const char* key : {"cancel_if_below", "cancel_if_above", "lower_reason", "upper_reason"}) {
        band[key] = loose::member(pending_guard, key);
      }
    }
  }
  detail::_validate_prices(config, plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price,
                           *plan.take_profit_price, bid, ask, rules, context, qorv_trader);
  // Returned text is a warning that is logged and does not stop the entry.
  if (const std::string warning = detail::_validate_account_risk(config, kind, *plan.entry_price, *plan.stop_price,
                                                                 volume, display, rules);
      !warning.empty()) {
    e.logger_->warn("{}", warning);
  }

  // Stage G: every layer priced on the same quote and sized within the whole idea's budget.
  const auto count = static_cast<std::int64_t>(layers.size());
  std::vector<Decimal> volumes;
  std::vector<detail::RiskEntry> risks;
  const auto reference = decimal::from_json(loose::member(sizing_context, "neutral_reference_volume"));
  const auto step = decimal::from_json(loose::member(rules, "volume_step"));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    TradePlan& layer = layers[i];
    // The first layer was already priced on this quote in stage E; the others get their live
    // prices here.
    if (i > 0) {
      log_move(price_layer(layer, LayerQuote{config, context, rules, qorv_trader}),
               "Adjusted trader additional pending entry away from live quote", layer);
      detail::_validate_prices(config, layer.side, layer.entry_type, *layer.entry_price, *layer.stop_price,
                               *layer.take_profit_price, bid, ask, rules, context, qorv_trader);
    }
    if (auto_sizing && per_order_budget(config)) layer.recommended_risk_pct = layer_risk[i];
    Decimal layer_volume = detail::_volume(config, kind, layer, display, rules, count, true);
    // The cap applies after sizing and only when several layers share a dynamic budget; without a
    // readable reference volume or step the sized volume stands.
    if (auto_sizing && count > 1 && legacy_dynamic_budget(config) && reference && step) {
      layer_volume = cap_multi_position_size(layer_volume, *reference, *step);
    }
    volumes.push_back(layer_volume);
    risks.push_back(detail::RiskEntry{*layer.entry_price, *layer.stop_price, layer_volume});
  }
  // Layers that pass one by one can still be too much together, so the final volumes, caps
  // included, are checked as a set.
  detail::_validate_total_account_risk(config, kind, risks, display, rules);

  // Stage H: last gates, then the lifecycle that every submission belongs to.
  if (e._discard_stale_analysis(signature)) return;
  for (const TradePlan& layer : layers) {
    if (e._entry_settings_wait(layer.entry_type)) return;
  }
  TradeDecision decision;
  decision.venue = "mt5";
  decision.symbol = config.get(keys::trading_symbol);
  decision.profile = profile_key;
  decision.ai1 = ai1;
  decision.ai2 = direct_scalp ? Json(nullptr) : raw_plan;
  decision.decision_price = decimal::to_double(decision_price);
  decision.planned_side = plan.side;
  decision.entry_type = plan.entry_type;
  decision.requested_entry = decimal::to_double(*plan.entry_price);
  decision.stop_loss = decimal::to_double(*plan.stop_price);
  decision.take_profit = decimal::to_double(*plan.take_profit_price);
  decision.account_balance = display.balance;
  decision.market_structure = structure.to_json();
  Json trade_id;
  {
    // The journal lock is held for single lifecycle calls and released before each bridge command,
    // so a slow broker answer does not block other users of the journal.
    std::lock_guard journal(e.journal_mutex_);
    trade_id = loose::member(e.lifecycle_->begin(decision), "trade_id");
  }
  const bool stop_scalp = direct_scalp && plan.entry_type == "STOP_MARKET";
  const std::int64_t life_minutes =
      pending_life_minutes(plan.expires_minutes, stop_scalp, loose::member(profile, "max_pending_minutes"));
  const double submitted_at = e.now();
  // Cut to whole seconds and computed once, so the waiting layers share one expiry: submitted at
  // 1000.7 with five minutes to live gives 1300.
  const Json broker_expiry = plan.entry_type != "MARKET"
                                 ? Json(static_cast<std::int64_t>(submitted_at + static_cast<double>(life_minutes) * 60.0))
                                 : Json(nullptr);
  // Takes the journal lock itself. The callers below run in catch handlers, where unwinding has
  // already released the lock scopes of the loop.
  const auto close_lifecycle = [&](const std::string& reason, const Json& broker) {
    std::lock_guard journal(e.journal_mutex_);
    CloseDetails details;
    details.broker = broker;
    e.lifecycle_->close(reason, details);
  };

  // Stage I: one place command per layer; a bridge failure after a confirmed layer rolls back.
  Json submissions = Json::array();
  // Grows in step with `submissions`. An empty list means no layer was accepted, and the error
  // handlers choose between refusal and rollback by it.
  std::vector<BridgeAck> acks;
  std::string settings_refusal;
  std::string stop_refusal;
  std::int64_t owned_before = owned_items(display_pure);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const TradePlan& layer = layers[i];
    try {
      std::string request_id;
      {
        std::lock_guard journal(e.journal_mutex_);
        // The returned id ties this request to its answer in the journal. Layers are numbered from
        // 1 there, while `volumes` is indexed from 0.
        request_id = e.lifecycle_->bridge_request("entry_submission", Json{{"layer_index", i + 1},
                                                                           {"side", layer.side},
                                                                           {"entry_type", layer.entry_type},
                                                                           {"volume", decimal::format(volumes[i])},
                                                                           {"strategy_origin", "pure_ai"}});
      }
      Json arguments{{"symbol", config.get(keys::trading_symbol)},
                     {"side", layer.side},
                     {"entry_type", layer.entry_type},
                     {"volume", decimal::to_double(volumes[i])},
                     {"price", decimal::to_double(*layer.entry_price)},
                     {"stop_loss", decimal::to_double(*layer.stop_price)},
                     {"take_profit", decimal::to_double(*layer.take_profit_price)},
                     {"allow_existing", i > 0},
                     {"maximum_entries", e._max_positions()},
                     {"pending_expiry_at", layer.entry_type != "MARKET" ? broker_expiry : Json(nullptr)},
                     {"_entry_budget_settings", sizing_fingerprint}};
      BridgeAck ack;
      // Read just before sending, so the timeout judgement knows the moment the command went out.
      const double sent_at = e.now();
      try {
        ack = e._command("pure_ai_place", display, arguments);
      } catch (const TimeoutError& timeout) {
        // Unanswered is not refused: the order may stand at the broker.
        if (!pending_detail::unanswered_command(timeout)) throw;
        ack = e._judge_place_timeout(timeout, display, sent_at, "", owned_before,
                                     acks.empty() ? display_pure : acks.back().get("pure_ai"));
      }
      {
        std::lock_guard journal(e.journal_mutex_);
        // Recorded before the success test, so a refused answer reaches the journal too.
        e.lifecycle_->bridge_ack("entry_submission", ack.record(), request_id);
      }
      if (!ack.success()) throw RuntimeError(PureAIEngine::_ack_error(ack));
      submissions.push_back(Json{{"index", i + 1},
                                 {"volume", decimal::format(volumes[i])},
                                 {"plan", Json{{"entry_price", text(layer.entry_price)},
                                               {"stop_price", text(layer.stop_price)},
                                               {"take_profit_price", text(layer.take_profit_price)}}},
                                 {"ack", ack.record()}});
      acks.push_back(ack);
      const Json after = ack.get("pure_ai");
      // Counts at least one more entry per accepted layer, even if the snapshot in the answer
      // lags. From 0 owned, a snapshot showing 0 gives 1 and one showing 2 gives 2.
      owned_before = after.is_object() ? std::max(owned_before + 1, owned_items(after)) : owned_before + 1;
      // An entry whose fate is unknown is reconciled first; no further layer is stacked on it.
      if (unconfirmed(ack)) break;
    } catch (const EntryTypeDisabled& refusal) {
      // Placed ahead of the general handler so that a settings refusal does not roll back accepted
      // layers: with none accepted the lifecycle is closed, otherwise those already in place go on
      // as the entry.
      if (acks.empty()) {
        close_lifecycle("entry_disabled_by_settings", Json{{"reason", refusal.what()}});
        e._entry_settings_wait(layer.entry_type, refusal.what());
        return;
      }
      settings_refusal = refusal.what();
      e._log("orders", Json{{"event", "entry_settings_changed_after_partial_submission"},
                            {"reason", settings_refusal},
                            {"confirmed_layers", acks.size()}});
      break;
    } catch (const std::exception& error) {
      if (!acks.empty() && e.stop_requested()) {
        // The stop refused this layer and would refuse a rollback too: the layers at the broker
        // keep their protection and stay tracked as the entry.
        stop_refusal = error.what();
        e._log("orders", Json{{"event", "entry_stopped_after_partial_submission"},
                              {"reason", stop_refusal},
                              {"confirmed_layers", acks.size()}});
        break;
      }
      Json rollback{{"attempted", !acks.empty()}, {"cancel", nullptr}, {"close", nullptr}};
      if (!acks.empty()) {
        // Cancel comes first, so an unfilled order cannot turn into a position after the close.
        // Each command has its own try, so a failed cancel does not skip the close.
        for (const char* command : {"cancel", "close"}) {
          try {
            rollback[command] = e._command(std::string("pure_ai_") + command, display).record();
          } catch (const std::exception& failure) {
            rollback[command] = Json{{"success", false}, {"error", failure.what()}};
          }
        }
      }
      // The lifecycle must be closed before rethrowing, or it would stay open for an entry that
      // was given up.
      close_lifecycle(acks.empty() ? "entry_submission_rejected" : "multi_layer_submission_rolled_back",
                      Json{{"error", error.what()}, {"submissions", submissions}, {"rollback", rollback}});
      throw;
    }
  }

  // Stage J: the result is an open position or an unfilled order under the pending guard.
  {
    std::lock_guard journal(e.journal_mutex_);
    // `acks` cannot be empty here: each path through the loop without an accepted layer has
    // returned or thrown.
    e.lifecycle_->submitted(acks.front().record());
  }
  Json activity = acks.front().get("pure_ai");
  // An answer without a usable account object counts as no position, so the entry is tracked as
  // pending.
  if (!activity.is_object()) activity = Json::object();
  const bool position = owned(activity, "positions") > 0;
  const double at = e.now();
  if (position) {
    const double opened = e._mt5_position_time(activity, at);
    e.set_state([&](PureAIState& s) { s.position_opened_at = opened; });
    e._record_fill(activity);
  }
  Json pending = nullptr;
  if (!position) {
    // A market entry whose position is not visible yet has no broker expiry, so its tracking time
    // is worked out from the submission: 1000 plus five minutes is 1300.
    const double expires = broker_expiry.is_null() ? submitted_at + static_cast<double>(life_minutes) * 60.0
                                                   : broker_expiry.get<double>();
    pending = Json{{"submitted_at", submitted_at},
                   {"expires_at", expires},
                   {"hard_expires_at", expires},
                   {"broker_expiry_at", broker_expiry},
                   {"next_review_at", at + 60.0},
                   {"ticket", loose::member(activity, "order_ticket")},
                   {"plan", raw_plan},
                   {"layers", submissions},
                   {"pending_guard", pending_guard}};
  }
  std::string message = entry_result_message(plan, settings_refusal);
  // Looking at the last answer is enough, because the loop stops at the first unconfirmed one.
  if (unconfirmed(acks.back())) message += std::string("；") + std::string(kUnconfirmedNote);
  if (!stop_refusal.empty()) message += "；交易已停止，未提交后续层";
  // Set in one call so that mode, plan and pending record change together. An open position gets
  // 0, meaning analyse now; a waiting order is looked at again after 60 seconds.
  e.set_state([&](PureAIState& s) {
    s.price_alert = nullptr;
    s.pending = pending;
    s.last_plan = raw_plan;
    s.mode = position ? "POSITION_OPEN" : "ENTRY_PENDING";
    s.message = message;
    s.next_analysis_at = pending.is_null() ? 0.0 : pending["next_review_at"].get<double>();
  });
  {
    // These two fields are guarded by `state_mutex_` directly because they are not part of the
    // state that `set_state` changes.
    std::lock_guard guard(e.state_mutex_);
    e._execution_sync_until = at + 12.0;
    e._flat_confirmations = 0;
  }
  // Saved after the state is set, so the run-state file holds the new entry and a restart can pick
  // it up.
  e._save();
  e._log("orders", Json{{"event", "entry_submitted"}, {"trade_id", trade_id}, {"plan", raw_plan}, {"ack", acks.front().record()}});
  e._review_async();
}

}  // namespace brightloom::pure_ai
