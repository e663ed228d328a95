// The execution stage of the exchange trader's analysis cycle: re-pricing against a live quote, the
// last refusals, the lifecycle record, layer sizing within the risk budget, the layered submission
// with rollback, and `_submit_entry` with its revalidation and management poll.

#include "brightloom/exchange/exchange_engine_submission.h"

#include <algorithm>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/exchange/exchange_engine_analysis_internal.h"
#include "brightloom/pure_ai/engine_analysis_scalp.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom {
namespace {

// Thrown by the revalidation in `_submit_entry`, and written by `execute` as the record's error
// when the analysis went stale after sizing.
constexpr const char* CONTEXT_CHANGED = "执行上下文已变化，已丢弃等待中的新开仓";

std::string ratio_text(const Decimal& value) { return decimal::format(value); }

// A position or orders on the symbol that appeared while the engine had nothing of its own there:
// the user's, to be waited out untouched.
class ForeignActivityBeforeEntry : public ExchangeAPIError {
 public:
  ForeignActivityBeforeEntry(bool position, std::string_view venue)
      : ExchangeAPIError(position ? "入场前检测到非本软件管理的同品种持仓" : "入场前检测到非本软件管理的同品种挂单",
                         std::string(venue)),
        position_(position) {}
  // Tells `submit_layers` which wait to enter: `EXTERNAL_POSITION_WAIT` for true,
  // `EXTERNAL_ORDER_WAIT` for false.
  bool position() const { return position_; }

 private:
  bool position_;
};

}  // namespace

// Two answer shapes are read: an array gives the "ordId" of its first element only, an object
// gives "orderId" and then "ordId". With no usable id the result is an empty string, which callers
// must expect: the stub entry of a lost answer carries only "clientOrderId".
std::string exchange_first_order_id(const Json& entry) {
  const Json* source = &entry;
  if (entry.is_array()) {
    if (entry.empty()) return {};
    source = &entry.front();
    const Json& id = loose::member(*source, "ordId");
    return id.is_null() ? std::string() : loose::text(id);
  }
  for (const char* key : {"orderId", "ordId"}) {
    const Json& id = loose::member(*source, key);
    // A blank id counts as missing, so {"orderId": "", "ordId": "77"} gives "77".
    if (!id.is_null() && !loose::text(id).empty()) return loose::text(id);
  }
  return {};
}

// One element of the pending record's "layers"; the first one also goes to the lifecycle journal.
Json exchange_submit_result_json(const ExchangeSubmitResult& result) {
  return Json{{"entry", result.entry}, {"quantity", result.quantity}, {"plan", result.plan.to_json()}};
}

// Keeps the order of `layers`, one percentage each. In automatic mode requests that add up to more
// than `hard_cap` are scaled in proportion: 3 and 2 under a cap of 4 become 3*4/5 = 2.4 and 2*4/5
// = 1.6. Fixed mode never scales.
std::vector<Decimal> exchange_layer_recommendations(const std::vector<pure_ai::TradePlan>& layers,
                                                    const Decimal& hard_cap, bool automatic) {
  std::vector<Decimal> out;
  for (const auto& layer : layers) out.push_back(layer.recommended_risk_pct);
  if (automatic) {
    Decimal requested = 0;
    // A zero or negative request counts as 0, so it can't offset the positive ones and hide an
    // excess.
    for (const Decimal& value : out) requested += value > 0 ? value : Decimal(0);
    if (requested > 0 && requested > hard_cap) {
      for (Decimal& value : out) value = value * hard_cap / requested;
    }
  }
  // An equal share of the neutral risk for layers without a positive recommendation. The empty
  // check avoids dividing by zero. Shares are filled in after the scaling and the sum isn't scaled
  // again; `size_layers` has the whole group checked later.
  const Decimal neutral =
      layers.empty() ? Decimal(0) : Decimal(neutral_reference_risk_pct(hard_cap) / static_cast<std::int64_t>(layers.size()));
  for (Decimal& value : out) {
    if (value <= 0) value = neutral;
  }
  return out;
}

