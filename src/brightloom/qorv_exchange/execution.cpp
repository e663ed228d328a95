/*
 * Sizes, sends, reads back and cancels one strategy's orders for a single symbol on Binance or OKX
 * futures. Each client id starts with a prefix hashed from exchange, account, symbol and profile,
 * and that prefix decides which orders may be touched. Callers round the plan and size it first;
 * submit then reloads the rules and refuses if they differ from those used for sizing. The letters
 * after the prefix tell later status reads which endpoint holds the order. Reads go through caches
 * in the API client, which are cleared before a snapshot and after each order change.
 */
#include "brightloom/qorv_exchange/execution.h"

#include <algorithm>
#include <thread>

#include "brightloom/base/hashing.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/qorv_exchange/execution_internal.h"
#include "brightloom/qorv_exchange/planner.h"

namespace brightloom::qorv_exchange {
using namespace execution_detail;

namespace {

constexpr const char* kNotFlat = "Symbol is no longer flat; no duplicate entry was submitted";

// The raw venue record is compared along with the parsed fields, so a change in a value that this
// class reads only from raw, such as a size cap or the trading status, also counts as different.
bool rules_equal(const ExchangeRules& a, const ExchangeRules& b) {
  return a.raw == b.raw && a.filters == b.filters && a.tick_size == b.tick_size && a.lot_size == b.lot_size &&
         a.min_size == b.min_size && a.contract_value == b.contract_value;
}

// Converts percent to a fraction in decimal arithmetic, so 0.05 percent becomes 0.0005 without
// binary rounding noise.
Decimal fee_fraction(double percent) {
  return (detail::exact_number(Json(percent)) / detail::Exact{Decimal(100), 0}).value;
}

// Accepts fees from 0 to 5 percent inclusive: 5 gives the fraction 0.05 and passes, 6 throws. It
// returns its argument so that the constructor can run the check inside its initializer list,
// before the base class is built.
const LimitExecutorOptions& checked(const LimitExecutorOptions& options) {
  for (double percent : {options.maker_fee_pct, options.taker_fee_pct}) {
    const Decimal fraction = fee_fraction(percent);
    if (fraction < 0 || fraction > Decimal("0.05")) throw ExchangeAPIError("Invalid exchange fee configuration");
  }
  return options;
}

ExchangeExecutorOptions base_options(const LimitExecutorOptions& options) {
  ExchangeExecutorOptions base;
  base.clock = options.clock;
  base.sleeper = options.sleeper;
  return base;
}

}  // namespace

// Covers both venues and both order kinds. The conditional id comes last, so a row that also has
// an ordinary order id is meant to be known by that one.
std::string order_id(const Json& row) { return first_text(row, {"orderId", "ordId", "algoId"}); }

std::string client_id(const Json& row) {
  return first_text(row, {"clientOrderId", "clientAlgoId", "cAlgoId", "clOrdId", "algoClOrdId"});
}

// The flags are compared as lower-cased text, so a string such as TRUE counts as well. A missing
// flag means not reducing.
bool reducing(const Json& row) {
  for (const char* key : {"reduceOnly", "closePosition"}) {
    if (loose::lower(loose::text(loose::member(row, key))) == "true") return true;
  }
  return false;
}

// The prefix is qmq plus eight hex digits, 11 characters. The same exchange, account, symbol and
// profile give the same prefix after a restart, so earlier orders are recognised; changing one of
// the four, or the hash recipe, disowns them. The arguments go to the base by copy because the
// prefix is computed from them afterwards: moving them would hash empty strings.
LimitExchangeExecutor::LimitExchangeExecutor(ExchangeAPI& api, std::string exchange, std::string symbol,
                                             std::string account_id, LimitExecutorOptions options)
    : ExchangeExecutor(api, exchange, symbol, account_id, base_options(checked(options))),
      profile_(options.profile),
      prefix_("qmq" + sha256_hex(loose::lower(exchange) + "|" + account_id + "|" + symbol + "|" + options.profile)
                          .substr(0, 8)),
      maker_fee_(fee_fraction(options.maker_fee_pct)),
      taker_fee_(fee_fraction(options.taker_fee_pct)),
      clock_(options.clock ? *options.clock : system_clock()),
      sleeper_(std::move(options.sleeper)) {}

// A row that names another instrument is refused, but one with no instrument is judged by its
// client id alone.
bool LimitExchangeExecutor::owns(const Json& row) const {
  if (!row.is_object()) return false;
  const std::string instrument = first_text(row, {"symbol", "instId"});
  if (!instrument.empty() && instrument != symbol()) return false;
  return client_id(row).starts_with(prefix_);
}

// The id is the prefix, the purpose and 16 random characters: 28 characters for "e" and 29 for
// "eg", which stays inside OKX's limit of 32. A longer purpose has to respect that limit too.
std::string LimitExchangeExecutor::new_id(std::string_view purpose) const {
  return prefix_ + std::string(purpose) + random_hex32().substr(0, 16);
}

void LimitExchangeExecutor::clear_reads() {
  api_.clear_positions_cache(symbol());
  api_.clear_orders_cache(symbol());
  api_.clear_algo_orders_cache(symbol());
  api_.clear_quote_cache(symbol());
}

// The caches are cleared first, so the flat check in submit and the cancel loop don't act on
// positions or orders remembered from an earlier read.
VenueSnapshot LimitExchangeExecutor::snapshot() {
  clear_reads();
  std::vector<Json> positions = api_.live_positions(symbol());
  std::vector<Json> orders = api_.live_orders(symbol());
  return {std::move(positions), std::move(orders)};
}

void LimitExchangeExecutor::pause(double seconds) const {
  if (sleeper_) {
    sleeper_(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// A price on the tick grid is printed with the tick's exponent. One off the grid is printed with
// its exact digits instead of being rounded silently, so rounding must have happened before.
std::string LimitExchangeExecutor::price_text(const Decimal& value) const {
  const ExchangeRules current = rules();
  const Decimal tick = tick_size(current);
  if (decimal::floor_to_step(value, tick) == value) return decimal::scientific_text(value, tick_exponent(current));
  return detail::text(detail::exact_of(value));
}

std::string LimitExchangeExecutor::quantity_text(const Decimal& value) const {
  const ExchangeRules current = rules();
  // OKX steps by lot size and falls back to the minimum size when that is empty; Binance uses the
  // step of its LOT_SIZE filter. A step that is missing, unreadable or zero leads to the exact
  // text below.
  std::string step = okx() ? (current.lot_size.empty() ? current.min_size : current.lot_size)
                           : loose::text(loose::member(loose::member(current.filters, "LOT_SIZE"), "stepSize"));
  const std::optional<Decimal> parsed = decimal::try_parse(step);
  if (parsed && *parsed > 0 && decimal::floor_to_step(value, *parsed) == value) {
    return decimal::scientific_text(value, decimal::exponent_of(step));
  }
  return detail::text(detail::exact_of(value));
}

// Brings both venues' ticker shapes into the same bid, ask and timestamp values, then applies one
// set of checks. It throws instead of returning a doubtful quote, so callers can use both prices
// without testing them.
LiveQuote LimitExchangeExecutor::live_quote() {
  Json row;
  std::string instrument;
  Json bid;
  Json ask;
  Json time;
  if (okx()) {
    Json data = api_.request("GET", "/api/v5/market/ticker", Json{{"instId", symbol()}}, false);
    if (!data.is_array() || data.size() != 1 || !data[0].is_object()) throw ExchangeAPIError("Exchange quote is unavailable");
    row = data[0];
    instrument = loose::text(loose::member(row, "instId"));
    bid = loose::member(row, "bidPx");
    ask = loose::member(row, "askPx");
    time = loose::member(row, "ts");
  } else {
    row = api_.request("GET", "/fapi/v1/ticker/bookTicker", Json{{"symbol", symbol()}}, false);
    if (!row.is_object()) throw ExchangeAPIError("Exchange quote is unavailable");
    instrument = loose::text(loose::member(row, "symbol"));
    bid = loose::member(row, "bidPrice");
    ask = loose::member(row, "askPrice");
    time = loose::member(row, "time");
  }
  const std::optional<Decimal> bid_value = decimal::from_json(bid);
  const std::optional<Decimal> ask_value = decimal::from_json(ask);
  const std::optional<Decimal> stamp = decimal::from_json(time);
  bool fresh = false;
  if (stamp) {
    // The offset is read under the client's lock; the age is judged on the venue's clock.
    const Decimal venue_now = Decimal(static_cast<long long>(epoch_millis(clock_.now()))) + Decimal(api_.offset_ms());
    const Decimal age = venue_now - *stamp;
    // A quote may be up to 15 seconds old or 5 seconds ahead of the venue clock. An age of 12000
    // ms passes; 16000 and -6000 fail. Without a timestamp fresh stays false and the quote is
    // refused.
    fresh = age >= -5000 && age <= 15000;
  }
  if (instrument != symbol() || !bid_value || !ask_value || !(*bid_value > 0 && *bid_value <= *ask_value) || !fresh) {
    throw ExchangeAPIError("Exchange quote is stale or belongs to another instrument");
  }
  return {*bid_value, *ask_value};
}

// Confirms that the contract is tradable and linear and that the account holds one net position
// per symbol. It only reads: an account in the wrong mode is reported, not switched.
void LimitExchangeExecutor::validate_instrument() {
  const ExchangeRules current = rules();
  tick_size(current);
  if (exchange() == "binance") {
    const std::string status = loose::text(loose::member(current.raw, "status"));
    const std::string type = loose::text(loose::member(current.raw, "contractType"));
    if (status != "TRADING" || !BINANCE_SUPPORTED_PERPETUAL_TYPES.contains(type)) {
      throw ExchangeAPIError("Selected linear perpetual is not currently tradable");
    }
    Json answer = api_.request("GET", "/fapi/v1/positionSide/dual", Json::object(), true);
    const Json& dual = loose::member(answer, "dualSidePosition");
    // Only a real boolean false passes. A missing field or the string "false" is refused, so an
    // unexpected answer can't be mistaken for one-way mode.
    if (!(dual.is_boolean() && !dual.get<bool>())) {
      throw ExchangeAPIError("币安纯Qorv交易要求单向持仓；请在合约设置切换，软件不会自动改账户模式");
    }
    return;
  }
  if (exchange() == "okx") {
    // For BTC-USDT-SWAP the base is BTC, and the contract value must be stated in BTC. This
    // matters for sizing, which multiplies a price distance by the contract value.
    const std::string base = symbol().substr(0, symbol().find('-'));
    if (loose::text(loose::member(current.raw, "state")) != "live" ||
        loose::text(loose::member(current.raw, "ctType")) != "linear" ||
        loose::text(loose::member(current.raw, "ctValCcy")) != base) {
      throw ExchangeAPIError("请选择正常交易的线性永续合约；暂不支持现货、交割和币本位反向合约");
    }
    // submit sends OKX orders with posSide net, which fits only an account in net mode.
    if (api_.validate_credentials().position_mode != "net_mode") {
      throw ExchangeAPIError("OKX纯Qorv交易要求买卖/单向持仓模式(net_mode)，请在交易所合约设置切换");
    }
    return;
  }
  throw ExchangeAPIError("Unsupported exchange");
}

// The cache has to go first, or api_.rules could answer with the rules already held and the
// comparison in submit would prove nothing.
void LimitExchangeExecutor::refresh_rules() {
  api_.clear_rules_cache(symbol());
  set_rules(api_.rules(symbol()));
}

// A startup test can take liquidity even as a LIMIT, so it is charged the higher fee. Otherwise
// LIMIT entries rest in the book and pay the maker fee, while market and triggered entries pay the
// taker fee.
Decimal LimitExchangeExecutor::entry_fee(const TradePlan& plan, bool startup_test) const {
  if (startup_test) return std::max(maker_fee_, taker_fee_);
  return plan.entry_type == "LIMIT" ? maker_fee_ : taker_fee_;
}

// Moves the entry a tenth of the stop distance to the unfavourable side for types that fill at the
// market. With entry 100 and stop 98 a long counts 100.2; with stop 102 a short counts 99.8.
// Submit allows a market entry the same tenth, so sizing already covers that drift.
Decimal LimitExchangeExecutor::risk_entry(const TradePlan& plan) const {
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  if (plan.entry_type == "LIMIT") return entry;
  const Decimal slip = boost::multiprecision::abs(entry - plan.stop_price.value_or(Decimal(0))) * Decimal("0.1");
  return plan.side == "LONG" ? Decimal(entry + slip) : Decimal(entry - slip);
}

// Adds the stop distance, the entry fee and a taker exit fee on the higher of stop and entry. A
// long LIMIT at 100 with stop 98, maker fee 0.0002 and taker fee 0.0005 loses 2 + 0.02 + 0.05 =
// 2.07 per coin; an OKX contract of 0.01 coin loses 0.0207.
Decimal LimitExchangeExecutor::loss_per_unit(const TradePlan& plan, bool startup_test) const {
  const Decimal contract_size = okx() ? number(Json(rules().contract_value)) : Decimal(1);
  if (contract_size <= 0) throw ExchangeAPIError("Invalid linear contract value");
  const Decimal entry = risk_entry(plan);
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  return (boost::multiprecision::abs(entry - stop) + entry * entry_fee(plan, startup_test) +
          std::max(stop, entry) * taker_fee_) *
         contract_size;
}

// Turns the risk budget, or a fixed coin amount, into an order size the venue accepts. A balance
// of 1000 at 1 percent gives a budget of 10; at a loss of 2.07 per unit the raw size is about
// 4.83, which is then fitted to the venue's steps. Each refusal is an exception, so a returned
// size is positive and within the budget.
Decimal LimitExchangeExecutor::quantity(const TradePlan& plan, const ExchangeBalance& balance,
                                        std::string_view sizing_mode, const Decimal& fixed, const Decimal& risk_pct,
                                        bool startup_test) {
  // The rules loaded here are the ones submit later takes as its reference, so sizing and
  // submitting must use the same executor.
  refresh_rules();
  if (sizing_mode != "auto" && sizing_mode != "fixed") {
    throw ExchangeAPIError("仓位方式无效，请重新选择固定仓位或自动仓位");
  }
  const Decimal contract_size = okx() ? number(Json(rules().contract_value)) : Decimal(1);
  if (contract_size <= 0) throw ExchangeAPIError("Invalid linear contract value");
  const Decimal per_unit = loss_per_unit(plan, startup_test);
  // The risk percentage is capped at 50 whatever the caller passes, so a balance of 1000 can't
  // give a budget above 500.
  const Decimal budget = number(Json(balance.balance)) * std::min(risk_pct, Decimal(50)) / 100;
  if (budget <= 0 || per_unit <= 0) throw ExchangeAPIError("Risk budget is unavailable");
  const bool fixed_mode = sizing_mode == "fixed";
  // A fixed size is given in coins and has to be converted to contracts: 0.05 coin at 0.01 coin
  // per contract is 5.
  const Decimal raw = fixed_mode ? decimal::divide(fixed, contract_size, detail::kContextDigits)
                                 : decimal::divide(budget, per_unit, detail::kContextDigits);
  const Decimal result = entry_quantity(raw, plan.entry_type);
  // The user's own amount must fit the venue's limits exactly. It is refused rather than adjusted,
  // whereas an automatic size may be rounded.
  if (fixed_mode && result != raw) {
    throw ExchangeAPIError("固定币数量不符合交易所最小数量、步长或上限，未自动更改数量");
  }
  // The rounded size is tested again because the fixed mode never looked at the budget, and an
  // adjustment to the venue's minimum could also exceed it.
  if (result <= 0 || result * per_unit > budget) {
    throw ExchangeAPIError("Fixed quantity or minimum size exceeds the configured risk budget");
  }
  if (!okx()) {
    const ExchangeRules current = rules();
    // The minimum order value may sit in either of two filters and under either of two keys. If
    // none is present it counts as zero and the test passes. With a minimum of 100, a size of
    // 0.001 at 60000 is worth 60 and is refused.
    Json filter = loose::member(current.filters, "MIN_NOTIONAL");
    if (filter.is_null()) filter = loose::member(current.filters, "NOTIONAL");
    const Json& minimum_value = has_text(filter, "notional") ? filter["notional"] : loose::member(filter, "minNotional");
    const Decimal minimum_notional = minimum_value.is_null() ? Decimal(0) : number(minimum_value);
    if (result * plan.entry_price.value_or(Decimal(0)) * contract_size < minimum_notional) {
      throw ExchangeAPIError("Risk-sized order is below exchange minimum notional");
    }
  }
  return result;
}

// Fits a size to the step, cap and minimum for the given order type. submit runs it again on the
// final size and expects the same number back, so a size it has returned must pass through
// unchanged.
Decimal LimitExchangeExecutor::entry_quantity(const Decimal& value, std::string_view family) const {
  Decimal result = snap_quantity(value);
  const ExchangeRules current = rules();
  if (okx()) {
    const Json& cap = loose::member(current.raw, family == "LIMIT" ? "maxLmtSz" : "maxMktSz");
    // On OKX a missing or zero cap means no limit, and a size above the cap throws. Binance market
    // sizes are instead reduced to the maximum further down.
    const Decimal most = has_text(current.raw, family == "LIMIT" ? "maxLmtSz" : "maxMktSz") ? number(cap) : Decimal(0);
    if (most > 0 && result > most) throw ExchangeAPIError("Order quantity exceeds the instrument's native size limit");
    return result;
  }
  if (family == "LIMIT") return result;
  const Json& market_lot = loose::member(current.filters, "MARKET_LOT_SIZE");
  const Decimal market_step = has_text(market_lot, "stepSize") ? number(market_lot["stepSize"]) : Decimal(0);
  const Decimal market_max = has_text(market_lot, "maxQty") ? number(market_lot["maxQty"]) : Decimal(0);
  const Decimal market_min = has_text(market_lot, "minQty") ? number(market_lot["minQty"]) : Decimal(0);
  auto round_market = [&](const Decimal& quantity) {
    if (market_step <= 0) return quantity;
    // A market size must fit both the ordinary and the market step, hence their least common
    // multiple. Steps of 0.02 and 0.03 give 0.06, so 0.2 becomes 0.18.
    return decimal::floor_to_step(quantity, decimal::step_lcm(quantity_step(), market_step));
  };
  result = round_market(result);
  // The maximum need not lie on either step, so it is snapped and rounded again after it replaces
  // the size.
  if (market_max > 0 && market_max < result) result = round_market(snap_quantity(market_max));
  // Starts as true so that a snap which throws counts as a mismatch. The swallowed exception then
  // ends in the refusal below instead of letting the size through.
  bool lot_changes = true;
  try {
    lot_changes = snap_quantity(result) != result;
  } catch (const ExchangeAPIError&) {
  }
  if (result < market_min || lot_changes) throw ExchangeAPIError("Market quantity is below the exchange minimum");
  return result;
}

// Rounds the plan's prices to the tick in place and returns the same plan. Entries at a limit use
// the opposite rounding flag to market and stop entries, while stop and target share one flag.
// Prices that are absent stay absent.
TradePlan& LimitExchangeExecutor::normalize_prices(TradePlan& plan) const {
  const Decimal tick = tick_size(rules());
  const bool is_long = plan.side == "LONG";
  const bool limit = plan.entry_type == "LIMIT";
  if (plan.entry_price) plan.entry_price = snap(*plan.entry_price, tick, limit ? !is_long : is_long);
  if (plan.stop_price) plan.stop_price = snap(*plan.stop_price, tick, !is_long);
  if (plan.take_profit_price) plan.take_profit_price = snap(*plan.take_profit_price, tick, !is_long);
  if (plan.entry_type == "STOP_MARKET") {
    // The trigger is rounded with the same flag as the STOP entry, so equal inputs land on the
    // same tick and the comparison holds. A plan without a trigger takes its entry price as one.
    const std::optional<Decimal> trigger = plan.trigger_price ? plan.trigger_price : plan.entry_price;
    const std::optional<Decimal> snapped = trigger ? std::optional<Decimal>(snap(*trigger, tick, is_long)) : std::nullopt;
    if (!snapped || snapped != plan.entry_price) throw ExchangeAPIError("STOP trigger and planned entry do not match");
    plan.trigger_price = snapped;
  }
  return plan;
}

// OKX reports the result of each order in its row, so an accepted request can still carry a failed
// order. A row without sCode is accepted; any code other than 0 throws with that code attached,
// which not_found and other handlers can read.
Json LimitExchangeExecutor::okx_checked(const Json& reply) const {
  if (!reply.is_array() || reply.empty() || !reply[0].is_object()) {
    throw ExchangeAPIError("OKX order acknowledgement is missing", "okx");
  }
  const Json& row = reply[0];
  const std::string code = loose::text(loose::member(row, "sCode"));
  if (has_text(row, "sCode") && code != "0") {
    throw ExchangeAPIError("OKX order request failed: " + code + " " + loose::text(loose::member(row, "sMsg")), "okx",
                           0, code);
  }
  return row;
}

// Only the venue's statement that the order doesn't exist may count as absence; another error
// leaves its fate open. On OKX the code 51603 is sought in the error's code field, in the message
// text after the venue name, and in a quoted JSON body.
bool LimitExchangeExecutor::not_found(const ExchangeAPIError& error) const {
  if (!okx()) return is_binance_order_not_found(error);
  if (error.venue_code() == "51603") return true;
  const std::string text = error.what();
  const auto okx_at = text.find("OKX");
  if (okx_at != std::string::npos) {
    const std::string rest = text.substr(okx_at);
    if (rest.find("51603:") != std::string::npos || rest.find("order request failed: 51603") != std::string::npos) {
      return true;
    }
  }
  return compact_text(text).find("\"code\":\"51603\"") != std::string::npos;
}

// Works in a fixed order: fresh rules, geometry and size, caller's check, flat account, live
// quote, saved intent, second check, then the order itself. Everything up to the saved intent can
// fail without trace. From the request onwards an exception may mean that the order exists, so the
// caller must keep the intent unless the venue plainly refused.
ExchangeSubmitResult LimitExchangeExecutor::submit(TradePlan plan, const Decimal& quantity,
                                                   const LimitSubmitOptions& options) {
  if (options.startup_test && !api_.testnet()) throw ExchangeAPIError("即时链路测试仅允许测试网/模拟盘");
  const std::string type = plan.entry_type;
  if (type != "LIMIT" && type != "MARKET" && type != "STOP_MARKET") throw ExchangeAPIError("Unsupported exchange entry type");
  if (plan.side != "LONG" && plan.side != "SHORT") throw ExchangeAPIError("Invalid exchange entry side");
  if (options.startup_test && type == "STOP_MARKET") {
    throw ExchangeAPIError("Immediate demo test requires MARKET or IOC LIMIT");
  }
  if (!options.persist_intent) throw ExchangeAPIError("A durable exchange order intent is required");
  // Holds what identifies the target of the order. It is captured before the callbacks and
  // compared just before sending, so an order sized for one account or symbol can't go to another.
  struct Context {
    const ExchangeAPI* api;
    std::string exchange, symbol, account;
    bool operator==(const Context&) const = default;
  };
  const Context context{&api_, exchange(), symbol(), account_id()};

  // The rules used for sizing are kept before the reload. If step, tick or contract value has
  // changed since, the size is based on outdated numbers and submission stops.
  const ExchangeRules sized = rules();
  refresh_rules();
  if (!rules_equal(sized, rules())) throw ExchangeAPIError("Instrument rules changed during sizing; reanalysis required");
  validate_instrument();
  normalize_prices(plan);

  const bool is_long = plan.side == "LONG";
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const Decimal take = plan.take_profit_price.value_or(Decimal(0));
  if (!(is_long ? (stop < entry && entry < take) : (take < entry && entry < stop))) {
    throw ExchangeAPIError("Invalid entry protection geometry");
  }
  bool increment_ok = quantity > 0;
  if (increment_ok) {
    try {
      // The size must come back unchanged. One that would be rounded or reduced is refused,
      // because the caller has already computed its risk from this exact number.
      increment_ok = entry_quantity(quantity, type) == quantity;
    } catch (const ExchangeAPIError&) {
      increment_ok = false;
    }
  }
  if (!increment_ok) throw ExchangeAPIError("Invalid exchange quantity increment");

  if (options.before_submit) options.before_submit();
  const auto [positions, orders] = snapshot();
  // Any position or order on the symbol blocks the entry, including those of other strategies or
  // placed by hand, since the account holds a single net position.
  if (!positions.empty() || !orders.empty()) throw ExchangeAPIError(kNotFlat);

  const LiveQuote quote = live_quote();
  if (options.startup_test && type == "LIMIT") {
    // A test LIMIT is sent as immediate-or-cancel and may cross the book, so only the protection
    // range is checked: bid and ask must both lie strictly between stop and target.
    const bool inside = is_long ? (stop < quote.bid && quote.bid < quote.ask && quote.ask < take)
                                : (take < quote.bid && quote.bid < quote.ask && quote.ask < stop);
    if (!inside) throw ExchangeAPIError("模拟测试报价已越过保护范围，放弃本次测试");
  } else if (type == "LIMIT") {
    // A long at or above the ask would trade at once, and the post-only order used here would be
    // turned away. Equality already counts as crossed.
    if (is_long ? entry >= quote.ask : entry <= quote.bid) {
      throw ExchangeAPIError("LIMIT entry has crossed the live book; reanalysis required");
    }
  } else if (type == "STOP_MARKET") {
    const Decimal trigger = plan.trigger_price.value_or(entry);
    // A long's trigger must still lie above the ask and a short's below the bid, otherwise the
    // order would fire on arrival instead of waiting for the breakout.
    if (is_long ? trigger <= quote.ask : trigger >= quote.bid) {
      throw ExchangeAPIError("STOP trigger has already crossed the live book; reanalysis required");
    }
  }
  if (type == "MARKET") {
    const Decimal live = is_long ? quote.ask : quote.bid;
    // Uses the same tenth of the stop distance that risk_entry adds during sizing. Widening one
    // without the other would let a fill lose more than the budget.
    if (boost::multiprecision::abs(live - entry) > boost::multiprecision::abs(entry - stop) * Decimal("0.1")) {
      throw ExchangeAPIError("Market entry moved beyond the reserved execution buffer");
    }
    if (!(std::min(stop, take) < live && live < std::max(stop, take))) {
      throw ExchangeAPIError("Market quote has crossed the protection range");
    }
  }

  // The letters also steer later reads: order_status sends "eg" to the conditional endpoint and
  // plain "e" to the ordinary one.
  const std::string id = new_id(type == "STOP_MARKET" ? "eg" : "e");
  // Must stay ahead of the request. If the process dies after sending, the saved id is the only
  // way to find the order again; if saving throws, nothing is sent.
  options.persist_intent(id);
  // Saving takes time, and the user may have stopped trading or changed settings meanwhile, so the
  // check is repeated as late as possible.
  if (options.before_submit) options.before_submit();
  if (!(Context{&api_, exchange(), symbol(), account_id()} == context)) {
    throw ExchangeAPIError("Entry context changed before publication");
  }

  const std::string size = quantity_text(quantity);
  Json reply;
  if (okx()) {
    Json order = {{"instId", symbol()}, {"tdMode", "cross"}, {"posSide", "net"}, {"side", is_long ? "buy" : "sell"},
                  {"sz", size}};
    if (type == "LIMIT") {
      // post_only keeps a normal LIMIT from taking liquidity, which makes the maker fee assumed in
      // loss_per_unit hold. The Binance branch gets the same effect from GTX.
      order["ordType"] = options.startup_test ? "ioc" : "post_only";
      order["px"] = price_text(entry);
      order["clOrdId"] = id;
      reply = api_.place(order);
    } else if (type == "MARKET") {
      order["ordType"] = "market";
      order["clOrdId"] = id;
      reply = api_.place(order);
    } else {
      order["ordType"] = "trigger";
      order["triggerPx"] = price_text(plan.trigger_price.value_or(entry));
      order["triggerPxType"] = "last";
      order["orderPx"] = "-1";
      // Conditional orders carry the client id in algoClOrdId instead of clOrdId, and
      // conditional_entry_status looks them up by that field.
      order["algoClOrdId"] = id;
      reply = okx_checked(api_.request("POST", "/api/v5/trade/order-algo", order));
    }
  } else {
    Json order = {{"symbol", symbol()}, {"side", is_long ? "BUY" : "SELL"}, {"type", type}, {"quantity", size}};
    // Asks Binance to answer with the order's result, so fills of an immediate order can be read
    // from the reply. Conditional entries have no fill to report yet.
    if (type != "STOP_MARKET") order["newOrderRespType"] = "RESULT";
    order["newClientOrderId"] = id;
    if (type == "LIMIT") {
      order["price"] = price_text(entry);
      order["timeInForce"] = options.startup_test ? "IOC" : "GTX";
    } else if (type == "STOP_MARKET") {
      order["stopPrice"] = price_text(plan.trigger_price.value_or(entry));
      // Triggers on the last traded price, matching the "last" setting in the OKX branch, so a
      // plan behaves alike on both venues.
      order["workingType"] = "CONTRACT_PRICE";
    }
    reply = api_.place(order);
  }
  // Positions and orders cached before the send would still show a flat symbol, so they are
  // dropped before anyone reads again.
  clear_reads();
  report(reply, "entry");
  return {reply, size, plan};
}

// Adapts the base class signature and uses only the plan, the size and the check. It sets no
// persist_intent, which the main submit insists on.
ExchangeSubmitResult LimitExchangeExecutor::submit(TradePlan plan, const Decimal& quantity, bool, int, std::string_view,
                                                   const std::function<void()>& before_submit) {
  LimitSubmitOptions options;
  options.before_submit = before_submit;
  return submit(std::move(plan), quantity, options);
}

// Entry ids start with "e" after the prefix, and "eg" matches too, so both plain and conditional
// entries pass while stop orders are refused.
Json LimitExchangeExecutor::entry_status(const std::string& identity) {
  if (!identity.starts_with(prefix_ + "e")) throw ExchangeAPIError("Order intent belongs to another exchange context");
  return order_status(identity);
}

// Looks an order up by its client id. An order the venue doesn't know comes back as status
// NOT_FOUND; other failures throw, so a caller can tell a missing order from a failed read.
Json LimitExchangeExecutor::order_status(const std::string& identity, bool child_optional) {
  if (!identity.starts_with(prefix_)) throw ExchangeAPIError("Order intent belongs to another exchange context");
  // Stop entries and stops live on the conditional endpoint; what filled them is their child.
  if (identity.starts_with(prefix_ + "eg") || identity.starts_with(prefix_ + "s")) {
    return conditional_entry_status(identity, child_optional);
  }
  try {
    if (okx()) {
      Json data = api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol()}, {"clOrdId", identity}});
      if (data.is_array() && !data.empty() && data[0].is_object() && loose::text(loose::member(data[0], "sCode")) == "51603") {
        return Json{{"status", "NOT_FOUND"}};
      }
      return okx_checked(data);
    }
    return api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol()}, {"origClientOrderId", identity}});
  } catch (const ExchangeRateLimitError&) {
    // Rate-limit errors leave before the not_found test, so a throttled read can't be reported as
    // a missing order.
    throw;
  } catch (const ExchangeAPIError& error) {
    if (not_found(error)) return Json{{"status", "NOT_FOUND"}};
    throw;
  }
}

