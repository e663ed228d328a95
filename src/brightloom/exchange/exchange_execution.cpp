/*
 * Sizes a planned trade by risk cash, fits its prices to the venue's steps, sends the entry and
 * later cancels or closes what belongs to the program. A plan passes through `quantity` and
 * `validate_prices`, then `submit`, which checks the account again, rounds the prices and builds
 * the venue's order. Entries and closes both leave through `send_own`, so the ledger hooks see
 * each of them before and after the venue does. One mutex guards the rules, callbacks and id
 * state; it is held just long enough to copy or replace them, so hooks and venue calls run
 * unlocked. OKX and Binance differ in fields and units, and `okx()` picks the branch.
 */
#include "brightloom/exchange/exchange_execution.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_execution_internal.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom {

using namespace exchange_execution_detail;
using protection::venue_refused;

namespace {

constexpr const char* kOwnershipText = "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓";
// A tenth of a percent of the entry price, added to the stop distance for fees. `quantity` and
// `validate_total_risk` must share it, or layers sized by one would be judged differently by the
// other.
const Decimal kBuffer("0.001");
// How many ticks a whole-number price is moved: at a tick of 0.1 that is 0.7.
const Decimal kNudgeTicks(7);

}  // namespace

// The name is lower-cased because `okx()` compares it with "okx" exactly. The rules are read
// through `symbol_`, not the moved-from parameter, so `symbol_` must stay declared before
// `rules_`. A clock given in the options is held by reference and must outlive the executor.
ExchangeExecutor::ExchangeExecutor(ExchangeAPI& api, std::string exchange, std::string symbol, std::string account_id,
                                   ExchangeExecutorOptions options)
    : api_(api),
      exchange_(loose::lower(exchange)),
      symbol_(std::move(symbol)),
      account_id_(std::move(account_id)),
      clock_(options.clock ? *options.clock : system_clock()),
      sleeper_(std::move(options.sleeper)),
      rules_(api.rules(symbol_)),
      on_order_placed_(std::move(options.on_order_placed)),
      own_view_(std::move(options.own_view)),
      before_send_(std::move(options.before_send)),
      after_send_(std::move(options.after_send)),
      own_side_(std::move(options.own_side)) {}

void ExchangeExecutor::set_own_view(std::function<std::optional<protection::OwnView>(const Json&)> callback) {
  std::lock_guard lock(mutex_);
  own_view_ = std::move(callback);
}

void ExchangeExecutor::set_send_hooks(decltype(ExchangeExecutorOptions::before_send) before,
                                      decltype(ExchangeExecutorOptions::after_send) after) {
  // Both hooks change under one lock, so a send cannot pair the old before hook with the new after
  // hook.
  std::lock_guard lock(mutex_);
  before_send_ = std::move(before);
  after_send_ = std::move(after);
}

// Must derive the id exactly as `submit` does for the attached protection, or the protection could
// not be found from its entry.
std::string ExchangeExecutor::attached_client_id(const std::string& entry_client_id) {
  return (entry_client_id + "p").substr(0, 32);
}

// Sends one order between the two hooks. The after hook hears one of four things: an error with
// its refused flag, an assumed live state, a row to read the status from, or null when the fill is
// still unknown.
Json ExchangeExecutor::send_own(protection::LedgerOrder order, const std::function<Json()>& send, bool read_fill) {
  decltype(before_send_) before;
  decltype(after_send_) after;
  {
    // The hooks are copied out and called unlocked: the mutex is not recursive, so a hook that
    // called back into the executor under the lock would deadlock.
    std::lock_guard lock(mutex_);
    before = before_send_;
    after = after_send_;
  }
  // This stays outside the try block: when the hook throws, nothing was sent and the after hook
  // has nothing to record.
  if (before) before(order);  // a record exists before the order leaves
  Json answer;
  try {
    answer = send();
  } catch (const std::exception& error) {
    // The null answer alone does not say what became of the order. The flag does: true means the
    // venue declined it, false means it may still stand or have filled.
    if (after) after(order.client_id, {}, nullptr, venue_refused(error));
    throw;
  }
  if (!after) return answer;
  // A list answer is judged by its first element. `row` points into `answer`, so `answer` must not
  // be changed or moved while `row` is in use.
  const Json& row = answer.is_array() && !answer.empty() ? answer.front() : answer;
  const std::string id = order_id_of(row);
  if (order.conditional && protection::read_order_state(row).status == protection::OrderState::Status::unknown) {
    // A conditional order just taken rests until it fires; an answer without its state says no more.
    const Json live{{"state", "live"}};
    after(order.client_id, id, &live, false);
    return answer;
  }
  if (read_fill && okx()) {
    // OKX answers a market order before its fill can be read: read it back once.
    try {
      const Json rows = api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol_}, {"ordId", id}}, true);
      if (rows.is_array() && !rows.empty() && rows.front().is_object()) {
        after(order.client_id, id, &rows.front(), false);
        return answer;
      }
    } catch (const std::exception&) {
    }
    after(order.client_id, id, nullptr, false);  // its fill is read on the next pass
    return answer;
  }
  after(order.client_id, id, &row, false);
  return answer;
}

