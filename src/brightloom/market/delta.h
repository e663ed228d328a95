#pragma once
// External taker order flow aligned bar by bar to the broker's bars.
//
// A broker's MT5 bars carry tick volume but no buyer/seller split. A Delta feed reads the taker
// flow of a public exchange that trades the same underlying and attaches, to each broker bar it can
// match in time, the exchange's volume and Delta (taker buy minus taker sell). The exchange's prices
// are never read into the result: broker prices stay the only price scale.
//
// Two feeds exist: `BinanceDelta` (Binance USD-M futures klines, for gold and the common crypto
// coins) and `HyperliquidDelta` (Hyperliquid recent trades, for two US index aliases);
// `delta_feed_for` picks the one for a trading symbol. An engine owns its feed (the hybrid engine
// shares its trader executor's) and builds a new one when its symbol changes.
//
// Threads: a feed may be called from several threads. Its caches sit behind a mutex that is never
// held during HTTP; refreshes run one at a time, so concurrent callers share one set of requests
// and the request budget (one set per cache period) holds whatever the call rate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/http.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/external_market.h"

namespace brightloom::pure_ai {

// {source, symbol, usage, [limitations,] broker_time_offset_seconds, timeframes {frame:
// {requested_mt5_bars, aligned_bars, bars}}, generated_at, ...}: what engines store in the market
// under "external_time_aligned_order_flow". Bars carry times, volumes and Deltas, never prices.
using TimeAlignedOrderFlow = Json;

// The Hyperliquid info host (the Binance hosts live with the kline API in external_market.h).
inline constexpr std::string_view HYPERLIQUID_INFO_BASE_URL = "https://api.hyperliquid.xyz";
inline constexpr std::string_view HYPERLIQUID_INFO_PATH = "/info";

// The symbol of a feed for a trading symbol without an external market; callers record order flow
// as unavailable instead of calling `enrich`.
inline constexpr std::string_view UNAVAILABLE_DELTA_SYMBOL = "UNAVAILABLE";

// Bar length of a frame in seconds: 60, 300, 900, 3600, 14400, 86400.
std::int64_t timeframe_seconds(Timeframe frame);

// The whole-hour offset subtracted from broker bar times before matching: the newest of the last
// bar times of m1, m5, m15 and h1 minus `now` (whole seconds), rounded to hours (ties to even);
// that many hours when within -14..14, else 0; 0 when none of the four lists has a timed last bar.
// Pure.
std::int64_t broker_time_offset_seconds(const BrokerMarketSnapshot& market, double now);

// How many of a frame's newest bars a feed is given.
struct FrameBars {
  Timeframe frame;
  std::size_t count;
};

// Sets in `out` each listed frame of `market` cut to its newest `count` bars, so that a feed asks
// its venue only for the span the caller shows (a series no longer than that is shared, not
// copied). A frame listed with 0, or one `market` carries no list for, leaves `out` as it was. Pure.
void keep_recent_bars(const BrokerMarketSnapshot& market, std::span<const FrameBars> frames, BrokerMarketSnapshot& out);

namespace detail {

// A feed's last result and when it was made. Not locked itself: its feed guards it.
class FlowCache {
 public:
  // A copy of the result with `cache_age_seconds` (one decimal) when there is one and its age at
  // `now` is below `max_age` (at most `max_age` when `inclusive`); else nullopt.
  std::optional<Json> copy_if_younger(Clock::SteadyTime now, double max_age, bool inclusive = false) const;
  void store(const Json& result, Clock::SteadyTime made);

 private:
  std::optional<Json> result_;
  Clock::SteadyTime made_{};
};

}  // namespace detail

// An order-flow feed of one external market.
class DeltaFeed {
 public:
  virtual ~DeltaFeed() = default;

  // The external market ("XAUUSDT", "xyz:XYZ100"), or UNAVAILABLE_DELTA_SYMBOL.
  virtual const std::string& symbol() const = 0;
  // "Binance Futures" or "Hyperliquid".
  virtual std::string_view source() const = 0;

  // The order flow of `market`'s bar lists (UTC bar times, as the bridge client gives them;
  // usually only the recent bars). Returns a copy that the caller owns. Throws the HTTP, JSON or
  // ValueError failure when no result (or allowed cached result) can be given.
  virtual TimeAlignedOrderFlow enrich(const BrokerMarketSnapshot& market) = 0;
};

// Delta from Binance USD-M futures klines: per kline, Delta = 2 x taker buy volume - volume.
class BinanceDelta final : public DeltaFeed {
 public:
  static constexpr std::string_view kSource = "Binance Futures";
  static constexpr std::string_view kUsage = "time_aligned_delta_only_no_binance_prices";
  static constexpr std::string_view kDegradedReason =
      "Binance temporary network failure; using recent time-aligned Delta cache";
  // A result younger than this is answered again without a request.
  static constexpr double kCacheSeconds = 45.0;
  // After a network failure a result up to this old is answered, marked degraded.
  static constexpr double kDegradedCacheSeconds = 300.0;
  static constexpr std::chrono::seconds kRequestTimeout{8};
  static constexpr std::size_t kMaxKlines = 1000;

