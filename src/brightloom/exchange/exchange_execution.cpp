#include "brightloom/exchange/exchange_execution.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom {
namespace {

constexpr const char* kOwnershipText = "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓";
const Decimal kBuffer("0.001");
const Decimal kNudgeTicks(7);

ExchangeAPIError refusal(const std::string& message, std::string_view venue) {
  return ExchangeAPIError(message, std::string(venue));
}

std::string text_of(const Json& row, const char* key) { return loose::text(loose::member(row, key)); }

bool has_text(const Json& row, const char* key) { return protection::row_has_text(row, key); }

Decimal decimal_or_zero(const Json& value) { return decimal::from_json(value).value_or(Decimal(0)); }
Decimal text_decimal(const std::string& text) { return decimal::try_parse(text).value_or(Decimal(0)); }

Decimal row_amount(const Json& row) {
  return decimal_or_zero(has_text(row, "positionAmt") ? row["positionAmt"] : loose::member(row, "pos"));
}

std::string row_side(const Json& row) {
  const std::string side = protection::position_side_of(row);
  return side.empty() ? "SHORT" : side;
}

// The side that closes `position`.
std::string exit_side(const Json& position) { return row_side(position) == "LONG" ? "SELL" : "BUY"; }

bool is_conditional(const Json& row) { return loose::truthy(loose::member(row, "_algo")); }
bool is_reduce_only(const Json& row) { return loose::lower(text_of(row, "reduceOnly")) == "true"; }

std::string order_id_of(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    if (has_text(row, key)) return loose::text(row[key]);
  }
  return {};
}

bool valid_trigger(const Json& row, const char* key) { return protection::trigger_price(row, key).has_value(); }

std::string plain(const Decimal& value) { return decimal::format(value); }
std::string four(const Decimal& value) { return decimal::format(value, 4); }

Decimal abs_of(const Decimal& value) { return boost::multiprecision::abs(value); }

using protection::venue_refused;

// The quantity of an order row (conditional rows carry "quantity", regular ones "origQty").
Decimal order_quantity(const Json& row) {
  for (const char* key : {"quantity", "origQty", "sz"}) {
    if (has_text(row, key)) return text_decimal(loose::text(row[key]));
  }
  return 0;
}

bool closes_position(const Json& row) { return loose::lower(text_of(row, "closePosition")) == "true"; }

}  // namespace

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
      own_quantity_(std::move(options.own_quantity)),
      on_entry_(std::move(options.on_entry)),
      own_side_(std::move(options.own_side)) {}

void ExchangeExecutor::set_on_entry(std::function<void(const protection::OwnOrder&)> callback) {
  std::lock_guard lock(mutex_);
  on_entry_ = std::move(callback);
}

void ExchangeExecutor::tell_entry(const protection::OwnOrder& entry) const {
  std::function<void(const protection::OwnOrder&)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = on_entry_;
  }
  if (callback) callback(entry);
}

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

void ExchangeExecutor::set_own_quantity(std::function<std::optional<Decimal>()> callback) {
  std::lock_guard lock(mutex_);
  own_quantity_ = std::move(callback);
}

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

Decimal ExchangeExecutor::tick() const {
  ExchangeRules r = rules();
  if (okx()) return text_decimal(r.tick_size);
  return decimal_or_zero(loose::member(loose::member(r.filters, "PRICE_FILTER"), "tickSize"));
}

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

Decimal ExchangeExecutor::market_maximum() const {
  ExchangeRules r = rules();
  if (r.market_max_qty > 0) return r.market_max_qty;
  if (okx()) return 0;
  return decimal_or_zero(loose::member(loose::member(r.filters, "MARKET_LOT_SIZE"), "maxQty"));
}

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

Decimal ExchangeExecutor::contract() const { return okx() ? text_decimal(rules().contract_value) : Decimal(1); }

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
  std::size_t entries = std::count_if(orders.begin(), orders.end(),
                                      [](const Json& row) { return !is_conditional(row) && !is_reduce_only(row); });
  if (positions.size() > 1 || entries >= static_cast<std::size_t>(std::max(1, maximum_entries))) {
    throw refusal("已达到本计划允许的最大仓位/挂单层数", exchange_);
  }
  if (positions.size() == 1) _single_position(positions, side);
}

