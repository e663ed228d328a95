#pragma once
// Deterministic bar series and market snapshots for tests of the market evidence.
//
// Every generator is a pure function of its BarRecipe: the same fixture (seed included) gives the
// same bars on every machine (our own generator, no std distributions). Bars are valid
// (0 < low <= min(open, close), max(open, close) <= high), carry UTC times (`has_time_utc`,
// `time_source` = `time`) and a volume, and open one `step` apart unless a gap is asked for.
// Each bar opens at the previous close. Tests that need a faulty bar take a series and change it
// (NaN price, swapped times, ...).
//
//   BarRecipe fixture;                 // 40 one-minute bars from kFixtureStart at about 2000.0
//   fixture.count = 136;
//   BarSeries up = trending_bars(fixture, 0.5);        // +0.5 per bar
//   BarSeries box = ranging_bars(fixture, 2.0);        // closes within 2000 +- 2
//   MarketRecipe market;  market.now = ...;  market.frames[Timeframe::kM1] = box;
//   BrokerMarketSnapshot snapshot = market_snapshot(market);

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::testing {

// A minute-aligned instant (2023-11-14T22:14:00Z).
inline constexpr std::int64_t kFixtureStart = 1700000040;

struct BarRecipe {
  std::int64_t start = kFixtureStart;  // open time of the first bar, UTC epoch seconds
  std::int64_t step = 60;              // seconds from one open to the next
  int count = 40;                      // number of bars (none when <= 0)
  double price = 2000.0;               // open of the first bar and centre of ranging shapes
  double volume = 100.0;               // volume of a bar, varied by up to +-20 %
  double wick = 0.2;                   // each wick is between 0.5 and 1.0 x wick long
  std::uint64_t seed = 1;              // same seed, same bars
};

// One bar with UTC time `time` and the given prices (not checked, so faulty bars can be built).
Bar make_bar(std::int64_t time, double open, double high, double low, double close, double volume = 100.0);

// A crafted bar by its low, high and close (the open equals the close).
struct BarRow {
  double low;
  double high;
  double close;
};
// One bar per row, opening `step` seconds apart from `start`, volume 100.
BarSeries bars_from(const std::vector<BarRow>& rows, std::int64_t start = kFixtureStart, std::int64_t step = 60);

// Every close `drift` beyond the previous one (negative for a fall), the body varied by up to
// +-20 % of |drift|; all bodies point the drift's way.
BarSeries trending_bars(const BarRecipe& fixture, double drift);

// Rotation: closes alternate above and below `price`, each between 0.3 and 1.0 x half_width away
// from it; wicks reach at most `wick` beyond that.
BarSeries ranging_bars(const BarRecipe& fixture, double half_width);

// ranging_bars whose bar `at` (negative counts from the end: -1 the last bar) sweeps a range edge
// and closes back inside: with depth > 0 its high is `depth` above the highest high of the bars
// before it and it closes at price + 0.5 x half_width; with depth < 0 its low is |depth| below
// the lowest low before it and it closes at price - 0.5 x half_width.
BarSeries sweeping_bars(const BarRecipe& fixture, double half_width, double depth, int at = -1);

// Quiet ranging bars (half width 2 x wick) whose bar `at` moves `size` from its open to its close
// (negative for a fall), with wicks of at most `wick`: a high-low range of about |size|.
BarSeries spiking_bars(const BarRecipe& fixture, double size, int at = -1);

// ranging_bars (half width 4 x wick) in which bar `at` opens `gap` seconds after the bar before
// it instead of one step; later bars keep the step. A gap of 0 or less gives equal or falling times.
BarSeries gapped_bars(const BarRecipe& fixture, int at, std::int64_t gap);

// The open time of the first of `count` bars of `step` seconds whose last bar opens in the
// period containing `now` (the forming bar): floor(now / step) * step - (count - 1) * step.
std::int64_t series_start(double now, std::int64_t step, int count);

// A complete, fresh BrokerMarketSnapshot as Mt5Bridge::read_market returns it.
struct MarketRecipe {
  double now = static_cast<double>(kFixtureStart + 200 * 60 + 5);  // clock of the read
  std::string symbol = "XAUUSDc";
  double price = 2000.0;    // centre of the generated bars
  double spread = 0.1;      // ask - bid; the mid is the last M1 close
  double quote_age = 1.0;   // quote_age_seconds
  int count = 200;          // bars per generated frame
  double half_width = 2.0;  // generated frames are ranging_bars of this half width
  double wick = 0.2;
  std::uint64_t seed = 1;
  // Series used as given instead of the generated ones (only the frames named here).
  std::map<Timeframe, BarSeries> frames;
};

// Frames m1, m5, m15, h1, h4, d1 (generated ranging bars ending in the forming bar at `now`, or the
// given series), `symbol`, `bid`, `ask`, `timestamp` (= now), `symbol_rules` (digits 2, point and
// tick 0.01, volume 0.01..100 step 0.01, tick value 1, contract 100), and the clock fields of
// add_market_clock_fields with offset 0: quote age, latest-bar fields from the M1 list,
// `time_normalization` {source "utc_epoch", offset 0, heartbeat_utc = floor(now)}, source.
BrokerMarketSnapshot market_snapshot(const MarketRecipe& fixture);

// Replaces bid and ask by mid -+ spread / 2.
void set_quote(BrokerMarketSnapshot& snapshot, double mid, double spread);

}  // namespace brightloom::testing
