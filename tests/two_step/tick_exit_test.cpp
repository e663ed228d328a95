/*
 * Checks that an open position is recognised as ready to close when price has burst in its favour
 * and then hovered in profit. A path of bids becomes ticks, HeldLong adds a matching quote,
 * position and plan, and run passes them all to burst_plateau_exit. One passing setup is the
 * reference: most tests change a copy of it before calling run, either to break one condition or
 * to sit right at a limit. The last test mirrors the same prices for a short.
 */
#include "brightloom/two_step/tick_exit.h"

#include <cmath>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "support/bar_fixtures_two_step.h"

namespace brightloom::two_step {
namespace {

using testing::mirrored_ticks;
using testing::TickSeries;
using testing::TwoStepMarketFixture;
using testing::two_step_snapshot;

constexpr std::int64_t kOpen = 1700012000;              // position time, broker clock
// Position time is in seconds and tick stamps are in milliseconds, hence the factor of 1000. The
// extra ten seconds put every path tick after the opening.
constexpr std::int64_t kBase = kOpen * 1000 + 10'000;  // tick stamps count from here

// (ms after kBase, bid): a calm stretch at 2000.40, a 0.6 burst over 3 s and a 1.8 s plateau
// between 2000.99 and 2001.00.
using Path = std::vector<std::pair<std::int64_t, double>>;
Path burst_then_plateau() {
  return {{3000, 2000.40}, {4200, 2000.40}, {5200, 2000.40}, {5800, 2000.40}, {6400, 2000.60}, {7000, 2000.75},
          {7600, 2000.90}, {8200, 2001.00}, {8800, 2000.99}, {9400, 2001.00}, {10000, 2000.99}};
}

std::vector<Tick> ticks_of(const Path& path, double spread = 0.1) {
  std::vector<Tick> ticks;
  for (const auto& [ms, bid] : path) ticks.push_back(Tick{kBase + ms, bid, bid + spread});
  return ticks;
}

// A long from 2000.0 with 1.0 of risk and 2.0 of reward. The constructor takes the live bid from
// the last path entry, so the path must not be empty. Replacing fixture.ticks later does not move
// the quote, so a test that changes the newest price must set bid and ask too. The snapshot is
// built inside run, so changes made before that call take effect.
struct HeldLong {
  TwoStepMarketFixture fixture;
  Json owned{{"side", "LONG"}, {"floating_profit", 9.9}, {"volume", 0.01}};
  Json plan{{"side", "LONG"},
            {"entry", 2000.0},
            {"initial_stop_loss", 1999.0},
            {"initial_take_profit", 2002.0},
            {"position_time", kOpen}};