Decimal ExchangeExecutor::quantity(const TradePlan& plan, const ExchangeBalance& balance,
                                   std::string_view sizing_mode, const Decimal& fixed, const Decimal& risk_pct) const {
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const Decimal cash = decimal::from_double(balance.balance);
  const Decimal risk_cash = cash * risk_pct / 100;
  const Decimal unit = contract();
  if (okx() && unit <= 0) throw refusal("OKX合约面值不可用，拒绝计算张数", exchange_);
  const Decimal distance = abs_of(entry - stop) + entry * kBuffer;
  const Decimal per_unit = std::max(Decimal("0.00000001"), okx() ? Decimal(distance * unit) : distance);
  const Decimal raw = sizing_mode == "fixed" ? fixed : Decimal(risk_cash / per_unit);

  const Decimal step = okx() ? text_decimal(rules().lot_size) : quantity_step();
  if (step <= 0) throw refusal("交易所数量步长不可用", exchange_);
  Decimal quantity = decimal::floor_to_step(raw, step);
  if (!okx() && maximum() > 0) quantity = std::min(quantity, maximum());
  if (plan.entry_type == "MARKET" && market_maximum() > 0) {
    quantity = std::min(quantity, decimal::floor_to_step(market_maximum(), step));
  }
  if (quantity < minimum()) {
    throw refusal(fmt::format("风险预算计算数量{}低于交易所最小数量{}", plain(quantity), plain(minimum())), exchange_);
  }
  const Decimal loss = distance * quantity * unit;
  const Decimal cap = cash * std::min(risk_pct, Decimal(50)) / 100;
  if (loss > cap) {
    std::string currency = balance.currency.empty() ? std::string("USDT") : balance.currency;
    throw refusal(fmt::format("预计止损含费用缓冲{}超过风险上限{} {}", four(loss), four(cap), currency), exchange_);
  }
  return quantity;
}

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

TradePlan& ExchangeExecutor::normalize_prices(TradePlan& plan) const {
  const Decimal step = tick();
  if (step <= 0) throw refusal("交易所价格步长不可用", exchange_);
  for (std::optional<Decimal>* price : {&plan.entry_price, &plan.stop_price, &plan.take_profit_price, &plan.trigger_price}) {
    if (*price) **price = decimal::snap_half_away(**price, step);
  }
  if (step < 1 && plan.action != "NO_TRADE") {
    const bool is_long = plan.side == "LONG";
    const Decimal nudge = kNudgeTicks * step;
    auto whole = [](const Decimal& value) { return value == boost::multiprecision::floor(value); };
    auto move = [&](std::optional<Decimal>& price, bool up) {
      if (price && whole(*price)) *price = decimal::snap_half_away(up ? Decimal(*price + nudge) : Decimal(*price - nudge), step);
    };
    if (plan.entry_type == "LIMIT") move(plan.entry_price, !is_long);
    if (plan.entry_type == "STOP_MARKET") move(plan.entry_price, is_long);
    move(plan.stop_price, !is_long);
    move(plan.take_profit_price, is_long);
    if (plan.entry_type == "STOP_MARKET") plan.trigger_price = plan.entry_price;
  }
  return plan;
}