// Maps a venue order id back to this strategy's client id. Empty text means that the id is blank,
// unknown, or belongs to someone else or to another symbol; a failed read throws.
std::string LimitExchangeExecutor::own_client_id_of(const std::string& venue_id) {
  if (venue_id.empty()) return {};
  const auto lookup = [&](bool conditional) -> std::string {
    try {
      Json row;
      if (okx()) {
        row = conditional ? okx_checked(api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoId", venue_id}}))
                          : okx_checked(api_.request("GET", "/api/v5/trade/order",
                                                     Json{{"instId", symbol()}, {"ordId", venue_id}}));
      } else {
        row = conditional ? api_.request("GET", "/fapi/v1/algoOrder", Json{{"algoId", venue_id}})
                          : api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol()}, {"orderId", venue_id}});
      }
      const std::string instrument = first_text(row, {"symbol", "instId"});
      // The answer must repeat the requested id, so a reply about some other order isn't credited
      // to this strategy.
      if (order_id(row) != venue_id || (!instrument.empty() && instrument != symbol())) return {};
      const std::string id = client_id(row);
      return id.starts_with(prefix_) ? id : std::string();
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError& error) {
      if (not_found(error)) return {};
      throw;
    }
  };
  // A venue id alone doesn't say which kind of order it names, so the ordinary endpoint is asked
  // first and the conditional one only when that yields nothing.
  std::string id = lookup(false);
  if (id.empty()) id = lookup(true);
  return id;
}