  explicit HeldLong(const Path& path) {
    fixture.ticks = ticks_of(path);
    fixture.bid = path.back().second;
    fixture.ask = fixture.bid + 0.1;
    fixture.tick_age = 0.5;
    fixture.quote_age = 0.5;
  }
  std::optional<TwoStepBurstExit> run() const { return burst_plateau_exit(two_step_snapshot(fixture), owned, plan); }
};

TEST(TwoStepTickExit, BurstThenFreshPlateauInProfitIsRecognised) {
  const std::optional<TwoStepBurstExit> exit = HeldLong(burst_then_plateau()).run();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->reason, "tick_burst_profit_plateau");
  EXPECT_EQ(exit->tick_time_msc, kBase + 10000);
  // Doubles near 2000 carry errors of about 1e-13, so a plain 2001.00 - 2000.40 would miss this
  // tight comparison. The distances must come back rounded, which also keeps the JSON text short
  // and exact.
  EXPECT_DOUBLE_EQ(exit->burst_distance, 0.6);
  EXPECT_DOUBLE_EQ(exit->plateau_seconds, 1.8);
  EXPECT_DOUBLE_EQ(exit->earned_distance, 0.99);
  EXPECT_DOUBLE_EQ(exit->plateau_width, 0.01);
  EXPECT_EQ(exit->to_json().dump(), R"({"reason":"tick_burst_profit_plateau","tick_time_msc":)" +
                                        std::to_string(kBase + 10000) +
                                        R"(,"burst_distance":0.6,"plateau_seconds":1.8,"earned_distance":0.99,)"
                                        R"("plateau_width":0.01})");
}

TEST(TwoStepTickExit, IgnoresTicksBeforeTheOpeningRepeatedOutOfOrderOrCrossed) {
  const std::vector<Tick> base = ticks_of(burst_then_plateau());
  // Surrounds each good tick with bad ones that would distort the result if accepted: a repeated
  // stamp 0.5 higher would lift the peak to 2001.50 and enlarge the burst.
  auto with_noise = [](const std::vector<Tick>& usable) {
    std::vector<Tick> ticks = {Tick{kOpen * 1000 - 500, 2000.4, 2000.5}, Tick{kOpen * 1000, 2000.4, 2000.5}};
    for (const Tick& tick : usable) {
      ticks.push_back(tick);
      ticks.push_back(Tick{tick.time_msc, tick.bid + 0.5, tick.ask + 0.5});        // repeated stamp
      ticks.push_back(Tick{tick.time_msc - 100, tick.bid - 0.5, tick.ask - 0.5});  // out of order
      ticks.push_back(Tick{tick.time_msc + 1, tick.bid, tick.bid});                // crossed quote
    }
    // Drops the last crossed quote, stamped 10001, so that no entry is later than the good tick at
    // 10000.
    ticks.pop_back();
    return ticks;
  };
  HeldLong noisy(burst_then_plateau());
  noisy.fixture.ticks = with_noise(base);
  const std::optional<TwoStepBurstExit> exit = noisy.run();
  ASSERT_TRUE(exit);
  EXPECT_DOUBLE_EQ(exit->burst_distance, 0.6);

  HeldLong six(burst_then_plateau());
  // Twenty-five ticks go in but just six come from the path, so the noise must not make up for the
  // missing evidence.
  six.fixture.ticks = with_noise(std::vector<Tick>(base.end() - 6, base.end()));
  EXPECT_FALSE(six.run());
}

TEST(TwoStepTickExit, PlateauMustLastOneAndAHalfSeconds) {
  // The hold is counted from the tick at first, although price already reached 2001.00 at 7400.
  // Starting at 8500 gives exactly 1.5 s by 10000 and passes; starting at 8600 gives 1.4 s and is
  // refused.
  for (std::int64_t first : {8500, 8600}) {
    Path path = {{3000, 2000.40}, {4200, 2000.40}, {5000, 2000.40}, {5600, 2000.60}, {6200, 2000.75},
                 {6800, 2000.90}, {7400, 2001.00}, {first, 2000.99}, {9000, 2001.00}, {9500, 2000.99},
                 {10000, 2001.00}};
    const std::optional<TwoStepBurstExit> exit = HeldLong(path).run();
    EXPECT_EQ(exit.has_value(), first == 8500) << first;
    if (exit) {
      EXPECT_DOUBLE_EQ(exit->plateau_seconds, 1.5);
    }
  }
}

TEST(TwoStepTickExit, RefusesWhenAnyConditionFails) {
  struct Case {
    const char* name;
    std::function<void(HeldLong&)> change;
  };
  // Replaces prices by matching the stamp and keeps the timing. A stamp that is not in the path
  // changes nothing, so the values given must match existing entries.
  auto path_with = [](std::vector<std::pair<std::int64_t, double>> replaced) {
    Path path = burst_then_plateau();
    for (auto& [ms, bid] : path) {
      for (const auto& [at, price] : replaced) {
        if (ms == at) bid = price;
      }
    }
    return path;
  };
  // The reference earns 0.99. Moving the target to 2003.0 makes the reward 3.0, and 35 % of that
  // is 1.05; moving the stop to 1996.6 makes the risk 3.4, and 30 % of that is 1.02. Both are just
  // out of reach.
  const std::vector<Case> cases = {
      {"ages add up to 2.1 s", [](HeldLong& s) { s.fixture.tick_age = 1.1; s.fixture.quote_age = 1.0; }},
      {"tick age absent", [](HeldLong& s) { s.fixture.tick_age.reset(); }},
      {"no profit", [](HeldLong& s) { s.owned["floating_profit"] = 0.0; }},
      {"plan of the other side", [](HeldLong& s) { s.plan["side"] = "SHORT"; }},
      {"quote moved off the newest tick", [](HeldLong& s) { s.fixture.bid = 2001.02; s.fixture.ask = 2001.12; }},
      {"1.6 s gap", [](HeldLong& s) {
         Path path = burst_then_plateau();
         // Moves the second tick from 4200 to 4600, 1600 ms after the first. The reference already
         // holds a 1200 ms gap there and passes.
         path[1].first = 4600;
         s.fixture.ticks = ticks_of(path);
       }},
      {"one-price plateau", [&](HeldLong& s) {
         // From 8200 on every bid is now 2001.00, so the plateau has no width. The quote moves
         // along so that it still agrees with the newest tick.
         s.fixture.ticks = ticks_of(path_with({{8800, 2001.00}, {10000, 2001.00}}));
         s.fixture.bid = 2001.00;
         s.fixture.ask = 2001.10;
       }},
      {"down and back up", [&](HeldLong& s) {
         // The net rise from 2000.40 to 2001.00 is still 0.6, but price first drops 0.3 and then
         // climbs 0.9, so half of the 1.2 travelled is wasted.
         s.fixture.ticks = ticks_of(path_with({{5800, 2000.10}, {6400, 2000.40}, {7000, 2000.70}}));
       }},
      {"two rising steps", [&](HeldLong& s) {
         // The same 0.6 arrives in two jumps of 0.30 instead of four smaller rises.
         s.fixture.ticks = ticks_of(path_with({{6400, 2000.40}, {7000, 2000.70}, {7600, 2001.00}}));
       }},
      {"short of 35 % of the reward", [](HeldLong& s) { s.plan["initial_take_profit"] = 2003.0; }},
      {"short of 30 % of the risk", [](HeldLong& s) { s.plan["initial_stop_loss"] = 1996.6; }},
      {"short of twice the friction", [](HeldLong& s) { s.fixture.symbol_rules["commission"] = 0.5; }},
      {"symbol rules not a record", [](HeldLong& s) { s.fixture.symbol_rules = Json::array(); }},
  };
  // Proves the unchanged setup passes, so each refusal below comes from its change. A fresh setup
  // per case keeps changes from carrying over.
  ASSERT_TRUE(HeldLong(burst_then_plateau()).run());
  for (const Case& c : cases) {
    HeldLong setup(burst_then_plateau());
    c.change(setup);
    EXPECT_FALSE(setup.run()) << c.name;
  }
}

TEST(TwoStepTickExit, QuoteExactlyOneTickFromTheNewestTickStillCounts) {
  // The same burst 0.87 lower: the newest tick at 2000.12 and quotes one tick either side of it.
  Path path = burst_then_plateau();
  // Rounding puts the shifted prices back on the 0.01 grid. A difference such as 2000.13 - 2000.12
  // need not be exactly 0.01 in doubles, so the one-tick limit has to tolerate that error.
  for (auto& [ms, bid] : path) bid = std::round((bid - 0.87) * 100.0) / 100.0;
  for (double bid : {2000.11, 2000.13}) {
    HeldLong setup(path);
    // Entry, stop and target drop by the same 0.87, which leaves risk and reward unchanged.
    setup.plan["entry"] = 1999.13;
    setup.plan["initial_stop_loss"] = 1998.13;
    setup.plan["initial_take_profit"] = 2001.13;
    setup.fixture.bid = bid;
    setup.fixture.ask = bid + 0.1;
    EXPECT_TRUE(setup.run()) << bid;
  }
}

TEST(TwoStepTickExit, ShortWhoseAskFellAndHoveredIsRecognised) {
  HeldLong setup(burst_then_plateau());
  setup.fixture.ticks = mirrored_ticks(ticks_of(burst_then_plateau()), 2000.0);
  // Mirroring around 2000 swaps the two sides of the quote: the old ask 2001.09 becomes the bid
  // 1998.91 and the old bid 2000.99 becomes the ask 1999.01. A short closes at the ask, so it
  // earns 2000.0 - 1999.01 = 0.99, as the long did.
  setup.fixture.bid = 4000.0 - 2001.09;
  setup.fixture.ask = 4000.0 - 2000.99;
  // Lower case here against upper case in the plan shows that the sides are matched without regard
  // to case.
  setup.owned["side"] = "short";
  setup.plan = Json{{"side", "SHORT"},
                    {"entry", 2000.0},
                    {"initial_stop_loss", 2001.0},
                    {"initial_take_profit", 1998.0},
                    {"position_time", kOpen}};
  const std::optional<TwoStepBurstExit> exit = setup.run();
  ASSERT_TRUE(exit);
  EXPECT_DOUBLE_EQ(exit->burst_distance, 0.6);
  EXPECT_DOUBLE_EQ(exit->earned_distance, 0.99);
  EXPECT_DOUBLE_EQ(exit->plateau_width, 0.01);
}

}  // namespace
}  // namespace brightloom::two_step
