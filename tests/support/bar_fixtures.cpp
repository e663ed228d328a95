/*
 * Builds repeatable price bars and whole market snapshots for tests. The seeded shapes run through
 * generate(), which chains each open to the previous close and lets a callback choose the next
 * close, while shaped_bar() adds wicks and volume. The sweeping, spiking and gapped series start
 * as ranging bars and then have one bar or the times changed, with the neighbouring bar adjusted
 * where a close moved. market_snapshot() puts such series into the timeframes and sets the quote
 * from the last M1 close.
 */
#include "support/bar_fixtures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <random>

namespace brightloom::testing {
namespace {

// Uniform doubles in [0, 1) from a generator whose output the standard fixes.
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : engine_(seed) {}
  // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53. The
  // largest result is 1 - 2^-53, so 1.0 is never reached.
  double operator()() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

 private:
  std::mt19937_64 engine_;
};

// Wraps the bar body [open, close] in wicks and fixes time and volume.
Bar shaped_bar(const BarRecipe& fixture, Uniform& uniform, std::int64_t time, double open, double close) {
  // Takes three draws in a fixed order: high wick, low wick, volume. Adding, dropping or
  // reordering a draw changes every later bar made from the same seed.
  const double top = std::max(open, close);
  const double bottom = std::min(open, close);
  double high = top + fixture.wick * (0.5 + 0.5 * uniform());
  double low = bottom - fixture.wick * (0.5 + 0.5 * uniform());
  // Keeps the low positive for prices near zero: a body bottom of 0.1 with a 0.2 wick would reach
  // 0 or less, so the low becomes 0.05.
  if (low <= 0.0) low = bottom > 0.0 ? bottom * 0.5 : 1e-9;
  if (high < top) high = top;
  return make_bar(time, open, high, low, close, fixture.volume * (0.8 + 0.4 * uniform()));
}

template <typename CloseOf>
BarSeries generate(const BarRecipe& fixture, CloseOf close_of) {
  BarSeries bars;
  // Must come before the cast below, where a negative count would turn into a huge size.
  if (fixture.count <= 0) return bars;
  bars.reserve(static_cast<std::size_t>(fixture.count));
  Uniform uniform(fixture.seed);
  double open = fixture.price;
  for (int i = 0; i < fixture.count; ++i) {
    // The close is drawn before the wicks and volume, so it is part of the fixed draw order too.
    const double close = close_of(i, open, uniform);
    bars.push_back(shaped_bar(fixture, uniform, fixture.start + i * fixture.step, open, close));
    open = close;
  }
  return bars;
}

// Turns a bar position into a valid index: with 40 bars, -1 gives 39, -50 gives 0 and 99 gives 39.
// The series must not be empty, since std::clamp needs its lower bound not above its upper one;
// callers return early in that case.
std::size_t index_of(const BarSeries& bars, int at) {
  const auto n = static_cast<int>(bars.size());
  int index = at < 0 ? n + at : at;
  return static_cast<std::size_t>(std::clamp(index, 0, n - 1));
}

// Makes the bar after `index` open at the (changed) close of `index`.
void reopen_next(BarSeries& bars, std::size_t index) {
  if (index + 1 >= bars.size()) return;
  Bar& next = bars[index + 1];
  // The next bar keeps its own close, so the chain of opens and closes is whole again after this
  // one repair. Its high and low only widen, to take in the new open.
  next.open = bars[index].close;
  next.high = std::max(next.high, next.open);
  next.low = std::min(next.low, next.open);
}

}  // namespace

Bar make_bar(std::int64_t time, double open, double high, double low, double close, double volume) {
  Bar bar;
  bar.time = time;
  bar.time_source = static_cast<double>(time);
  bar.has_time_utc = true;
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  bar.volume = volume;
  bar.present = Bar::kTime | Bar::kVolume;
  return bar;
}

BarSeries bars_from(const std::vector<BarRow>& rows, std::int64_t start, std::int64_t step) {
  BarSeries bars;
  bars.reserve(rows.size());
  std::int64_t time = start;
  for (const BarRow& row : rows) {
    // A row has no open, so the close serves for both and the bar has no body.
    bars.push_back(make_bar(time, row.close, row.high, row.low, row.close));
    time += step;
  }
  return bars;
}

BarSeries trending_bars(const BarRecipe& fixture, double drift) {
  // The factor lies between 0.8 and 1.2, so a drift of 0.5 moves each close by 0.4 to 0.6.
  return generate(fixture, [&](int, double open, Uniform& uniform) { return open + drift * (0.8 + 0.4 * uniform()); });
}

BarSeries ranging_bars(const BarRecipe& fixture, double half_width) {
  return generate(fixture, [&](int i, double, Uniform& uniform) {
    // With price 2000 and half_width 2, even bars close between 2000.6 and 2002 and odd bars
    // between 1998 and 1999.4.
    const double side = i % 2 == 0 ? 1.0 : -1.0;
    return fixture.price + side * half_width * (0.3 + 0.7 * uniform());
  });
}

