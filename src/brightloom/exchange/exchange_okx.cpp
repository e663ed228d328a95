#include "brightloom/exchange/exchange_okx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/decimal.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom {
namespace {

constexpr std::string_view kVenue = "okx";
constexpr double kRequestMaximum = 10.0;
constexpr int kPageSize = 100;
constexpr int kMaxPages = 20;
// One read per type, except "conditional" and "oco", which the venue answers in one read.
constexpr std::array<const char*, 3> kAlgoTypes = {"conditional,oco", "trigger", "move_order_stop"};
constexpr const char* kAuthText = "请核对账户注册区域、API密钥和正式/模拟盘选项；不会自动切换交易环境";
constexpr const char* kExpiredText = "OKX 50102: 请求时间已过期，下轮校时后重查订单；本次不重复发送";
constexpr const char* kPagingText = "OKX挂单分页未能完整确认，暂不重复开仓";

ExchangeAPIError venue_error(const std::string& message, int status = 0, std::string code = {}) {
  return ExchangeAPIError(message, std::string(kVenue), status, std::move(code));
}

std::string checked_credential(std::string_view value, std::string_view label) {
  std::string text = loose::trim(value);
  if (text.empty()) throw venue_error(fmt::format("OKX {}不能为空", label));
  for (unsigned char c : text) {
    if (c >= 0x80) {
      throw venue_error(fmt::format(
          "OKX {}含中文、全角符号或不可见的非英文字符；请从OKX API管理页重新复制，不要手动输入或复制字段名称", label));
    }
  }
  for (unsigned char c : text) {
    if (c < 33 || c > 126) throw venue_error(fmt::format("OKX {}含空格或不可见字符；请从OKX API管理页重新复制", label));
  }
  return text;
}

std::string form_query(const Json& params) { return params.is_object() ? _exchange_form_query(params) : std::string(); }

bool is_rate_code(std::string_view code) { return code == "50011" || code == "50040" || code == "50061"; }

bool rotates_on(int status) {
  return status == 403 || status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool has_text(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return false;
  return !loose::text(row[key]).empty();
}

double number_field(const Json& row, const char* key, std::string_view label) {
  const Json& value = loose::member(row, key);
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return 0.0;
  std::optional<double> number = loose::number(value);
  if (!number || !std::isfinite(*number)) throw venue_error(fmt::format("{}：{}", label, key));
  return *number;
}

std::string order_key(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    if (has_text(row, key)) return loose::text(row[key]);
  }
  return {};
}

}  // namespace

std::string okx_signature(std::string_view secret, std::string_view stamp, std::string_view method,
                          std::string_view request_path, std::string_view body) {
  std::string message;
  message.append(stamp).append(method).append(request_path).append(body);
  return base64_encode(hmac_sha256(secret, message));
}

std::string okx_timestamp(std::int64_t epoch_ms) {
  std::int64_t seconds = epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000;
  int millis = static_cast<int>(epoch_ms - seconds * 1000);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

ExchangeBarSeries okx_bars_from_candles(const Json& data, std::string_view bar_name) {
  const std::string bar_text(bar_name);
  ExchangeBarSeries bars;
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    const Json& row = *it;
    if (!row.is_array() || row.size() < 9) throw venue_error(fmt::format("OKX {} K线响应格式异常", bar_text));
    auto value = [&](int index) {
      std::optional<double> number = loose::number(row[index]);
      if (!number || !std::isfinite(*number)) {
        throw venue_error(fmt::format("OKX {} K线字段无效：{}", bar_text, loose::text(row[index])));
      }
      return *number;
    };
    ExchangeBar bar;
    bar.time = static_cast<std::int64_t>(value(0)) / 1000;
    bar.open = value(1);
    bar.high = value(2);
    bar.low = value(3);
    bar.close = value(4);
    bar.volume = value(5);
    bar.volume_quote = value(7);
    bar.confirmed = loose::text(row[8]) == "1";
    bars.push_back(bar);
  }
  if (bars.empty()) throw venue_error(fmt::format("OKX {} K线为空", bar_text));
  return bars;
}

