/*
 * Checks the helpers that turn a broker snapshot into numbers and Json evidence for two-step
 * decisions. Tests set rows, quotes and rules on a TwoStepMarketFixture, and two_step_snapshot
 * builds the market that the helpers read; a later fixture change takes effect only through a new
 * snapshot. The cases move from plain numbers through M5 channel, M1 reversal and oscillation
 * shape to one-way pressure. Records from the later helpers also feed _resolve_range_entry_choice
 * and _needs_entry_trigger, so the tests pin exact keys and fallback records as well as values.
 */
#include "brightloom/two_step/engine_evidence.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/bar_fixtures_two_step.h"

namespace brightloom::two_step::detail {
namespace {

using testing::alternating_rows;
using testing::drifting_rows;
using testing::mirrored_rows;
using testing::Ohlc;
using testing::TwoStepMarketFixture;
using testing::two_step_snapshot;

// The fraction is a position along the sorted gaps: 0.7 of the three gaps between 1, 2, 3 and 4 is
// 2.1, which gives 3 + 0.1 = 3.1. Non-finite values are dropped before sorting, an empty list
// gives 0, and fractions outside 0 to 1 are clamped to the smallest or largest value.
TEST(TwoStepNumbers, QuantileInterpolatesBetweenSortedFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    double fraction;
    double expected;
  };
  for (const Case& c : std::vector<Case>{{{1, 2, 3, 4}, 0.5, 2.5},
                                         {{4, 3, 2, 1}, 0.7, 3.1},
                                         {{}, 0.5, 0.0},
                                         {{nan, 5.0}, 0.5, 5.0},
                                         {{1, 2, 3, 4}, 2.0, 4.0},
                                         {{1, 2, 3, 4}, -1.0, 1.0}}) {
    EXPECT_NEAR(_quantile(c.values, c.fraction), c.expected, 1e-12) << c.fraction;
  }
}

// The two ages are added and the sum may be at most 10 seconds: 0.5 + 9.5 passes, 0.5 + 9.6 does
// not. An absent tick age adds nothing, but one that is present and not a number, or negative,
// makes the quote unusable. The quote age itself is required.
TEST(TwoStepNumbers, QuoteUsableCountsTickAndQuoteAgeTogether) {
  struct Case {
    std::optional<Json> tick_age;  // none: key absent
    Json quote_age;                // null: key absent
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 10.0, true},
                                         {Json(0.5), 9.6, false},
                                         {Json(0.5), 9.5, true},
                                         {Json("late"), 1.0, false},
                                         {Json(0.5), nullptr, false},
                                         {Json(-0.1), 1.0, false}}) {
    BrokerMarketSnapshot market = two_step_snapshot({});
    // Both keys are erased first so that a default from the fixture can't stand in for a key the
    // case wants absent.
    market.fields().erase("tick_age_seconds");
    market.fields().erase("quote_age_seconds");
    if (c.tick_age) market.fields()["tick_age_seconds"] = *c.tick_age;
    if (!c.quote_age.is_null()) market.fields()["quote_age_seconds"] = c.quote_age;
    EXPECT_EQ(_quote_usable(market), c.usable) << market.fields().dump();
  }
  // Fresh ages are not enough: a quote whose ask equals its bid has no spread and is refused.
  TwoStepMarketFixture crossed;
  crossed.ask = crossed.bid;
  EXPECT_FALSE(_quote_usable(two_step_snapshot(crossed)));
}

// The lookup falls through three steps: the offset in time_normalization, then the top-level
// broker_utc_offset_seconds, then 0. The two sources hold different values, 7200 and 3600, so the
// result shows which one was read.
TEST(TwoStepNumbers, BrokerOffsetPrefersTheNormalisedRecord) {
  TwoStepMarketFixture fixture;
  fixture.broker_offset = 7200;
  BrokerMarketSnapshot market = two_step_snapshot(fixture);
  market.fields()["broker_utc_offset_seconds"] = 3600;
  EXPECT_EQ(_broker_offset(market), 7200.0);
  // This record is present but has no offset, so its mere existence must not stop the fallback to
  // 3600.
  market.fields()["time_normalization"] = Json{{"source", "x"}};
  EXPECT_EQ(_broker_offset(market), 3600.0);
  market.fields()["broker_utc_offset_seconds"] = "soon";
  EXPECT_EQ(_broker_offset(market), 0.0);
}

