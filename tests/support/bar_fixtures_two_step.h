#pragma once
// Fixtures for the two-step engine's evidence: closed M1 and M5 bar sets ending just before the
// forming bar, a tick-series builder on the broker clock, and a snapshot builder with full symbol
// rules and a broker UTC offset.
//
//   TwoStepMarketFixture fixture;                       // quote 2000.00 / 2000.10, offset 0
//   fixture.m1 = {{2000.0, 2000.2, 1999.8, 2000.1}, ...};   // closed M1 bars, oldest first
//   fixture.ticks = TickSeries(open_msc, 0.1).at(1000, 2000.3).run(2001.0, 4, 2400).ticks();
//   BrokerMarketSnapshot market = two_step_snapshot(fixture);

#include <cstdint>
#include <optional>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "support/bar_fixtures.h"

namespace brightloom::testing {

// One closed bar by its prices.
struct Ohlc {
  double open;
  double high;
  double low;
  double close;
};

// `closed` bars of `step` seconds whose last one closed when the bar forming at `now` (UTC) opened,
// followed by that forming bar (a flat bar at the last close). Times are UTC.
BarSeries closed_bar_set(const std::vector<Ohlc>& closed, double now, std::int64_t step);
inline BarSeries closed_m1(const std::vector<Ohlc>& closed, double now) { return closed_bar_set(closed, now, 60); }
inline BarSeries closed_m5(const std::vector<Ohlc>& closed, double now) { return closed_bar_set(closed, now, 300); }

// Bars whose closes step by `drift` from `first_close` (each opening at the previous close), with
// wicks of `wick` beyond the body.
std::vector<Ohlc> drifting_rows(int count, double first_close, double drift, double wick);
// Bars whose closes alternate first_close, first_close - 2 x swing, ... with wicks of `wick`.
std::vector<Ohlc> alternating_rows(int count, double first_close, double swing, double wick);
// The rows mirrored around `centre` (p -> 2 x centre - p; highs and lows swap).
std::vector<Ohlc> mirrored_rows(const std::vector<Ohlc>& rows, double centre);

// Ticks in milliseconds on the broker clock, built from bids with a fixed spread.
class TickSeries {
 public:
  TickSeries(std::int64_t start_msc, double spread) : next_msc_(start_msc), spread_(spread) {}

  // One tick `after_ms` after the previous one (the first at the start).
  TickSeries& at(std::int64_t after_ms, double bid);
  // `steps` ticks evenly over `span_ms` moving linearly from the last bid to `to_bid` (a burst).
  TickSeries& run(double to_bid, int steps, std::int64_t span_ms);
  // One tick per bid, `every_ms` apart (a plateau when the bids stay close).
  TickSeries& hover(const std::vector<double>& bids, std::int64_t every_ms);
  // A tick with the previous stamp again, and one stamped `back_ms` before it (both to be ignored).
  TickSeries& repeated();
  TickSeries& out_of_order(std::int64_t back_ms, double bid);

  std::int64_t last_msc() const { return ticks_.empty() ? next_msc_ : ticks_.back().time_msc; }
  double last_bid() const { return ticks_.empty() ? 0.0 : ticks_.back().bid; }
  const std::vector<Tick>& ticks() const { return ticks_; }

 private:
  void push(std::int64_t msc, double bid);

  std::int64_t next_msc_;
  double spread_;
  std::vector<Tick> ticks_;
  bool started_ = false;
};

// Mirrors a series' prices around `centre` (bid' = 2c - ask, ask' = 2c - bid): a LONG fixture becomes
// the SHORT one.
std::vector<Tick> mirrored_ticks(const std::vector<Tick>& ticks, double centre);

// Full symbol rules: digits 2, point and tick 0.01, no stops or freeze level, tick values 1, no
// commission keys set to anything but 0.
Json two_step_symbol_rules();

struct TwoStepMarketFixture {
  double now = static_cast<double>(kFixtureStart + 200 * 60 + 5);  // UTC quote time `timestamp_utc`
  std::int64_t broker_offset = 0;  // broker clock = UTC + offset
  double bid = 2000.0;
  double ask = 2000.1;
  double quote_age = 1.0;
  std::optional<double> tick_age = 0.5;  // none: the key is left out
  Json symbol_rules = two_step_symbol_rules();
  // Closed bars, oldest first; the builder adds the forming bar. Empty: 40 quiet ranging bars.
  std::vector<Ohlc> m1;
  std::vector<Ohlc> m5;
  // Used as given instead of m1 / m5 when set (bars with their own times).
  std::optional<BarSeries> m1_series;
  std::optional<BarSeries> m5_series;
  std::vector<Tick> ticks;
};

// A confirmed M1 range (rotation of +-1 around 2000) whose newest closed bar rejected the lower edge,
// inside an M5 range; quote 1999.15 / 1999.25. Mirrored around 2000 it rejects the upper edge.
TwoStepMarketFixture m1_lower_edge_rejection();

// A LONG held from 2000 since `age_minutes` before the fixture's quote time, the bid at `bid`: nine
// quiet M1 bars precede the opening, then one post-entry bar per close (10 s apart, so that they all
// count as closed however young the position is) and a forming bar at the bid. `position_time` is on
// the broker clock (UTC + `broker_offset`). Falling closes under a 1999.3 bid make an early loss whose
// entry structure failed.
struct HeldLongMarket {
  TwoStepMarketFixture fixture;
  double position_time = 0.0;
};
HeldLongMarket held_long_market(double age_minutes, const std::vector<double>& closes, double bid = 1999.3,
                                std::int64_t broker_offset = 3600,
                                double now = static_cast<double>(kFixtureStart + 200 * 60 + 5));

// `symbol`, `bid`, `ask`, `timestamp_utc`, `quote_age_seconds`, `tick_age_seconds`,
// `broker_utc_offset_seconds`, `time_normalization`, `symbol_rules`, the m1 and m5 sets, generated
// m15 and h1 frames and `recent_ticks`.
BrokerMarketSnapshot two_step_snapshot(const TwoStepMarketFixture& fixture);

}  // namespace brightloom::testing