OKXSwapAPI::OKXSwapAPI(std::string api_key, std::string api_secret, std::string passphrase, bool testnet,
                       std::string api_region, OKXSwapOptions options)
    : ExchangeVenueClient({.venue = std::string(kVenue),
                           .label = "OKX",
                           .testnet = testnet,
                           .rate_scope = std::string(testnet ? kRateScopeOkxDemo : kRateScopeOkx),
                           .clock = options.clock,
                           .rate_limits = options.rate_limits,
                           .sleeper = std::move(options.sleeper),
                           .busy_wait = options.busy_wait,
                           .http_timeout = std::chrono::seconds(10),
                           .proxy = options.proxy,
                           .user_agent = options.user_agent.empty()
                                             ? "Mozilla/5.0 (Windows NT 10.0; Win64; x64) " + user_agent()
                                             : options.user_agent}),
      api_key_(checked_credential(api_key, "API Key")),
      secret_(checked_credential(api_secret, "Secret Key")),
      passphrase_(checked_credential(passphrase, "Passphrase")) {
  std::string region = loose::lower(loose::trim(api_region));
  if (region.empty()) region = "global";
  auto given = options.region_bases.find(region);
  if (given != options.region_bases.end() && !given->second.empty()) {
    set_base_urls(given->second);
  } else if (region == "global") {
    set_base_urls(std::vector<std::string>(3, std::string(kOkxGlobalBase)));
  } else if (region == "eu") {
    set_base_urls({std::string(kOkxEuBase)});
  } else if (region == "us_au") {
    set_base_urls({std::string(kOkxUsAuBase)});
  }
  if (region != "global" && region != "eu" && region != "us_au") throw venue_error("请选择正确的OKX账户注册区域");
}

std::int64_t OKXSwapAPI::server_time_ms() {
  Json data = request("GET", "/api/v5/public/time", Json::object(), false);
  const Json& first = data.empty() ? Json() : data[0];
  std::optional<std::int64_t> ts;
  if (has_text(first, "ts")) ts = loose::integer(first["ts"], false);
  if (!ts) throw venue_error("OKX服务器时间不可用");
  return *ts;
}