// The shorter of the plan's own expiry and a cap. With an expiry of 45 and a profile cap of 30 the
// result is 30, but a scalp STOP_MARKET entry gets 5. There is no lower bound, so a zero expiry
// stays zero.
std::int64_t exchange_pending_minutes(std::int64_t expires_minutes, bool scalp, std::string_view entry_type,
                                      int profile_max_pending_minutes) {
  const std::int64_t cap = scalp && entry_type == "STOP_MARKET" ? 5 : profile_max_pending_minutes;
  return std::min(expires_minutes, cap);
}

// ---- The hard blocker of the every-analysis frequency ----------------------------------------------

void ExchangeEngine::_mandatory_execution_blocked(const std::string& category, const std::string& error,
                                                  const Json& plan, const Json& market) {
  std::string detail = cut_characters(loose::trim(error), 900);
  if (detail.empty()) detail = "Error";
  // The binding can be gone by now, so the venue name has a fallback and the refusal is still
  // recorded.
  const auto bound = binding();
  const std::string venue = bound && bound->api ? bound->api->name() : "exchange";
  // The markers go on a copy: the state keeps the marked plan, while the log below gets the plan
  // as it was passed in. A plan that is not an object starts as an empty one so the keys can be
  // set.
  Json marked = plan.is_object() ? plan : Json::object();
  marked["_execution_status"] = "mandatory_exchange_blocked";
  marked["_execution_blocker_category"] = category;
  marked["_execution_reason"] = detail;
  // Must agree with the 30 seconds promised in the message.
  const double at = now() + 30.0;
  set_state([&](ExchangeState& s) {
    s.mode = "PLAN_REJECTED";
    s.message = "每次分析必下单被交易所硬规则阻止：" + category + "；" + detail + "。30秒后使用最新行情重试";
    s.next_analysis_at = at;
    s.last_plan = marked;
  });
  _log("orders", Json{{"event", "mandatory_exchange_execution_blocked"},
                      {"blocker_category", category},
                      {"error", detail},
                      {"plan", plan},
                      {"market_symbol", symbol()},
                      {"venue", venue}});
  _save();
  _review_async(market);
}

// ---- Owned orders and one submission ------------------------------------------------------------------

Json ExchangeEngine::_owned_order_state(const std::vector<Json>& positions, const std::vector<Json>& orders) const {
  // Without a trade of the engine's own, whatever stands on the symbol is reported as zero. With
  // one, every position row counts but orders are filtered: one position and three orders, two of
  // them recognised, give 1 and 2.
  if (!_has_managed_trade_context()) return Json{{"positions", 0}, {"orders", 0}};
  std::int64_t own = 0;
  for (const Json& row : orders) own += is_quillmarsh_order(row) ? 1 : 0;
  return Json{{"positions", static_cast<std::int64_t>(positions.size())}, {"orders", own}};
}

