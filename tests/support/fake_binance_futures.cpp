/*
 * Answers a subset of the Binance USD-M futures REST API from loopback HTTP servers, so that a
 * real client can sign requests, read market data, place, amend and cancel orders and see
 * positions change. Each request goes from a server into handle(), which records it, applies a
 * matching scripted fault or passes it to route(), and notes which positions are left without a
 * stop. Servers and test methods share one set of books, positions, trades and prices behind
 * mutex_; the private helpers expect that lock to be held already. Resting and conditional orders
 * do not react to price changes: a test fills or triggers them by hand. Orders that are done move
 * to finished_, where later lookups by id can still find them.
 */
#include "support/fake_binance_futures.h"

#include <algorithm>
#include <set>

#include "brightloom/base/hashing.h"
#include "brightloom/base/http.h"

namespace brightloom::testing {

namespace {

// Refusals carry two numbers: the HTTP status and the venue's own code in the body. A client that
// tells errors apart by code needs both, for example 400 with -1121 for an unknown symbol.
FakeResponse venue_error(int status, int code, std::string_view message) {
  Json body = Json::object();
  body["code"] = code;
  body["msg"] = message;
  return FakeResponse::json(loose::dump_compact(body), status);
}

FakeResponse ok(const Json& body) { return FakeResponse::json(loose::dump_compact(body)); }

// `text` without its "signature=..." pair.
std::string without_signature(std::string_view text) {
  // The remaining pairs keep their order and their encoding, because the signature is computed
  // over the text as it was sent. For example "symbol=BTCUSDT&timestamp=5&signature=ab" becomes
  // "symbol=BTCUSDT&timestamp=5". Decoding or sorting the pairs here would make correctly signed
  // requests fail.
  std::string result;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.starts_with("signature=")) {
      if (!result.empty()) result += '&';
      result += piece;
    }
    start = end + 1;
  }
  return result;
}

// The space keeps symbol and interval apart in one map key, as in "BTCUSDT 1m". The writer
// set_klines and the klines route both build their key here, so they cannot drift apart.
std::string interval_key(const std::string& symbol, const std::string& interval) { return symbol + " " + interval; }

// Returns 0 for an interval it does not know. set_all_klines divides by this value, so an interval
// added to its list must be added here as well.
std::int64_t interval_seconds(std::string_view interval) {
  if (interval == "1m") return 60;
  if (interval == "5m") return 300;
  if (interval == "15m") return 900;
  if (interval == "1h") return 3600;
  if (interval == "4h") return 14400;
  if (interval == "1d") return 86400;
  return 0;
}

std::string text_of(const Decimal& value) { return decimal::format(value); }

// The parameters each order endpoint reads; anything else is refused with -1104.
const std::set<std::string>& order_parameters(bool algo) {
  // The two endpoints name the same idea differently: the regular one takes newClientOrderId and
  // stopPrice, the conditional one clientAlgoId and triggerPrice. A parameter meant for the other
  // endpoint therefore fails the count in check_new_order. The signing fields are listed too,
  // because that count covers every pair of the request.
  static const std::set<std::string> regular = {
      "symbol",       "side",          "positionSide",   "type",         "timeInForce",  "quantity",
      "reduceOnly",   "price",         "newClientOrderId", "stopPrice",  "closePosition", "activationPrice",
      "callbackRate", "workingType",   "priceProtect",   "newOrderRespType", "priceMatch",
      "selfTradePreventionMode", "goodTillDate", "recvWindow", "timestamp", "signature"};
  static const std::set<std::string> conditional = {
      "algoType",     "symbol",        "side",           "positionSide", "type",         "timeInForce",
      "quantity",     "price",         "triggerPrice",   "workingType",  "priceMatch",   "closePosition",
      "priceProtect", "reduceOnly",    "activatePrice",  "callbackRate", "clientAlgoId",
      "selfTradePreventionMode", "goodTillDate", "recvWindow", "timestamp", "signature"};
  return algo ? conditional : regular;
}

// The venue's client id rule: 1 to 36 of [.A-Z:/a-z0-9_-].
bool valid_client_id(std::string_view id) {
  // Length is checked first, so an empty id is refused although all_of would accept an empty
  // range. The character ranges are spelled out to stay independent of the locale.
  if (id.empty() || id.size() > 36) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '/' || c == '_' || c == '-';
  });
}

bool on_step(const Decimal& value, const Decimal& step) {
  // A step of zero or less switches the check off. That is what a symbol row without the filter
  // yields, since check_new_order reads missing filter values as 0.
  return step <= 0 || decimal::floor_to_step(value, step) == value;
}

// Decimal places written in `text` ("0.0010" has 4).
int places_of(std::string_view text) {
  const std::size_t dot = text.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// A row's field as text; rows a test added may leave fields out.
std::string field(const Json& row, const char* key, std::string fallback = {}) {
  // A missing field and an explicit null both give the fallback. Rows built by place_order are
  // complete, but those from add_order and add_algo_order hold whatever the test supplied.
  const Json& value = loose::member(row, key);
  return value.is_null() ? fallback : loose::text(value);
}
// Compares text in lower case, so rows a test wrote with the string "TRUE" count as set. A missing
// field reads as false.
bool flag(const Json& row, const char* key) { return loose::lower(field(row, key)) == "true"; }

// TRAILING_STOP_MARKET belongs to neither this family nor the take-profit one. Callers that
// compare both results thus treat trailing orders as a third kind.
bool stop_family(std::string_view type) { return type == "STOP_MARKET" || type == "STOP"; }
bool take_profit_family(std::string_view type) { return type == "TAKE_PROFIT_MARKET" || type == "TAKE_PROFIT"; }

// "path" or "path?key=value": the latter only for requests that carry that parameter value.
bool fault_matches(const std::string& fault, const FakeVenueRequest& call) {
  // Without a '?' the position is npos and substr(0, npos) is the whole string, so a plain path
  // must match exactly. With "/fapi/v1/order?side=SELL" the path is compared first and then the
  // parameter, which may have come from the query or the body. A request without that parameter
  // does not match.
  const std::size_t mark = fault.find('?');
  if (fault.substr(0, mark) != call.request.path) return false;
  if (mark == std::string::npos) return true;
  const std::string pair = fault.substr(mark + 1);
  const std::size_t equals = pair.find('=');
  return call.param(pair.substr(0, equals)) == pair.substr(equals + 1);
}

}  // namespace

