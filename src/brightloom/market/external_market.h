#pragma once
// Public Binance USD-M futures candles as non-broker market context, and the pieces of the public
// kline API that every reader of it shares (hosts, interval names, answer and row reading).
//
// `ExternalGoldMarket` reads the candles of the external perpetual that matches the trading symbol
// (XAUUSDT for gold) and returns them in the shape of a market snapshot. The martingale controller
// uses it only when the broker's own market is missing or stale; its prices never become order
// prices. The built-in hosts below are the defaults; constructors take a replacement, so tests can
// reach a loopback fake.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/http.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// ---- The public kline API ----------------------------------------------------------------------

// The Binance USD-M futures host, and alternate hosts of the same API tried after it.
inline constexpr std::string_view BINANCE_FUTURES_BASE_URL = "https://fapi.binance.com";
inline constexpr std::array<std::string_view, 3> BINANCE_FUTURES_ALTERNATE_BASE_URLS = {
    "https://fapi1.binance.com", "https://fapi2.binance.com", "https://fapi3.binance.com"};
inline constexpr std::string_view BINANCE_KLINES_PATH = "/fapi/v1/klines";
inline constexpr std::string_view BINANCE_TIME_PATH = "/fapi/v1/time";

// The kline interval of a frame: "1m", "5m", "15m", "1h", "4h", "1d".
std::string_view binance_interval(Timeframe frame);

// One kline row as Binance writes it: [open time ms, open, high, low, close, volume, close time ms,
// quote volume, trades, taker buy volume, ...]; numbers may come as texts.
struct BinanceKline {
  std::int64_t open_time_ms = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  std::int64_t close_time_ms = 0;
  double taker_buy_volume = 0.0;
};

// Reads one row. Throws ValueError when the row is not a list of at least 10 elements or one of
// the elements read here is not a finite number. Pure.
BinanceKline parse_binance_kline(const Json& row);

// The JSON list of a kline answer's body. Throws ValueError "Binance returned an empty response"
// for an empty body, JsonParseError for text that is not JSON and ValueError "Binance returned a
// non-list kline response" for JSON that is not a list. Pure.
Json binance_kline_list(const HttpResponse& response);

// ---- The external gold feed --------------------------------------------------------------------

// One candle of the external market; times in UTC epoch seconds.
struct ExternalBar {
  std::int64_t time = 0;        // open time
  std::int64_t close_time = 0;  // last millisecond of the candle, truncated to its second
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  double taker_buy_volume = 0.0;
  double taker_sell_volume = 0.0;  // volume minus taker buy, not below 0
  double delta = 0.0;              // taker buy minus taker sell
  double delta_ratio = 0.0;        // delta / volume, 0 when the volume is 0

  static ExternalBar from_kline(const BinanceKline& kline);
  Json to_json() const;
};

// The feed's market: six candle lists, oldest first, the last still forming.
struct ExternalGoldSnapshot {
  static constexpr std::string_view kPriceUsage = "market_regime_only_not_order_price";

  std::int64_t timestamp = 0;       // the exchange's server time, whole seconds
  std::int64_t server_time_ms = 0;  // the same, milliseconds
  std::string symbol;               // upper case
  std::string source;               // "Binance Futures <symbol> Perpetual"
  std::string price_usage = std::string(kPriceUsage);
  std::array<std::vector<ExternalBar>, 6> frames;

  const std::vector<ExternalBar>& bars(Timeframe frame) const { return frames[static_cast<int>(frame)]; }
  // {timestamp, server_time_ms, symbol, source, price_usage, m1, m5, m15, h1, h4, d1}.
  Json to_json() const;
};

class ExternalGoldMarket {
 public:
  static constexpr std::string_view kUserAgent = "Brightloom/1.0";
  static constexpr std::chrono::seconds kRequestTimeout{20};
  // The candles each snapshot asks for, in request order after the server time.
  struct FrameRequest {
    Timeframe frame;
    int limit;
  };
  static constexpr std::array<FrameRequest, 6> kFrameRequests = {{{Timeframe::kM1, 1000},
                                                                   {Timeframe::kM5, 1000},
                                                                   {Timeframe::kM15, 1000},
                                                                   {Timeframe::kH1, 1000},
                                                                   {Timeframe::kH4, 600},
                                                                   {Timeframe::kD1, 365}}};
  // A list shorter than min(limit, this) fails the snapshot.
  static constexpr int kMinimumCandles = 50;

  // `symbol` is stored upper-cased. `base_url` is the futures host (tests pass a loopback fake).
  // `logger` receives one warning per failed snapshot; null means the application logger.
  explicit ExternalGoldMarket(std::string symbol = "XAUUSDT",
                              std::string base_url = std::string(BINANCE_FUTURES_BASE_URL),
                              LoggerPtr logger = nullptr);

  const std::string& symbol() const { return symbol_; }
  const std::string& base_url() const { return http_.options().base_url; }

  // Seven sequential requests: the server time, then M1, M5, M15, H1, H4 and D1 candles. Any
  // failure (network, status, answer format, too few candles) gives nullopt, never a partial
  // snapshot. Holds no state: safe to call from several threads at once.
  std::optional<ExternalGoldSnapshot> snapshot() const;

  // The snapshot's server second minus the close time of its newest M1 candle, not below 0 (the
  // whole server time when it has no M1 candle).
  std::int64_t lag_seconds(const ExternalGoldSnapshot& snapshot) const;

  // The external perpetual trades around the clock.
  bool market_expected_open() const { return true; }

 private:
  ExternalGoldSnapshot fetch() const;

  std::string symbol_;
  HttpClient http_;
  LoggerPtr logger_;
};

}  // namespace brightloom