// Checks the context, then either requires an empty symbol (no own trade) or first looks after the
// trade that is there, and only then submits. Each refusal is an exception; `submit_layers` tells
// them apart by type, so a changed type changes what happens to the record.
ExchangeSubmitResult ExchangeEngine::_submit_entry(const pure_ai::TradePlan& layer, const Decimal& quantity,
                                                   const SubmitEntryOptions& options) {
  const auto bound = binding();
  if (!bound || !bound->executor || !bound->api) throw ExchangeAPIError(CONTEXT_CHANGED);
  // Holding the pointer keeps this executor alive through the call and lets the revalidation
  // notice a rebinding by comparing identity.
  const std::shared_ptr<ExchangeExecutor> captured = bound->executor;
  const std::vector<std::string> signature = _analysis_policy_signature();
  // The caller's snapshot comes first: it lets a settings change made before this call be noticed.
  // Falling back to the current settings only covers changes from here on.
  const std::vector<std::string> budget = options.budget_settings.value_or(_entry_budget_settings());
  // The captured values are copies, including the entry type, so the callback doesn't depend on
  // the `layer` reference. It reads the state and binding anew on each call and compares them with
  // what was captured at entry.
  const auto revalidate = [this, captured, signature, budget, type = layer.entry_type] {
    const ExchangeState s = status();
    const auto current = binding();
    if (config_.get(keys::analysis_only) || !s.enabled || s.safety_locked || !current ||
        current->executor != captured || _analysis_policy_signature() != signature) {
      throw ExchangeAPIError(CONTEXT_CHANGED);
    }
    _check_entry_settings(type, budget);
  };
  revalidate();

  // Only a trade of the engine's own at the venue (a pending entry, an own fill, or an earlier layer
  // of this submission) is managed here; an analysis that merely opened its record owns nothing yet.
  const ExchangeState before = status();
  // `allow_existing` is set for every layer after the first; without it, a fill of the first layer
  // would look like the user's position and stop the group.
  const bool own_trade = !before.pending.is_null() || before.position_opened_at.has_value() || options.allow_existing;
  if (!own_trade) {
    // Fresh reads: the client's cache may predate a position the user opened during the AI calls.
    if (!bound->api->live_positions(bound->symbol).empty()) throw ForeignActivityBeforeEntry(true, bound->api->name());
    if (!bound->api->live_orders(bound->symbol).empty()) throw ForeignActivityBeforeEntry(false, bound->api->name());
  } else {
    std::vector<Json> positions = bound->api->positions(bound->symbol);
    std::vector<Json> orders = bound->api->orders(bound->symbol);
    if (!positions.empty()) {
      // Protection comes before the holding-time check and before any new layer, so exposure isn't
      // added to a position whose protection is incomplete.
      if (!captured->has_complete_protection(orders)) {
        const ExchangeState s = status();
        pure_ai::TradePlan protection;
        // While an entry is still recorded as pending, its plan is matched to the position found;
        // otherwise the protection is rebuilt from the last plan.
        if (!s.pending.is_null()) {
          protection = _pending_plan_from_position(positions);
        } else {
          Json mark = nullptr;
          // Venues name the price differently; the first key with a usable value wins. If none has
          // one, `mark` stays null.
          for (const char* key : {"markPrice", "markPx", "last"}) {
            if (loose::truthy(loose::member(positions.front(), key))) {
              mark = positions.front()[key];
              break;
            }
          }
          protection = pure_ai::parse_trade_plan(s.last_plan, decimal::from_json(mark).value_or(Decimal(0)), true);
        }
        captured->ensure_protection(protection);
      }
      const ExchangeState s = status();
      // Minutes to seconds: a limit of 240 minutes is reached at 14400 seconds. A position without
      // a recorded opening time skips the check.
      const double held_limit = static_cast<double>(detail::_profile(config_, bound->symbol).max_holding_minutes) * 60.0;
      if (s.position_opened_at && now() - *s.position_opened_at >= held_limit) {
        // The throw after the close is needed: falling through would open a new layer right after
        // the old trade was ended for its age.
        safe_close(false);
        throw ExchangeAPIError("原持仓已到管理退出时间，取消本次新开仓");
      }
    } else if (!status().pending.is_null()) {
      // No position but a recorded entry: it is polled first, with the orders just read, so the
      // new submission doesn't act on an outdated pending state.
      _monitor_pending(orders, false);
    }
    // The calls above take time and can change the state, so the first check no longer vouches for
    // it.
    revalidate();
  }
  // The callback travels with the order so the executor can repeat the same check during its own
  // work.
  return captured->submit(layer, quantity, options.allow_existing, options.maximum_entries, options.plan_id, revalidate);
}

// ---- The execution stage ------------------------------------------------------------------------------