void ExchangeExecutor::validate_prices(const TradePlan& plan, const Json& market, std::string_view profile_key,
                                       double maker_fee_pct, double taker_fee_pct) const {
  const Decimal bid = decimal_or_zero(loose::member(market, "bid"));
  const Decimal ask = decimal_or_zero(loose::member(market, "ask"));
  const Decimal spread = std::max(Decimal(0), Decimal(ask - bid));
  const Decimal step = tick();
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const double entry_fee = plan.entry_type == "LIMIT" ? maker_fee_pct : taker_fee_pct;
  pure_ai::DistanceFloors floors =
      pure_ai::adaptive_distance_floors(market, profile_key, entry, spread, step, entry_fee, taker_fee_pct);
  const Decimal floor = std::max({step, spread, Decimal(floors.stop_floor / 2)});
  const bool is_long = plan.side == "LONG";
  if (plan.entry_type == "LIMIT") {
    const Decimal distance = is_long ? Decimal(ask - entry) : Decimal(entry - bid);
    if (distance < floor) {
      throw refusal(fmt::format("限价挂单距离现价过近（{} < {}），容易被普通波动立即成交", plain(distance), plain(floor)),
                    exchange_);
    }
  } else if (plan.entry_type == "STOP_MARKET") {
    const Decimal distance = is_long ? Decimal(entry - ask) : Decimal(bid - entry);
    if (distance < floor) {
      throw refusal(fmt::format("突破触发位距离现价/结构噪声过近（{} < {}），容易形成假突破后打损", plain(distance),
                                plain(floor)),
                    exchange_);
    }
  }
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

std::string ExchangeExecutor::entry_client_id(std::string_view plan_id) const {
  std::string kept;
  for (char c : plan_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.size() > 14) kept = kept.substr(kept.size() - 14);
  if (kept.empty()) kept = "order";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  long long stamp = static_cast<long long>(nanos % 100000000);
  std::lock_guard lock(mutex_);
  // Layers sent within one clock tick still get distinct ids: the venue refuses an id in use.
  if (kept == last_entry_kept_ && stamp <= last_entry_stamp_) stamp = (last_entry_stamp_ + 1) % 100000000;
  last_entry_kept_ = kept;
  last_entry_stamp_ = stamp;
  std::string id = "qm" + kept + fmt::format("{:08}", stamp);
  return id.substr(0, 30);
}

std::string ExchangeExecutor::millis_suffix() const {
  std::string millis = std::to_string(epoch_millis(clock_.now()));
  return millis.size() > 13 ? millis.substr(millis.size() - 13) : millis;
}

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
  normalize_prices(plan);
  check_entry_size(plan, quantity);
  const std::string side = plan.side == "LONG" ? "BUY" : "SELL";
  const std::string id = entry_client_id(plan_id);
  const std::string protection_id = (id + "p").substr(0, 32);
  Json order;
  if (okx()) {
    const bool limit = plan.entry_type == "LIMIT";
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
      order["timeInForce"] = "GTX";
      order["price"] = plain(plan.entry_price.value_or(Decimal(0)));
    }
    if (plan.entry_type == "STOP_MARKET") {
      order["stopPrice"] = plain(plan.trigger_price.value_or(plan.entry_price.value_or(Decimal(0))));
      order["workingType"] = "MARK_PRICE";
    }
    order["newOrderRespType"] = "RESULT";
    order["newClientOrderId"] = id;
  }
  if (before_submit) before_submit();
  protection::OwnOrder sent{id, protection::OwnOrder::Role::entry, protection::OwnOrder::Outcome::unknown, quantity, 0};
  tell_entry(sent);  // counted as own before it leaves: a lost answer may still have filled
  Json entry;
  try {
    entry = api_.place(order);
  } catch (const std::exception& error) {
    if (venue_refused(error)) {
      sent.outcome = protection::OwnOrder::Outcome::done;
      tell_entry(sent);
    }
    // Without the venue's own refusal the order may stand or have filled: its id is kept for the lookup.
    if (!venue_refused(error)) {
      std::lock_guard lock(mutex_);
      unanswered_ = ExchangeUnansweredEntry{id, plan.side, plan.entry_type, quantity};
    }
    // Cut off by the engine's stop on its way, it may have filled: a fill is protected before the quit.
    if (request_stop_requested()) {
      try {
        ensure_protection(plan);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  report(entry, "entry");
  protection::read_entry_state(entry, sent);
  tell_entry(sent);
  if (okx()) report(Json{{"algoClOrdId", protection_id}}, "stop");  // the protection attached to the entry
  if (!okx() && loose::upper(text_of(entry, "status")) == "FILLED") ensure_protection(plan);
  return {entry, plain(quantity), plan};
}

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

Json ExchangeExecutor::stop_order(const std::string& side, const Decimal& price, const std::string& suffix) const {
  return {{"symbol", symbol_},          {"side", side},
          {"type", "STOP_MARKET"},      {"stopPrice", plain(price)},
          {"closePosition", "true"},    {"workingType", "MARK_PRICE"},
          {"newClientOrderId", "qms" + suffix}};
}

Json ExchangeExecutor::sized_stop_order(const std::string& side, const Decimal& price, const Decimal& amount,
                                        const std::string& suffix) const {
  return {{"symbol", symbol_},          {"side", side},
          {"type", "STOP_MARKET"},      {"stopPrice", plain(price)},
          {"quantity", plain(abs_of(amount))}, {"reduceOnly", "true"},
          {"workingType", "MARK_PRICE"}, {"newClientOrderId", "qms" + suffix}};
}

Json ExchangeExecutor::take_profit_order(const std::string& side, const Decimal& price, const Decimal& amount,
                                         const std::string& suffix) const {
  return {{"symbol", symbol_},         {"side", side},          {"type", "LIMIT"},
          {"price", plain(price)},     {"quantity", plain(abs_of(amount))}, {"timeInForce", "GTC"},
          {"reduceOnly", "true"},      {"newClientOrderId", "qmt" + suffix}};
}

// The first own order that protects `position` as a stop (or a take-profit).
const Json* ExchangeExecutor::own_target(const Json& position, const std::vector<Json>& orders, bool stop) const {
  const std::string exit = position.is_object() ? exit_side(position) : std::string();
  for (const Json& row : orders) {
    if (!is_quillmarsh_order(row)) continue;
    if (okx()) {
      if (is_conditional(row) && valid_trigger(row, stop ? "slTriggerPx" : "tpTriggerPx")) return &row;
      continue;
    }
    if (!exit.empty() && loose::upper(text_of(row, "side")) != exit) continue;
    const std::string type = loose::upper(text_of(row, "type"));
    if (stop ? type == "STOP_MARKET" : (type == "LIMIT" && is_reduce_only(row))) return &row;
  }
  return nullptr;
}

void ExchangeExecutor::ensure_protection(const TradePlan& plan) {
  // A fill's protection outlives the engine's stop: a quit never leaves a position of the program's bare.
  const StopSource protection_stop;
  const ScopedRequestStop protection_scope(protection_stop);
  // Live reads: a cached flat read taken before the entry filled would leave the position bare.
  std::vector<Json> positions = api_.positions(symbol_, false);
  if (positions.empty()) return;
  Json position = _single_position(positions, plan.side);
  if (okx()) return;  // attached to the entry
  // Only the program's own part is protected by its orders; what the user added stays the user's.
  const Decimal held = abs_of(row_amount(position));
  const Decimal mine = abs_of(own_amount(position));
  if (mine <= 0) return;
  const bool whole = mine >= held;
  // A failed orders read never holds the stop back: a second stop of the program's only ever
  // reduces, so the stop goes out unseen and the take-profit waits for a read that works.
  std::vector<Json> orders;
  bool orders_known = true;
  try {
    orders = api_.orders(symbol_, false);
  } catch (const Error&) {
    orders_known = false;
  }
  const std::string exit = exit_side(position);
  Decimal covered = 0;
  for (const Json& row : orders) {
    if (!is_quillmarsh_order(row) || loose::upper(text_of(row, "side")) != exit) continue;
    if (loose::upper(text_of(row, "type")) != "STOP_MARKET") continue;
    covered += closes_position(row) ? held : order_quantity(row);
  }
  const bool has_take = !orders_known || own_target(position, orders, false) != nullptr;
  const std::string suffix = millis_suffix();
  const Decimal stop_price = plan.stop_price.value_or(Decimal(0));
  if (covered < mine) {
    bool placed = false;
    std::string refused;
    if (whole) {
      try {
        report(api_.place(stop_order(exit, stop_price, suffix)), "stop");
        placed = true;
      } catch (const Error& error) {
        // Binance holds one close-position stop per direction (-4130 beside the user's own): the
        // reduce-only stop sized to the program's quantity stands beside it.
        refused = error.what();
      }
    }
    if (!placed) {
      Json sized = sized_stop_order(exit, stop_price, mine - covered, suffix);
      sized["newClientOrderId"] = "qmsr" + suffix;  // the first form's id may be in use
      try {
        report(api_.place(sized), "stop");
      } catch (const Error& error) {
        const std::string reason = error.what();
        // The venue's own answer stays on the error, so its wording names whose refusal it was.
        const auto* answer = dynamic_cast<const ExchangeAPIError*>(&error);
        const int status = answer ? answer->http_status() : 0;
        const std::string code = answer ? answer->venue_code() : std::string();
        close_all("止损单各种形式均被拒绝");
        throw ExchangeAPIError(
            fmt::format("交易所拒绝了本程序的止损单（平仓止损与只减仓止损均未成功），已按本程序自有数量市价平仓：{}",
                        reason),
            exchange_, status, code);
      }
    }
  }
  try {
    if (!has_take) {
      Json take = take_profit_order(exit, plan.take_profit_price.value_or(Decimal(0)), mine, suffix);
      report(api_.place(take), "take_profit");
    }
  } catch (const Error&) {
    std::exception_ptr failure = std::current_exception();
    close_all("保护单提交失败");
    std::rethrow_exception(failure);
  }
}

Decimal ExchangeExecutor::own_amount(const Json& position) const {
  const Decimal amount = row_amount(position);
  std::function<std::optional<Decimal>()> own_quantity;
  {
    std::lock_guard lock(mutex_);
    own_quantity = own_quantity_;
  }
  const std::optional<Decimal> own = own_quantity ? own_quantity() : std::nullopt;
  if (!own) return amount;
  const Decimal step = quantity_step();
  const Decimal mine = std::max(Decimal(0), step > 0 ? decimal::floor_to_step(*own, step) : *own);
  if (mine >= abs_of(amount)) return amount;
  return amount < 0 ? Decimal(-mine) : mine;
}

std::vector<protection::Action> ExchangeExecutor::protection_gap(const Json& position, const std::vector<Json>& orders,
                                                                 const Decimal& own) const {
  if (!position.is_object()) return {};
  protection::Wanted wanted;
  wanted.position_side = row_side(position);
  wanted.exit_side = protection::exit_side_for(wanted.position_side);
  wanted.held = abs_of(row_amount(position));
  const Decimal step = quantity_step();
  wanted.own = step > 0 ? decimal::floor_to_step(abs_of(own), step) : abs_of(own);
  const std::vector<protection::StandingOrder> standing = protection::read_orders(orders, exchange_);
  bool stop_standing = false;
  bool target_standing = false;
  for (const protection::StandingOrder& order : standing) {
    if (!order.own || order.side != wanted.exit_side) continue;
    if (order.kind == protection::OrderKind::stop) {
      stop_standing = true;
      if (order.attached_target) target_standing = true;
    }
    if (order.kind == protection::OrderKind::take_profit) target_standing = true;
  }
  {
    std::lock_guard lock(mutex_);
    // OKX has no close-position stop of this form; Binance refuses a second one (-4130 seen).
    wanted.close_position_allowed = !okx() && !close_position_refused_;
    // A stop or target taken away (its successor refused beside the user's volume) comes back at
    // its last price; a standing one keeps its own.
    const auto known = known_prices_.find(wanted.exit_side);
    if (known != known_prices_.end()) {
      if (!stop_standing) wanted.stop_price = known->second.first;
      if (!target_standing) wanted.target_price = known->second.second;
    }
  }
  std::vector<protection::Action> actions = protection::plan(wanted, standing);
  remember_prices(wanted.exit_side, standing);
  return actions;
}

void ExchangeExecutor::remember_prices(const std::string& exit, const std::vector<protection::StandingOrder>& standing) const {
  std::lock_guard lock(mutex_);
  auto& known = known_prices_[exit];
  for (const protection::StandingOrder& order : standing) {
    if (!order.own || order.side != exit) continue;
    if (order.kind == protection::OrderKind::stop && order.price > 0) known.first = order.price;
    if (order.kind == protection::OrderKind::stop && order.attached_target) known.second = *order.attached_target;
    if (order.kind == protection::OrderKind::take_profit && order.price > 0) known.second = order.price;
  }
}

void ExchangeExecutor::remember_price(const std::string& exit, bool stop, const Decimal& price) const {
  if (!(price > 0)) return;
  std::lock_guard lock(mutex_);
  (stop ? known_prices_[exit].first : known_prices_[exit].second) = price;
}

Json ExchangeExecutor::place_okx_protection(const Json& position, bool stop, const Decimal& price,
                                            const Decimal& quantity, const std::string& client_id) {
  const std::string exit = exit_side(position);
  const std::string marker = loose::lower(text_of(position, "posSide"));
  Json body{{"instId", symbol_},
            {"tdMode", has_text(position, "mgnMode") ? text_of(position, "mgnMode") : std::string("cross")},
            {"side", loose::lower(exit)},
            {"posSide", marker == "long" || marker == "short" ? marker : std::string("net")},
            {"ordType", "conditional"},
            {"sz", plain(abs_of(quantity))},
            {"algoClOrdId", client_id}};
  // Net mode: reduce-only, so it can never open the other side; long/short mode closes its side anyway.
  if (body["posSide"] == "net") body["reduceOnly"] = true;
  if (stop) {
    body["slTriggerPx"] = plain(price);
    body["slOrdPx"] = "-1";
    body["slTriggerPxType"] = "mark";
  } else {
    body["tpTriggerPx"] = plain(price);
    body["tpOrdPx"] = "-1";
    body["tpTriggerPxType"] = "mark";
  }
  const Json data = api_.request("POST", "/api/v5/trade/order-algo", body);
  const Json row = data.is_array() && !data.empty() ? data[0] : data;
  if (!row.is_object()) throw ExchangeAPIError("OKX条件单响应缺少订单结果", exchange_);
  const std::string code = text_of(row, "sCode");
  if (!code.empty() && code != "0") {
    throw ExchangeAPIError(fmt::format("OKX条件单提交失败 {}: {}", code, text_of(row, "sMsg")), exchange_, 0, code);
  }
  return row;
}

Json ExchangeExecutor::reconcile_protection(const Json& position, const std::vector<Json>& orders, const Decimal& own) {
  const std::vector<protection::Action> actions = protection_gap(position, orders, own);
  Json done = Json::array();
  Json failed = Json::array();
  std::vector<protection::RequestOutcome> outcomes(actions.size(), protection::RequestOutcome::not_sent);
  const std::string exit = position.is_object() ? exit_side(position) : std::string();
  const std::string suffix = millis_suffix();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const protection::Action& action = actions[i];
    Json record{{"why", action.why}};
    try {
      if (action.type == protection::Action::Type::cancel) {
        record["cancel"] = action.order.row;
        // The old one stays until its successor stands, unless it could close the user's volume.
        if (!protection::cancel_ready(actions, i, outcomes)) {
          throw refusal("替代保护单尚未确认，原保护单保留", exchange_);
        }
        api_.cancel(symbol_, Json(action.order.order_id));
      } else if (okx()) {
        const bool stop = action.type == protection::Action::Type::place_stop;
        const std::string id = std::string(stop ? "qmsq" : "qmtp") + suffix;
        record["place"] = Json{{"algoClOrdId", id}, {"sz", plain(action.quantity)}, {"price", plain(action.price)}};
        remember_price(exit, stop, action.price);
        report(place_okx_protection(position, stop, action.price, action.quantity, id), stop ? "stop" : "take_profit");
      } else if (action.type == protection::Action::Type::place_stop) {
        remember_price(exit, true, action.price);
        Json order = action.close_position ? stop_order(exit, action.price, suffix)
                                           : sized_stop_order(exit, action.price, action.quantity, suffix);
        order["newClientOrderId"] = std::string(action.close_position ? "qmsp" : "qmsq") + suffix;
        record["place"] = order;
        try {
          report(api_.place(order), "stop");
        } catch (const std::exception& error) {
          if (!action.close_position || !protection::close_position_refused(error)) throw;
          // The venue holds another close-position stop (the user's): the own quantity, reduce-only.
          {
            std::lock_guard lock(mutex_);
            close_position_refused_ = true;
          }
          order = sized_stop_order(exit, action.price, action.quantity, suffix);
          order["newClientOrderId"] = "qmsq" + suffix;
          record["place"] = order;
          report(api_.place(order), "stop");
        }
      } else {
        remember_price(exit, false, action.price);
        Json order = take_profit_order(exit, action.price, action.quantity, suffix);
        order["newClientOrderId"] = "qmtp" + suffix;
        record["place"] = order;
        report(api_.place(order), "take_profit");
      }
      outcomes[i] = protection::RequestOutcome::done;
      done.push_back(record);
    } catch (const std::exception& error) {
      const bool refused = venue_refused(error);
      outcomes[i] = refused ? protection::RequestOutcome::refused : protection::RequestOutcome::unknown;
      record["error"] = error.what();
      record["status_unknown"] = !refused;
      failed.push_back(record);
    }
  }
  return {{"done", done}, {"failed", failed}};
}

std::optional<ExchangeUnansweredEntry> ExchangeExecutor::take_unanswered_entry() {
  std::lock_guard lock(mutex_);
  std::optional<ExchangeUnansweredEntry> out = std::move(unanswered_);
  unanswered_.reset();
  return out;
}

ExchangeEntryLookup ExchangeExecutor::find_entry(const std::string& client_id) {
  ExchangeEntryLookup lookup;
  if (client_id.empty()) {
    lookup.error = "入场订单没有客户端编号，无法查询";
    return lookup;
  }
  const auto found = [&](const Json& row) {
    lookup.outcome = ExchangeEntryLookup::Outcome::found;
    lookup.order = row;
    report(row, "entry");
    return lookup;
  };
  bool venue_says_absent = false;
  try {
    if (okx()) {
      const Json rows = api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol_}, {"clOrdId", client_id}}, true);
      if (rows.is_array() && !rows.empty() && rows.front().is_object()) return found(rows.front());
      venue_says_absent = rows.is_array();
    } else {
      const Json row =
          api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol_}, {"origClientOrderId", client_id}}, true);
      if (row.is_object() && has_text(row, "orderId")) return found(row);
    }
  } catch (const ExchangeAPIError& error) {
    if (okx() ? error.venue_code() == "51603" : is_binance_order_not_found(error)) {
      venue_says_absent = true;
    } else {
      lookup.error = error.what();
    }
  } catch (const Error& error) {
    lookup.error = error.what();
  }
  // A Binance stop entry lives on the conditional endpoint under its client algo id: the regular
  // query knows nothing of it, so it counts as absent only when that endpoint says so too.
  if (!okx() && venue_says_absent) {
    try {
      Json row = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", client_id}}, true);
      if (row.is_object() && (has_text(row, "algoId") || has_text(row, "orderId"))) {
        if (!has_text(row, "orderId")) row["orderId"] = row["algoId"];
        row["_algo"] = true;
        return found(row);
      }
      venue_says_absent = false;
      lookup.error = "币安条件单查询结果无法识别";
    } catch (const ExchangeAPIError& error) {
      if (!is_binance_order_not_found(error)) {
        venue_says_absent = false;
        lookup.error = error.what();
      }
    } catch (const Error& error) {
      venue_says_absent = false;
      lookup.error = error.what();
    }
  }
  // A resting entry is its own evidence, whatever the query said.
  try {
    for (const Json& row : api_.orders(symbol_, false)) {
      for (const char* key : {"clientOrderId", "clOrdId", "clientAlgoId"}) {
        if (text_of(row, key) == client_id) return found(row);
      }
    }
  } catch (const Error& error) {
    lookup.error = error.what();
    return lookup;
  }
  if (venue_says_absent) lookup.outcome = ExchangeEntryLookup::Outcome::absent;
  return lookup;
}