BarSeries sweeping_bars(const BarRecipe& fixture, double half_width, double depth, int at) {
  BarSeries bars = ranging_bars(fixture, half_width);
  if (bars.empty()) return bars;
  const std::size_t k = index_of(bars, at);
  Bar& sweep = bars[k];
  // Stands in for the earlier extremes when the first bar sweeps and there are no bars before it.
  double high = fixture.price + half_width + fixture.wick;
  double low = fixture.price - half_width - fixture.wick;
  if (k > 0) {
    high = bars[0].high;
    low = bars[0].low;
    for (std::size_t i = 1; i < k; ++i) {
      high = std::max(high, bars[i].high);
      low = std::min(low, bars[i].low);
    }
  }
  // A depth of 0 counts as an upward sweep. With price 2000 and half_width 2 the close is 2001, or
  // 1999 for a negative depth.
  sweep.close = fixture.price + (depth >= 0.0 ? 0.5 : -0.5) * half_width;
  const double top = std::max(sweep.open, sweep.close);
  const double bottom = std::min(sweep.open, sweep.close);
  if (depth >= 0.0) {
    // The body can lie above the swept level when few bars come before: an earlier high of 2000.7
    // plus a depth of 0.1 is still under a close of 2001, so the high has to be raised to the
    // body.
    sweep.high = std::max(high + depth, top);
    sweep.low = std::min(sweep.low, bottom);
  } else {
    sweep.low = std::min(low + depth, bottom);
    sweep.high = std::max(sweep.high, top);
  }
  reopen_next(bars, k);
  return bars;
}

BarSeries spiking_bars(const BarRecipe& fixture, double size, int at) {
  BarSeries bars = ranging_bars(fixture, 2.0 * fixture.wick);
  if (bars.empty()) return bars;
  const std::size_t k = index_of(bars, at);
  Bar& spike = bars[k];
  spike.close = spike.open + size;
  // Half a wick on each side makes the range |size| + wick, so 3.2 for a size of 3 and a wick of
  // 0.2.
  spike.high = std::max(spike.open, spike.close) + 0.5 * fixture.wick;
  spike.low = std::min(spike.open, spike.close) - 0.5 * fixture.wick;
  reopen_next(bars, k);
  return bars;
}

BarSeries gapped_bars(const BarRecipe& fixture, int at, std::int64_t gap) {
  BarSeries bars = ranging_bars(fixture, 4.0 * fixture.wick);
  if (bars.empty()) return bars;
  const std::size_t k = index_of(bars, at);
  // Starts at 1 because the first bar has no predecessor to be gapped from; with k = 0 the times
  // come out unchanged. Each time builds on the one just written, so a gap shifts all later bars
  // as well.
  for (std::size_t i = std::max<std::size_t>(k, 1); i < bars.size(); ++i) {
    const std::int64_t time = bars[i - 1].time + (i == k ? gap : fixture.step);
    bars[i].time = time;
    bars[i].time_source = static_cast<double>(time);
  }
  return bars;
}

std::int64_t series_start(double now, std::int64_t step, int count) {
  // With now = 130, step = 60 and count = 3 the forming period opens at 120 and the series starts
  // at 0. A count below 1 is treated as 1.
  const auto period = static_cast<std::int64_t>(std::floor(now / static_cast<double>(step))) * step;
  return period - static_cast<std::int64_t>(std::max(count, 1) - 1) * step;
}

BrokerMarketSnapshot market_snapshot(const MarketRecipe& fixture) {
  // Seconds per bar, indexed by the numeric value of Timeframe, so the order here must follow the
  // enumerators.
  static constexpr std::array<std::int64_t, 6> kSteps = {60, 300, 900, 3600, 14400, 86400};
  BrokerMarketSnapshot snapshot;
  Json& fields = snapshot.fields();
  fields["symbol"] = fixture.symbol;
  fields["bid"] = 0.0;
  fields["ask"] = 0.0;
  fields["timestamp"] = static_cast<std::int64_t>(std::floor(fixture.now));
  fields["symbol_rules"] =
      Json{{"digits", 2},         {"point", 0.01},       {"tick_size", 0.01}, {"volume_min", 0.01},
           {"volume_step", 0.01}, {"volume_max", 100.0}, {"tick_value", 1.0}, {"contract_size", 100.0}};
  for (Timeframe frame : kTimeframes) {
    const auto slot = static_cast<std::size_t>(frame);
    if (auto given = fixture.frames.find(frame); given != fixture.frames.end()) {
      snapshot.set_bars(frame, given->second);
      continue;
    }
    BarRecipe bars;
    bars.step = kSteps[slot];
    bars.count = fixture.count;
    bars.start = series_start(fixture.now, bars.step, fixture.count);
    bars.price = fixture.price;
    bars.wick = fixture.wick;
    // A different seed per frame keeps the generated frames from being copies of one another at
    // different steps.
    bars.seed = fixture.seed + slot;
    snapshot.set_bars(frame, ranging_bars(bars, fixture.half_width));
  }
  double mid = fixture.price;
  // An empty M1 series or a last close that is NaN or infinite leaves the quote centred on the
  // recipe's price.
  if (!snapshot.m1().empty() && std::isfinite(snapshot.m1().back().close)) mid = snapshot.m1().back().close;
  set_quote(snapshot, mid, fixture.spread);
  // Comes after the loop above, as the latest-bar fields are taken from the M1 bars.
  add_market_clock_fields(snapshot, 0, fixture.now, fixture.quote_age);
  return snapshot;
}

void set_quote(BrokerMarketSnapshot& snapshot, double mid, double spread) {
  snapshot.fields()["bid"] = mid - spread / 2.0;
  snapshot.fields()["ask"] = mid + spread / 2.0;
}

}  // namespace brightloom::testing