// Returns a copy, so a caller works on one consistent set of rules even if `set_rules` replaces
// them meanwhile.
ExchangeRules ExchangeExecutor::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

void ExchangeExecutor::set_rules(ExchangeRules rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

void ExchangeExecutor::set_on_order_placed(std::function<void(const std::string&, const std::string&)> callback) {
  std::lock_guard lock(mutex_);
  on_order_placed_ = std::move(callback);
}

// Passes on the venue's id and any conditional client id as separate calls, so one answer can lead
// to several callbacks under the same role.
void ExchangeExecutor::report(const Json& answer, const std::string& role) const {
  std::function<void(const std::string&, const std::string&)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = on_order_placed_;
  }
  if (!callback) return;
  std::string id = order_id_of(answer);
  if (!id.empty()) callback(id, role);
  // A conditional order fills under a child order id, found through this client id when the trade ends.
  for (const char* key : {"clientAlgoId", "algoClOrdId"}) {
    if (has_text(answer, key)) callback(loose::text(answer[key]), role);
  }
}

// Zero stands for an unreadable tick; `normalize_prices` refuses to work with it.
Decimal ExchangeExecutor::tick() const {
  ExchangeRules r = rules();
  if (okx()) return text_decimal(r.tick_size);
  return decimal_or_zero(loose::member(loose::member(r.filters, "PRICE_FILTER"), "tickSize"));
}

// OKX rules without a lot size fall back to the minimum size as the step.
Decimal ExchangeExecutor::quantity_step() const {
  ExchangeRules r = rules();
  if (okx()) return text_decimal(r.lot_size.empty() ? r.min_size : r.lot_size);
  return decimal_or_zero(loose::member(loose::member(r.filters, "LOT_SIZE"), "stepSize"));
}

Decimal ExchangeExecutor::minimum() const {
  ExchangeRules r = rules();
  if (okx()) return text_decimal(r.min_size);
  return decimal_or_zero(loose::member(loose::member(r.filters, "LOT_SIZE"), "minQty"));
}

Decimal ExchangeExecutor::maximum() const {
  if (okx()) return 0;
  return decimal_or_zero(loose::member(loose::member(rules().filters, "LOT_SIZE"), "maxQty"));
}

// A limit set directly in the rules wins over the Binance filter. Zero means no limit, which
// callers test for before they compare.
Decimal ExchangeExecutor::market_maximum() const {
  ExchangeRules r = rules();
  if (r.market_max_qty > 0) return r.market_max_qty;
  if (okx()) return 0;
  return decimal_or_zero(loose::member(loose::member(r.filters, "MARKET_LOT_SIZE"), "maxQty"));
}

// The filter and its field each go by two names, so all four pairs are tried and the first one
// with text wins. Zero switches off the check in `check_entry_size`.
Decimal ExchangeExecutor::minimum_notional() const {
  if (okx()) return 0;
  const Json filters = rules().filters;
  for (const char* type : {"MIN_NOTIONAL", "NOTIONAL"}) {
    const Json& filter = loose::member(filters, type);
    for (const char* key : {"notional", "minNotional"}) {
      if (has_text(filter, key)) return decimal_or_zero(filter[key]);
    }
  }
  return 0;
}

// OKX quantities count contracts, so cash sums need the contract value as a factor. On Binance the
// factor is 1, which lets both venues share the same formulas.
Decimal ExchangeExecutor::contract() const { return okx() ? text_decimal(rules().contract_value) : Decimal(1); }

// With a side, flat rows and rows of the other side are skipped; without one, every object row
// counts, even a flat one. A LONG and a SHORT row together therefore pass for "LONG" but are
// refused when no side is named.
Json ExchangeExecutor::_single_position(const std::vector<Json>& positions, std::string_view side) const {
  std::vector<const Json*> rows;
  const std::string wanted = loose::upper(side);
  for (const Json& row : positions) {
    if (!row.is_object()) continue;
    if (!wanted.empty() && (row_amount(row) == 0 || row_side(row) != wanted)) continue;
    rows.push_back(&row);
  }
  if (rows.size() != 1) throw refusal(kOwnershipText, exchange_);
  return *rows[0];
}

