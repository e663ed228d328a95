/*
 * Fetches candles from the public Binance futures API and turns them into the bars of an external
 * market snapshot. An answer's body goes through binance_kline_list to a JSON list, each row
 * through parse_binance_kline to a typed kline, and ExternalBar::from_kline derives seconds and
 * Delta from that. ExternalGoldMarket::fetch drives this for the server time and then each frame,
 * and throws at the first bad answer; snapshot turns the throw into a logged nullopt.
 */
#include "brightloom/market/external_market.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"

namespace brightloom {

// ---- The public kline API ----------------------------------------------------------------------

std::string_view binance_interval(Timeframe frame) {
  switch (frame) {
    case Timeframe::kM1:
      return "1m";
    case Timeframe::kM5:
      return "5m";
    case Timeframe::kM15:
      return "15m";
    case Timeframe::kH1:
      return "1h";
    case Timeframe::kH4:
      return "4h";
    case Timeframe::kD1:
      return "1d";
  }
  // Reached only by a value outside the six enumerators, which is then treated as M1.
  return "1m";
}

namespace {

double kline_number(const Json& row, std::size_t index) {
  std::optional<double> value = loose::number(row[index]);
  // NaN and infinities are refused here, so the arithmetic on volumes starts from finite values.
  if (!value || !std::isfinite(*value)) {
    throw ValueError(fmt::format("malformed Binance kline: element {} is not a number", index));
  }
  return *value;
}

std::int64_t kline_millis(const Json& row, std::size_t index) {
  double value = kline_number(row, index);
  // The range test comes before the cast because converting a double beyond the int64 range is
  // undefined; 9.0e18 lies just under that limit of about 9.22e18. A fraction is cut off toward
  // zero.
  if (std::fabs(value) > 9.0e18) throw ValueError(fmt::format("malformed Binance kline: element {} is out of range", index));
  return static_cast<std::int64_t>(value);
}

}  // namespace

BinanceKline parse_binance_kline(const Json& row) {
  // Ten values are needed because the highest index read below is 9.
  if (!row.is_array() || row.size() < 10) throw ValueError("malformed Binance kline: not a list of 10 or more values");
  BinanceKline kline;
  kline.open_time_ms = kline_millis(row, 0);
  kline.open = kline_number(row, 1);
  kline.high = kline_number(row, 2);
  kline.low = kline_number(row, 3);
  kline.close = kline_number(row, 4);
  kline.volume = kline_number(row, 5);
  kline.close_time_ms = kline_millis(row, 6);
  kline.taker_buy_volume = kline_number(row, 9);
  return kline;
}

Json binance_kline_list(const HttpResponse& response) {
  // A blank body is caught before parsing, so it gets its own message instead of a JSON syntax
  // error.
  if (loose::trim(response.body).empty()) throw ValueError("Binance returned an empty response");
  Json data = parse_json(response.body);
  if (!data.is_array()) throw ValueError("Binance returned a non-list kline response");
  return data;
}

// ---- The external gold feed --------------------------------------------------------------------

ExternalBar ExternalBar::from_kline(const BinanceKline& kline) {
  ExternalBar bar;
  bar.time = kline.open_time_ms / 1000;
  // Integer division drops the milliseconds: a close at 1700000059999 ms becomes second
  // 1700000059.
  bar.close_time = kline.close_time_ms / 1000;
  bar.open = kline.open;
  bar.high = kline.high;
  bar.low = kline.low;
  bar.close = kline.close;
  bar.volume = kline.volume;
  bar.taker_buy_volume = kline.taker_buy_volume;
  // Taker sell is what the buyers leave of the volume: 10 traded with 7 bought gives 3 sold, Delta
  // 4 and ratio 0.4. Should the buy volume exceed the total, the sell side stops at 0 and the
  // ratio passes 1: 12 bought of 10 gives 1.2.
  bar.taker_sell_volume = std::max(0.0, kline.volume - kline.taker_buy_volume);
  bar.delta = bar.taker_buy_volume - bar.taker_sell_volume;
  bar.delta_ratio = bar.volume != 0.0 ? bar.delta / bar.volume : 0.0;
  return bar;
}

Json ExternalBar::to_json() const {
  Json row = Json::object();
  row["time"] = time;
  row["close_time"] = close_time;
  row["open"] = open;
  row["high"] = high;
  row["low"] = low;
  row["close"] = close;
  row["volume"] = volume;
  row["taker_buy_volume"] = taker_buy_volume;
  row["taker_sell_volume"] = taker_sell_volume;
  row["delta"] = delta;
  row["delta_ratio"] = delta_ratio;
  return row;
}

Json ExternalGoldSnapshot::to_json() const {
  Json record = Json::object();
  record["timestamp"] = timestamp;
  record["server_time_ms"] = server_time_ms;
  record["symbol"] = symbol;
  record["source"] = source;
  record["price_usage"] = price_usage;
  for (Timeframe frame : kTimeframes) {
    Json rows = Json::array();
    // A frame without candles still gets its key, with an empty list.
    for (const ExternalBar& bar : bars(frame)) rows.push_back(bar.to_json());
    record[std::string(timeframe_key(frame))] = std::move(rows);
  }
  return record;
}

namespace {

HttpClientOptions gold_client_options(std::string base_url) {
  HttpClientOptions options;
  options.base_url = std::move(base_url);
  options.timeout = ExternalGoldMarket::kRequestTimeout;
  options.user_agent = std::string(ExternalGoldMarket::kUserAgent);
  return options;
}

HttpRequest gold_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.raise_for_status = true;
  return request;
}

}  // namespace