bool ExchangeExecutor::has_complete_protection(const std::vector<Json>& orders, const Json& position) const {
  if (okx()) {
    // The stop and the take-profit in one row (attached to an entry) or in two conditional rows.
    bool stop = false;
    bool take = false;
    for (const Json& row : orders) {
      if (!is_quillmarsh_order(row) || !is_conditional(row)) continue;
      stop = stop || valid_trigger(row, "slTriggerPx");
      take = take || valid_trigger(row, "tpTriggerPx");
    }
    return stop && take;
  }
  if (!position.is_object()) return false;
  return own_target(position, orders, true) && own_target(position, orders, false);
}

std::pair<std::optional<Decimal>, std::optional<Decimal>> ExchangeExecutor::own_protection_prices(
    const Json& position, const std::vector<Json>& orders) const {
  std::optional<Decimal> stop;
  std::optional<Decimal> take;
  if (const Json* row = own_target(position, orders, true)) {
    stop = decimal::from_json(has_text(*row, "stopPrice") ? (*row)["stopPrice"] : loose::member(*row, "slTriggerPx"));
  }
  if (const Json* row = own_target(position, orders, false)) {
    take = decimal::from_json(has_text(*row, "tpTriggerPx") ? (*row)["tpTriggerPx"] : loose::member(*row, "price"));
  }
  return {stop, take};
}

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
  if (ids.empty() && clients.empty()) return results;
  for (const Json& row : api_.orders(symbol_)) {
    if (is_conditional(row) || is_reduce_only(row)) continue;
    std::string id = order_id_of(row);
    const bool by_client = clients.count(text_of(row, "clientOrderId")) || clients.count(text_of(row, "clOrdId"));
    if (!id.empty() && (ids.count(id) || by_client)) results.push_back(api_.cancel(symbol_, Json(id)));
  }
  return results;
}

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
  const Decimal kept = held - abs_of(own_amount(position));
  if (kept >= held) {
    // Nothing of it is the program's: the user's position is not touched, only own orders go.
    if (cancel_orders) cancel_quillmarsh_orders();
    return {{"closed", false}, {"reason", reason}, {"kept_quantity", plain(kept)}, {"orders_canceled", cancel_orders}};
  }
  if (kept > 0) {
    const char* field = has_text(position, "positionAmt") ? "positionAmt" : "pos";
    const Decimal part = held - kept;
    position[field] = plain(row_amount(position) < 0 ? Decimal(-part) : part);
  }
  position["_close_client_id"] = "qmc" + millis_suffix();  // the close is recognisably the program's own
  Json result = close_in_parts(position);
  const std::string side = row_side(position);
  for (int wait = 0; wait < 40; ++wait) {
    if (sleeper_) {
      sleeper_(0.25);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::vector<Json> after = api_.positions(symbol_, false);
    Decimal left = 0;
    for (const Json& row : after) {
      if (row_side(row) == side) left += abs_of(row_amount(row));
    }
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

Json ExchangeExecutor::close_in_parts(const Json& position) {
  const Decimal amount = row_amount(position);
  const Decimal step = quantity_step();
  const Decimal part = step > 0 ? decimal::floor_to_step(market_maximum(), step) : market_maximum();
  if (part <= 0 || abs_of(amount) <= part) {
    Json result = api_.close_market(symbol_, position);
    report(result, "close");
    return result;
  }
  // The venue refuses a market order above its size limit: close in parts of at most that size.
  const char* field = has_text(position, "positionAmt") ? "positionAmt" : "pos";
  Json results = Json::array();
  for (Decimal left = abs_of(amount); left > 0;) {
    const Decimal size = std::min(left, part);
    Json piece = position;
    piece[field] = plain(amount < 0 ? Decimal(-size) : size);
    // Each part is an order of its own: its client id must differ from the others'.
    if (has_text(position, "_close_client_id")) {
      piece["_close_client_id"] = loose::text(position["_close_client_id"]) + "p" + std::to_string(results.size() + 1);
    }
    Json result = api_.close_market(symbol_, piece);
    report(result, "close");
    results.push_back(result);
    left -= size;
  }
  return results;
}

Json ExchangeExecutor::modify_protection(const Json& position, const std::vector<Json>& orders,
                                         std::string_view action, const Decimal& new_price) {
  const bool stop = action == "MOVE_STOP";
  if (!(new_price > 0)) throw refusal("新保护价格无效，原保护保持不变", exchange_);
  const Json* target = own_target(position, orders, stop);
  if (okx()) {
    if (!target) throw refusal("未找到OKX原保护单，原保护保持不变", exchange_);
    return api_.amend_protection(symbol_, *target, action, plain(new_price));
  }
  const std::string exit = exit_side(position);
  const std::string suffix = millis_suffix();
  // The venue holds one close-position stop per direction: the replacement stop is sized to the
  // position (reduce-only) so that it stands beside the old one until that one is cancelled.
  // Sized to the program's own part: volume the user added is not closed by the program's orders.
  const Decimal mine = own_amount(position);
  const bool whole = abs_of(mine) >= abs_of(row_amount(position));
  Json replacement = stop ? sized_stop_order(exit, new_price, mine, suffix)
                          : take_profit_order(exit, new_price, mine, suffix);
  check_refused_move(std::string(action));
  Json placed;
  try {
    placed = api_.place(replacement);
  } catch (const ExchangeAPIError& error) {
    remember_refused_move(std::string(action), error);
    throw;
  }
  report(placed, "replacement");
  auto roll_back = [&] {
    std::string id = order_id_of(placed);
    if (!id.empty()) api_.cancel(symbol_, Json(id));
  };
  if (!target) {
    roll_back();
    throw refusal("未找到原保护单，已撤销替代单", exchange_);
  }
  try {
    api_.cancel(symbol_, Json(order_id_of(*target)));
  } catch (const Error& error) {
    std::string reason = error.what();
    roll_back();
    throw refusal(fmt::format("原保护单撤销失败，替代单已回滚：{}", reason), exchange_);
  }
  if (!stop || !whole) return {{"old", *target}, {"new", placed}};
  // With the old stop gone, the close-position form comes back, so later fills stay covered; the
  // sized stop leaves only once that one stands, and stays as the stop when it is refused.
  try {
    // Its own id: the venue refuses a client id still in use by the sized stop.
    Json whole_order = stop_order(exit, new_price, suffix);
    whole_order["newClientOrderId"] = "qmsc" + suffix;
    Json whole = api_.place(whole_order);
    report(whole, "replacement");
    const std::string sized_id = order_id_of(placed);
    if (!sized_id.empty()) api_.cancel(symbol_, Json(sized_id));
    placed = whole;
  } catch (const Error&) {
  }
  return {{"old", *target}, {"new", placed}};
}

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

void ExchangeExecutor::check_refused_move(const std::string& action) const {
  std::lock_guard lock(mutex_);
  auto found = refused_moves_.find(action);
  if (found == refused_moves_.end()) return;
  const double left = found->second.until - monotonic_seconds(clock_);
  if (left <= 0) return;
  throw refusal(fmt::format("保护单调整刚被交易所拒绝，原保护保持不变，约{}秒后再尝试：{}",
                            static_cast<int>(std::ceil(left)), found->second.reason),
                exchange_);
}

void ExchangeExecutor::remember_refused_move(const std::string& action, const ExchangeAPIError& error) {
  // Only the venue's own refusal waits; a network failure may be retried at once.
  if (error.venue_code().empty()) return;
  std::lock_guard lock(mutex_);
  refused_moves_[action] = {monotonic_seconds(clock_) + kRefusedMoveWaitSeconds, error.what()};
}

}  // namespace brightloom