Json OKXSwapAPI::request(std::string_view method_in, std::string_view path, const Json& params, bool signed_call) {
  begin_request(kRequestMaximum);
  const std::string method = loose::upper(method_in);
  sync_if_due(signed_call);
  const bool is_get = method == "GET";
  const int tries = is_get ? static_cast<int>(base_urls().size()) : 1;
  std::string request_path(path);
  std::string body;
  if (is_get) {
    std::string query = form_query(params);
    if (!query.empty()) request_path += "?" + query;
  } else {
    // Serialised once: exactly these bytes are signed and sent.
    body = loose::dump_compact(params.is_null() ? Json::object() : params);
  }

  auto build = [&] {
    HttpRequest http_request;
    http_request.method = method;
    http_request.url = request_path;
    http_request.body = body;
    http_request.headers = {{"Content-Type", "application/json"},
                            {"Accept", "application/json"},
                            {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                            {"Connection", "close"}};
    if (signed_call) {
      const std::string stamp = okx_timestamp(epoch_millis(clock_.now()) + offset_ms());
      http_request.headers.emplace_back("OK-ACCESS-KEY", api_key_);
      http_request.headers.emplace_back("OK-ACCESS-SIGN", okx_signature(secret_, stamp, method, request_path, body));
      http_request.headers.emplace_back("OK-ACCESS-TIMESTAMP", stamp);
      http_request.headers.emplace_back("OK-ACCESS-PASSPHRASE", passphrase_);
    }
    if (testnet_) http_request.headers.emplace_back("x-simulated-trading", "1");
    return http_request;
  };
  auto read = [&](const HttpResponse& response, const std::string& detail, const EndpointTry& step) {
    return read_answer(response, detail, step, method, path, signed_call);
  };
  return send_over_endpoints(tries, kRequestMaximum, build, read);
}

ExchangeVenueClient::EndpointReading OKXSwapAPI::read_answer(const HttpResponse& response, const std::string& detail,
                                                             const EndpointTry& step, std::string_view method,
                                                             std::string_view path, bool signed_call) {
  Json answer;
  if (response.status < 200 || response.status >= 300) {
    // OKX sends its authentication and clock codes with 401: those go through the code rules.
    std::optional<Json> parsed;
    try {
      parsed = parse_json(response.body);
    } catch (const Error&) {
    }
    std::string code = parsed && parsed->is_object() && parsed->contains("code") ? loose::text((*parsed)["code"]) : "";
    const bool coded = is_rate_code(code) || code == "50102" || code == "50101" || code == "50111" ||
                       code == "50119";
    if (!coded) {
      ExchangeAPIError failure =
          venue_error(fmt::format("OKX HTTP {}: {}", response.status, detail), response.status, code);
      if (!rotates_on(response.status) && detail.find("1010") == std::string::npos) throw failure;
      return EndpointReading::move_on(std::move(failure));
    }
    answer = std::move(*parsed);
  } else {
    try {
      answer = parse_json(response.body);
    } catch (const Error& error) {
      throw venue_error(fmt::format("OKX响应格式错误：{}", error.what()), response.status);
    }
  }

  if (!answer.is_object()) throw venue_error("OKX response is empty or not JSON object", response.status);
  if (!answer.contains("code")) throw venue_error("OKX响应缺少状态码，不能确认账户或订单状态", response.status);
  const std::string code = loose::text(answer["code"]);
  bool rate_limited = is_rate_code(code);
  const Json& data = loose::member(answer, "data");
  if (data.is_array()) {
    for (const Json& row : data) {
      if (row.is_object() && is_rate_code(loose::text(loose::member(row, "sCode")))) rate_limited = true;
    }
  }
  if (rate_limited) throw _defer_rate_limit(request_frame(), {}, "", false, std::string(kVenue), response.status);
  if (code == "50102" && step.attempt == 1 && signed_call && step.may_rotate) {
    forget_sync();
    sync_time();
    return EndpointReading::resend();
  }
  if (code == "50101" || code == "50111" || code == "50119") {
    throw venue_error(fmt::format("OKX {}: {}", code, kAuthText), response.status, code);
  }
  if (code == "50102") {
    forget_sync();
    throw venue_error(kExpiredText, response.status, code);
  }
  if (code == "1" || code == "2") {
    // The venue's "All operations failed" keeps the reason in the refused row.
    if (data.is_array()) {
      for (const Json& row : data) {
        const std::string row_code = loose::text(loose::member(row, "sCode"));
        if (row_code.empty() || row_code == "0") continue;
        std::string reason = loose::text(loose::member(row, "sMsg"));
        if (reason.empty()) reason = loose::text(loose::member(answer, "msg"));
        const bool order = method == "POST" && path == "/api/v5/trade/order";
        throw venue_error(fmt::format("OKX{} {}: {}", order ? "下单失败" : "", row_code, reason.empty() ? "未知错误" : reason),
                          response.status, row_code);
      }
    }
  }
  if (code != "0") {
    throw venue_error(fmt::format("OKX {}: {}", code, loose::text(loose::member(answer, "msg"))), response.status,
                      code);
  }
  return EndpointReading::done(_exchange_list(data, "OKX"));
}

ExchangeCredentialCheck OKXSwapAPI::validate_credentials() {
  Json data = request("GET", "/api/v5/account/config");
  if (data.empty() || !data[0].is_object()) {
    throw venue_error("OKX账户配置响应格式异常，请确认API读取权限、Passphrase和正式/模拟盘选项");
  }
  const Json& config = data[0];
  std::set<std::string> permissions;
  std::string perm = loose::text(loose::member(config, "perm"));
  std::size_t start = 0;
  while (start <= perm.size()) {
    std::size_t comma = perm.find(',', start);
    std::string part = loose::lower(loose::trim(perm.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!part.empty()) permissions.insert(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!permissions.empty() && !permissions.count("trade")) {
    throw venue_error("OKX API没有交易权限；请添加Trade权限并保持Withdraw权限关闭");
  }
  std::string mode = loose::text(loose::member(config, "posMode"));
  if (mode != "net_mode" && mode != "long_short_mode") throw venue_error("OKX持仓模式未确认，请先在交易所启用合约账户");
  {
    std::lock_guard lock(mutex_);
    position_mode_ = mode;
  }
  ExchangeCredentialCheck check;
  check.ok = true;
  check.position_mode = mode;
  check.endpoint = base_url();
  return check;
}

std::string OKXSwapAPI::position_mode() {
  std::lock_guard lock(mutex_);
  return position_mode_;
}

std::string OKXSwapAPI::order_position_side(std::string_view side) {
  if (position_mode().empty()) validate_credentials();
  if (position_mode() != "long_short_mode") return "net";
  std::string upper = loose::upper(side);
  return upper == "BUY" || upper == "LONG" ? "long" : "short";
}

std::vector<std::string> OKXSwapAPI::symbols() {
  Json data = request("GET", "/api/v5/public/instruments", Json{{"instType", "SWAP"}}, false);
  std::vector<std::string> out;
  for (const Json& row : data) {
    if (!row.is_object()) throw venue_error("OKX品种列表响应格式异常");
    if (loose::text(loose::member(row, "state")) == "live" && has_text(row, "instId")) {
      out.push_back(loose::text(row["instId"]));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

ExchangeRules OKXSwapAPI::rules(std::string_view symbol) {
  Json data = request("GET", "/api/v5/public/instruments", Json{{"instType", "SWAP"}, {"instId", symbol}}, false);
  if (data.empty() || !data[0].is_object()) throw venue_error("OKX品种规则响应格式异常或品种不可交易");
  std::vector<Json> rows = _instrument_rows(data, symbol, true);
  if (rows.size() != 1) throw venue_error("OKX未返回所选永续合约的规则");
  ExchangeRules rules;
  rules.raw = rows[0];
  rules.tick_size = loose::text(loose::member(rows[0], "tickSz"));
  rules.lot_size = loose::text(loose::member(rows[0], "lotSz"));
  rules.min_size = loose::text(loose::member(rows[0], "minSz"));
  rules.contract_value = loose::text(loose::member(rows[0], "ctVal"));
  rules.market_max_qty = decimal::from_json(loose::member(rows[0], "maxMktSz")).value_or(Decimal(0));
  return rules;
}

std::string OKXSwapAPI::settlement_currency(std::string_view symbol) {
  ExchangeRules found = rules(symbol);
  std::string currency = loose::text(loose::member(found.raw, "settleCcy"));
  if (currency.empty()) currency = loose::text(loose::member(found.raw, "quoteCcy"));
  return currency.empty() ? std::string("USDT") : loose::upper(currency);
}

ExchangeMarketSnapshot OKXSwapAPI::market(std::string_view symbol) {
  struct Frame {
    const char* key;
    const char* bar;
    int limit;
  };
  static constexpr Frame kFrames[] = {{"m1", "1m", 240}, {"m5", "5m", 180}, {"m15", "15m", 160},
                                      {"h1", "1H", 120}, {"h4", "4H", 90},  {"d1", "1D", 45}};
  ExchangeMarketSnapshot snapshot;
  snapshot.source = "OKX Swap";
  snapshot.symbol = std::string(symbol);
  for (const Frame& frame : kFrames) {
    Json data = request("GET", "/api/v5/market/candles",
                        Json{{"instId", symbol}, {"bar", frame.bar}, {"limit", std::to_string(frame.limit)}}, false);
    ExchangeBarSeries bars = okx_bars_from_candles(data, frame.bar);
    snapshot.timeframes[frame.key] = std::move(bars);
  }
  const ExchangeBarSeries& m1 = snapshot.frame("m1");
  try {
    Json row = ticker(symbol);
    snapshot.bid = number_field(row, "bidPx", "OKX行情字段无效");
    snapshot.ask = number_field(row, "askPx", "OKX行情字段无效");
  } catch (const Error&) {
    if (m1.empty()) throw venue_error("OKX行情报价和M1 K线均为空");
    snapshot.bid = snapshot.ask = m1.back().close;
  }
  snapshot.latest_bar_age_seconds =
      std::max(0.0, epoch_seconds(clock_.now()) - static_cast<double>(m1.back().time) - 60.0);
  return snapshot;
}

Json OKXSwapAPI::ticker(std::string_view symbol) {
  Json data = request("GET", "/api/v5/market/ticker", Json{{"instId", symbol}}, false);
  return data.empty() ? Json() : data[0];
}

Json OKXSwapAPI::cached_read(const std::string& key, double fresh, double stale, const std::function<Json()>& loader) {
  {
    std::lock_guard lock(mutex_);
    auto found = read_cache_.find(key);
    if (found != read_cache_.end() && now_mono() - found->second.first <= fresh) return found->second.second;
  }
  const double taken = now_mono();
  Json value;
  try {
    value = loader();
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError&) {
    std::lock_guard lock(mutex_);
    auto found = read_cache_.find(key);
    if (found != read_cache_.end() && now_mono() - found->second.first <= stale) return found->second.second;
    throw;
  }
  std::lock_guard lock(mutex_);
  read_cache_[key] = {taken, value};
  return value;
}

void OKXSwapAPI::clear_cache(std::string_view prefix, std::string_view symbol) {
  std::lock_guard lock(mutex_);
  for (auto it = read_cache_.begin(); it != read_cache_.end();) {
    std::string_view key = it->first;
    bool match = key.starts_with(prefix) && (symbol.empty() || key.substr(prefix.size()) == symbol);
    it = match ? read_cache_.erase(it) : std::next(it);
  }
}

void OKXSwapAPI::clear_trade_caches() {
  for (std::string_view prefix : {"positions:", "orders:", "balance:", "quote:"}) clear_cache(prefix, {});
}

ExchangeBalance OKXSwapAPI::balance(std::string_view currency_in) {
  std::string currency = loose::upper(loose::trim(currency_in));
  if (currency.empty()) currency = "USDT";
  Json data = cached_read("balance:" + currency, 8, 45, [&] {
    return request("GET", "/api/v5/account/balance", Json{{"ccy", currency}});
  });
  if (!data.is_array() || (!data.empty() && !data[0].is_object())) throw venue_error("OKX余额响应格式异常");
  Json details = data.empty() ? Json::array() : loose::member(data[0], "details");
  if (details.is_null()) details = Json::array();
  if (!details.is_array()) throw venue_error("OKX余额明细响应格式异常");
  Json detail = Json::object();
  for (const Json& row : details) {
    if (!row.is_object()) throw venue_error("OKX余额明细响应格式异常");
    if (loose::upper(loose::text(loose::member(row, "ccy"))) == currency) {
      detail = row;
      break;
    }
  }
  ExchangeBalance result;
  result.currency = currency;
  result.equity = number_field(detail, "eq", "OKX余额字段无效");
  result.balance = has_text(detail, "cashBal") ? number_field(detail, "cashBal", "OKX余额字段无效") : result.equity;
  result.available = number_field(detail, "availEq", "OKX余额字段无效");
  result.unrealized = result.equity - result.balance;
  return result;
}

std::vector<ExchangePositionRow> OKXSwapAPI::positions(std::string_view symbol, bool allow_stale) {
  auto loader = [&] {
    Json data = request("GET", "/api/v5/account/positions", Json{{"instType", "SWAP"}, {"instId", symbol}});
    Json rows = Json::array();
    for (Json& row : _instrument_rows(data, symbol, true, true)) rows.push_back(std::move(row));
    return rows;
  };
  Json rows = allow_stale ? cached_read("positions:" + std::string(symbol), 2, 30, loader) : loader();
  return {rows.begin(), rows.end()};
}

double OKXSwapAPI::quote(std::string_view symbol) {
  Json row = cached_read("last:" + std::string(symbol), 1, 10, [&] {
    Json found = ticker(symbol);
    if (!found.is_object()) throw venue_error("OKX行情报价为空");
    return found;
  });
  return number_field(row, "last", "OKX行情字段无效");
}

ExchangeBookQuote OKXSwapAPI::book_quote(std::string_view symbol) {
  Json row = cached_read("quote:" + std::string(symbol), 1, 10, [&] {
    Json found = ticker(symbol);
    if (!found.is_object()) throw venue_error("OKX order book quote is empty");
    return found;
  });
  return {number_field(row, "bidPx", "OKX行情字段无效"), number_field(row, "askPx", "OKX行情字段无效")};
}

std::vector<Json> OKXSwapAPI::pending_pages(std::string_view path, const Json& params) {
  std::vector<Json> rows;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    Json query = params;
    query["limit"] = std::to_string(kPageSize);
    if (page > 0) query["after"] = cursor;
    const Json answer = request("GET", path, query);
    const Json& data = _exchange_list(answer, "OKX挂单");
    for (const Json& row : data) {
      if (!row.is_object()) throw venue_error("OKX挂单字段格式异常");
      rows.push_back(row);
    }
    if (data.size() < static_cast<std::size_t>(kPageSize)) return rows;
    const Json& last = data.back();
    std::string next = has_text(last, "algoId") ? loose::text(last["algoId"]) : loose::text(loose::member(last, "ordId"));
    if (next.empty() || next == cursor) break;
    cursor = next;
  }
  throw venue_error(kPagingText);
}

std::vector<Json> OKXSwapAPI::load_orders(std::string_view symbol, bool allow_stale) {
  const std::string sym(symbol);
  std::vector<Json> regular =
      _instrument_rows(Json(pending_pages("/api/v5/trade/orders-pending", Json{{"instType", "SWAP"}, {"instId", sym}})),
                       symbol, true);
  std::vector<Json> conditional;
  bool any_failed = false;
  for (const char* type : kAlgoTypes) {
    try {
      Json pages = pending_pages("/api/v5/trade/orders-algo-pending",
                                 Json{{"instType", "SWAP"}, {"instId", sym}, {"ordType", type}});
      for (Json& row : _instrument_rows(pages, symbol, true)) {
        row["orderId"] = loose::member(row, "algoId");
        row["type"] = has_text(row, "slTriggerPx") ? "STOP_MARKET" : "TAKE_PROFIT";
        row["_algo"] = true;
        conditional.push_back(std::move(row));
      }
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError&) {
      if (!allow_stale) throw;
      any_failed = true;
    }
  }
  if (any_failed) {
    std::lock_guard lock(mutex_);
    auto found = read_cache_.find("orders:" + sym);
    if (found == read_cache_.end()) throw venue_error("OKX网络临时中断，策略保护单暂时无法查询，状态未知，稍后自动重试");
    for (const Json& row : found->second.second) {
      if (loose::truthy(loose::member(row, "_algo"))) conditional.push_back(row);
    }
  }
  std::vector<Json> merged;
  std::map<std::string, std::size_t> places;
  for (std::vector<Json>* list : {&regular, &conditional}) {
    for (Json& row : *list) {
      std::string id = order_key(row);
      if (!id.empty()) {
        auto found = places.find(id);
        if (found != places.end()) {
          merged[found->second] = std::move(row);
          continue;
        }
        places[id] = merged.size();
      }
      merged.push_back(std::move(row));
    }
  }
  return merged;
}

std::vector<ExchangeOrderRow> OKXSwapAPI::orders(std::string_view symbol, bool allow_stale) {
  if (!allow_stale) return load_orders(symbol, false);
  Json rows = cached_read("orders:" + std::string(symbol), 6, 45, [&] { return Json(load_orders(symbol, true)); });
  return {rows.begin(), rows.end()};
}

Json OKXSwapAPI::place(const Json& params) {
  Json data;
  try {
    data = request("POST", "/api/v5/trade/order", params);
  } catch (...) {
    clear_trade_caches();
    throw;
  }
  clear_trade_caches();
  if (data.empty() || !data[0].is_object()) throw venue_error("OKX下单响应缺少订单结果");
  const Json& row = data[0];
  if (has_text(row, "sCode") && loose::text(row["sCode"]) != "0") {
    std::string message = loose::text(loose::member(row, "sMsg"));
    throw venue_error(fmt::format("OKX下单失败 {}: {}", loose::text(row["sCode"]), message.empty() ? "未知错误" : message),
                      0, loose::text(row["sCode"]));
  }
  return row;
}

Json OKXSwapAPI::cancel(std::string_view symbol, const Json& order_id) {
  const std::string id = loose::text(order_id);
  Json target;
  for (const Json& row : orders(symbol, true)) {
    if (order_key(row) == id) {
      target = row;
      break;
    }
  }
  Json data;
  if (target.is_object() && loose::truthy(loose::member(target, "_algo"))) {
    std::string algo = has_text(target, "algoId") ? loose::text(target["algoId"]) : id;
    data = request("POST", "/api/v5/trade/cancel-algos", Json::array({Json{{"instId", symbol}, {"algoId", algo}}}));
  } else {
    data = request("POST", "/api/v5/trade/cancel-order", Json{{"instId", symbol}, {"ordId", id}});
  }
  clear_trade_caches();
  return data;
}

Json OKXSwapAPI::cancel_all(std::string_view symbol) {
  Json answers = Json::array();
  for (const Json& row : orders(symbol, true)) {
    if (loose::truthy(loose::member(row, "_algo"))) {
      std::string algo = has_text(row, "algoId") ? loose::text(row["algoId"]) : order_key(row);
      answers.push_back(
          request("POST", "/api/v5/trade/cancel-algos", Json::array({Json{{"instId", symbol}, {"algoId", algo}}})));
      clear_trade_caches();
    } else {
      answers.push_back(cancel(symbol, Json(order_key(row))));
    }
  }
  return answers;
}

Json OKXSwapAPI::amend_protection(std::string_view symbol, const ExchangeOrderRow& order, std::string_view action,
                                  std::string_view new_price) {
  std::string algo = has_text(order, "algoId") ? loose::text(order["algoId"]) : loose::text(loose::member(order, "orderId"));
  if (algo.empty()) throw venue_error("OKX保护单缺少Algo ID，原保护保持不变");
  Json body = {{"instId", symbol}, {"algoId", algo}};
  if (action == "MOVE_STOP") {
    body["newSlTriggerPx"] = std::string(new_price);
    body["newSlOrdPx"] = "-1";
  } else {
    body["newTpTriggerPx"] = std::string(new_price);
    body["newTpOrdPx"] = "-1";
  }
  Json answer = request("POST", "/api/v5/trade/amend-algos", body);
  return Json{{"old", order}, {"amended", answer}, {"new_price", std::string(new_price)}, {"action", std::string(action)}};
}

Json OKXSwapAPI::close_market(std::string_view symbol, const ExchangePositionRow& position) {
  std::string pos_side = has_text(position, "posSide") ? loose::text(position["posSide"]) : "net";
  std::optional<Decimal> amount = decimal::from_json(loose::member(position, "pos"));
  if (!amount) throw venue_error("OKX持仓数量无效，不能市价平仓");
  const bool sell = (pos_side == "net" || pos_side == "long") && *amount > 0;
  Json body = {{"instId", symbol},
               {"tdMode", has_text(position, "mgnMode") ? loose::text(position["mgnMode"]) : "cross"},
               {"side", sell ? "sell" : "buy"},
               {"posSide", pos_side},
               {"ordType", "market"},
               {"sz", decimal::format(boost::multiprecision::abs(*amount))}};
  if (pos_side == "net") body["reduceOnly"] = true;
  if (const Json& id = loose::member(position, "_close_client_id"); id.is_string() && !id.get<std::string>().empty()) {
    body["clOrdId"] = id;
  }
  return place(body);
}

std::vector<Json> OKXSwapAPI::trade_history(std::string_view symbol, std::int64_t start_ms) {
  Json data = request("GET", "/api/v5/trade/fills-history",
                      Json{{"instType", "SWAP"}, {"instId", symbol}, {"begin", std::to_string(std::max<std::int64_t>(0, start_ms))},
                           {"limit", "100"}});
  std::vector<Json> rows;
  for (const Json& row : data) {
    if (row.is_object()) rows.push_back(row);
  }
  return rows;
}

void apply_exchange_base_urls(const Config& settings, OKXSwapOptions& okx, BinanceFuturesOptions& binance) {
  auto given = [&](const keys::TextKey& key, std::string_view built_in) {
    std::string base = loose::trim(settings.get(key));
    while (base.ends_with('/')) base.pop_back();
    return base == built_in ? std::string() : base;
  };
  const std::string binance_base = given(keys::binance_base_url, kBinanceProductionBase);
  if (!binance_base.empty() && binance.base_urls.empty()) binance.base_urls = {binance_base};
  const std::string okx_base = given(keys::okx_base_url, kOkxGlobalBase);
  if (!okx_base.empty()) {
    for (const char* region : {"global", "eu", "us_au"}) okx.region_bases.try_emplace(region, std::vector{okx_base});
  }
}

std::unique_ptr<ExchangeAPI> create_exchange_api(const ExchangeAccountRecord& account, OKXSwapOptions okx,
                                                 BinanceFuturesOptions binance) {
  const Json credentials = account.credentials && account.credentials->is_object() ? *account.credentials : Json::object();
  auto field = [&](const char* key) { return loose::text(loose::member(credentials, key)); };
  const std::string venue = loose::lower(loose::trim(account.exchange));
  if (venue == "binance") {
    return std::make_unique<BinanceFuturesAPI>(field("api_key"), field("api_secret"), account.testnet, std::move(binance));
  }
  if (venue == "okx") {
    std::string region = field("api_region");
    return std::make_unique<OKXSwapAPI>(field("api_key"), field("api_secret"), field("passphrase"), account.testnet,
                                        region.empty() ? std::string("global") : region, std::move(okx));
  }
  throw venue_error("不支持的交易所");
}

}  // namespace brightloom