// The window is cut before broken rows are removed. Five rows plus the forming bar give indexes 0
// to 5; the last three closed are 2, 3 and 4, and dropping 3 leaves two. Row 1 isn't pulled in to
// fill the gap, so callers may get fewer bars than they asked for.
TEST(TwoStepNumbers, ClosedBarsSkipTheFormingBarAndBrokenRows) {
  TwoStepMarketFixture fixture;
  fixture.m1 = alternating_rows(5, 2000.0, 0.5, 0.2);
  fixture.m1[3].high = fixture.m1[3].low;  // no range
  BrokerMarketSnapshot market = two_step_snapshot(fixture);
  const BarSeries closed = _closed_bars(market, Timeframe::kM1, 3);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed.back().time, market.m1()[4].time);
}

// The floor is a price distance, and twice the spread is its lower bound. The commission is spread
// over the volume, so a tenth of the volume makes its share ten times as long: 0.05 at volume 0.1,
// but 0.5 at 0.01, where it overtakes the spread.
TEST(TwoStepNumbers, ProfitCostFloorUsesCommissionDistanceOrSpread) {
  TwoStepMarketFixture fixture;  // spread 0.1, tick 0.01, tick value 1
  fixture.symbol_rules["commission"] = 0.5;
  const BrokerMarketSnapshot market = two_step_snapshot(fixture);
  // 0.5 x 0.01 / (1 x 0.1) + 2 ticks = 0.07 < 2 x spread
  EXPECT_NEAR(_profit_cost_floor(market, Json{{"volume", 0.1}}), 0.2, 1e-9);
  // 0.5 x 0.01 / (1 x 0.01) + 0.02 = 0.52
  EXPECT_NEAR(_profit_cost_floor(market, Json{{"volume", 0.01}}), 0.52, 1e-9);
  // no volume: spread + 2 ticks < 2 x spread
  EXPECT_NEAR(_profit_cost_floor(market, Json::object()), 0.2, 1e-9);
}

// ---- M5 channel and structure ------------------------------------------------------------------

TEST(TwoStepChannel, EqualClosesHaveNoSlopeAndANarrowBoxIsTooNarrow) {
  // Only the highs vary here, between 2000.3 and 2000.4. The slope must come out as exactly 0
  // because the closes are all 2000, whatever the wicks do.
  std::vector<Ohlc> flat;
  for (int i = 0; i < 14; ++i) flat.push_back(Ohlc{2000.0, 2000.0 + 0.3 + 0.05 * (i % 3), 1999.7, 2000.0});
  TwoStepMarketFixture fixture;
  fixture.m5 = flat;
  const Json structure = _market_structure(two_step_snapshot(fixture));
  EXPECT_EQ(structure["m5_channel_slope_per_bar"], 0.0);
  EXPECT_EQ(structure["market_structure"], "RANGE");

  // The box is 0.04 high while the spread passed below is 1.0, so no entry inside it could pay for
  // the spread.
  std::vector<Ohlc> tight;
  for (int i = 0; i < 14; ++i) tight.push_back(Ohlc{2000.0, 2000.02, 1999.98, 2000.0});
  fixture.m5 = tight;
  fixture.ask = fixture.bid + 1.0;
  const Json narrow = _m5_channel(bars_before_forming(two_step_snapshot(fixture).m5(), 14), 2000.5, 1.0);
  EXPECT_EQ(narrow["m5_channel_state"], "TOO_NARROW");
  EXPECT_EQ(narrow["m5_entry_bias"], "NEUTRAL");
  // A box that is too narrow returns early with a short record. Readers must test for
  // m5_channel_width before using it.
  EXPECT_EQ(narrow.size(), 4u);
  EXPECT_FALSE(narrow.contains("m5_channel_width"));
}

