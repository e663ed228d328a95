/*
 * Runs one symbol's trades at Binance or OKX, from sizing through entry and protection to exit.
 * quantity() sizes a plan, submit() checks it again against fresh rules, a flat snapshot and a
 * live quote and then sends it, ensure_protection() keeps a stop and a take-profit on the filled
 * part, and close_all() unwinds it. Orders are recognised as the program's own by a client id made
 * of a fixed prefix and a purpose code: e or eg for entries, s for stops, t for take-profits, c
 * for closes. Writes are followed by clear_reads(), because positions and orders are cached in the
 * API object.
 */
#include "brightloom/qorv_exchange/execution.h"

#include <algorithm>
#include <set>
#include <thread>

#include "brightloom/base/hashing.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/planner_internal.h"

namespace brightloom::qorv_exchange {
namespace {

constexpr const char* kNotFlat = "Symbol is no longer flat; no duplicate entry was submitted";
// Three snapshots with a pause between them, so a proof loop waits 2 × 0.15 = 0.3 seconds beyond
// the requests themselves before it gives up.
constexpr int kProofTries = 3;
constexpr double kProofWait = 0.15;
// Tested at the top of the loop in close_all, so a round begun just before the limit still runs to
// its end.
constexpr double kExitSeconds = 10.0;

// Missing, null and empty values all count as no text. The key is tested before it is indexed,
// since a const object must not be indexed with an absent key.
bool has_text(const Json& row, const char* key) {
  return row.is_object() && row.contains(key) && !row[key].is_null() && !loose::text(row[key]).empty();
}

// The order of the keys is the order of preference. A blank field does not end the search, so a
// row that carries an empty first name still yields the value under a later one.
std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return loose::text(row[key]);
  }
  return {};
}

// Gives 0 when no key has text, so a caller cannot tell an absent value from a real zero. The
// price checks below therefore treat anything not above 0 as no price.
Decimal decimal_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return number(row[key]);
  }
  return 0;
}

// Same lookup as decimal_of, but the value stays a detail::Exact that detail::text can write out,
// which is what the sizes sent to the venue are made from.
detail::Exact exact_of_row(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return detail::exact_number(row[key]);
  }
  return {};
}

// Signed: positive for a long, negative for a short. Callers that need a size take the absolute
// value.
Decimal position_amount(const Json& position) { return decimal_of(position, {"positionAmt", "pos"}); }

// A stated LONG or SHORT wins over the sign of the amount. Other values, such as BOTH or net, fall
// through to the sign, where an amount of 0 counts as not long.
bool long_position(const Json& position) {
  for (const char* key : {"positionSide", "posSide"}) {
    const std::string side = loose::upper(loose::text(loose::member(position, key)));
    if (side == "LONG") return true;
    if (side == "SHORT") return false;
  }
  return position_amount(position) > 0;
}

// Upper case as Binance wants it; the OKX requests lower it before sending.
std::string closing_side(const Json& position) { return long_position(position) ? "SELL" : "BUY"; }

// A row cut to the program's own part of a larger position (own_part).
bool partial(const Json& position) { return loose::truthy(loose::member(position, "_partial")); }

bool close_position_row(const Json& row) { return loose::lower(loose::text(loose::member(row, "closePosition"))) == "true"; }

std::string upper_field(const Json& row, std::initializer_list<const char*> keys) {
  return loose::upper(first_text(row, keys));
}

// Whether any close-position stop (the user's too) closes `position`: the venue then refuses a second one.
bool whole_stop_standing(const std::vector<Json>& orders, const Json& position) {
  for (const Json& row : orders) {
    // The side has to match as well: a close-position BUY stop closes a short and says nothing
    // about a second stop for a long.
    if (loose::lower(loose::text(loose::member(row, "closePosition"))) == "true" &&
        upper_field(row, {"type", "ordType"}) == "STOP_MARKET" &&
        loose::upper(loose::text(loose::member(row, "side"))) == closing_side(position)) {
      return true;
    }
  }
  return false;
}

// The raw venue row is compared too, so a change in a field that has no parsed counterpart here,
// such as the trading status, also makes the rules unequal.
bool rules_equal(const ExchangeRules& a, const ExchangeRules& b) {
  return a.raw == b.raw && a.filters == b.filters && a.tick_size == b.tick_size && a.lot_size == b.lot_size &&
         a.min_size == b.min_size && a.contract_value == b.contract_value;
}

// Drops spaces so that one search pattern matches a JSON body written with or without a space
// after the colon.
std::string compact_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Binance refuses a second close-position stop in one direction (the user's may already stand).
bool close_position_refused(const ExchangeAPIError& error) {
  // The code may arrive parsed or only inside the message text, so both places are searched.
  return error.venue_code() == "-4130" || compact_text(error.what()).find("\"code\":-4130") != std::string::npos;
}

// Turns percent into a fraction: 0.05 percent becomes 0.0005. The division is done on exact
// decimals, not on the double.
Decimal fee_fraction(double percent) {
  return (detail::exact_number(Json(percent)) / detail::Exact{Decimal(100), 0}).value;
}

// Hands back the same reference so that it can wrap the argument of the base class initialiser,
// which makes a bad fee throw before anything is constructed. Both fees must lie between 0 and
// 0.05 as fractions, so 5 percent still passes and 5.1 does not.
const LimitExecutorOptions& checked(const LimitExecutorOptions& options) {
  for (double percent : {options.maker_fee_pct, options.taker_fee_pct}) {
    const Decimal fraction = fee_fraction(percent);
    if (fraction < 0 || fraction > Decimal("0.05")) throw ExchangeAPIError("Invalid exchange fee configuration");
  }
  return options;
}

// Carries over the clock and the sleeper alone; the other base options keep their defaults.
ExchangeExecutorOptions base_options(const LimitExecutorOptions& options) {
  ExchangeExecutorOptions base;
  base.clock = options.clock;
  base.sleeper = options.sleeper;
  return base;
}

// Clears the cached reads however the scope is left.
struct ReadsCleared {
  LimitExchangeExecutor& executor;
  ~ReadsCleared() {
    // An exception that leaves a destructor ends the program, so a failed clearing is swallowed
    // here and the result or error already on its way out is kept.
    try {
      executor.clear_reads();
    } catch (...) {
    }
  }
};

}  // namespace

// Ids given by the venue. A plain order id is preferred to algoId, so a conditional row that also
// names its child order yields the child; cancel() asks for algoId itself for that reason.
std::string order_id(const Json& row) { return first_text(row, {"orderId", "ordId", "algoId"}); }

std::string client_id(const Json& row) {
  return first_text(row, {"clientOrderId", "clientAlgoId", "cAlgoId", "clOrdId", "algoClOrdId"});
}

// A close-position order counts as reducing even when the row has no reduceOnly flag.
bool reducing(const Json& row) {
  for (const char* key : {"reduceOnly", "closePosition"}) {
    if (loose::lower(loose::text(loose::member(row, key))) == "true") return true;
  }
  return false;
}

// The prefix is "qmq" plus 8 hex digits of a hash over exchange, account, symbol and profile, 11
// characters in all. A change to any of these inputs, or to how they are joined, makes orders
// already at the venue look foreign. The strings are copied into the base rather than moved,
// because the hash reads them afterwards.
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

// A row without an instrument is not refused for that, since the symbol is already part of the
// hashed prefix. A row that names another instrument is refused whatever its id says.
bool LimitExchangeExecutor::owns(const Json& row) const {
  if (!row.is_object()) return false;
  const std::string instrument = first_text(row, {"symbol", "instId"});
  if (!instrument.empty() && instrument != symbol()) return false;
  return client_id(row).starts_with(prefix_);
}

// With a one-letter purpose the id has 11 + 1 + 16 = 28 characters, and 29 with two letters, below
// the 32 that OKX allows. A longer prefix or purpose has to stay under that limit.
std::string LimitExchangeExecutor::new_id(std::string_view purpose) const {
  return prefix_ + std::string(purpose) + random_hex32().substr(0, 16);
}

// Has to run after a write and before a read that must show the venue's present state; otherwise a
// cached answer from before the write could be taken as proof.
void LimitExchangeExecutor::clear_reads() {
  api_.clear_positions_cache(symbol());
  api_.clear_orders_cache(symbol());
  api_.clear_algo_orders_cache(symbol());
  api_.clear_quote_cache(symbol());
}

