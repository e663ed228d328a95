/*
 * Checks how execution_volatility turns M1 bars, quote age, heartbeat and a given time into a
 * volatility state, and when it answers UNKNOWN instead. The helpers build the input in steps: a
 * list of ranges becomes closed bars, a forming bar is added, and a snapshot is wrapped around
 * them together with the time to judge it at. Several tests use exactly 135 closed bars, the
 * fewest that can be judged, so one bad bar is enough to lose the result. Time comes from a number
 * or a fake clock, so results do not depend on when the tests run.
 */
#include "brightloom/market/trader_volatility.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bar_fixtures.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::BarRecipe;
using testing::kFixtureStart;
using testing::make_bar;
using testing::MarketRecipe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps a snapshot together with the time it is to be judged at, because heartbeat and bar ages
// have meaning only relative to that time.
struct VolMarket {
  BrokerMarketSnapshot market;
  double now = 0.0;
};

// A fresh market read 5 s after the forming bar opened, heartbeat at the read.
VolMarket fresh_market(BarSeries m1) {
  VolMarket out;
  // Must run before m1 is moved into the fixture below. An empty series has no back(), so the
  // fixture start stands in for the read time.
  out.now = static_cast<double>(m1.empty() ? kFixtureStart : m1.back().time + 5);
  MarketRecipe fixture;
  fixture.now = out.now;
  fixture.frames[Timeframe::kM1] = std::move(m1);
  out.market = testing::market_snapshot(fixture);
  return out;
}

// Closed bars one minute apart centred on 100 with the given high-low ranges (each bar's true range,
// since every close is 100), then a forming bar with nonsense prices.
VolMarket ranged_market(const std::vector<double>& ranges) {
  BarSeries m1;
  std::int64_t time = kFixtureStart;
  for (double r : ranges) {
    // Half the range goes on each side of 100: r = 2.0 gives high 101 and low 99, so neither side
    // lies further from the previous close than the range itself.
    m1.push_back(make_bar(time, 100.0, 100.0 + r / 2.0, 100.0 - r / 2.0, 100.0));
    time += 60;
  }
  // The NaN prices show that the forming bar stays out of the averages; its time, 60 s after the
  // last closed bar, still counts for freshness and gap checks.
  m1.push_back(make_bar(time, kNaN, kNaN, kNaN, kNaN));
  return fresh_market(std::move(m1));
}

// 135 closed bars of range 1.0 whose last 14 have range `last` (the current window).
std::vector<double> ranges_with_current(double last) {
  std::vector<double> ranges(135, 1.0);
  // Changes indices 121 to 134. The 13 averages just before the current one overlap these bars in
  // part, but the other 107 of the 120 stay at 1.0, so the median does too.
  for (std::size_t i = ranges.size() - 14; i < ranges.size(); ++i) ranges[i] = last;
  return ranges;
}

ExecutionVolatility judge(const VolMarket& m) { return execution_volatility(m.market, m.now); }

TEST(ExecutionVolatility, StatesFromTheCurrentWindow) {
  std::vector<double> high_history(135, 1.0);  // many earlier windows above the current one
  // Bar 0 only supplies the first previous close, so the wide ranges start at bar 1. An average
  // exceeds 2.0 when at least 8 of its 14 bars have range 3.0, which holds for 33 windows: 27 full
  // ones and 6 partly past bar 40. That leaves 87 of 120 at or below the current 2.0, or 72.5
  // percent, while the median stays 1.0.
  for (std::size_t i = 1; i <= 40; ++i) high_history[i] = 3.0;
  for (std::size_t i = 121; i < 135; ++i) high_history[i] = 2.0;

  struct StateCase {
    const char* name;
    std::vector<double> ranges;
    const char* state;
    double percentile;
    double expansion;
  };
  const std::vector<StateCase> cases = {
      {"steady ranges", std::vector<double>(135, 1.0), "MODERATE", 100.0, 1.0},
      {"doubled ranges", ranges_with_current(2.0), "HIGH", 100.0, 2.0},
      {"exactly 1.25 x the median", ranges_with_current(1.25), "HIGH", 100.0, 1.25},
      {"highest of the window but 1.24 x the median", ranges_with_current(1.24), "MODERATE", 100.0, 1.24},
      {"expanded but below the 85th percentile", high_history, "MODERATE", 72.5, 2.0},
      {"halved ranges", ranges_with_current(0.5), "LOW", 0.0, 0.5},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionVolatility v = judge(ranged_market(c.ranges));
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.high_volatility, std::string(c.state) == "HIGH");
    EXPECT_TRUE(v.fresh);
    // The doubles are compared exactly, so a change in summing or rounding shows up here.
    EXPECT_EQ(v.percentile, c.percentile);
    EXPECT_EQ(v.expansion_ratio, c.expansion);
    EXPECT_EQ(v.history_samples, 120);
  }
}