// Steps 1-4: live re-pricing of MARKET and STOP_MARKET plans, the scalp guards, the chase limit,
// live structure contact and the breakout gate. False when the cycle ended.
bool ExchangeEngine::AnalysisCycle::reprice() {
  // Copies, because `trade` is replaced by the repriced plan further down. Other entry types skip
  // the live quote and go straight to the breakout gate with their planned prices.
  const std::string side = trade->side;
  const std::string type = trade->entry_type;
  if (type == "MARKET" || type == "STOP_MARKET") {
    const ExchangeBookQuote quote = bound->api->book_quote(bound->symbol);
    const Decimal live = (decimal::from_double(quote.bid) + decimal::from_double(quote.ask)) / 2;
    // Works on a copy so an early rejection leaves `compact` with the data the analysis saw.
    Json live_compact = compact;
    live_compact["bid"] = quote.bid;
    live_compact["ask"] = quote.ask;
    if (type == "MARKET") {
      if (scalp) {
        const double mid = decimal::to_double(live);
        std::string reason = pure_ai::scalp_market_entry_guard(plan, live_compact, mid, side);
        Json closed = Json::array();
        e.with_lifecycle([&](TradeLifecycleJournal& journal) {
          for (const auto& record : journal.recent(20)) closed.push_back(record);
        });
        const Json failure = pure_ai::scalp_recent_failure_guard(closed, live_compact, mid, side, plan);
        // Either guard is enough to reject. The text comes from the entry guard, then the failure
        // guard's instruction, then a fixed sentence, so the message is never blank.
        if (!reason.empty() || loose::truthy(loose::member(failure, "blocked"))) {
          if (reason.empty()) reason = loose::text(loose::member(failure, "instruction"));
          if (reason.empty()) reason = "近期同区域失败原型仍未改变";
          e._log("orders", Json{{"event", "scalp_market_quality_rejected"},
                                {"side", side},
                                {"reason", reason},
                                {"failure_guard", failure}});
          end_wait("PLAN_REJECTED", "短线市价入场发现明确反证，本轮不提交；30秒后重新分析：" + reason, 30.0);
          return false;
        }
      }
      // A plan without a take-profit falls back to the decision price, which makes the target
      // distance 0 and skips the chase limit.
      const Decimal take = trade->take_profit_price.value_or(decision_price);
      const Decimal target = take >= decision_price ? Decimal(take - decision_price) : Decimal(decision_price - take);
      const Decimal consumed = side == "LONG" ? Decimal(live - decision_price) : Decimal(decision_price - live);
      // Measured at the mid price. A LONG decided at 100 with take-profit 110 has a target of 10:
      // at 102.2 the move of 2.2 reaches the limit and is rejected, at 102.1 it passes. A SHORT
      // mirrors this, and a move against the side is negative and passes.
      if (target > 0 && consumed >= target * decimal::parse("0.22")) {
        e._log("orders", Json{{"event", "market_entry_stale_rejected"},
                              {"side", side},
                              {"decision_price", decimal::format(decision_price)},
                              {"live_price", decimal::format(live)},
                              {"target", decimal::format(take)},
                              {"consumed_target_ratio", ratio_text(decimal::divide(consumed, target, 8))}});
        end_wait("PLAN_REJECTED", "AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，30秒后重新分析", 30.0);
        return false;
      }
    }
    // A MARKET layer fills at the far side of the book (a buy at the ask, a sell at the bid), and is
    // priced and sized there so its stop distance and budget hold at the fill.
    const Decimal fill = type != "MARKET" ? live
                         : side == "LONG" ? decimal::from_double(quote.ask)
                                          : decimal::from_double(quote.bid);
    // Parsed again from the plan at the fill price instead of patching `trade`; prices are
    // normalized before the rules check, so the rules judge the values that would be sent.
    pure_ai::TradePlan repriced = pure_ai::parse_trade_plan(plan, fill);
    bound->executor->normalize_prices(repriced);
    if (type == "MARKET") e._validate_plan_rules(repriced, thresholds());
    structure = build_market_structure_map(live_compact);
    live_compact["market_structure_map"] = structure.to_json();
    // From here on the cycle uses the live data: the price checks in `execute`, the later layers
    // in `size_layers` and the review all read `compact`.
    compact = live_compact;
    if (const auto block = entry_structure_block(structure, side)) {
      const int retry = scalp ? 30 : 60;
      e._log("orders", Json{{"event", "live_structure_contact_rejected"},
                            {"side", side},
                            {"structure", structure.to_json()},
                            {"retry_seconds", retry}});
      const std::string head = type == "MARKET" ? "提交前结构已变化：关键区" : "提交前突破条件已变化：关键区";
      const std::string tail = type == "MARKET" ? "秒后按最新行情重析" : "秒后重析";
      end_wait("PLAN_REJECTED", head + block->zone.state + "，暂不追" + side + "；" + std::to_string(retry) + tail, retry);
      return false;
    }
    // Without writing the prices back, the stored plan and pending record would differ from what
    // is submitted.
    pure_ai::write_plan_prices(plan, repriced);
    plan["execution_repriced_at"] = beijing_iso_text(e.clock_.now());
    if (type == "STOP_MARKET") {
      // Stored as "pending_guard" with the entry; null when rules protection is off.
      guard = e._rules_protection_enabled()
                  ? pure_ai::normalize_pending_guard(plan, live, repriced.entry_price.value_or(live), guard_floor, false)
                  : Json(nullptr);
      // A STOP_MARKET plan keeps its further layers and replaces only the first, while a MARKET
      // plan is reduced to one layer at the live price.
      if (!layers.empty()) layers.front() = repriced;
    } else {
      layers = {repriced};
    }
    trade = repriced;
  }
  const std::string reasons = detail::_breakout_rejection(e.config_, plan, *trade);
  if (!reasons.empty()) {
    // A profile value of zero or less means 5 minutes, so a rejected plan can't be retried at
    // once.
    const int retry = profile.rejected_retry_minutes > 0 ? profile.rejected_retry_minutes : 5;
    end_wait("PLAN_REJECTED", "突破单未达到高置信度门槛，未下单；" + std::to_string(retry) + "分钟后重新分析：" + reasons,
             retry * 60.0);
    return false;
  }
  return true;
}