// Bad input yields a reduced record, not an exception or zeros. The numeric keys are left out, so
// consumers have to look at the UNKNOWN state before reading range or channel values.
TEST(TwoStepChannel, TooFewOrBrokenBarsGiveUnknownRecords) {
  TwoStepMarketFixture fixture;
  fixture.m5 = alternating_rows(3, 2000.0, 1.0, 0.3);
  const Json structure = _market_structure(two_step_snapshot(fixture));
  EXPECT_EQ(structure, (Json{{"market_structure", "UNKNOWN"}, {"range_location", "UNKNOWN"}, {"trend_direction", "NONE"}}));

  fixture.m5 = alternating_rows(14, 2000.0, 1.0, 0.3);
  // One NaN close among 14 bars is enough to make both records UNKNOWN, although the bar count is
  // sufficient.
  fixture.m5[5].close = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(_market_structure(two_step_snapshot(fixture))["market_structure"], "UNKNOWN");
  const Json channel = _m5_channel(bars_before_forming(two_step_snapshot(fixture).m5(), 14), 2000.0, 0.1);
  EXPECT_EQ(channel, (Json{{"m5_channel_state", "UNKNOWN"}, {"m5_entry_bias", "NEUTRAL"}}));
}

// Fourteen closes rising by 1 give a slope of 1.0 per bar, and a mid of 2002.95 lies near the last
// close of 2003, hence UPPER.
TEST(TwoStepChannel, TrendAndChannelKeysFollowTheStructure) {
  TwoStepMarketFixture fixture;
  fixture.m5 = drifting_rows(14, 1990.0, 1.0, 0.3);  // closes 1990 .. 2003
  fixture.bid = 2002.9;
  fixture.ask = 2003.0;
  const Json structure = _market_structure(two_step_snapshot(fixture));
  EXPECT_EQ(structure["market_structure"], "TREND");
  EXPECT_EQ(structure["trend_direction"], "LONG");
  EXPECT_EQ(structure["range_location"], "UPPER");
  EXPECT_NEAR(structure["m5_channel_slope_per_bar"].get<double>(), 1.0, 1e-9);
  const std::vector<std::string> keys = {"market_structure", "range_location", "trend_direction", "range_high",
                                         "range_low", "directional_efficiency", "range_position",
                                         "m5_channel_state", "m5_entry_bias", "m5_channel_upper",
                                         "m5_channel_lower", "m5_channel_width", "m5_channel_position",
                                         "m5_channel_slope_per_bar", "m5_residual_efficiency",
                                         "m5_residual_reversals"};
  // The vector comparison checks order as well as presence, so inserting the keys in a different
  // sequence in the helper fails here even if the values are unchanged.
  std::vector<std::string> seen;
  for (const auto& [key, value] : structure.items()) seen.push_back(key);
  EXPECT_EQ(seen, keys);
}

// The same bars are judged at three mids. Near the bottom the bias is to buy, near the top to
// sell, and halfway it is neutral, while the channel state stays the same for all three.
TEST(TwoStepChannel, RotationIsAMeanReversionChannelWithABiasOnlyAtItsEdges) {
  struct Case {
    double mid;
    const char* bias;
  };
  for (const Case& c : std::vector<Case>{{1999.0, "LONG"}, {2000.0, "NEUTRAL"}, {2001.0, "SHORT"}}) {
    TwoStepMarketFixture fixture;
    fixture.m5 = alternating_rows(14, 2001.0, 1.0, 0.5);
    // Placing bid and ask 0.05 either side makes the mid equal to the case value with a spread of
    // 0.1.
    fixture.bid = c.mid - 0.05;
    fixture.ask = c.mid + 0.05;
    const Json structure = _market_structure(two_step_snapshot(fixture));
    EXPECT_EQ(structure["m5_channel_state"], "MEAN_REVERSION_CHANNEL") << c.mid;
    EXPECT_EQ(structure["m5_entry_bias"], c.bias) << c.mid;
    EXPECT_EQ(structure["market_structure"], "RANGE");
  }
  // With the same rotation but a quote around 2004, above the channel, the state turns from mean
  // reversion to breakout risk.
  TwoStepMarketFixture beyond;
  beyond.m5 = alternating_rows(14, 2001.0, 1.0, 0.5);
  beyond.bid = 2004.0;
  beyond.ask = 2004.1;
  EXPECT_EQ(_market_structure(two_step_snapshot(beyond))["m5_channel_state"], "UPWARD_BREAKOUT_RISK");
}

