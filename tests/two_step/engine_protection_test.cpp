/*
 * Checks how a stop and target are derived from recent bars for a proposed entry, and when a side
 * that just lost must wait before being entered again. Pricing returns either a reason for
 * refusing or a protection object with the levels and their costs. The tests start from a nearly
 * flat market and add single highs or lows, so each expected price can be traced to one bar. The
 * re-entry tests pair a recent closed trade with M1 bars, where the order of the trade's close and
 * the newest bar's opening matters.
 */
#include "brightloom/two_step/engine_protection.h"

#include <optional>

#include <gtest/gtest.h>

#include "support/bar_fixtures_two_step.h"

namespace brightloom::two_step::detail {
namespace {

using testing::drifting_rows;
using testing::Ohlc;
using testing::TwoStepMarketFixture;
using testing::two_step_snapshot;

// Every tick-value key of the rules set to `value`, or removed.
void set_tick_values(TwoStepMarketFixture& fixture, std::optional<double> value) {
  for (const char* key : {"tick_value", "tick_value_loss", "tick_value_profit", "calculated_tick_loss"}) {
    if (value) fixture.symbol_rules[key] = *value;
    else fixture.symbol_rules.erase(key);
  }
}

// Quiet M1 (range 0.04) around 2000 with M5 bars of `m5_range`; quote 2000.00 / 2000.02; tick values
// of 10 so that one tick is the commission distance and the friction is 0.03.
TwoStepMarketFixture quiet_market(double m5_range) {
  TwoStepMarketFixture fixture;
  fixture.bid = 2000.00;
  fixture.ask = 2000.02;
  set_tick_values(fixture, 10.0);
  fixture.m1.assign(16, Ohlc{2000.00, 2000.02, 1999.98, 2000.00});
  // The range is split evenly around 2000, so 0.5 gives highs of 2000.25 and lows of 1999.75.
  // Tests then raise or lower single bars to add a barrier or a swing.
  fixture.m5.assign(14, Ohlc{2000.00, 2000.00 + m5_range / 2, 2000.00 - m5_range / 2, 2000.00});
  return fixture;
}

// Builds a new snapshot on each call, so a fixture may be edited between two calls and the second
// one sees the change.
EntryStructure price(const TwoStepMarketFixture& fixture, const char* side) {
  return _entry_structure(two_step_snapshot(fixture), side);
}

TEST(TwoStepEntryStructure, RefusesWithoutStructureOrInvalidation) {
  TwoStepMarketFixture fixture = quiet_market(0.5);
  // WAIT is not a side that can be priced, and it gets the same reason as missing data.
  EXPECT_EQ(price(fixture, "WAIT").reason, "structure_unavailable");
  TwoStepMarketFixture few = fixture;
  few.m1.resize(7);
  EXPECT_EQ(price(few, "LONG").reason, "structure_unavailable");
  TwoStepMarketFixture no_tick = fixture;
  // Both keys are removed together so that no price step is left to measure with.
  no_tick.symbol_rules.erase("point");
  no_tick.symbol_rules.erase("tick_size");
  EXPECT_EQ(price(no_tick, "LONG").reason, "structure_unavailable");

  // Price broke below the last three M1 lows and the last two M5 lows: no LONG invalidation.
  TwoStepMarketFixture below = fixture;
  below.bid = 1997.00;
  below.ask = 1997.02;
  const EntryStructure long_side = price(below, "LONG");
  EXPECT_EQ(long_side.reason, "invalidation_too_far");
  // A refusal carries no protection, so callers must look at the result before reading levels from
  // it.
  EXPECT_TRUE(long_side.protection.is_null());
  TwoStepMarketFixture above = fixture;
  above.bid = 2003.00;
  above.ask = 2003.02;
  EXPECT_EQ(price(above, "SHORT").reason, "invalidation_too_far");
}

TEST(TwoStepEntryStructure, QuietMarketStopIsPushedOutToTheRiskFloor) {
  TwoStepMarketFixture fixture = quiet_market(0.1);
  fixture.m5[9].high = 2000.40;  // the only barrier worth a target
  // The side is given in lower case on purpose; it must be treated the same as LONG.
  const EntryStructure result = price(fixture, "long");
  ASSERT_TRUE(result.usable()) << result.reason;
  const Json& p = result.protection;
  // Exact comparison works in this test because the results are rounded; the raw difference
  // 2000.38 - 2000.02 would not equal 0.36 in binary floating point.
  EXPECT_EQ(p["stop_loss"], 1999.90);  // 12 ticks below the ask
  EXPECT_EQ(p["risk_distance"], 0.12);
  EXPECT_EQ(p["take_profit"], 2000.38);
  EXPECT_EQ(p["structure_barrier"], 2000.40);
  EXPECT_EQ(p["gross_reward"], 0.36);
  EXPECT_EQ(p["spread"], 0.02);
  EXPECT_EQ(p["estimated_friction"], 0.03);
  // Friction counts against both sides of the ratio: (0.36 - 0.03) / (0.12 + 0.03) = 0.33 / 0.15 =
  // 2.2.
  EXPECT_EQ(p["net_rr"], 2.2);
  std::vector<std::string> keys;
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  // Pins the order of the keys as well as their names, so reordering the insertions fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"stop_loss", "take_profit", "structure_barrier", "net_rr",
                                            "risk_distance", "gross_reward", "spread", "estimated_friction"}));
}

