// The exchange trader's local confirmation watch: armed from a plan that waits for a reaction in a
// candidate zone, fed the live quote on every pass, and turned into a protected market entry once a
// zone confirms. An entry whose answer is uncertain is resolved from the venue's position, never by
// sending a second order for the same fill.

#include <algorithm>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/exchange/exchange_engine_submission.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/scalp_execution.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom {
namespace {

// Age limit for reusing a book quote: one stamped 1.9 seconds ago serves the pass, one stamped
// exactly 2.0 seconds ago is fetched again.
constexpr double QUOTE_CACHE_SECONDS = 2.0;

// Gathers the executor's trading rules in the shape the monitor stores under
// market["symbol_rules"], where the metrics and the price validation receive them with the quote.
// The tick goes out as a number, the quantity step as formatted decimal text.
Json rules_json(const ExchangeExecutor& executor) {
  const ExchangeRules rules = executor.rules();
  return Json{{"tick_size", decimal::to_double(executor.tick())},
              {"quantity_step", decimal::format(executor.quantity_step())},
              {"filters", rules.filters},
              {"lot_size", rules.lot_size},
              {"min_size", rules.min_size},
              {"contract_value", rules.contract_value}};
}

// The side comes from the sign of the first usable amount, so -0.5 gives SHORT. A missing,
// unreadable or zero amount moves on to the next key; when neither key helps the result is empty,
// which matches no LONG or SHORT plan in the comparisons below.
std::string position_side(const Json& row) {
  for (const char* key : {"positionAmt", "pos"}) {
    const auto amount = decimal::from_json(loose::member(row, key));
    if (!amount || *amount == 0) continue;
    return *amount > 0 ? "LONG" : "SHORT";
  }
  return {};
}

}  // namespace

// Puts a watch in place for _monitor_scalp_trigger to pick up on later passes. With market entries
// disabled it returns before touching the state, because a confirmed zone is entered at market.
void ExchangeEngine::_arm_scalp_trigger(const Json& plan, const Json& live_compact, const Decimal& live_mid) {
  if (_entry_disabled("MARKET", plan)) return;
  const ExchangeTimeframeProfile profile = detail::_profile(config_, symbol());
  const pure_ai::ArmedScalpWatch armed = pure_ai::arm_scalp_trigger_watch(
      plan, decimal::to_double(live_mid), live_compact, now(), profile.key, profile.name);
  set_state([&](ExchangeState& s) { pure_ai::enter_scalp_watch(s, armed); });
  _log("orders", armed.log);
  _save();
}