// ---- Short structure and range reversal ----------------------------------------------------------

TEST(TwoStepRangeReversal, EightClosedBarsAreTheLeastForRangeAndShortStructure) {
  TwoStepMarketFixture fixture;
  fixture.m1 = alternating_rows(7, 2000.5, 0.5, 0.2);
  BrokerMarketSnapshot market = two_step_snapshot(fixture);
  ASSERT_EQ(market.m1().size(), 8u);
  // With too few bars the reversal record keeps its flags at false and its side at NEUTRAL, so it
  // can't override a choice; the m1_range_lower key appears only in the case with enough bars.
  EXPECT_EQ(_m1_range_reversal(market), (Json{{"m1_range_confirmed", false},
                                               {"m1_reversal_side", "NEUTRAL"},
                                               {"m1_reversal_rejected", false},
                                               {"immediate_profitable_exit_reversal", false}}));
  EXPECT_EQ(_short_structure(market), (Json{{"state", "UNKNOWN"}, {"location", "UNKNOWN"}}));

  fixture.m1 = alternating_rows(8, 2000.5, 0.5, 0.2);
  market = two_step_snapshot(fixture);
  EXPECT_TRUE(_m1_range_reversal(market).contains("m1_range_lower"));
  EXPECT_EQ(_short_structure(market)["state"], "RANGE");
}

// An override needs four things at once: a confirmed reversal, a last trade on the other side, a
// profit on it and a recent close. Each failing row breaks one of these. One minute counts as
// fresh and six minutes does not, and the side is compared without regard to case.
TEST(TwoStepRangeReversal, FreshProfitableExitOnTheOtherSideOverridesTheChoice) {
  TwoStepMarketFixture fixture = testing::m1_lower_edge_rejection();
  fixture.broker_offset = 7200;
  const BrokerMarketSnapshot market = two_step_snapshot(fixture);
  // Close times are in broker time, two hours ahead here. Without the 7200 seconds, a trade closed
  // a minute ago would not be measured as one minute old.
  const double broker_now = fixture.now + 7200;

  const Json plain = _m1_range_reversal(market);
  ASSERT_EQ(plain["m1_range_confirmed"], true);
  ASSERT_EQ(plain["m1_reversal_side"], "LONG");
  EXPECT_EQ(plain["m1_reversal_rejected"], true);
  EXPECT_EQ(plain["last_closed_side"], "");
  EXPECT_TRUE(plain["last_closed_age_minutes"].is_null());

  struct Case {
    const char* side;
    double pnl;
    double seconds_ago;
    bool immediate;
    Json age;
  };
  for (const Case& c : std::vector<Case>{{"short", 12.5, 60, true, 1.0},
                                         {"SHORT", 12.5, 360, false, 6.0},
                                         {"SHORT", -3.0, 60, false, 1.0},
                                         {"LONG", 12.5, 60, false, 1.0},
                                         {"SHORT", 12.5, -30, false, nullptr},
                                         {"SHORT", 12.5, 3700, false, nullptr}}) {
    const Json closed{{"side", c.side}, {"realized_pnl", c.pnl}, {"close_time", broker_now - c.seconds_ago}};
    const Json record = _m1_range_reversal(market, closed);
    EXPECT_EQ(record["immediate_profitable_exit_reversal"], c.immediate) << c.side << " " << c.seconds_ago;
    EXPECT_EQ(record["last_closed_age_minutes"], c.age) << c.seconds_ago;
    // The lower-case choice also shows that the result is put into upper case, even when the
    // model's choice stands.
    const auto [choice, reason] = _resolve_range_entry_choice("short", record);
    EXPECT_EQ(choice, c.immediate ? "LONG" : "SHORT");
    EXPECT_EQ(reason, c.immediate ? "fresh_profitable_m1_range_reversal" : "model_choice");
  }
  // The override only flips an opposite entry. A choice that already agrees keeps the reason
  // model_choice, and WAIT is never turned into an entry.
  const Json fresh = _m1_range_reversal(market, Json{{"side", "SHORT"}, {"realized_pnl", 1}, {"close_time", broker_now - 60}});
  EXPECT_EQ(_resolve_range_entry_choice("LONG", fresh), std::make_pair(std::string("LONG"), std::string("model_choice")));
  EXPECT_EQ(_resolve_range_entry_choice("WAIT", fresh), std::make_pair(std::string("WAIT"), std::string("model_choice")));
}