// Step 8: the quantity of every layer and the group check against the budget.
bool ExchangeEngine::AnalysisCycle::size_layers() {
  const Config& c = e.config_;
  const bool automatic = loose::lower(loose::trim(c.get(keys::pure_ai_sizing_mode))) == "auto";
  // The setting is limited to 50 percent: 80 becomes 50, 2 stays 2.
  const Decimal hard_cap = std::min(Decimal(50), decimal::from_double(c.get(keys::pure_ai_max_risk_pct)));
  const Decimal balance_value = decimal::from_double(fresh_balance.balance);
  const auto count = static_cast<std::int64_t>(layers.size());
  const std::vector<Decimal> recommendations = exchange_layer_recommendations(layers, hard_cap, automatic);
  const double maker = c.get(keys::pure_ai_exchange_maker_fee_pct);
  const double taker = c.get(keys::pure_ai_exchange_taker_fee_pct);
  const Decimal fixed = decimal::from_double(c.get(keys::pure_ai_fixed_volume));
  const auto reference = decimal::from_json(loose::member(sizing_context, "neutral_reference_volume"));
  prepared.clear();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // A copy, since normalizing changes the prices and `layers` should keep its own.
    pure_ai::TradePlan layer = layers[i];
    // `execute` has already validated the leading trade; only the further layers still need it.
    if (i > 0) {
      bound->executor->normalize_prices(layer);
      bound->executor->validate_prices(layer, compact, profile.key, maker, taker);
    }
    const double confidence = layer.sizing_confidence > 0 ? layer.sizing_confidence : layer.confidence;
    // In fixed mode the quantity comes from the configured volume and every layer is given the
    // full cap; the group check below is what limits their sum.
    const Decimal risk = automatic ? execution_auto_risk_pct(c, balance_value, recommendations[i], Json(confidence),
                                                             count, true)
                                   : hard_cap;
    Decimal quantity = bound->executor->quantity(layer, fresh_balance, automatic ? "auto" : "fixed", fixed, risk);
    // The reference-volume cap applies only to automatic groups of several layers under the legacy
    // budget. The capped amount is snapped again so it fits the venue's quantity step.
    if (automatic && count > 1 && legacy_dynamic_budget(c) && reference) {
      quantity = bound->executor->snap_quantity(
          cap_multi_position_size(quantity, *reference, bound->executor->quantity_step()));
    }
    prepared.emplace_back(layer, quantity);
  }
  const Decimal group = automatic ? risk_budget_limit_pct(c, balance_value, count) : hard_cap;
  // A group over budget has to surface as an exception, because `execute` ignores the returned
  // bool.
  bound->executor->validate_total_risk(prepared, fresh_balance, group);
  return true;
}

