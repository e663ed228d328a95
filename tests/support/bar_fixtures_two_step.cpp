/*
 * Builds the bars, ticks and snapshots that two-step tests use as evidence. Row helpers give plain
 * price rows without times, and closed_bar_set() dates them backwards from the bar forming at a
 * given moment. TickSeries appends ticks through chained calls, each one continuing from the last
 * stamp and bid. two_step_snapshot() joins rows or ready series, ticks and quote into one
 * snapshot, and the two scenario functions at the end fill in fixtures for it.
 */
#include "support/bar_fixtures_two_step.h"

#include <algorithm>
#include <cmath>

namespace brightloom::testing {

BarSeries closed_bar_set(const std::vector<Ohlc>& closed, double now, std::int64_t step) {
  BarSeries bars;
  // Opening time of the forming bar. With now = 1000 and step = 60 it is 960, and three closed
  // rows open at 780, 840 and 900.
  const auto forming = static_cast<std::int64_t>(std::floor(now / static_cast<double>(step))) * step;
  const auto count = static_cast<std::int64_t>(closed.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const Ohlc& row = closed[static_cast<std::size_t>(i)];
    bars.push_back(make_bar(forming - (count - i) * step, row.open, row.high, row.low, row.close));
  }
  const double last = closed.empty() ? 2000.0 : closed.back().close;
  bars.push_back(make_bar(forming, last, last, last, last));
  return bars;
}

std::vector<Ohlc> drifting_rows(int count, double first_close, double drift, double wick) {
  std::vector<Ohlc> rows;
  // Starts one drift back, so the first bar has a full body like the others.
  double open = first_close - drift;
  for (int i = 0; i < count; ++i) {
    const double close = first_close + drift * i;
    rows.push_back(Ohlc{open, std::max(open, close) + wick, std::min(open, close) - wick, close});
    open = close;
  }
  return rows;
}

std::vector<Ohlc> alternating_rows(int count, double first_close, double swing, double wick) {
  std::vector<Ohlc> rows;
  for (int i = 0; i < count; ++i) {
    // The closes centre on first_close - swing: 2001 with a swing of 1 alternates between 2001 and
    // 1999 around 2000. Each bar opens at its own close, not at the previous one.
    const double close = i % 2 == 0 ? first_close : first_close - 2.0 * swing;
    rows.push_back(Ohlc{close, close + wick, close - wick, close});
  }
  return rows;
}

std::vector<Ohlc> mirrored_rows(const std::vector<Ohlc>& rows, double centre) {
  std::vector<Ohlc> out;
  for (const Ohlc& row : rows) {
    // Low and high trade places so that the high stays the larger: around 2000, a low of 1998.6
    // becomes a high of 2001.4.
    out.push_back(Ohlc{2 * centre - row.open, 2 * centre - row.low, 2 * centre - row.high, 2 * centre - row.close});
  }
  return out;
}

void TickSeries::push(std::int64_t msc, double bid) { ticks_.push_back(Tick{msc, bid, bid + spread_}); }

TickSeries& TickSeries::at(std::int64_t after_ms, double bid) {
  // The first tick lands on the start stamp and its after_ms is ignored; later ones count from the
  // last tick held.
  const std::int64_t stamp = started_ ? last_msc() + after_ms : next_msc_;
  started_ = true;
  push(stamp, bid);
  return *this;
}

TickSeries& TickSeries::run(double to_bid, int steps, std::int64_t span_ms) {
  // Read once before the loop, because each at() call changes last_bid(). An empty series reports
  // a bid of 0, so a run needs an earlier tick to start from.
  const double from = last_bid();
  // From 2000.3 to 2001.0 in 4 steps over 2400 ms gives ticks 600 ms apart at 2000.475, 2000.65,
  // 2000.825 and 2001.0. The spacing is a whole-number division, so 1000 ms in 3 steps ends after
  // 999 ms. With no steps the loop never divides.
  for (int i = 1; i <= steps; ++i) at(span_ms / steps, from + (to_bid - from) * i / steps);
  return *this;
}

TickSeries& TickSeries::hover(const std::vector<double>& bids, std::int64_t every_ms) {
  for (double bid : bids) at(every_ms, bid);
  return *this;
}

TickSeries& TickSeries::repeated() {
  push(last_msc(), last_bid());
  return *this;
}

TickSeries& TickSeries::out_of_order(std::int64_t back_ms, double bid) {
  // Both values are saved first, since the late tick pushed next becomes what last_msc() and
  // last_bid() report. The call therefore adds two ticks: the late one and a repeat of the newest.
  const std::int64_t newest = last_msc();
  const double newest_bid = last_bid();
  push(newest - back_ms, bid);
  // Later ticks keep counting from the newest in-order stamp.
  push(newest, newest_bid);
  return *this;
}

std::vector<Tick> mirrored_ticks(const std::vector<Tick>& ticks, double centre) {
  std::vector<Tick> out;
  // The new bid comes from the old ask, which keeps the spread positive: 1999.15 / 1999.25 around
  // 2000 becomes 2000.75 / 2000.85.
  for (const Tick& tick : ticks) out.push_back(Tick{tick.time_msc, 2 * centre - tick.ask, 2 * centre - tick.bid});
  return out;
}

Json two_step_symbol_rules() {
  return Json{{"point", 0.01},
              {"tick_size", 0.01},
              {"digits", 2},
              {"stops_level_points", 0},
              {"freeze_level_points", 0},
              {"tick_value", 1.0},
              {"tick_value_loss", 1.0},
              {"tick_value_profit", 1.0},
              {"calculated_tick_loss", 1.0},
              {"estimated_round_trip_cost", 0.0},
              {"commission_round_trip", 0.0},
              {"commission", 0.0}};
}

BrokerMarketSnapshot two_step_snapshot(const TwoStepMarketFixture& fixture) {
  BrokerMarketSnapshot snapshot;
  Json& fields = snapshot.fields();
  fields["symbol"] = "XAUUSDc";
  fields["bid"] = fixture.bid;
  fields["ask"] = fixture.ask;
  fields["timestamp_utc"] = fixture.now;
  fields["quote_age_seconds"] = fixture.quote_age;
  if (fixture.tick_age) fields["tick_age_seconds"] = *fixture.tick_age;
  fields["broker_utc_offset_seconds"] = fixture.broker_offset;
  fields["time_normalization"] = Json{{"source", fixture.broker_offset != 0 ? "broker_server_epoch" : "utc_epoch"},
                                      {"broker_utc_offset_seconds", fixture.broker_offset},
                                      {"heartbeat_utc", static_cast<std::int64_t>(std::floor(fixture.now))}};
  fields["symbol_rules"] = fixture.symbol_rules;

  const double mid = (fixture.bid + fixture.ask) / 2.0;
  // Centres the filler rows on the quote, with closes 0.1 above and 0.1 below the mid.
  auto quiet = [&](int count) { return alternating_rows(count, mid + 0.1, 0.1, 0.1); };
  // A ready series wins over rows, and rows win over the filler. Only rows and filler get a
  // forming bar added; a ready series must bring its own.
  snapshot.set_bars(Timeframe::kM1, fixture.m1_series ? *fixture.m1_series
                                                   : closed_m1(fixture.m1.empty() ? quiet(40) : fixture.m1, fixture.now));
  snapshot.set_bars(Timeframe::kM5, fixture.m5_series ? *fixture.m5_series
                                                   : closed_m5(fixture.m5.empty() ? quiet(40) : fixture.m5, fixture.now));
  snapshot.set_bars(Timeframe::kM15, closed_bar_set(quiet(20), fixture.now, 900));
  snapshot.set_bars(Timeframe::kH1, closed_bar_set(quiet(20), fixture.now, 3600));
  snapshot.set_recent_ticks(fixture.ticks);
  return snapshot;
}

TwoStepMarketFixture m1_lower_edge_rejection() {
  TwoStepMarketFixture fixture;
  fixture.m1 = alternating_rows(14, 2001.0, 1.0, 0.3);
  // The rotation above has its lows at 1998.7. This bar dips to 1998.6 and closes low, then the
  // next one closes back up at 1999.2, which is also the mid of the quote below.
  fixture.m1.push_back(Ohlc{1998.9, 1999.2, 1998.6, 1998.9});
  fixture.m1.push_back(Ohlc{1998.9, 1999.4, 1998.7, 1999.2});
  fixture.m5 = alternating_rows(14, 2001.0, 1.0, 0.5);
  fixture.bid = 1999.15;
  fixture.ask = 1999.25;
  return fixture;
}

HeldLongMarket held_long_market(double age_minutes, const std::vector<double>& closes, double bid,
                                std::int64_t broker_offset, double now) {
  HeldLongMarket out;
  TwoStepMarketFixture& fixture = out.fixture;
  fixture.now = now;
  fixture.broker_offset = broker_offset;
  fixture.bid = bid;
  fixture.ask = bid + 0.1;
  out.position_time = now + static_cast<double>(broker_offset) - age_minutes * 60.0;
  // Takes the broker offset off again, because bar times are UTC while position_time is on the
  // broker clock.
  const auto open_utc = static_cast<std::int64_t>(std::llround(out.position_time - static_cast<double>(broker_offset)));
  BarSeries m1;
  // The nine bars open from 540 down to 60 seconds before the entry.
  for (int k = 0; k < 9; ++k) m1.push_back(make_bar(open_utc - 60 * (9 - k), 2000.0, 2000.1, 1999.9, 2000.0));
  for (std::size_t k = 0; k < closes.size(); ++k) {
    const double c = closes[k];
    m1.push_back(make_bar(open_utc + 10 * static_cast<std::int64_t>(k), c, c + 0.1, c - 0.1, c));
  }
  // The forming bar is added by hand because m1_series is used as given.
  m1.push_back(make_bar(static_cast<std::int64_t>(now) - 5, bid, bid, bid, bid));
  fixture.m1_series = m1;
  return out;
}

}  // namespace brightloom::testing
