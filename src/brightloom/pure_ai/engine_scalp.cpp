// The confirmation watch in the engine: arming it from a plan, following the live quote on every
// pass, and the market entry of a confirmed zone.

#include <algorithm>
#include <cmath>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/scalp_execution.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom::pure_ai {

using pending_detail::owned_count;

namespace {

// Each count is floored at 0 before adding, so a negative figure cannot cancel a real item: -1
// positions and 1 order give 1.
std::int64_t owned_items(const Json& pure) {
  return std::max<std::int64_t>(0, owned_count(pure, "positions")) +
         std::max<std::int64_t>(0, owned_count(pure, "orders"));
}

// Accepted only until a snapshot newer than the unanswered command says what became of it.
bool unconfirmed(const BridgeAck& ack) { return loose::text(ack.get("confirmed_by")) == "unconfirmed_after_timeout"; }

// Throws when the quote is absent or unreadable, so no price of 0 enters the calculations. During
// a watch pass the exception just skips that pass.
Decimal quote_decimal(const Json& context, const char* key) {
  const auto value = decimal::from_json(loose::member(context, key));
  if (!value) throw KeyError(std::string("行情缺少") + key);
  return *value;
}

}  // namespace

// Turns a plan into a stored watch and places no order. It stops before touching the state when
// the settings hold back market entries, which is the kind of entry a confirmed watch leads to.
void PureAIEngine::_arm_scalp_trigger(const Json& plan, const Json& context, const Decimal& decision_price) {
  if (_entry_settings_wait("MARKET")) return;
  const Json profile = _profile();
  const std::string key = loose::text(loose::member(profile, "key"));
  const ArmedScalpWatch armed = arm_scalp_trigger_watch(plan, decimal::to_double(decision_price), context, now(), key,
                                                        loose::text(loose::member(profile, "name")));
  set_state([&](PureAIState& s) { enter_scalp_watch(s, armed); });
  _log("orders", armed.log);
  _save();
}