// Steps 5-12 after re-pricing.
void ExchangeEngine::AnalysisCycle::execute() {
  if (!reprice()) return;
  // Read only after re-pricing passed, and then used for the sizing, the group check and the
  // record alike.
  fresh_balance = bound->api->balance(bound->settlement_currency);
  const double maker = e.config_.get(keys::pure_ai_exchange_maker_fee_pct);
  const double taker = e.config_.get(keys::pure_ai_exchange_taker_fee_pct);
  // Checked before the lifecycle record is opened, so a refusal here has no record to close.
  try {
    bound->executor->validate_prices(*trade, compact, profile.key, maker, taker);
  } catch (const ExchangeAPIError& error) {
    if (!every_analysis) throw;
    e._mandatory_execution_blocked("price_legality", error.what(), plan, compact);
    return;
  }

  TradeDecision decision;
  decision.venue = bound->api->name();
  decision.symbol = bound->symbol;
  decision.profile = profile.key;
  decision.ai1 = ai1;
  decision.ai2 = scalp ? Json(nullptr) : plan;
  decision.decision_price = decimal::to_double(decision_price);
  decision.planned_side = trade->side;
  decision.entry_type = trade->entry_type;
  // A missing entry price is recorded as the decision price; a missing stop or take-profit is
  // recorded as 0.
  decision.requested_entry = decimal::to_double(trade->entry_price.value_or(decision_price));
  decision.stop_loss = decimal::to_double(trade->stop_price.value_or(Decimal(0)));
  decision.take_profit = decimal::to_double(trade->take_profit_price.value_or(Decimal(0)));
  decision.account_balance = fresh_balance.balance;
  decision.market_structure = structure.to_json();
  // Opens the record. Every later exit without an order at the venue has to close it again.
  e.with_lifecycle([&](TradeLifecycleJournal& journal) {
    trade_id = loose::text(loose::member(journal.begin(decision), "trade_id"));
  });
  e.set_state([](ExchangeState& s) { s.price_alert = nullptr; });

  // A record left open here would make a later manual position look like the engine's own trade.
  const auto close_unsent = [&](const std::string& error) {
    e.close_unfilled("entry_submission_rejected", Json{{"error", error},
                                                       {"completed_layers", 0},
                                                       {"rollback", Json{{"attempted", false}, {"result", nullptr}}}});
  };
  // Both handlers close the record before anything else. A venue error then becomes a 30-second
  // retry in every-analysis mode; all other errors go on to the caller.
  try {
    size_layers();
  } catch (const ExchangeAPIError& error) {
    close_unsent(error.what());
    if (!every_analysis) throw;
    e._mandatory_execution_blocked("minimum_quantity_or_risk", error.what(), plan, compact);
    return;
  } catch (const std::exception& error) {
    close_unsent(error.what());
    throw;
  }
  // Last check before sending, against the policy signature the cycle holds, because settings may
  // have changed during the pricing and sizing calls.
  if (e._discard_stale_analysis(signature)) {
    close_unsent(CONTEXT_CHANGED);
    return;
  }
  submit_layers();
}