TEST(TwoStepEntryStructure, NearSwingLowReplacesTheFloorStopAndAFarOneIsIgnored) {
  struct Case {
    double swing_low;
    double stop;
  };
  // A low at 1999.30 is near enough to use, and the stop goes 0.04 beneath it. A low at 1998.80 is
  // too far, so the stop stays at 1999.74, which is 0.28 below the ask and the same as with no
  // swing.
  for (const Case& c : std::vector<Case>{{1999.30, 1999.26}, {1998.80, 1999.74}}) {
    TwoStepMarketFixture fixture = quiet_market(0.5);
    fixture.m5[5].low = c.swing_low;
    fixture.m5[9].high = 2002.0;
    const EntryStructure result = price(fixture, "LONG");
    ASSERT_TRUE(result.usable()) << result.reason;
    EXPECT_EQ(result.protection["stop_loss"], c.stop) << c.swing_low;
    EXPECT_EQ(result.protection["take_profit"], 2001.98);
  }
}

TEST(TwoStepEntryStructure, FrictionFallsBackToTheSpreadWithoutTickValue) {
  TwoStepMarketFixture fixture = quiet_market(0.1);
  fixture.m5[9].high = 2000.40;
  // The commission can no longer be turned into a price distance, so the spread stands in for it:
  // 0.02 + 0.02 = 0.04 where the tick values gave 0.03.
  set_tick_values(fixture, std::nullopt);
  const EntryStructure result = price(fixture, "LONG");
  ASSERT_TRUE(result.usable()) << result.reason;
  EXPECT_EQ(result.protection["estimated_friction"], 0.04);  // spread + max(spread, tick)
}

TEST(TwoStepEntryStructure, BarrierShortOfNetOneIsSkippedForTheNext) {
  TwoStepMarketFixture fixture = quiet_market(0.5);
  fixture.m1[5].high = 2000.35;  // target 2000.33: net (0.31 - 0.03) / (0.28 + 0.03) = 0.9
  const EntryStructure none = price(fixture, "LONG");
  EXPECT_EQ(none.reason, "insufficient_net_room");

  // The near barrier stays in place, so success shows it was passed over and didn't end the
  // search. The new target gives (0.96 - 0.03) / (0.28 + 0.03) = 3.0.
  fixture.m5[9].high = 2001.0;
  const EntryStructure next = price(fixture, "LONG");
  ASSERT_TRUE(next.usable()) << next.reason;
  EXPECT_EQ(next.protection["structure_barrier"], 2001.0);
  EXPECT_EQ(next.protection["take_profit"], 2000.98);
  EXPECT_EQ(next.protection["net_rr"], 3.0);
}

TEST(TwoStepEntryStructure, BrokerMinimumDistance) {
  // A large stops level keeps every target inside the broker distance: none is left.
  TwoStepMarketFixture wide = quiet_market(0.5);
  wide.m5[9].high = 2002.0;
  // With a point of 0.01 this is 2.00 in price. The best target, 2001.98, is closer than that to
  // both the bid and the ask.
  wide.symbol_rules["stops_level_points"] = 200;
  EXPECT_EQ(price(wide, "LONG").reason, "insufficient_net_room");

  // One-decimal prices round the stop back inside the broker's minimum distance of the bid.
  TwoStepMarketFixture coarse = quiet_market(0.3);
  // Widens the spread to 0.20. A LONG is opened at the ask but its stop is held against the bid,
  // so a stop that looks far enough from the entry can still be too near the bid.
  coarse.ask = 2000.20;
  coarse.m1.assign(16, Ohlc{2000.00, 2000.01, 1999.99, 2000.00});
  coarse.m5[9].high = 2001.0;
  coarse.symbol_rules["digits"] = 1;
  EXPECT_EQ(price(coarse, "LONG").reason, "broker_minimum_distance");
}