std::optional<std::string> FakeVenueRequest::param(std::string_view name) const {
  // The first pair of that name wins. handle() puts the query's pairs before the body's, so a name
  // sent in both is read from the query.
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Json binance_symbol_row(std::string symbol, std::string contract_type, std::string status, std::string tick_size,
                        std::string step_size) {
  Json row = Json::object();
  row["symbol"] = symbol;
  // Cuts a delivery contract's suffix: "BTCUSDT_260327" gives the pair "BTCUSDT". Without an
  // underscore find returns npos and the whole symbol stays.
  row["pair"] = symbol.substr(0, symbol.find('_'));
  row["contractType"] = contract_type;
  row["status"] = status;
  // Takes the first three characters, which fits the rows built here (BTC, ETH, XAU, OLD). A
  // symbol with a longer base asset needs its row corrected by the test.
  row["baseAsset"] = symbol.substr(0, 3);
  row["quoteAsset"] = "USDT";
  row["marginAsset"] = "USDT";
  row["pricePrecision"] = 2;
  row["quantityPrecision"] = 3;
  Json filters = Json::array();
  filters.push_back({{"filterType", "PRICE_FILTER"}, {"minPrice", "0.10"}, {"maxPrice", "1000000"}, {"tickSize", tick_size}});
  // The smallest quantity equals the step. Market orders have their own filter with a lower
  // ceiling: 150 contracts pass this one (at most 1000) but not the market one (at most 120), so
  // check_new_order has to choose the filter by order type.
  filters.push_back({{"filterType", "LOT_SIZE"}, {"stepSize", step_size}, {"minQty", step_size}, {"maxQty", "1000"}});
  filters.push_back({{"filterType", "MARKET_LOT_SIZE"}, {"stepSize", step_size}, {"minQty", step_size}, {"maxQty", "120"}});
  // The venue asks at least 100 USDT of a BTCUSDT perpetual order; 5 of the other rows here.
  filters.push_back({{"filterType", "MIN_NOTIONAL"}, {"notional", symbol == "BTCUSDT" ? "100" : "5"}});
  row["filters"] = filters;
  return row;
}

FakeBinanceFutures::FakeBinanceFutures(int ports) {
  // The default account. Requests signed with another key are refused with -2015 until add_account
  // registers it.
  secrets_[std::string(kApiKey)] = std::string(kSecret);
  symbols_.push_back(binance_symbol_row("BTCUSDT"));
  symbols_.push_back(binance_symbol_row("ETHUSDT", "PERPETUAL", "TRADING", "0.01"));
  symbols_.push_back(binance_symbol_row("XAUUSDT", "TRADIFI_PERPETUAL", "TRADING", "0.01"));
  // This quarterly row and the SETTLING one below are there for clients that must filter symbols
  // by contract type and status. Neither gets a book or a mark, so their price endpoints answer
  // "0".
  symbols_.push_back(binance_symbol_row("BTCUSDT_260327", "CURRENT_QUARTER"));
  symbols_.push_back(binance_symbol_row("OLDUSDT", "PERPETUAL", "SETTLING"));
  books_["BTCUSDT"] = {"50000.00", "50000.10"};
  books_["ETHUSDT"] = {"3000.00", "3000.01"};
  books_["XAUUSDT"] = {"2000.00", "2000.10"};
  marks_["BTCUSDT"] = "50000.05";
  marks_["ETHUSDT"] = "3000.00";
  marks_["XAUUSDT"] = "2000.05";
  set_wallet("USDT", "1000", "0", "1000");
  // At least one server is created even for zero or a negative number. All of them answer from the
  // same state; the index captured by value tells handle() which port was used, so a fault can hit
  // one port alone. The handler also holds `this`, so the fake must stay at its address while the
  // servers run.
  for (int i = 0; i < std::max(ports, 1); ++i) {
    auto server = std::make_unique<FakeHttpServer>();
    server->set_fallback([this, i](const RecordedRequest& request) { return handle(i, request); });
    servers_.push_back(std::move(server));
  }
}

FakeBinanceFutures::~FakeBinanceFutures() {
  // The handlers use the books and the mutex of this object, so the servers are stopped here,
  // before any member is destroyed.
  for (auto& server : servers_) server->stop();
}

std::vector<std::string> FakeBinanceFutures::base_urls() const {
  std::vector<std::string> urls;
  for (const auto& server : servers_) urls.push_back(server->base_url());
  return urls;
}

// at() throws std::out_of_range for an index without a server instead of reading past the list.
std::string FakeBinanceFutures::base_url(int port_index) const { return servers_.at(port_index)->base_url(); }
FakeHttpServer& FakeBinanceFutures::server(int port_index) { return *servers_.at(port_index); }

void FakeBinanceFutures::set_compression(bool allowed) {
  for (auto& server : servers_) server->set_compression(allowed);
}

BinanceFuturesOptions FakeBinanceFutures::client_options(const Clock* clock, RateLimitTable* limits) const {
  BinanceFuturesOptions options;
  options.base_urls = base_urls();
  // The clock and the rate limit table are passed on as plain pointers, so the caller keeps both
  // alive as long as the client uses them.
  options.clock = clock;
  options.rate_limits = limits;
  // The client's waits return at once, so retries and pauses cost a test no real time. They do not
  // move the clock either.
  options.sleeper = [](double) {};
  return options;
}

void FakeBinanceFutures::add_account(std::string api_key, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_[std::move(api_key)] = std::move(secret);
}

void FakeBinanceFutures::set_server_time_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  // This time judges request timestamps in check_signed and stamps orders, trades and answers. A
  // test that moves the client's clock has to move this one along, or signed requests fail with
  // -1021.
  server_time_ms_ = ms;
}

std::int64_t FakeBinanceFutures::server_time_ms() const {
  std::lock_guard lock(mutex_);
  return server_time_ms_;
}

void FakeBinanceFutures::set_symbols(Json rows) {
  std::lock_guard lock(mutex_);
  symbols_ = std::move(rows);
}

void FakeBinanceFutures::set_klines(const std::string& symbol, const std::string& interval, Json rows) {
  std::lock_guard lock(mutex_);
  klines_[interval_key(symbol, interval)] = std::move(rows);
}

void FakeBinanceFutures::set_all_klines(const std::string& symbol, std::int64_t now_seconds, int count) {
  // Takes no lock itself, because set_klines locks mutex_ for each interval; holding it here as
  // well would block.
  for (const char* interval : {"1m", "5m", "15m", "1h", "4h", "1d"}) {
    std::int64_t step = interval_seconds(interval);
    // Integer division rounds down to the start of the interval that contains now_seconds. With
    // 1700000000 and "1h" this is 1700000000 / 3600 * 3600 = 1699999200.
    set_klines(symbol, interval, binance_klines(step, now_seconds / step * step, count));
  }
}

void FakeBinanceFutures::set_book(const std::string& symbol, std::string bid, std::string ask) {
  std::lock_guard lock(mutex_);
  // The bid comes first and the ask second. Market fills and the post-only check read them by that
  // position, so swapping them would turn every fill price around.
  books_[symbol] = {std::move(bid), std::move(ask)};
}

void FakeBinanceFutures::set_mark_price(const std::string& symbol, std::string price) {
  std::lock_guard lock(mutex_);
  // The mark feeds unrealized profit, the notional of market orders and the check for immediate
  // triggers. Setting it triggers no conditional order, and the book keeps its prices.
  marks_[symbol] = std::move(price);
}

void FakeBinanceFutures::set_wallet(std::string asset, std::string balance, std::string unrealized,
                                    std::string available) {
  std::lock_guard lock(mutex_);
  Json row = Json::object();
  row["accountAlias"] = "FakeAlias";
  row["asset"] = asset;
  row["balance"] = balance;
  row["crossWalletBalance"] = balance;
  row["crossUnPnl"] = unrealized;
  // An empty `available` means that the whole balance is free. The stored row has the shape of the
  // balance endpoint, and both account endpoints derive their assets from it.
  row["availableBalance"] = available.empty() ? balance : available;
  row["maxWithdrawAmount"] = row["availableBalance"];
  row["marginAvailable"] = true;
  row["updateTime"] = 1700000000000;
  wallet_[asset] = row;
}

void FakeBinanceFutures::set_can_trade(bool can_trade) {
  std::lock_guard lock(mutex_);
  can_trade_ = can_trade;
}

void FakeBinanceFutures::set_dual_side(bool dual) {
  std::lock_guard lock(mutex_);
  dual_side_ = dual;
}

void FakeBinanceFutures::set_position(const std::string& symbol, std::string amount, std::string entry_price) {
  std::lock_guard lock(mutex_);
  // The net position of one-way mode, signed: "-0.5" is a short of 0.5. It is replaced without a
  // trade being recorded, and the hedge-mode sides in side_positions_ are untouched.
  positions_[symbol] = {decimal::parse(amount), decimal::parse(entry_price)};
}

std::string FakeBinanceFutures::position_amount(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  auto found = positions_.find(symbol);
  // A symbol that was never traded or set reads as flat rather than as an error.
  return text_of(found == positions_.end() ? Decimal(0) : found->second.amount);
}

std::int64_t FakeBinanceFutures::add_user_order(const std::string& symbol, std::string side, std::string price,
                                                std::string quantity, std::string client_id) {
  std::lock_guard lock(mutex_);
  // One counter numbers orders, conditional orders and trades, so an id is not shared between the
  // books.
  std::int64_t id = next_id_++;
  // The row goes straight into the book without check_new_order, so a test can rest an order that
  // the endpoint would refuse, for instance one below the minimum notional.
  orders_.push_back({{"orderId", id},       {"symbol", symbol},     {"status", "NEW"},
                     {"clientOrderId", client_id}, {"price", price}, {"avgPrice", "0"},
                     {"origQty", quantity}, {"executedQty", "0"},  {"type", "LIMIT"},
                     {"side", side},        {"positionSide", "BOTH"}, {"stopPrice", "0"},
                     {"reduceOnly", false}, {"closePosition", false}, {"timeInForce", "GTC"},
                     {"time", server_time_ms_}});
  return id;
}

