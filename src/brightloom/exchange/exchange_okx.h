#pragma once
// The OKX v5 client for perpetual swaps (instrument type "SWAP") behind `ExchangeAPI`.
//
// Requests are signed with Base64 HMAC-SHA256 over stamp + method + path with query + body, where
// the body is the compact JSON serialised once and sent as exactly those bytes. GETs try every
// base URL of the account's region in turn; POSTs are sent once and never resent. Reads of
// balance, positions, orders and quotes go through one fresh-or-stale cache shared by all callers.
// Credentials never appear in an error text. A client may be shared by any number of threads.
// `position_mode` answers what validation learned ("net_mode"/"long_short_mode"), empty before it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_binance.h"

namespace brightloom {

struct ExchangeAccountRecord;
class Config;

inline constexpr std::string_view kOkxGlobalBase = "https://www.okx.com";
inline constexpr std::string_view kOkxEuBase = "https://my.okx.com";
inline constexpr std::string_view kOkxUsAuBase = "https://app.okx.com";

struct OKXSwapOptions {
  // Region -> base URLs, primary first; a region left out keeps its built-in bases
  // ("global": three of kOkxGlobalBase, "eu": kOkxEuBase, "us_au": kOkxUsAuBase).
  std::map<std::string, std::vector<std::string>> region_bases;
  const Clock* clock = nullptr;           // null: the system clock
  RateLimitTable* rate_limits = nullptr;  // null: the process-wide table
  std::function<void(double)> sleeper;    // waits between endpoint tries; null: a real sleep
  std::chrono::milliseconds busy_wait = kNetworkSlotWait;
  std::string user_agent;  // empty: the browser prefix and the program's user agent
  ProxyMode proxy = ProxyMode::kSystem;
};

// The OK-ACCESS-SIGN value: standard Base64 of HMAC-SHA256(secret, stamp + method + path + body).
std::string okx_signature(std::string_view secret, std::string_view stamp, std::string_view method,
                          std::string_view request_path, std::string_view body);
// UTC epoch milliseconds as "2025-01-02T03:04:05.678Z".
std::string okx_timestamp(std::int64_t epoch_ms);

// The bars of one candles "data" list of `bar` ("1m", "1H", ...), oldest first (the venue lists
// newest first); empty, short or unreadable rows raise the texts the client raises.
ExchangeBarSeries okx_bars_from_candles(const Json& data, std::string_view bar);

class OKXSwapAPI final : public ExchangeVenueClient {
 public:
  OKXSwapAPI(std::string api_key, std::string api_secret, std::string passphrase, bool testnet = false,
             std::string api_region = "global", OKXSwapOptions options = {});

  // `request` and the venue operations from `validate_credentials` to `trade_history` (exchange_api.h).
  BRIGHTLOOM_EXCHANGE_VENUE_OPERATIONS;
  std::optional<ExchangeBalance> account_balance(std::string_view) override { return std::nullopt; }

  std::set<std::string> algo_ids() const override { return {}; }
  void add_algo_id(std::string) override {}

  void clear_positions_cache(std::string_view symbol = {}) override { clear_cache("positions:", symbol); }
  void clear_orders_cache(std::string_view symbol = {}) override { clear_cache("orders:", symbol); }
  void clear_algo_orders_cache(std::string_view symbol = {}) override { clear_cache("orders:", symbol); }
  void clear_rules_cache(std::string_view) override {}
  void clear_balance_cache(std::string_view currency = {}) override { clear_cache("balance:", currency); }
  void clear_market_cache(std::string_view) override {}
  void clear_quote_cache(std::string_view symbol = {}) override {
    clear_cache("quote:", symbol);
    clear_cache("last:", symbol);
  }

 private:
  std::int64_t server_time_ms() override;
  // The code rules of one answer of `method` `path` (2xx, or a non-2xx that carries a venue code).
  EndpointReading read_answer(const HttpResponse& response, const std::string& detail, const EndpointTry& step,
                              std::string_view method, std::string_view path, bool signed_call);
  Json cached_read(const std::string& key, double fresh, double stale, const std::function<Json()>& loader);
  std::vector<Json> pending_pages(std::string_view path, const Json& params);
  std::vector<Json> load_orders(std::string_view symbol, bool allow_stale);
  Json ticker(std::string_view symbol);
  void clear_cache(std::string_view prefix, std::string_view symbol);
  void clear_trade_caches();

  const std::string api_key_;
  const std::string secret_;
  const std::string passphrase_;

  // State below is protected by mutex_, which is never held across a network call.
  mutable std::mutex mutex_;
  std::string position_mode_;
  std::map<std::string, std::pair<double, Json>, std::less<>> read_cache_;
};

// Sets the venues' base URLs of the settings into client options: `binance_base_url` replaces
// the Binance production bases and `okx_base_url` the bases of every OKX region, each only when
// it differs from the built-in host (its default), so the program can run against a loopback
// venue. Bases a caller already set (tests) are kept.
void apply_exchange_base_urls(const Config& settings, OKXSwapOptions& okx, BinanceFuturesOptions& binance);

// Builds the client of an account record with credentials: "binance" or "okx"; any other venue
// fails with "不支持的交易所".
std::unique_ptr<ExchangeAPI> create_exchange_api(const ExchangeAccountRecord& account, OKXSwapOptions okx = {},
                                                 BinanceFuturesOptions binance = {});

}  // namespace brightloom