  // The built-in hosts: the default futures host, then its alternates.
  static std::vector<std::string> default_base_urls();

  // `base_urls` in fail-over order (trailing "/" dropped, blanks skipped); empty, or the default
  // host alone, means the built-in list.
  explicit BinanceDelta(std::string symbol = "XAUUSDT", const Clock& clock = system_clock(),
                        std::vector<std::string> base_urls = {});
  BinanceDelta(const BinanceDelta&) = delete;
  BinanceDelta& operator=(const BinanceDelta&) = delete;

  const std::string& symbol() const override { return symbol_; }
  std::string_view source() const override { return kSource; }

  // From the cache when it is under 45 s old (with `cache_age_seconds`); otherwise one kline
  // request per non-empty frame. On a network failure (connection, time-out, error status) a
  // cached result up to 300 s old comes back with `degraded`; else the failure is thrown, as is
  // every other failure (empty or non-list answers from every host, a malformed kline).
  TimeAlignedOrderFlow enrich(const BrokerMarketSnapshot& market) override;

  const std::vector<std::string>& base_urls() const { return base_urls_; }
  // The host the next request starts with: it stays on the last host that answered.
  std::string active_base_url() const;

 private:
  // One kline list: each host at most once, starting with the active one; a failure moves the
  // active host on. Throws the last failure.
  Json get_klines(const std::string& path_and_query);

  const std::string symbol_;
  const Clock& clock_;
  const std::vector<std::string> base_urls_;
  const HttpClient http_;

  std::mutex refresh_mutex_;  // one refresh at a time; taken before mutex_
  mutable std::mutex mutex_;  // guards the members below
  std::size_t active_ = 0;
  detail::FlowCache cache_;
};

// Delta from the trades Hyperliquid reports as recent: taker buys count +size, taker sells -size.
// Trades are remembered by `tid` for 4 hours, so the memory grows across calls.
class HyperliquidDelta final : public DeltaFeed {
 public:
  static constexpr std::string_view kSource = "Hyperliquid";
  static constexpr std::string_view kUsage = "time_aligned_recent_taker_delta_only_no_hyperliquid_prices";
  static constexpr std::string_view kLimitations =
      "Delta uses observed recentTrades only; candle volume is not converted into synthetic Delta.";
  static constexpr double kCacheSeconds = 20.0;
  static constexpr std::int64_t kTradeHorizonSeconds = 14400;
  static constexpr std::chrono::seconds kRequestTimeout{10};

  // `coin` as Hyperliquid names it ("xyz:XYZ100"); `base_url` the info host.
  explicit HyperliquidDelta(std::string coin, const Clock& clock = system_clock(),
                            std::string base_url = std::string(HYPERLIQUID_INFO_BASE_URL));
  HyperliquidDelta(const HyperliquidDelta&) = delete;
  HyperliquidDelta& operator=(const HyperliquidDelta&) = delete;

  const std::string& symbol() const override { return coin_; }
  std::string_view source() const override { return kSource; }

  // From the cache when it is under 20 s old; otherwise one recentTrades query whose trades join
  // the memory (a repeated `tid` replaces itself), trades older than 4 h are forgotten, and every
  // bar of all six frames gets the sums of the remembered trades inside its window. Every failure
  // is thrown (ValueError "invalid Hyperliquid recentTrades response" for an answer that is not a
  // list); the memory is unchanged by a failed query.
  TimeAlignedOrderFlow enrich(const BrokerMarketSnapshot& market) override;

  std::string base_url() const { return http_.options().base_url; }
  std::size_t remembered_trades() const;

 private:
  struct Trade {
    std::int64_t time = 0;  // UTC seconds
    double size = 0.0;
    double delta = 0.0;  // signed size
  };

  const std::string coin_;
  const Clock& clock_;
  const HttpClient http_;

  std::mutex refresh_mutex_;  // one refresh at a time; taken before mutex_
  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, Trade> trades_;  // by tid
  detail::FlowCache cache_;
};

// Hosts of the feeds that delta_feed_for builds; the defaults are the built-in hosts.
struct DeltaFeedHosts {
  std::vector<std::string> binance_base_urls;  // empty: the built-in list
  std::string hyperliquid_base_url = std::string(HYPERLIQUID_INFO_BASE_URL);
};

// The feed of a trading symbol: a HyperliquidDelta when hyperliquid_coin_for names a coin, else a
// BinanceDelta for delta_symbol_for, or for UNAVAILABLE_DELTA_SYMBOL when there is none. Never
// throws for the symbol.
std::shared_ptr<DeltaFeed> delta_feed_for(std::string_view symbol, const Clock& clock = system_clock(),
                                          const DeltaFeedHosts& hosts = {});

}  // namespace brightloom::pure_ai