Json FakeBinanceFutures::open_orders(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  // Builds a copy under the lock, so the caller can inspect it while the servers go on changing
  // the book. An empty symbol selects all rows.
  Json rows = Json::array();
  for (const Json& row : orders_) {
    if (symbol.empty() || row["symbol"] == symbol) rows.push_back(row);
  }
  return rows;
}

Json FakeBinanceFutures::algo_orders(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  Json rows = Json::array();
  for (const Json& row : algo_orders_) {
    if (symbol.empty() || row["symbol"] == symbol) rows.push_back(row);
  }
  return rows;
}

Json FakeBinanceFutures::trades() const {
  std::lock_guard lock(mutex_);
  return trades_;
}

void FakeBinanceFutures::add_fault(std::string path, FakeResponse response, std::optional<int> port_index, int times) {
  std::lock_guard lock(mutex_);
  // The values follow the fields path, port, remaining uses, response, act, method and skip. An
  // empty method matches any method, no port matches every port, and `times` of 0 keeps the fault
  // in place until clear_faults().
  faults_.push_back({std::move(path), port_index, times, std::move(response), false, {}, 0});
}

void FakeBinanceFutures::add_fault_after_acting(std::string path, FakeResponse response, int times) {
  std::lock_guard lock(mutex_);
  // Here `act` is true: the request is carried out first and the scripted response replaces the
  // real answer. An order can thus exist at the venue although the client was told of an error,
  // which is the case a client has to settle by looking the order up.
  faults_.push_back({std::move(path), std::nullopt, times, std::move(response), true, {}, 0});
}

void FakeBinanceFutures::add_fault_at(std::string method, std::string path, int skip, FakeResponse response, bool after_acting) {
  std::lock_guard lock(mutex_);
  // One use, after `skip` matching requests have passed. With skip 2 on POST of the order path,
  // the first two orders are handled as usual and the third gets the response.
  faults_.push_back({std::move(path), std::nullopt, 1, std::move(response), after_acting, std::move(method), skip});
}

void FakeBinanceFutures::add_lost_answer(std::string path, FakeResponse response, int times) {
  add_fault_after_acting(std::move(path), std::move(response), times);
}

void FakeBinanceFutures::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FakeVenueRequest> FakeBinanceFutures::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeVenueRequest> FakeBinanceFutures::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeVenueRequest> matching;
  for (const FakeVenueRequest& call : requests_) {
    // The path is compared without its query and must match in full, so "/fapi/v1/order" does not
    // pick up "/fapi/v1/openOrders".
    if (call.request.method == method && call.request.path == path) matching.push_back(call);
  }
  return matching;
}

void FakeBinanceFutures::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

FakeResponse FakeBinanceFutures::handle(int port_index, const RecordedRequest& request) {
  FakeVenueRequest call;
  call.port_index = port_index;
  call.request = request;
  call.params = request.query;
  // POST parameters may travel in the query or in a form body. Merging both into one list lets the
  // handlers read them the same way; the raw request stays in `call` because the signature check
  // needs the unparsed text.
  for (auto& pair : parse_query(request.body)) call.params.push_back(std::move(pair));

  FakeResponse response;
  std::function<void(const FakeVenueRequest&)> hook;
  std::function<void(const FakeVenueRequest&)> before;
  {
    // The hook is copied under the lock and called after it is released. A hook may therefore use
    // the fake's own methods, such as set_position or fill_order, which take mutex_ themselves.
    std::lock_guard lock(mutex_);
    before = before_request_;
  }
  if (before) before(call);
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before it is acted on, so refused and faulted ones are listed too.
    // The index leads back to the entry once the outcome is known.
    const std::size_t index = requests_.size();
    requests_.push_back(call);
    hook = on_request_;
    bool faulted = false;
    // Faults are tried in the order they were added, and the first that applies answers. One that
    // is still skipping counts this request and lets later faults have a look at it, so two faults
    // on the same path can both advance on one request.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!fault_matches(it->path, call) || (it->port && *it->port != port_index)) continue;
      if (!it->method.empty() && it->method != call.request.method) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      response = it->response;
      const bool act = it->act;
      // The response and the act flag were copied above because erase invalidates the iterator. A
      // count that starts at 0 fails the first test and is not decremented, so such a fault is not
      // used up.
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      // The answer of route() is dropped on purpose; what matters is its effect on the books.
      if (act) route(call);
      faulted = true;
      break;
    }
    if (!faulted) response = route(call);
    // Taken after the request has acted and still under the same lock, so the list shows the state
    // this very request left behind. Tests can find the moment at which a position stood without a
    // stop.
    requests_[index].unprotected = unprotected_positions();
  }
  // Runs without the lock and before the response goes out, so changes a hook makes here are in
  // place when the client reads the answer.
  if (hook) hook(call);
  return response;
}