// Two requests, positions first, so the pair does not describe a single instant. The protection
// methods repeat it until the order they look for is listed.
VenueSnapshot LimitExchangeExecutor::snapshot() {
  clear_reads();
  std::vector<Json> positions = api_.live_positions(symbol());
  std::vector<Json> orders = api_.live_orders(symbol());
  return {std::move(positions), std::move(orders)};
}

// An injected sleeper replaces the real wait, which lets the proof loops run without delay.
void LimitExchangeExecutor::pause(double seconds) const {
  if (sleeper_) {
    sleeper_(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// A price on the tick grid is written with the exponent of the tick. One that is off the grid is
// written out exactly and not snapped, so rounding stays the job of normalize_prices.
std::string LimitExchangeExecutor::price_text(const Decimal& value) const {
  const ExchangeRules current = rules();
  const Decimal tick = tick_size(current);
  if (decimal::floor_to_step(value, tick) == value) return decimal::scientific_text(value, tick_exponent(current));
  return detail::text(detail::exact_of(value));
}

// Works like price_text, with the venue's quantity step in place of the tick. OKX falls back to
// the minimum size when no lot size is given; Binance takes the step from LOT_SIZE.
std::string LimitExchangeExecutor::quantity_text(const Decimal& value) const {
  const ExchangeRules current = rules();
  std::string step = okx() ? (current.lot_size.empty() ? current.min_size : current.lot_size)
                           : loose::text(loose::member(loose::member(current.filters, "LOT_SIZE"), "stepSize"));
  // A step that is missing, unreadable or not above 0 leads to the exact text below instead of a
  // division by it.
  const std::optional<Decimal> parsed = decimal::try_parse(step);
  if (parsed && *parsed > 0 && decimal::floor_to_step(value, *parsed) == value) {
    return decimal::scientific_text(value, decimal::exponent_of(step));
  }
  return detail::text(detail::exact_of(value));
}

// Asks the venue directly and throws unless the quote is for this symbol, has a positive bid not
// above the ask, and is recent.
LiveQuote LimitExchangeExecutor::live_quote() {
  Json row;
  std::string instrument;
  Json bid;
  Json ask;
  Json time;
  if (okx()) {
    Json data = api_.request("GET", "/api/v5/market/ticker", Json{{"instId", symbol()}}, false);
    // Exactly one row is expected; with several there would be no telling which one belongs to the
    // symbol before it is read.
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
  // Stays false when the venue sends no readable time, so a quote of unknown age is refused.
  bool fresh = false;
  if (stamp) {
    // The offset is read under the client's lock; the age is judged on the venue's clock.
    const Decimal venue_now = Decimal(static_cast<long long>(epoch_millis(clock_.now()))) + Decimal(api_.offset_ms());
    const Decimal age = venue_now - *stamp;
    // In milliseconds. A quote 14 seconds old passes and one of 16 seconds does not; up to 5
    // seconds in the future is tolerated, since the clock offset is an estimate.
    fresh = age >= -5000 && age <= 15000;
  }
  if (instrument != symbol() || !bid_value || !ask_value || !(*bid_value > 0 && *bid_value <= *ask_value) || !fresh) {
    throw ExchangeAPIError("Exchange quote is stale or belongs to another instrument");
  }
  return {*bid_value, *ask_value};
}

// Checks that the contract is a linear perpetual open for trading and that the account holds one
// net position per symbol. The rest of the class depends on that mode: orders carry no hedge side
// on Binance and "net" on OKX.
void LimitExchangeExecutor::validate_instrument() {
  const ExchangeRules current = rules();
  // The tick is not kept, so the call matters here only if it throws.
  tick_size(current);
  if (exchange() == "binance") {
    const std::string status = loose::text(loose::member(current.raw, "status"));
    const std::string type = loose::text(loose::member(current.raw, "contractType"));
    if (status != "TRADING" || !BINANCE_SUPPORTED_PERPETUAL_TYPES.contains(type)) {
      throw ExchangeAPIError("Selected linear perpetual is not currently tradable");
    }
    Json answer = api_.request("GET", "/fapi/v1/positionSide/dual", Json::object(), true);
    // A reference into answer, which therefore has to be a named variable that lives as long as
    // the check.
    const Json& dual = loose::member(answer, "dualSidePosition");
    // Only an explicit boolean false passes. A missing field or one of another type is treated
    // like hedge mode and refused.
    if (!(dual.is_boolean() && !dual.get<bool>())) {
      throw ExchangeAPIError("币安纯Qorv交易要求单向持仓；请在合约设置切换，软件不会自动改账户模式");
    }
    return;
  }
  if (exchange() == "okx") {
    // For BTC-USDT-SWAP this gives BTC. The contract value must be stated in that coin, because
    // sizing multiplies it by a price to get quote currency.
    const std::string base = symbol().substr(0, symbol().find('-'));
    if (loose::text(loose::member(current.raw, "state")) != "live" ||
        loose::text(loose::member(current.raw, "ctType")) != "linear" ||
        loose::text(loose::member(current.raw, "ctValCcy")) != base) {
      throw ExchangeAPIError("请选择正常交易的线性永续合约；暂不支持现货、交割和币本位反向合约");
    }
    if (api_.validate_credentials().position_mode != "net_mode") {
      throw ExchangeAPIError("OKX纯Qorv交易要求买卖/单向持仓模式(net_mode)，请在交易所合约设置切换");
    }
    return;
  }
  throw ExchangeAPIError("Unsupported exchange");
}

// The cache goes first, since otherwise the rules just stored could be the ones handed back.
void LimitExchangeExecutor::refresh_rules() {
  api_.clear_rules_cache(symbol());
  set_rules(api_.rules(symbol()));
}

// A live LIMIT entry is sent post-only and so pays the maker fee. The startup test sends it as
// immediate-or-cancel, which can take liquidity, so the larger of the two fees is assumed.
Decimal LimitExchangeExecutor::entry_fee(const TradePlan& plan, bool startup_test) const {
  if (startup_test) return std::max(maker_fee_, taker_fee_);
  return plan.entry_type == "LIMIT" ? maker_fee_ : taker_fee_;
}

// The entry price used for risk. Entries that fill at market are assumed to slip by a tenth of the
// stop distance in the bad direction: entry 100 with stop 95 counts as 100.5 for a long, entry 100
// with stop 105 as 99.5 for a short. submit() allows a MARKET entry the same tenth of drift.
Decimal LimitExchangeExecutor::risk_entry(const TradePlan& plan) const {
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  if (plan.entry_type == "LIMIT") return entry;
  const Decimal slip = boost::multiprecision::abs(entry - plan.stop_price.value_or(Decimal(0))) * Decimal("0.1");
  return plan.side == "LONG" ? Decimal(entry + slip) : Decimal(entry - slip);
}

// Loss at the stop for one unit, both fees included. Example: LIMIT entry 100, stop 95, maker
// 0.0002, taker 0.0005, contract value 0.01 gives (5 + 0.02 + 0.05) × 0.01 = 0.0507. The exit fee
// is taken on the higher of stop and entry, which for a long slightly overstates it.
Decimal LimitExchangeExecutor::loss_per_unit(const TradePlan& plan, bool startup_test) const {
  const Decimal contract_size = okx() ? number(Json(rules().contract_value)) : Decimal(1);
  if (contract_size <= 0) throw ExchangeAPIError("Invalid linear contract value");
  const Decimal entry = risk_entry(plan);
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  return (boost::multiprecision::abs(entry - stop) + entry * entry_fee(plan, startup_test) +
          std::max(stop, entry) * taker_fee_) *
         contract_size;
}

// Returns a size in the venue's own unit, coins on Binance and contracts on OKX, or throws. It
// stores fresh rules as a side effect, and submit() later compares against exactly those, so the
// two calls belong together in this order.
Decimal LimitExchangeExecutor::quantity(const TradePlan& plan, const ExchangeBalance& balance,
                                        std::string_view sizing_mode, const Decimal& fixed, const Decimal& risk_pct,
                                        bool startup_test) {
  refresh_rules();
  if (sizing_mode != "auto" && sizing_mode != "fixed") {
    throw ExchangeAPIError("仓位方式无效，请重新选择固定仓位或自动仓位");
  }
  const Decimal contract_size = okx() ? number(Json(rules().contract_value)) : Decimal(1);
  if (contract_size <= 0) throw ExchangeAPIError("Invalid linear contract value");
  const Decimal per_unit = loss_per_unit(plan, startup_test);
  // risk_pct is in percent and capped at 50: a balance of 1000 with 2 gives a budget of 20, with
  // 80 it gives 500.
  const Decimal budget = number(Json(balance.balance)) * std::min(risk_pct, Decimal(50)) / 100;
  if (budget <= 0 || per_unit <= 0) throw ExchangeAPIError("Risk budget is unavailable");
  const bool fixed_mode = sizing_mode == "fixed";
  // A fixed size is given in coins and converted to contracts: 0.5 coins at 0.01 per contract are
  // 50. The automatic size is the budget divided by the loss per unit, so 20 / 0.0507 gives about
  // 394.48 before rounding.
  const Decimal raw = fixed_mode ? decimal::divide(fixed, contract_size, detail::kContextDigits)
                                 : decimal::divide(budget, per_unit, detail::kContextDigits);
  const Decimal result = entry_quantity(raw, plan.entry_type);
  // The user named this amount, so any rounding or capping by entry_quantity is reported as an
  // error instead of being applied.
  if (fixed_mode && result != raw) {
    throw ExchangeAPIError("固定币数量不符合交易所最小数量、步长或上限，未自动更改数量");
  }
  // Tested on the final quantity and in both modes, so a fixed size is held to the risk budget as
  // well.
  if (result <= 0 || result * per_unit > budget) {
    throw ExchangeAPIError("Fixed quantity or minimum size exceeds the configured risk budget");
  }
  if (!okx()) {
    const ExchangeRules current = rules();
    // Two filter names and two field names are accepted for the minimum order value. If none is
    // present the minimum is 0 and the test below cannot fail.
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

// Fits a quantity to the venue's limits for the entry type. Anything but LIMIT, STOP_MARKET
// included, uses the market limits. An OKX size above the cap throws, while a Binance market size
// is cut down to it. submit() relies on a fitted quantity coming back unchanged when it is passed
// in again.
Decimal LimitExchangeExecutor::entry_quantity(const Decimal& value, std::string_view family) const {
  Decimal result = snap_quantity(value);
  const ExchangeRules current = rules();
  if (okx()) {
    const Json& cap = loose::member(current.raw, family == "LIMIT" ? "maxLmtSz" : "maxMktSz");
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
    // A market order must fit the ordinary step and the market step at once, hence the common
    // multiple: steps of 0.002 and 0.003 give 0.006, which takes 0.020 down to 0.018.
    return decimal::floor_to_step(quantity, decimal::step_lcm(quantity_step(), market_step));
  };
  result = round_market(result);
  // The cap itself need not lie on either step, so it is fitted to both before it is used.
  if (market_max > 0 && market_max < result) result = round_market(snap_quantity(market_max));
  // Starts as true so that a throw from snap_quantity ends in the refusal below rather than in a
  // different error.
  bool lot_changes = true;
  try {
    lot_changes = snap_quantity(result) != result;
  } catch (const ExchangeAPIError&) {
  }
  if (result < market_min || lot_changes) throw ExchangeAPIError("Market quantity is below the exchange minimum");
  return result;
}

// Changes the caller's plan in place and returns it. Absent prices stay absent. Stop and
// take-profit are snapped with the same direction flag, which depends on the side.
TradePlan& LimitExchangeExecutor::normalize_prices(TradePlan& plan) const {
  const Decimal tick = tick_size(rules());
  const bool is_long = plan.side == "LONG";
  const bool limit = plan.entry_type == "LIMIT";
  // LIMIT entries are snapped with the opposite flag to MARKET and STOP_MARKET entries on the same
  // side, so a new entry type has to be put in the right group here.
  if (plan.entry_price) plan.entry_price = snap(*plan.entry_price, tick, limit ? !is_long : is_long);
  if (plan.stop_price) plan.stop_price = snap(*plan.stop_price, tick, !is_long);
  if (plan.take_profit_price) plan.take_profit_price = snap(*plan.take_profit_price, tick, !is_long);
  if (plan.entry_type == "STOP_MARKET") {
    const std::optional<Decimal> trigger = plan.trigger_price ? plan.trigger_price : plan.entry_price;
    // Uses the same flag as a STOP_MARKET entry above, so equal inputs stay equal after snapping
    // and a difference below means the plan named two different prices.
    const std::optional<Decimal> snapped = trigger ? std::optional<Decimal>(snap(*trigger, tick, is_long)) : std::nullopt;
    if (!snapped || snapped != plan.entry_price) throw ExchangeAPIError("STOP trigger and planned entry do not match");
    plan.trigger_price = snapped;
  }
  return plan;
}

// OKX can accept a request and still refuse the order inside it through sCode, so the row has to
// be looked at as well. A row without sCode, as in plain lookups, passes. An empty list throws and
// is thus not read as "order not found".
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

// Tells an unknown order from a failed request; callers turn the former into a NOT_FOUND status or
// an empty answer and pass on the latter.
bool LimitExchangeExecutor::not_found(const ExchangeAPIError& error) const {
  if (!okx()) return is_binance_order_not_found(error);
  if (error.venue_code() == "51603") return true;
  const std::string text = error.what();
  // The number counts only after "OKX" and in one of two fixed forms, the second being the wording
  // of okx_checked. A 51603 that merely occurs inside an id or a price does not match.
  const auto okx_at = text.find("OKX");
  if (okx_at != std::string::npos) {
    const std::string rest = text.substr(okx_at);
    if (rest.find("51603:") != std::string::npos || rest.find("order request failed: 51603") != std::string::npos) {
      return true;
    }
  }
  return compact_text(text).find("\"code\":\"51603\"") != std::string::npos;
}

// Tests run from cheap to late: the plan itself, then rules and account mode, then flatness, then
// the quote, so the most perishable facts are read last. Up to the persist_intent call a throw
// leaves no trace. The plan is a copy, and the snapped version goes back in the result.
ExchangeSubmitResult LimitExchangeExecutor::submit(TradePlan plan, const Decimal& quantity,
                                                   const LimitSubmitOptions& options) {
  if (options.startup_test && !api_.testnet()) throw ExchangeAPIError("即时链路测试仅允许测试网/模拟盘");
  const std::string type = plan.entry_type;
  if (type != "LIMIT" && type != "MARKET" && type != "STOP_MARKET") throw ExchangeAPIError("Unsupported exchange entry type");
  if (plan.side != "LONG" && plan.side != "SHORT") throw ExchangeAPIError("Invalid exchange entry side");
  if (options.startup_test && type == "STOP_MARKET") {
    throw ExchangeAPIError("Immediate demo test requires MARKET or IOC LIMIT");
  }
  // If the reply to the order is lost, the stored client id is the means to find out whether the
  // order exists, so nothing is sent without a place to store it.
  if (!options.persist_intent) throw ExchangeAPIError("A durable exchange order intent is required");
  struct Context {
    const ExchangeAPI* api;
    std::string exchange, symbol, account;
    bool operator==(const Context&) const = default;
  };
  // Holds copies of the strings, so the comparison made after the callbacks have run notices a
  // change made in between.
  const Context context{&api_, exchange(), symbol(), account_id()};

  // These are the rules quantity() sized with. They are copied before the refresh, which
  // overwrites them, and any difference voids the size.
  const ExchangeRules sized = rules();
  refresh_rules();
  if (!rules_equal(sized, rules())) throw ExchangeAPIError("Instrument rules changed during sizing; reanalysis required");
  validate_instrument();
  normalize_prices(plan);

  const bool is_long = plan.side == "LONG";
  const Decimal entry = plan.entry_price.value_or(Decimal(0));
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const Decimal take = plan.take_profit_price.value_or(Decimal(0));
  // Runs after snapping, which can pull two close prices onto one tick; the strict comparisons
  // then refuse the plan.
  if (!(is_long ? (stop < entry && entry < take) : (take < entry && entry < stop))) {
    throw ExchangeAPIError("Invalid entry protection geometry");
  }
  bool increment_ok = quantity > 0;
  // The size must already be what entry_quantity would make of it. A throw from there counts as
  // not fitting, so both cases end in one message.
  if (increment_ok) {
    try {
      increment_ok = entry_quantity(quantity, type) == quantity;
    } catch (const ExchangeAPIError&) {
      increment_ok = false;
    }
  }
  if (!increment_ok) throw ExchangeAPIError("Invalid exchange quantity increment");

  if (options.before_submit) options.before_submit();
  const auto [positions, orders] = snapshot();
  // Any position or order on the symbol stops the entry, the user's own included, which also keeps
  // a repeated call from entering twice.
  if (!positions.empty() || !orders.empty()) throw ExchangeAPIError(kNotFlat);

  const LiveQuote quote = live_quote();
  // The test order is meant to fill at once, so crossing the book is fine here; what matters is
  // that bid and ask both lie strictly between stop and take-profit.
  if (options.startup_test && type == "LIMIT") {
    const bool inside = is_long ? (stop < quote.bid && quote.bid < quote.ask && quote.ask < take)
                                : (take < quote.bid && quote.bid < quote.ask && quote.ask < stop);
    if (!inside) throw ExchangeAPIError("模拟测试报价已越过保护范围，放弃本次测试");
  } else if (type == "LIMIT") {
    // The order goes out post-only and would be refused or cancelled if it crossed. Touching
    // counts: a long at 100 with the ask at 100 is stopped here.
    if (is_long ? entry >= quote.ask : entry <= quote.bid) {
      throw ExchangeAPIError("LIMIT entry has crossed the live book; reanalysis required");
    }
  } else if (type == "STOP_MARKET") {
    const Decimal trigger = plan.trigger_price.value_or(entry);
    // A trigger at or behind the quote would fire at once instead of waiting for a breakout.
    if (is_long ? trigger <= quote.ask : trigger >= quote.bid) {
      throw ExchangeAPIError("STOP trigger has already crossed the live book; reanalysis required");
    }
  }
  if (type == "MARKET") {
    const Decimal live = is_long ? quote.ask : quote.bid;
    // With entry 100 and stop 95 the allowance is 0.5: a quote of 100.5 passes, 100.6 does not.
    // This is the slip already priced into risk_entry. A move in the favourable direction is
    // limited in the same way.
    if (boost::multiprecision::abs(live - entry) > boost::multiprecision::abs(entry - stop) * Decimal("0.1")) {
      throw ExchangeAPIError("Market entry moved beyond the reserved execution buffer");
    }
    if (!(std::min(stop, take) < live && live < std::max(stop, take))) {
      throw ExchangeAPIError("Market quote has crossed the protection range");
    }
  }

  // order_status picks the endpoint from this code. The random part is hexadecimal and cannot
  // begin with g, so an "e" id is not mistaken for an "eg" one.
  const std::string id = new_id(type == "STOP_MARKET" ? "eg" : "e");
  // Stored before the request goes out. If a later step throws before sending, the stored id names
  // an order the venue does not know, which entry_status reports as NOT_FOUND.
  options.persist_intent(id);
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
      // post_only here, and GTX on Binance, keep a resting entry from taking liquidity, which is
      // what entry_fee assumes when it charges the maker fee.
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
      order["algoClOrdId"] = id;
      // This goes to the conditional endpoint as a raw request, so the refusal code inside the row
      // has to be checked here.
      reply = okx_checked(api_.request("POST", "/api/v5/trade/order-algo", order));
    }
  } else {
    Json order = {{"symbol", symbol()}, {"side", is_long ? "BUY" : "SELL"}, {"type", type}, {"quantity", size}};
    if (type != "STOP_MARKET") order["newOrderRespType"] = "RESULT";
    // For a stop entry the same id is later looked up as clientAlgoId, see
    // conditional_entry_status.
    order["newClientOrderId"] = id;
    if (type == "LIMIT") {
      order["price"] = price_text(entry);
      order["timeInForce"] = options.startup_test ? "IOC" : "GTX";
    } else if (type == "STOP_MARKET") {
      order["stopPrice"] = price_text(plan.trigger_price.value_or(entry));
      order["workingType"] = "CONTRACT_PRICE";
    }
    reply = api_.place(order);
  }
  clear_reads();
  report(reply, "entry");
  return {reply, size, plan};
}

// Carries over before_submit alone and ignores the unnamed arguments. The options keep their
// default persist_intent, and the other overload throws when that is empty.
ExchangeSubmitResult LimitExchangeExecutor::submit(TradePlan plan, const Decimal& quantity, bool, int, std::string_view,
                                                   const std::function<void()>& before_submit) {
  LimitSubmitOptions options;
  options.before_submit = before_submit;
  return submit(std::move(plan), quantity, options);
}

// Takes "e" and "eg" ids alike and refuses those of stops, take-profits and closes, so a
// protective fill cannot be read as an entry fill.
Json LimitExchangeExecutor::entry_status(const std::string& identity) {
  if (!identity.starts_with(prefix_ + "e")) throw ExchangeAPIError("Order intent belongs to another exchange context");
  return order_status(identity);
}

// Returns the venue's row, or a row with status NOT_FOUND when the venue does not know the id.
// Other failures throw, so a caller does not confuse "unknown" with "could not ask".
Json LimitExchangeExecutor::order_status(const std::string& identity) {
  if (!identity.starts_with(prefix_)) throw ExchangeAPIError("Order intent belongs to another exchange context");
  // Stop entries and stops live on the conditional endpoint; what filled them is their child.
  if (identity.starts_with(prefix_ + "eg") || identity.starts_with(prefix_ + "s")) {
    return conditional_entry_status(identity);
  }
  try {
    if (okx()) {
      Json data = api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol()}, {"clOrdId", identity}});
      // Looked at before okx_checked, which would turn this row into an exception.
      if (data.is_array() && !data.empty() && data[0].is_object() && loose::text(loose::member(data[0], "sCode")) == "51603") {
        return Json{{"status", "NOT_FOUND"}};
      }
      return okx_checked(data);
    }
    return api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol()}, {"origClientOrderId", identity}});
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError& error) {
    if (not_found(error)) return Json{{"status", "NOT_FOUND"}};
    throw;
  }
}

