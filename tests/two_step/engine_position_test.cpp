/*
 * Checks how a held position is judged, in four stages: evidence is derived from the position and
 * a market snapshot, an early CLOSE from the model may be held back, profit progress is recorded
 * in the trade plan, and a stalled profit is given a reason. The tests feed each stage by hand, so
 * evidence and progress passed to the later functions are built here and not taken from the
 * earlier ones. Position times and stored stamps are on the broker clock, which is the fixture's
 * time plus the broker offset. Many tables sit on both sides of a limit, so a moved threshold
 * fails on one row.
 */
#include "brightloom/two_step/engine_position.h"

#include <cmath>

#include <gtest/gtest.h>

#include "brightloom/base/clock.h"
#include "brightloom/base/trading_clock.h"
#include "support/bar_fixtures_two_step.h"

namespace brightloom::two_step::detail {
namespace {

using testing::alternating_rows;
using testing::drifting_rows;
using testing::mirrored_rows;
using testing::Ohlc;
using testing::TwoStepMarketFixture;
using testing::two_step_snapshot;

// Broker clock one hour ahead of the fixture's time. A position time must include it: a position
// 12 minutes old is stamped now + 3600 - 720, and leaving the offset out would shift its age by an
// hour.
constexpr std::int64_t kOffset = 3600;

// Tests that don't depend on age pass a position_time of 0.0, which lies far more than thirty days
// back and so gives an unknown age.
Json long_position(double entry, double floating, double position_time, double take_profit = 2003.0) {
  return Json{{"side", "LONG"},
              {"entry_price", entry},
              {"take_profit", take_profit},
              {"floating_profit", floating},
              {"position_time", position_time},
              {"volume", 0.01}};
}

// A LONG from 2000 losing with the bid at 1999.3, `age` minutes old.
struct LosingLong {
  TwoStepMarketFixture fixture;
  Json owned;
};

// The fixture and the position must stay paired, because the position time returned with the
// market is what gives the wanted age against that fixture's clock.
LosingLong losing_long(double age_minutes, std::vector<double> closes) {
  const testing::HeldLongMarket market = testing::held_long_market(age_minutes, closes, 1999.3, kOffset);
  return LosingLong{market.fixture, long_position(2000.0, -7.0, market.position_time)};
}

TEST(TwoStepPositionEvidence, LossReasonsFollowTheAge) {
  const std::vector<double> falling = {1999.5, 1999.4, 1999.3};
  // The last two closes are equal, so these closes don't count as adverse although price is still
  // below entry.
  const std::vector<double> flat_end = {1999.5, 1999.3, 1999.3};
  struct Case {
    double age;
    const std::vector<double>* closes;
    Json reason;
    const char* weight;
  };
  // Rows trace the limits for a loss whose entry structure failed. The early reason covers 1.5 up
  // to but not including 3.0 minutes, then no rule applies until 5.0. From 5.0 falling closes give
  // the aged reason, and at 10.0 it no longer needs them, as the flat_end rows at 9.99 and 10.0
  // show. The weight rises separately, to elevated at 5.0 and high at 10.0.
  for (const Case& c : std::vector<Case>{{1.4, &falling, nullptr, "normal"},
                                         {1.5, &falling, "early_loss_structure_failure", "normal"},
                                         {2.99, &falling, "early_loss_structure_failure", "normal"},
                                         {3.0, &falling, nullptr, "normal"},
                                         {4.99, &falling, nullptr, "normal"},
                                         {5.0, &falling, "aged_loss_adverse_structure", "elevated"},
                                         {9.99, &flat_end, nullptr, "elevated"},
                                         {10.0, &flat_end, "aged_loss_adverse_structure", "high"}}) {
    const LosingLong position = losing_long(c.age, *c.closes);
    const Json evidence = _position_evidence(position.owned, two_step_snapshot(position.fixture));
    EXPECT_EQ(evidence["rule_close_reason"], c.reason) << c.age;
    EXPECT_EQ(evidence["risk_weight"], c.weight) << c.age;
    EXPECT_EQ(evidence["age_minutes"], c.age);
    EXPECT_EQ(evidence["post_entry_m1_count"], 3);
    EXPECT_EQ(evidence["entry_structure_failed"], true);
    // Compares pointers, so it asks which list the row used: adverse is expected for the falling
    // closes and not for flat_end.
    EXPECT_EQ(evidence["adverse_m1_closes"], c.closes == &falling) << c.age;
    EXPECT_NEAR(evidence["approach_distance"].get<double>(), 0.2, 1e-9);
  }
}

TEST(TwoStepPositionEvidence, AgeOutsideZeroToThirtyDaysIsUnknown) {
  // One value lies a minute in the future; the other is 30 * 24 * 60 = 43200 minutes, so exactly
  // thirty days is already outside the range.
  for (double age_minutes : {-1.0, 43200.0}) {
    LosingLong position = losing_long(12.0, {1999.5, 1999.4, 1999.3});
    // Replaces the time of a 12 minute old loser, which is past the 10 minute limit for a high
    // weight. An unknown age must therefore switch off both the raised weight and the aged loss
    // rule.
    position.owned["position_time"] = position.fixture.now + kOffset - age_minutes * 60.0;
    const Json evidence = _position_evidence(position.owned, two_step_snapshot(position.fixture));
    EXPECT_TRUE(evidence["age_minutes"].is_null()) << age_minutes;
    EXPECT_EQ(evidence["risk_weight"], "normal");
    EXPECT_TRUE(evidence["rule_close_reason"].is_null());
  }
}

TEST(TwoStepPositionEvidence, StructureComesFromM5OnlyWithSixBars) {
  TwoStepMarketFixture fixture;
  fixture.m1 = drifting_rows(20, 1998.0, 0.1, 0.05);  // a climb below the price: no M1 resistance
  // Four closed M5 bars are too few to supply levels and five are enough. Below that count the
  // support has to come from M1, which is why it is above 1999 and not the M5 low of 1996.
  for (int closed : {4, 5}) {
    fixture.m5.assign(static_cast<std::size_t>(closed), Ohlc{2000.0, 2004.0, 1996.0, 2000.0});
    const Json evidence = _position_evidence(long_position(1999.0, 5.0, 0.0), two_step_snapshot(fixture));
    if (closed == 5) {
      EXPECT_EQ(evidence["resistance"], 2004.0);
      EXPECT_EQ(evidence["support"], 1996.0);
    } else {
      EXPECT_TRUE(evidence["resistance"].is_null());
      EXPECT_GT(evidence["support"].get<double>(), 1999.0);
    }
    EXPECT_TRUE(evidence["age_minutes"].is_null());
    EXPECT_TRUE(evidence.contains("market_structure"));
    // This test sets up no closed trade. The side is then an empty string while the age is null,
    // so readers of the evidence must handle the two differently.
    EXPECT_EQ(evidence["last_closed_side"], "");
    EXPECT_TRUE(evidence["last_closed_age_minutes"].is_null());
  }
}

TEST(TwoStepPositionEvidence, ProfitReasonsAtTheM1EdgeAndBeforeStructure) {
  // A LONG in profit inside a confirmed M1 range whose upper edge just rejected.
  TwoStepMarketFixture edge = testing::m1_lower_edge_rejection();
  // Both timeframes are mirrored around 2000 so that the lower edge rejection becomes one at the
  // upper edge, which is a signal against a LONG.
  edge.m1 = mirrored_rows(edge.m1, 2000.0);
  edge.m5 = mirrored_rows(edge.m5, 2000.0);
  edge.bid = 2000.75;
  edge.ask = 2000.85;
  // The bid is 0.25 above entry. The position time of 0.0 leaves the age unknown, so this profit
  // rule fires without needing a minimum age.
  const Json at_edge = _position_evidence(long_position(2000.5, 2.5, 0.0), two_step_snapshot(edge));
  EXPECT_EQ(at_edge["m1_reversal_side"], "SHORT");
  EXPECT_EQ(at_edge["rule_close_reason"], "range_profit_at_m1_edge");

  // A LONG two or more minutes old, in profit, within reach of a resistance its target lies beyond.
  for (double age : {1.9, 3.0}) {
    TwoStepMarketFixture fixture;
    fixture.broker_offset = kOffset;
    fixture.m1 = drifting_rows(20, 1998.8, 0.1, 0.05);
    fixture.m5.assign(10, Ohlc{2000.0, 2000.9, 1999.0, 2000.0});
    fixture.bid = 2000.8;
    fixture.ask = 2000.9;
    const Json evidence =
        _position_evidence(long_position(2000.5, 3.0, fixture.now + kOffset - age * 60.0, 2002.0), two_step_snapshot(fixture));
    EXPECT_EQ(evidence["resistance"], 2000.9);
    // The bid of 2000.8 is 0.1 below the resistance and the target of 2002.0 lies past it. These
    // facts are equal for both ages, which leaves the age alone to decide the reason.
    EXPECT_EQ(evidence["near_barrier"], true);
    EXPECT_EQ(evidence["target_beyond_barrier"], true);
    EXPECT_EQ(evidence["breakout_accepted"], false);
    EXPECT_EQ(evidence["rule_close_reason"], age >= 2.0 ? Json("profit_before_structure") : Json(nullptr)) << age;
  }
}

TEST(TwoStepEarlyClose, HoldsBackACloseUntilPriceShowsAnExitFact) {
  struct Case {
    const char* choice;
    double adverse_r;  // how far the bid is below entry, in R
    bool adverse;
    bool failed;
    int post;
    Json rule;
    bool with_plan;
    bool deferred;
  };
  // One R is 1.0 here, from entry 2000 to stop 1999. A bare CLOSE passes at a full R, or at 0.9 R
  // if M1 closes are adverse and bars have closed since entry; 0.8 R or no such bars holds it
  // back. Failed structure with adverse closes passes even in profit, and so does a rule reason.
  // Without a plan R is unknown, so a loss of 2.0 is still deferred. HOLD is not a close and is
  // never deferred.
  for (const Case& c : std::vector<Case>{{"CLOSE", 0.9, true, false, 3, nullptr, true, false},
                                         {"CLOSE", 0.8, true, false, 3, nullptr, true, true},
                                         {"CLOSE", 0.9, true, false, 0, nullptr, true, true},
                                         {"CLOSE", 1.0, false, false, 0, nullptr, true, false},
                                         {"close", -0.5, false, false, 3, nullptr, true, true},
                                         {"CLOSE", -0.5, true, true, 3, nullptr, true, false},
                                         {"CLOSE", 2.0, false, false, 3, nullptr, false, true},
                                         {"CLOSE", 0.1, false, false, 3, "profit_before_structure", true, false},
                                         {"HOLD", 0.1, false, false, 3, nullptr, true, false}}) {
    TwoStepMarketFixture fixture;
    fixture.bid = 2000.0 - c.adverse_r * 1.0;
    fixture.ask = fixture.bid + 0.1;
    const Json evidence{{"rule_close_reason", c.rule},
                        {"entry_structure_failed", c.failed},
                        {"adverse_m1_closes", c.adverse},
                        {"approach_distance", 0.2},
                        {"post_entry_m1_count", c.post}};
    // The null value stands for a position with no stored plan, and the function has to accept it.
    const Json plan = c.with_plan ? Json{{"side", "LONG"}, {"entry", 2000.0}, {"initial_stop_loss", 1999.0}} : Json();
    EXPECT_EQ(_defer_early_model_close(c.choice, evidence, long_position(2000.0, -1.0, 0.0), two_step_snapshot(fixture),
                                       plan),
              c.deferred)
        << c.choice << " " << c.adverse_r;
  }
  // Evidence that is not an object gives false, so the close goes ahead and is not held back on
  // unreadable facts.
  EXPECT_FALSE(_defer_early_model_close("CLOSE", Json("x"), long_position(2000.0, -1.0, 0.0), two_step_snapshot({}),
                                        Json()));
}

// ---- Profit progress ---------------------------------------------------------------------------

const Clock::WallTime kNow = from_epoch_seconds(1700012345.0);

// The stored offset is 7200 and the current one 10800, so old stamps move forward by 3600. The
// peak goes from q - 3700 to q - 100. The first profit would land at q + 50, after the quote, and
// is cut back to q.
TEST(TwoStepProfitProgress, NewBrokerOffsetShiftsStoredStampsAndCapsThemAtTheQuote) {
  TwoStepMarketFixture fixture;
  fixture.broker_offset = 10800;
  fixture.bid = 2000.3;
  fixture.ask = 2000.4;
  const double q = fixture.now + 10800;
  Json plan{{"side", "LONG"},
            {"entry", 2000.0},
            {"position_time", q - 1000},
            {"peak_favorable_distance", 0.5},
            {"peak_seen_at", q - 3600 - 100},
            {"first_profit_at", q - 3600 + 50},
            {"progress_broker_offset", 7200}};
  const ProfitProgressUpdate update = _profit_progress(plan, long_position(2000.0, 3.0, q - 1000), two_step_snapshot(fixture), kNow);
  ASSERT_TRUE(update.progress);
  // Reported as changed because the stamps and offset were rewritten, even though the peak itself
  // stayed the same.
  EXPECT_TRUE(update.changed);
  EXPECT_EQ(plan["peak_seen_at"], q - 100);
  EXPECT_EQ(plan["first_profit_at"], q);
  EXPECT_EQ(plan["progress_broker_offset"], 10800.0);
  // The bid is only 0.3 above entry, so the stored peak of 0.5 survives while the earned distance
  // is reported as 0.3.
  EXPECT_EQ(plan["peak_favorable_distance"], 0.5);
  // This stamp is UTC text from the wall clock passed in, unlike the peak and first profit stamps,
  // which are numbers on the broker clock.
  EXPECT_EQ(plan["progress_recorded_at"], utc_iso_text(kNow));
  EXPECT_NEAR(update.progress->earned_distance, 0.3, 1e-9);
  EXPECT_EQ(update.progress->peak_favorable_distance, 0.5);
  EXPECT_EQ(update.progress->quote_time, q);
  EXPECT_EQ(update.progress->peak_seen_at, q - 100);
}

TEST(TwoStepProfitProgress, PeakMovesOnlyByMoreThanHalfAPoint) {
  struct Case {
    double bid;
    bool new_peak;
  };
  // Against a stored peak of 0.5, a gain of 0.004 is treated as noise and one of 0.01 makes a new
  // peak. Without this margin tiny moves would keep resetting peak_seen_at, and the stall timer
  // would start again.
  for (const Case& c : std::vector<Case>{{2000.504, false}, {2000.51, true}}) {
    TwoStepMarketFixture fixture;
    fixture.bid = c.bid;
    fixture.ask = c.bid + 0.1;
    const double q = fixture.now;
    Json plan{{"entry", 2000.0},
              {"position_time", q - 1000},
              {"peak_favorable_distance", 0.5},
              {"peak_seen_at", q - 200},
              {"first_profit_at", q - 500},
              {"progress_broker_offset", 0.0}};
    const ProfitProgressUpdate update = _profit_progress(plan, long_position(2000.0, 5.0, q - 1000), two_step_snapshot(fixture), kNow);
    EXPECT_EQ(update.changed, c.new_peak) << c.bid;
    EXPECT_EQ(plan["peak_seen_at"], c.new_peak ? q : q - 200);
    // With no new peak the plan isn't touched at all, not even its recording time.
    EXPECT_EQ(plan.contains("progress_recorded_at"), c.new_peak);
    EXPECT_NEAR(plan["peak_favorable_distance"].get<double>(), c.new_peak ? 0.51 : 0.5, 1e-9);
  }
}

TEST(TwoStepProfitProgress, FirstProfitAndNothingToMeasure) {
  TwoStepMarketFixture fixture;
  fixture.bid = 2000.2;
  fixture.ask = 2000.3;
  // With no earlier progress in the plan, the first quote above entry sets both the first profit
  // and the peak to the quote time.
  Json plan{{"entry", 2000.0}};
  const ProfitProgressUpdate update = _profit_progress(plan, long_position(2000.0, 2.0, 0.0), two_step_snapshot(fixture), kNow);
  ASSERT_TRUE(update.progress);
  EXPECT_EQ(plan["first_profit_at"], fixture.now);
  EXPECT_EQ(plan["peak_seen_at"], fixture.now);
  EXPECT_EQ(plan["progress_broker_offset"], 0.0);

  // The plan is passed by reference and edited in place, so a side that can't be measured must
  // leave it exactly as it was.
  Json untouched{{"entry", 2000.0}};
  Json flat = long_position(2000.0, 2.0, 0.0);
  flat["side"] = "FLAT";
  const ProfitProgressUpdate none = _profit_progress(untouched, flat, two_step_snapshot(fixture), kNow);
  EXPECT_FALSE(none.progress);
  EXPECT_FALSE(none.changed);
  EXPECT_EQ(untouched, (Json{{"entry", 2000.0}}));
}

// ---- Stalled profit ----------------------------------------------------------------------------

TEST(TwoStepProfitStall, FastWinnersWaitSixtySecondsOthersOneHundredFifty) {
  struct Case {
    double first_profit_after_open;
    double stalled;
    const char* reason;
  };
  // First profit within 90 seconds of opening makes a fast winner, whose stall is judged after 60
  // seconds without a new peak. At 91 seconds the same 60 second stall gives nothing and 150 is
  // needed. The rows use exact limits, so both are inclusive.
  for (const Case& c : std::vector<Case>{{90, 60, "profit_peak_retraced"},
                                         {90, 59, ""},
                                         {91, 60, ""},
                                         {91, 150, "profit_peak_retraced"}}) {
    TwoStepMarketFixture fixture;
    const double q = fixture.now;
    const Json plan{{"side", "LONG"}, {"entry", 2000.0}, {"initial_stop_loss", 1999.0}, {"position_time", q - 600}};
    // The fields are filled by position: earned distance, peak distance, time of the peak, time of
    // first profit, quote time. Keeping 0.4 of a 1.0 peak is a large enough give-back that only
    // the timing varies between rows.
    const TwoStepProfitProgress progress{0.4, 1.0, q - c.stalled, q - 600 + c.first_profit_after_open, q};
    EXPECT_EQ(_profit_stall_reason(progress, Json{{"age_minutes", 10.0}}, two_step_snapshot(fixture), plan), c.reason)
        << c.first_profit_after_open << " " << c.stalled;
  }
}

TEST(TwoStepProfitStall, GiveBackAndMomentum) {
  struct Case {
    double earned;   // of a peak of 1.0
    bool m1_trend;   // short M1 structure trending LONG
    Json age;
    const char* reason;
  };
  // At 0.45 of the peak the retrace reason applies even with M1 still trending LONG. At 0.7 a
  // trend protects the position, and without one it counts as stalled, provided the age is known.
  // Keeping 0.8 is too small a give-back for a reason, and 0.15 gives none either.
  for (const Case& c : std::vector<Case>{{0.45, true, 10.0, "profit_peak_retraced"},
                                         {0.7, true, 10.0, ""},
                                         {0.7, false, 10.0, "profit_stalled_after_peak"},
                                         {0.7, false, nullptr, ""},
                                         {0.8, false, 10.0, ""},
                                         {0.15, false, 10.0, ""}}) {
    TwoStepMarketFixture fixture;
    fixture.m1 = c.m1_trend ? drifting_rows(16, 1999.0, 0.1, 0.05) : alternating_rows(16, 2000.1, 0.1, 0.1);
    const double q = fixture.now;
    const Json plan{{"side", "LONG"}, {"entry", 2000.0}, {"initial_stop_loss", 1999.0}, {"position_time", q - 900}};
    // First profit came 200 seconds after opening, so this is not a fast winner and needs 150
    // seconds of stall. The peak is 200 seconds old, which clears that in each row.
    const TwoStepProfitProgress progress{c.earned, 1.0, q - 200, q - 700, q};
    EXPECT_EQ(_profit_stall_reason(progress, Json{{"age_minutes", c.age}}, two_step_snapshot(fixture), plan), c.reason)
        << c.earned << " " << c.m1_trend;
  }
  // Without measured progress there is no reason to report, and the empty plan and evidence are
  // accepted.
  EXPECT_EQ(_profit_stall_reason(std::nullopt, Json::object(), two_step_snapshot({}), Json::object()), "");
}

}  // namespace
}  // namespace brightloom::two_step::detail