std::optional<FakeResponse> FakeBinanceFutures::check_signed(const FakeVenueRequest& call) const {
  std::optional<std::string> key = call.request.header("X-MBX-APIKEY");
  auto secret = key ? secrets_.find(*key) : secrets_.end();
  // An absent header and an unknown key share this refusal; both end up at secrets_.end().
  if (secret == secrets_.end()) return venue_error(401, -2015, "Invalid API-key, IP, or permissions for action.");

  std::optional<std::string> timestamp = call.param("timestamp");
  // The timestamp arrives as text, so it is converted leniently, and a value that is not an
  // integer is treated like a missing one.
  std::optional<std::int64_t> stamp = timestamp ? loose::integer(Json(*timestamp), false) : std::nullopt;
  if (!stamp) {
    return venue_error(400, -1102, "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.");
  }
  std::optional<std::string> signature = call.param("signature");
  if (!signature) {
    return venue_error(400, -1102, "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
  }
  std::string_view target = call.request.target;
  std::size_t question = target.find('?');
  std::string query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  // Query and body are joined without a separator, which is the venue's rule for parameters split
  // over both. With query "symbol=BTCUSDT" and body "side=BUY" the signed text is
  // "symbol=BTCUSDTside=BUY"; an added '&' would break the match.
  std::string total = without_signature(query) + without_signature(call.request.body);
  if (hmac_sha256_hex(secret->second, total) != *signature) {
    return venue_error(400, -1022, "Signature for this request is not valid.");
  }
  std::int64_t window = loose::integer(Json(call.param("recvWindow").value_or("5000")), false).value_or(5000);
  // With the server at 10000 ms, a stamp of 10999 passes and 11000 is refused. Looking back, the
  // default window of 5000 accepts a stamp of 5000 and refuses 4999. A recvWindow that is no
  // integer counts as 5000.
  if (*stamp >= server_time_ms_ + 1000) {
    return venue_error(400, -1021, "Timestamp for this request was 1000ms ahead of the server's time.");
  }
  if (server_time_ms_ - *stamp > window) {
    return venue_error(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  }
  return std::nullopt;
}

bool FakeBinanceFutures::known_symbol(const std::string& symbol) const {
  return std::any_of(symbols_.begin(), symbols_.end(), [&](const Json& row) { return row.value("symbol", "") == symbol; });
}

Json FakeBinanceFutures::position_row(const std::string& symbol) const {
  auto found = positions_.find(symbol);
  // A symbol without an entry gives a zero row, as the venue reports a flat position, not an empty
  // answer.
  Position position = found == positions_.end() ? Position{} : found->second;
  return position_json(symbol, position.amount, position.entry, "BOTH");
}

void FakeBinanceFutures::fill(const std::string& symbol, const std::string& side, const Decimal& quantity,
                              const Decimal& price, std::int64_t order_id) {
  Position& position = positions_[symbol];
  Decimal signed_quantity = side == "BUY" ? quantity : Decimal(-quantity);
  Decimal realized = 0;
  // One-way netting: the signed quantity moves a single net amount. A fill that opens or adds
  // averages the entry: long 1 at 100 plus a buy of 1 at 110 gives (100 * 1 + 110 * 1) / 2 = 105.
  Decimal next = position.amount + signed_quantity;
  if (position.amount.is_zero() || (position.amount > 0) == (signed_quantity > 0)) {
    position.entry = (position.entry * abs(position.amount) + price * quantity) / abs(next);
  } else {
    // Profit is realized on the part that closes. Long 2 at 100 and a sell of 3 at 110 closes 2
    // for (110 - 100) * 2 = 20, and the remaining 1 becomes a short whose entry is 110. A partial
    // close keeps the old entry.
    Decimal closed = std::min(Decimal(abs(position.amount)), quantity);
    realized = (price - position.entry) * closed * (position.amount > 0 ? 1 : -1);
    if (!next.is_zero() && (next > 0) != (position.amount > 0)) position.entry = price;
  }
  position.amount = next;
  // A flat position drops its entry price, so neither the next average nor a reported row carries
  // a stale one.
  if (next.is_zero()) position.entry = 0;
  record_trade(symbol, side, quantity, price, order_id, realized, "BOTH");
}

const Json* FakeBinanceFutures::symbol_row(const std::string& symbol) const {
  // The pointer leads into symbols_ and is valid while mutex_ is held and the list is not replaced
  // by set_symbols.
  for (const Json& row : symbols_) {
    if (row.value("symbol", "") == symbol) return &row;
  }
  return nullptr;
}

std::optional<FakeResponse> FakeBinanceFutures::check_new_order(const FakeVenueRequest& call, bool algo) const {
  const std::set<std::string>& allowed = order_parameters(algo);
  // Counts the pairs whose name the endpoint knows. Eight sent pairs with one unknown name give
  // "read '7' ... was sent '8'". The checks that follow run in a fixed order, so a request with
  // several mistakes reports the first; moving a check changes the code that tests see.
  std::size_t read = 0;
  for (const auto& [key, value] : call.params) read += allowed.count(key);
  if (read != call.params.size()) {
    return venue_error(400, -1104, "Not all sent parameters were read; read '" + std::to_string(read) +
                                       "' parameter(s) but was sent '" + std::to_string(call.params.size()) + "'.");
  }
  const std::string symbol = call.param("symbol").value_or("");
  const Json* row = symbol_row(symbol);
  if (!row) return venue_error(400, -1121, "Invalid symbol.");
  const std::string side = call.param("side").value_or("");
  if (side != "BUY" && side != "SELL") return venue_error(400, -1117, "Invalid side.");
  const std::string type = call.param("type").value_or("");
  const bool conditional_type = stop_family(type) || take_profit_family(type) || type == "TRAILING_STOP_MARKET";
  // Stops, take-profits and trailing orders belong to the algo endpoint. This precedes the general
  // type check so that a client using the wrong endpoint gets the telling code -4120 and not
  // -1116.
  if (!algo && conditional_type) {
    return venue_error(400, -4120, "Order type not supported for this endpoint. Please use the Algo Order API endpoints instead.");
  }
  if (!algo && type != "LIMIT" && type != "MARKET") return venue_error(400, -1116, "Invalid orderType.");
  if (algo && call.param("algoType").value_or("") != "CONDITIONAL") return venue_error(400, -1116, "Invalid algoType.");
  if (algo && !conditional_type) return venue_error(400, -1116, "Invalid orderType.");
  // Hedge mode needs LONG or SHORT, and a missing positionSide counts as BOTH. check_position_side
  // covers the reverse case and the values that are not allowed at all.
  if (call.param("positionSide").value_or("BOTH") == "BOTH" && dual_side_) {
    return venue_error(400, -4061, "Order's position side does not match user's setting.");
  }
  if (auto refused = check_position_side(call)) return *refused;

  const char* client_key = algo ? "clientAlgoId" : "newClientOrderId";
  if (std::optional<std::string> client = call.param(client_key)) {
    if (!valid_client_id(*client)) return venue_error(400, -4015, "Client order id is not valid.");
    // Duplicates are looked for among the open orders of the same book. Once an order is filled or
    // cancelled its client id can be used again, which is why finished() searches from the newest
    // entry.
    const Json& book = algo ? algo_orders_ : orders_;
    const char* client_field = algo ? "clientAlgoId" : "clientOrderId";
    if (std::any_of(book.begin(), book.end(), [&](const Json& open) { return field(open, client_field) == *client; })) {
      return venue_error(400, -4116, "ClientOrderId is duplicated.");
    }
  }

  const bool close_position = call.param("closePosition").value_or("false") == "true";
  const bool reduce_only = call.param("reduceOnly").value_or("false") == "true";
  if (type == "MARKET" && call.param("price")) return venue_error(400, -1106, "Parameter 'price' sent when not required.");
  if (type == "MARKET" && call.param("timeInForce")) {
    return venue_error(400, -1106, "Parameter 'timeInForce' sent when not required.");
  }
  // A close-position order takes its size from the position when it triggers, so a quantity is
  // refused, and so is reduceOnly even when its value is "false".
  if (close_position && call.param("quantity")) {
    return venue_error(400, -1106, "Parameter 'quantity' sent when not required.");
  }
  if (close_position && call.param("reduceOnly")) {
    return venue_error(400, -1106, "Parameter 'reduceOnly' sent when not required.");
  }
  if (type == "LIMIT" && !call.param("timeInForce")) {
    return venue_error(400, -1102, "Mandatory parameter 'timeInForce' was not sent, was empty/null, or malformed.");
  }
  std::optional<Decimal> price = decimal::try_parse(call.param("price").value_or(""));
  if ((type == "LIMIT" || type == "STOP" || type == "TAKE_PROFIT") && !price) {
    return venue_error(400, -1102, "Mandatory parameter 'price' was not sent, was empty/null, or malformed.");
  }
  std::optional<Decimal> trigger = decimal::try_parse(call.param("triggerPrice").value_or(""));
  if (algo && !trigger) {
    return venue_error(400, -1102, "Mandatory parameter 'triggerPrice' was not sent, was empty/null, or malformed.");
  }
  std::optional<Decimal> quantity = decimal::try_parse(call.param("quantity").value_or(""));
  if (!close_position && (!quantity || *quantity <= 0)) {
    return venue_error(400, -1102, "Mandatory parameter 'quantity' was not sent, was empty/null, or malformed.");
  }

  const Json& filters = (*row)["filters"];
  // A missing filter comes back as an empty object, and filter_decimal turns its absent values
  // into 0. With 0 the tick, step, maximum, minimum and notional checks all pass, so a test can
  // drop a filter from a symbol row to lift that limit.
  auto filter = [&](std::string_view name) -> Json {
    for (const Json& each : filters) {
      if (each.value("filterType", "") == name) return each;
    }
    return Json::object();
  };
  auto filter_decimal = [](const Json& each, const char* key) {
    return decimal::try_parse(loose::text(loose::member(each, key))).value_or(Decimal(0));
  };
  const Decimal tick = filter_decimal(filter("PRICE_FILTER"), "tickSize");
  // Limit and trigger prices obey the same tick. With a tick of 0.10, a price of 50000.05 is
  // refused and 50000.10 passes.
  for (const std::optional<Decimal>* each : {&price, &trigger}) {
    if (*each && !on_step(**each, tick)) return venue_error(400, -4014, "Price not increased by tick size.");
  }
  if (quantity) {
    // The suffix test sends STOP_MARKET and TAKE_PROFIT_MARKET to the market lot filter too, since
    // they execute as market orders once triggered. Their quantity is thus held to the lower
    // maximum.
    const bool at_market = type == "MARKET" || type.ends_with("_MARKET");
    const Json lot = filter(at_market ? "MARKET_LOT_SIZE" : "LOT_SIZE");
    const int precision = static_cast<int>(loose::integer_or(loose::member(*row, "quantityPrecision"), 8));
    // Both the number of decimals and the step must fit. With quantityPrecision 3, a quantity of
    // 0.0015 has four decimals and is refused whatever the step is.
    if (places_of(decimal::format(*quantity)) > precision || !on_step(*quantity, filter_decimal(lot, "stepSize"))) {
      return venue_error(400, -1111, "Precision is over the maximum defined for this asset.");
    }
    const Decimal most = filter_decimal(lot, "maxQty");
    if (most > 0 && *quantity > most) return venue_error(400, -4005, "Quantity greater than max quantity.");
    if (*quantity < filter_decimal(lot, "minQty")) return venue_error(400, -4004, "Quantity less than min quantity.");
  }

  const auto mark = marks_.find(symbol);
  const std::optional<Decimal> mark_price =
      mark == marks_.end() ? std::nullopt : decimal::try_parse(mark->second);
  // Orders that can only shrink a position are exempt, otherwise a small remainder could not be
  // closed.
  if (quantity && !reduce_only && !close_position) {
    // The value is taken at the limit price, else the trigger, else the mark. For BTCUSDT at 50000
    // a quantity of 0.001 is worth 50 and falls short of 100, while 0.002 is worth exactly 100 and
    // passes. A market order on a symbol without a mark is not checked.
    const std::optional<Decimal> at = price ? price : (trigger ? trigger : mark_price);
    const Json minimum = filter("MIN_NOTIONAL");
    const Decimal least = filter_decimal(minimum, "notional");
    if (at && least > 0 && *at * *quantity < least) {
      return venue_error(400, -4164, "Order's notional must be no smaller than " + loose::text(minimum["notional"]) +
                                         " (unless you choose reduce only).");
    }
  }
  if (type == "LIMIT" && call.param("timeInForce").value_or("") == "GTX" && price) {
    const auto book = books_.find(symbol);
    if (book != books_.end()) {
      // GTX is post-only, and touching the other side already counts as crossing. With a book of
      // 50000.00 / 50000.10 a buy at 50000.10 is refused and one at 50000.00 rests.
      const bool crosses = side == "BUY" ? *price >= decimal::parse(book->second.second)
                                         : *price <= decimal::parse(book->second.first);
      if (crosses) {
        return venue_error(400, -5022, "Due to the order could not be executed as maker, the Post Only order will be "
                                       "rejected. The order will not be recorded in the order history");
      }
    }
  }
  if (algo && trigger && mark_price && type != "TRAILING_STOP_MARKET") {
    const bool buy = side == "BUY";
    // A stop lies beyond the mark in the losing direction and a take-profit in the winning one.
    // With the mark at 50000.05, a sell stop at 49000 is accepted and one at 51000 is refused; for
    // a sell take-profit it is the other way round. A trigger equal to the mark is refused for
    // both.
    const bool immediate = stop_family(type) ? (buy ? *trigger <= *mark_price : *trigger >= *mark_price)
                                             : (buy ? *trigger >= *mark_price : *trigger <= *mark_price);
    if (immediate) return venue_error(400, -2021, "Order would immediately trigger.");
  }
  if (algo && close_position) {
    const std::string position_side = call.param("positionSide").value_or("BOTH");
    for (const Json& open : algo_orders_) {
      const std::string open_type = field(open, "orderType", "STOP_MARKET");
      if (field(open, "symbol") != symbol || field(open, "side") != side ||
          field(open, "positionSide", "BOTH") != position_side || !flag(open, "closePosition")) {
        continue;
      }
      // One close-position order of each kind may stand per symbol, side and position side. A stop
      // and a take-profit can coexist, but a client that moves its stop has to cancel the old one
      // first or it meets -4130.
      if (stop_family(open_type) == stop_family(type) && take_profit_family(open_type) == take_profit_family(type)) {
        return venue_error(400, -4130,
                           "An open stop or take profit order with GTE and closePosition in the direction is existing.");
      }
    }
  }
  return std::nullopt;
}

// A market order fills in full at once and goes to finished_; any other accepted order just rests
// in orders_ with status NEW until fill_order, an amend or a cancel touches it. A GTC limit that
// crosses the book rests as well, since prices are matched for market orders alone.
FakeResponse FakeBinanceFutures::place_order(const FakeVenueRequest& call) {
  if (auto refused = check_new_order(call, false)) return *refused;
  const std::string symbol = call.param("symbol").value_or("");
  const std::string side = call.param("side").value_or("");
  const std::string type = call.param("type").value_or("");
  const std::optional<Decimal> quantity = decimal::try_parse(call.param("quantity").value_or(""));
  const bool reduce_only = call.param("reduceOnly").value_or("false") == "true";
  const std::string position_side = call.param("positionSide").value_or("BOTH");
  const std::int64_t id = next_id_++;
  Json order = {{"orderId", id},
                {"symbol", symbol},
                {"status", "NEW"},
                {"clientOrderId", call.param("newClientOrderId").value_or("x-fake-" + std::to_string(id))},
                {"price", call.param("price").value_or("0")},
                {"avgPrice", "0.00"},
                {"origQty", text_of(*quantity)},
                {"executedQty", "0"},
                {"cumQuote", "0"},
                {"timeInForce", call.param("timeInForce").value_or("GTC")},
                {"type", type},
                {"reduceOnly", reduce_only},
                {"closePosition", false},
                {"side", side},
                {"positionSide", position_side},
                {"stopPrice", "0"},
                {"workingType", "CONTRACT_PRICE"},
                {"origType", type},
                {"updateTime", server_time_ms_}};
  if (type == "MARKET") {
    auto book = books_.find(symbol);
    if (book == books_.end()) return venue_error(400, -1121, "Invalid symbol.");
    // A buy pays the ask and a sell gets the bid, without regard to depth.
    Decimal price = decimal::parse(side == "BUY" ? book->second.second : book->second.first);
    Decimal amount = positions_[symbol].amount;
    // Reduce-only needs an opposite position at least as large as the order. Against a long of
    // 0.5, a sell of 0.6 is refused rather than cut down, and so is any buy.
    if (reduce_only && (amount.is_zero() || (amount > 0) == (side == "BUY") || *quantity > abs(amount))) {
      return venue_error(400, -2022, "ReduceOnly Order is rejected.");
    }
    if (dual_side_) {
      // In hedge mode reduceOnly has been refused before, so this is where a close larger than the
      // held side is caught. The order is then neither recorded nor filled.
      if (!hedge_fill(symbol, position_side, side, *quantity, price, id)) {
        return venue_error(400, -2022, "ReduceOnly Order is rejected.");
      }
    } else {
      fill(symbol, side, *quantity, price, id);
    }
    order["status"] = "FILLED";
    order["avgPrice"] = text_of(price);
    order["executedQty"] = text_of(*quantity);
    order["cumQuote"] = text_of(price * *quantity);
    // The order was never in the open book, so without this entry a later query by id or client id
    // would report that it does not exist.
    finished_.push_back(order);
    return ok(order);
  }
  orders_.push_back(order);
  return ok(order);
}

FakeResponse FakeBinanceFutures::place_algo_order(const FakeVenueRequest& call) {
  if (auto refused = check_new_order(call, true)) return *refused;
  const std::string symbol = call.param("symbol").value_or("");
  const std::int64_t id = next_id_++;
  Json order = {{"algoId", id},
                {"clientAlgoId", call.param("clientAlgoId").value_or("x-fake-algo-" + std::to_string(id))},
                {"algoType", "CONDITIONAL"},
                {"orderType", call.param("type").value_or("STOP_MARKET")},
                {"symbol", symbol},
                {"side", call.param("side").value_or("")},
                {"positionSide", call.param("positionSide").value_or("BOTH")},
                {"timeInForce", "GTC"},
                {"quantity", call.param("quantity").value_or("0")},
                {"algoStatus", "NEW"},
                {"triggerPrice", call.param("triggerPrice").value_or("0")},
                {"price", "0"},
                {"workingType", call.param("workingType").value_or("CONTRACT_PRICE")},
                {"reduceOnly", call.param("reduceOnly").value_or("false") == "true"},
                {"closePosition", call.param("closePosition").value_or("false") == "true"},
                {"createTime", server_time_ms_},
                {"updateTime", server_time_ms_}};
  algo_orders_.push_back(order);
  return ok(order);
}

// Expects mutex_ to be held, as handle() does. Public market data is answered first without a
// signature; an unknown path gets 404 before any signing error; the signature is checked once for
// the account and order endpoints after that.
FakeResponse FakeBinanceFutures::route(const FakeVenueRequest& call) {
  const std::string& method = call.request.method;
  const std::string& path = call.request.path;
  const std::string symbol = call.param("symbol").value_or("");
  auto needs_symbol = [&]() -> std::optional<FakeResponse> {
    if (!known_symbol(symbol)) return venue_error(400, -1121, "Invalid symbol.");
    return std::nullopt;
  };

  // Public data.
  if (method == "GET" && path == "/fapi/v1/time") return ok({{"serverTime", server_time_ms_}});
  if (method == "GET" && path == "/fapi/v1/exchangeInfo") {
    return ok({{"timezone", "UTC"}, {"serverTime", server_time_ms_}, {"symbols", symbols_}});
  }
  if (method == "GET" && path == "/fapi/v1/klines") {
    if (auto refused = needs_symbol()) return *refused;
    std::size_t limit = static_cast<std::size_t>(loose::integer_or(Json(call.param("limit").value_or("500")), 500));
    auto found = klines_.find(interval_key(symbol, call.param("interval").value_or("")));
    Json rows = found == klines_.end() ? Json::array() : found->second;
    // Keeps the newest rows by erasing from the front: 500 stored rows with a limit of 200 lose
    // the first 300. The order, oldest first, is unchanged.
    if (rows.size() > limit) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(limit));
    return ok(rows);
  }
  if (method == "GET" && path == "/fapi/v1/ticker/bookTicker") {
    if (auto refused = needs_symbol()) return *refused;
    auto book = books_.find(symbol);
    std::pair<std::string, std::string> prices = book == books_.end() ? std::pair<std::string, std::string>{"0", "0"} : book->second;
    return ok({{"symbol", symbol}, {"bidPrice", prices.first}, {"bidQty", "1.000"}, {"askPrice", prices.second},
               {"askQty", "1.000"}, {"time", server_time_ms_}});
  }
  if (method == "GET" && path == "/fapi/v1/premiumIndex") {
    if (auto refused = needs_symbol()) return *refused;
    return ok({{"symbol", symbol}, {"markPrice", marks_.count(symbol) ? marks_.at(symbol) : "0"},
               {"indexPrice", marks_.count(symbol) ? marks_.at(symbol) : "0"}, {"lastFundingRate", "0.00010000"},
               {"time", server_time_ms_}});
  }

  // An account or order endpoint added below must be listed here too, or it is answered with 404
  // before its branch is reached.
  static const std::vector<std::string> kSigned = {
      "/fapi/v2/account",    "/fapi/v3/account",      "/fapi/v1/positionSide/dual", "/fapi/v2/balance",
      "/fapi/v2/positionRisk", "/fapi/v1/openOrders", "/fapi/v1/openAlgoOrders",    "/fapi/v1/order",
      "/fapi/v1/algoOrder",  "/fapi/v1/allOpenOrders", "/fapi/v1/userTrades"};
  if (std::find(kSigned.begin(), kSigned.end(), path) == kSigned.end()) {
    return venue_error(404, -5000, "Path " + path + ", Method " + method + " is invalid");
  }
  if (auto refused = check_signed(call)) return *refused;

  if (method == "GET" && path == "/fapi/v2/account") {
    Json assets = Json::array();
    for (const auto& [asset, row] : wallet_) {
      assets.push_back({{"asset", asset}, {"walletBalance", row["balance"]}, {"unrealizedProfit", row["crossUnPnl"]},
                        {"availableBalance", row["availableBalance"]}});
    }
    return ok({{"feeTier", 0}, {"canTrade", can_trade_}, {"canDeposit", true}, {"canWithdraw", false},
               {"updateTime", 0}, {"assets", assets}, {"positions", Json::array()}});
  }
  if (method == "GET" && path == "/fapi/v3/account") {
    Json assets = Json::array();
    for (const auto& [asset, row] : wallet_) {
      Decimal wallet = decimal::parse(row["balance"].get<std::string>());
      // This version of the account reports a margin balance, wallet plus unrealized profit: a
      // balance of 1000 with "-25" unrealized gives 975.
      Decimal unrealized = decimal::parse(row["crossUnPnl"].get<std::string>());
      assets.push_back({{"asset", asset},
                        {"walletBalance", row["balance"]},
                        {"unrealizedProfit", row["crossUnPnl"]},
                        {"marginBalance", text_of(wallet + unrealized)},
                        {"availableBalance", row["availableBalance"]},
                        {"updateTime", server_time_ms_}});
    }
    return ok({{"totalWalletBalance", "0"}, {"assets", assets}, {"positions", Json::array()}});
  }
  if (method == "GET" && path == "/fapi/v1/positionSide/dual") return ok({{"dualSidePosition", dual_side_}});
  if (method == "GET" && path == "/fapi/v2/balance") {
    Json rows = Json::array();
    for (const auto& [asset, row] : wallet_) rows.push_back(row);
    return ok(rows);
  }
  if (method == "GET" && path == "/fapi/v2/positionRisk") {
    Json rows = Json::array();
    // Hedge mode yields two rows for a symbol, LONG and SHORT, and one-way mode a single BOTH row,
    // in each case even when flat. Clients recognise the mode's layout by positionSide.
    if (!symbol.empty() && dual_side_) {
      if (auto refused = needs_symbol()) return *refused;
      rows = hedge_rows(symbol);
    } else if (!symbol.empty()) {
      if (auto refused = needs_symbol()) return *refused;
      rows.push_back(position_row(symbol));
    } else {
      for (const auto& [name, position] : positions_) rows.push_back(position_row(name));
    }
    return ok(rows);
  }
  if (method == "GET" && (path == "/fapi/v1/openOrders" || path == "/fapi/v1/openAlgoOrders")) {
    if (!symbol.empty()) {
      if (auto refused = needs_symbol()) return *refused;
    }
    const Json& source = path == "/fapi/v1/openOrders" ? orders_ : algo_orders_;
    Json rows = Json::array();
    for (const Json& row : source) {
      if (symbol.empty() || row["symbol"] == symbol) rows.push_back(row);
    }
    return ok(rows);
  }
  if (path == "/fapi/v1/order" || path == "/fapi/v1/algoOrder") {
    // Placing is settled first because the lookup below serves GET and DELETE, where the order
    // must already exist. A PUT passes through this block unanswered and reaches amend_order near
    // the end.
    if (method == "POST") return path == "/fapi/v1/order" ? place_order(call) : place_algo_order(call);
    const bool algo = path == "/fapi/v1/algoOrder";
    Json& book = algo ? algo_orders_ : orders_;
    const char* id_field = algo ? "algoId" : "orderId";
    const char* client_field = algo ? "clientAlgoId" : "clientOrderId";
    std::optional<std::string> id = call.param(id_field);
    std::optional<std::string> client = call.param(algo ? "clientAlgoId" : "origClientOrderId");
    if (!algo) {
      if (auto refused = needs_symbol()) return *refused;
    }
    auto found = std::find_if(book.begin(), book.end(), [&](const Json& row) {
      // Either identifier is enough. On the regular endpoint the request calls the client id
      // origClientOrderId while the stored row calls it clientOrderId, hence the separate names.
      return (id && loose::text(row[id_field]) == *id) || (client && loose::text(row[client_field]) == *client);
    });
    if (method == "GET") {
      // The open book comes first, so when a client id has been reused the live order hides the
      // finished one.
      if (found != book.end()) return ok(*found);
      if (const Json* done = finished(algo, id, client)) return ok(*done);
      return venue_error(400, -2013, "Order does not exist.");
    }
    if (method == "DELETE") {
      if (found == book.end()) return venue_error(400, -2011, "Unknown order sent.");
      // Copied before erase, which invalidates the iterator.
      Json row = *found;
      book.erase(found);
      Json done = row;
      done[algo ? "algoStatus" : "status"] = "CANCELED";
      // Both kinds of order share finished_, and this mark tells finished() which endpoint may
      // report the row. Rows without it count as regular orders.
      done["_algo"] = algo;
      finished_.push_back(done);
      if (algo) {
        // Cancelling a conditional order returns a short acknowledgement, with the code as text,
        // whereas a regular cancel returns the whole order with its new status.
        return ok({{"algoId", row["algoId"]}, {"clientAlgoId", row["clientAlgoId"]}, {"code", "200"}, {"msg", "success"}});
      }
      row["status"] = "CANCELED";
      return ok(row);
    }
  }
  if (method == "DELETE" && path == "/fapi/v1/allOpenOrders") {
    if (auto refused = needs_symbol()) return *refused;
    // Affects the regular book alone. Conditional orders stay open, so a stop placed through the
    // algo endpoint survives this call.
    Json kept = Json::array();
    for (const Json& row : orders_) {
      if (row["symbol"] != symbol) kept.push_back(row);
    }
    orders_ = kept;
    return ok({{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
  }
  if (method == "GET" && path == "/fapi/v1/userTrades") {
    if (auto refused = needs_symbol()) return *refused;
    std::int64_t start = loose::integer_or(Json(call.param("startTime").value_or("0")), 0);
    std::size_t limit = static_cast<std::size_t>(loose::integer_or(Json(call.param("limit").value_or("500")), 500));
    Json rows = Json::array();
    for (const Json& row : trades_) {
      // Rows are taken in the order they were recorded, starting at startTime, until the limit is
      // reached. A limit smaller than the matches therefore gives the earliest ones, and a client
      // moves startTime on to see the rest.
      if (row["symbol"] == symbol && row["time"].get<std::int64_t>() >= start && rows.size() < limit) rows.push_back(row);
    }
    return ok(rows);
  }
  if (method == "PUT" && path == "/fapi/v1/order") return amend_order(call);
  return venue_error(404, -5000, "Path " + path + ", Method " + method + " is invalid");
}

const Json* FakeBinanceFutures::finished(bool algo, const std::optional<std::string>& id,
                                         const std::optional<std::string>& client) const {
  const char* id_field = algo ? "algoId" : "orderId";
  const char* client_field = algo ? "clientAlgoId" : "clientOrderId";
  // Searches from the newest entry, so a reused client id finds its latest order. The pointer
  // leads into finished_ and is valid until that list changes, so the caller uses it while still
  // holding the lock.
  for (auto it = finished_.rbegin(); it != finished_.rend(); ++it) {
    if (loose::truthy(it->value("_algo", Json(false))) != algo) continue;
    if ((id && loose::text((*it)[id_field]) == *id) || (client && loose::text((*it)[client_field]) == *client)) {
      return &*it;
    }
  }
  return nullptr;
}

FakeResponse FakeBinanceFutures::amend_order(const FakeVenueRequest& call) {
  const std::optional<std::string> id = call.param("orderId");
  const std::optional<std::string> client = call.param("origClientOrderId");
  for (Json& row : orders_) {
    if (row["symbol"] != call.param("symbol").value_or("")) continue;
    if (!((id && loose::text(row["orderId"]) == *id) || (client && loose::text(row["clientOrderId"]) == *client))) continue;
    // An amend names the side again but cannot change it. Quantity and price must both be sent,
    // even if one stays the same.
    if (call.param("side").value_or("") != loose::text(row["side"])) return venue_error(400, -1117, "Invalid side.");
    std::optional<Decimal> quantity = decimal::try_parse(call.param("quantity").value_or(""));
    std::optional<Decimal> price = decimal::try_parse(call.param("price").value_or(""));
    if (!quantity || !price) return venue_error(400, -1102, "Mandatory parameter was not sent, was empty/null, or malformed.");
    // The new quantity is the order's total, not what is left. With 0.3 executed, an amend to 0.3
    // is refused and one to 0.4 leaves 0.1 to fill. The order keeps its id and place in the book.
    if (*quantity <= decimal::parse(loose::text(row["executedQty"]))) {
      return venue_error(400, -4003, "Quantity less than or equal to zero.");
    }
    row["origQty"] = text_of(*quantity);
    row["price"] = text_of(*price);
    row["updateTime"] = server_time_ms_;
    return ok(row);
  }
  return venue_error(400, -2013, "Order does not exist.");
}

void FakeBinanceFutures::fill_order(const std::string& id_or_client_id, std::string quantity) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    Json& row = orders_[i];
    if (loose::text(row["orderId"]) != id_or_client_id && loose::text(row["clientOrderId"]) != id_or_client_id) continue;
    const Decimal original = decimal::parse(loose::text(row["origQty"]));
    const Decimal executed = decimal::parse(loose::text(row["executedQty"]));
    // An empty quantity fills the rest: 0.5 ordered with 0.2 executed fills 0.3. The fill happens
    // at the order's own price, whatever the book shows, and an id that matches no open order
    // changes nothing.
    const Decimal amount = quantity.empty() ? Decimal(original - executed) : decimal::parse(quantity);
    // Orders with a LONG or SHORT side change that side's own position; all others go to the net
    // position.
    if (dual_side_ && loose::text(row["positionSide"]) != "BOTH") {
      hedge_fill(loose::text(row["symbol"]), loose::text(row["positionSide"]), loose::text(row["side"]), amount,
                 decimal::parse(loose::text(row["price"])), row["orderId"].get<std::int64_t>());
    } else {
      fill(loose::text(row["symbol"]), loose::text(row["side"]), amount, decimal::parse(loose::text(row["price"])),
           row["orderId"].get<std::int64_t>());
    }
    row["executedQty"] = text_of(executed + amount);
    if (executed + amount >= original) {
      row["status"] = "FILLED";
      // The row is copied to finished_ with its final status before erase removes it. After the
      // erase the `row` reference is invalid, so nothing may read it below.
      finished_.push_back(row);
      orders_.erase(i);
    } else {
      row["status"] = "PARTIALLY_FILLED";
    }
    return;
  }
}

std::int64_t FakeBinanceFutures::trigger_algo_order(const std::string& id_or_client_id) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < algo_orders_.size(); ++i) {
    Json& row = algo_orders_[i];
    if (loose::text(row["algoId"]) != id_or_client_id && loose::text(row["clientAlgoId"]) != id_or_client_id) continue;
    // Triggering takes two calls. The first marks the order TRIGGERING and returns 0, which lets a
    // test observe the state in between, when unprotected_positions() no longer counts the stop.
    // The second call executes it and returns the child order's id. An unknown id also returns 0.
    if (row["algoStatus"] != "TRIGGERING") {
      row["algoStatus"] = "TRIGGERING";
      return 0;
    }
    const std::string symbol = loose::text(row["symbol"]);
    const std::string side = loose::text(row["side"]);
    const auto book = books_.find(symbol);
    const Decimal price = decimal::parse(side == "BUY" ? book->second.second : book->second.first);
    Decimal amount = decimal::try_parse(loose::text(row["quantity"])).value_or(Decimal(0));
    // A close-position stop closes whatever the position holds when it triggers.
    if (row.value("closePosition", false)) {
      const auto held = positions_.find(symbol);
      amount = held == positions_.end() ? Decimal(0) : boost::multiprecision::abs(held->second.amount);
    }
    // The execution is a market order of its own with a fresh id, and the trade refers to that id.
    // The client has to follow actualOrderId on the finished conditional order to find the fill.
    const std::int64_t child = next_id_++;
    fill(symbol, side, amount, price, child);
    finished_.push_back({{"orderId", child},
                         {"symbol", symbol},
                         {"status", "FILLED"},
                         {"clientOrderId", "autoclose-" + std::to_string(child)},
                         {"price", "0"},
                         {"avgPrice", text_of(price)},
                         {"origQty", text_of(amount)},
                         {"executedQty", text_of(amount)},
                         {"type", "MARKET"},
                         {"side", side},
                         {"reduceOnly", false},
                         {"_algo", false},
                         {"updateTime", server_time_ms_}});
    // Copied before the erase below, for the same reason as in fill_order. The `_algo` mark makes
    // the algo endpoint find this row, while the child above is found through the regular one.
    Json done = row;
    done["algoStatus"] = "FINISHED";
    done["actualOrderId"] = std::to_string(child);
    done["_algo"] = true;
    finished_.push_back(done);
    algo_orders_.erase(i);
    return child;
  }
  return 0;
}