TEST(ExecutionVolatility, NeedsOneHundredThirtySixBars) {
  std::vector<double> ranges(134, 1.0);  // 135 bars with the forming one
  EXPECT_EQ(judge(ranged_market(ranges)).state, "UNKNOWN");
  ranges.push_back(1.0);  // 136: 134 true ranges, 121 averages, a history of 120
  const ExecutionVolatility v = judge(ranged_market(ranges));
  EXPECT_TRUE(v.fresh);
  EXPECT_EQ(v.history_samples, 120);
  EXPECT_EQ(v.atr_m1_14, 1.0);
  // The record carries the time passed in by the caller.
  EXPECT_EQ(v.observed_at, ranged_market(ranges).now);

  // Flat bars: no true range, no baseline.
  EXPECT_EQ(judge(ranged_market(std::vector<double>(135, 0.0))).state, "UNKNOWN");
}

// A step of more than 90 s between bars starts the series anew, and only the bars after it count.
// With the break at bar 240, closed bars 240 to 373 remain: 134 bars, 133 ranges, one too few. A
// break at 239 leaves one more bar and just enough.
TEST(ExecutionVolatility, GapsRestartTheSeries) {
  BarRecipe fixture;
  fixture.count = 375;  // 374 closed bars and the forming one
  struct GapCase {
    const char* name;
    int at;
    std::int64_t gap;
    bool judged;
    std::int64_t history;
  };
  // Without a break, 374 closed bars give 373 ranges and 360 averages, hence a history of 359 next
  // to the current one.
  const std::vector<GapCase> cases = {
      {"91 s gap leaving 133 ranges", 240, 91, false, 0},
      {"91 s gap leaving 134 ranges", 239, 91, true, 120},
      {"90 s is no gap", 240, 90, true, 359},
      {"two bars with the same time", 300, 0, false, 0},
      {"a bar older than the one before", 300, -60, false, 0},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutionVolatility v = judge(fresh_market(testing::gapped_bars(fixture, c.at, c.gap)));
    EXPECT_EQ(v.fresh, c.judged);
    EXPECT_EQ(v.history_samples, c.history);
  }

  // Only the 374 closed bars before the forming one count: older history is not read at all.
  fixture.count = 500;
  BarSeries long_series = testing::ranging_bars(fixture, 1.0);
  // Of 499 closed bars the last 374 are indices 125 to 498, so the NaN at index 10 lies outside
  // what is read.
  long_series[10].close = kNaN;
  const ExecutionVolatility v = judge(fresh_market(long_series));
  EXPECT_TRUE(v.fresh);
  EXPECT_EQ(v.history_samples, 359);
}

TEST(ExecutionVolatility, ClosedBarsMustBeValidTheFormingOneNeedNot) {
  // Indices 0 to 134 are the closed bars and 135 is the forming one.
  BarSeries bars = ranged_market(std::vector<double>(135, 1.0)).market.m1();
  struct BadCase {
    const char* name;
    std::size_t index;
    void (*change)(Bar&);
    bool judged;
  };
  const std::vector<BadCase> cases = {
      {"close above the high", 20, [](Bar& b) { b.close = b.high + 0.1; }, false},
      {"close below the low", 134, [](Bar& b) { b.close = b.low - 0.1; }, false},
      {"NaN high", 60, [](Bar& b) { b.high = kNaN; }, false},
      {"zero low", 60,
       [](Bar& b) {
         b.low = 0.0;
         // The close moves down with the low so that it stays inside the bar, leaving the zero
         // price as the reason for rejection.
         b.close = 0.0;
       },
       false},
      {"no time", 60, [](Bar& b) { b.time = 0; }, false},
      {"forming bar with nonsense prices", 135,
       [](Bar& b) {
         b.high = -1.0;
         b.close = kNaN;
       },
       true},
      {"forming bar 91 s after the last closed", 135, [](Bar& b) { b.time += 31; }, false},
      {"forming bar 90 s after the last closed", 135, [](Bar& b) { b.time += 30; }, true},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    BarSeries changed = bars;
    c.change(changed[c.index]);
    // The read time is taken again from the changed series, so a shifted forming bar is still 5 s
    // old and only its distance from the last closed bar differs: 60 + 31 = 91 s fails, 90 s
    // passes.
    VolMarket m = fresh_market(changed);
    const ExecutionVolatility v = judge(m);
    EXPECT_EQ(v.fresh, c.judged);
    if (!c.judged) {
      // A market that cannot be judged yields just these three keys, with no measurements that
      // could be mistaken for real ones.
      EXPECT_EQ(loose::dump_compact(v.to_json()), R"({"state":"UNKNOWN","high_volatility":false,"fresh":false})");
    }
  }
}