TEST(TwoStepEntryStructure, StrongContinuationStretchesTheTargetAndMayRefuse) {
  struct Case {
    double m5_drift;
    double far_spike;
    const char* reason;
    double take_profit;
  };
  // With M5 rising as well as M1, the target is stretched past the barrier at 2003.65, which needs
  // room up to the next spike. A spike at 2005.0 allows it and one at 2003.68 leads to refusal.
  // With M5 falling the same 2003.68 spike is harmless, because the ordinary target before the
  // first barrier is used.
  for (const Case& c : std::vector<Case>{{1.0, 2005.0, "", 2004.87},
                                         {1.0, 2003.68, "insufficient_net_room", 0.0},
                                         {-1.0, 2003.68, "", 2003.58}}) {
    TwoStepMarketFixture fixture;
    fixture.bid = 2002.60;
    fixture.ask = 2002.62;
    set_tick_values(fixture, 10.0);
    fixture.m1.assign(10, Ohlc{2002.0, 2002.02, 2001.98, 2002.0});
    fixture.m1[4].high = 2003.65;
    fixture.m1[5].high = c.far_spike;
    for (const Ohlc& row : drifting_rows(6, 2002.1, 0.1, 0.02)) fixture.m1.push_back(row);
    // The two starting prices bring fourteen bars to roughly the same level near the quote, so the
    // cases differ in trend and not in where price stands.
    fixture.m5 = drifting_rows(14, c.m5_drift > 0 ? 1990.0 : 2016.0, c.m5_drift, 0.3);
    const EntryStructure result = price(fixture, "LONG");
    EXPECT_EQ(result.reason, c.reason) << c.far_spike;
    if (result.usable()) {
      EXPECT_EQ(result.protection["take_profit"], c.take_profit);
      // The barrier reported is still the nearest one, even in the row where the target lies
      // beyond it.
      EXPECT_EQ(result.protection["structure_barrier"], 2003.65);
      EXPECT_EQ(result.protection["stop_loss"], 2001.74);
    }
  }
}

TEST(TwoStepEntryStructure, ShortSideMirrorsTheLongOne) {
  TwoStepMarketFixture fixture = quiet_market(0.1);
  fixture.m5[9].low = 1999.62;
  // A SHORT is entered at the bid, so the distances equal those of the LONG test: 0.12 of risk and
  // 2000.00 - 1999.64 = 0.36 of reward.
  const EntryStructure result = price(fixture, "SHORT");
  ASSERT_TRUE(result.usable()) << result.reason;
  EXPECT_EQ(result.protection["stop_loss"], 2000.12);   // 12 ticks above the bid
  EXPECT_EQ(result.protection["take_profit"], 1999.64);  // snapped up, inside the low
}

// ---- Re-entry guard ----------------------------------------------------------------------------

TEST(TwoStepReentryGuard, HoldsTheLosingSideUntilFreshM1Evidence) {
  struct Case {
    const char* choice;
    double pnl;
    double seconds_ago;
    double entry_price;
    bool holds;
  };
  // The fixture's quote time is 5 s into a minute, so the newest closed M1 bar opened 65 s ago.
  for (const Case& c : std::vector<Case>{{"LONG", -5.0, 30, 2000.1, true},
                                         {"SHORT", -5.0, 30, 2000.1, false},
                                         {"LONG", 5.0, 30, 2000.1, false},
                                         {"LONG", -5.0, 120, 2000.1, false},
                                         {"LONG", -5.0, -10, 2000.1, false},
                                         {"long", -5.0, 100, 2000.1, false},
                                         {"LONG", -5.0, 100, 2000.5, true}}) {
    TwoStepMarketFixture fixture;
    fixture.broker_offset = 3600;
    fixture.m1 = drifting_rows(15, 1999.0, 0.05, 0.05);
    fixture.m1.push_back(Ohlc{2000.0, 2000.3, 1999.9, 2000.2});
    fixture.bid = 2000.2;
    fixture.ask = 2000.3;
    const Json context{{"recent_closed_trade",
                        {{"side", "LONG"},
                         {"realized_pnl", c.pnl},
                         {"entry_price", c.entry_price},
                         {"close_time", fixture.now + 3600 - c.seconds_ago}}}};
    EXPECT_EQ(_same_side_loss_without_new_evidence(c.choice, context, two_step_snapshot(fixture)), c.holds)
        << c.choice << " " << c.seconds_ago << " " << c.entry_price;
  }
  EXPECT_FALSE(_same_side_loss_without_new_evidence("LONG", Json::object(), two_step_snapshot({})));

  // A fresh bar that did not continue, but the M1 range rejected its lower edge: LONG may go again.
  TwoStepMarketFixture edge = testing::m1_lower_edge_rejection();
  // Closed 100 seconds ago, so the newest bar is fresh and the outcome rests on what the M1 bars
  // show.
  const Json lost_long{{"recent_closed_trade",
                        {{"side", "LONG"}, {"realized_pnl", -5.0}, {"entry_price", 1999.5}, {"close_time", edge.now - 100}}}};
  EXPECT_FALSE(_same_side_loss_without_new_evidence("LONG", lost_long, two_step_snapshot(edge)));
  // Only the bars change and the lost trade stays the same, so the hold comes back because the
  // edge rejection is gone.
  edge.m1 = drifting_rows(16, 2001.0, -0.1, 0.05);  // a slide with no range behind it
  EXPECT_TRUE(_same_side_loss_without_new_evidence("LONG", lost_long, two_step_snapshot(edge)));
}

}  // namespace
}  // namespace brightloom::two_step::detail