Json FakeBinanceFutures::finished_orders() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void FakeBinanceFutures::add_trade(Json row) {
  std::lock_guard lock(mutex_);
  // Fills in what the userTrades route reads without checking, namely symbol and time, plus an id.
  // The trade is history only: positions and wallet stay as they are.
  if (!row.contains("symbol")) row["symbol"] = "BTCUSDT";
  if (!row.contains("time")) row["time"] = server_time_ms_;
  if (!row.contains("id")) row["id"] = next_id_++;
  trades_.push_back(std::move(row));
}

std::int64_t FakeBinanceFutures::add_algo_order(Json row) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = next_id_++;
  // The id is assigned here and overwrites one the test may have put in the row. The defaults
  // cover fields that later code reads directly; type, side and quantity are left to the test, and
  // unprotected_positions() treats a missing orderType as STOP_MARKET.
  row["algoId"] = id;
  if (!row.contains("symbol")) row["symbol"] = "BTCUSDT";
  if (!row.contains("algoType")) row["algoType"] = "CONDITIONAL";
  if (!row.contains("algoStatus")) row["algoStatus"] = "NEW";
  algo_orders_.push_back(std::move(row));
  return id;
}

std::int64_t FakeBinanceFutures::add_order(Json row) {
  std::lock_guard lock(mutex_);
  const std::int64_t id = next_id_++;
  row["orderId"] = id;
  // Symbol filters index this field without checking, so it must exist. fill_order also reads
  // side, price, origQty and executedQty, which a test has to supply if it means to fill the
  // order.
  if (!row.contains("symbol")) row["symbol"] = "BTCUSDT";
  if (!row.contains("status")) row["status"] = "NEW";
  if (!row.contains("positionSide")) row["positionSide"] = "BOTH";
  orders_.push_back(std::move(row));
  return id;
}

