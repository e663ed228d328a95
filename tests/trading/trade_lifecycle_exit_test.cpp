/*
 * Checks when a filled trade should tighten its stop, close or be left alone as its price path
 * develops. The fixture opens and fills one trade in a journal on a temporary directory, feeds it
 * timed prices and then asks for a signal at a given price and time. Asking with a usable quote
 * also records a sample, so earlier questions become part of the path. The remaining tests call
 * the detector and rounding functions directly with small number tables.
 */
#include "brightloom/trading/trade_lifecycle_exit.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "brightloom/trading/trade_lifecycle.h"
#include "brightloom/trading/trade_lifecycle_internal.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

constexpr double kFill = 1741082400.0;

// A LONG filled at 2000.00 with stop 1990.00 and take-profit 2010.00, driven along a timed path.
class AdaptiveExitTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::FakeClock clock_{kFill};
  // Declared last so that it is destroyed first, while the clock it points to and the directory it
  // writes to still exist.
  std::unique_ptr<TradeLifecycleJournal> journal_;

  // A second call in one test puts a new journal on the same directories, where begin() supersedes
  // the former trade. The new record starts with one sample, its own fill.
  void open(const std::string& profile, std::string side = "LONG", double stop = 1990.0, double take = 2010.0) {
    LifecycleJournalEnvironment env;
    env.clock = &clock_;
    journal_ = std::make_unique<TradeLifecycleJournal>(dir_ / "data", dir_ / "logs", env);
    TradeDecision d;
    d.venue = "mt5";
    d.symbol = "XAUUSDc";
    d.profile = profile;
    d.ai1 = Json::object();
    d.planned_side = side;
    d.entry_type = "MARKET";
    d.decision_price = d.requested_entry = 2000.0;
    d.stop_loss = stop;
    d.take_profit = take;
    journal_->begin(d);
    journal_->filled(side, 2000.0, {.filled_at = kFill});
  }
  // Samples (seconds after the fill, price).
  void path(const std::vector<std::pair<double, double>>& points) {
    for (auto [at, price] : points) journal_->sample(price, kFill + at);
  }
  AdaptiveExitInputs inputs(double price, double at) const {
    AdaptiveExitInputs in;
    // The profile stored with the trade wins: tests that open a scalp still send short here and
    // expect scalp reasons.
    in.profile = "short";
    in.current_price = price;
    in.take_profit = 2010.0;
    in.atr = 1.0;
    in.spread = 0.2;
    in.tick_size = 0.01;
    in.now = kFill + at;
    return in;
  }
  std::optional<Json> check(double price, double at) { return journal_->adaptive_exit_signal(inputs(price, at)); }
};

TEST_F(AdaptiveExitTest, ShortProfileLocksProfitAtEightyFivePercent) {
  open("short");
  // 8.50 of the 10.00 target is 85 %. The lock keeps 0.4 of the target, 4.00, which puts the stop
  // at 2004.00.
  auto signal = check(2008.5, 100);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["action"], "MOVE_STOP");
  EXPECT_EQ((*signal)["reason"], "short_profit_lock_85");
  EXPECT_DOUBLE_EQ((*signal)["new_stop_price"].get<double>(), 2004.0);
  EXPECT_DOUBLE_EQ((*signal)["locked_distance"].get<double>(), 4.0);
  EXPECT_EQ((*signal)["profit_lock_fraction"], 0.4);
  EXPECT_EQ((*signal)["progress_pct"], 85.0);

  // A stop may only tighten: 2004.50 already protects more than the proposed 2004.00, while
  // 2001.00 is raised to it.
  for (auto [stop, moves] : {std::pair{2004.5, false}, std::pair{2001.0, true}}) {
    auto in = inputs(2008.5, 102);
    in.current_stop = stop;
    auto again = journal_->adaptive_exit_signal(in);
    EXPECT_EQ(again.has_value(), moves) << stop;
    if (again) {
      EXPECT_DOUBLE_EQ((*again)["new_stop_price"].get<double>(), 2004.0);
    }
  }
}