// Rounds down, so the result does not exceed the wanted size: 1.239 at a step of 0.01 becomes
// 1.23. A result under the venue's minimum is refused, not raised, since raising it would exceed
// the risk budget.
Decimal ExchangeExecutor::snap_quantity(const Decimal& value) const {
  const Decimal step = quantity_step();
  if (step <= 0) throw refusal("交易所数量步长不可用", exchange_);
  Decimal quantity = decimal::floor_to_step(value, step);
  const Decimal most = maximum();
  if (most > 0) quantity = std::min(quantity, most);
  if (quantity < minimum()) {
    throw refusal(fmt::format("当前风险预算计算出的数量{}低于交易所最小数量{}", plain(quantity), plain(minimum())),
                  exchange_);
  }
  return quantity;
}

void ExchangeExecutor::assert_flat(bool allow_existing, std::string_view side, int maximum_entries) {
  // Live reads: the last check before an entry must not trust a cache older than the user's last trade.
  std::vector<Json> positions = api_.positions(symbol_, false);
  std::vector<Json> orders = api_.orders(symbol_, false);
  if (!allow_existing) {
    if (!positions.empty() || !orders.empty()) throw refusal("账户已有该品种持仓或挂单，禁止重复入场", exchange_);
    return;
  }
  // Conditional and reduce-only orders are left out, so resting protection does not use up a
  // layer. With `maximum_entries` 2, one resting entry passes and two are refused; values below 1
  // are treated as 1.
  std::size_t entries = std::count_if(orders.begin(), orders.end(),
                                      [](const Json& row) { return !is_conditional(row) && !is_reduce_only(row); });
  if (positions.size() > 1 || entries >= static_cast<std::size_t>(std::max(1, maximum_entries))) {
    throw refusal("已达到本计划允许的最大仓位/挂单层数", exchange_);
  }
  // Adding to a position is allowed only on its own side; a position on the other side ends in the
  // ownership refusal.
  if (positions.size() == 1) _single_position(positions, side);
}

// Divides the risk cash by the loss per unit at the stop, buffer included. With a balance of 1000,
// 1% risk, entry 100 and stop 98 on Binance, the cash is 10 and the loss per unit 2 + 0.1 = 2.1,
// so 4.7619 is rounded down to 4.76 at a step of 0.01. The expected loss is then 9.996, within the
// cap of 10.
Decimal ExchangeExecutor::quantity(const TradePlan& plan, const ExchangeBalance& balance,
                                   std::string_view sizing_mode, const Decimal& fixed, const Decimal& risk_pct) const {
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const Decimal cash = decimal::from_double(balance.balance);
  const Decimal risk_cash = cash * risk_pct / 100;
  const Decimal unit = contract();
  if (okx() && unit <= 0) throw refusal("OKX合约面值不可用，拒绝计算张数", exchange_);
  const Decimal distance = abs_of(entry - stop) + entry * kBuffer;
  // The tiny lower bound keeps the division below defined when entry and stop are both absent and
  // the distance is zero.
  const Decimal per_unit = std::max(Decimal("0.00000001"), okx() ? Decimal(distance * unit) : distance);
  // A fixed size skips the risk formula but not the limits below: in the example above, a fixed 10
  // would lose 21 against a cap of 10 and be refused.
  const Decimal raw = sizing_mode == "fixed" ? fixed : Decimal(risk_cash / per_unit);

  const Decimal step = okx() ? text_decimal(rules().lot_size) : quantity_step();
  if (step <= 0) throw refusal("交易所数量步长不可用", exchange_);
  Decimal quantity = decimal::floor_to_step(raw, step);
  if (!okx() && maximum() > 0) quantity = std::min(quantity, maximum());
  if (plan.entry_type == "MARKET" && market_maximum() > 0) {
    // The market limit need not be a multiple of the step, so it is rounded down before it is used
    // as a quantity.
    quantity = std::min(quantity, decimal::floor_to_step(market_maximum(), step));
  }
  if (quantity < minimum()) {
    throw refusal(fmt::format("风险预算计算数量{}低于交易所最小数量{}", plain(quantity), plain(minimum())), exchange_);
  }
  const Decimal loss = distance * quantity * unit;
  // The cap stops at half the balance, however large `risk_pct` is.
  const Decimal cap = cash * std::min(risk_pct, Decimal(50)) / 100;
  if (loss > cap) {
    std::string currency = balance.currency.empty() ? std::string("USDT") : balance.currency;
    throw refusal(fmt::format("预计止损含费用缓冲{}超过风险上限{} {}", four(loss), four(cap), currency), exchange_);
  }
  return quantity;
}

