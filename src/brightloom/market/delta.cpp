/*
 * Fetches traded volume and its buy-minus-sell balance from two public exchanges and lines both up
 * with the broker's bars. Either feed answers from its cache while that is young; otherwise it
 * estimates the broker's clock offset, asks the exchange, matches the answer to the bars and
 * stores the result. The Binance feed matches one kline to each bar, while the Hyperliquid feed
 * remembers single trades across calls and sums them per bar. In both, `refresh_mutex_` is taken
 * first and held for the whole refresh, and `mutex_` guards the shared state for shorter
 * stretches, not during a request.
 */
#include "brightloom/market/delta.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom::pure_ai {

std::int64_t timeframe_seconds(Timeframe frame) {
  switch (frame) {
    case Timeframe::kM1:
      return 60;
    case Timeframe::kM5:
      return 300;
    case Timeframe::kM15:
      return 900;
    case Timeframe::kH1:
      return 3600;
    case Timeframe::kH4:
      return 14400;
    case Timeframe::kD1:
      return 86400;
  }
  // Reached only by a value outside the listed frames, which is treated as M1.
  return 60;
}

namespace {

// A bar's open time in whole UTC seconds: the converted time, else a whole-numbered published
// time; nullopt for a row without a usable time.
std::optional<std::int64_t> bar_time(const Bar& bar) {
  if (bar.has_time_utc) return bar.time;
  if (!(bar.present & Bar::kTime) || !std::isfinite(bar.time_source)) return std::nullopt;
  // The bound lies below the largest 64-bit integer, about 9.22e18, so the cast that follows
  // cannot overflow.
  if (bar.time_source != std::floor(bar.time_source) || std::fabs(bar.time_source) > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(bar.time_source);
}

// Zero volume gives 0 instead of a division by zero. A delta of 20 on a volume of 100 gives 0.2.
double ratio(double delta, double volume) { return volume != 0.0 ? delta / volume : 0.0; }

Json frame_entry(std::size_t requested, Json rows) {
  Json entry = Json::object();
  entry["requested_mt5_bars"] = requested;
  // Read before `rows` is moved away on the next line. Its gap to the requested count shows how
  // many bars found no flow.
  entry["aligned_bars"] = rows.size();
  entry["bars"] = std::move(rows);
  return entry;
}

// A failure of the transport rather than of the answer's content.
bool is_network_failure(const std::exception_ptr& failure) {
  // Rethrowing is the way to learn the type behind an exception_ptr. Errors of other types, such
  // as a malformed answer, return false, so that old data does not cover them.
  try {
    std::rethrow_exception(failure);
  } catch (const HttpConnectionError&) {
    return true;
  } catch (const HttpTimeoutError&) {
    return true;
  } catch (const HttpStatusError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace detail {

// Takes no lock itself; the feeds call it while holding `mutex_`. `inclusive` decides whether an
// age of exactly `max_age` still qualifies.
std::optional<Json> FlowCache::copy_if_younger(Clock::SteadyTime now, double max_age, bool inclusive) const {
  if (!result_) return std::nullopt;
  double age = std::chrono::duration<double>(now - made_).count();
  if (inclusive ? age > max_age : age >= max_age) return std::nullopt;
  Json copy = *result_;
  // The age is written into the copy only, so the stored result stays as it was built.
  copy["cache_age_seconds"] = loose::round_half_even(std::max(0.0, age), 1);
  return copy;
}

// The feeds pass the time at which the refresh started, so the request counts towards the age: an
// answer that took 2 seconds is stored already 2 seconds old.
void FlowCache::store(const Json& result, Clock::SteadyTime made) {
  result_ = result;
  made_ = made;
}

}  // namespace detail

std::int64_t broker_time_offset_seconds(const BrokerMarketSnapshot& market, double now) {
  std::optional<std::int64_t> newest;
  // H4 and D1 are left out because their newest bar may have opened hours ago, which would look
  // like a shifted clock.
  for (Timeframe frame : {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15, Timeframe::kH1}) {
    const BarSeries& bars = market.bars(frame);
    if (bars.empty()) continue;
    // Only the last bar of each series is read, so the series must run from oldest to newest.
    if (std::optional<std::int64_t> time = bar_time(bars.back())) newest = newest ? std::max(*newest, *time) : *time;
  }
  if (!newest) return 0;
  auto difference = static_cast<double>(*newest - static_cast<std::int64_t>(std::trunc(now)));
  // Rounding to whole hours absorbs the time since the bar opened. On a broker clock three hours
  // ahead, an M1 bar opened 40 seconds ago gives 10760 seconds, 2.99 hours, and so an offset of
  // 10800.
  double hours = loose::round_half_even(difference / 3600.0);
  // A difference beyond 14 hours is read as old bars, not as a time zone, and gives no offset.
  if (hours < -14.0 || hours > 14.0) return 0;
  return static_cast<std::int64_t>(hours) * 3600;
}

void keep_recent_bars(const BrokerMarketSnapshot& market, std::span<const FrameBars> frames,
                      BrokerMarketSnapshot& out) {
  for (const FrameBars& window : frames) {
    // A frame with a zero count or without bars leaves `out` untouched.
    if (window.count == 0 || !market.has_bars(window.frame)) continue;
    const BarSeries& bars = market.bars(window.frame);
    if (bars.size() <= window.count) {
      // A series that is short enough is passed on through its shared handle; only a longer one
      // has its newest bars copied into a new series.
      out.set_bars(window.frame, market.shared_bars(window.frame));
    } else {
      out.set_bars(window.frame, BarSeries(bars.end() - static_cast<std::ptrdiff_t>(window.count), bars.end()));
    }
  }
}

// ---- BinanceDelta ------------------------------------------------------------------------------

namespace {

HttpClientOptions binance_client_options() {
  // No base URL is set, because get_klines puts the current host in front of each request.
  HttpClientOptions options;
  options.timeout = BinanceDelta::kRequestTimeout;
  options.user_agent = user_agent();
  options.default_headers = {{"Accept", "application/json"}, {"Connection", "close"}};
  return options;
}

std::vector<std::string> binance_hosts(std::vector<std::string> given) {
  for (std::string& host : given) {
    while (!host.empty() && host.back() == '/') host.pop_back();  // paths are appended with their "/"
  }
  std::erase_if(given, [](const std::string& host) { return host.empty(); });
  // An empty list, or the main host alone, is widened to the default hosts so that there is
  // something to fail over to; any other list is used as given. The result is never empty, which
  // get_klines needs for its modulo and its final rethrow.
  if (given.empty() || (given.size() == 1 && given.front() == BINANCE_FUTURES_BASE_URL)) {
    return BinanceDelta::default_base_urls();
  }
  return given;
}

// The volume and Delta of one kline, by open time.
struct KlineFlow {
  std::int64_t open_time = 0;  // UTC seconds
  double volume = 0.0;
  double delta = 0.0;
};

std::vector<KlineFlow> kline_flows(const Json& rows) {
  std::vector<KlineFlow> flows;
  flows.reserve(rows.size());
  for (const Json& row : rows) {
    BinanceKline kline = parse_binance_kline(row);
    // Sells are the volume minus the taker buys, so buys minus sells is twice the buys minus the
    // volume: 60 bought out of 100 gives 2 * 60 - 100 = 20.
    flows.push_back({kline.open_time_ms / 1000, kline.volume, 2.0 * kline.taker_buy_volume - kline.volume});
  }
  // match_kline searches by bisection and needs this order.
  std::stable_sort(flows.begin(), flows.end(),
                   [](const KlineFlow& a, const KlineFlow& b) { return a.open_time < b.open_time; });
  return flows;
}

// The kline opening exactly at `time`, else the nearest one (the earlier on a tie) within
// `tolerance` seconds; null when none qualifies. `flows` is sorted by open time.
const KlineFlow* match_kline(const std::vector<KlineFlow>& flows, std::int64_t time, std::int64_t tolerance) {
  auto after = std::lower_bound(flows.begin(), flows.end(), time,
                                [](const KlineFlow& flow, std::int64_t t) { return flow.open_time < t; });
  if (after != flows.end() && after->open_time == time) return &*after;
  const KlineFlow* best = nullptr;
  // After a miss, only the two neighbours of the insertion point can be nearest. The strict
  // comparison below keeps the earlier one on a tie: for time 30 between klines at 0 and 60, the
  // one at 0 is chosen.
  if (after != flows.begin()) best = &*std::prev(after);
  if (after != flows.end() && (!best || after->open_time - time < time - best->open_time)) best = &*after;
  if (!best || std::llabs(best->open_time - time) > tolerance) return nullptr;
  return best;
}

}  // namespace

std::vector<std::string> BinanceDelta::default_base_urls() {
  std::vector<std::string> hosts{std::string(BINANCE_FUTURES_BASE_URL)};
  for (std::string_view alternate : BINANCE_FUTURES_ALTERNATE_BASE_URLS) hosts.emplace_back(alternate);
  return hosts;
}

BinanceDelta::BinanceDelta(std::string symbol, const Clock& clock, std::vector<std::string> base_urls)
    : symbol_(std::move(symbol)),
      clock_(clock),
      base_urls_(binance_hosts(std::move(base_urls))),
      http_(binance_client_options()) {}

std::string BinanceDelta::active_base_url() const {
  std::lock_guard lock(mutex_);
  return base_urls_[active_];
}

// Tries each host at most once, beginning with the one that last worked. `active_` outlives the
// call, so after a failover the next request goes straight to the host that answered.
Json BinanceDelta::get_klines(const std::string& path_and_query) {
  std::exception_ptr last_failure;
  for (std::size_t attempt = 0; attempt < base_urls_.size(); ++attempt) {
    std::string base;
    {
      // Held only to read the host, so that active_base_url does not wait for the network.
      std::lock_guard lock(mutex_);
      base = base_urls_[active_];
    }
    try {
      HttpRequest request;
      request.url = base + path_and_query;
      request.raise_for_status = true;
      return binance_kline_list(http_.request(request));
    } catch (...) {
      // Any exception moves on to the next host, including one raised while the answer is being
      // read as a kline list.
      last_failure = std::current_exception();
      std::lock_guard lock(mutex_);
      active_ = (active_ + 1) % base_urls_.size();
    }
  }
  // Reached only when every host has failed. The last host's failure is the one enrich sees, and
  // so the one that decides whether old data may stand in.
  std::rethrow_exception(last_failure);
}

TimeAlignedOrderFlow BinanceDelta::enrich(const BrokerMarketSnapshot& market) {
  // Lets one refresh run at a time. A caller that waited here reads the clock afterwards and
  // usually finds the result just stored, so it sends no second request.
  std::lock_guard refresh(refresh_mutex_);
  const Clock::SteadyTime started = clock_.monotonic();
  {
    std::lock_guard lock(mutex_);
    if (std::optional<Json> cached = cache_.copy_if_younger(started, kCacheSeconds)) return std::move(*cached);
  }

  const double now = epoch_seconds(clock_.now());
  const std::int64_t offset = broker_time_offset_seconds(market, now);
  Json result = Json::object();
  result["source"] = kSource;
  result["symbol"] = symbol_;
  result["usage"] = kUsage;
  result["broker_time_offset_seconds"] = offset;

  Json timeframes = Json::object();
  try {
    for (Timeframe frame : kTimeframes) {
      const BarSeries& bars = market.bars(frame);
      if (bars.empty()) continue;
      const std::int64_t interval = timeframe_seconds(frame);
      // The first and last bars with a usable time bound the request; bars without one are passed
      // over.
      std::optional<std::int64_t> first;
      std::optional<std::int64_t> last;
      for (const Bar& bar : bars) {
        if (std::optional<std::int64_t> time = bar_time(bar)) {
          if (!first) first = time;
          last = time;
        }
      }

      Json rows = Json::array();
      if (first) {
        // Bar times are moved from the broker's clock to UTC and then to milliseconds: with an
        // offset of 10800, a first bar at 1000010800 asks from 1000000000000. The end lies one
        // interval past the last bar's open, and the limit leaves room for five extra klines up to
        // the maximum.
        std::string query = encode_query({{"symbol", symbol_},
                                          {"interval", std::string(binance_interval(frame))},
                                          {"startTime", std::to_string((*first - offset) * 1000)},
                                          {"endTime", std::to_string((*last - offset + interval) * 1000)},
                                          {"limit", std::to_string(std::min(bars.size() + 5, kMaxKlines))}});
        std::string path(BINANCE_KLINES_PATH);
        path += '?';
        path += query;
        std::vector<KlineFlow> flows = kline_flows(get_klines(path));
        // Half an interval, 30 seconds for M1 and 7200 for H4. A kline further away lies closer to
        // a neighbouring bar's slot.
        const std::int64_t tolerance = std::max<std::int64_t>(5, interval / 2);
        for (const Bar& bar : bars) {
          std::optional<std::int64_t> time = bar_time(bar);
          if (!time) continue;
          const KlineFlow* flow = match_kline(flows, *time - offset, tolerance);
          // A bar without a kline gets no row, so missing flow is not mistaken for zero flow.
          if (!flow) continue;
          Json row = Json::object();
          // Stays in the broker's time, unlike the UTC time used for matching, so that a reader
          // can join the row to the bar.
          row["mt5_bar_time"] = *time;
          row["binance_volume"] = flow->volume;
          row["binance_delta"] = flow->delta;
          row["delta_ratio"] = ratio(flow->delta, flow->volume);
          rows.push_back(std::move(row));
        }
      }
      // A frame with bars but no usable times still gets an entry, with empty rows; a frame
      // without bars gets none.
      timeframes[std::string(timeframe_key(frame))] = frame_entry(bars.size(), std::move(rows));
    }
  } catch (...) {
    // One failed frame discards the frames already built. Only a transport failure may be answered
    // from the older cache; everything else goes to the caller.
    std::exception_ptr failure = std::current_exception();
    if (is_network_failure(failure)) {
      std::lock_guard lock(mutex_);
      // The clock is read again because the failed requests took time, and the older result must
      // still be within its limit now.
      if (std::optional<Json> degraded = cache_.copy_if_younger(clock_.monotonic(), kDegradedCacheSeconds, true)) {
        (*degraded)["degraded"] = true;
        (*degraded)["degraded_reason"] = kDegradedReason;
        return std::move(*degraded);
      }
    }
    std::rethrow_exception(failure);
  }

  result["timeframes"] = std::move(timeframes);
  result["generated_at"] = static_cast<std::int64_t>(std::trunc(now));
  std::lock_guard lock(mutex_);
  cache_.store(result, started);
  return result;
}

// ---- HyperliquidDelta --------------------------------------------------------------------------

namespace {

HttpClientOptions hyperliquid_client_options(std::string base_url) {
  HttpClientOptions options;
  // The host is fixed here, so the request in enrich names only a path.
  options.base_url = std::move(base_url);
  options.timeout = HyperliquidDelta::kRequestTimeout;
  options.user_agent = user_agent();
  return options;
}

}  // namespace

HyperliquidDelta::HyperliquidDelta(std::string coin, const Clock& clock, std::string base_url)
    : coin_(std::move(coin)), clock_(clock), http_(hyperliquid_client_options(std::move(base_url))) {}

std::size_t HyperliquidDelta::remembered_trades() const {
  // Waits while enrich merges and aligns trades, but not while it is waiting for the exchange.
  std::lock_guard lock(mutex_);
  return trades_.size();
}

// Unlike the Binance feed, this one has no fallback to older data: a failed request or an unusable
// answer throws before the remembered trades are touched.
TimeAlignedOrderFlow HyperliquidDelta::enrich(const BrokerMarketSnapshot& market) {
  std::lock_guard refresh(refresh_mutex_);
  const Clock::SteadyTime started = clock_.monotonic();
  {
    std::lock_guard lock(mutex_);
    if (std::optional<Json> cached = cache_.copy_if_younger(started, kCacheSeconds)) return std::move(*cached);
  }

  Json query = Json::object();
  query["type"] = "recentTrades";
  query["coin"] = coin_;
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(HYPERLIQUID_INFO_PATH);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = loose::dump_compact(query);
  request.raise_for_status = true;
  Json answer = parse_json(http_.request(request).body);
  if (!answer.is_array()) throw ValueError("invalid Hyperliquid recentTrades response");

  std::vector<std::pair<std::string, Trade>> observed;
  for (const Json& item : answer) {
    if (!item.is_object()) continue;
    Json time_ms = item.contains("time") ? item["time"] : Json();
    Json tid = item.contains("tid") ? item["tid"] : Json();
    // The time places a trade in a bar and the id tells it from others, so a trade lacking either
    // is skipped.
    if (!loose::truthy(time_ms) || !loose::truthy(tid)) continue;
    std::optional<double> millis = loose::number(time_ms);
    if (!millis || !std::isfinite(*millis) || std::fabs(*millis) > 9.0e18) continue;
    Trade trade;
    // The integer division drops the milliseconds: 61999 becomes second 61.
    trade.time = static_cast<std::int64_t>(*millis) / 1000;
    trade.size = loose::finite_or(item.contains("sz") ? item["sz"] : Json(), 0.0);
    std::string side = item.contains("side") ? loose::text(item["side"]) : std::string();
    // Side B adds the size and side A subtracts it. Any other side still counts towards volume,
    // with no effect on the delta.
    trade.delta = side == "B" ? trade.size : side == "A" ? -trade.size : 0.0;
    observed.emplace_back(loose::text(tid), trade);
  }

  const double now = epoch_seconds(clock_.now());
  const auto now_seconds = static_cast<std::int64_t>(std::trunc(now));
  const std::int64_t offset = broker_time_offset_seconds(market, now);

  // Held to the end, since the trades are merged, pruned and counted and the cache is written
  // under it.
  std::lock_guard lock(mutex_);
  // Successive answers can overlap; keying by trade id overwrites a repeated trade instead of
  // counting it twice.
  for (auto& [tid, trade] : observed) trades_[tid] = trade;
  // Keeps the memory bounded by age. A trade exactly at the horizon stays.
  std::erase_if(trades_, [&](const auto& entry) { return entry.second.time < now_seconds - kTradeHorizonSeconds; });

  std::vector<Trade> by_time;
  by_time.reserve(trades_.size());
  for (const auto& [tid, trade] : trades_) by_time.push_back(trade);
  // The trades are stored by id, so they must be put in time order before the search for each
  // bar's first trade.
  std::stable_sort(by_time.begin(), by_time.end(), [](const Trade& a, const Trade& b) { return a.time < b.time; });

  Json timeframes = Json::object();
  for (Timeframe frame : kTimeframes) {
    const BarSeries& bars = market.bars(frame);
    const std::int64_t interval = timeframe_seconds(frame);
    Json rows = Json::array();
    for (const Bar& bar : bars) {
      std::optional<std::int64_t> time = bar_time(bar);
      if (!time) continue;
      const std::int64_t start = *time - offset;
      auto it = std::lower_bound(by_time.begin(), by_time.end(), start,
                                 [](const Trade& trade, std::int64_t t) { return trade.time < t; });
      double volume = 0.0;
      double delta = 0.0;
      std::int64_t count = 0;
      // The end is exclusive, so a trade on the boundary belongs to the later bar alone: an M1 bar
      // starting at 120 takes seconds 120 to 179.
      for (; it != by_time.end() && it->time < start + interval; ++it) {
        volume += it->size;
        delta += it->delta;
        ++count;
      }
      // Tests the count, not the volume: a bar whose trades all have size 0 keeps its row with a
      // ratio of 0, and a bar without trades gets none.
      if (count == 0) continue;
      Json row = Json::object();
      row["mt5_bar_time"] = *time;
      row["external_volume"] = volume;
      row["external_delta"] = delta;
      row["delta_ratio"] = ratio(delta, volume);
      row["trade_count"] = count;
      rows.push_back(std::move(row));
    }
    // Written even for a frame without bars, which then shows zero requested and zero aligned.
    timeframes[std::string(timeframe_key(frame))] = frame_entry(bars.size(), std::move(rows));
  }

  Json result = Json::object();
  result["source"] = kSource;
  result["symbol"] = coin_;
  result["usage"] = kUsage;
  result["limitations"] = kLimitations;
  result["broker_time_offset_seconds"] = offset;
  result["timeframes"] = std::move(timeframes);
  result["generated_at"] = now_seconds;
  // Counts all trades still remembered after pruning, whether or not they fell inside a bar.
  result["observed_unique_trades"] = trades_.size();
  cache_.store(result, started);
  return result;
}

// ---- Choosing a feed ---------------------------------------------------------------------------

std::shared_ptr<DeltaFeed> delta_feed_for(std::string_view symbol, const Clock& clock, const DeltaFeedHosts& hosts) {
  // Hyperliquid comes first: a symbol with a coin there does not reach the Binance lookup.
  if (std::optional<std::string> coin = hyperliquid_coin_for(symbol)) {
    return std::make_shared<HyperliquidDelta>(*coin, clock, hosts.hyperliquid_base_url);
  }
  // An unmapped symbol still gets a feed, built on the placeholder symbol, so the caller never
  // receives a null pointer.
  std::string binance_symbol = delta_symbol_for(symbol).value_or(std::string(UNAVAILABLE_DELTA_SYMBOL));
  return std::make_shared<BinanceDelta>(std::move(binance_symbol), clock, hosts.binance_base_urls);
}

}  // namespace brightloom::pure_ai