// A fired conditional order produces an ordinary child order, and the fills are on the child. So
// the parent is read first and, once it names a child, the child's record is returned in its
// place.
Json LimitExchangeExecutor::conditional_entry_status(const std::string& identity, bool child_optional) {
  Json parent;
  std::string state;
  std::vector<std::string> children;
  try {
    if (okx()) {
      parent = okx_checked(api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", identity}}));
      state = loose::upper(loose::text(loose::member(parent, "state")));
      const Json& list = loose::member(parent, "ordIdList");
      if (list.is_array()) {
        for (const Json& item : list) {
          const std::string child = loose::text(item);
          // Blank and repeated ids are dropped, so a child listed twice isn't taken for two orders
          // by the count check below.
          if (!child.empty() && std::find(children.begin(), children.end(), child) == children.end()) {
            children.push_back(child);
          }
        }
      }
      if (children.empty() && has_text(parent, "ordId")) children.push_back(loose::text(parent["ordId"]));
    } else {
      parent = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", identity}});
      state = loose::upper(loose::text(loose::member(parent, "algoStatus")));
      if (has_text(parent, "actualOrderId")) children.push_back(loose::text(parent["actualOrderId"]));
    }
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError& error) {
    if (not_found(error)) return Json{{"status", "NOT_FOUND"}};
    throw;
  }
  if (children.size() > 1) throw ExchangeAPIError("Trigger entry has multiple unexpected child orders");
  const std::string instrument = first_text(parent, {"symbol", "instId"});
  const std::string parent_client = first_text(parent, {"clientAlgoId", "algoClOrdId"});
  // Fields that are absent are accepted, but one that is present must match. A mismatch throws
  // instead of returning NOT_FOUND, because the caller might treat an absent order as finished.
  if ((!instrument.empty() && instrument != symbol()) || (!parent_client.empty() && parent_client != identity)) {
    throw ExchangeAPIError("Trigger entry belongs to another exchange context");
  }
  const std::string child_id = children.empty() ? std::string() : children.front();
  // Both an empty id and the text "0" mean that no child exists yet.
  if (!child_id.empty() && child_id != "0") {
    Json child;
    try {
      child = okx() ? okx_checked(api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol()}, {"ordId", child_id}}))
                    : api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol()}, {"orderId", child_id}});
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError&) {
      // With child_optional an unreadable child is reported as settling, unless a stop has been
      // requested. Rate-limit errors are passed on in either case.
      if (!child_optional || request_stop_requested()) throw;
      Json record = parent;
      record["status"] = "TRIGGER_SETTLING";
      record["orderId"] = loose::text(loose::member(parent, "algoId"));
      record["clientOrderId"] = identity;
      // Zero here means that no fill is known yet, not that none happened. The child id travels
      // along so the caller can ask again.
      record["executedQty"] = "0";
      record["child_order_id"] = child_id;
      record["_algo"] = true;
      return record;
    }
    if (order_id(child) != child_id) throw ExchangeAPIError("Trigger child order identity is inconsistent");
    const std::string child_instrument = first_text(child, {"symbol", "instId"});
    if (!child_instrument.empty() && child_instrument != symbol()) {
      throw ExchangeAPIError("Trigger child belongs to another instrument");
    }
    // The child takes over the parent's client id, so callers find it under the id they saved.
    // With _algo false, a later cancel goes to the ordinary order endpoint.
    child["orderId"] = child_id;
    child["clientOrderId"] = identity;
    child["_algo"] = false;
    child["parent_algo_id"] = loose::member(parent, "algoId");
    child["child_order_id"] = child_id;
    return child;
  }
  // Settling is the default, so a state not listed below, or one that has fired without naming its
  // child, is treated as undecided rather than as ended.
  std::string status = "TRIGGER_SETTLING";
  if (state == "NEW") status = "NEW";
  if (state == "LIVE" || state == "PAUSE") status = "LIVE";
  if (state == "CANCELED" || state == "CANCELLED") status = "CANCELED";
  if (state == "EXPIRED") status = "EXPIRED";
  if (state == "REJECTED" || state == "ORDER_FAILED") status = "REJECTED";
  Json record = parent;
  record["status"] = status;
  record["orderId"] = loose::text(loose::member(parent, "algoId"));
  record["clientOrderId"] = identity;
  record["executedQty"] = "0";
  record["_algo"] = true;
  return record;
}