TEST_F(AdaptiveExitTest, NothingWhileLosingOrWhenProfitDoesNotBeatTheCost) {
  open("short");
  EXPECT_FALSE(check(1999.0, 100));
  auto in = inputs(2008.5, 110);
  in.net_profit = 1.0;
  in.estimated_exit_cost = 1.0;
  EXPECT_FALSE(journal_->adaptive_exit_signal(in));
  in.net_profit = 1.5;
  EXPECT_TRUE(journal_->adaptive_exit_signal(in));
}

TEST_F(AdaptiveExitTest, ScalpRapidTargetCapture) {
  open("scalp");
  auto signal = check(2009.2, 40);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["reason"], "scalp_rapid_target_capture");
  EXPECT_EQ((*signal)["action"], "MARKET_CLOSE");
  EXPECT_EQ((*signal)["target_progress_velocity_pct_per_second"], 2.3);
  EXPECT_EQ((*signal)["crossed_from_below_70_within_10s"], false);
}

TEST_F(AdaptiveExitTest, ScalpAtTwoHundredSecondsNeedsARecentCrossing) {
  open("scalp");
  // 92 % in 200 s is 0.46 points per second, against 2.3 in the 40 s case, so speed no longer
  // qualifies. Another rule still signals, hence the test on the reason.
  auto slow = check(2009.2, 200);
  ASSERT_TRUE(slow);
  EXPECT_NE((*slow)["reason"], "scalp_rapid_target_capture");

  open("scalp");
  // 2006.00 is 60 %, five seconds before the check at 92 %, so the crossing of 70 % lies within
  // the 10 s limit.
  path({{195, 2006.0}});
  auto crossed = check(2009.2, 200);
  ASSERT_TRUE(crossed);
  EXPECT_EQ((*crossed)["reason"], "scalp_rapid_target_capture");
  EXPECT_EQ((*crossed)["crossed_from_below_70_within_10s"], true);
}

TEST_F(AdaptiveExitTest, UnknownProfileUsesShortRowUnderItsOwnName) {
  open("medium");
  // The peak of 8.00 allows a retrace of 8.00 x 0.28 = 2.24; falling back to 5.00 gives up 3.00
  // and trips the rule.
  path({{30, 2008.0}});
  auto signal = check(2005.0, 60);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["reason"], "medium_profit_retracement");
  EXPECT_EQ((*signal)["profile"], "medium");
  EXPECT_DOUBLE_EQ((*signal)["adaptive_retrace"].get<double>(), 8.0 * 0.28);
}

TEST_F(AdaptiveExitTest, LockWithoutLegalRoomClosesOnlyFromNinetyPercent) {
  // At 2009.00 the lock at 2004.00 is 5.00 away, short of the required 6.00, so the position
  // closes instead. At 2008.00, 80 % of the way, the trade runs on.
  for (auto [price, closes] : {std::pair{2008.0, false}, std::pair{2009.0, true}}) {
    open("short");
    auto in = inputs(price, 100);
    in.minimum_stop_distance = 6.0;
    auto signal = journal_->adaptive_exit_signal(in);
    EXPECT_EQ(signal.has_value(), closes) << price;
    if (signal) {
      EXPECT_EQ((*signal)["reason"], "short_profit_lock_no_legal_room");
      EXPECT_DOUBLE_EQ((*signal)["proposed_stop_price"].get<double>(), 2004.0);
      EXPECT_EQ((*signal)["minimum_stop_room"], 6.0);
    }
  }
}

TEST_F(AdaptiveExitTest, LockExactlyTheMinimumDistanceAwayIsLegal) {
  // 2009.01 - 2004.00 is 5.009999999999991 in binary; the broker needs 5.01 and gets exactly that.
  open("short");
  // Progress is 90.1 % here, so a shortage of room seen only through binary noise would close the
  // position instead of moving the stop.
  auto in = inputs(2009.01, 100);
  in.minimum_stop_distance = 5.01;
  auto signal = journal_->adaptive_exit_signal(in);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["action"], "MOVE_STOP");
  EXPECT_DOUBLE_EQ((*signal)["new_stop_price"].get<double>(), 2004.0);
}

