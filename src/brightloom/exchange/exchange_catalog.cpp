/*
 * Fetches the list of tradable symbols of a venue over HTTP and answers substring searches on it.
 * A search first looks in the per-venue cache, downloads and stores the list when the entry is
 * missing or too old, and then filters a private copy of it. The lock is released during the
 * download, so two threads that miss together may both fetch, and the later store wins. A failed
 * download throws before the store and leaves the cache as it was.
 */
#include "brightloom/exchange/exchange_catalog.h"

#include <algorithm>

#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_binance.h"

namespace brightloom {
namespace {

constexpr double kCacheSeconds = 1800.0;
constexpr std::size_t kLimit = 300;

}  // namespace

ExchangeCatalog::ExchangeCatalog(ExchangeCatalogOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      http_(HttpClientOptions{.base_url = {},
                              .timeout = std::chrono::seconds(12),
                              .connect_timeout = std::chrono::seconds(10),
                              .stall_timeout = std::chrono::milliseconds(0),
                              .follow_redirects = true,
                              .max_redirects = 10,
                              .proxy = options_.proxy,
                              .user_agent = {},
                              .default_headers = {}}) {}

std::vector<std::string> ExchangeCatalog::load(const std::string& exchange) const {
  // The comparison is exact, so the name has to arrive lower-cased, as symbols() passes it.
  const bool binance = exchange == "binance";
  std::string url = binance ? options_.binance_base + "/fapi/v1/exchangeInfo"
                            : options_.okx_base + "/api/v5/public/instruments?instType=SWAP";
  const char* venue = binance ? "binance" : "okx";
  HttpResponse response;
  try {
    response = http_.get(url, {{"Accept", "application/json"}});
  } catch (const Error& error) {
    throw ExchangeAPIError(std::string(binance ? "Binance" : "OKX") + "品种列表读取失败：" + error.what(), venue);
  }
  if (response.status < 200 || response.status >= 300) {
    throw ExchangeAPIError(std::string(binance ? "Binance" : "OKX") + " HTTP " + std::to_string(response.status), venue,
                           response.status);
  }
  Json answer;
  try {
    answer = parse_json(response.body);
  } catch (const Error& error) {
    throw ExchangeAPIError(std::string(binance ? "Binance" : "OKX") + "响应格式错误：" + error.what(), venue);
  }
  if (binance) return binance_symbols_from_info(answer);
  std::vector<std::string> symbols;
  for (const Json& row : _exchange_list(loose::member(_exchange_dict(answer, "OKX"), "data"), "OKX")) {
    if (row.is_object() && loose::text(loose::member(row, "state")) == "live") {
      std::string id = loose::text(loose::member(row, "instId"));
      if (!id.empty()) symbols.push_back(id);
    }
  }
  std::sort(symbols.begin(), symbols.end());
  return symbols;
}

std::vector<std::string> ExchangeCatalog::symbols(std::string_view exchange, std::string_view query) {
  std::string venue = loose::lower(exchange);
  // Taken before any download, so a stored list ages from the start of its request and not from
  // its arrival.
  const double now = epoch_seconds(clock_.now());
  std::vector<std::string> all;
  bool cached = false;
  {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(venue);
    // An entry aged exactly 1800 s is still served; at 1801 s it is fetched again.
    if (found != cache_.end() && now - found->second.first <= kCacheSeconds) {
      all = found->second.second;
      cached = true;
    }
  }
  if (!cached) {
    all = load(venue);
    std::lock_guard lock(mutex_);
    cache_[venue] = {now, all};
  }
  // Only the query is upper-cased and punctuation counts: "btc-usdt" finds "BTC-USDT-SWAP", while
  // "btcusdt" does not.
  std::string wanted = loose::upper(loose::trim(query));
  std::vector<std::string> out;
  for (const std::string& symbol : all) {
    if (out.size() >= kLimit) break;
    if (wanted.empty() || symbol.find(wanted) != std::string::npos) out.push_back(symbol);
  }
  return out;
}

}  // namespace brightloom