// Adds up the losses as if every layer were stopped out. Two layers losing 6 each can both pass a
// cap of 10 alone, yet their total of 12 is refused. A single layer has no sum to check and
// returns at once.
void ExchangeExecutor::validate_total_risk(const std::vector<std::pair<TradePlan, Decimal>>& layers,
                                           const ExchangeBalance& balance, const Decimal& risk_pct) const {
  if (layers.size() <= 1) return;
  const Decimal unit = contract();
  if (unit <= 0) throw refusal("组合风险无法确认：合约面值不可用", exchange_);
  Decimal total = 0;
  for (const auto& [plan, quantity] : layers) {
    const Decimal entry = plan.entry_price.value_or(Decimal(0));
    total += (abs_of(entry - plan.stop_price.value_or(Decimal(0))) + entry * kBuffer) * quantity * unit;
  }
  const Decimal cap = decimal::from_double(balance.balance) * std::min(risk_pct, Decimal(50)) / 100;
  if (total > cap) {
    std::string currency = balance.currency.empty() ? std::string("USDT") : balance.currency;
    throw refusal(fmt::format("多仓位组合预计止损{}超过总风险上限{} {}", four(total), four(cap), currency), exchange_);
  }
}

// Rounds the prices to the tick, then moves whole-number ones off the round figure. It changes the
// caller's plan in place and returns the same object.
TradePlan& ExchangeExecutor::normalize_prices(TradePlan& plan) const {
  const Decimal step = tick();
  if (step <= 0) throw refusal("交易所价格步长不可用", exchange_);
  // Absent prices stay absent; nothing is filled in here.
  for (std::optional<Decimal>* price : {&plan.entry_price, &plan.stop_price, &plan.take_profit_price, &plan.trigger_price}) {
    if (*price) **price = decimal::snap_half_away(**price, step);
  }
  // At a tick of 1 or more, whole prices are the normal case and no sign of a round figure, so
  // they are left alone.
  if (step < 1 && plan.action != "NO_TRADE") {
    const bool is_long = plan.side == "LONG";
    const Decimal nudge = kNudgeTicks * step;
    auto whole = [](const Decimal& value) { return value == boost::multiprecision::floor(value); };
    auto move = [&](std::optional<Decimal>& price, bool up) {
      // For a LONG at a tick of 0.1, a limit entry of 100 becomes 99.3, a stop of 98 becomes 97.3
      // and a target of 110 becomes 110.7; a breakout entry of 100 goes up to 100.7. A SHORT
      // mirrors this. Stop and target thus move away from the entry, and a MARKET entry price is
      // not moved.
      if (price && whole(*price)) *price = decimal::snap_half_away(up ? Decimal(*price + nudge) : Decimal(*price - nudge), step);
    };
    if (plan.entry_type == "LIMIT") move(plan.entry_price, !is_long);
    if (plan.entry_type == "STOP_MARKET") move(plan.entry_price, is_long);
    move(plan.stop_price, !is_long);
    move(plan.take_profit_price, is_long);
    // `submit` sends the trigger price in preference to the entry, so the two must be brought
    // together after the entry has moved.
    if (plan.entry_type == "STOP_MARKET") plan.trigger_price = plan.entry_price;
  }
  return plan;
}

// Refuses a plan whose entry, stop or target lies within normal market noise. It reads the prices
// as they stand, so it should see rounded ones.
void ExchangeExecutor::validate_prices(const TradePlan& plan, const Json& market, std::string_view profile_key,
                                       double maker_fee_pct, double taker_fee_pct) const {
  const Decimal bid = decimal_or_zero(loose::member(market, "bid"));
  const Decimal ask = decimal_or_zero(loose::member(market, "ask"));
  const Decimal spread = std::max(Decimal(0), Decimal(ask - bid));
  const Decimal step = tick();
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  // Only a LIMIT entry is reckoned at the maker fee; the last fee handed to the floors is the
  // taker fee for every entry type.
  const double entry_fee = plan.entry_type == "LIMIT" ? maker_fee_pct : taker_fee_pct;
  pure_ai::DistanceFloors floors =
      pure_ai::adaptive_distance_floors(market, profile_key, entry, spread, step, entry_fee, taker_fee_pct);
  // The entry must keep the largest of one tick, the spread and half the stop floor. With 0.1, 0.2
  // and a stop floor of 1, that is 0.5.
  const Decimal floor = std::max({step, spread, Decimal(floors.stop_floor / 2)});
  const bool is_long = plan.side == "LONG";
  if (plan.entry_type == "LIMIT") {
    // Measured from the side the order would trade against. A LONG limit above the ask gives a
    // negative distance, so an entry on the wrong side of the market is refused by the same test.
    // With an ask of 100.2 and a floor of 0.5, the highest accepted price is 99.7.
    const Decimal distance = is_long ? Decimal(ask - entry) : Decimal(entry - bid);
    if (distance < floor) {
      throw refusal(fmt::format("限价挂单距离现价过近（{} < {}），容易被普通波动立即成交", plain(distance), plain(floor)),
                    exchange_);
    }
  } else if (plan.entry_type == "STOP_MARKET") {
    // The breakout case runs the other way: a LONG trigger must lie above the ask, and one already
    // passed gives a negative distance and is refused.
    const Decimal distance = is_long ? Decimal(entry - ask) : Decimal(bid - entry);
    if (distance < floor) {
      throw refusal(fmt::format("突破触发位距离现价/结构噪声过近（{} < {}），容易形成假突破后打损", plain(distance),
                                plain(floor)),
                    exchange_);
    }
  }
  // From here on the checks apply to MARKET entries too, and the stop must keep the full floor,
  // not the half used for the entry.
  const Decimal stop_distance = abs_of(entry - plan.stop_price.value_or(Decimal(0)));
  if (stop_distance < floors.stop_floor) {
    throw refusal(fmt::format("止损距离小于正常波动缓冲（{} < {}）", plain(stop_distance), plain(floors.stop_floor)),
                  exchange_);
  }
  const Decimal target_distance = abs_of(plan.take_profit_price.value_or(Decimal(0)) - entry);
  if (target_distance < floors.target_floor) {
    throw refusal(fmt::format("止盈距离小于{}正常波动与手续费缓冲（{} < {}）", loose::upper(floors.frame),
                              plain(target_distance), plain(floors.target_floor)),
                  exchange_);
  }
}