TEST(TwoStepRangeReversal, UpperEdgeRejectionMirrorsTheLowerOne) {
  TwoStepMarketFixture fixture = testing::m1_lower_edge_rejection();
  fixture.m1 = mirrored_rows(fixture.m1, 2000.0);
  fixture.m5 = mirrored_rows(fixture.m5, 2000.0);
  // Mirroring around 2000 maps a price p to 4000 - p, which reverses order. The larger number,
  // 1999.25, therefore gives the bid, 2000.75, and 1999.15 gives the ask, 2000.85, so the spread
  // stays positive.
  fixture.bid = 4000.0 - 1999.25;
  fixture.ask = 4000.0 - 1999.15;
  const Json record = _m1_range_reversal(two_step_snapshot(fixture));
  EXPECT_EQ(record["m1_range_confirmed"], true);
  EXPECT_EQ(record["m1_reversal_side"], "SHORT");
}

// ---- Oscillation shape and pressure --------------------------------------------------------------

TEST(TwoStepShape, HalfBoxNeedsAnM1WidthWithinTwoThirdsOfTheM5Box) {
  struct Case {
    double step;
    const char* shape;
    const char* timing;
  };
  for (const Case& c : std::vector<Case>{{0.2, "HALF_UPPER", "TRIGGER_NEAR"}, {0.4, "FULL", "IMMEDIATE"}}) {
    TwoStepMarketFixture fixture;
    fixture.m5.assign(14, Ohlc{2000.5, 2003.0, 1998.0, 2000.5});
    fixture.m1.clear();
    for (int i = 0; i < 16; ++i) {
      const double close = 2001.0 + c.step * i;
      fixture.m1.push_back(Ohlc{close, close + 0.15, close - 0.15, close});
    }
    fixture.bid = fixture.m1.back().close;
    fixture.ask = fixture.bid + 0.1;
    const Json shape = _oscillation_shape(two_step_snapshot(fixture));
    EXPECT_EQ(shape["shape"], c.shape) << shape.dump();
    EXPECT_EQ(shape["entry_timing"], c.timing);
    EXPECT_EQ(shape["upper_held"], true);
    EXPECT_EQ(shape["lower_held"], false);
    EXPECT_EQ(shape["m1_recent_closes"].size(), 4u);
  }
}

