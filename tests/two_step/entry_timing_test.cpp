/*
 * Checks how a near-market entry trigger is placed, and how a price plateau at that trigger is
 * later recognised. Both halves start from flat_range, change the bars, ticks or quote, and turn
 * the fixture into a snapshot for the function under test. The placement tests read the returned
 * JSON, where an empty result means no trigger. The plateau tests build by hand an intent with the
 * trigger, tolerance and arming time, then vary one tick series around it.
 */
#include "brightloom/two_step/entry_timing.h"

#include <gtest/gtest.h>

#include "support/bar_fixtures_two_step.h"

namespace brightloom::two_step {
namespace {

using testing::Ohlc;
using testing::TickSeries;
using testing::TwoStepMarketFixture;
using testing::two_step_snapshot;

// Fourteen flat M1 bars one point high around 2000 (mean range 1.0, trigger distance 0.25); quote
// 2000.00 / 2000.10.
TwoStepMarketFixture flat_range() {
  TwoStepMarketFixture fixture;
  fixture.m1.assign(14, Ohlc{2000.0, 2000.5, 1999.5, 2000.0});
  return fixture;
}

Json shape(const char* name) { return Json{{"shape", name}}; }

// Expected prices are measured from the middle of the quote, 2000.05. One distance of 0.25 either
// way gives 2000.3 and 1999.8, the furthest a trigger may sit. The invalid level lies 0.5 beyond
// the trigger on the losing side: above it for a SHORT (2000.2 gives 2000.7), below it for a LONG
// (1999.8 gives 1999.3).
TEST(NearEntryTiming, PlacesRejectionAndContinuationTriggersFromTheNearbyEdges) {
  const BrokerMarketSnapshot market = two_step_snapshot(flat_range());
  const Json edges{{"range_high", 2000.2}, {"range_low", 1999.7}};
  struct Case {
    const char* choice;
    const char* shape;
    Json short_structure;
    const char* kind;
    double trigger;
    double invalid;
  };
  // The shape decides how a distant edge is treated. With HALF_UPPER, a SHORT edge 0.95 above the
  // middle still gives a rejection, pulled in to 2000.3. With NARROW, an edge 0.65 away is dropped
  // for a continuation, while the LONG edge at 1999.7, 0.35 away, is kept and pulled in to 1999.8.
  const std::vector<Case> cases = {
      {"SHORT", "HALF_UPPER", edges, "LOCAL_REJECTION", 2000.2, 2000.7},      // the edge is within one distance
      {"SHORT", "HALF_UPPER", Json{{"range_high", 2001.0}}, "LOCAL_REJECTION", 2000.3, 2000.8},  // capped
      {"SHORT", "HALF_UPPER", Json::object(), "CONTINUATION", 1999.8, 2000.3},  // no edge at all
      {"LONG", "HALF_UPPER", edges, "CONTINUATION", 2000.3, 1999.8},
      {"LONG", "NARROW", edges, "LOCAL_REJECTION", 1999.8, 1999.3},
      {"SHORT", "NARROW", Json{{"range_high", 2000.7}}, "CONTINUATION", 1999.8, 2000.3},  // edge too far
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " " + c.shape + " " + c.short_structure.dump());
    const std::optional<Json> timing = near_entry_timing(market, c.choice, shape(c.shape), Json::object(), c.short_structure);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ((*timing)["kind"], c.kind);
    EXPECT_NEAR((*timing)["trigger"].get<double>(), c.trigger, 1e-9);
    EXPECT_NEAR((*timing)["invalid"].get<double>(), c.invalid, 1e-9);
    // A new timing has seen no touch yet, so edge and extreme both start at the trigger itself.
    EXPECT_EQ((*timing)["edge"], (*timing)["trigger"]);
    EXPECT_EQ((*timing)["extreme"], (*timing)["trigger"]);
    EXPECT_EQ((*timing)["touched"], false);
    EXPECT_EQ((*timing)["near_market"], true);
    EXPECT_NEAR((*timing)["distance"].get<double>(), 0.25, 1e-9);
    EXPECT_NEAR((*timing)["return_distance"].get<double>(), 0.05, 1e-9);
    EXPECT_NEAR((*timing)["near_tolerance"].get<double>(), 0.03, 1e-9);
  }
}

TEST(NearEntryTiming, NoTriggerWhenTheBarAlreadyConfirmsOrEvidenceIsShort) {
  TwoStepMarketFixture confirming = flat_range();
  // The last bar closes 0.3 above its open and the quote moves up with it, which already confirms
  // a LONG, so there is nothing left to wait for.
  confirming.m1.back() = Ohlc{2000.0, 2000.5, 1999.9, 2000.3};
  confirming.bid = 2000.30;
  confirming.ask = 2000.40;
  EXPECT_FALSE(near_entry_timing(two_step_snapshot(confirming), "LONG", shape("NARROW"), Json::object(), Json::object()));
  // The same bar does not confirm a SHORT.
  EXPECT_TRUE(near_entry_timing(two_step_snapshot(confirming), "SHORT", shape("NARROW"), Json::object(), Json::object()));

  TwoStepMarketFixture few = flat_range();
  // Seven bars are too little evidence for any trigger, even though their range is unchanged.
  few.m1.resize(7);
  EXPECT_FALSE(near_entry_timing(two_step_snapshot(few), "LONG", shape("NARROW"), Json::object(), Json::object()));
  EXPECT_FALSE(near_entry_timing(two_step_snapshot(flat_range()), "FLAT", shape("NARROW"), Json::object(), Json::object()));
}

struct PlateauCase {
  const char* name;
  std::vector<double> bids;
  std::int64_t every_ms = 600;
  double live_bid = 2000.14;
  std::optional<double> tick_age = 0.5;
  bool expected = false;
};

TEST(NearTriggerPlateau, NeedsFourLiveTicksOverTwoSecondsAtTheTrigger) {
  const std::int64_t start = (testing::kFixtureStart + 200 * 60) * 1000;
  const Json intent{{"near_market", true}, {"armed_tick_time", start}, {"trigger", 2000.2}, {"near_tolerance", 0.03}};
  // Five ticks 600 ms apart span 2400 ms and pass. Three ticks 1000 ms apart span the full 2000
  // ms, so the count alone rejects them; four ticks 500 ms apart span just 1500 ms.
  const std::vector<PlateauCase> cases = {
      {"plateau across two levels", {2000.14, 2000.15, 2000.16, 2000.15, 2000.14}, 600, 2000.14, 0.5, true},
      {"one tick level only", {2000.15, 2000.15, 2000.15, 2000.15, 2000.15}, 600, 2000.15, 0.5, false},
      {"a tick outside the tolerance", {2000.14, 2000.15, 2000.25, 2000.15, 2000.14}, 600, 2000.14, 0.5, false},
      {"three ticks", {2000.14, 2000.15, 2000.14}, 1000, 2000.14, 0.5, false},
      {"shorter than two seconds", {2000.14, 2000.15, 2000.16, 2000.15}, 500, 2000.15, 0.5, false},
      {"a gap over one second", {2000.14, 2000.15, 2000.16}, 1100, 2000.16, 0.5, false},
      {"live quote moved away", {2000.14, 2000.15, 2000.16, 2000.15, 2000.14}, 600, 2000.40, 0.5, false},
      {"no tick age", {2000.14, 2000.15, 2000.16, 2000.15, 2000.14}, 600, 2000.14, std::nullopt, false},
  };
  for (const PlateauCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStepMarketFixture fixture = flat_range();
    // The opening tick at 2000.0 is well away from the trigger, so it cannot lengthen the plateau
    // that follows.
    fixture.ticks = TickSeries(start, 0.1).at(0, 2000.0).hover(c.bids, c.every_ms).ticks();
    fixture.bid = c.live_bid;
    fixture.ask = c.live_bid + 0.1;
    fixture.tick_age = c.tick_age;
    EXPECT_EQ(near_trigger_plateau(two_step_snapshot(fixture), intent), c.expected);
  }
  TwoStepMarketFixture fixture = flat_range();
  fixture.ticks = TickSeries(start, 0.1).at(0, 2000.0).hover({2000.14, 2000.15, 2000.16, 2000.15, 2000.14}, 600).ticks();
  fixture.bid = 2000.14;
  fixture.ask = 2000.24;
  Json unarmed = intent;
  // Ticks and quote match the passing case, so the zero arming time alone causes the refusal.
  unarmed["armed_tick_time"] = 0;
  EXPECT_FALSE(near_trigger_plateau(two_step_snapshot(fixture), unarmed));
}

}  // namespace
}  // namespace brightloom::two_step