// Finds the program's client id for an order known by its venue id. An empty result covers several
// cases: no such order, one for another instrument, or one placed by somebody else.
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
      // The reply has to name the very id that was asked for before its client id is believed.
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
  // Plain orders are tried first. An empty answer for either reason, not found or not own, leads
  // to the conditional lookup.
  std::string id = lookup(false);
  if (id.empty()) id = lookup(true);
  return id;
}

// Follows a conditional order to the order it produced. Once there is a child, the child's row is
// returned under the parent's client id, so callers read fills the same way as for a plain order.
// Before that the parent is returned with its state mapped to common names and nothing filled.
Json LimitExchangeExecutor::conditional_entry_status(const std::string& identity) {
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
          // The same child listed twice must not trip the check for several children below.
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
  // The result is one row with one filled quantity, which could not stand for two child orders.
  if (children.size() > 1) throw ExchangeAPIError("Trigger entry has multiple unexpected child orders");
  const std::string instrument = first_text(parent, {"symbol", "instId"});
  const std::string parent_client = first_text(parent, {"clientAlgoId", "algoClOrdId"});
  if ((!instrument.empty() && instrument != symbol()) || (!parent_client.empty() && parent_client != identity)) {
    throw ExchangeAPIError("Trigger entry belongs to another exchange context");
  }
  const std::string child_id = children.empty() ? std::string() : children.front();
  if (!child_id.empty() && child_id != "0") {
    Json child = okx() ? okx_checked(api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol()}, {"ordId", child_id}}))
                       : api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol()}, {"orderId", child_id}});
    if (order_id(child) != child_id) throw ExchangeAPIError("Trigger child order identity is inconsistent");
    const std::string child_instrument = first_text(child, {"symbol", "instId"});
    if (!child_instrument.empty() && child_instrument != symbol()) {
      throw ExchangeAPIError("Trigger child belongs to another instrument");
    }
    // The parent's identity replaces the child's own client id so that owns() accepts the row, and
    // _algo set to false makes cancel() use the plain order endpoint.
    child["orderId"] = child_id;
    child["clientOrderId"] = identity;
    child["_algo"] = false;
    child["parent_algo_id"] = loose::member(parent, "algoId");
    return child;
  }
  // The default covers a parent that has fired but shows no child yet, and any state not listed
  // below. cancel_pending_entries does not try to cancel in this state.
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
  // Set outright, because the fill belongs to the child and a parent without one has none to
  // report.
  record["executedQty"] = "0";
  record["_algo"] = true;
  return record;
}

