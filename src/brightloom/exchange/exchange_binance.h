#pragma once
// The Binance USD-M perpetual futures client: request signing (HMAC-SHA256 over the form-encoded
// query), the venue clock offset, fail-over between production endpoints for reads, rate-limit
// back-off, short read caches, and the normalisation of venue answers into the shared records.
// Positions are read and closed as one-way (net) positions; orders carry no position side.
//
// The secret is only the HMAC key: no log line, error text or exception carries it or a signed
// query. One client may be used from any number of threads: at most two of its requests are on
// the wire at once, time syncs are serialised, and its caches and conditional-order ids sit
// behind one mutex that is never held across a network call (the frame guards its own state).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/http.h"
#include "brightloom/exchange/exchange_api.h"

namespace brightloom {

inline constexpr std::string_view kBinanceProductionBase = "https://fapi.binance.com";
inline constexpr std::string_view kBinanceTestnetBase = "https://testnet.binancefuture.com";

// Contract types the symbol list offers.
inline const std::set<std::string, std::less<>> BINANCE_SUPPORTED_PERPETUAL_TYPES = {"PERPETUAL",
                                                                                     "TRADIFI_PERPETUAL"};

// Readings of venue answers, pure and safe from any thread; they raise what the client raises.
// The sorted tradable perpetuals of an exchangeInfo answer.
std::vector<std::string> binance_symbols_from_info(const Json& info);
// One symbol's rules (exact symbol) of an exchangeInfo answer; "品种不可交易" when it is absent.
ExchangeRules binance_rules_from_info(const Json& info, std::string_view symbol);
// The bars of one klines answer of `interval` ("1m", ...), oldest first.
ExchangeBarSeries binance_bars_from_klines(const Json& answer, std::string_view interval);

struct BinanceFuturesOptions {
  // Production bases, primary first; empty: four entries of kBinanceProductionBase.
  std::vector<std::string> base_urls;
  // The test-network base; empty: kBinanceTestnetBase.
  std::string testnet_base_url;
  const Clock* clock = nullptr;           // null: the system clock
  RateLimitTable* rate_limits = nullptr;  // null: the process-wide table
  // Waits between endpoint tries (seconds); null: a real sleep.
  std::function<void(double)> sleeper;
  // How long a request waits for one of the two slots, and a time sync for the lock.
  std::chrono::milliseconds busy_wait = kNetworkSlotWait;
  // Sent as User-Agent; empty: the program's user agent.
  std::string user_agent;
  ProxyMode proxy = ProxyMode::kSystem;
};

class BinanceFuturesAPI final : public ExchangeVenueClient {
 public:
  BinanceFuturesAPI(std::string api_key, std::string api_secret, bool testnet = false,
                    BinanceFuturesOptions options = {});

  // `request` and the venue operations from `validate_credentials` to `trade_history` (exchange_api.h).
  BRIGHTLOOM_EXCHANGE_VENUE_OPERATIONS;
  std::optional<ExchangeBalance> account_balance(std::string_view currency = "USDT") override;

  std::set<std::string> algo_ids() const override;
  void add_algo_id(std::string id) override;

  void clear_positions_cache(std::string_view symbol = {}) override;
  void clear_orders_cache(std::string_view symbol = {}) override;
  void clear_algo_orders_cache(std::string_view symbol = {}) override;
  void clear_rules_cache(std::string_view symbol = {}) override;
  void clear_balance_cache(std::string_view currency = {}) override;
  void clear_market_cache(std::string_view symbol = {}) override;
  void clear_quote_cache(std::string_view) override {}

  // The lower-case hexadecimal HMAC-SHA256 of `query` under the secret.
  std::string sign(std::string_view query) const;

 private:
  template <typename T>
  struct Cached {
    double at = 0.0;  // monotonic seconds of the read
    T value;
  };

  std::int64_t server_time_ms() override;
  Json request_once(std::string_view method, std::string_view path, const Json& payload, bool signed_call);
  Json exchange_info();
  ExchangeBarSeries read_klines(std::string_view symbol, std::string_view interval, int limit);
  ExchangeBookQuote read_book(std::string_view symbol, std::string_view label);

  const std::string api_key_;
  const std::string secret_;

  // State below is protected by mutex_, which is never held across a network call.
  mutable std::mutex mutex_;
  std::set<std::string> algo_ids_;
  std::map<std::string, Cached<ExchangeRules>, std::less<>> rules_cache_;
  std::map<std::string, Cached<ExchangeBalance>, std::less<>> balance_cache_;  // currency; "account:" + currency
  std::map<std::string, Cached<std::vector<Json>>, std::less<>> positions_cache_;
  std::map<std::string, Cached<std::vector<Json>>, std::less<>> orders_cache_;
  std::map<std::string, Cached<std::vector<Json>>, std::less<>> algo_orders_cache_;
  std::map<std::string, ExchangeBarSeries, std::less<>> market_cache_;  // symbol + ":" + frame
};

}  // namespace brightloom