TEST(TwoStepShape, NarrowBoxAndUnknownInputs) {
  TwoStepMarketFixture fixture;
  fixture.m5.assign(14, Ohlc{2000.0, 2000.3, 1999.7, 2000.0});
  fixture.m1 = alternating_rows(16, 2000.1, 0.1, 0.2);
  const Json narrow = _oscillation_shape(two_step_snapshot(fixture));
  EXPECT_EQ(narrow["shape"], "NARROW");
  EXPECT_EQ(narrow["entry_timing"], "TRIGGER_NEAR");

  // The unknown record says IMMEDIATE, so missing evidence does not by itself call for an entry
  // trigger.
  const Json unknown{{"shape", "UNKNOWN"}, {"slope", "FLAT"}, {"entry_timing", "IMMEDIATE"}};
  fixture.m1 = alternating_rows(11, 2000.1, 0.1, 0.2);
  EXPECT_EQ(_oscillation_shape(two_step_snapshot(fixture)), unknown);
  // Sixteen rows are restored so that the zero spread is the only cause of the second unknown
  // result; before it, the cause was having just 11 M1 rows.
  fixture.m1 = alternating_rows(16, 2000.1, 0.1, 0.2);
  fixture.ask = fixture.bid;
  EXPECT_EQ(_oscillation_shape(two_step_snapshot(fixture)), unknown);
}

// The M1 rise is the same in both cases; only the M5 drift decides between STRONG and BUILDING.
TEST(TwoStepPressure, RisingM1IsStrongWithTheM5TrendAndBuildingAgainstIt) {
  struct Case {
    double m5_drift;
    const char* strength;
  };
  for (const Case& c : std::vector<Case>{{1.0, "STRONG"}, {-1.0, "BUILDING"}}) {
    TwoStepMarketFixture fixture;
    fixture.m1.assign(10, Ohlc{2002.0, 2002.02, 1999.98, 2002.0});
    for (const Ohlc& row : drifting_rows(6, 2002.1, 0.1, 0.02)) fixture.m1.push_back(row);
    // Both starts lead to the same last close, 1990 + 13 = 2003 and 2016 - 13 = 2003, so the cases
    // differ in direction and not in where M5 ends.
    fixture.m5 = drifting_rows(14, c.m5_drift > 0 ? 1990.0 : 2016.0, c.m5_drift, 0.3);
    fixture.bid = 2002.6;
    fixture.ask = 2002.62;
    const Json pressure = _one_way_pressure(two_step_snapshot(fixture));
    EXPECT_EQ(pressure["direction"], "LONG");
    EXPECT_EQ(pressure["strength"], c.strength) << pressure.dump();
    EXPECT_EQ(pressure["m1_aligned_closes"], 3);
    EXPECT_EQ(pressure["accepted_breakout"], false);
    // The six closes at the end rise without a step back, so the net move equals the path
    // travelled and the efficiency is 1.
    EXPECT_EQ(pressure["m1_efficiency"], 1.0);
  }
}

TEST(TwoStepPressure, FlatM1KeepsTheDefaultRecordAndTriggerFollowsIt) {
  TwoStepMarketFixture fixture;
  const Json pressure = _one_way_pressure(two_step_snapshot(fixture));
  EXPECT_EQ(pressure["direction"], "NONE");
  EXPECT_EQ(pressure["strength"], "NONE");
  EXPECT_EQ(pressure["m1_aligned_closes"], 0);

  // A TRIGGER_NEAR shape needs a trigger unless strong pressure with an accepted breakout runs the
  // same way as the entry. The side is matched without regard to case, and IMMEDIATE skips the
  // trigger even with no pressure.
  const Json near{{"entry_timing", "TRIGGER_NEAR"}};
  const Json strong_break{{"direction", "LONG"}, {"strength", "STRONG"}, {"accepted_breakout", true}};
  EXPECT_TRUE(_needs_entry_trigger(near, pressure, "LONG"));
  EXPECT_FALSE(_needs_entry_trigger(near, strong_break, "long"));
  EXPECT_TRUE(_needs_entry_trigger(near, strong_break, "SHORT"));
  EXPECT_FALSE(_needs_entry_trigger(Json{{"entry_timing", "IMMEDIATE"}}, pressure, "LONG"));
}

}  // namespace
}  // namespace brightloom::two_step::detail