// Plan "plan-ab-12" with time part 42 gives "qmplanab1200000042". The tail of the plan id is kept
// when it is longer than 14 characters.
std::string ExchangeExecutor::entry_client_id(std::string_view plan_id) const {
  std::string kept;
  for (char c : plan_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.size() > 14) kept = kept.substr(kept.size() - 14);
  if (kept.empty()) kept = "order";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  // The last eight digits of the nanosecond clock, which start over every tenth of a second. Zero
  // padding below keeps the width fixed.
  long long stamp = static_cast<long long>(nanos % 100000000);
  // The remembered id parts change even though the method is const, so two threads must not
  // compare and store at the same time.
  std::lock_guard lock(mutex_);
  // Layers sent within one clock tick still get distinct ids: the venue refuses an id in use.
  if (kept == last_entry_kept_ && stamp <= last_entry_stamp_) stamp = (last_entry_stamp_ + 1) % 100000000;
  last_entry_kept_ = kept;
  last_entry_stamp_ = stamp;
  std::string id = "qm" + kept + fmt::format("{:08}", stamp);
  // The parts come to at most 2 + 14 + 8 = 24 characters, so this limit does not cut off the time
  // digits that make the id unique.
  return id.substr(0, 30);
}

std::string ExchangeExecutor::millis_suffix() const {
  std::string millis = std::to_string(epoch_millis(clock_.now()));
  return millis.size() > 13 ? millis.substr(millis.size() - 13) : millis;
}

