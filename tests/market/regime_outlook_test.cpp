/*
 * Checks how closed M1 and M5 bars, a quote and an order-flow record are turned into an outlook of
 * range or trend. outlook_market builds the snapshot from two bar lists; assess_regime_outlook
 * takes a box from M5, compares recent M1 closes with its edges and fills range and breakout next
 * to the state. flow_confirmation is tested directly with a fake clock and also through the market
 * field that carries the flow. Stale quotes or too few usable bars cut the outlook to a short form
 * without range and breakout, so reading those two needs a market that was assessed.
 */
#include "brightloom/market/regime_outlook.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bar_fixtures.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::kFixtureStart;
using testing::make_bar;
using testing::MarketRecipe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Closed = testing::BarRow;
using Bars = std::vector<Closed>;

// The open time of the last closed M1 bar of an outlook market built from `m1_closed` bars.
std::int64_t last_closed_time(std::size_t m1_closed) {
  // Twenty closed bars give start + 19 x 60 s, since the first opens at the start itself. Flow
  // evidence has to carry this time to cover the last closed minute.
  return kFixtureStart + static_cast<std::int64_t>(m1_closed - 1) * 60;
}

BarSeries series(const Bars& closed, std::int64_t start, std::int64_t step) {
  BarSeries bars = testing::bars_from(closed, start, step);
  const std::int64_t time = start + static_cast<std::int64_t>(closed.size()) * step;
  bars.push_back(make_bar(time, kNaN, kNaN, kNaN, kNaN));  // the forming bar is never read
  return bars;
}

BrokerMarketSnapshot outlook_market(const Bars& m1, const Bars& m5, double bid, double ask) {
  MarketRecipe fixture;
  fixture.now = static_cast<double>(kFixtureStart + static_cast<std::int64_t>(m1.size()) * 60 + 5);
  fixture.frames[Timeframe::kM1] = series(m1, kFixtureStart, 60);
  // The M5 start is worked out from the same clock, with one bar added to the count for the
  // forming bar that series appends.
  fixture.frames[Timeframe::kM5] =
      series(m5, testing::series_start(fixture.now, 300, static_cast<int>(m5.size()) + 1), 300);
  BrokerMarketSnapshot market = testing::market_snapshot(fixture);
  market.fields()["bid"] = bid;
  market.fields()["ask"] = ask;
  return market;
}

// Thirteen closed M5 bars boxed between 99 and 101, closes alternating 99.5 / 100.5 (last 99.5).
Bars m5_box() {
  // The last eight closes move 1.0 seven times and end 1.0 from where they began, which gives the
  // m5_efficiency of 1 / 7 = 0.143 expected later.
  Bars bars;
  for (int i = 0; i < 13; ++i) bars.push_back(i % 2 == 0 ? Closed{99.0, 100.6, 99.5} : Closed{99.4, 101.0, 100.5});
  return bars;
}

// Thirteen closed M5 bars stepping 0.5 per bar from `first` (negative step: falling).
Bars m5_steps(double first, double step) {
  Bars bars;
  for (int i = 0; i < 13; ++i) {
    const double c = first + step * i;
    bars.push_back({c - 0.5, c + 0.5, c});
  }
  return bars;
}

// `count` closed M1 bars of range 0.8 whose closes alternate `low_close`, `high_close`.
Bars m1_rotation(int count, double low_close = 99.8, double high_close = 100.2, double half_range = 0.4) {
  // Lows and highs are set around the midpoint of the two closes, so the bars share one range of 2
  // x half_range. half_range has to be at least half the gap between the closes, or a close would
  // lie outside its own bar and the bar would be dropped.
  Bars bars;
  for (int i = 0; i < count; ++i) {
    const double c = i % 2 == 0 ? low_close : high_close;
    const double centre = (low_close + high_close) / 2.0;
    bars.push_back({centre - half_range, centre + half_range, c});
  }
  return bars;
}