// One pass over the armed watch. It works on a copy, so venue requests run without holding the
// state, and the copy is written back only while the stored watch is still the same one. The order
// is fixed: end checks, quote, watch update, entry checks, journal record, submission, then the
// position read that decides what the state may claim.
void ExchangeEngine::_monitor_scalp_trigger() {
  const ExchangeState state = status();
  Json watch = state.scalp_trigger;
  if (state.safety_locked || !watch.is_object()) return;
  const auto bound = binding();
  if (!bound || !bound->api || !bound->executor) return;
  // Disabled market entries pause the watch rather than end it: the pass stops before the expiry
  // check and leaves the stored trigger as it is.
  if (_entry_disabled("MARKET")) return;
  ExchangeAPI& api = *bound->api;
  ExchangeExecutor& executor = *bound->executor;

  // Ends the watch the pass began with; nothing when the controls dropped it meanwhile.
  const auto end_watch = [&](const pure_ai::ScalpWatchEnd& end) {
    _log("orders", end.log);
    // A retry_in of 30 sets the next time 30 seconds from now; zero or a negative value hands over
    // 0.0 instead of a time.
    const double next = end.retry_in <= 0 ? 0.0 : now() + end.retry_in;
    set_state([&](ExchangeState& s) { pure_ai::end_scalp_watch(s, watch, end, next); });
    _save();
  };

  // Both end checks run before the quote is read, so a watch that is already finished costs no
  // venue request.
  if (const auto end = pure_ai::scalp_watch_incompatible_end(watch)) return end_watch(*end);
  // One timestamp serves the expiry check, the quote's age, the watch update and the
  // failed-location check, so they cannot disagree about the time within a pass.
  const double at = now();
  if (const auto end = pure_ai::scalp_watch_expired_end(watch, at)) return end_watch(*end);

  Json market;
  double mid = 0.0;
  pure_ai::ScalpWatchUpdate update;
  // A failure in the quote, the metrics or the update only skips this pass. The stored watch is
  // untouched until the write-back below, so the next pass starts from the same point.
  try {
    std::optional<ExchangeBookQuote> quote;
    {
      // The lock covers only the look at the cache and is released before book_quote, so a slow
      // venue answer does not hold up other users of state_mutex_.
      std::lock_guard guard(state_mutex_);
      if (scalp_quote_ && at - scalp_quote_at_ < QUOTE_CACHE_SECONDS && scalp_quote_->bid > 0 && scalp_quote_->ask > 0) {
        quote = scalp_quote_;
      }
    }
    if (!quote) {
      quote = api.book_quote(bound->symbol);
      std::lock_guard guard(state_mutex_);
      scalp_quote_ = quote;
      // The stamp is the start of the pass, not the arrival of the answer, so time spent waiting
      // for the venue counts towards the quote's age.
      scalp_quote_at_ = at;
    }
    mid = (quote->bid + quote->ask) / 2.0;
    market = last_compact_market();
    // The last compact market is only a base that the live bid, ask and rules overwrite. Anything
    // but an object is replaced first, since keyed writes into a JSON array or string would throw.
    if (!market.is_object()) market = Json::object();
    market["bid"] = quote->bid;
    market["ask"] = quote->ask;
    market["symbol_rules"] = rules_json(executor);
    const pure_ai::ScalpMarketMetrics metrics = pure_ai::scalp_market_metrics(market);
    update = pure_ai::update_scalp_trigger_watch(watch, mid, metrics.spread, metrics.atr_m1, metrics.tick_size, at);
  } catch (const std::exception& error) {
    logger_->debug("Exchange scalp confirmation quote skipped: {}", explain_error(error, "交易所短线确认行情"));
    return;
  }
  bool current = false;
  // The comparison and the write share one state change. Split in two, a watch dropped or replaced
  // in between would be overwritten by this pass's copy.
  set_state([&](ExchangeState& s) {
    current = pure_ai::same_scalp_watch(s.scalp_trigger, watch);
    if (current) s.scalp_trigger = watch;
  });
  // A watch that is no longer the stored one must not go on to place an order.
  if (!current) return;

  // An end reported for this update stops the pass before the confirmation is looked at.
  if (const auto end = pure_ai::scalp_watch_update_end(watch, update)) return end_watch(*end);
  if (update.confirmed.is_null()) {
    set_state([](ExchangeState& s) {
      s.mode = "SCALP_CONFIRMATION_WAIT";
      s.message = "短线正在观察候选区停顿后的方向释放，穿透的层级已跳过";
    });
    _save();
    return;
  }

  Json candidate = update.confirmed;
  // The JSON plan stays beside the parsed one: raw is what the state, the pending record and the
  // log keep, while plan is normalised and used for sizing and submission.
  Json raw = pure_ai::market_plan_from_candidate(watch, candidate, mid);
  const std::string side = loose::text(loose::member(raw, "side"));
  Json closed = Json::array();
  with_lifecycle([&](TradeLifecycleJournal& journal) {
    // The latest 20 journal records serve twice, for the failed-location check here and for the
    // sizing context further down.
    for (const auto& record : journal.recent(20)) closed.push_back(record);
  });
  if (const auto end = pure_ai::scalp_failed_location_end(closed, market, mid, raw, candidate, at)) {
    return end_watch(*end);
  }

  const Config& c = config_;
  const std::string profile_key = loose::text_or(loose::member(watch, "profile_key"), "scalp");
  const double maker = c.get(keys::pure_ai_exchange_maker_fee_pct);
  const double taker = c.get(keys::pure_ai_exchange_taker_fee_pct);
  const int maximum = _max_positions();
  const bool multi = _multi_enabled();
  bool position_existed = false;
  // True only while a journal record opened by this pass is still open. The failure paths use it
  // to tell their own record from a trade that was already running.
  bool begun = false;
  std::string trade_id;
  pure_ai::TradePlan plan;
  ExchangeSubmitResult result;
  const auto close_begun = [&](const std::string& reason, const Json& broker) {
    if (!begun) return;
    CloseDetails details;
    details.broker = broker;
    with_lifecycle([&](TradeLifecycleJournal& journal) {
      // The active record is compared by trade_id before closing, so a different trade that has
      // become active in the meantime is left alone.
      const auto active = journal.active();
      if (active && loose::text(loose::member(*active, "trade_id")) == trade_id) journal.close(reason, details);
    });
    begun = false;
  };
  try {
    // The confirmation entry is a MARKET order: it fills at the far side of the book (a buy at the
    // ask, a sell at the bid) and is priced and sized there, so the budget holds at the fill.
    const double fill = loose::finite_or(loose::member(market, side == "LONG" ? "ask" : "bid"), mid);
    // With bid 100 and ask 102 a LONG is priced at 102, not at the mid of 101. A side that is zero
    // or negative falls back to the mid.
    const Decimal live = decimal::from_double(fill > 0 ? fill : mid);
    plan = pure_ai::parse_trade_plan(raw, live);
    // Normalising comes first so that the rule check, the price check and the sizing all work on
    // the adjusted prices.
    executor.normalize_prices(plan);
    // A confirmation entry is held to the pending-entry threshold, not the market one.
    const double pending_threshold = c.get(keys::pure_ai_pending_min_confidence);
    _validate_plan_rules(plan, Json{{"market_min_confidence", pending_threshold},
                                    {"pending_min_confidence", pending_threshold},
                                    {"stop_min_confidence", c.get(keys::pure_ai_stop_min_confidence)},
                                    {"profile_min_confidence", 0},
                                    {"minimum_reward_risk", c.get(keys::pure_ai_min_reward_risk)},
                                    {"maker_fee_pct", maker},
                                    {"taker_fee_pct", taker}});
    executor.validate_prices(plan, market, profile_key, maker, taker);

    const std::vector<Json> positions = api.live_positions(bound->symbol);
    if (positions.size() > 1) throw ExchangeAPIError("账户返回多个同品种持仓，归属无法唯一确认；本轮不叠加仓位");
    const std::string existing = positions.empty() ? std::string() : position_side(positions.front());
    // Set before the busy check on purpose: from here on a failure with a position open reaches
    // the handler that keeps the position and the remaining candidates instead of ending the
    // watch.
    position_existed = !positions.empty();
    const bool busy = position_existed || !api.live_orders(bound->symbol).empty();
    // With several entries allowed, a maximum of 3 and one LONG position, a LONG plan passes even
    // if orders are live, while a SHORT plan is refused. Live orders without a position are
    // refused too, because the empty side matches no plan.
    if (busy && !(multi && static_cast<int>(positions.size()) < maximum && existing == plan.side)) {
      throw ExchangeAPIError("确认入场前检测到账户已有仓位或挂单");
    }

    const ExchangeBalance balance = api.balance(bound->settlement_currency);
    // Taken before the quantity is worked out and passed along with the order, so the submission
    // receives the budget settings as they stood ahead of the sizing.
    const std::vector<std::string> fingerprint = _entry_budget_settings();
    const bool automatic = loose::lower(loose::trim(c.get(keys::pure_ai_sizing_mode))) == "auto";
    const Decimal balance_value = decimal::from_double(balance.balance);
    const double confidence = plan.sizing_confidence > 0 ? plan.sizing_confidence : plan.confidence;
    // A recommendation of zero or less is passed as absent, not as a risk of zero percent.
    const std::optional<Decimal> recommended =
        plan.recommended_risk_pct > 0 ? std::optional<Decimal>(plan.recommended_risk_pct) : std::nullopt;
    // Automatic sizing derives the risk from balance, recommendation and confidence, and is told
    // how many entries may share it. Otherwise the configured percentage applies with a ceiling of
    // 50: 80 becomes 50, 2 stays 2.
    const Decimal risk = automatic ? execution_auto_risk_pct(c, balance_value, recommended, Json(confidence),
                                                             multi ? maximum : 1)
                                   : std::min(Decimal(50), decimal::from_double(c.get(keys::pure_ai_max_risk_pct)));
    Decimal quantity = executor.quantity(plan, balance, automatic ? "auto" : "fixed",
                                         decimal::from_double(c.get(keys::pure_ai_fixed_volume)), risk);
    if (automatic && multi && legacy_dynamic_budget(c)) {
      const Json sizing = detail::_position_sizing_context(c, executor, market, balance, detail::_profile(c, bound->symbol),
                                                           closed);
      // Without a readable reference volume the quantity stays uncapped by this step.
      if (const auto reference = decimal::from_json(loose::member(sizing, "neutral_reference_volume"))) {
        quantity = cap_multi_position_size(quantity, *reference, executor.quantity_step());
      }
    }
    // Snapping comes last because the cap above may have changed the quantity.
    if (automatic) quantity = executor.snap_quantity(quantity);

    with_lifecycle([&](TradeLifecycleJournal& journal) {
      // An added layer joins the trade already active and leaves begun false, so a failure of the
      // layer cannot close the record of the whole trade.
      if (const auto active = journal.active()) {
        trade_id = loose::text(loose::member(*active, "trade_id"));
        return;
      }
      const Json& analysis = loose::member(watch, "analysis");
      TradeDecision decision =
          pure_ai::scalp_entry_decision(watch, analysis.is_null() ? Json::object() : analysis, plan, mid, mid);
      decision.venue = api.name();
      decision.symbol = bound->symbol;
      decision.account_balance = balance.balance;
      // The record is opened before the order goes out, so a fill whose answer is lost still has a
      // trade to belong to.
      trade_id = loose::text(loose::member(journal.begin(decision), "trade_id"));
      begun = true;
    });

    SubmitEntryOptions options;
    options.allow_existing = position_existed;
    options.maximum_entries = maximum;
    options.budget_settings = fingerprint;
    // Only a first entry records its stop and target, and does so ahead of the submission; an
    // added layer leaves the remembered protection as it is.
    if (!position_existed) _remember_protection(plan.side, plan.stop_price, plan.take_profit_price);
    result = _submit_entry(plan, quantity, options);
    const Json submitted = exchange_submit_result_json(result);
    with_lifecycle([&](TradeLifecycleJournal& journal) { journal.submitted(submitted); });
  } catch (const pure_ai::EntryTypeDisabled& refusal) {
    // A refusal by the settings is handled apart from other failures, with no order lookup. The
    // plan is handed to the wait only when no position was open.
    close_begun("entry_disabled_by_settings", nullptr);
    _entry_settings_wait(refusal.what(), position_existed ? Json(nullptr) : raw);
    return;
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // With a position already open, the venue's position alone cannot show whether this layer
    // filled. Nothing is concluded: the watch and the position stay, and a new look is due in 5
    // seconds.
    if (position_existed) {
      set_state([&](ExchangeState& s) {
        s.mode = "POSITION_OPEN";
        s.message = "短线附加层提交未确认，保留现有仓位和剩余候选，稍后复核";
        s.next_analysis_at = now() + 5.0;
      });
      _save();
      return;
    }
    if (begun) {
      // The order may stand or have filled although its answer was lost: its client id is looked up
      // before anything is concluded, and the venue's position is read after that.
      const std::optional<ExchangeUnansweredEntry> unanswered = executor.take_unanswered_entry();
      std::optional<ExchangeEntryLookup> lookup;
      if (unanswered) {
        lookup = _look_up_entry(unanswered->client_id);
        _log("orders", Json{{"event", "unanswered_entry_lookup"},
                            {"client_order_id", unanswered->client_id},
                            {"found", lookup->found()},
                            {"absent", lookup->absent()},
                            {"order", lookup->order},
                            {"error", lookup->error}});
      }
      // Three outcomes must stay distinct: no value means the read failed, an empty list means the
      // venue reported no position, and a filled list holds what it reported.
      std::optional<std::vector<Json>> seen;
      try {
        seen = api.live_positions(bound->symbol);
      } catch (const std::exception&) {
        seen.reset();
      }
      // True when the order was found and also when the lookup gave no clear answer; only a
      // confirmed absence rules the entry out.
      const bool own_entry_possible = lookup && !lookup->absent();
      // A failed position read waits here whatever the lookup said. An empty list waits only while
      // the order may exist; with a confirmed absence, or no client id to look up, it falls
      // through to the rejection.
      if (!seen || (own_entry_possible && seen->empty())) {
        const double stamp = now();
        const bool found = lookup && lookup->found();
        const Json pending{{"order_id", found ? exchange_first_order_id(lookup->order) : std::string()},
                           {"client_order_id", unanswered ? unanswered->client_id : std::string()},
                           {"plan", raw},
                           {"submitted_at", stamp},
                           {"expires_at", stamp + 30.0},
                           {"next_review_at", stamp + 5.0},
                           {"pending_guard", nullptr},
                           {"submission_status", found ? "FOUND_BY_CLIENT_ID" : "UNKNOWN"}};
        set_state([&](ExchangeState& s) {
          // The trigger is cleared in the same state change that sets the pending entry, so the
          // same watch cannot confirm again while the first order is unresolved.
          s.scalp_trigger = nullptr;
          s.pending = pending;
          s.mode = "ENTRY_SYNC";
          s.message = found ? "短线入场回执丢失，已按客户端编号在交易所找到本程序的订单，成交后立即提交保护单，期间不会重复下单"
                            : "短线入场回执暂时未知，正在复核交易所仓位，期间不会重复下单";
          s.next_analysis_at = stamp + 5.0;
        });
        _save();
        return;
      }
      // A position that the lookup shows is not the entry's is left to the foreign-position wait; one
      // on the entry's side while the lookup could not answer is protected as the entry's fill.
      const bool entry_side = !seen->empty() && position_side(seen->front()) == plan.side;
      // A position read without any lookup, or with the order found, is taken as the entry's. If
      // the lookup failed, a SHORT position under a LONG plan is left alone, while a LONG one is
      // protected.
      if (!seen->empty() && (!lookup || lookup->found() || (!lookup->absent() && entry_side))) {
        try {
          // Protection has to be confirmed before the state may report an open position; a failure
          // leads to the close and the safety wait below.
          executor.ensure_protection(plan);
        } catch (const std::exception& protection) {
          // The close has its own handler so that an error there cannot skip the safety lock set
          // afterwards.
          try {
            executor.close_all("短线成交回执异常且无法确认保护单");
          } catch (const std::exception& failure) {
            logger_->error("Exchange scalp emergency close failed: {}", failure.what());
          }
          close_begun("protection_failed_emergency_close", Json{{"error", protection.what()}});
          const int minutes = _safety_retry_minutes();
          const double next = now() + minutes * 60.0;
          set_state([&](ExchangeState& s) {
            s.scalp_trigger = nullptr;
            s.safety_locked = true;
            s.mode = "SAFETY_WAIT";
            s.next_analysis_at = next;
            s.message = "短线订单可能成交但保护单确认失败，已紧急平仓并暂停" + std::to_string(minutes) + "分钟；智能交易保持开启";
          });
          _save();
          return;
        }
        {
          std::lock_guard guard(state_mutex_);
          cached_positions_ = *seen;
        }
        const double opened = now();
        set_state([&](ExchangeState& s) {
          s.scalp_trigger = nullptr;
          s.position_opened_at = opened;
          s.mode = "POSITION_OPEN";
          s.message = "短线入场回执异常，但交易所已确认持仓和保护单，继续管理";
          s.next_analysis_at = 0.0;
        });
        _record_fill();
        _save();
        return;
      }
      // Reached when the positions could be read and none was taken as this entry's, so the record
      // opened by this pass is closed and the watch ends as rejected.
      close_begun("entry_submission_rejected", Json{{"error", text}});
    }
    return end_watch(pure_ai::scalp_entry_rejected_end(candidate, text));
  }

  // Accepted by the venue.
  const bool keep_watch = pure_ai::record_scalp_layer_fill(watch, candidate, raw, plan, maximum).more;
  const Json result_record = exchange_submit_result_json(result);
  const double stamp = now();
  // An acknowledged order gets 60 seconds before it expires, twice the 30 of an unknown one, with
  // the first review after 5 seconds in both cases.
  const Json pending{{"order_id", exchange_first_order_id(result.entry)},
                     {"plan", raw},
                     {"submitted_at", stamp},
                     {"expires_at", stamp + 60.0},
                     {"next_review_at", stamp + 5.0},
                     {"pending_guard", nullptr},
                     {"submission_status", "ACKNOWLEDGED_MARKET_SYNC"}};
  set_state([&](ExchangeState& s) {
    // A watch the controls dropped while the entry was on its way stays dropped.
    s.scalp_trigger = keep_watch && pure_ai::same_scalp_watch(s.scalp_trigger, watch) ? watch : Json(nullptr);
    s.last_plan = raw;
    s.pending = pending;
    s.position_opened_at.reset();
    s.mode = "ENTRY_SYNC";
    s.next_analysis_at = stamp + 5.0;
    s.message = "短线市价入场已被交易所接收，正在确认成交与服务器保护单，期间不会重复下单";
  });
  // Saved before the position is read, so the pending entry is already on record if that read
  // fails.
  _save();

  std::vector<Json> positions;
  // A failed read says nothing against the accepted order: the pass returns with ENTRY_SYNC and
  // the pending entry in place.
  try {
    positions = api.live_positions(bound->symbol);
  } catch (const std::exception& error) {
    const std::string explained = explain_error(error, "交易所短线成交同步");
    logger_->warn("Exchange scalp entry acknowledged; position sync deferred: {}", explained);
    _log("orders", Json{{"event", "scalp_confirmation_entered_sync_pending"},
                        {"candidate", candidate},
                        {"plan", raw},
                        {"result", result_record},
                        {"error", explained},
                        {"trade_id", trade_id}});
    return;
  }
  // An empty list changes nothing here either; the pending entry set above stays for a later pass.
  if (!positions.empty()) {
    {
      std::lock_guard guard(state_mutex_);
      cached_positions_ = positions;
    }
    // The status names protection only once the program's own stop stands: an entry answered
    // before its fill got none from `submit`.
    std::string unprotected;
    // Unlike the lost-answer path, a protection failure here does not close the position; the text
    // is kept and decides what the state and message say.
    try {
      executor.ensure_protection(plan);
    } catch (const std::exception& error) {
      unprotected = explain_exchange_error(error, "交易所短线保护单");
      logger_->warn("Exchange scalp entry filled; protection not confirmed: {}", unprotected);
    }
    const double opened = now();
    const std::string index = loose::text(loose::member(candidate, "index"));
    set_state([&](ExchangeState& s) {
      s.position_opened_at = opened;
      // Unconfirmed, the fill stays a pending entry's first fill: the next pass puts its stop on
      // (within the protection grace) rather than closing a position that only lacks a read.
      if (unprotected.empty()) s.pending = nullptr;
      s.mode = "POSITION_OPEN";
      s.next_analysis_at = 0.0;
      s.message = "短线候选区" + index + "已确认，交易所市价" + plan.side + "成交，" +
                  (unprotected.empty() ? "服务器保护单已提交" : "但本程序止损尚未确认在交易所生效，下一轮立即复核：" + unprotected);
    });
    // Counted only once a position has been read, not when the order was merely accepted.
    _record_fill();
  }
  _log("orders", Json{{"event", "scalp_confirmation_entered"},
                      {"candidate", candidate},
                      {"plan", raw},
                      {"result", result_record},
                      {"trade_id", trade_id}});
  _save();
}

}  // namespace brightloom