// Steps 10-12: the layers one by one, rollback of an incomplete group, the pending record.
void ExchangeEngine::AnalysisCycle::submit_layers() {
  const std::string plan_id = loose::text(loose::member(plan, "_plan_id"));
  std::vector<ExchangeSubmitResult> results;
  std::string refusal;
  std::string uncertain_client_id;  // a first layer whose answer was lost
  bool uncertain_found = false;
  // What should stand once a layer fills is kept with the trade before the first layer leaves, so
  // a restart at any point places it again.
  if (!prepared.empty()) {
    const pure_ai::TradePlan& first = prepared.front().first;
    e._remember_protection(first.side, first.stop_price, first.take_profit_price);
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    SubmitEntryOptions options;
    // The first layer demands an empty symbol unless the engine already has a trade; later ones
    // expect the earlier layers there.
    options.allow_existing = i > 0;
    options.maximum_entries = e._max_positions();
    options.plan_id = plan_id;
    options.budget_settings = budget_settings;
    try {
      results.push_back(e._submit_entry(prepared[i].first, prepared[i].second, options));
    } catch (const pure_ai::EntryTypeDisabled& error) {
      // A settings refusal isn't a failure: layers already sent are kept and followed, and only
      // the remaining ones are dropped.
      refusal = error.what();
      break;
    } catch (const ForeignActivityBeforeEntry& error) {
      // Only the first layer can end here, since later ones set `allow_existing`. Nothing has been
      // sent, so no rollback is tried and the user's position or orders stay untouched.
      e.close_unfilled("entry_submission_rejected",
                       Json{{"error", error.what()},
                            {"completed_layers", static_cast<std::int64_t>(results.size())},
                            {"rollback", Json{{"attempted", false}, {"result", nullptr}}}});
      const double at = e.now() + EXTERNAL_WAIT_SECONDS;
      const bool position = error.position();
      e.set_state([&](ExchangeState& s) {
        s.mode = position ? "EXTERNAL_POSITION_WAIT" : "EXTERNAL_ORDER_WAIT";
        s.next_analysis_at = at;
        s.message = position ? "检测到非本软件管理的同品种持仓；AI不会平仓、修改保护或叠加仓位，持仓结束后自动恢复分析"
                             : "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析";
      });
      e._log("orders", Json{{"event", "foreign_activity_before_entry"}, {"position", position}, {"plan", plan}});
      e._save();
      return;
    } catch (const std::exception& error) {
      // A first layer sent without an answer may stand or have filled: "not placed" only from the
      // venue's word on its client id. Found or unknown, it is followed as a pending entry.
      // A later layer found so is reported as the engine's own, so the rollback below closes its fill too.
      if (const auto unanswered = bound->executor->take_unanswered_entry()) {
        // The client id was fixed before sending, so it can identify the order even though no
        // venue id came back.
        const ExchangeEntryLookup lookup = e._look_up_entry(unanswered->client_id);
        e._log("orders", Json{{"event", "unanswered_entry_lookup"},
                              {"client_order_id", unanswered->client_id},
                              {"layer", static_cast<std::int64_t>(i)},
                              {"found", lookup.found()},
                              {"absent", lookup.absent()},
                              {"order", lookup.order},
                              {"error", lookup.error},
                              {"send_error", error.what()}});
        // Three outcomes for a first layer: found and unknown are both followed, while a confirmed
        // absence falls through to the ordinary rejection below.
        if (results.empty() && !lookup.absent()) {
          // For an unknown order only the client id is known, so the pending record's "order_id"
          // will be empty and "client_order_id" has to carry the identity.
          Json entry = lookup.found() ? lookup.order : Json{{"clientOrderId", unanswered->client_id}};
          results.push_back(ExchangeSubmitResult{entry, decimal::format(unanswered->quantity), prepared[i].first});
          uncertain_client_id = unanswered->client_id;
          uncertain_found = lookup.found();
          // No further layers go out while the first one is in doubt.
          break;
        }
      }
      Json rollback{{"attempted", !results.empty()}, {"result", nullptr}};
      bool rollback_failed = false;
      if (!results.empty()) {
        try {
          // A failure of the rollback is caught here so that the original submission error still
          // decides how the cycle ends.
          rollback["result"] = e.close_sent_layers("多层提交不完整，已回滚");
        } catch (const std::exception& failure) {
          rollback["result"] = Json{{"success", false}, {"error", failure.what()}};
          e.logger_->error("multi-layer rollback failed: {}", failure.what());
          rollback_failed = true;
        }
      }
      const Json broker{{"error", error.what()},
                        {"completed_layers", static_cast<std::int64_t>(results.size())},
                        {"rollback", rollback}};
      const char* reason = results.empty() ? "entry_submission_rejected" : "multi_layer_submission_rolled_back";
      if (rollback_failed) {
        // What the failed rollback left stays the engine's own trade, so the next passes protect
        // it or close it (flat: finish it); a closed record would leave it open without a stop as a
        // foreign position.
        const double opened = e.now();
        // An opening time makes `_submit_entry` treat the remainder as the engine's own even
        // though no pending entry is recorded.
        e.set_state([&](ExchangeState& s) { s.position_opened_at = opened; });
        {
          // `extras_` is shared, so it is changed under the state mutex; the inner scope releases
          // the lock before logging.
          std::lock_guard guard(e.state_mutex_);
          if (e.extras_.own_protection.is_object()) e.extras_.own_protection["close_owed"] = true;
        }
        e._log("orders", Json{{"event", "multi_layer_rollback_failed_trade_kept"}, {"reason", reason}, {"details", broker}});
      } else {
        e.close_unfilled(reason, broker);
      }
      // Only venue errors become the 30-second retry; any other exception is passed on even in
      // every-analysis mode.
      if (every_analysis && dynamic_cast<const ExchangeAPIError*>(&error)) {
        e._mandatory_execution_blocked("venue_submission", error.what(), plan, compact);
        return;
      }
      throw;
    }
  }
  // No layer was sent, so the record is closed and the settings text is shown instead of a pending
  // entry.
  if (results.empty()) {
    e.close_unfilled("entry_disabled_by_settings");
    e._entry_settings_wait(refusal);
    return;
  }

  Json layer_results = Json::array();
  for (const auto& result : results) layer_results.push_back(exchange_submit_result_json(result));
  // The journal receives the first layer only; the pending record keeps them all.
  e.with_lifecycle([&](TradeLifecycleJournal& journal) { journal.submitted(layer_results.front()); });
  const double at = e.now();
  const std::int64_t minutes = exchange_pending_minutes(trade->expires_minutes, scalp, trade->entry_type,
                                                        profile.max_pending_minutes);
  // Review comes after 15 minutes or at expiry, whichever is earlier. With 40 minutes the review
  // is 900 seconds after submission and the expiry 2400; with 5 minutes both fall at 300.
  const double review_at = at + static_cast<double>(std::min<std::int64_t>(15, minutes)) * 60.0;
  Json pending{{"order_id", exchange_first_order_id(results.front().entry)},
               {"plan", plan},
               {"layers", layer_results},
               {"submitted_at", at},
               {"expires_at", at + static_cast<double>(minutes) * 60.0},
               {"next_review_at", review_at},
               {"pending_guard", guard}};
  std::string message = "已提交" + std::to_string(results.size()) + "层" + trade->side + " " + trade->entry_type +
                        "，等待成交";
  if (!uncertain_client_id.empty()) {
    pending["client_order_id"] = uncertain_client_id;
    // An order not yet confirmed gets a 30-second expiry instead of the plan's, so the doubt is
    // settled soon. A found order keeps the normal one.
    if (!uncertain_found) {
      pending["submission_status"] = "UNKNOWN";
      pending["expires_at"] = at + 30.0;
    }
    message = uncertain_found ? "入场回执丢失，已按客户端编号在交易所找到本程序的订单，成交后立即提交保护单"
                              : "入场回执暂时未知，正在按客户端编号复核交易所订单，期间不会重复下单";
  }
  // Pending entry, plan and mode change in one call, so a reader doesn't meet `ENTRY_PENDING`
  // without its entry.
  e.set_state([&](ExchangeState& s) {
    s.pending = pending;
    s.last_plan = plan;
    s.mode = "ENTRY_PENDING";
    s.message = message;
    s.next_analysis_at = review_at;
  });
  e._log("orders", Json{{"event", "entry_submitted"}, {"trade_id", trade_id}, {"result", Json{{"layers", layer_results}}}});
  // Some layers were sent before a setting stopped the rest: the entry stays pending and the cycle
  // ends through the settings wait.
  if (!refusal.empty()) {
    e._entry_settings_wait(refusal);
    return;
  }
  e._save();
  e._review_async(compact);
}

}  // namespace brightloom