// Fourteen rotation bars, then six recent bars with the given closes and half range.
Bars m1_with_recent(std::vector<double> closes, double half_range = 0.4, double low_close = 99.8,
                    double high_close = 100.2) {
  // Fourteen and six make the twenty closed bars the assessment needs. The last six closes are
  // also the span of m1_efficiency, so the given closes set that figure alone.
  Bars bars = m1_rotation(14, low_close, high_close);
  for (double c : closes) bars.push_back({c - half_range, c + half_range, c});
  return bars;
}

// current names what the market is in now, while state also carries the change being watched:
// TREND_TO_RANGE_WATCH goes with current TREND. accepted is compared with the breakout part and
// shape with the range part.
struct StateCase {
  const char* name;
  Bars m1;
  Bars m5;
  double bid;
  double ask;
  const char* state;
  const char* current;
  const char* direction;
  bool accepted;
  const char* shape;
};

// With the box 99 to 101 and a buffer of 0.144, closes of 101.5, 101.8 and 102.1 pass 101.144, and
// six closes climbing without a step back have efficiency 1.0. With 100.6, 100.0, 101.2, 101.5,
// 101.8, 102.1 the net 1.5 over a path of 2.7 is 0.56, below 0.72, so the break is not accepted.
// With 101.0 in place of 101.5 the third close from the end is inside and the state stays a range.
TEST(RegimeOutlook, StatesFromCraftedBars) {
  Bars m5_break_close = m5_box();
  // This bar closes at 101.5 but reaches 101.6. The close is outside only against the edge of
  // 101.0 set by the earlier bars, so the box must not include the bar itself.
  m5_break_close.back() = {99.4, 101.6, 101.5};
  const Bars breakout_run = m1_with_recent({100.6, 100.9, 101.2, 101.5, 101.8, 102.1});
  // Rising M1 closes whose last five bars are wider (range 1.2 against 0.8): expansion 1.5.
  Bars building = m1_rotation(15);
  // The closes climb from 99.8 to 100.8 without a step back and end 0.2 below the edge at 101.
  // None is outside, so this can be a watch but not a trend.
  for (double c : {100.1, 100.35, 100.55, 100.7, 100.8}) building.push_back({c - 0.6, c + 0.6, c});

  // The stalling rows pair an evenly stepping M5 path with M1 closes that go back and forth: 105.0
  // to 105.5 is a net 0.5 over a path of 2.1, about 0.24. The build-up rows use the same bars with
  // midpoints of 100.8, near the edge, and 99.5, far from it, and the far one ends as UNKNOWN.
  const std::vector<StateCase> cases = {
      {"rotation inside the M5 box", m1_rotation(20), m5_box(), 99.95, 100.05, "RANGE_CONTINUES", "RANGE", "NONE",
       false, "UNCONFIRMED"},
      {"closes touching both edges", m1_rotation(20, 99.5, 100.5, 0.6), m5_box(), 99.95, 100.05, "RANGE_CONTINUES",
       "RANGE", "NONE", false, "FULL"},
      {"closes hugging the upper edge", m1_rotation(20, 100.0, 100.5, 0.35), m5_box(), 100.2, 100.3, "RANGE_CONTINUES",
       "RANGE", "NONE", false, "HALF_UPPER"},
      {"box no wider than 1.3 median ranges", m1_rotation(20),
       [] {
         // The box runs from 99.5 to 100.5, a width of 1.0, just under 1.3 x 0.8 = 1.04, where 0.8
         // is the range of the bars in both frames.
         Bars bars;
         for (int i = 0; i < 13; ++i)
           bars.push_back(i % 2 == 0 ? Closed{99.5, 100.3, 99.8} : Closed{99.7, 100.5, 100.2});
         return bars;
       }(),
       99.95, 100.05, "RANGE_CONTINUES", "RANGE", "NONE", false, "NARROW"},
      {"break accepted by M1 and the M5 close", breakout_run, m5_break_close, 102.05, 102.15, "TREND_CONTINUES",
       "TREND", "LONG", true, "UNCONFIRMED"},
      {"three M1 closes outside with efficiency 1.0", breakout_run, m5_box(), 102.05, 102.15, "TREND_CONTINUES",
       "TREND", "LONG", true, "UNCONFIRMED"},
      {"three M1 closes outside but efficiency below 0.72", m1_with_recent({100.6, 100.0, 101.2, 101.5, 101.8, 102.1}),
       m5_box(), 102.05, 102.15, "UNKNOWN", "UNKNOWN", "NONE", false, "UNCONFIRMED"},
      {"two M1 closes outside, the third inside", m1_with_recent({100.6, 100.9, 101.2, 101.0, 101.8, 102.1}), m5_box(),
       102.05, 102.15, "RANGE_CONTINUES", "RANGE", "NONE", false, "UNCONFIRMED"},
      {"M5 trend stalling into alternating M1 closes",
       m1_with_recent({105.0, 105.6, 105.2, 105.6, 105.2, 105.5}, 0.4, 105.3, 105.7), m5_steps(100.0, 0.5), 105.45,
       105.55, "TREND_TO_RANGE_WATCH", "TREND", "LONG", false, "HALF_UPPER"},
      {"closes ending where they started read as SHORT",
       m1_with_recent({100.5, 100.9, 100.5, 100.9, 100.5, 100.5}, 0.4, 100.5, 100.9), m5_steps(106.0, -0.5), 100.45,
       100.55, "TREND_TO_RANGE_WATCH", "TREND", "SHORT", false, "HALF_LOWER"},
      {"range building towards its upper edge", building, m5_box(), 100.75, 100.85, "RANGE_TO_TREND_WATCH", "RANGE",
       "LONG", false, "UNCONFIRMED"},
      {"same build-up with the quote far from the edge", building, m5_box(), 99.45, 99.55, "UNKNOWN", "UNKNOWN", "NONE",
       false, "UNCONFIRMED"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RegimeOutlook outlook = assess_regime_outlook(outlook_market(c.m1, c.m5, c.bid, c.ask));
    EXPECT_EQ(outlook.state, c.state);
    EXPECT_EQ(outlook.current, c.current);
    EXPECT_EQ(outlook.direction, c.direction);
    // An UNKNOWN state is rated INSUFFICIENT even though range and breakout are filled. The
    // std::string is needed because == between two char pointers would compare addresses.
    EXPECT_EQ(outlook.quality, std::string(c.state) == "UNKNOWN" ? "INSUFFICIENT" : "OK");
    EXPECT_EQ(outlook.reason, "历史结构证据与短周期转换观察，非未来胜率");
    ASSERT_TRUE(outlook.range && outlook.breakout);
    EXPECT_EQ(outlook.range->shape, c.shape);
    EXPECT_EQ(outlook.breakout->accepted, c.accepted);
    // A level goes with a direction; rows with NONE have no level.
    EXPECT_EQ(outlook.breakout->level.has_value(), std::string(c.direction) != "NONE");
    EXPECT_EQ(outlook.breakout->flow_confirmation, "UNAVAILABLE");  // no order flow in these markets
  }
}

TEST(RegimeOutlook, FullFormInOrder) {
  const RegimeOutlook outlook = assess_regime_outlook(outlook_market(m1_rotation(20), m5_box(), 99.95, 100.05));
  EXPECT_EQ(loose::dump_compact(outlook.to_json()),
            R"({"state":"RANGE_CONTINUES","current":"RANGE","direction":"NONE","quality":"OK",)"
            R"("horizons_minutes":[5,15,30],"forecast_is_calibrated":false,)"
            R"("reason":"历史结构证据与短周期转换观察，非未来胜率",)"
            R"("range":{"lower":99.0,"upper":101.0,"width_to_spread":20.0,"location":0.5,"shape":"UNCONFIRMED"},)"
            R"("breakout":{"level":null,"buffer":0.144,"accepted":false,"m1_efficiency":0.2,"m5_efficiency":0.143,)"
            R"("range_expansion":1.0,"flow_confirmation":"UNAVAILABLE"}})");

  const RegimeOutlook trend = assess_regime_outlook(
      outlook_market(m1_with_recent({100.6, 100.9, 101.2, 101.5, 101.8, 102.1}), m5_box(), 102.05, 102.15));
  // The level of a LONG break is the upper edge itself, without the buffer.
  EXPECT_EQ(trend.breakout->level, 101.0);
  EXPECT_EQ(trend.breakout->m1_efficiency, 1.0);
}

// Equal bid and ask are not stale here. The width cannot be divided by a spread of 0, so
// width_to_spread is left empty and written as null, and the buffer rests on the bar range.
TEST(RegimeOutlook, ZeroSpreadIsAccepted) {
  const RegimeOutlook outlook = assess_regime_outlook(outlook_market(m1_rotation(20), m5_box(), 100.0, 100.0));
  EXPECT_EQ(outlook.state, "RANGE_CONTINUES");
  EXPECT_FALSE(outlook.range->width_to_spread.has_value());
  EXPECT_TRUE(outlook.to_json()["range"]["width_to_spread"].is_null());
  EXPECT_EQ(outlook.breakout->buffer, 0.144);  // 0.18 x median range 0.8
}

TEST(RegimeOutlook, NeedsTwentyClosedM1AndTenClosedM5) {
  // The counts in the case names include the forming bar, so 21 M1 bars means 20 closed. Unusable
  // bars are dropped before counting: 21 closed with one NaN close leave 20, while 20 with one bad
  // low leave 19 and fail.
  Bars m5_ten = m5_box();
  m5_ten.resize(10);
  Bars m1_with_nan = m1_rotation(21);
  m1_with_nan[3].close = kNaN;
  Bars m1_bad_low = m1_rotation(20);
  m1_bad_low[5].low = 100.3;  // above its close: dropped

  struct CountCase {
    const char* name;
    Bars m1;
    Bars m5;
    bool assessed;
  };
  const std::vector<CountCase> cases = {
      {"21 M1 and 11 M5 bars", m1_rotation(20), m5_ten, true},
      {"20 M1 bars", m1_rotation(19), m5_box(), false},
      {"10 M5 bars", m1_rotation(20), Bars(m5_ten.begin(), m5_ten.end() - 1), false},
      {"an unusable M1 bar is dropped, 20 remain", m1_with_nan, m5_box(), true},
      {"an unusable M1 bar leaves 19", m1_bad_low, m5_box(), false},
      {"flat M5 boundary", m1_rotation(20), Bars(13, Closed{100.0, 100.0, 100.0}), false},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RegimeOutlook outlook = assess_regime_outlook(outlook_market(c.m1, c.m5, 99.95, 100.05));
    EXPECT_EQ(outlook.range.has_value(), c.assessed);
    if (!c.assessed) {
      EXPECT_EQ(loose::dump_compact(outlook.to_json()),
                R"({"state":"UNKNOWN","current":"UNKNOWN","direction":"NONE","quality":"INSUFFICIENT",)"
                R"("horizons_minutes":[5,15,30],"forecast_is_calibrated":false,"reason":"已收盘M1/M5数据不足"})");
    }
  }
}

// Ages of exactly 10 s for the quote and 120 s for the newest bar still pass. Text, nan or a
// missing quote age cannot prove freshness, so they are treated as stale rather than as
// insufficient data.
TEST(RegimeOutlook, StaleQuoteOrBars) {
  struct StaleCase {
    const char* key;
    Json value;
    bool stale;
  };
  const std::vector<StaleCase> cases = {
      {"bid", 0.0, true},
      {"ask", 99.9, true},  // below the bid
      {"quote_age_seconds", 10.0, false},
      {"quote_age_seconds", 10.5, true},
      {"quote_age_seconds", "abc", true},  // unreadable: 999
      {"latest_bar_age_seconds", 120, false},
      {"latest_bar_age_seconds", 121, true},
      {"latest_bar_age_seconds", "nan", true},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    BrokerMarketSnapshot market = outlook_market(m1_rotation(20), m5_box(), 99.95, 100.05);
    market.fields()[c.key] = c.value;
    const RegimeOutlook outlook = assess_regime_outlook(market);
    EXPECT_EQ(outlook.quality, c.stale ? "STALE" : "OK");
    if (c.stale) {
      EXPECT_EQ(outlook.reason, "报价或K线过期");
      EXPECT_FALSE(outlook.range.has_value());
      // The seven keys are state, current, direction, quality, horizons_minutes,
      // forecast_is_calibrated and reason; range and breakout are left out.
      EXPECT_EQ(outlook.to_json().size(), 7u);
    }
  }
  BrokerMarketSnapshot market = outlook_market(m1_rotation(20), m5_box(), 99.95, 100.05);
  market.fields().erase("quote_age_seconds");
  EXPECT_EQ(assess_regime_outlook(market).quality, "STALE");
}

// An order-flow record with M1 evidence `values` at the given minutes back from `t`.
Json flow_at(std::int64_t t, const std::vector<std::pair<double, Json>>& evidence, Json age = 5) {
  // The offset is subtracted from t in seconds, so 60 is one minute back. The given fields are
  // laid over the base bar afterwards and may replace its volume or time.
  Json bars = Json::array();
  for (const auto& [back, fields] : evidence) {
    Json bar = {{"mt5_bar_time", static_cast<double>(t) - back}, {"volume", 10.0}};
    for (const auto& [key, value] : fields.items()) bar[key] = value;
    bars.push_back(bar);
  }
  Json flow = {{"source", "binance"}, {"symbol", "XAUUSDT"}, {"available", true}};
  // A null age leaves cache_age_seconds out, which lets a test exercise generated_at or the case
  // of no age at all.
  if (!age.is_null()) flow["cache_age_seconds"] = age;
  flow["timeframes"] = {{"m1", {{"requested_mt5_bars", 4}, {"aligned_bars", bars.size()}, {"bars", bars}}}};
  return flow;
}

Json ratio(double value) { return {{"delta_ratio", value}}; }

TEST(RegimeOutlook, FlowConfirmation) {
  // 1700000040 is a multiple of 60, so offsets of 60, 120 and 180 fall on the minute grid and 30
  // does not. The clock 70 s later makes a generated_at of t + 10 exactly 60 s old, and t + 9 one
  // second too old.
  const std::int64_t t = 1700000040;
  testing::FakeClock clock(static_cast<double>(t) + 70.0);
  const auto three = [&](double a, double b, double c) {
    return flow_at(t, {{0, ratio(a)}, {60, ratio(b)}, {120, ratio(c)}});
  };
  Json degraded = three(1, 1, 1);
  degraded["degraded"] = true;
  Json unavailable = three(1, 1, 1);
  unavailable["available"] = false;
  Json available_zero = three(1, 1, 1);
  available_zero["available"] = 0;  // not exactly false
  Json generated_fresh = flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {120, ratio(1)}}, nullptr);
  generated_fresh["generated_at"] = static_cast<double>(t) + 10.0;  // 60 s before the clock
  Json generated_old = generated_fresh;
  generated_old["generated_at"] = static_cast<double>(t) + 9.0;
  Json no_bars = three(1, 1, 1);
  no_bars["timeframes"]["m1"].erase("bars");

  struct FlowCase {
    const char* name;
    Json flow;
    const char* direction;
    std::int64_t t;
    const char* expected;
  };
  // A record marked unavailable or degraded is UNAVAILABLE, and one older than 60 s or of unknown
  // age is STALE. Evidence counts when it lies on a whole minute from t back to t - 180. The
  // minute at t must be covered, else the answer is STALE, and fewer than three minutes are
  // INSUFFICIENT. Three of four agreeing is ALIGNED, two of three is MIXED. A bar without a delta
  // still counts as a minute, with value 0.
  const std::vector<FlowCase> cases = {
      {"not a record", Json(nullptr), "LONG", t, "UNAVAILABLE"},
      {"a list", Json::array({1, 2}), "LONG", t, "UNAVAILABLE"},
      {"available false", unavailable, "LONG", t, "UNAVAILABLE"},
      {"degraded whatever its age", degraded, "LONG", t, "UNAVAILABLE"},
      {"available 0 is not false", available_zero, "LONG", t, "ALIGNED"},
      {"cache 61 s old", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {120, ratio(1)}}, 61), "LONG", t, "STALE"},
      {"cache 60 s old", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {120, ratio(1)}}, 60), "LONG", t, "ALIGNED"},
      {"negative cache age", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {120, ratio(1)}}, -1), "LONG", t, "STALE"},
      {"unreadable cache age", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {120, ratio(1)}}, "soon"), "LONG", t,
       "STALE"},
      {"no age at all", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {120, ratio(1)}}, nullptr), "LONG", t, "STALE"},
      {"generated 60 s ago", generated_fresh, "LONG", t, "ALIGNED"},
      {"generated 61 s ago", generated_old, "LONG", t, "STALE"},
      {"no M1 bars list", no_bars, "LONG", t, "INSUFFICIENT"},
      {"no last closed bar time", three(1, 1, 1), "LONG", 0, "STALE"},
      {"the last closed minute missing", flow_at(t, {{60, ratio(1)}, {120, ratio(1)}, {180, ratio(1)}}), "LONG", t,
       "STALE"},
      {"only evidence off the minute grid", flow_at(t, {{30, ratio(1)}}), "LONG", t, "STALE"},
      {"evidence off the grid is ignored", flow_at(t, {{0, ratio(1)}, {30, ratio(1)}, {60, ratio(1)}}), "LONG", t,
       "INSUFFICIENT"},
      {"evidence older than 180 s is ignored", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}, {240, ratio(1)}}), "LONG", t,
       "INSUFFICIENT"},
      {"two minutes", flow_at(t, {{0, ratio(1)}, {60, ratio(1)}}), "LONG", t, "INSUFFICIENT"},
      {"no direction", three(1, 1, 1), "NONE", t, "INSUFFICIENT"},
      {"three minutes agreeing with LONG", three(0.2, 0.1, 0.3), "LONG", t, "ALIGNED"},
      {"two of three positive under LONG", three(0.2, -0.1, 0.3), "LONG", t, "MIXED"},
      {"three negative under SHORT", three(-0.2, -0.1, -0.3), "SHORT", t, "ALIGNED"},
      {"a zero value does not agree", three(0.2, 0.0, 0.3), "LONG", t, "MIXED"},
      {"four minutes, three agreeing", flow_at(t, {{0, ratio(1)}, {60, ratio(-1)}, {120, ratio(1)}, {180, ratio(1)}}),
       "LONG", t, "ALIGNED"},
      {"delta_ratio wins over external_delta",
       flow_at(t, {{0, {{"delta_ratio", -0.1}, {"external_delta", 50}}}, {60, ratio(1)}, {120, ratio(1)}}), "LONG", t,
       "MIXED"},
      {"external_delta wins over binance_delta",
       flow_at(t, {{0, {{"external_delta", 5}, {"binance_delta", -5}}},
                   {60, {{"binance_delta", 3}}},
                   {120, {{"external_delta", 1}}}}),
       "LONG", t, "ALIGNED"},
      {"evidence without a delta counts as 0", flow_at(t, {{0, ratio(1)}, {60, Json::object()}, {120, ratio(1)}}),
       "LONG", t, "MIXED"},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flow_confirmation(c.flow, c.direction, c.t, clock), c.expected);
  }
}