TEST_F(AdaptiveExitTest, StopOneTickBelowTheLockIsNoImprovement) {
  // Target 9.70 at 92.8 %: lock 3.88, proposed 2003.88; 2003.87 + 0.01 is 2003.8799999999999.
  open("short", "LONG", 1990.0, 2009.7);
  auto in = inputs(2009.0, 100);
  in.take_profit = 2009.7;
  in.minimum_stop_distance = 5.5;  // no legal room, which would close
  in.current_stop = 2003.87;
  EXPECT_FALSE(journal_->adaptive_exit_signal(in));
  // Two ticks below 2003.88 is a real improvement. The room of 5.12 is under 5.50, so it comes out
  // as a close.
  in.current_stop = 2003.86;
  auto signal = journal_->adaptive_exit_signal(in);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["reason"], "short_profit_lock_no_legal_room");
  EXPECT_DOUBLE_EQ((*signal)["proposed_stop_price"].get<double>(), 2003.88);
}

TEST_F(AdaptiveExitTest, RiskActivatedLockIsCappedBelowTheTargetRule) {
  open("short", "LONG", 1990.0, 2040.0);
  auto in = inputs(2011.0, 100);  // 27.5 % of a 40.00 target, but 1.1 R of a 10.00 risk
  in.take_profit = 2040.0;
  auto signal = journal_->adaptive_exit_signal(in);
  ASSERT_TRUE(signal);
  // The percentage in the reason drops its fraction, so 27.5 reads as 27.
  EXPECT_EQ((*signal)["reason"], "short_profit_lock_27");
  EXPECT_DOUBLE_EQ((*signal)["locked_distance"].get<double>(), 1.5);  // 10.00 x 0.15, not 40.00 x 0.075
  EXPECT_DOUBLE_EQ((*signal)["new_stop_price"].get<double>(), 2001.5);
  EXPECT_EQ((*signal)["current_r"], 1.1);
}

TEST_F(AdaptiveExitTest, StagnationNearTheTargetCloses) {
  open("short");
  // 25 s of samples barely moving at 92 % progress: window 20 s (90 % row) is covered.
  for (int t = 70; t <= 98; t += 2) path({{t, 2009.2 + (t % 4 == 0 ? 0.02 : 0.0)}});
  // The window reaches back from 100 s to 80 s and the samples begin at 70 s, so it is filled from
  // end to end. The swing of 0.02 is 0.2 % of the target.
  auto signal = check(2009.2, 100);
  ASSERT_TRUE(signal);
  EXPECT_EQ((*signal)["reason"], "short_target_progress_stagnation");
  EXPECT_EQ((*signal)["window_seconds"], 20.0);
}

TEST_F(AdaptiveExitTest, UnfilledOrUnusableRecordsGiveNothing) {
  open("short");
  TradeDecision d;
  d.planned_side = "LONG";
  d.take_profit = 2010.0;
  journal_->begin(d);  // replaces the filled trade with an unfilled one
  EXPECT_FALSE(check(2009.0, 100));
  // Without a fill there is no entry to measure from, so the price is not even sampled.
  EXPECT_EQ(journal_->active()->at("samples").size(), 0u);

  open("short");
  auto in = inputs(2008.5, 100);
  in.take_profit = 2000.0;  // zero target distance: sampled, no signal
  EXPECT_FALSE(journal_->adaptive_exit_signal(in));
  EXPECT_EQ(journal_->active()->at("samples").size(), 2u);
}

TEST_F(AdaptiveExitTest, NoQuoteGivesNoSignal) {
  // A short "closing" at price 0 would look like a run far past its target.
  for (const std::string profile : {"scalp", "short"}) {
    open(profile, "SHORT", 2010.0, 1990.0);
    for (double price : {0.0, std::nan("")}) {
      auto in = inputs(price, 30);
      in.take_profit = 1990.0;
      EXPECT_FALSE(journal_->adaptive_exit_signal(in)) << profile << " " << price;
    }
    // Only the fill's own sample remains. A stored 0 would count as 2000.00 in favor of the short
    // and distort the excursion from then on.
    EXPECT_EQ(journal_->active()->at("samples").size(), 1u);
    EXPECT_EQ(journal_->active()->at("maximum_favorable_excursion"), 0.0);
  }
}

