// Placement of a chosen candidate: the intent is on disk before the order leaves, and the context
// check runs again just before publication, so an old plan is never sent.

#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom::qorv_exchange {

// Takes the chosen candidate from prices to a sent order: confidence gate, price rounding, sizing,
// context check, journal entry, submit, then ledger and state updates. Anything that throws before
// the executor publishes means that no order has left. After publication the remaining steps only
// record what was sent.
void ExchangeEngine::_place_limit(const Json& result, const EntryJobData& job) {
  const auto bound = isolated_binding();
  if (!bound || !bound->executor) throw ExchangeAPIError("交易所连接尚未核验，无法确认可安全退出的本策略订单");
  LimitExchangeExecutor& executor = *bound->executor;
  pure_ai::TradePlan plan = plan_from_record(result);
  const bool test = job.startup_test;
  if (test && (!bound->demo_account || !bound->api->testnet())) {
    throw ExchangeAPIError("测试账户上下文已变化，未发送测试订单");
  }
  // A startup test skips the confidence gate. Otherwise each entry type has its own threshold, and
  // only a value strictly below it waits; equality goes on.
  if (!test) {
    double threshold = 0.0;
    if (plan.entry_type == "LIMIT") threshold = config_.get(keys::pure_ai_pending_min_confidence);
    if (plan.entry_type == "MARKET") threshold = config_.get(keys::pure_ai_market_min_confidence);
    if (plan.entry_type == "STOP_MARKET") threshold = config_.get(keys::pure_ai_stop_min_confidence);
    if (plan.confidence < threshold) {
      _wait(plan.entry_type + "置信度低于用户设置，本轮不执行", 300, "CONFIDENCE_WAIT");
      return;
    }
  }
  if (plan.entry_type == "MARKET") {
    const LiveQuote quote = executor.live_quote();
    // A long buys at the ask and a short sells at the bid, so this is the side of the book the
    // market order would meet.
    const Decimal live = plan.side == "LONG" ? quote.ask : quote.bid;
    // The allowed drift is a tenth of the stop distance. With entry 100 and stop 98 that is 0.2: a
    // live price of 100.2 passes, 100.3 needs a new analysis.
    if (abs(live - *plan.entry_price) > Decimal("0.1") * abs(*plan.entry_price - *plan.stop_price)) {
      throw ExchangeAPIError("Market candidate moved beyond its execution buffer; reanalysis required");
    }
    plan.entry_price = live;
  }
  // Rounding comes before the copy below, so the stored plan, the journal and the sizing work with
  // the same tick-aligned prices.
  executor.normalize_prices(plan);
  Json chosen = result;
  chosen["entry_price"] = decimal::format(*plan.entry_price);
  chosen["stop_price"] = decimal::format(*plan.stop_price);
  chosen["take_profit_price"] = decimal::format(*plan.take_profit_price);
  if (plan.trigger_price) chosen["trigger_price"] = decimal::format(*plan.trigger_price);

  const std::string currency = bound->settlement_currency.empty() ? std::string("USDT") : bound->settlement_currency;
  ExchangeBalance balance;
  if (auto account = bound->api->account_balance(currency)) {
    balance = *account;
  } else {
    balance = bound->api->balance(currency);
  }
  const Decimal amount = decimal::from_double(balance.balance);
  const Decimal cap = risk_budget_limit_pct(config_, amount);
  Decimal risk = cap;
  if (config_.get(keys::pure_ai_sizing_mode) != "fixed") {
    risk = execution_auto_risk_pct(config_, amount, plan.recommended_risk_pct, Json(plan.confidence));
    // Automatic sizing may lower the risk but can't exceed the budget cap: a result of 3 under a
    // cap of 2 becomes 2. In fixed mode the cap itself is passed on as the limit.
    if (risk > cap) risk = cap;
  }
  const Decimal quantity = executor.quantity(plan, balance, config_.get(keys::pure_ai_sizing_mode),
                                             decimal::from_double(config_.get(keys::pure_ai_fixed_volume)), risk, test);

  // Both snapshots are taken once here, and each run of check compares the current settings with
  // them, so a policy edited during placement stops the order.
  const std::vector<std::string> signature = _analysis_policy_signature();
  const std::vector<std::string> budget = _entry_budget_settings();
  // Runs directly below and is also handed to submit as before_submit, which calls it twice more:
  // before the venue is read and after the intent is saved. It reports refusal by throwing, so a
  // caller must not swallow its exceptions.
  const auto check = [&, this] {
    const ExchangeState state = status();
    if (stopping() || !state.enabled || config_.get(keys::analysis_only) || state.safety_locked || !_active() ||
        !std::as_const(*this)._in_trading_session() || _analysis_policy_signature() != signature) {
      throw ExchangeAPIError("交易上下文已变化，未发送旧交易所计划");
    }
    _check_entry_settings(plan.entry_type, budget);
    // The age is taken from the monotonic clock, so a change of the wall clock neither extends nor
    // shortens the 180 seconds.
    if (monotonic() - job.started_monotonic > 180.0) throw ExchangeAPIError("Analysis expired before submission");
    const Decimal entry = executor.risk_entry(plan);
    const bool ordered = plan.side == "LONG"
                             ? (*plan.stop_price < entry && entry < *plan.take_profit_price)
                             : (*plan.take_profit_price < entry && entry < *plan.stop_price);
    if (!ordered) throw ExchangeAPIError("Reserved execution range crosses the protection range");
    // A test counts the dearer of the two fees for its exit, while a normal trade counts the maker
    // fee at the target and the taker fee at the stop.
    const Decimal exit_fee = test && executor.taker_fee() > executor.maker_fee() ? executor.taker_fee() : executor.maker_fee();
    const Decimal rr = net_reward_risk(entry, *plan.stop_price, *plan.take_profit_price, exit_fee, executor.taker_fee(),
                                       executor.entry_fee(plan, test));
    if (rr <= 0 || decimal::to_double(rr) < config_.get(keys::pure_ai_min_reward_risk)) {
      throw ExchangeAPIError("Fee-adjusted reward/risk is below the configured minimum");
    }
  };
  check();

  std::string plan_id;
  {
    TradeDecision decision;
    decision.venue = bound->api->name();
    decision.symbol = bound->symbol;
    decision.profile = loose::text(_profile()["key"]);
    decision.ai1 = job.ai1;
    decision.ai2 = chosen;
    decision.decision_price = job.market_bid;
    decision.planned_side = plan.side;
    decision.entry_type = plan.entry_type;
    decision.requested_entry = decimal::to_double(*plan.entry_price);
    decision.stop_loss = decimal::to_double(*plan.stop_price);
    decision.take_profit = decimal::to_double(*plan.take_profit_price);
    decision.account_balance = balance.balance;
    std::lock_guard journal(iso_journal_mutex_);
    if (iso_lifecycle_) plan_id = loose::text(loose::member(iso_lifecycle_->begin(decision), "plan_id"));
  }
  const std::int64_t minutes = test ? 1 : plan.expires_minutes;
  LimitSubmitOptions options;
  options.plan_id = plan_id;
  options.before_submit = check;
  options.startup_test = test;
  // submit calls this once the client id exists and before the order is sent. The ledger and the
  // intent must both be set before _save(true), because the save writes what they hold at that
  // moment.
  options.persist_intent = [&, this](const std::string& client_id) {
    const double at = now();
    // A new trade: its entry is the first record of a fresh own part, saved with the intent.
    protection::OwnLedger ledger;
    protection::LedgerOrder entry;
    entry.client_id = client_id;
    entry.side = loose::upper(plan.side);
    entry.role = protection::LedgerOrder::Role::entry;
    entry.ordered = quantity;
    entry.purpose = "entry";
    entry.conditional = plan.entry_type == "STOP_MARKET";
    ledger.record_send(std::move(entry), at);
    reset_ledger(std::move(ledger));
    set_intent(Json{{"client_id", client_id},
                    {"plan", chosen},
                    {"submitted_at", at},
                    {"expires_at", at + (test ? 60.0 : static_cast<double>(plan.expires_minutes) * 60.0)},
                    {"first_fill_seen", false},
                    {"demo_smoke_test", test},
                    {"owned_order_ids", Json::array()}});
    // If the intent can't be written, both the intent and the fresh ledger are withdrawn and the
    // exception travels on through submit, which then sends nothing.
    try {
      _save(true);
    } catch (...) {
      set_intent(nullptr);
      reset_ledger();
      throw;
    }
  };
  ExchangeSubmitResult submitted;
  try {
    submitted = executor.submit(plan, quantity, options);
  } catch (const std::exception& error) {
    // Refused outright: the entry never stood. Any other failure leaves it of unknown outcome.
    const std::string id = loose::text(loose::member(intent(), "client_id"));
    // Only a clear refusal by the venue closes the entry in the ledger. After a timeout, for
    // instance, the order may exist, so its record stays to be checked later.
    if (!id.empty() && protection::venue_refused(error)) update_ledger([&](protection::OwnLedger& ledger) { ledger.refused(id); });
    throw;
  }
  if (const std::string id = loose::text(loose::member(intent(), "client_id")); !id.empty()) {
    update_ledger(
        [&](protection::OwnLedger& ledger) {
          protection::OrderState state = protection::read_order_state(submitted.entry);
          if (state.status == protection::OrderState::Status::unknown && !state.triggered) {
            state.status = protection::OrderState::Status::open;  // taken; its fills are read later
          }
          ledger.apply(id, state, now());
          // The venue id is filled in only where apply left it empty, so an id it has already set
          // is kept.
          if (protection::LedgerOrder* order = ledger.find(id); order && order->order_id.empty()) {
            order->order_id = order_id(submitted.entry);
          }
        },
        false);
  }
  // The venue id joins the stored intent here, but reaches the disk only with the _save() further
  // down. That save doesn't demand success, since the order has already left and a throw could not
  // recall it.
  Json pending = intent();
  if (pending.is_object()) {
    const std::string id = order_id(submitted.entry);
    if (!id.empty()) pending["order_id"] = id;
    set_intent(pending);
  }
  {
    std::lock_guard journal(iso_journal_mutex_);
    if (iso_lifecycle_) iso_lifecycle_->submitted(submitted.entry);
  }
  const double at = now() + 300.0;
  update_state([&](ExchangeState& s) {
    s.next_analysis_at = at;
    s.mode = "PENDING";
    s.message = plan.entry_type + "已提交，正在核对成交与保护单；有效期" + std::to_string(minutes) + "分钟，每5分钟复核";
  });
  _save();
  {
    std::lock_guard guard(iso_mutex_);
    next_snapshot_ = 0.0;
  }
  // Market and test entries can fill at once, so they are followed up in this call; resting limit
  // and stop entries wait for a later tick.
  if (test || plan.entry_type == "MARKET") _tick(false);
}

}  // namespace brightloom::qorv_exchange
