/*
 * Talks to Binance's futures REST endpoints and turns the JSON answers into bars, quotes,
 * balances, positions and orders. Calls go through request, which adds the clock-corrected
 * timestamp and hands over to request_once for signing and sending; server_time_ms alone enters at
 * request_once. The readers check mutex_-guarded caches, release the lock, fetch, then lock again
 * to store. Order calls drop the cached order list so the next read sees the change. Stop orders
 * live on a separate endpoint family, so orders merges both lists, and algo_ids_ with the _algo
 * mark tells cancel which family an id belongs to.
 */
#include "brightloom/exchange/exchange_binance.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/decimal.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom {

namespace {

constexpr double kRequestMaximum = 12.0;
// Sent as recvWindow, in milliseconds, with every signed request; the venue refuses a request
// whose timestamp is older than this on arrival.
constexpr int kRecvWindow = 5000;
// This and the lifetimes below are seconds on the monotonic clock, so a change of the wall clock
// neither expires nor prolongs a cached entry.
constexpr double kRulesLifetime = 3600.0;
constexpr double kBalanceLifetime = 3.0;
constexpr double kAccountBalanceLifetime = 5.0;
constexpr double kPositionsLifetime = 1.5;
constexpr double kOrdersLifetime = 4.0;
constexpr std::string_view kVenue = "binance";

struct FrameRead {
  std::string_view key;
  std::string_view interval;
  int limit;
  double fallback_age;  // the oldest newest-bar age a cached series may have to stand in
};
// The fallback ages are three bar lengths (m1: 3 x 60 = 180 s, h4: 3 x 14400 = 43200 s), except
// d1, which allows two days.
constexpr std::array<FrameRead, 6> kFrames = {{{"m1", "1m", 240, 180.0},
                                               {"m5", "5m", 180, 900.0},
                                               {"m15", "15m", 160, 2700.0},
                                               {"h1", "1h", 120, 10800.0},
                                               {"h4", "4h", 90, 43200.0},
                                               {"d1", "1d", 45, 172800.0}}};

ExchangeAPIError venue_error(const std::string& message, int status = 0, std::string code = {}) {
  return ExchangeAPIError(message, std::string(kVenue), status, std::move(code));
}

std::string form_query(const Json& payload) { return _exchange_form_query(payload); }

// Empty text counts as blank, because all_of holds for an empty range. The unsigned char parameter
// matters: isspace is undefined for negative char values, which UTF-8 bytes can be.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Statuses that let a read try its next endpoint. Anything else, such as 400 for a bad parameter,
// makes request_once throw at once, since another endpoint would be asked the same thing.
bool rotates_on(int status) {
  switch (status) {
    case 403: case 408: case 451: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

// Removes one entry, or everything when the key is empty. It takes no lock itself, so the caller
// must already hold mutex_. An unknown key is ignored.
template <typename Map>
void drop_entries(Map& map, std::string_view key) {
  if (key.empty()) {
    map.clear();
  } else {
    auto found = map.find(key);
    if (found != map.end()) map.erase(found);
  }
}

// A venue number that may be missing (0); `reason_label` names a value that does not convert.
double optional_number(const Json& row, const char* field, std::string_view error_prefix) {
  auto found = row.find(field);
  if (found == row.end() || found->is_null()) return 0.0;
  // A blank string is treated like a missing field and gives 0, whereas text such as "abc", a
  // non-finite value or a boolean throws.
  if (found->is_string() && loose::trim(found->get<std::string>()).empty()) return 0.0;
  std::optional<double> number = loose::number(*found);
  if (!number || !std::isfinite(*number) || found->is_boolean()) {
    throw venue_error(fmt::format("{}{}={}", error_prefix, field, loose::text(*found)));
  }
  return *number;
}

std::string upper_or_usdt(std::string_view currency) {
  std::string upper = loose::upper(loose::trim(currency));
  return upper.empty() ? "USDT" : upper;
}

// The upper-case symbol of an order, taken from "symbol" or else "instId". An empty result makes
// the cache clearing in place drop the orders of every symbol.
std::string params_symbol(const Json& params) {
  if (!params.is_object()) return {};
  std::string symbol = loose::text(params.value("symbol", Json()));
  if (symbol.empty()) symbol = loose::text(params.value("instId", Json()));
  return loose::upper(symbol);
}

// True only for a field that exists and is not null. Callers test this before using operator[] on
// a const row, where a missing key would be undefined behaviour.
bool present(const Json& row, const char* field) {
  auto found = row.find(field);
  return found != row.end() && !found->is_null();
}

}  // namespace

BinanceFuturesAPI::BinanceFuturesAPI(std::string api_key, std::string api_secret, bool testnet,
                                     BinanceFuturesOptions options)
    : ExchangeVenueClient({.venue = std::string(kVenue),
                           .label = "Binance",
                           .testnet = testnet,
                           .rate_scope = std::string(testnet ? kRateScopeBinanceTestnet : kRateScopeBinance),
                           .clock = options.clock,
                           .rate_limits = options.rate_limits,
                           .sleeper = std::move(options.sleeper),
                           .busy_wait = options.busy_wait,
                           .http_timeout = std::chrono::seconds(12),
                           .proxy = options.proxy,
                           .user_agent = options.user_agent.empty() ? user_agent() : options.user_agent}),
      api_key_(std::move(api_key)),
      secret_(std::move(api_secret)) {
  // The test network gets a single base, so request_once gives its reads one try instead of two.
  if (testnet_) {
    set_base_urls({options.testnet_base_url.empty() ? std::string(kBinanceTestnetBase) : options.testnet_base_url});
  } else if (options.base_urls.empty()) {
    // The same base is repeated on purpose of count: request_once takes min(2, number of bases)
    // tries for a GET, so with four equal entries a failed read still gets a second try.
    set_base_urls(std::vector<std::string>(4, std::string(kBinanceProductionBase)));
  } else {
    set_base_urls(std::move(options.base_urls));
  }
}

std::string BinanceFuturesAPI::sign(std::string_view query) const { return hmac_sha256_hex(secret_, query); }

// Calls request_once directly because request runs sync_if_due first, and reading the clock must
// not depend on the clock already being synchronised.
std::int64_t BinanceFuturesAPI::server_time_ms() {
  Json answer = request_once("GET", "/fapi/v1/time", Json::object(), false);
  std::optional<std::int64_t> server_time;
  if (answer.is_object()) server_time = loose::integer(answer.value("serverTime", Json()), false);
  if (!server_time) throw venue_error("Binance服务器时间响应格式异常");
  return *server_time;
}

// Sends one logical call, with at most one repeat when the venue rejects the timestamp of a signed
// call. Null params mean none; any other non-object throws before anything is sent.
Json BinanceFuturesAPI::request(std::string_view method, std::string_view path, const Json& params,
                                bool signed_call) {
  begin_request(kRequestMaximum);
  if (!params.is_null() && !params.is_object()) throw venue_error("Binance请求参数格式异常：应为对象");
  sync_if_due(signed_call);
  for (int attempt = 1;; ++attempt) {
    // The payload is rebuilt from params on each pass, so the repeat carries a new timestamp
    // computed with the offset that sync_time has just refreshed.
    Json payload = params.is_object() ? params : Json::object();
    if (signed_call) {
      // Values the caller supplied for these two fields are discarded; only the client's own clock
      // and window are signed.
      payload.erase("timestamp");
      payload.erase("recvWindow");
      payload["timestamp"] = epoch_millis(clock_.now()) + offset_ms();
      payload["recvWindow"] = kRecvWindow;
    }
    try {
      return request_once(method, path, payload, signed_call);
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError& error) {
      std::string_view text = error.what();
      // Venue code -1021 means the timestamp lies outside the accepted window. Such a request was
      // refused unprocessed, which is why repeating it is acceptable even for an order POST.
      bool time_window = text.find("-1021") != std::string_view::npos ||
                         text.find("recvWindow") != std::string_view::npos;
      // Unsigned calls carry no timestamp to correct, and a second failure would not be cured by
      // another sync, so both rethrow the error as it is.
      if (!signed_call || attempt > 1 || !time_window) throw;
      sync_time();
    }
  }
}

// Signs and sends the payload exactly as given, without touching clock or timestamp. GET and
// DELETE carry the form in the URL, other methods in the body.
Json BinanceFuturesAPI::request_once(std::string_view method, std::string_view path, const Json& payload,
                                     bool signed_call) {
  _check_rate_limit(request_frame());
  std::string query = form_query(payload);
  // The signature covers the encoded query as it stands and must come last. The same string is
  // then sent, since encoding the payload again could change the order or escaping and invalidate
  // the signature.
  if (signed_call) query += (query.empty() ? "signature=" : "&signature=") + sign(query);

  const bool is_get = method == "GET";
  const bool in_url = is_get || method == "DELETE";
  // Only reads may be sent twice. A POST whose answer was lost may already have placed its order,
  // so repeating it could place another.
  const int tries = is_get ? static_cast<int>(std::min<std::size_t>(2, base_urls().size())) : 1;
  auto build = [&] {
    HttpRequest http_request;
    http_request.method = std::string(method);
    http_request.url = std::string(path);
    if (in_url && !query.empty()) http_request.url += "?" + query;
    if (!in_url) http_request.body = query;
    http_request.headers = {{"X-MBX-APIKEY", api_key_},
                            {"Content-Type", "application/x-www-form-urlencoded"},
                            {"Accept", "application/json"},
                            {"Connection", "close"}};
    return http_request;
  };
  // Sorts an answer into three outcomes: done with parsed JSON, move_on to the next endpoint while
  // tries remain, or a thrown error that ends the call.
  auto read = [&](const HttpResponse& response, const std::string& detail, const EndpointTry&) -> EndpointReading {
    if (response.status < 200 || response.status >= 300) {
      ExchangeAPIError failure = venue_error(fmt::format("Binance HTTP {}: {}", response.status, detail),
                                             response.status, venue_error_code(detail));
      if (!rotates_on(response.status)) throw failure;
      return EndpointReading::move_on(std::move(failure));
    }
    std::string reason;
    // A 2xx status alone is not success: a proxy or gateway can answer 200 with an empty or HTML
    // body. Both cases count as an endpoint failure, with the cause kept in the message.
    if (is_blank(response.body)) {
      reason = "响应内容为空";
    } else {
      try {
        return EndpointReading::done(parse_json(response.body));
      } catch (const Error& error) {
        reason = error.what();
      }
    }
    return EndpointReading::move_on(venue_error(
        fmt::format("Binance返回了空内容或非JSON响应（通常是代理节点、地区拦截或官方线路临时异常）：{}", reason),
        response.status));
  };
  return send_over_endpoints(tries, kRequestMaximum, build, read);
}

// Proves the key by a signed account read, then reads the position mode. Any failure throws, so a
// returned check has ok set to true.
ExchangeCredentialCheck BinanceFuturesAPI::validate_credentials() {
  Json account = request("GET", "/fapi/v2/account");
  if (!account.is_object()) throw venue_error("Binance账户鉴权响应格式异常");
  auto can_trade = account.find("canTrade");
  // Only an explicit boolean false is refused; a missing canTrade or one of another type lets the
  // check continue.
  if (can_trade != account.end() && can_trade->is_boolean() && !can_trade->get<bool>()) {
    throw venue_error("Binance API没有合约交易权限；请开启合约交易权限并保持提现权限关闭");
  }
  ExchangeCredentialCheck check;
  check.ok = true;
  auto assets = account.find("assets");
  check.account_assets =
      assets != account.end() && (assets->is_array() || assets->is_object()) ? static_cast<std::int64_t>(assets->size()) : 0;
  check.position_mode = position_mode();
  check.endpoint = base_url();
  return check;
}

// Accepts the flag as a boolean or as the text "true" or "false". Anything else throws instead of
// assuming a mode, because the two modes treat order sides differently.
std::string BinanceFuturesAPI::position_mode() {
  Json answer = request("GET", "/fapi/v1/positionSide/dual");
  Json dual = answer.is_object() ? answer.value("dualSidePosition", Json()) : Json();
  if (dual == Json(true) || dual == Json("true")) return "hedge";
  if (dual == Json(false) || dual == Json("false")) return "one_way";
  throw venue_error("Binance持仓模式未确认");
}

// Not supported by this client: every call throws, whatever the symbol.
std::string BinanceFuturesAPI::order_position_side(std::string_view) {
  throw venue_error("Binance客户端不支持该操作");
}

// Not supported here either; it throws before any request is sent, so the existing protection
// order stays untouched.
Json BinanceFuturesAPI::amend_protection(std::string_view, const ExchangeOrderRow&, std::string_view,
                                         std::string_view) {
  throw venue_error("Binance客户端不支持该操作");
}

// Fetches the full instrument list, unsigned and uncached. rules keeps its own extract for an
// hour, while symbols downloads the list on each call.
Json BinanceFuturesAPI::exchange_info() { return request("GET", "/fapi/v1/exchangeInfo", Json::object(), false); }

std::vector<std::string> binance_symbols_from_info(const Json& info) {
  const Json& rows = _exchange_list(loose::member(_exchange_dict(info, "Binance品种列表"), "symbols"), "Binance品种列表");
  std::vector<std::string> result;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    std::string symbol = loose::text(row.value("symbol", Json()));
    if (symbol.empty() || loose::text(row.value("status", Json())) != "TRADING") continue;
    // Dated contracts, for example, are left out here because their contractType is not in the
    // supported set.
    if (!BINANCE_SUPPORTED_PERPETUAL_TYPES.contains(loose::text(row.value("contractType", Json())))) continue;
    result.push_back(std::move(symbol));
  }
  std::sort(result.begin(), result.end());
  // unique removes only neighbouring duplicates, so it depends on the sort just before it.
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

ExchangeRules binance_rules_from_info(const Json& info, std::string_view symbol) {
  const Json& rows = _exchange_list(loose::member(_exchange_dict(info, "Binance品种规则"), "symbols"), "Binance品种规则");
  const Json* row = nullptr;
  for (const Json& candidate : rows) {
    if (!candidate.is_object()) continue;
    auto name = candidate.find("symbol");
    // The comparison is case-sensitive, so "btcusdt" does not find "BTCUSDT" and ends in the error
    // below.
    if (name != candidate.end() && name->is_string() && name->get_ref<const std::string&>() == symbol) {
      row = &candidate;
      break;
    }
  }
  if (!row) throw venue_error("品种不可交易");
  ExchangeRules result;
  result.raw = *row;
  for (const Json& filter : _exchange_list(loose::member(*row, "filters"), "Binance品种规则filters")) {
    // Filters are keyed by their type for direct lookup. Entries without a type are skipped, and a
    // repeated type keeps the last one.
    if (filter.is_object() && present(filter, "filterType")) result.filters[loose::text(filter["filterType"])] = filter;
  }
  // The venue refuses a MARKET order above this size even where LOT_SIZE allows it.
  const Json& market_lot = loose::member(result.filters, "MARKET_LOT_SIZE");
  // A missing or unreadable maximum becomes 0, as does a negative one, so 0 means that no usable
  // limit was stated.
  result.market_max_qty = decimal::from_json(loose::member(market_lot, "maxQty")).value_or(Decimal(0));
  if (result.market_max_qty < 0) result.market_max_qty = 0;
  return result;
}

std::vector<std::string> BinanceFuturesAPI::symbols() { return binance_symbols_from_info(exchange_info()); }

// Serves an entry younger than an hour, otherwise extracts the symbol from a fresh list. The key
// is the symbol as passed, without case folding. A failed fetch throws and leaves the cache as it
// was.
ExchangeRules BinanceFuturesAPI::rules(std::string_view symbol) {
  {
    std::lock_guard lock(mutex_);
    auto found = rules_cache_.find(symbol);
    if (found != rules_cache_.end() && now_mono() - found->second.at < kRulesLifetime) return found->second.value;
  }
  // The lock is released during the download, so two threads may both miss and both fetch; the
  // later one simply overwrites the entry.
  ExchangeRules result = binance_rules_from_info(exchange_info(), symbol);
  std::lock_guard lock(mutex_);
  rules_cache_[std::string(symbol)] = {now_mono(), result};
  return result;
}

// Prefers the margin asset, since that is what profit and loss settle in, then the quote asset,
// and falls back to USDT when both are blank. An unknown symbol throws from rules.
std::string BinanceFuturesAPI::settlement_currency(std::string_view symbol) {
  ExchangeRules symbol_rules = rules(symbol);
  for (const char* field : {"marginAsset", "quoteAsset"}) {
    std::string value = loose::trim(loose::text(symbol_rules.raw.value(field, Json())));
    if (!value.empty()) return loose::upper(value);
  }
  return "USDT";
}

ExchangeBarSeries binance_bars_from_klines(const Json& answer, std::string_view interval) {
  const Json& rows = _exchange_list(answer, fmt::format("Binance {} K线", interval));
  ExchangeBarSeries bars;
  bars.reserve(rows.size());
  for (const Json& row : rows) {
    // Ten fields are needed because index 9, the taker buy volume, is the highest one read below.
    if (!row.is_array() || row.size() < 10) throw venue_error(fmt::format("Binance {} K线字段数量不足", interval));
    auto field = [&](std::size_t index) {
      std::optional<double> value = row[index].is_boolean() ? std::nullopt : loose::number(row[index]);
      if (!value || !std::isfinite(*value)) {
        throw venue_error(fmt::format("Binance {} K线字段无效：第{}项不是有效数值：{}", interval, index,
                                      loose::text(row[index])));
      }
      return *value;
    };
    const double open_ms = field(0);
    // The venue sends open times as 64-bit milliseconds; a value beyond that range is no time at all.
    if (std::abs(open_ms) >= 9.0e18) {
      throw venue_error(fmt::format("Binance {} K线字段无效：第0项不是有效时间：{}", interval, loose::text(row[0])));
    }
    ExchangeBar bar;
    // Milliseconds become whole seconds, so 1700000000999 gives 1700000000.
    bar.time = static_cast<std::int64_t>(std::floor(open_ms / 1000.0));
    bar.open = field(1);
    bar.high = field(2);
    bar.low = field(3);
    bar.close = field(4);
    bar.volume = field(5);
    double taker_buy = field(9);
    // Delta is taker buying minus taker selling. With volume 100 and taker buys 60, sells are 40,
    // delta is 20 and the ratio is 0.2; a bar without volume gets ratio 0 to avoid dividing by
    // zero.
    bar.delta = taker_buy - (bar.volume - taker_buy);
    bar.delta_ratio = bar.volume == 0.0 ? 0.0 : *bar.delta / bar.volume;
    // Bars must be strictly increasing in time. One repeated or backward bar rejects the whole
    // answer, because market relies on back() being the newest.
    if (!bars.empty() && bar.time <= bars.back().time) {
      throw venue_error(fmt::format("Binance {} K线时间顺序或重复数据异常", interval));
    }
    bars.push_back(bar);
  }
  return bars;
}

ExchangeBarSeries BinanceFuturesAPI::read_klines(std::string_view symbol, std::string_view interval, int limit) {
  Json params = Json::object();
  params["symbol"] = symbol;
  params["interval"] = interval;
  params["limit"] = limit;
  return binance_bars_from_klines(request("GET", "/fapi/v1/klines", params, false), interval);
}

ExchangeBookQuote BinanceFuturesAPI::read_book(std::string_view symbol, std::string_view label) {
  Json params = Json::object();
  params["symbol"] = symbol;
  Json answer = request("GET", "/fapi/v1/ticker/bookTicker", params, false);
  const Json& book = _exchange_dict(answer, label);
  ExchangeBookQuote quote;
  // A missing or blank price reads as 0 here and does not throw, so callers have to treat 0 as no
  // quote.
  quote.bid = optional_number(book, "bidPrice", "Binance盘口字段无效：");
  quote.ask = optional_number(book, "askPrice", "Binance盘口字段无效：");
  return quote;
}

ExchangeBookQuote BinanceFuturesAPI::book_quote(std::string_view symbol) { return read_book(symbol, "Binance盘口"); }

// Makes one klines request per frame and one for the book. A failed frame may be replaced by its
// last good series, and a failed book by the last M1 close; without M1 bars the call throws.
ExchangeMarketSnapshot BinanceFuturesAPI::market(std::string_view symbol) {
  ExchangeMarketSnapshot snapshot;
  snapshot.source = "Binance Futures";
  snapshot.symbol = std::string(symbol);
  for (const FrameRead& fixture : kFrames) {
    const std::string cache_key = fmt::format("{}:{}", symbol, fixture.key);
    ExchangeBarSeries bars;
    try {
      bars = read_klines(symbol, fixture.interval, fixture.limit);
      // An empty answer is not stored, so it cannot displace the last good series that the
      // fallback below depends on.
      if (!bars.empty()) {
        std::lock_guard lock(mutex_);
        market_cache_[cache_key] = bars;
      }
    } catch (const ExchangeAPIError&) {
      // The series is copied out under the lock, since another thread may replace the map entry as
      // soon as the lock is released.
      std::optional<ExchangeBarSeries> cached;
      {
        std::lock_guard lock(mutex_);
        auto found = market_cache_.find(cache_key);
        if (found != market_cache_.end() && !found->second.empty()) cached = found->second;
      }
      const double now = epoch_seconds(clock_.now());
      // Age runs from the newest bar's open time on the wall clock. For m1 with its 180 s limit, a
      // bar opened 170 s ago still stands in, while one opened 181 s ago rethrows the original
      // venue error.
      if (!cached || now - static_cast<double>(cached->back().time) > fixture.fallback_age) throw;
      bars = std::move(*cached);
    }
    snapshot.timeframes[std::string(fixture.key)] = std::move(bars);
  }

  const ExchangeBarSeries& m1 = snapshot.frame("m1");
  try {
    ExchangeBookQuote book = read_book(symbol, "Binance盘口");
    snapshot.bid = book.bid;
    snapshot.ask = book.ask;
  } catch (const Error&) {
    if (m1.empty()) throw venue_error("Binance盘口和M1 K线均为空");
    // Bid and ask both become the last close, so such a snapshot shows a spread of zero.
    snapshot.bid = snapshot.ask = m1.back().close;
  }
  // Without M1 bars nothing measures the snapshot's age, so it is not a snapshot at all.
  if (m1.empty()) throw venue_error("Binance 1m K线为空");
  // Bar times are open times, hence the 60 s taken off for the M1 bar itself: opened at 1000 and
  // read at 1075 gives 15. While the bar is still forming the result would be negative and is
  // raised to 0.
  snapshot.latest_bar_age_seconds =
      std::max(0.0, epoch_seconds(clock_.now()) - static_cast<double>(m1.back().time) - 60.0);
  return snapshot;
}

// Lenient wallet reading: a currency the venue does not list yields zeros, and that result is
// cached too. Use account_balance where a missing asset must be an error.
ExchangeBalance BinanceFuturesAPI::balance(std::string_view currency) {
  const std::string wanted = upper_or_usdt(currency);
  {
    std::lock_guard lock(mutex_);
    auto found = balance_cache_.find(wanted);
    if (found != balance_cache_.end() && now_mono() - found->second.at < kBalanceLifetime) return found->second.value;
  }
  Json answer = request("GET", "/fapi/v2/balance");
  Json row = Json::object();
  for (const Json& candidate : _exchange_list(answer, "Binance余额")) {
    if (candidate.is_object() && loose::upper(loose::text(candidate.value("asset", Json()))) == wanted) {
      row = candidate;
      break;
    }
  }
  ExchangeBalance result;
  result.currency = wanted;
  result.balance = optional_number(row, "balance", "Binance余额字段无效：");
  result.unrealized = optional_number(row, "crossUnPnl", "Binance余额字段无效：");
  result.available = optional_number(row, "availableBalance", "Binance余额字段无效：");
  // This endpoint's equity is computed here: a balance of 1000 with unrealized -50 gives 950.
  result.equity = result.balance + result.unrealized;
  std::lock_guard lock(mutex_);
  balance_cache_[wanted] = {now_mono(), result};
  return result;
}

// Strict counterpart of balance: a missing asset row or an invalid field throws, so a zero in the
// result really came from the venue. Equity is the venue's marginBalance, not a sum.
std::optional<ExchangeBalance> BinanceFuturesAPI::account_balance(std::string_view currency) {
  const std::string wanted = upper_or_usdt(currency);
  // Both balance methods share balance_cache_; the prefix keeps "account:USDT" apart from the
  // plain "USDT" entry, which has other sources and a shorter lifetime.
  const std::string key = "account:" + wanted;
  {
    std::lock_guard lock(mutex_);
    auto found = balance_cache_.find(key);
    if (found != balance_cache_.end() && now_mono() - found->second.at < kAccountBalanceLifetime) {
      return found->second.value;
    }
  }
  Json account = request("GET", "/fapi/v3/account");
  if (!account.is_object()) throw venue_error("Binance合约账户响应格式异常");
  // Points into account, which therefore has to stay alive and unchanged until the fields have
  // been read.
  const Json* row = nullptr;
  for (const Json& candidate : _exchange_list(loose::member(account, "assets"), "Binance合约账户资产")) {
    if (candidate.is_object() && candidate.value("asset", Json()) == Json(wanted)) {
      row = &candidate;
      break;
    }
  }
  if (!row) throw venue_error("Binance未返回所选结算币种的合约余额");
  auto required = [&](const char* field) {
    std::optional<double> value;
    if (present(*row, field) && !(*row)[field].is_boolean()) value = loose::number((*row)[field]);
    if (!value || !std::isfinite(*value)) throw venue_error("Binance合约余额字段无效");
    return *value;
  };
  ExchangeBalance result;
  result.currency = wanted;
  result.balance = required("walletBalance");
  result.unrealized = required("unrealizedProfit");
  result.equity = required("marginBalance");
  result.available = required("availableBalance");
  std::lock_guard lock(mutex_);
  balance_cache_[key] = {now_mono(), result};
  return result;
}

// With allow_stale false the cache is not consulted, but the fresh rows are still stored for later
// callers that accept them.
std::vector<ExchangePositionRow> BinanceFuturesAPI::positions(std::string_view symbol, bool allow_stale) {
  const std::string key = loose::upper(symbol);
  if (allow_stale) {
    std::lock_guard lock(mutex_);
    auto found = positions_cache_.find(key);
    if (found != positions_cache_.end() && now_mono() - found->second.at < kPositionsLifetime) {
      return found->second.value;
    }
  }
  Json params = Json::object();
  params["symbol"] = symbol;
  Json answer = request("GET", "/fapi/v2/positionRisk", params);
  std::vector<Json> rows = _instrument_rows(_exchange_list(answer, "Binance持仓"), symbol, false, true);
  std::lock_guard lock(mutex_);
  positions_cache_[key] = {now_mono(), rows};
  return rows;
}

// Returns the mark price, not the last trade or the book. It is fetched on each call, and a
// missing, boolean or non-finite value throws.
double BinanceFuturesAPI::quote(std::string_view symbol) {
  Json params = Json::object();
  params["symbol"] = symbol;
  Json answer = request("GET", "/fapi/v1/premiumIndex", params, false);
  const Json& index = _exchange_dict(answer, "Binance标记价格");
  std::optional<double> mark;
  if (present(index, "markPrice") && !index["markPrice"].is_boolean()) mark = loose::number(index["markPrice"]);
  if (!mark || !std::isfinite(*mark)) {
    throw venue_error(fmt::format("Binance标记价格字段无效：markPrice={}", loose::text(index.value("markPrice", Json()))));
  }
  return *mark;
}

// Joins regular and conditional open orders in one list. The conditional rows are rewritten to the
// regular field names, so readers need not know which endpoint a row came from.
std::vector<ExchangeOrderRow> BinanceFuturesAPI::orders(std::string_view symbol, bool allow_stale) {
  const std::string key = loose::upper(symbol);
  if (allow_stale) {
    std::lock_guard lock(mutex_);
    auto found = orders_cache_.find(key);
    if (found != orders_cache_.end() && now_mono() - found->second.at < kOrdersLifetime) return found->second.value;
  }
  Json params = Json::object();
  params["symbol"] = symbol;
  std::vector<Json> rows = _instrument_rows(_exchange_list(request("GET", "/fapi/v1/openOrders", params), "Binance挂单"), symbol);

  std::vector<Json> conditional;
  try {
    Json answer = request("GET", "/fapi/v1/openAlgoOrders", params);
    const Json& list = answer.is_object() ? loose::member(answer, "orders") : answer;
    conditional = _instrument_rows(_exchange_list(list, "Binance算法挂单"), symbol);
    std::vector<std::string> seen;
    for (Json& row : conditional) {
      // For a conditional row orderId becomes the algoId, the id that the algo cancel endpoint
      // expects.
      row["orderId"] = present(row, "algoId") ? row["algoId"] : row.value("orderId", Json());
      row["type"] = present(row, "orderType") ? row["orderType"] : present(row, "type") ? row["type"] : Json("STOP_MARKET");
      row["stopPrice"] = present(row, "triggerPrice") ? row["triggerPrice"] : row.value("stopPrice", Json());
      // cancel and cancel_all pick the endpoint by this mark.
      row["_algo"] = true;
      if (!row["orderId"].is_null()) seen.push_back(loose::text(row["orderId"]));
    }
    std::lock_guard lock(mutex_);
    algo_ids_.insert(seen.begin(), seen.end());
    algo_orders_cache_[key] = {now_mono(), conditional};
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError&) {
    // A caller that demands fresh data gets the error, not a list that silently lacks its stop
    // orders. With allow_stale the last conditional rows read for the symbol stand in, whatever
    // their age.
    if (!allow_stale) throw;
    std::lock_guard lock(mutex_);
    auto found = algo_orders_cache_.find(key);
    if (found != algo_orders_cache_.end()) conditional = found->second.value;
  }
  rows.insert(rows.end(), conditional.begin(), conditional.end());
  std::lock_guard lock(mutex_);
  orders_cache_[key] = {now_mono(), rows};
  return rows;
}

// Routes STOP_MARKET orders to the algo endpoint with renamed fields and sends every other type
// unchanged. Either way the answer carries the id under orderId.
Json BinanceFuturesAPI::place(const Json& params) {
  if (!params.is_object()) throw venue_error("Binance下单参数格式异常：应为对象");
  const std::string symbol = params_symbol(params);
  // Cleared before sending, so the cache is gone even if the request throws after the order
  // arrived, and again afterwards, because another thread may have refilled it in between.
  clear_orders_cache(symbol);
  if (loose::upper(loose::text(params.value("type", Json()))) != "STOP_MARKET") {
    Json answer = request("POST", "/fapi/v1/order", params);
    clear_orders_cache(symbol);
    return answer;
  }
  Json algo = params;
  algo["algoType"] = "CONDITIONAL";
  // The algo endpoint uses other names: stopPrice "100" is sent as triggerPrice "100", and
  // newClientOrderId as clientAlgoId.
  Json trigger = algo.value("stopPrice", Json());
  algo.erase("stopPrice");
  algo["triggerPrice"] = trigger;
  algo.erase("newOrderRespType");
  Json client_id = algo.value("newClientOrderId", Json());
  algo.erase("newClientOrderId");
  if (!loose::text(client_id).empty()) algo["clientAlgoId"] = client_id;
  Json answer = request("POST", "/fapi/v1/algoOrder", algo);
  Json result = _exchange_dict(answer, "Binance条件单");
  result["orderId"] = present(result, "algoId") ? result["algoId"] : result.value("orderId", Json());
  result["type"] = "STOP_MARKET";
  {
    std::lock_guard lock(mutex_);
    // Remembering the id lets cancel choose the algo endpoint even when the open-order list does
    // not show the row.
    if (!result["orderId"].is_null()) algo_ids_.insert(loose::text(result["orderId"]));
    // mutex_ is already held and is not recursive, so calling clear_orders_cache here would
    // deadlock.
    drop_entries(orders_cache_, symbol);
  }
  return result;
}

// Finds out which endpoint owns the id, from the open-order rows or else from algo_ids_. If the
// listing throws, no cancel is sent.
Json BinanceFuturesAPI::cancel(std::string_view symbol, const Json& order_id) {
  const std::string id = loose::text(order_id);
  bool conditional = false;
  for (const Json& row : orders(symbol)) {
    if (loose::text(row.value("orderId", Json())) == id) {
      conditional = loose::truthy(row.value("_algo", Json()));
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    conditional = conditional || algo_ids_.contains(id);
  }
  Json params = Json::object();
  params["symbol"] = symbol;
  params[conditional ? "algoId" : "orderId"] = id;
  Json answer = request("DELETE", conditional ? "/fapi/v1/algoOrder" : "/fapi/v1/order", params);
  std::lock_guard lock(mutex_);
  // Reached only after the request succeeded; a failed cancel throws earlier and keeps the id
  // known for another attempt.
  algo_ids_.erase(id);
  drop_entries(orders_cache_, loose::upper(symbol));
  return answer;
}

// Cancels the regular orders in one request, then the conditional ones one by one. An error stops
// the loop, so earlier cancels stand while later orders remain open.
Json BinanceFuturesAPI::cancel_all(std::string_view symbol) {
  Json params = Json::object();
  params["symbol"] = symbol;
  Json result = Json::object();
  result["regular"] = request("DELETE", "/fapi/v1/allOpenOrders", params);
  // Without this the listing below could come from a cache filled before the regular orders were
  // cancelled.
  clear_orders_cache(symbol);
  Json algo = Json::array();
  for (const Json& row : orders(symbol)) {
    if (!loose::truthy(row.value("_algo", Json()))) continue;
    const std::string id = loose::text(row.value("orderId", Json()));
    Json cancel_params = Json::object();
    cancel_params["symbol"] = symbol;
    cancel_params["algoId"] = id;
    algo.push_back(request("DELETE", "/fapi/v1/algoOrder", cancel_params));
    // The lock lasts to the end of this pass only and is free again before the next request.
    std::lock_guard lock(mutex_);
    algo_ids_.erase(id);
  }
  clear_orders_cache(symbol);
  result["algo"] = std::move(algo);
  return result;
}

// Sends a reduce-only market order opposite to the position. An amount of 0.5 becomes SELL 0.5,
// and -0.5 becomes BUY 0.5.
Json BinanceFuturesAPI::close_market(std::string_view symbol, const ExchangePositionRow& position) {
  std::optional<Decimal> amount =
      position.is_object() ? decimal::try_parse(loose::text(position.value("positionAmt", Json()))) : std::nullopt;
  // An unreadable amount must not pass for a flat position, or a caller could believe an open
  // position was closed.
  if (!amount) throw venue_error("合约持仓数量无效，不能当作空仓");
  Json params = Json::object();
  params["symbol"] = symbol;
  params["side"] = *amount > 0 ? "SELL" : "BUY";
  params["type"] = "MARKET";
  // The amount stays a Decimal from text to text, so no binary rounding changes the quantity.
  params["quantity"] = decimal::format(abs(*amount));
  // Keeps the order from opening an opposite position if the real one has shrunk since this row
  // was read.
  params["reduceOnly"] = "true";
  params["newOrderRespType"] = "RESULT";
  // The caller can set the client order id through the position row, so the close can be
  // recognised later.
  if (const Json& id = loose::member(position, "_close_client_id"); id.is_string() && !id.get<std::string>().empty()) {
    params["newClientOrderId"] = id;
  }
  return place(params);
}

// Makes a single request for at most 1000 fills and does not page further. A negative start is
// raised to 0, and entries that are not objects are dropped.
std::vector<Json> BinanceFuturesAPI::trade_history(std::string_view symbol, std::int64_t start_ms) {
  Json params = Json::object();
  params["symbol"] = symbol;
  params["startTime"] = std::max<std::int64_t>(0, start_ms);
  params["limit"] = 1000;
  Json answer = request("GET", "/fapi/v1/userTrades", params);
  std::vector<Json> rows;
  for (const Json& row : _exchange_list(answer, "Binance成交记录")) {
    if (row.is_object()) rows.push_back(row);
  }
  return rows;
}

// Returns a copy, so the caller can iterate without the lock while other threads add or remove
// ids.
std::set<std::string> BinanceFuturesAPI::algo_ids() const {
  std::lock_guard lock(mutex_);
  return algo_ids_;
}

// Makes cancel treat this id as conditional, which suits ids known from elsewhere than place or
// orders.
void BinanceFuturesAPI::add_algo_id(std::string id) {
  std::lock_guard lock(mutex_);
  algo_ids_.insert(std::move(id));
}

void BinanceFuturesAPI::clear_positions_cache(std::string_view symbol) {
  std::lock_guard lock(mutex_);
  drop_entries(positions_cache_, loose::upper(symbol));
}

void BinanceFuturesAPI::clear_orders_cache(std::string_view symbol) {
  std::lock_guard lock(mutex_);
  drop_entries(orders_cache_, loose::upper(symbol));
}

// Also removes the rows that orders would fall back on when the conditional listing fails.
void BinanceFuturesAPI::clear_algo_orders_cache(std::string_view symbol) {
  std::lock_guard lock(mutex_);
  drop_entries(algo_orders_cache_, loose::upper(symbol));
}

// The symbol is used as passed, unlike in the clears above, because rules stores its keys without
// changing case.
void BinanceFuturesAPI::clear_rules_cache(std::string_view symbol) {
  std::lock_guard lock(mutex_);
  drop_entries(rules_cache_, symbol);
}

void BinanceFuturesAPI::clear_balance_cache(std::string_view currency) {
  std::lock_guard lock(mutex_);
  // Must be tested before upper_or_usdt, which turns an empty currency into USDT and would then
  // clear only that one.
  if (currency.empty()) {
    balance_cache_.clear();
    return;
  }
  const std::string wanted = upper_or_usdt(currency);
  drop_entries(balance_cache_, wanted);
  drop_entries(balance_cache_, "account:" + wanted);
}

void BinanceFuturesAPI::clear_market_cache(std::string_view symbol) {
  std::lock_guard lock(mutex_);
  if (symbol.empty()) {
    market_cache_.clear();
    return;
  }
  // The colon ends the symbol, so clearing "ETHUSD" leaves "ETHUSDT:m1" alone while removing all
  // frames of "ETHUSD".
  const std::string prefix = std::string(symbol) + ":";
  std::erase_if(market_cache_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace brightloom