// Runs one pass over the armed watch: end it if it is incompatible or expired, feed it the live
// quote, and on a confirmation check, size and send a market entry. It works on a local copy of
// the watch, and the state is updated only if it still holds that same watch.
void PureAIEngine::_monitor_scalp_trigger(const AccountState& /*account*/) {
  Json watch = status().scalp_trigger;
  if (!loose::truthy(watch)) return;
  if (_entry_settings_wait("MARKET")) return;

  // Ends the watch the pass began with; nothing when the controls dropped it meanwhile.
  const auto end_watch = [&](const ScalpWatchEnd& end) {
    _log("orders", end.log);
    // A retry_in of 0 or less stores 0.0 instead of a future time; 30 stores now plus 30 seconds.
    const double next = end.retry_in <= 0 ? 0.0 : now() + end.retry_in;
    bool ended = false;
    // The result tells whether the state still held this watch. If not, the event is logged but
    // nothing is saved.
    set_state([&](PureAIState& s) { ended = end_scalp_watch(s, watch, end, next); });
    if (ended) _save();
  };

  // Compatibility and expiry are checked before a quote is fetched, so a stale watch ends even
  // while market data is failing.
  if (const auto end = scalp_watch_incompatible_end(watch)) return end_watch(*end);
  const double at = now();
  if (const auto end = scalp_watch_expired_end(watch, at)) return end_watch(*end);

  BrokerMarketSnapshot market;
  Json context;
  Decimal bid = 0;
  Decimal ask = 0;
  Decimal live = 0;
  ScalpWatchUpdate update;
  try {
    market = _execution_market(0.0);
    context = detail::_context(market, clock_);
    bid = quote_decimal(context, "bid");
    ask = quote_decimal(context, "ask");
    // The watch follows the middle of the book: bid 2300.00 and ask 2300.40 give 2300.20. The
    // entry itself is priced later from ask or bid.
    live = (bid + ask) / 2;
    const ScalpMarketMetrics metrics = scalp_market_metrics(context);
    update = update_scalp_trigger_watch(watch, decimal::to_double(live), metrics.spread, metrics.atr_m1,
                                        metrics.tick_size, at);
  } catch (const std::exception& error) {
    logger_->debug("Scalp confirmation quote skipped: {}", explain_error(error, "短线确认行情"));
    // A failed quote ends the pass with the stored watch untouched, so one bad snapshot neither
    // advances nor cancels it.
    return;
  }
  // Fetching the quote takes time, and the watch may have been dropped or replaced meanwhile. This
  // check leaves early; the one inside set_state covers the remaining gap before the write.
  const Json original = status().scalp_trigger;
  if (!same_scalp_watch(original, watch)) return;
  set_state([&](PureAIState& s) {
    if (same_scalp_watch(s.scalp_trigger, watch)) s.scalp_trigger = watch;
  });

  // The end check follows the write-back because end_watch compares the stored watch with this
  // copy.
  if (const auto end = scalp_watch_update_end(watch, update)) return end_watch(*end);
  // No confirmation yet, so the progress of this pass is saved and the watch goes on.
  if (update.confirmed.is_null()) {
    _save();
    return;
  }

  Json candidate = update.confirmed;
  const double live_price = decimal::to_double(live);
  // The JSON form of the entry is what later goes into last_plan, the pending record and the log,
  // while the parsed plan below is the one that gets adjusted, checked and sent.
  Json raw = market_plan_from_candidate(watch, candidate, live_price);
  Json closed = Json::array();
  {
    // The journal lock is held just long enough to copy the 20 recent records. The copy serves the
    // failed-location check here and the sizing context further down.
    std::lock_guard journal(journal_mutex_);
    for (const auto& record : lifecycle_->recent(20)) closed.push_back(record);
  }
  if (const auto end = scalp_failed_location_end(closed, context, live_price, raw, candidate, at)) {
    return end_watch(*end);
  }

  // The entry, sized with the settings fingerprint taken now.
  Config& config = *config_;
  const InstanceKind kind = hybrid_ ? InstanceKind::kHybridExecutor : InstanceKind::kTrader;
  // Taken before the volume is worked out and sent along with the command, so the order carries
  // the settings its size was based on.
  const Json fingerprint = _entry_budget_settings();
  const int maximum = _max_positions();
  const bool multi = _multi_enabled();
  const std::string index = loose::text(candidate["index"]);
  // These values live outside the try block because the handlers need them to tell how far the
  // entry got: nothing recorded, a trade begun, or a layer added to an open position.
  bool begun = false;
  bool closed_here = false;
  std::int64_t existing_positions = 0;
  bool owns = false;
  Json trade_id = nullptr;
  TradePlan plan;
  Decimal volume = 0;
  BridgeAck ack;
  bool unanswered = false;  // the entry's answer never came; a snapshot judged it
  // Closes the journal record only if this pass opened it, and only once. A trade that was already
  // active is left alone when a further layer fails. It takes the journal lock itself, so it is
  // called after the blocks holding that lock have ended.
  const auto close_begun = [&](const std::string& reason, const Json& broker) {
    if (!begun || closed_here) return;
    std::lock_guard journal(journal_mutex_);
    CloseDetails details;
    details.broker = broker;
    lifecycle_->close(reason, details);
    closed_here = true;
  };
  try {
    // The confirmed entry goes out at market and fills at the far side of the book: it is priced
    // and sized there, so its stop distance and loss budget hold at the fill.
    const std::string side = loose::upper_text(loose::member(watch, "side"));
    plan = parse_trade_plan(raw, side == "LONG" ? ask : bid);  // as the candidate plan reads its side
    const Json rules = detail::_symbol_rules(market);
    if (price_layer(plan, LayerQuote{config, context, rules, false})) {
      logger_->info("Adjusted trader pending entry away from live quote: {}", loose::dump_compact(plan.to_json()));
    }
    // Rules and prices are checked after the layer adjustment, so the checks apply to the levels
    // that are actually sent.
    detail::_validate_plan_rules(config, plan, submission_gates(config, false));
    detail::_validate_prices(config, plan.side, plan.entry_type, *plan.entry_price, *plan.stop_price,
                             *plan.take_profit_price, bid, ask, rules, context);

    // The account is read again here instead of using the caller's snapshot, because ownership,
    // balance and sizing must reflect the moment of entry.
    const AccountState display = bridge_->read_state();
    const Json display_pure = _pure_state(display);
    existing_positions = owned_count(display_pure, "positions");
    owns = existing_positions > 0 || owned_count(display_pure, "orders") > 0;
    // Existing items are accepted only for layering on the same side below the limit. With a
    // maximum of 3, a LONG plan passes over 2 LONG positions but is refused over 3, or over a
    // SHORT one.
    if (owns && !(multi && existing_positions < maximum &&
                  loose::upper_text(loose::member(display_pure, "side")) == plan.side)) {
      throw RuntimeError("短线确认入场前检测到账户已有交易员模式仓位或挂单");
    }

    const bool auto_sizing = loose::lower(loose::trim(config.get(keys::pure_ai_sizing_mode))) == "auto";
    const bool legacy = auto_sizing && multi && legacy_dynamic_budget(config);
    if (legacy) {
      // The older budget covers the whole stack, so each layer gets an equal share: a recommended
      // 1.5 with a maximum of 3 becomes 0.5 per layer.
      if (plan.recommended_risk_pct > 0) {
        plan.recommended_risk_pct = plan.recommended_risk_pct / static_cast<long long>(maximum);
      } else {
        // Without a recommendation the share comes from a neutral reference, based on the lower of
        // the two configured risk limits.
        const Decimal configured = std::min(decimal::from_double(config.get(keys::pure_ai_max_risk_pct)),
                                            decimal::from_double(config.get(keys::pure_ai_absolute_max_risk_pct)));
        plan.recommended_risk_pct = neutral_reference_risk_pct(configured) / static_cast<long long>(maximum);
      }
    }
    volume = detail::_volume(config, kind, plan, display, rules, multi ? maximum : 1, legacy);
    if (legacy) {
      const Json sizing = detail::_position_sizing_context(config, context, loose::member(context, "symbol_rules"),
                                                           display, _profile(), closed);
      const auto reference = decimal::from_json(loose::member(sizing, "neutral_reference_volume"));
      const auto step = decimal::from_json(loose::member(rules, "volume_step"));
      // The cap applies only when both the neutral volume and the volume step are readable;
      // otherwise the computed volume stands.
      if (reference && step) volume = cap_multi_position_size(volume, *reference, *step);
    }
    if (const std::string warning = detail::_validate_account_risk(config, kind, *plan.entry_price, *plan.stop_price,
                                                                   volume, display, rules);
        !warning.empty()) {
      logger_->warn("{}", warning);
    }

    {
      std::lock_guard journal(journal_mutex_);
      // An active trade is reused and begun stays false, so a failing added layer cannot close the
      // journal record of the open position.
      if (const auto active = lifecycle_->active()) {
        trade_id = loose::member(*active, "trade_id");
      } else {
        TradeDecision decision = scalp_entry_decision(watch, loose::member(watch, "analysis"), plan, live_price,
                                                      decimal::to_double(*plan.entry_price));
        decision.venue = "mt5";
        decision.symbol = config.get(keys::trading_symbol);
        decision.account_balance = display.balance;
        trade_id = loose::member(lifecycle_->begin(decision), "trade_id");
        begun = true;
      }
    }
    // The entry type is fixed to MARKET whatever the plan says, since the zone has already been
    // confirmed. Permission to add to existing positions depends on the count read above.
    const Json arguments{{"symbol", config.get(keys::trading_symbol)},
                         {"side", plan.side},
                         {"entry_type", "MARKET"},
                         {"volume", decimal::to_double(volume)},
                         {"price", decimal::to_double(*plan.entry_price)},
                         {"stop_loss", decimal::to_double(*plan.stop_price)},
                         {"take_profit", decimal::to_double(*plan.take_profit_price)},
                         {"allow_existing", existing_positions > 0},
                         {"maximum_entries", maximum},
                         {"_entry_budget_settings", fingerprint}};
    // Noted before sending, so that a timeout can be judged against the moment the command left.
    const double sent_at = now();
    try {
      ack = _command("pure_ai_place", display, arguments);
    } catch (const TimeoutError& timeout) {
      // Timeouts that do not mean an unanswered command are passed on to the handlers below as
      // ordinary failures.
      if (!pending_detail::unanswered_command(timeout)) throw;
      unanswered = true;
      ack = _judge_place_timeout(timeout, display, sent_at, "", owned_items(display_pure), display_pure);
      // An added layer of unknown fate leaves the open trade as it is, reviewed like any unconfirmed layer.
      if (unconfirmed(ack) && existing_positions > 0) throw;
    }
    if (!ack.success()) {
      // An explicit refusal is final, so the record is closed before throwing. The general handler
      // then sees closed_here set and does not ask the broker again.
      close_begun("entry_submission_rejected", ack.record());
      throw RuntimeError(_ack_error(ack));
    }
  } catch (const EntryTypeDisabled& refusal) {
    close_begun("entry_disabled_by_settings", Json{{"reason", refusal.what()}});
    _entry_settings_wait("MARKET", refusal.what());
    return;
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // With a position already open, a failed layer must not reset the engine. The mode stays
    // POSITION_OPEN, the watch keeps its remaining candidates, and a new look follows 5 seconds
    // after the start of this pass.
    if (existing_positions > 0) {
      set_state([&](PureAIState& s) {
        s.mode = "POSITION_OPEN";
        s.message = "短线第" + index + "层提交未确认，保留现有仓位和剩余候选，稍后复核";
        s.next_analysis_at = at + 5.0;
      });
      _save();
      return;
    }
    if (begun && !closed_here) {
      // The command itself failed: the order may still stand, so the broker decides.
      Json seen = Json::object();
      try {
        seen = _pure_state(bridge_->read_state());
      } catch (const std::exception&) {
        seen = Json::object();
      }
      // A visible position outweighs the failed reply. The engine adopts it, drops the watch so
      // that no further layer is sent, and records the fill.
      if (owned_count(seen, "positions") > 0) {
        const double opened = _mt5_position_time(seen, at);
        set_state([&](PureAIState& s) {
          s.scalp_trigger = nullptr;
          s.position_opened_at = opened;
          s.mode = "POSITION_OPEN";
          s.message = "短线入场回执异常，但MT5已确认持仓，继续由保护单和AI4管理";
          s.next_analysis_at = 0.0;
        });
        _record_fill(seen);
        _save();
        return;
      }
      close_begun("entry_submission_rejected", Json{{"error", text}});
    }
    // Failures before the journal record was begun also arrive here, in which case just the watch
    // is ended.
    return end_watch(scalp_entry_rejected_end(candidate, text));
  }

  // Accepted.
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->submitted(ack.record());
  }
  Json activity = ack.get("pure_ai");
  if (!activity.is_object()) activity = Json::object();
  const ScalpLayerFill fill = record_scalp_layer_fill(watch, candidate, raw, plan, maximum);
  // An entry judged only on a snapshot is reconciled first; no further layer is stacked on it.
  const bool keep_watch = fill.more && !unanswered;
  const bool position = owned_count(activity, "positions") > 0;
  const double at_fill = now();
  Json pending = nullptr;
  // An accepted command may be reported before the position shows up. A short-lived pending record
  // bridges the gap: filled in at 1000, it is reviewed at 1005, expires at 1030 and has its hard
  // limit at 1060.
  if (!position) {
    pending = Json{{"submitted_at", at_fill},
                   {"expires_at", at_fill + 30.0},
                   {"hard_expires_at", at_fill + 60.0},
                   {"next_review_at", at_fill + 5.0},
                   {"ticket", loose::member(activity, "order_ticket")},
                   {"plan", raw},
                   {"pending_guard", nullptr},
                   {"submission_status", "ACKNOWLEDGED_MARKET_SYNC"}};
  }
  const double opened = position ? _mt5_position_time(activity, at_fill) : 0.0;
  const std::string side_text = plan.side;
  set_state([&](PureAIState& s) {
    // A watch the controls dropped while the entry was on its way stays dropped.
    s.scalp_trigger = keep_watch && same_scalp_watch(s.scalp_trigger, watch) ? watch : Json(nullptr);
    s.last_plan = raw;
    if (position) {
      s.position_opened_at = opened;
      s.pending = nullptr;
    } else {
      s.position_opened_at.reset();
      s.pending = pending;
      // A new number tells this pending record apart from an earlier one.
      s.pending_generation = next_pending_generation();
    }
    s.mode = position ? "POSITION_OPEN" : "ENTRY_SYNC";
    if (unanswered && position) {
      s.message = "短线入场回执异常，但MT5已确认持仓，继续由保护单和AI4管理";
    } else {
      s.message = "短线候选区" + index + "已确认，市价" + side_text + "入场，保护单已提交" +
                  (unconfirmed(ack) ? "；MT5回执超时，等待最新快照确认订单状态" : "");
    }
    s.next_analysis_at = 0.0;
    _execution_sync_until = at_fill + 12.0;
    _flat_confirmations = 0;
  });
  if (position) {
    // An added layer is recorded with its own price and volume. If that is not accepted, or this
    // is the first entry, the general fill record is used.
    const bool added =
        existing_positions > 0 && _record_added_fill(activity, plan.side, decimal::to_double(*plan.entry_price),
                                                     decimal::to_double(volume), std::nullopt, Json(fill.filled));
    if (!added) _record_fill(activity);
  }
  _log("orders", Json{{"event", "scalp_confirmation_entered"},
                      {"candidate", candidate},
                      {"plan", raw},
                      {"ack", ack.record()},
                      {"trade_id", trade_id}});
  _save();
}

}  // namespace brightloom::pure_ai