// Reports side and size of a stop entry that has triggered, read from the parent alone, so it
// answers even before the child order is visible. The result is null for another kind of entry, an
// unknown id, one that has not fired, or a parent without a quantity.
Json LimitExchangeExecutor::fired_entry(const std::string& identity) {
  if (!identity.starts_with(prefix_ + "eg")) return nullptr;
  Json parent;
  bool fired = false;
  try {
    if (okx()) {
      parent = okx_checked(api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", identity}}));
      const std::string state = loose::lower(loose::text(loose::member(parent, "state")));
      const Json& children = loose::member(parent, "ordIdList");
      // Any one sign is enough, the state or a child id, since the two need not change at the same
      // moment.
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
  return Json{{"side", loose::upper(loose::text(loose::member(parent, "side")))}, {"quantity", quantity}};
}

// All cancellations in this class pass through here, and the ownership test comes first, so the
// user's orders cannot be removed by a wrong row. The _algo flag picks the endpoint; a row without
// it is taken as a plain order.
Json LimitExchangeExecutor::cancel(const Json& row) {
  if (!owns(row)) throw ExchangeAPIError("Refusing to cancel another strategy's order");
  const bool conditional = loose::truthy(loose::member(row, "_algo"));
  const std::string id = order_id(row);
  Json reply;
  if (okx()) {
    if (conditional) {
      // order_id would return a child's ordId ahead of algoId if the row had both, and the
      // conditional endpoint needs the latter.
      const std::string algo = has_text(row, "algoId") ? loose::text(row["algoId"]) : id;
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

// Removes own orders of all purposes, the protection included, without looking at the position.
// The first cancel that throws ends the loop and leaves the rest standing.
Json LimitExchangeExecutor::cancel_quillmarsh_orders() {
  Json replies = Json::array();
  // Binding the loop to a member of the temporary keeps the whole snapshot alive; going through a
  // function that returns a reference would not.
  for (const Json& row : snapshot().second) {
    if (owns(row)) replies.push_back(cancel(row));
  }
  return replies;
}

// ---------------------------------------------------------------------------------------------
// Protection.

std::vector<Json> LimitExchangeExecutor::own_with(const std::vector<Json>& orders, std::string_view code) const {
  // The code is matched as a beginning, so "e" also finds "eg" orders and "s" finds the "sr" stops
  // of recover_stop. The order of the list is kept, and modify_protection uses that when it takes
  // the last one.
  std::vector<Json> out;
  for (const Json& row : orders) {
    if (owns(row) && client_id(row).starts_with(prefix_ + std::string(code))) out.push_back(row);
  }
  return out;
}

std::vector<Json> LimitExchangeExecutor::_protective(const std::vector<Json>& orders, std::string_view purpose) const {
  return own_with(orders, purpose);
}

// Tells only that an own stop and an own take-profit are present. Whether they fit the position's
// size and price is decided by _covers.
bool LimitExchangeExecutor::has_complete_protection(const std::vector<Json>& orders) const {
  return !_protective(orders, "s").empty() && !_protective(orders, "t").empty();
}

// True when the order closes in the right direction, is reducing, has enough left to fill, has the
// right type and sits at an acceptable price. A zero position is covered by nothing.
bool LimitExchangeExecutor::_covers(const Json& row, const Json& position, std::string_view purpose,
                                    const Decimal& price, bool exact) const {
  const Decimal amount = position_amount(position);
  if (amount == 0) return false;
  if (loose::upper(loose::text(loose::member(row, "side"))) != closing_side(position)) return false;
  if (!reducing(row)) return false;
  const bool stop = purpose == "s";
  // Beside the user's volume only the own part may be closed: a close-position stop, or an order
  // larger than the own part, would close some of the user's.
  const bool cut = partial(position);
  if (cut && close_position_row(row)) return false;
  // Such a stop closes whatever is held when it fires, so there is no quantity to compare.
  const bool whole_position = !okx() && stop && close_position_row(row);
  if (!whole_position) {
    // What is still open counts: 10 ordered and 4 filled leave 6, enough for a position of 6. For
    // a cut position it must be exactly the own part.
    const Decimal remaining =
        decimal_of(row, {"origQty", "quantity", "sz"}) - decimal_of(row, {"executedQty", "accFillSz"});
    if (remaining < boost::multiprecision::abs(amount)) return false;
    if (cut && remaining > boost::multiprecision::abs(amount)) return false;
  }
  const std::string kind = upper_field(row, {"type", "ordType"});
  if (stop ? (kind != "STOP_MARKET" && kind != "CONDITIONAL") : (kind != "LIMIT" && kind != "POST_ONLY")) return false;
  const Decimal placed = stop ? decimal_of(row, {"stopPrice", "slTriggerPx"}) : decimal_of(row, {"price", "px"});
  if (placed <= 0) return false;
  // Take-profits must match to the digit. A stop may also be tighter unless exact is asked for:
  // for a long with a wanted stop of 95, one at 96 covers and one at 94 does not.
  if (!stop || exact) return placed == price;
  return long_position(position) ? placed >= price : placed <= price;
}

// Keeps a stop from being loosened: with a wanted price of 95 and an own stop for a long standing
// at 97, the answer is 97. For a short the lowest price wins.
Decimal LimitExchangeExecutor::_protected_stop_price(const Json& position, const std::vector<Json>& orders,
                                                     const Decimal& price) const {
  const bool is_long = long_position(position);
  Decimal best = price;
  for (const Json& row : _protective(orders, "s")) {
    if (!reducing(row) || loose::upper(loose::text(loose::member(row, "side"))) != closing_side(position)) continue;
    const std::string kind = upper_field(row, {"type", "ordType"});
    if (kind != "CONDITIONAL" && kind != "STOP_MARKET") continue;
    const Decimal trigger = decimal_of(row, {"stopPrice", "slTriggerPx"});
    // A row without a trigger reads as 0, which would win the minimum for a short.
    if (trigger <= 0) continue;
    best = is_long ? std::max(best, trigger) : std::min(best, trigger);
  }
  return best;
}

// Sends a stop or a reduce-only take-profit for the given position row. An empty id gets a fresh
// one; callers that must recognise the order later pass their own. sized asks for a Binance stop
// with a quantity instead of one that closes the whole position.
Json LimitExchangeExecutor::_place_protection(const Json& position, std::string_view purpose, const Decimal& price,
                                              std::string id, bool sized) {
  if (id.empty()) id = new_id(purpose);
  // A close-position stop on a cut row would also close the volume that is not the program's.
  if (partial(position)) sized = true;
  const std::string side = closing_side(position);
  const std::string size = detail::text(detail::abs(exact_of_row(position, {"positionAmt", "pos"})));
  // The order is sent in the margin mode the position is held in, because that is the position it
  // has to reduce.
  const std::string margin = has_text(position, "mgnMode") ? loose::text(position["mgnMode"]) : "cross";
  const Decimal quantity = boost::multiprecision::abs(position_amount(position));
  // Recorded before sending, so that a fill can be attributed even if the reply never arrives.
  record_send(id, quantity);
  Json reply;
  try {
    if (purpose == "s") {
      if (okx()) {
        reply = okx_checked(api_.request("POST", "/api/v5/trade/order-algo",
                                         Json{{"instId", symbol()},
                                              {"tdMode", margin},
                                              {"posSide", "net"},
                                              {"side", loose::lower(side)},
                                              {"sz", size},
                                              {"reduceOnly", true},
                                              {"ordType", "conditional"},
                                              {"slTriggerPx", price_text(price)},
                                              {"slOrdPx", "-1"},
                                              {"slTriggerPxType", "mark"},
                                              {"algoClOrdId", id}}));
      } else {
        Json order{{"symbol", symbol()},
                   {"side", side},
                   {"type", "STOP_MARKET"},
                   {"newClientOrderId", id},
                   {"stopPrice", price_text(price)},
                   {"closePosition", "true"},
                   {"workingType", "MARK_PRICE"}};
        // Changes the order from closing everything to a fixed reduce-only size. closePosition has
        // to be removed, since Binance does not take it together with a quantity.
        auto sized_form = [&] {
          order.erase("closePosition");
          order["quantity"] = size;
          order["reduceOnly"] = "true";
        };
        if (sized) sized_form();
        try {
          reply = api_.place(order);
        } catch (const ExchangeAPIError& error) {
          // One retry, and only for the refusal that a close-position stop already stands. The
          // first attempt created no order, so the same id is used again and the record made above
          // stays valid.
          if (sized || !close_position_refused(error)) throw;
          sized_form();
          reply = api_.place(order);
        }
      }
      report(reply, "stop");
    } else {
      if (okx()) {
        reply = api_.place(Json{{"instId", symbol()},
                                {"tdMode", margin},
                                {"posSide", "net"},
                                {"side", loose::lower(side)},
                                {"sz", size},
                                {"reduceOnly", true},
                                {"ordType", "limit"},
                                {"px", price_text(price)},
                                {"clOrdId", id}});
      } else {
        reply = api_.place(Json{{"symbol", symbol()},
                                {"side", side},
                                {"type", "LIMIT"},
                                {"newClientOrderId", id},
                                {"price", price_text(price)},
                                {"quantity", size},
                                {"timeInForce", "GTC"},
                                {"reduceOnly", "true"}});
      }
      report(reply, "take_profit");
    }
  } catch (const std::exception& error) {
    // The record is withdrawn only on a definite refusal. After a timeout the order may exist, so
    // the record stays as it was.
    if (protection::venue_refused(error)) record_send(id, quantity, true);
    throw;
  }
  clear_reads();
  return reply;
}

// Changes an order in place, so its venue id stays the same. The quantity of a take-profit
// includes what it has already filled: a position of 6 and 4 filled give a new total of 10.
// Sending 6 would leave just 2 working. A stop is given the plain position size.
Json LimitExchangeExecutor::_amend_protection(const Json& row, const Json& position, std::string_view purpose,
                                              const Decimal& price) {
  const detail::Exact amount = detail::abs(exact_of_row(position, {"positionAmt", "pos"}));
  const detail::Exact filled = exact_of_row(row, {"executedQty", "accFillSz"});
  Json reply;
  if (purpose == "t") {
    const std::string total = detail::text(amount + filled);
    if (okx()) {
      // With cxlOnFail false a failed amendment leaves the old order standing, so the position
      // does not lose its exit.
      reply = okx_checked(api_.request("POST", "/api/v5/trade/amend-order",
                                       Json{{"instId", symbol()},
                                            {"ordId", order_id(row)},
                                            {"cxlOnFail", false},
                                            {"newSz", total},
                                            {"newPx", price_text(price)}}));
    } else {
      reply = api_.request("PUT", "/fapi/v1/order",
                           Json{{"symbol", symbol()},
                                {"orderId", order_id(row)},
                                {"side", position_amount(position) > 0 ? "SELL" : "BUY"},
                                {"quantity", total},
                                {"price", price_text(price)}});
    }
  } else {
    // Both callers send Binance stops to _place_protection instead, so this guards against a new
    // caller.
    if (!okx()) throw ExchangeAPIError("Binance stops are replaced, never amended");
    const std::string algo = has_text(row, "algoId") ? loose::text(row["algoId"]) : order_id(row);
    reply = okx_checked(api_.request("POST", "/api/v5/trade/amend-algos",
                                     Json{{"instId", symbol()},
                                          {"algoId", algo},
                                          {"cxlOnFail", false},
                                          {"newSz", detail::text(amount)},
                                          {"newSlTriggerPx", price_text(price)},
                                          {"newSlOrdPx", "-1"}}));
  }
  clear_reads();
  return reply;
}

// Cuts a position row down to the program's volume and keeps its sign: -10 held and 4 own give -4.
// Without an own quantity, or with one that reaches the held amount, the row comes back unchanged
// and unmarked, which still permits a close-position stop.
Json LimitExchangeExecutor::own_part(const Json& position, const std::optional<Decimal>& own_quantity) const {
  if (!own_quantity) return position;
  const Decimal amount = position_amount(position);
  if (*own_quantity >= boost::multiprecision::abs(amount)) return position;
  const Decimal own = std::max(*own_quantity, Decimal(0));
  Json out = position;
  // In the venue's step notation, so a recovery id made from it matches the uncut row's.
  out[has_text(position, "positionAmt") || !has_text(position, "pos") ? "positionAmt" : "pos"] =
      (amount < 0 ? "-" : "") + quantity_text(own);
  // Read through partial() by _covers and _place_protection, which then refuse to close more than
  // the amount in the row.
  out["_partial"] = true;
  return out;
}

void LimitExchangeExecutor::record_send(const std::string& client_id, const Decimal& quantity, bool refused) const {
  if (recorder_) recorder_(client_id, quantity, refused);
}

// The first cancel that throws ends the run; close_all lets that error through to its caller.
void LimitExchangeExecutor::cancel_own_protection(const std::vector<Json>& orders) {
  for (const char* purpose : {"s", "t"}) {
    for (const Json& row : _protective(orders, purpose)) cancel(row);
  }
}

// Brings the own stop and take-profit in line with the plan and returns the snapshot that showed
// it. Without own_quantity the whole position counts as the program's. The given snapshot saves
// the first read; later rounds read again.
VenueSnapshot LimitExchangeExecutor::ensure_protection(const TradePlan& plan, const std::optional<VenueSnapshot>& given,
                                                       const std::optional<Decimal>& own_quantity) {
  // Zero is let through: it means that none of the position is the program's, and the wanted
  // prices are then left unset.
  if (own_quantity && *own_quantity < 0) throw ExchangeAPIError("No own quantity to protect");
  VenueSnapshot current = given ? *given : snapshot();
  const std::string venue = okx() ? "okx" : "binance";
  // Each round either places what is missing and proves it, or, once nothing is missing, cancels
  // what is too much: an order is never taken away before its successor is seen standing.
  for (int round = 0; round < 4; ++round) {
    // Without a position the method places and cancels nothing; leftover orders are the business
    // of cleanup_flat_protection.
    if (current.first.empty()) return current;
    const Json venue_position = _single_position(current.first, plan.side);
    const Decimal held = boost::multiprecision::abs(position_amount(venue_position));
    protection::Wanted wanted;
    wanted.position_side = long_position(venue_position) ? "LONG" : "SHORT";
    wanted.exit_side = closing_side(venue_position);
    wanted.held = held;
    wanted.own = own_quantity ? std::min(*own_quantity, held) : held;
    const Json own_position = own_part(venue_position, wanted.own);
    if (wanted.own > 0) {
      // Goes through _protected_stop_price, so a stop that was tightened earlier is not moved back
      // to the plan's original price.
      wanted.stop_price = _protected_stop_price(own_position, current.second, plan.stop_price.value_or(Decimal(0)));
      wanted.target_price = plan.take_profit_price.value_or(Decimal(0));
    }
    // OKX has no close-position stop here; Binance takes no second one beside the user's.
    wanted.close_position_allowed = !okx() && !whole_stop_standing(current.second, venue_position);
    // The last listed of equal orders is the one kept.
    std::vector<Json> own_rows = _protective(current.second, "s");
    for (const Json& row : _protective(current.second, "t")) own_rows.push_back(row);
    std::reverse(own_rows.begin(), own_rows.end());
    const std::vector<protection::Action> actions = protection::plan(wanted, protection::read_orders(own_rows, venue));
    if (actions.empty()) return current;
    std::vector<std::string> placed;
    bool amended = false;
    for (std::size_t index = 0; index < actions.size(); ++index) {
      const protection::Action& action = actions[index];
      // Cancels wait for a later round in which nothing is left to place.
      if (action.type == protection::Action::Type::cancel) continue;
      const std::string purpose = action.type == protection::Action::Type::place_stop ? "s" : "t";
      const Json part = own_part(venue_position, action.quantity);
      // Where the venue amends in place (take-profits; OKX stops), the order being replaced keeps
      // its id, so two of one role never stand at once.
      const auto replaced = std::find_if(actions.begin(), actions.end(), [&](const protection::Action& other) {
        // A cancel lists in "after" the placements it waits for. If this placement is among them,
        // the two together are one replacement and can be done as an amendment. Close-position
        // orders are left out because an amendment sends a quantity.
        return other.type == protection::Action::Type::cancel && !other.order.close_position &&
               std::find(other.after.begin(), other.after.end(), index) != other.after.end();
      });
      if (replaced != actions.end() && (purpose == "t" || okx()) && !action.close_position) {
        _amend_protection(replaced->order.row, part, purpose, action.price);
        amended = true;
        continue;
      }
      const std::string id = new_id(purpose);
      _place_protection(part, purpose, action.price, id, purpose == "s" && !action.close_position);
      placed.push_back(id);
    }
    // Amendments change what is standing, so the plan is made anew. Falling through would reach
    // the branch below, which cancels the order of every action in the list.
    if (amended && placed.empty()) {
      current = snapshot();
      continue;
    }
    // Nothing was placed or amended, so all actions in the list are cancels and their successors
    // have been seen standing.
    if (placed.empty()) {
      for (const protection::Action& action : actions) cancel(action.order.row);
      current = snapshot();
      continue;
    }
    const auto all_listed = [&](const std::vector<Json>& orders) {
      return std::all_of(placed.begin(), placed.end(), [&](const std::string& id) {
        return std::any_of(orders.begin(), orders.end(), [&](const Json& row) { return client_id(row) == id; });
      });
    };
    // New orders count once they are listed by client id; the reply to the request is not taken as
    // proof. If the position closes meanwhile there is nothing left to prove.
    bool proven = false;
    for (int attempt = 0; attempt < kProofTries && !proven; ++attempt) {
      current = snapshot();
      if (current.first.empty()) return current;
      proven = all_listed(current.second);
      if (!proven && attempt + 1 < kProofTries) pause(kProofWait);
    }
    // Thrown before any cancel of this round, so the old orders remain beside the ones just sent.
    if (!proven) throw ExchangeAPIError("Protective order publication is not yet confirmed");
  }
  // A plain replacement takes three rounds: place and prove, cancel the old order, find nothing to
  // do. The fourth is a spare, and a state that still changes after it is reported as unconfirmed.
  throw ExchangeAPIError("Protective order publication is not yet confirmed");
}

// Moves one own stop or take-profit, waits until an order at the new price is listed, and only
// then cancels the earlier ones. Returns the old and new rows; position_closed is added when the
// position vanished while waiting, in which case nothing is cancelled here.
Json LimitExchangeExecutor::modify_protection(const Json& position, const std::vector<Json>& orders,
                                              std::string_view action, const Decimal& new_price) {
  if (action != "MOVE_TP" && action != "MOVE_STOP") throw ExchangeAPIError("Unsupported protection action");
  const std::string purpose = action == "MOVE_STOP" ? "s" : "t";
  const std::vector<Json> previous = _protective(orders, purpose);
  if (previous.empty()) throw ExchangeAPIError("Original owned protection is missing");
  // A request to move a long's stop to 95 while an own one stands at 97 becomes 97, so MOVE_STOP
  // can tighten but not loosen.
  const Decimal price = purpose == "s" ? _protected_stop_price(position, orders, new_price) : new_price;
  if (purpose == "t" || okx()) {
    // The last listed order is the one amended; any others of the same purpose are removed after
    // the proof.
    _amend_protection(previous.back(), position, purpose, price);
  } else {
    // Sized when a close-position stop already stands, the program's own earlier one included,
    // since Binance would refuse a second.
    _place_protection(position, purpose, price, {}, whole_stop_standing(orders, position));
  }
  const std::string side = position_amount(position) > 0 ? "LONG" : "SHORT";
  Json replacements = Json::array();
  for (int attempt = 0; attempt < kProofTries; ++attempt) {
    const auto [positions, now_orders] = snapshot();
    if (positions.empty()) {
      return Json{{"old", previous}, {"new", Json::array()}, {"position_closed", true}};
    }
    const Json current = _single_position(positions, side);
    for (const Json& row : _protective(now_orders, purpose)) {
      // Exact, because the looser test for stops would accept an old order at a different price as
      // proof of the move.
      if (_covers(row, current, purpose, price, true)) replacements.push_back(row);
    }
    if (!replacements.empty()) break;
    if (attempt + 1 < kProofTries) pause(kProofWait);
  }
  if (replacements.empty()) throw ExchangeAPIError("Protection amendment not confirmed; recheck before further changes");
  // An amended order keeps its id and so appears among the old and the new rows; without this set
  // it would be cancelled right after it was confirmed.
  std::set<std::string> kept;
  for (const Json& row : replacements) kept.insert(order_id(row));
  for (const Json& row : previous) {
    if (!kept.contains(order_id(row))) cancel(row);
  }
  return Json{{"old", previous}, {"new", replacements}};
}

// Makes sure a filled entry has a stop after an interruption. False means that there is no
// position or no own part left in it, true that a stop stands or was just sent. A position without
// a proven own fill throws, so a stop is not put on volume the program cannot claim.
bool LimitExchangeExecutor::recover_stop(const Json& pending, const TradePlan& plan, const std::optional<Decimal>& proven,
                                         const Decimal& exited) {
  const std::string entry_id = loose::text(loose::member(pending, "client_id"));
  // The entry's own read, or while it fails the fill the caller proved otherwise.
  const auto entry_filled = [&] {
    try {
      return decimal_of(entry_status(entry_id), {"executedQty", "accFillSz"});
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError&) {
      // A known fill stands in for a failed read, except when a stop of the program has been
      // requested or the error is a rate limit.
      if (!proven || request_stop_requested()) throw;
      return *proven;
    }
  };
  clear_reads();
  std::vector<Json> positions = api_.live_positions(symbol());
  if (positions.empty()) return false;
  Json position = _single_position(positions, plan.side);
  Decimal filled = entry_filled();
  if (filled <= 0) throw ExchangeAPIError("Recovery cannot prove position ownership");
  // A failed cancel is held back so that the stop is dealt with first; it is thrown again on the
  // ways out below.
  std::exception_ptr cancel_error;
  try {
    cancel_pending_entries(pending);
  } catch (const Error&) {
    cancel_error = std::current_exception();
  }
  clear_reads();
  positions = api_.live_positions(symbol());
  if (positions.empty()) return false;
  // Read a second time because the entry may have filled further before its cancel took effect.
  filled = entry_filled();
  if (filled <= 0) throw ExchangeAPIError("Recovery position quantity changed without owned fills");
  // What the own exits took is no longer the program's; a stop over it would act on the user's volume.
  const Decimal own = filled - exited;
  // Nothing of the position is the program's any more, for example 4 filled and 4 exited, so no
  // stop is sent.
  if (own <= 0) {
    if (cancel_error) std::rethrow_exception(cancel_error);
    return false;
  }
  // More than the own part is the user's volume: the recovery stop covers the own part only.
  position = own_part(_single_position(positions, plan.side), own);
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const std::string amount = detail::text(detail::abs(exact_of_row(position, {"positionAmt", "pos"})));
  // The id follows from entry, amount and stop price instead of chance. A second run with the same
  // facts arrives at the same id and finds the earlier stop rather than adding another. A change
  // to the text of the amount or price would break that match.
  const std::string id = prefix_ + "sr" + sha256_hex(entry_id + "|" + amount + "|" + price_text(stop)).substr(0, 16);

  Json found;
  try {
    if (okx()) {
      found = okx_checked(api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", id}}));
    } else {
      found = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", id}});
    }
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError& error) {
    // Only a definite "not found" leads to a new stop. After any other error the stop may well
    // exist.
    if (!not_found(error)) throw;
    // Sized to the amount its id names, so that it stands beside any close-position stop the
    // venue already holds for this direction.
    _place_protection(position, "s", stop, id, !okx());
    if (cancel_error) std::rethrow_exception(cancel_error);
    return true;
  }
  const std::string state = loose::upper(first_text(found, {"algoStatus", "state"}));
  // A stop under this id that has fired or was cancelled is not replaced, since its effect on the
  // position is unclear at this point.
  if (state != "NEW" && state != "LIVE" && state != "PAUSE") {
    throw ExchangeAPIError("Recovery stop state requires reconciliation");
  }
  // The conditional lookup may use other field names than the order list, so type and trigger are
  // copied to the names _covers reads.
  Json row = found;
  row["type"] = first_text(found, {"orderType", "type", "ordType"});
  row["stopPrice"] = first_text(found, {"triggerPrice", "stopPrice", "slTriggerPx"});
  if (!_covers(row, position, "s", stop)) throw ExchangeAPIError("Recovery stop coverage is not confirmed");
  if (cancel_error) std::rethrow_exception(cancel_error);
  return true;
}

// Cancels the entry named in pending if it is still working and returns the replies. Without a
// client id, or with an entry that is unknown, finished or just triggering, it returns an empty
// list.
Json LimitExchangeExecutor::cancel_pending_entries(const Json& pending) {
  Json replies = Json::array();
  const std::string identity = loose::text(loose::member(pending, "client_id"));
  if (identity.empty()) return replies;
  Json status = entry_status(identity);
  const std::string state = upper_field(status, {"status", "state"});
  if (state != "NEW" && state != "LIVE" && state != "PARTIALLY_FILLED") return replies;
  // owns() inside cancel() looks for the client id, so it is set here whatever the venue's row
  // contains.
  status["clientOrderId"] = identity;
  if (order_id(status).empty()) throw ExchangeAPIError("Live entry has no cancellable order ID");
  try {
    replies.push_back(cancel(status));
  } catch (const Error&) {
    static const std::set<std::string> kFinished = {"FILLED",   "EXPIRED",   "CANCELED",
                                                   "REJECTED", "CANCELLED", "EXPIRED_IN_MATCH"};
    // The order may have finished between the read and the cancel. The error is dropped if a new
    // read shows a final state, FILLED included, and passed on otherwise.
    if (!kFinished.contains(upper_field(entry_status(identity), {"status", "state"}))) throw;
  }
  return replies;
}

// Removes own stops and take-profits left behind after a position has closed. The flag in the
// result is true only if a last snapshot shows no position, no own entry and no own protection. A
// working own entry prevents the cleanup, because it may yet fill and need them.
FlatCleanup LimitExchangeExecutor::cleanup_flat_protection() {
  auto [positions, orders] = snapshot();
  if (!positions.empty() || !own_with(orders, "e").empty()) return {false, positions, orders};
  std::vector<Json> protection = _protective(orders, "s");
  for (const Json& row : _protective(orders, "t")) protection.push_back(row);
  std::optional<std::string> first_error;
  for (const Json& row : protection) {
    // Positions are read afresh before each cancel. One opened in the meantime may depend on the
    // orders still in the list, so the cleanup stops there.
    clear_reads();
    if (!api_.live_positions(symbol()).empty()) {
      auto [now_positions, now_orders] = snapshot();
      return {false, now_positions, now_orders};
    }
    try {
      cancel(row);
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError& error) {
      // One failed cancel does not keep the others from being tried. The first message is saved
      // for the final error, while a rate limit ends the run at once.
      if (!first_error) first_error = error.what();
    }
  }
  std::tie(positions, orders) = snapshot();
  if (!positions.empty() || !own_with(orders, "e").empty()) return {false, positions, orders};
  // The new snapshot decides, not the replies: if the orders are gone, an earlier cancel error is
  // not reported.
  if (!_protective(orders, "s").empty() || !_protective(orders, "t").empty()) {
    std::string text = "本策略残留SL/TP正在清理，尚未确认撤单，将自动重试";
    if (first_error) text += "：" + *first_error;
    throw ExchangeAPIError(text);
  }
  return {true, positions, orders};
}

// With an empty OwnOf and no side, the whole position is taken as the program's and closed.
Json LimitExchangeExecutor::close_all(std::string_view reason, std::optional<bool> cancel_orphan_orders) {
  return close_all(reason, cancel_orphan_orders, OwnOf{}, {});
}

// Cancels own entries, sends at most one market close, then watches until the venue shows the
// result or the time runs out. own_of tells how much of the position is the program's, and
// own_side which side it was on; the reason text is not used. The return value says whether a
// close was sent and whether the account was seen flat.
Json LimitExchangeExecutor::close_all(std::string_view, std::optional<bool> cancel_orphan_orders, const OwnOf& own_of,
                                      std::string_view own_side) {
  const bool cancel_orphans = cancel_orphan_orders.value_or(true);
  ReadsCleared cleared{*this};
  // Entries go first, since one that fills after the close would open the position again.
  for (const Json& row : own_with(snapshot().second, "e")) cancel_pending_entries(Json{{"client_id", client_id(row)}});
  bool closed = false;
  Json result;
  // The own part is gone while the venue still holds the user's volume: what is left of the own
  // protection would act on the user's position, so it goes, and nothing (more) is closed.
  const auto own_gone = [&](const std::vector<Json>& orders, bool flipped) -> std::optional<Json> {
    // An empty return means own orders are still listed; the loop then waits and comes back here.
    // verified_flat can be false in the finished result, because the remaining volume is the
    // user's.
    cancel_own_protection(orders);
    auto [after_positions, after_orders] = snapshot();
    if (std::any_of(after_orders.begin(), after_orders.end(), [&](const Json& row) { return owns(row); })) {
      return std::nullopt;
    }
    return Json{{"closed", closed},
                {"verified_flat", after_positions.empty()},
                {"own_closed", true},
                {"side_flipped", flipped},
                {"result", result}};
  };
  // The monotonic clock keeps a change of the system time from stretching or cutting the limit.
  const auto started = clock_.monotonic();
  while (std::chrono::duration<double>(clock_.monotonic() - started).count() < kExitSeconds) {
    auto [positions, orders] = snapshot();
    // Thrown before the protection is touched, so an entry that fills after all still finds its
    // stop.
    if (!own_with(orders, "e").empty()) throw ExchangeAPIError("Entry cancellation is not confirmed; protection retained");
    if (!positions.empty()) {
      const Json position = _single_position(positions);
      const Decimal held = boost::multiprecision::abs(position_amount(position));
      // A position on the other side than the program's own cannot be its volume, so own_of is not
      // asked and the held amount is not used.
      const bool flipped = !own_side.empty() && (long_position(position) ? "LONG" : "SHORT") != own_side;
      OwnAmounts own_amounts{held, held};
      if (flipped) {
        own_amounts = OwnAmounts{};
      } else if (own_of) {
        own_amounts = own_of(position, orders);
      }
      // Keeps sure ≤ known ≤ held. With 10 held, 6 known and 4 sure, 4 are closed; the 2 in doubt
      // are not sent.
      const Decimal known = std::min(own_amounts.known, held);
      const Decimal own = std::min(own_amounts.sure, known);
      if (known <= 0) {
        if (auto done = own_gone(orders, flipped)) return *done;
      } else if (own <= 0) {
        // Only a close whose outcome the venue has not yet shown may have taken the rest: sending
        // more could close the user's volume, removing the stop could leave the own part bare.
        if (!closed) {
          return Json{{"closed", false},
                      {"verified_flat", false},
                      {"awaiting_confirmation", true},
                      {"own_quantity", decimal::format(known)},
                      {"result", result}};
        }
      } else if (!closed) {
        Json part = own_part(position, own);
        // The id travels inside the position row to close_market and is recorded first, so the
        // close can be attributed even if the reply is lost.
        part["_close_client_id"] = new_id("c");
        const std::string close_id = loose::text(part["_close_client_id"]);
        record_send(close_id, own);
        try {
          result = api_.close_market(symbol(), part);
        } catch (const std::exception& error) {
          if (protection::venue_refused(error)) record_send(close_id, own, true);
          throw;
        }
        report(result, "close");
        // From here on the rounds only observe. A slow venue still showing the position does not
        // cause a second market order.
        closed = true;
      }
    } else {
      // With cancel_orphans false the own stops and take-profits stay, and the test below asks
      // only that no own entry remains.
      if (cancel_orphans) {
        for (const Json& row : orders) {
          if (owns(row)) cancel(row);
        }
      }
      // Flatness is confirmed by a snapshot taken after the cancels; if it shows a leftover,
      // another round follows.
      auto [after_positions, after_orders] = snapshot();
      const bool leftovers = cancel_orphans ? std::any_of(after_orders.begin(), after_orders.end(),
                                                          [&](const Json& row) { return owns(row); })
                                            : !own_with(after_orders, "e").empty();
      if (after_positions.empty() && !leftovers) {
        return Json{{"closed", closed}, {"verified_flat", true}, {"result", result}};
      }
    }
    pause(kProofWait);
  }
  // The close may have been accepted all the same, so this tells the caller to check again and not
  // that the exit failed.
  throw ExchangeAPIError("Exit is pending confirmation; original intent retained");
}

}  // namespace brightloom::qorv_exchange