ExternalGoldMarket::ExternalGoldMarket(std::string symbol, std::string base_url, LoggerPtr logger)
    : symbol_(loose::upper(symbol)),
      http_(gold_client_options(std::move(base_url))),
      logger_(logger ? std::move(logger) : application_logger()) {}

ExternalGoldSnapshot ExternalGoldMarket::fetch() const {
  ExternalGoldSnapshot snapshot;
  snapshot.symbol = symbol_;
  snapshot.source = "Binance Futures " + symbol_ + " Perpetual";

  Json time = parse_json(http_.request(gold_request(std::string(BINANCE_TIME_PATH))).body);
  std::optional<double> server_ms = time.is_object() && time.contains("serverTime")
                                        ? loose::number(time["serverTime"])
                                        : std::nullopt;
  // A zero or negative time is refused as well, because lag_seconds measures the age of the
  // candles from it.
  if (!server_ms || !std::isfinite(*server_ms) || *server_ms <= 0.0) {
    throw ValueError("Binance server time answer has no serverTime");
  }
  snapshot.server_time_ms = static_cast<std::int64_t>(*server_ms);
  snapshot.timestamp = snapshot.server_time_ms / 1000;

  for (const FrameRequest& wanted : kFrameRequests) {
    std::string_view interval = binance_interval(wanted.frame);
    std::string url(BINANCE_KLINES_PATH);
    url += '?';
    url += encode_query(
        {{"symbol", symbol_}, {"interval", std::string(interval)}, {"limit", std::to_string(wanted.limit)}});
    Json rows = binance_kline_list(http_.request(gold_request(std::move(url))));
    // Each limit in kFrameRequests is above kMinimumCandles, so the threshold is 50 rows for every
    // frame; the min matters only for a limit below 50, which could not return that many.
    if (rows.size() < static_cast<std::size_t>(std::min(wanted.limit, kMinimumCandles))) {
      throw ValueError(fmt::format("insufficient Binance {} klines for {}: {}", interval, symbol_, rows.size()));
    }
    // The enumerator value is the array index, the same one that bars() reads with.
    std::vector<ExternalBar>& bars = snapshot.frames[static_cast<int>(wanted.frame)];
    bars.reserve(rows.size());
    for (const Json& row : rows) bars.push_back(ExternalBar::from_kline(parse_binance_kline(row)));
  }
  return snapshot;
}

std::optional<ExternalGoldSnapshot> ExternalGoldMarket::snapshot() const {
  try {
    return fetch();
  } catch (const std::exception& error) {
    logger_->warn("External market snapshot unavailable symbol={} error={}", symbol_, error.what());
  }
  return std::nullopt;
}

std::int64_t ExternalGoldMarket::lag_seconds(const ExternalGoldSnapshot& snapshot) const {
  const std::vector<ExternalBar>& m1 = snapshot.bars(Timeframe::kM1);
  std::int64_t newest_close = m1.empty() ? 0 : m1.back().close_time;
  // A candle still forming closes after the server time, which would make the lag negative; the
  // clamp gives 0 instead. A timestamp of 1000 with a newest close of 940 gives 60.
  return std::max<std::int64_t>(0, snapshot.timestamp - newest_close);
}

}  // namespace brightloom