// Tells whether a conditional entry has fired, with its side, size and child id if known, and
// without reading the child. Null covers an id of another kind, an unknown order, one that has not
// fired and one that gives no quantity.
Json LimitExchangeExecutor::fired_entry(const std::string& identity) {
  if (!identity.starts_with(prefix_ + "eg")) return nullptr;
  Json parent;
  bool fired = false;
  try {
    if (okx()) {
      parent = okx_checked(api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", identity}}));
      const std::string state = loose::lower(loose::text(loose::member(parent, "state")));
      const Json& children = loose::member(parent, "ordIdList");
      // Either the state or a child id is enough, since one may show up before the other. The
      // Binance branch follows the same rule.
      fired = state == "effective" || state == "partially_effective" || (children.is_array() && !children.empty()) ||
              (has_text(parent, "ordId") && loose::text(parent["ordId"]) != "0");
    } else {
      parent = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", identity}});
      const std::string state = loose::upper(loose::text(loose::member(parent, "algoStatus")));
      const std::string child = loose::text(loose::member(parent, "actualOrderId"));
      fired = (!child.empty() && child != "0") || state == "TRIGGERING" || state == "TRIGGERED" || state == "FINISHED";
    }
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError& error) {
    if (not_found(error)) return nullptr;
    throw;
  }
  const std::string instrument = first_text(parent, {"symbol", "instId"});
  const std::string parent_client = first_text(parent, {"clientAlgoId", "algoClOrdId"});
  if ((!instrument.empty() && instrument != symbol()) || (!parent_client.empty() && parent_client != identity)) {
    throw ExchangeAPIError("Trigger entry belongs to another exchange context");
  }
  const std::string quantity = first_text(parent, {"quantity", "origQty", "sz"});
  if (!fired || quantity.empty()) return nullptr;
  std::string child = first_text(parent, {"actualOrderId", "ordId"});
  // The list is consulted only when neither direct field holds an id, and its first element is
  // used.
  if (const Json& list = loose::member(parent, "ordIdList"); child.empty() && list.is_array() && !list.empty()) {
    child = loose::text(list.front());
  }
  Json out{{"side", loose::upper(loose::text(loose::member(parent, "side")))}, {"quantity", quantity}};
  if (!child.empty() && child != "0") out["child_order_id"] = child;
  return out;
}

// Ownership is checked first, so passing a row from another strategy or a manual order throws
// before any request is made.
Json LimitExchangeExecutor::cancel(const Json& row) {
  if (!owns(row)) throw ExchangeAPIError("Refusing to cancel another strategy's order");
  // A row without the _algo mark is cancelled as an ordinary order. The mark has to be right,
  // because the two kinds use different endpoints and ids.
  const bool conditional = loose::truthy(loose::member(row, "_algo"));
  const std::string id = order_id(row);
  Json reply;
  if (okx()) {
    if (conditional) {
      const std::string algo = has_text(row, "algoId") ? loose::text(row["algoId"]) : id;
      // This OKX endpoint takes a list even for a single order, and okx_checked then reads the
      // result of its first row.
      reply = okx_checked(
          api_.request("POST", "/api/v5/trade/cancel-algos", Json::array({Json{{"instId", symbol()}, {"algoId", algo}}})));
    } else {
      reply = okx_checked(api_.cancel(symbol(), Json(id)));
    }
  } else if (conditional) {
    const std::string algo = has_text(row, "algoId") ? loose::text(row["algoId"]) : id;
    reply = api_.request("DELETE", "/fapi/v1/algoOrder", Json{{"algoId", algo}});
  } else {
    reply = api_.request("DELETE", "/fapi/v1/order", Json{{"symbol", symbol()}, {"orderId", id}});
  }
  clear_reads();
  return reply;
}

Json LimitExchangeExecutor::cancel_quillmarsh_orders() {
  Json replies = Json::array();
  // The snapshot is a temporary, but the loop keeps it alive through its member. Rows of others
  // are skipped before cancel, which would throw on them. A cancel that fails ends the loop and
  // its exception reaches the caller.
  for (const Json& row : snapshot().second) {
    if (owns(row)) replies.push_back(cancel(row));
  }
  return replies;
}

}  // namespace brightloom::qorv_exchange