// The limits are inclusive: a quote age of 0 to 10 s, a heartbeat from 10 s old to 5 s ahead, and
// a forming bar from 120 s old to 5 s ahead. After the first row, each rejected row breaks one
// limit and keeps the other two ages acceptable.
TEST(ExecutionVolatility, FreshnessLimits) {
  struct FreshCase {
    const char* name;
    double quote_age;
    double heartbeat_age;  // now - heartbeat
    double bar_age;        // now - forming bar time
    bool judged;
  };
  const std::vector<FreshCase> cases = {
      {"all at their limits", 10.0, 10.0, 120.0, true},
      {"quote 10.5 s old", 10.5, 0.0, 5.0, false},
      {"negative quote age", -0.1, 0.0, 5.0, false},
      {"heartbeat 10.5 s old", 1.0, 10.5, 5.0, false},
      {"heartbeat 5 s in the future", 1.0, -5.0, 5.0, true},
      {"heartbeat 6 s in the future", 1.0, -6.0, 5.0, false},
      {"forming bar 121 s old", 1.0, 0.0, 121.0, false},
      {"forming bar 5 s in the future", 1.0, 0.0, -5.0, true},
      {"forming bar 6 s in the future", 1.0, 0.0, -6.0, false},
  };
  const VolMarket base = ranged_market(std::vector<double>(135, 1.0));
  const double forming = static_cast<double>(base.market.m1().back().time);
  for (const FreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerMarketSnapshot market = base.market;
    // The time is derived from the bar age, and the heartbeat then from that time, so the three
    // ages can be set independently on the same bars.
    const double now = forming + c.bar_age;
    market.fields()["quote_age_seconds"] = c.quote_age;
    market.fields()["time_normalization"]["heartbeat_utc"] = now - c.heartbeat_age;
    EXPECT_EQ(execution_volatility(market, now).fresh, c.judged);
  }

  // Missing or mistyped fields make the market stale instead of raising an error. Each new case
  // starts from a fresh copy of the base, so earlier damage does not carry over.
  BrokerMarketSnapshot market = base.market;
  market.fields()["quote_age_seconds"] = "abc";
  EXPECT_FALSE(judge({market, base.now}).fresh);
  market = base.market;
  market.fields().erase("quote_age_seconds");
  EXPECT_FALSE(judge({market, base.now}).fresh);
  market = base.market;
  market.fields()["time_normalization"].erase("heartbeat_utc");
  EXPECT_FALSE(judge({market, base.now}).fresh);
  market.fields()["time_normalization"] = "2023";
  EXPECT_FALSE(judge({market, base.now}).fresh);
  EXPECT_FALSE(execution_volatility(base.market, kNaN).fresh);
}

TEST(ExecutionVolatility, JudgedRecordInOrderAndTheClockOverload) {
  const VolMarket m = ranged_market(ranges_with_current(2.0));
  testing::FakeClock clock(m.now);
  const ExecutionVolatility v = execution_volatility(m.market, clock);
  // Comparing the whole text also fixes the key order. The time is a whole number of seconds and
  // is written without a decimal point, hence the cast.
  EXPECT_EQ(loose::dump_compact(v.to_json()),
            R"({"state":"HIGH","high_volatility":true,"fresh":true,"percentile":100.0,"expansion_ratio":2.0,)"
            R"("atr_m1_14":2.0,"history_samples":120,"observed_at":)" +
                std::to_string(static_cast<std::int64_t>(m.now)) + "}");

  // The bar was 5 s old, so it is now 205 s old, past the limit of 120.
  clock.advance(std::chrono::seconds(200));  // the forming bar is now too old
  EXPECT_EQ(execution_volatility(m.market, clock).state, "UNKNOWN");
}

TEST(ExecutionVolatility, GeneratedMarkets) {
  BarRecipe fixture;
  // Gives 199 closed bars, more than the minimum; position -2 is the last closed bar because the
  // forming bar comes after it.
  fixture.count = 200;
  // A spike in the last closed bar lifts the current window well above its history.
  const ExecutionVolatility spike = judge(fresh_market(testing::spiking_bars(fixture, 20.0, -2)));
  EXPECT_EQ(spike.state, "HIGH");
  EXPECT_GE(spike.percentile, 85.0);

  // Steady movement in one direction is judged but does not count as high volatility by itself.
  const ExecutionVolatility trend = judge(fresh_market(testing::trending_bars(fixture, 0.5)));
  EXPECT_TRUE(trend.fresh);
  EXPECT_FALSE(trend.high_volatility);

  // A default snapshot and one built from an empty M1 series both end in UNKNOWN without failing.
  BrokerMarketSnapshot empty;
  EXPECT_EQ(execution_volatility(empty, 1.7e9).state, "UNKNOWN");
  EXPECT_EQ(execution_volatility(fresh_market({}).market, 1.7e9).state, "UNKNOWN");
}

}  // namespace
}  // namespace brightloom