TEST(RegimeOutlook, ReadsTheMarketsFlowUnlessOneIsGiven) {
  const Bars m1 = m1_with_recent({100.6, 100.9, 101.2, 101.5, 101.8, 102.1});
  BrokerMarketSnapshot market = outlook_market(m1, m5_box(), 102.05, 102.15);
  // The evidence must carry the time of this market's last closed M1 bar; with an earlier time
  // that minute would be uncovered and the flow STALE.
  const std::int64_t t = last_closed_time(m1.size());
  market.fields()["external_time_aligned_order_flow"] =
      flow_at(t, {{0, ratio(0.4)}, {60, ratio(0.3)}, {120, ratio(0.2)}});
  testing::FakeClock clock;

  EXPECT_EQ(assess_regime_outlook(market, clock).breakout->flow_confirmation, "ALIGNED");
  // An explicit record replaces the market's, even an empty one (no age: stale).
  EXPECT_EQ(assess_regime_outlook(market, Json::object(), clock).breakout->flow_confirmation, "STALE");
  // Null is also an explicit record: the call does not fall back to the market's own flow, which
  // would give ALIGNED.
  EXPECT_EQ(assess_regime_outlook(market, Json(nullptr), clock).breakout->flow_confirmation, "UNAVAILABLE");
  const Json mixed = flow_at(t, {{0, ratio(0.4)}, {60, ratio(-0.3)}, {120, ratio(0.2)}});
  EXPECT_EQ(assess_regime_outlook(market, mixed, clock).breakout->flow_confirmation, "MIXED");

  // A range state has no direction, so the flow cannot confirm more than INSUFFICIENT.
  BrokerMarketSnapshot range = outlook_market(m1_rotation(20), m5_box(), 99.95, 100.05);
  // This market has the same twenty closed M1 bars, so the evidence times still match, and the
  // weaker answer comes from the missing direction alone.
  range.fields()["external_time_aligned_order_flow"] = market.fields()["external_time_aligned_order_flow"];
  EXPECT_EQ(assess_regime_outlook(range, clock).breakout->flow_confirmation, "INSUFFICIENT");
}

