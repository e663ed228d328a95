/*
 * Checks how M1 bars and a quote are sorted into a quality, a shape and an event, along with the
 * small helpers and the bar fixtures used for it. market_of turns closed bars into a
 * BrokerMarketSnapshot, adds the forming bar and sets the quote, and assess_micro_regime judges
 * the result. Of sixteen closed bars the first two lie before the range, the next twelve set it
 * and the last two are the event bars, so the position of a changed bar decides what it tests.
 * Rejected markets report a quality other than OK, with shape and event UNKNOWN.
 */
#include "brightloom/market/micro_regime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bar_fixtures.h"

namespace brightloom {
namespace {

using testing::BarRecipe;
using testing::kFixtureStart;
using testing::make_bar;
using testing::MarketRecipe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Closed = testing::BarRow;

// Sixteen closed bars rotating between 99 and 101: even bars span 99..100, odd bars 100..101,
// so the range is 99..101 and the median bar range 1.0.
std::vector<Closed> rotation() {
  std::vector<Closed> bars;
  for (int i = 0; i < 16; ++i) bars.push_back(i % 2 == 0 ? Closed{99.0, 100.0, 99.75} : Closed{100.0, 101.0, 100.75});
  return bars;
}

// Appends the forming bar one minute after the last closed one, whatever time it came with, and
// sets the clock 5 s after it opens. The bid and ask are written after the snapshot is built, so
// they replace the fixture's own quote.
BrokerMarketSnapshot market_of(const std::vector<Closed>& closed, double bid, double ask,
                               Bar forming = make_bar(0, 100.0, 100.5, 99.5, 100.0)) {
  BarSeries m1 = testing::bars_from(closed);
  const std::int64_t time = kFixtureStart + static_cast<std::int64_t>(closed.size()) * 60;
  forming.time = time;
  m1.push_back(forming);
  MarketRecipe fixture;
  fixture.now = static_cast<double>(time + 5);
  fixture.frames[Timeframe::kM1] = m1;
  BrokerMarketSnapshot market = testing::market_snapshot(fixture);
  market.fields()["bid"] = bid;
  market.fields()["ask"] = ask;
  return market;
}

// One market and the verdict expected for it. shape_direction follows the drift of the range and
// direction follows the event; the two can differ, as in the reclaimed down sweep with SHORT and
// LONG.
struct EventCase {
  const char* name;
  std::vector<Closed> closed;
  double bid;
  double ask;
  const char* quality;
  const char* shape;
  const char* shape_direction;
  const char* event;
  const char* direction;
};

// Takes the bars by value and returns the changed copy, so the shared base stays as it was.
// Indexes are not checked and must lie within the list.
std::vector<Closed> with(std::vector<Closed> bars, std::initializer_list<std::pair<int, Closed>> changes) {
  for (const auto& [index, bar] : changes) bars[static_cast<std::size_t>(index)] = bar;
  return bars;
}

// Closes drifting 0.1 per bar from 99.2 (up) or 100.8 (down) after two bars that set the range
// (the first two closed bars lie before the range).
std::vector<Closed> drifting(double step) {
  // Rows 2 and 3 fix the range at 98.5 to 101.5, and steps of 0.1 stay within it: the last close
  // is 99.2 + 11 x 0.1 = 100.3, or 99.7 going down. A much larger step would leave the range and
  // turn the drift into a break.
  std::vector<Closed> bars = {{99.5, 100.5, 100.0}, {99.5, 100.5, 100.0}, {98.5, 99.5, 99.0}, {100.5, 101.5, 101.0}};
  double close = step > 0 ? 99.2 : 100.8;
  for (int i = 4; i < 16; ++i, close += step) bars.push_back({close - 0.5, close + 0.5, close});
  return bars;
}

// On the rotation base, range 99 to 101 and buffer 0.18, closes of 101.25 and 101.5 both pass
// 101.18, an accepted break. A high of 101.5 with a close of 100.75 is a sweep, read against the
// side it poked through, hence SHORT. The same break with a midpoint of 100.5 contradicts the
// quote and ends in CONFLICT.
TEST(MicroRegime, ClassifiesShapesAndEvents) {
  const std::vector<Closed> base = rotation();
  // The NOISY rows sit at their limits: a spread of 1.0 equals the median bar range, and a spread
  // of 0.7 makes three spreads 2.1 against a width of 2.0.
  const std::vector<EventCase> cases = {
      {"plain rotation", base, 99.95, 100.05, "OK", "ROTATION", "NONE", "ROTATION", "NONE"},
      // The event bars belong to the later half of the shape test, so a break also lifts the range centre.
      {"up break accepted", with(base, {{14, {101.0, 101.5, 101.25}}, {15, {101.1, 101.6, 101.5}}}), 101.35, 101.45,
       "OK", "RISING_ROTATION", "LONG", "ACCEPTED_BREAK", "LONG"},
      {"down break accepted", with(base, {{14, {98.5, 99.0, 98.75}}, {15, {98.4, 98.9, 98.5}}}), 98.55, 98.65, "OK",
       "FALLING_ROTATION", "SHORT", "ACCEPTED_BREAK", "SHORT"},
      {"up sweep, quote inside upper +- buffer", with(base, {{15, {100.0, 101.5, 100.75}}}), 100.95, 101.05, "OK",
       "ROTATION", "NONE", "SWEEP_RECLAIM", "SHORT"},
      {"down sweep reclaimed", with(base, {{15, {98.5, 100.0, 99.25}}}), 99.45, 99.55, "OK", "FALLING_ROTATION",
       "SHORT", "SWEEP_RECLAIM", "LONG"},
      {"sweeps on both sides", with(base, {{15, {98.5, 101.5, 100.0}}}), 99.95, 100.05, "OK", "ROTATION", "NONE",
       "SPIKE_UNKNOWN", "NONE"},
      {"one huge bar without a sweep", with(base, {{15, {98.9, 103.0, 102.0}}}), 101.95, 102.05, "OK", "ROTATION",
       "NONE", "SPIKE_UNKNOWN", "NONE"},
      // Spread 0.25 makes the buffer 0.25 and every price exact: the midpoint sits on lower + buffer.
      {"midpoint exactly at lower + buffer", base, 99.125, 99.375, "OK", "ROTATION", "NONE", "EDGE_TEST", "SHORT"},
      {"midpoint at the upper edge", base, 100.875, 101.125, "OK", "ROTATION", "NONE", "EDGE_TEST", "LONG"},
      {"rising closes inside the range", drifting(0.1), 100.25, 100.35, "OK", "RISING_ROTATION", "LONG",
       "MICRO_TREND_IN_RANGE", "LONG"},
      {"falling closes inside the range", drifting(-0.1), 99.65, 99.75, "OK", "FALLING_ROTATION", "SHORT",
       "MICRO_TREND_IN_RANGE", "SHORT"},
      // Five spreads wide (spread 0.5, width 2.5) and drifting from the bottom to the top.
      {"narrow range whatever its drift",
       [] {
         // The range takes in both groups of bars, 100.0 to 102.5. The midpoint 102.0 is exactly
         // one buffer of 0.5 below the upper edge, which still counts as an edge test.
         std::vector<Closed> bars;
         for (int i = 0; i < 10; ++i) bars.push_back({100.0, 100.6, 100.3});
         for (int i = 10; i < 16; ++i) bars.push_back({101.9, 102.5, 102.2});
         return bars;
       }(),
       101.75, 102.25, "OK", "NARROW", "LONG", "EDGE_TEST", "LONG"},
      {"narrow range broken by both event bars",
       [] {
         // The range is 99.5 to 100.5, no wider than one bar, and closes of 101.0 and 101.5 lie
         // above 100.5 + 0.18.
         std::vector<Closed> bars;
         for (int i = 0; i < 14; ++i) bars.push_back({99.5, 100.5, i % 2 == 0 ? 99.75 : 100.25});
         for (double c : {101.0, 101.5}) bars.push_back({c - 0.5, c + 0.5, c});
         return bars;
       }(),
       101.35, 101.45, "OK", "NARROW", "NONE", "ACCEPTED_BREAK", "LONG"},
      {"accepted up break while the quote fell back",
       with(base, {{14, {101.0, 101.5, 101.25}}, {15, {101.1, 101.6, 101.5}}}), 100.45, 100.55, "CONFLICT", "UNKNOWN",
       "NONE", "UNKNOWN", "NONE"},
      {"accepted down break while the quote rose back",
       with(base, {{14, {98.5, 99.0, 98.75}}, {15, {98.4, 98.9, 98.5}}}), 99.45, 99.55, "CONFLICT", "UNKNOWN", "NONE",
       "UNKNOWN", "NONE"},
      {"up sweep with the quote above upper + buffer", with(base, {{15, {100.0, 101.5, 100.75}}}), 101.25, 101.35,
       "CONFLICT", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"down sweep with the quote below lower - buffer", with(base, {{15, {98.5, 100.0, 99.25}}}), 98.65, 98.75,
       "CONFLICT", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"spread as large as the median bar range", base, 99.5, 100.5, "NOISY", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"range of at most three spreads", base, 99.65, 100.35, "NOISY", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"bid equal to ask", base, 100.0, 100.0, "STALE", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"ask below bid", base, 100.1, 100.0, "STALE", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"no bid", base, 0.0, 100.0, "STALE", "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"closed bar with low above its close", with(base, {{3, {100.9, 101.0, 100.75}}}), 99.95, 100.05, "INSUFFICIENT",
       "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"closed bar with a NaN close", with(base, {{15, {100.0, 101.0, kNaN}}}), 99.95, 100.05, "INSUFFICIENT",
       "UNKNOWN", "NONE", "UNKNOWN", "NONE"},
      {"flat range", std::vector<Closed>(16, Closed{100.0, 100.0, 100.0}), 99.95, 100.05, "INSUFFICIENT", "UNKNOWN",
       "NONE", "UNKNOWN", "NONE"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MicroRegime regime = assess_micro_regime(market_of(c.closed, c.bid, c.ask));
    EXPECT_EQ(regime.quality, c.quality);
    EXPECT_EQ(regime.shape, c.shape);
    EXPECT_EQ(regime.event, c.event);
    EXPECT_EQ(regime.direction, c.direction);
    // Rejected markets leave shape_direction out of their record, so the column is compared for
    // assessed ones alone.
    if (regime.assessed()) {
      EXPECT_EQ(regime.shape_direction, c.shape_direction);
    }
    EXPECT_FALSE(regime.forecast_is_calibrated);
  }
}

TEST(MicroRegime, ReportsRoundedBoundaryAndEvidenceInOrder) {
  const MicroRegime regime = assess_micro_regime(market_of(rotation(), 99.95, 100.05));
  ASSERT_TRUE(regime.assessed());
  // Buffer = max(spread, 0.18 x median range 1.0); efficiency = 1 / 11 over the alternating closes.
  EXPECT_EQ(loose::dump_compact(regime.to_json()),
            R"({"shape":"ROTATION","shape_direction":"NONE","event":"ROTATION","direction":"NONE","quality":"OK",)"
            R"("forecast_is_calibrated":false,"boundary":{"lower":99.0,"upper":101.0,"buffer":0.18},)"
            R"("evidence":{"m1_efficiency":0.091,"width_to_spread":20.0,"center_shift":0.0}})");

  const MicroRegime stale = assess_micro_regime(market_of(rotation(), 100.0, 100.0));
  EXPECT_EQ(
      loose::dump_compact(stale.to_json()),
      R"({"shape":"UNKNOWN","event":"UNKNOWN","direction":"NONE","quality":"STALE","forecast_is_calibrated":false})");
}

TEST(MicroRegime, RangeIsTheTwelveClosedBarsBeforeTheEventBars) {
  // The two oldest closed bars reach far beyond the range; the two bars just before the event bars
  // stretch it: only the latter count. The quote at the real upper edge is an edge test.
  const std::vector<Closed> closed =
      with(rotation(), {{0, {99.0, 103.0, 100.0}}, {1, {97.0, 100.0, 99.5}}, {13, {98.5, 101.0, 100.75}}});
  // With row 0 in the range the upper edge would be 103, far from a midpoint of 101, so EDGE_TEST
  // shows that the row is left out. The lower edge of 98.5 shows that row 13 is in.
  const MicroRegime regime = assess_micro_regime(market_of(closed, 100.95, 101.05));
  ASSERT_TRUE(regime.assessed());
  EXPECT_EQ(regime.boundary.lower, 98.5);
  EXPECT_EQ(regime.boundary.upper, 101.0);
  EXPECT_EQ(regime.event, "EDGE_TEST");
  EXPECT_EQ(regime.direction, "LONG");
}

TEST(MicroRegime, NeedsSeventeenBarsAndIgnoresTheFormingOne) {
  std::vector<Closed> fifteen = rotation();
  fifteen.pop_back();
  EXPECT_EQ(assess_micro_regime(market_of(fifteen, 99.95, 100.05)).quality, "INSUFFICIENT");  // 16 bars in all

  // This bar has a NaN open, a negative high and a low above its high; the result stays OK because
  // the last bar is skipped as still forming.
  const Bar nonsense = make_bar(0, kNaN, -5.0, 50.0, 1e9);
  EXPECT_EQ(assess_micro_regime(market_of(rotation(), 99.95, 100.05, nonsense)).quality, "OK");

  // Only the last 16 closed bars count: a broken bar before them does not matter.
  std::vector<Closed> longer = rotation();
  longer.insert(longer.begin(), Closed{kNaN, kNaN, kNaN});
  EXPECT_EQ(assess_micro_regime(market_of(longer, 99.95, 100.05)).quality, "OK");
}

// Both limits are inclusive: 10 s for the quote and 120 s for the newest bar. A negative age is
// STALE too, while an age that cannot be read as a number, or is absent, is INSUFFICIENT. As a
// bid, the text nan gives STALE, whereas an array as ask gives INSUFFICIENT.
TEST(MicroRegime, QuoteAndBarAgeLimits) {
  struct AgeCase {
    const char* key;
    Json value;
    const char* quality;
  };
  const std::vector<AgeCase> cases = {
      {"quote_age_seconds", 10.0, "OK"},
      {"quote_age_seconds", 10.001, "STALE"},
      {"quote_age_seconds", -0.5, "STALE"},
      {"latest_bar_age_seconds", 120.0, "OK"},
      {"latest_bar_age_seconds", 120.001, "STALE"},
      {"latest_bar_age_seconds", -1, "STALE"},
      {"quote_age_seconds", "abc", "INSUFFICIENT"},
      {"latest_bar_age_seconds", nullptr, "INSUFFICIENT"},
      {"bid", "nan", "STALE"},
      {"ask", Json::array(), "INSUFFICIENT"},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    BrokerMarketSnapshot market = market_of(rotation(), 99.95, 100.05);
    market.fields()[c.key] = c.value;
    EXPECT_EQ(assess_micro_regime(market).quality, c.quality);
  }
  BrokerMarketSnapshot market = market_of(rotation(), 99.95, 100.05);
  market.fields().erase("quote_age_seconds");
  EXPECT_EQ(assess_micro_regime(market).quality, "INSUFFICIENT");
}

TEST(MicroRegime, NeverThrowsOnBrokenMarkets) {
  BrokerMarketSnapshot empty;
  EXPECT_EQ(assess_micro_regime(empty).quality, "INSUFFICIENT");

  BrokerMarketSnapshot unsorted = market_of(rotation(), 99.95, 100.05);
  BarSeries bars = unsorted.m1();
  std::reverse(bars.begin(), bars.end());  // times descending; prices are judged as they stand
  unsorted.set_bars(Timeframe::kM1, bars);
  EXPECT_NO_THROW(assess_micro_regime(unsorted));

  // Thirty bars pass the count check, so the INSUFFICIENT result comes from the unusable prices.
  BarSeries all_nan(30, make_bar(kFixtureStart, kNaN, kNaN, kNaN, kNaN));
  unsorted.set_bars(Timeframe::kM1, all_nan);
  EXPECT_EQ(assess_micro_regime(unsorted).quality, "INSUFFICIENT");
}

TEST(MicroRegime, GeneratedSweepsAndSpikes) {
  BarRecipe fixture;
  // Index 16 of the 17 bars is the forming one, and the clock stands 5 s after it opens. The -2
  // passed to the fixtures counts from the end, which is bar 15, the last closed one.
  fixture.count = 17;
  MarketRecipe market;
  market.now = static_cast<double>(fixture.start + 16 * 60 + 5);

  // The last closed bar pokes above the earlier highs and closes back inside.
  market.frames[Timeframe::kM1] = testing::sweeping_bars(fixture, 2.0, 1.5, -2);
  BrokerMarketSnapshot sweep = testing::market_snapshot(market);
  // The quote is centred on the close of the bar under test; a quote beyond the swept edge would
  // turn the verdict into CONFLICT.
  testing::set_quote(sweep, sweep.m1()[15].close, 0.1);
  MicroRegime regime = assess_micro_regime(sweep);
  EXPECT_EQ(regime.event, "SWEEP_RECLAIM");
  EXPECT_EQ(regime.direction, "SHORT");

  market.frames[Timeframe::kM1] = testing::sweeping_bars(fixture, 2.0, -1.5, -2);
  sweep = testing::market_snapshot(market);
  testing::set_quote(sweep, sweep.m1()[15].close, 0.1);
  regime = assess_micro_regime(sweep);
  EXPECT_EQ(regime.event, "SWEEP_RECLAIM");
  EXPECT_EQ(regime.direction, "LONG");

  market.frames[Timeframe::kM1] = testing::spiking_bars(fixture, 6.0, -2);
  BrokerMarketSnapshot spike = testing::market_snapshot(market);
  testing::set_quote(spike, spike.m1()[15].close, 0.1);
  regime = assess_micro_regime(spike);
  EXPECT_EQ(regime.event, "SPIKE_UNKNOWN");
  EXPECT_EQ(regime.direction, "NONE");
}

// path_efficiency is the net move over the distance walked: {1, 3, 2} ends 1 from its start after
// walking 2 + 1, so 1/3. A flat path has no distance to divide by and gives 0. An even-sized
// median averages the two middle values, (2 + 3) / 2 = 2.5.
TEST(MicroRegime, SharedHelpers) {
  EXPECT_EQ(median_of({}), 0.0);
  EXPECT_EQ(median_of({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(median_of({4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_EQ(path_efficiency({1.0}), 0.0);
  EXPECT_EQ(path_efficiency({1.0, 1.0, 1.0}), 0.0);
  EXPECT_DOUBLE_EQ(path_efficiency({1.0, 3.0, 2.0}), 1.0 / 3.0);
  EXPECT_TRUE(usable_bar(make_bar(1, 2.0, 3.0, 1.0, 2.5)));
  EXPECT_FALSE(usable_bar(make_bar(1, 2.0, 3.0, 0.0, 2.5)));  // low must be positive
  EXPECT_FALSE(usable_bar(make_bar(1, 2.0, 2.2, 1.0, 2.5)));  // close above high
  EXPECT_FALSE(usable_bar(make_bar(1, 2.0, std::numeric_limits<double>::infinity(), 1.0, 2.5)));
}

// Guards the fixtures other tests lean on: bars must be usable and, after the first, open at the
// previous close. Later checks address the list by position, 0 for the rising trend, 2 for the
// ranging bars and 5 for the gapped ones, so its order matters.
TEST(BarFixtures, AreValidAndRepeatable) {
  BarRecipe fixture;
  fixture.count = 50;
  const std::vector<BarSeries> series = {
      testing::trending_bars(fixture, 0.5),     testing::trending_bars(fixture, -0.5),
      testing::ranging_bars(fixture, 2.0),      testing::sweeping_bars(fixture, 2.0, 1.0),
      testing::spiking_bars(fixture, -5.0, 20), testing::gapped_bars(fixture, 10, 91)};
  for (const BarSeries& bars : series) {
    ASSERT_EQ(bars.size(), 50u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      EXPECT_TRUE(usable_bar(bars[i])) << i;
      if (i > 0) {
        EXPECT_EQ(bars[i].open, bars[i - 1].close) << i;
      }
    }
  }
  EXPECT_EQ(series[5][10].time - series[5][9].time, 91);
  EXPECT_EQ(series[5][11].time - series[5][10].time, 60);
  EXPECT_GT(series[0].back().close, series[0].front().open + 19.0);

  // The same recipe and seed must give the same bars. again is built before the seed changes, so
  // it can be compared with series[2], while other has to differ.
  const BarSeries again = testing::ranging_bars(fixture, 2.0);
  fixture.seed = 2;
  const BarSeries other = testing::ranging_bars(fixture, 2.0);
  EXPECT_EQ(again[7].high, series[2][7].high);
  EXPECT_NE(other[7].high, series[2][7].high);

  MarketRecipe market;
  const BrokerMarketSnapshot snapshot = testing::market_snapshot(market);
  for (Timeframe frame : kTimeframes) EXPECT_EQ(snapshot.bars(frame).size(), 200u);
  EXPECT_EQ(snapshot.number("latest_bar_age_seconds"), 5.0);
  EXPECT_NEAR(snapshot.ask() - snapshot.bid(), 0.1, 1e-9);
  EXPECT_EQ(snapshot.fields()["time_normalization"]["heartbeat_utc"], static_cast<std::int64_t>(market.now));
}

}  // namespace
}  // namespace brightloom