TEST(ExitDetectors, ScalpNoiseTable) {
  struct Case {
    std::vector<double> ranges;
    double atr;
    double expected;
  };
  // tick 0.01, spread 0.2, target 10: floor 0.2, cap max(0.2, ATR x 0.45).
  for (const Case& c : {Case{{}, 1.0, 0.25},
                        Case{{1.0, 0.6, 0.8, 0.5, 0.7, 0.9}, 2.0, 0.35},
                        Case{{0.5, 0.9, 0.7, 0.6}, 2.0, 0.3},
                        Case{{0.8}, 2.0, 0.4},
                        Case{{3.0, -1.0, std::nan("")}, 1.0, 0.45},
                        Case{{0.1}, 1.0, 0.2}}) {
    EXPECT_DOUBLE_EQ(detail::_scalp_noise(c.ranges, c.atr, 0.2, 0.01, 10.0), c.expected);
  }
}

TEST(ExitDetectors, FailedSecondPushTakesTheLastMatch) {
  // Push to 8, pull back, push again to 7.9 and reject to 6.5.
  std::vector<double> f{0, 4, 8, 7, 6, 6.5, 7.9, 7, 6.5};
  // Both 6.0 and 6.5 lie between the pushes at index 2 and index 6. The later one is reported, so
  // the pullback is 8.0 - 6.5 and not 8.0 - 6.0.
  auto push = detail::_failed_scalp_continuation(f, 0.5, 0.2, 0.01, 10.0);
  ASSERT_TRUE(push);
  EXPECT_DOUBLE_EQ(push->first_push, 8.0);
  EXPECT_DOUBLE_EQ(push->second_push, 7.9);
  EXPECT_DOUBLE_EQ(push->pullback, 1.5);  // the later pullback (to 6.5) of the same push
  EXPECT_DOUBLE_EQ(push->rejection_after_second_push, 7.9 - 6.5);
  // A second push that makes a new high is a continuation.
  f[6] = 9.0;
  EXPECT_FALSE(detail::_failed_scalp_continuation(f, 0.5, 0.2, 0.01, 10.0));
}

TEST(ExitDetectors, ProfitPeakDecay) {
  // At 10 s per sample the peak of 8 falls at 30 s and the path ends at 4.5 at 100 s, which gives
  // a giveback of 3.5 and 70 s since the peak.
  std::vector<double> f{1, 3, 6, 8, 6, 5, 6.5, 6.6, 6.0, 5.0, 4.5};
  std::vector<double> times;
  for (std::size_t x = 0; x < f.size(); ++x) times.push_back(10.0 * static_cast<double>(x));
  auto decay = detail::_profit_peak_decay(f, times, 0.3, 5.0, 45.0, 0.28);
  ASSERT_TRUE(decay);
  EXPECT_DOUBLE_EQ(decay->peak_favorable, 8.0);
  EXPECT_DOUBLE_EQ(decay->pullback_trough, 5.0);
  EXPECT_DOUBLE_EQ(decay->recovery_peak, 6.6);
  EXPECT_DOUBLE_EQ(decay->giveback, 3.5);
  EXPECT_DOUBLE_EQ(decay->seconds_since_peak, 70.0);
  EXPECT_FALSE(detail::_profit_peak_decay(f, times, 0.3, 9.0, 45.0, 0.28));   // peak below the minimum
  EXPECT_FALSE(detail::_profit_peak_decay(f, times, 0.3, 5.0, 80.0, 0.28));   // too soon after the peak
}

TEST(ExitDetectors, SnapToTick) {
  // The flag true rounds down to the tick and false rounds up. The subtraction may land a hair off
  // 1999.65 in binary, and that must not cost a whole tick. A tick of 0 means no grid.
  EXPECT_DOUBLE_EQ(detail::snap_to_tick(2000.0 - 0.35, 0.01, true), 1999.65);
  EXPECT_DOUBLE_EQ(detail::snap_to_tick(2004.006, 0.01, true), 2004.0);
  EXPECT_DOUBLE_EQ(detail::snap_to_tick(2004.001, 0.01, false), 2004.01);
  EXPECT_DOUBLE_EQ(detail::snap_to_tick(2004.001, 0.0, false), 2004.001);
}

}  // namespace
}  // namespace brightloom