TEST(RegimeOutlook, NeverThrowsOnBrokenMarkets) {
  BrokerMarketSnapshot empty;
  EXPECT_EQ(assess_regime_outlook(empty).quality, "INSUFFICIENT");

  BrokerMarketSnapshot market = outlook_market(m1_rotation(20), m5_box(), 99.95, 100.05);
  BarSeries reversed = market.m1();
  std::reverse(reversed.begin(), reversed.end());
  market.set_bars(Timeframe::kM1, reversed);
  market.fields()["external_time_aligned_order_flow"] = "garbage";
  EXPECT_NO_THROW(assess_regime_outlook(market));

  // Forty bars are more than enough by number, so the refusal comes from none of them being
  // usable.
  market.set_bars(Timeframe::kM1, BarSeries(40, make_bar(kFixtureStart, kNaN, kNaN, kNaN, kNaN)));
  EXPECT_EQ(assess_regime_outlook(market).quality, "INSUFFICIENT");

  // Built anew because the NaN bars would leave breakout unset, and the last check reads it
  // without testing it first.
  market = outlook_market(m1_rotation(20), m5_box(), 99.95, 100.05);
  // A cache age of 1 s is fresh, so STALE comes from the list holding no readable bar for the last
  // closed minute.
  market.fields()["external_time_aligned_order_flow"] = {{"cache_age_seconds", 1},
                                                         {"timeframes", {{"m1", {{"bars", {1, "x", nullptr}}}}}}};
  EXPECT_EQ(assess_regime_outlook(market).breakout->flow_confirmation, "STALE");
}

}  // namespace
}  // namespace brightloom