// Runs the local refusals first, then the caller's last hook, then the send. The plan is taken by
// value, and the rounded copy goes back in the result, so callers should keep that one and not
// their own.
ExchangeSubmitResult ExchangeExecutor::submit(TradePlan plan, const Decimal& quantity, bool allow_existing,
                                              int maximum_entries, std::string_view plan_id,
                                              const std::function<void()>& before_submit) {
  {
    // Only this submission's send may leave an unanswered entry behind.
    std::lock_guard lock(mutex_);
    unanswered_.reset();
  }
  // Refused before anything reaches the venue: OKX cannot yet attach protection to a stop entry atomically.
  if (okx() && plan.entry_type == "STOP_MARKET") {
    throw refusal("OKX突破Stop入场尚未通过保护单原子性验证，已安全拒绝", exchange_);
  }
  assert_flat(allow_existing, plan.side, maximum_entries);
  if (!okx()) require_one_way_account();
  // Prices must be final before the size check and the order, which both read them.
  normalize_prices(plan);
  check_entry_size(plan, quantity);
  const std::string side = plan.side == "LONG" ? "BUY" : "SELL";
  const std::string id = entry_client_id(plan_id);
  const std::string protection_id = (id + "p").substr(0, 32);
  Json order;
  if (okx()) {
    const bool limit = plan.entry_type == "LIMIT";
    // Stop and target travel inside the entry request, so a filled entry does not wait for a
    // second call to be protected. A price of "-1" makes each of them execute at market once the
    // mark price reaches its trigger.
    order = {{"instId", symbol_},
             {"tdMode", "cross"},
             {"side", loose::lower(side)},
             {"posSide", api_.order_position_side(side)},
             {"ordType", limit ? "limit" : "market"},
             {"sz", plain(quantity)},
             {"clOrdId", id},
             {"attachAlgoOrds", Json::array({Json{{"attachAlgoClOrdId", protection_id},
                                                  {"tpTriggerPx", plain(plan.take_profit_price.value_or(Decimal(0)))},
                                                  {"tpOrdPx", "-1"},
                                                  {"slTriggerPx", plain(plan.stop_price.value_or(Decimal(0)))},
                                                  {"slOrdPx", "-1"},
                                                  {"tpTriggerPxType", "mark"},
                                                  {"slTriggerPxType", "mark"}}})}};
    if (limit) order["px"] = plain(plan.entry_price.value_or(Decimal(0)));  // a market order carries no price
  } else {
    order = {{"symbol", symbol_}, {"side", side}, {"type", plan.entry_type}, {"quantity", plain(quantity)}};
    if (plan.entry_type == "LIMIT") {
      // GTX is post-only: an order that would trade at once is not executed as a taker, in line
      // with the maker fee assumed in `validate_prices`.
      order["timeInForce"] = "GTX";
      order["price"] = plain(plan.entry_price.value_or(Decimal(0)));
    }
    if (plan.entry_type == "STOP_MARKET") {
      order["stopPrice"] = plain(plan.trigger_price.value_or(plan.entry_price.value_or(Decimal(0))));
      order["workingType"] = "MARK_PRICE";
    }
    // Asks for the order's result in the answer; the FILLED test at the end depends on that
    // status.
    order["newOrderRespType"] = "RESULT";
    order["newClientOrderId"] = id;
  }
  // The caller's last chance to stop: a throw here leaves no ledger record, no order and no
  // unanswered entry.
  if (before_submit) before_submit();
  protection::LedgerOrder record;
  record.client_id = id;
  record.side = plan.side;
  record.role = protection::LedgerOrder::Role::entry;
  record.ordered = quantity;
  record.conditional = !okx() && plan.entry_type == "STOP_MARKET";  // Binance routes it to the algo endpoint
  record.purpose = "entry";
  Json entry;
  try {
    // Recorded as own before it leaves: a lost answer may still have filled.
    entry = send_own(
        record, [&] { return api_.place(order); }, plan.entry_type == "MARKET");
  } catch (const std::exception& error) {
    // Without the venue's own refusal the order may stand or have filled: its id is kept for the lookup.
    if (!venue_refused(error)) {
      std::lock_guard lock(mutex_);
      unanswered_ = ExchangeUnansweredEntry{id, plan.side, plan.entry_type, quantity};
    }
    // Cut off by the engine's stop on its way, it may have filled: a fill is protected before the quit.
    if (request_stop_requested()) {
      // Errors from the protection attempt are dropped so that the caller gets the send's own
      // error, which decides what happens to the entry.
      try {
        ensure_protection(plan);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  report(entry, "entry");
  if (okx()) report(Json{{"algoClOrdId", protection_id}}, "stop");  // the protection attached to the entry
  // A Binance entry carries no protection of its own, so a fill known from the answer is covered
  // at once. An entry that is still resting gets none here.
  if (!okx() && loose::upper(text_of(entry, "status")) == "FILLED") ensure_protection(plan);
  return {entry, plain(quantity), plan};
}

// Example for the second check: 0.01 at a price of 300 is worth 3 and is refused where the venue
// asks for 5. An absent price counts as zero, so a MARKET plan also needs its entry price wherever
// a minimum applies.
void ExchangeExecutor::check_entry_size(const TradePlan& plan, const Decimal& quantity) const {
  const Decimal market_most = market_maximum();
  if (plan.entry_type == "MARKET" && market_most > 0 && quantity > market_most) {
    throw refusal(fmt::format("市价单数量{}超过交易所单笔市价上限{}，已在本地拒绝", plain(quantity), plain(market_most)),
                  exchange_);
  }
  const Decimal least = minimum_notional();
  const Decimal price = plan.entry_type == "STOP_MARKET" ? plan.trigger_price.value_or(plan.entry_price.value_or(Decimal(0)))
                                                         : plan.entry_price.value_or(Decimal(0));
  const Decimal notional = quantity * price * contract();
  if (least > 0 && notional < least) {
    throw refusal(fmt::format("下单名义价值{}低于交易所最小名义价值{}，已在本地拒绝", four(notional), plain(least)),
                  exchange_);
  }
}

std::optional<ExchangeUnansweredEntry> ExchangeExecutor::take_unanswered_entry() {
  std::lock_guard lock(mutex_);
  std::optional<ExchangeUnansweredEntry> out = std::move(unanswered_);
  // Moving from an optional leaves it engaged, so without this reset a second call would hand out
  // an emptied entry.
  unanswered_.reset();
  return out;
}

// This takes the program's protection too, so `close_all` calls it only when no own position is
// left to protect. An error from one cancel ends the loop and leaves the remaining orders
// standing.
Json ExchangeExecutor::cancel_quillmarsh_orders() {
  Json results = Json::array();
  // Live read: a cached list may predate the protection placed seconds ago, which would stay behind.
  for (const Json& row : api_.orders(symbol_, false)) {
    if (!is_quillmarsh_order(row)) continue;
    std::string id = order_id_of(row);
    if (!id.empty()) results.push_back(api_.cancel(symbol_, Json(id)));
  }
  return results;
}

// Collects the known ids from the pending record and its layers, then cancels those still among
// the open orders. An entry that has already filled is not in that list, so an empty result does
// not prove that nothing was bought or sold.
Json ExchangeExecutor::cancel_pending_entries(const Json& pending) {
  std::set<std::string> ids;
  if (has_text(pending, "order_id")) ids.insert(loose::text(pending["order_id"]));
  const Json& layers = loose::member(pending, "layers");
  if (layers.is_array()) {
    for (const Json& layer : layers) {
      const Json& entry = loose::member(layer, "entry");
      for (const char* key : {"orderId", "ordId", "algoId"}) {
        if (has_text(entry, key)) ids.insert(loose::text(entry[key]));
      }
    }
  }
  // An entry whose answer was lost is known by its client id alone.
  std::set<std::string> clients;
  if (has_text(pending, "client_order_id")) clients.insert(loose::text(pending["client_order_id"]));
  Json results = Json::array();
  // Without any id nothing could match, so the venue is not asked.
  if (ids.empty() && clients.empty()) return results;
  for (const Json& row : api_.orders(symbol_)) {
    // Protection is passed over even if its id is listed; this method removes entries only.
    if (is_conditional(row) || is_reduce_only(row)) continue;
    std::string id = order_id_of(row);
    const bool by_client = clients.count(text_of(row, "clientOrderId")) || clients.count(text_of(row, "clOrdId"));
    if (!id.empty() && (ids.count(id) || by_client)) results.push_back(api_.cancel(symbol_, Json(id)));
  }
  return results;
}

// Works out the program's share, closes it, and cancels the protection only after the venue shows
// that share gone. Four outcomes are possible: nothing held, side flipped or nothing own (all
// "closed" false), a confirmed close, or an error when the wait runs out.
Json ExchangeExecutor::close_all(std::string_view reason, std::optional<bool> cancel_orphan_orders) {
  const bool cancel_orders = cancel_orphan_orders.value_or(true);
  // Live read: a cached flat answer would cancel the protection of a position that has just filled.
  std::vector<Json> positions = api_.positions(symbol_, false);
  if (positions.empty()) {
    if (cancel_orders) cancel_quillmarsh_orders();
    return {{"closed", false}, {"reason", reason}, {"orders_canceled", cancel_orders}};
  }
  Json position = _single_position(positions);
  const Decimal held = abs_of(row_amount(position));
  std::function<std::string()> own_side;
  {
    std::lock_guard lock(mutex_);
    own_side = own_side_;
  }
  // An empty side means unknown and does not block the close.
  if (const std::string side = own_side ? own_side() : std::string(); !side.empty() && side != row_side(position)) {
    // The position now stands on the other side: it is the user's, and nothing of it is closed.
    if (cancel_orders) cancel_quillmarsh_orders();
    return {{"closed", false},
            {"reason", reason},
            {"side_flipped", true},
            {"kept_quantity", plain(held)},
            {"message", "持仓方向已变为" + row_side(position) + "，不是本程序的仓位，未发送平仓单"},
            {"orders_canceled", cancel_orders}};
  }
  // The part of the position that is not the program's own stays open; only the rest is closed.
  // What a close may take: the proven own part, as if every own exit of unknown outcome had filled.
  const Decimal step = quantity_step();
  // Capped by what is held, since the ledger's figure may exceed the position if part of it is
  // already gone.
  const Decimal may_close = std::min(held, own_view(position).close);
  // The own part is rounded down, so any doubt favours the user: holding 1.5 with 1.004 closable
  // at a step of 0.01 closes 1.00 and keeps 0.50.
  const Decimal kept = held - std::max(Decimal(0), step > 0 ? decimal::floor_to_step(may_close, step) : may_close);
  // Also true when the own part is smaller than one step and rounds to zero.
  if (kept >= held) {
    // Nothing of it is the program's: the user's position is not touched, only own orders go.
    if (cancel_orders) cancel_quillmarsh_orders();
    return {{"closed", false}, {"reason", reason}, {"kept_quantity", plain(kept)}, {"orders_canceled", cancel_orders}};
  }
  if (kept > 0) {
    // The row itself is cut down to the own part, because the close reads its size and direction
    // from there. The sign must survive, or a short would be read as a long.
    const char* field = has_text(position, "positionAmt") ? "positionAmt" : "pos";
    const Decimal part = held - kept;
    position[field] = plain(row_amount(position) < 0 ? Decimal(-part) : part);
  }
  position["_close_client_id"] = "qmc" + millis_suffix();  // the close is recognisably the program's own
  Json result = close_in_parts(position);
  const std::string side = row_side(position);
  // 40 waits of 0.25 seconds make up the 10 seconds named in the error below.
  for (int wait = 0; wait < 40; ++wait) {
    if (sleeper_) {
      sleeper_(0.25);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::vector<Json> after = api_.positions(symbol_, false);
    Decimal left = 0;
    for (const Json& row : after) {
      // Only the closed side counts, so a position the user opens the other way is not mistaken
      // for an unfinished close.
      if (row_side(row) == side) left += abs_of(row_amount(row));
    }
    // If nothing is to be kept, only an empty answer counts as done. Otherwise it is enough that
    // no more than the kept part remains, and "verified_flat" is then false while the user's part
    // still stands.
    if (after.empty() || (kept > 0 && left <= kept)) {
      if (cancel_orders) cancel_quillmarsh_orders();
      Json closed = {{"closed", true}, {"verified_flat", after.empty()}, {"reason", reason}, {"result", result},
                     {"orders_canceled", cancel_orders}};
      if (kept > 0) closed["kept_quantity"] = plain(kept);
      return closed;
    }
  }
  throw refusal("市价平仓已提交但10秒内未确认空仓，保护单继续保留", exchange_);
}

// Returns a single answer when one order is enough, or a list when split: -25 with a market limit
// of 10 is sent as -10, -10 and -5. An error part-way leaves the earlier parts sent, so the
// position may be partly closed.
Json ExchangeExecutor::close_in_parts(const Json& position) {
  const Decimal amount = row_amount(position);
  const Decimal step = quantity_step();
  // Rounded to the step so that each full part is a valid size. Zero means no limit, and the
  // position goes out as one order.
  const Decimal part = step > 0 ? decimal::floor_to_step(market_maximum(), step) : market_maximum();
  const std::string side = row_side(position);
  // Each piece gets its own ledger record, fill reading and report, so a split close is accounted
  // for part by part.
  const auto close = [&](const Json& piece) {
    protection::LedgerOrder record;
    record.client_id = text_of(piece, "_close_client_id");
    record.side = side;
    record.role = protection::LedgerOrder::Role::exit;
    record.ordered = abs_of(row_amount(piece));
    record.purpose = "close";
    Json result = send_own(
        record, [&] { return api_.close_market(symbol_, piece); }, true);
    report(result, "close");
    return result;
  };
  if (part <= 0 || abs_of(amount) <= part) return close(position);
  // The venue refuses a market order above its size limit: close in parts of at most that size.
  const char* field = has_text(position, "positionAmt") ? "positionAmt" : "pos";
  Json results = Json::array();
  for (Decimal left = abs_of(amount); left > 0;) {
    const Decimal size = std::min(left, part);
    Json piece = position;
    piece[field] = plain(amount < 0 ? Decimal(-size) : size);
    // Each part is an order of its own: its client id must differ from the others'.
    if (has_text(position, "_close_client_id")) {
      // Numbered from the answers so far, which gives "p1", "p2" and so on.
      piece["_close_client_id"] = loose::text(position["_close_client_id"]) + "p" + std::to_string(results.size() + 1);
    }
    results.push_back(close(piece));
    left -= size;
  }
  return results;
}

// Only a pass is remembered. A hedge answer is asked for again next time, so the user can switch
// modes and retry without a restart.
void ExchangeExecutor::require_one_way_account() {
  {
    std::lock_guard lock(mutex_);
    if (one_way_confirmed_) return;
  }
  // Orders here carry no position side, which a hedge-mode account refuses order by order.
  if (api_.position_mode() == "hedge") {
    throw refusal("币安账户为双向持仓模式，本程序按单向持仓下单；请在币安合约设置切换为单向持仓后再交易", exchange_);
  }
  std::lock_guard lock(mutex_);
  one_way_confirmed_ = true;
}

// Without a callback, or when it returns nullopt, the whole position counts as the program's and
// may be closed in full.
protection::OwnView ExchangeExecutor::own_view(const Json& position) const {
  std::function<std::optional<protection::OwnView>(const Json&)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = own_view_;
  }
  if (callback) {
    if (const std::optional<protection::OwnView> view = callback(position)) return *view;
  }
  protection::OwnView whole;
  const Decimal held = abs_of(row_amount(position));
  whole.proven = whole.protect = whole.close = held;
  // A flat position is not marked as wholly owned.
  whole.whole = held > 0;
  return whole;
}

// Rounds towards zero and puts the sign back: a short of -1.5 with 1.257 to protect at a step of
// 0.01 gives -1.25. The result is zero when the own part is below one step.
Decimal ExchangeExecutor::own_amount(const Json& position) const {
  const Decimal amount = row_amount(position);
  const Decimal step = quantity_step();
  const Decimal own = std::min(abs_of(amount), own_view(position).protect);
  const Decimal mine = std::max(Decimal(0), step > 0 ? decimal::floor_to_step(own, step) : own);
  return amount < 0 ? Decimal(-mine) : mine;
}

}  // namespace brightloom