void FakeBinanceFutures::set_on_request(std::function<void(const FakeVenueRequest&)> hook) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(hook);
}

void FakeBinanceFutures::set_before_request(std::function<void(const FakeVenueRequest&)> hook) {
  std::lock_guard lock(mutex_);
  before_request_ = std::move(hook);
}

}  // namespace brightloom::testing

namespace brightloom::testing {

void FakeBinanceFutures::set_side_position(const std::string& symbol, const std::string& position_side,
                                           std::string amount, std::string entry_price) {
  std::lock_guard lock(mutex_);
  // Keyed as "BTCUSDT LONG" or "BTCUSDT SHORT". Amounts are stored as positive sizes on both
  // sides; hedge_rows adds the minus sign for SHORT when reporting.
  side_positions_[symbol + " " + position_side] = {decimal::parse(amount), decimal::parse(entry_price)};
}

std::string FakeBinanceFutures::side_position_amount(const std::string& symbol, const std::string& position_side) const {
  std::lock_guard lock(mutex_);
  auto found = side_positions_.find(symbol + " " + position_side);
  return text_of(found == side_positions_.end() ? Decimal(0) : found->second.amount);
}

std::optional<FakeResponse> FakeBinanceFutures::check_position_side(const FakeVenueRequest& call) const {
  const std::string position_side = call.param("positionSide").value_or("BOTH");
  if (position_side != "BOTH" && position_side != "LONG" && position_side != "SHORT") {
    return venue_error(400, -4061, "Order's position side does not match user's setting.");
  }
  // One-way mode knows no separate sides. Together with the BOTH check in check_new_order this
  // makes every order fit the account's mode.
  if (!dual_side_ && position_side != "BOTH") {
    return venue_error(400, -4061, "Order's position side does not match user's setting.");
  }
  // In hedge mode the side and position side already say whether an order closes, so reduceOnly is
  // refused even when it is "false".
  if (dual_side_ && call.param("reduceOnly")) {
    return venue_error(400, -1106, "Parameter 'reduceOnly' sent when not required.");
  }
  return std::nullopt;
}

bool FakeBinanceFutures::hedge_fill(const std::string& symbol, const std::string& position_side,
                                    const std::string& side, const Decimal& quantity, const Decimal& price,
                                    std::int64_t order_id) {
  Position& position = side_positions_[symbol + " " + position_side];
  // BUY on LONG and SELL on SHORT open; the other two pairs close. The two sides are never netted
  // against each other.
  const bool opening = (position_side == "LONG") == (side == "BUY");
  Decimal realized = 0;
  if (opening) {
    position.entry = (position.entry * position.amount + price * quantity) / (position.amount + quantity);
    position.amount += quantity;
  } else {
    // Refuses before anything is changed or recorded, so a side's size cannot go below zero
    // through a fill.
    if (quantity > position.amount) return false;
    // A short earns when the price falls: closing 1 of a short from 100 at 90 gives (90 - 100) * 1
    // * -1 = 10.
    realized = (price - position.entry) * quantity * (position_side == "LONG" ? 1 : -1);
    position.amount -= quantity;
    if (position.amount.is_zero()) position.entry = 0;
  }
  record_trade(symbol, side, quantity, price, order_id, realized, position_side);
  return true;
}

Json FakeBinanceFutures::hedge_rows(const std::string& symbol) const {
  Json rows = Json::array();
  for (const std::string side : {"LONG", "SHORT"}) {
    auto found = side_positions_.find(symbol + " " + side);
    const Position position = found == side_positions_.end() ? Position{} : found->second;
    // The venue reports shorts as negative amounts, and position_json relies on that sign for the
    // profit.
    rows.push_back(position_json(symbol, side == "LONG" ? position.amount : Decimal(-position.amount), position.entry, side));
  }
  return rows;
}

Json FakeBinanceFutures::position_json(const std::string& symbol, const Decimal& amount, const Decimal& entry,
                                       const std::string& position_side) const {
  const std::string mark = marks_.count(symbol) ? marks_.at(symbol) : "0";
  // The sign of the amount covers both directions: a short of 2 from 100 with the mark at 90 gives
  // -2 * (90 - 100) = 20. A flat position reports 0 without looking at the mark.
  const Decimal unrealized = amount.is_zero() ? Decimal(0) : Decimal(amount * (decimal::parse(mark) - entry));
  return {{"symbol", symbol},
          {"positionAmt", decimal::format(amount, 3)},
          {"entryPrice", text_of(entry)},
          {"markPrice", mark},
          {"unRealizedProfit", decimal::format(unrealized, 8)},
          {"liquidationPrice", "0"},
          {"leverage", "20"},
          {"marginType", "cross"},
          {"isolatedMargin", "0.00000000"},
          {"positionSide", position_side},
          {"updateTime", server_time_ms_}};
}

void FakeBinanceFutures::record_trade(const std::string& symbol, const std::string& side, const Decimal& quantity,
                                      const Decimal& price, std::int64_t order_id, const Decimal& realized,
                                      const std::string& position_side) {
  trades_.push_back({{"symbol", symbol},
                     {"id", next_id_++},
                     {"orderId", order_id},
                     {"side", side},
                     {"price", text_of(price)},
                     {"qty", text_of(quantity)},
                     {"realizedPnl", text_of(realized)},
                     {"commission", text_of(price * quantity * Decimal("0.0005"))},
                     {"commissionAsset", "USDT"},
                     {"time", server_time_ms_},
                     {"positionSide", position_side},
                     {"buyer", side == "BUY"},
                     {"maker", false}});
}

}  // namespace brightloom::testing

namespace brightloom::testing {

// Expects mutex_ to be held. Net positions are listed as "BTCUSDT" and hedge sides as "BTCUSDT
// LONG", so the entry itself tells which mode it came from.
std::vector<std::string> FakeBinanceFutures::unprotected_positions() const {
  std::vector<std::string> bare;
  auto covered = [&](const std::string& symbol, const std::string& position_side, const Decimal& amount) {
    // A stop protects if it trades against the position: BUY for a short, SELL for a long. In
    // one-way mode the sign of the amount decides, in hedge mode the position side, because sizes
    // there are positive.
    const std::string closing = (position_side == "SHORT" || (position_side == "BOTH" && amount < 0)) ? "BUY" : "SELL";
    Decimal sized = 0;
    for (const Json& row : algo_orders_) {
      // Take-profits and trailing orders do not count, nor does a stop that has left the status
      // NEW. One that is TRIGGERING thus leaves its position listed until the fill has closed it.
      if (field(row, "symbol") != symbol || field(row, "side") != closing ||
          field(row, "positionSide", "BOTH") != position_side || !stop_family(field(row, "orderType", "STOP_MARKET")) ||
          field(row, "algoStatus", "NEW") != "NEW") {
        continue;
      }
      // Such a stop closes whatever is held, so one is enough for any size.
      if (flag(row, "closePosition")) return true;
      // In one-way mode a plain stop could open a new position, so its quantity counts only with
      // reduceOnly. In hedge mode the position side already limits it to closing. Quantities add
      // up: reduce-only stops of 1 and 2 cover a long of 3, but not one of 3.5.
      if (position_side != "BOTH" || flag(row, "reduceOnly")) {
        sized += decimal::try_parse(field(row, "quantity")).value_or(Decimal(0));
      }
    }
    return sized >= boost::multiprecision::abs(amount);
  };
  for (const auto& [symbol, position] : positions_) {
    if (!position.amount.is_zero() && !covered(symbol, "BOTH", position.amount)) bare.push_back(symbol);
  }
  for (const auto& [key, position] : side_positions_) {
    const std::size_t space = key.find(' ');
    // Splits the key that set_side_position and hedge_fill build with a space. Changing that
    // format means changing all of these places together.
    if (!position.amount.is_zero() && !covered(key.substr(0, space), key.substr(space + 1), position.amount)) {
      bare.push_back(key);
    }
  }
  return bare;
}

}  // namespace brightloom::testing
