/*
 * Checks how the hybrid engine times its analyses, turns settings into bounded controls, decides
 * that a price alert is reached, and keeps a strategy route from flipping too soon. In the
 * schedule tests _schedule_next writes next_analysis_at, _apply_ai_wait may overwrite it, and
 * is_analysis_due compares it with the time it is given. The route tests depend on call order,
 * because the stabiliser judges a new route against the one it last returned. Times go into the
 * schedule and route calls as plain seconds, so those tests run without waiting on a clock.
 */
#include "brightloom/hybrid/hybrid_cadence.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bridge_service.h"

namespace brightloom {
namespace {

using detail::_ai_wait_minutes;
using detail::_apply_ai_wait;
using detail::_controls;
using detail::_normalize_price_alert;
using detail::_price_alert_from_ai2;
using detail::_price_alert_reached;
using detail::_regime_hold_seconds;
using detail::_schedule_delay;
using detail::_schedule_next;

// The half second is exact in a double, so adding a whole delay keeps it, and a schedule that
// rounded the start to whole seconds would fail the comparisons.
constexpr double kStart = 1700000000.5;

// Lays the changes over a default Config, so a key a test leaves out keeps its default and each
// row needs to name only the settings it is about.
Config settings(const Json& changes = Json::object()) {
  Config config;
  config.set_many(changes);
  return config;
}

// ---- Scheduling ----------------------------------------------------------------------------------

TEST(HybridSchedule, DelayByFrequencyRegimeTransitionWaitAndProviderMode) {
  // One row of the table: settings laid over the defaults, the regime to schedule for, and the
  // delay expected in seconds.
  struct Case {
    Json changes;
    std::string regime;
    std::int64_t delay;
  };
  // The transition wait is in minutes and ends up between 60 and 86400 seconds: 0.5 gives 30,
  // raised to 60, and 2000 gives 120000, cut to 86400. Fractions of a second are dropped, so 2.51
  // minutes is 150.6 and becomes 150. Zero and unreadable text differ: 0 yields 300, while "soon"
  // leaves the frequency's own 180. An unknown frequency such as "weekly" gets the same 300 as
  // medium, and the qorv mode gives 60 in both rows that use it, whatever the frequency or regime.
  const std::vector<Case> cases = {
      {{{"hybrid_trade_frequency", "medium"}}, "RANGE", 300},
      {{{"hybrid_trade_frequency", "medium"}}, "EXTREME_RISK", 180},
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", 5}}, "TRANSITION", 300},
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", 0.5}}, "TRANSITION", 60},
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", 2000}}, "TRANSITION", 86400},
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", 0}}, "transition", 300},
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", 2.51}}, "TRANSITION", 150},
      // An unreadable wait keeps the policy's transition interval.
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", "soon"}}, "TRANSITION", 180},
      // The transition wait is for TRANSITION only.
      {{{"hybrid_trade_frequency", "medium"}, {"hybrid_transition_wait_minutes", 30}}, "EXTREME_RISK", 180},
      {{{"hybrid_trade_frequency", "high"}}, "TREND", 120},
      {{{"hybrid_trade_frequency", "low"}}, "", 900},
      {{{"hybrid_trade_frequency", "weekly"}}, "RANGE", 300},
      {{{"hybrid_trade_frequency", "low"}, {"ai_provider_mode", "qorv"}}, "RANGE", 60},
      {{{"hybrid_trade_frequency", "medium"}, {"ai_provider_mode", " QORV"}}, "TRANSITION", 60},
      {{{"hybrid_trade_frequency", "medium"}, {"ai_provider_mode", "hybrid"}}, "RANGE", 300},
  };
  for (const Case& c : cases) {
    const Config config = settings(c.changes);
    EXPECT_EQ(_schedule_delay(config, c.regime), c.delay) << c.changes << " " << c.regime;
    HybridEngineState state;
    // _schedule_next must return the same time it stores, since callers such as the wait test
    // below use the returned value in place of the field.
    EXPECT_DOUBLE_EQ(_schedule_next(state, config, c.regime, kStart), kStart + c.delay);
    EXPECT_DOUBLE_EQ(state.next_analysis_at, kStart + c.delay);
  }
}

// An analysis is due when the engine is enabled and the time given is not before next_analysis_at.
// The boundary itself counts: with the next time 60 s ahead, 59.9 is too early and 60.0 is due.
TEST(HybridSchedule, DueOnlyWhileEnabledAndAtOrAfterTheNextTime) {
  HybridEngineState state;
  EXPECT_FALSE(is_analysis_due(state, kStart));  // disabled, even at next 0
  state.enabled = true;
  EXPECT_TRUE(is_analysis_due(state, kStart));   // 0 is always due
  state.next_analysis_at = kStart + 60.0;
  EXPECT_FALSE(is_analysis_due(state, kStart + 59.9));
  EXPECT_TRUE(is_analysis_due(state, kStart + 60.0));
  EXPECT_TRUE(is_analysis_due(state, kStart + 600.0));
}

TEST(HybridSchedule, AiWaitMinutesTakeTheFirstPositiveReadingWithinADay) {
  // The keys are tried in the order wait_minutes, review_minutes, next_review_minutes, and a zero,
  // negative or unreadable value passes on to the next one. The reading taken is then held between
  // 1 and 1440 minutes, so 0.2 becomes 1 and 5000 becomes 1440. Numeric text counts, as "12"
  // shows. An answer that is not an object gives no wait, even if an element inside it has one.
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {{{"wait_minutes", 0}, {"review_minutes", 3}}, 3.0},
      {{{"wait_minutes", 5000}}, 1440.0},
      {{{"wait_minutes", 0.2}}, 1.0},
      {{{"wait_minutes", -4}, {"review_minutes", "x"}, {"next_review_minutes", "12"}}, 12.0},
      {{{"wait_minutes", 10}, {"review_minutes", 3}}, 10.0},
      {{{"execution", "WAIT"}}, std::nullopt},
      {Json::array({{{"wait_minutes", 3}}}), std::nullopt},
  };
  for (const auto& [answer, minutes] : cases) EXPECT_EQ(_ai_wait_minutes(answer), minutes) << answer;
}

TEST(HybridSchedule, AiWaitReplacesTheScheduleOutsideContinuousAndDecisionServiceModes) {
  const Json wait = {{"execution", "WAIT"}, {"wait_minutes", 30}};
  HybridEngineState state;
  const Config medium = settings({{"hybrid_trade_frequency", "medium"}});
  // Sets the ordinary 300 s schedule first, so the next check proves that the 30 minute wait (1800
  // s) replaces an existing time and is not merely written into an empty field.
  _schedule_next(state, medium, "RANGE", kStart);
  EXPECT_TRUE(_apply_ai_wait(state, medium, wait, kStart));
  EXPECT_DOUBLE_EQ(state.next_analysis_at, kStart + 1800.0);

  // Three minutes from review_minutes behind a zero wait_minutes.
  EXPECT_TRUE(
      _apply_ai_wait(state, medium, {{"execution", "WAIT"}, {"wait_minutes", 0}, {"review_minutes", 3}}, kStart));
  EXPECT_DOUBLE_EQ(state.next_analysis_at, kStart + 180.0);

  for (const Json& changes : {Json{{"hybrid_trade_frequency", "continuous"}},
                              Json{{"hybrid_trade_frequency", "medium"}, {"ai_provider_mode", "qorv"}}}) {
    const Config config = settings(changes);
    HybridEngineState kept;
    // Keeping the returned time lets the check below say "unchanged" without depending on the
    // interval of either mode.
    const double scheduled = _schedule_next(kept, config, "RANGE", kStart);
    EXPECT_FALSE(_apply_ai_wait(kept, config, wait, kStart)) << changes;
    EXPECT_DOUBLE_EQ(kept.next_analysis_at, scheduled);
  }

  // No wait given, or an answer that trades: the schedule stands.
  for (const Json& answer : {Json{{"execution", "WAIT"}}, Json{{"execution", "TRADER"}, {"wait_minutes", 30}}}) {
    HybridEngineState untouched;
    // 42.0 is far from anything reachable from kStart, so any write to the field by a refused wait
    // would show.
    untouched.next_analysis_at = 42.0;
    EXPECT_FALSE(_apply_ai_wait(untouched, medium, answer, kStart)) << answer;
    EXPECT_DOUBLE_EQ(untouched.next_analysis_at, 42.0);
  }
}

// ---- Controls and regime hold --------------------------------------------------------------------

TEST(HybridControls, DefaultsInFieldOrder) {
  const HybridControls controls = _controls(Config());
  EXPECT_EQ(controls, HybridControls());
  const Json record = controls.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"frequency", "base_volume", "max_pending_per_side",
                                            "minimum_pending_levels_per_side", "frequency_quality_floor",
                                            "allow_two_way_martingale", "single_side_profit_target"}));
  EXPECT_EQ(record["frequency_quality_floor"], 0.62);
}

TEST(HybridControls, BoundsEverySetting) {
  // Zero means "not set" here and gives the default 5, not the lower bound of 1. The minimum
  // number of levels follows from the bounded maximum as half of it, rounded up: 5 gives 3, and
  // 250 is first cut to 100 and then gives 50.
  EXPECT_EQ(_controls(settings({{"hybrid_max_pending_per_side", 0}})).max_pending_per_side, 5);
  EXPECT_EQ(_controls(settings({{"hybrid_max_pending_per_side", 0}})).minimum_pending_levels_per_side, 3);
  EXPECT_EQ(_controls(settings({{"hybrid_max_pending_per_side", 250}})).max_pending_per_side, 100);
  EXPECT_EQ(_controls(settings({{"hybrid_max_pending_per_side", 250}})).minimum_pending_levels_per_side, 50);

  struct Levels {
    Json changes;
    std::int64_t max;
    std::int64_t minimum;
  };
  // Text is read as a number and cut to a whole one, so "7.9" becomes 7 and its half, 3.5, rounds
  // up to 4. A negative count is a readable value and is raised to 1, whereas unreadable text
  // returns to the default 5. A null setting falls through to martingale_ai_max_pending_per_side
  // before the default is used.
  for (const Levels& c : std::vector<Levels>{
           {{{"hybrid_max_pending_per_side", "7.9"}}, 7, 4},
           {{{"hybrid_max_pending_per_side", -3}}, 1, 1},
           {{{"hybrid_max_pending_per_side", "many"}}, 5, 3},
           {{{"hybrid_max_pending_per_side", nullptr}, {"martingale_ai_max_pending_per_side", 8}}, 8, 4},
       }) {
    const HybridControls controls = _controls(settings(c.changes));
    EXPECT_EQ(controls.max_pending_per_side, c.max) << c.changes;
    EXPECT_EQ(controls.minimum_pending_levels_per_side, c.minimum) << c.changes;
  }

  // A target that is zero, negative or unreadable becomes the default 5.0. Positive values are
  // kept within 0.01 and 1000000, so 0.001 is raised to 0.01 and 5e7 is cut.
  for (const auto& [value, target] : std::vector<std::pair<Json, double>>{
           {-2, 5.0}, {0, 5.0}, {"x", 5.0}, {0.001, 0.01}, {5e7, 1000000.0}, {12.5, 12.5}}) {
    EXPECT_DOUBLE_EQ(
        _controls(settings({{"hybrid_martingale_single_side_profit_target", value}})).single_side_profit_target, target)
        << value;
  }
  // The volume treats negatives differently from the profit target above: -1 is clamped to the
  // smallest volume, 0.000001, and does not return to the default. Zero, null and unreadable text
  // do give the default 0.01, and 5000 is cut to 1000.
  for (const auto& [value, volume] : std::vector<std::pair<Json, double>>{
           {0, 0.01}, {"lots", 0.01}, {nullptr, 0.01}, {5000, 1000.0}, {-1, 0.000001}, {"0.2", 0.2}}) {
    EXPECT_DOUBLE_EQ(_controls(settings({{"hybrid_base_volume", value}})).base_volume, volume) << value;
  }

  // The frequency is trimmed and lowercased before use. The quality floor follows from it, so "
  // HIGH" must lower the floor from the default 0.62 to 0.48.
  const HybridControls high = _controls(settings({{"hybrid_trade_frequency", " HIGH"},
                                                   {"hybrid_allow_two_way_martingale", false}}));
  EXPECT_EQ(high.frequency, "high");
  EXPECT_DOUBLE_EQ(high.frequency_quality_floor, 0.48);
  EXPECT_FALSE(high.allow_two_way_martingale);
}

TEST(HybridControls, RegimeHoldInSeconds) {
  // Zero, null and unreadable text all read as the default 15 minutes, or 900 s. A negative value
  // is clamped to no hold at all, so -5 and 0 give different results. The top is one day: 2000
  // minutes would be 120000 s and is cut to 86400.
  for (const auto& [value, seconds] : std::vector<std::pair<Json, double>>{
           {15, 900.0}, {0, 900.0}, {nullptr, 900.0}, {"never", 900.0}, {0.5, 30.0}, {2000, 86400.0}, {-5, 0.0}}) {
    EXPECT_DOUBLE_EQ(_regime_hold_seconds(settings({{"hybrid_regime_min_hold_minutes", value}})), seconds) << value;
  }
}

// ---- Price alerts --------------------------------------------------------------------------------

TEST(HybridPriceAlert, NormalisesAiAlertValues) {
  const Json below = {{"price", 95.5}, {"direction", "BELOW"}};
  // The price is the first usable value of price, level and value, and the direction comes from
  // direction or else when; zeros and empty strings are passed over. A bare number or numeric text
  // is accepted as a price with direction EITHER. Directions are trimmed, uppercased and cut to 12
  // characters, which is why "above_the_range_high" ends as "ABOVE_THE_RA". Without a positive
  // price the result is null, even when a direction is given.
  const std::vector<std::pair<Json, Json>> cases = {
      {{{"level", 95.5}, {"when", "below"}}, below},
      {{{"price", 0}, {"level", ""}, {"value", "95.5"}, {"direction", ""}, {"when", " below "}}, below},
      {96, {{"price", 96.0}, {"direction", "EITHER"}}},
      {"96.25", {{"price", 96.25}, {"direction", "EITHER"}}},
      {{{"price", 101}}, {{"price", 101.0}, {"direction", "EITHER"}}},
      {{{"price", 101}, {"direction", "above_the_range_high"}}, {{"price", 101.0}, {"direction", "ABOVE_THE_RA"}}},
      {0, nullptr},
      {"abc", nullptr},
      {-3, nullptr},
      {nullptr, nullptr},
      {{{"price", "letters"}}, nullptr},
      {{{"direction", "UP"}}, nullptr},
  };
  for (const auto& [value, alert] : cases) EXPECT_EQ(_normalize_price_alert(value), alert) << value;

  // review_at_price is a fallback that makes an EITHER alert. When a price_alert is present as
  // well, that one wins, so the 96 in the second check is ignored.
  EXPECT_EQ(_price_alert_from_ai2({{"review_at_price", 96}}), Json({{"price", 96.0}, {"direction", "EITHER"}}));
  EXPECT_EQ(_price_alert_from_ai2({{"price_alert", {{"level", 95.5}, {"when", "below"}}}, {"review_at_price", 96}}),
            below);
  EXPECT_EQ(_price_alert_from_ai2({{"execution", "WAIT"}}), nullptr);
}

// Builds an online account with the given symbol quote, where 0.0 stands for a missing side. The
// optional martingale_ai block can carry a second bid and ask, used where the symbol's own side is
// missing.
AccountState quote(double bid, double ask, Json martingale_ai = Json::object()) {
  AccountState account;
  account.online = true;
  account.current_symbol_bid = bid;
  account.current_symbol_ask = ask;
  account.martingale_ai = std::move(martingale_ai);
  return account;
}

TEST(HybridPriceAlert, ReachedByDirectionOnTheMidPrice) {
  const Json either = {{"price", 100.0}, {"direction", "EITHER"}};
  const Json below = {{"price", 95.0}, {"direction", "BELOW"}};
  const Json above = {{"price", 95.0}, {"direction", "ABOVE"}};
  struct Case {
    Json alert;
    AccountState account;
    bool reached;
  };
  // An EITHER alert is reached within 0.02 % of its price: for 100 the band is 99.98 to 100.02,
  // and for 2650 it is 2649.47 to 2650.53, both edges included. The band must allow for rounding
  // in the last bits, or prices on its edge would be missed. A side at zero is left out of the
  // mid: bid 0 with ask 95.3 gives 95.3, where averaging in the zero would give 47.65 and miss the
  // line at 95. SHORT is reached from below the line in the same way as BELOW.
  const std::vector<Case> cases = {
      {either, quote(100.0, 100.03), true},    // mid 100.015: within 0.02 %
      {either, quote(100.02, 0.0), true},      // 100.02, at the edge
      {either, quote(99.98, 99.99), true},     // mid 99.985
      {either, quote(100.02, 100.04), false},  // mid 100.03
      {either, quote(99.96, 99.97), false},    // mid 99.965
      // Mids exactly on a line or band edge in decimal that binary arithmetic puts an ulp outside.
      {either, quote(100.01, 100.03), true},
      {either, quote(99.97, 99.99), true},
      {{{"price", 90.21}, {"direction", "BELOW"}}, quote(90.20, 90.22), true},
      {{{"price", 90.14}, {"direction", "ABOVE"}}, quote(90.07, 90.21), true},
      {{{"price", 2650.0}, {"direction", "EITHER"}}, quote(2650.53, 2650.53), true},
      {{{"price", 2650.0}, {"direction", "EITHER"}}, quote(2649.47, 2649.47), true},
      {{{"price", 2650.0}, {"direction", "EITHER"}}, quote(2650.54, 2650.54), false},  // a tick past the band
      {below, quote(94.9, 95.1), true},        // mid 95.0, at the line
      {below, quote(95.0, 95.2), false},
      {{{"price", 95.0}, {"direction", "SHORT"}}, quote(94.0, 94.2), true},
      {above, quote(95.0, 95.2), true},
      {{{"price", 95.0}, {"direction", "UP"}}, quote(94.0, 94.2), false},
      {above, quote(0.0, 95.3), true},  // one side quoted
      // The symbol's quote missing: the martingale block's quote stands in, side by side.
      {below, quote(0.0, 0.0, {{"bid", 94.8}, {"ask", 94.9}}), true},
      {below, quote(96.0, 0.0, {{"bid", 90.0}, {"ask", 97.0}}), false},  // mid of 96.0 and 97.0
      // No quote at all, or no usable alert.
      {below, quote(0.0, 0.0), false},
      {below, quote(-1.0, 0.0, {{"bid", "n/a"}}), false},
      {nullptr, quote(95.0, 95.0), false},
      {{{"price", 0}, {"direction", "BELOW"}}, quote(95.0, 95.0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_price_alert_reached(c.alert, c.account), c.reached)
        << c.alert << " bid " << c.account.current_symbol_bid << " ask " << c.account.current_symbol_ask;
  }
}

TEST(HybridPriceAlert, ReadsAFreshBridgeSnapshot) {
  const Json below = _normalize_price_alert({{"level", 95}, {"when", "below"}});
  // The cast names the bridge overload. With no bridge there is no quote to compare, so the alert
  // counts as not reached.
  EXPECT_FALSE(_price_alert_reached(below, static_cast<Mt5Bridge*>(nullptr)));

  testing::FakeMt5 quoted(testing::AccountBuilder().quote(94.8, 94.9));
  // The mid of 94.8 and 94.9 is 94.85, under the line at 95, so the BELOW alert is reached through
  // the snapshot just as it is through an AccountState.
  EXPECT_TRUE(_price_alert_reached(below, quoted.bridge.get()));

  testing::FakeMt5 unquoted(testing::AccountBuilder().quote(0.0, 0.0));
  EXPECT_FALSE(_price_alert_reached(below, unquoted.bridge.get()));
  EXPECT_EQ(below, Json({{"price", 95.0}, {"direction", "BELOW"}}));  // the alert stays as it was
}

// ---- Route stabiliser ----------------------------------------------------------------------------

Json route(std::string state, Json extra = Json::object()) {
  Json out = {{"background_regime", "RANGE"},
              {"martingale_suppressed", false},
              {"martingale_probe_only", false},
              {"range_reentry_confirmed", false},
              {"continuation_risk", 20.0},
              {"allowed_strategies", {"MARTINGALE", "TRADER_PULLBACK"}},
              {"max_levels_by_side", {{"LONG", 5}, {"SHORT", 5}}},
              {"state", std::move(state)},
              {"minimum_hold_seconds", 300},
              {"entry_conditions", {"条件"}},
              {"reasons", {"r1", "r2", "r3", "r4"}}};
  for (const auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

constexpr double kSince = 1700000000.0;

TEST(HybridRouteStabiliser, FirstRouteIsRememberedAsGiven) {
  HybridRouteStabiliser stabiliser;
  EXPECT_FALSE(stabiliser.has_route());
  const Json first = route("MARTINGALE_ACTIVE");
  Json given = stabiliser.stabilize(first, kSince, kSince + 5);
  // Full equality also shows that no state_held key is added to a first route; the tests below see
  // that key once a state change is judged.
  EXPECT_EQ(given, first);
  given["state"] = "EXIT_REVIEW";  // the memory is a copy
  EXPECT_EQ(stabiliser.last_route(), first);

  // The same state again passes unchanged.
  const Json again = route("MARTINGALE_ACTIVE", {{"continuation_risk", 40.0}});
  EXPECT_EQ(stabiliser.stabilize(again, kSince, kSince + 10), again);
  EXPECT_EQ(stabiliser.last_route(), again);
}

TEST(HybridRouteStabiliser, HoldsAStateChangeInsideTheMinimumHold) {
  HybridRouteStabiliser stabiliser;
  stabiliser.stabilize(route("MARTINGALE_ACTIVE"), kSince, kSince);
  const Json next = route("BREAKOUT_WATCH", {{"allowed_strategies", {"TRADER_BREAKOUT"}}, {"minimum_hold_seconds", 180}});
  // The remembered route asks for 300 s and 120 s have passed, so 180 s remain. That this equals
  // the new route's own minimum_hold_seconds is a coincidence of the numbers: the hold that counts
  // is the previous route's. The change is refused by putting the old state back, while the text
  // about the remaining time replaces the entry conditions and the reasons.
  const Json held = stabiliser.stabilize(next, kSince, kSince + 120);
  EXPECT_EQ(held["state"], "MARTINGALE_ACTIVE");
  EXPECT_EQ(held["state_held"], true);
  EXPECT_EQ(held["entry_conditions"], Json({"策略状态保持期剩余180秒，保留受控候选并禁止重复提交"}));
  EXPECT_EQ(held["reasons"], Json({"策略状态保持期剩余180秒，保留受控候选并禁止重复提交",
                                   "切换前执行层仍会复核旧挂单、风险和订单归属"}));
  // Only the state is held.
  EXPECT_EQ(held["allowed_strategies"], Json({"TRADER_BREAKOUT"}));
  EXPECT_EQ(held["minimum_hold_seconds"], 180);
  EXPECT_EQ(stabiliser.last_route(), held);

  // The held route carries the new hold (180) into the next comparison: 190 s in, the change passes.
  const Json passed = stabiliser.stabilize(next, kSince, kSince + 190);
  EXPECT_EQ(passed["state"], "BREAKOUT_WATCH");
  EXPECT_EQ(passed["state_held"], false);
  EXPECT_EQ(passed["reasons"], next["reasons"]);
}

TEST(HybridRouteStabiliser, ChangesThatPassAtOnce) {
  struct Case {
    const char* name;
    Json next;
    double elapsed;
    bool same_cycle;
  };
  // Apart from the last row, each change comes 120 s into a 300 s hold and would be held without
  // its exception. Continuation risk lets a change through from 85 on, with 85 itself included.
  // The last row sits exactly on the 300 s boundary, where the hold is already over.
  const std::vector<Case> cases = {
      {"continuation risk 90", route("BREAKOUT_WATCH", {{"continuation_risk", 90}}), 120, false},
      {"continuation risk 85", route("BREAKOUT_WATCH", {{"continuation_risk", 85}}), 120, false},
      {"extreme risk", route("BREAKOUT_WATCH", {{"background_regime", "EXTREME_RISK"}}), 120, false},
      {"to WAIT_DATA", route("WAIT_DATA"), 120, false},
      {"no state reads as WAIT_DATA", route("", {{"state", nullptr}}), 120, false},
      {"same cycle", route("BREAKOUT_WATCH"), 120, true},
      {"hold over", route("BREAKOUT_WATCH"), 300, false},
  };
  for (const Case& c : cases) {
    // Each row needs its own stabiliser, because a route that passes is remembered and would
    // become the previous state for the next row.
    HybridRouteStabiliser stabiliser;
    stabiliser.stabilize(route("MARTINGALE_ACTIVE"), kSince, kSince);
    const Json out = stabiliser.stabilize(c.next, kSince, kSince + c.elapsed, c.same_cycle);
    EXPECT_EQ(out["state"], c.next["state"]) << c.name;
    EXPECT_EQ(out["state_held"], false) << c.name;
    EXPECT_EQ(out["reasons"], c.next["reasons"]) << c.name;
  }
}

TEST(HybridRouteStabiliser, UnreadableHoldOrTimesHoldForTheDefault) {
  struct Case {
    Json previous_hold;
    double since;
    double start;
    std::string left;
  };
  // Times that do not make sense count as no time elapsed, so doubt lengthens the hold and never
  // shortens it. A start 50 s before the since must leave 300, not 350. The remaining time is cut
  // to whole seconds for the message, so 299.6 shows as 299.
  const std::vector<Case> cases = {
      {"soon", kSince, kSince + 250, "300"},           // unreadable hold: elapsed 0, hold 300
      {0, kSince, kSince + 100, "200"},                // 0 reads as the default 300
      {nullptr, kSince, kSince + 100, "200"},          // absent likewise
      {300, kSince + 50, kSince, "300"},               // a start before the since: elapsed 0
      {300, std::nan(""), kSince + 100, "300"},        // a since that does not read
      {299.6, kSince, kSince, "299"},                  // whole seconds left
  };
  for (const Case& c : cases) {
    HybridRouteStabiliser stabiliser;
    stabiliser.stabilize(route("MARTINGALE_ACTIVE", {{"minimum_hold_seconds", c.previous_hold}}), kSince, kSince);
    // Elapsed time comes from the since and start of this second call; the kSince passed with the
    // first route plays no part in it.
    const Json out = stabiliser.stabilize(route("BREAKOUT_WATCH"), c.since, c.start);
    EXPECT_EQ(out["state"], "MARTINGALE_ACTIVE") << c.previous_hold;
    EXPECT_EQ(out["entry_conditions"][0], "策略状态保持期剩余" + c.left + "秒，保留受控候选并禁止重复提交")
        << c.previous_hold;
  }
}

TEST(HybridRouteStabiliser, ReentryGuardHoldsMartingaleBackUntilTheRangeIsConfirmed) {
  HybridRouteStabiliser stabiliser;
  // The remembered suppression is what arms the guard. The later calls come 1000 s in, well past
  // the 300 s hold, so what they hold back is due to the guard and not to the minimum hold.
  stabiliser.stabilize(route("PRESSURE_WATCH", {{"martingale_suppressed", true}, {"allowed_strategies", {"TRADER_PULLBACK"}}}),
                       kSince, kSince);

  // Pressure released: the router allows martingale again, but the stabiliser waits for re-entry,
  // in a new cycle and within the same one alike.
  const Json released = route("MARTINGALE_ACTIVE");
  // The guarded route is itself remembered with martingale_suppressed true, so the second pass
  // meets the guard again although the router's route is not suppressed.
  for (bool same_cycle : {false, true}) {
    const Json guarded = stabiliser.stabilize(released, kSince, kSince + 1000, same_cycle);
    EXPECT_EQ(guarded["allowed_strategies"], Json({"TRADER_PULLBACK"})) << same_cycle;
    EXPECT_EQ(guarded["martingale_suppressed"], true);
    EXPECT_EQ(guarded["state"], "BOTTOM_CONFIRMATION");
    EXPECT_EQ(guarded["state_held"], true);
    EXPECT_EQ(guarded["entry_conditions"], Json({HYBRID_REENTRY_GUARD_CONDITION}));
    // The guard's text goes in front and the list stays at four entries, so r4 is dropped.
    EXPECT_EQ(guarded["reasons"], Json({HYBRID_REENTRY_GUARD_CONDITION, "r1", "r2", "r3"}));
    EXPECT_EQ(guarded["max_levels_by_side"], released["max_levels_by_side"]);
  }

  // Martingale alone: the trader pullback is what is left.
  const Json only = stabiliser.stabilize(route("MARTINGALE_ACTIVE", {{"allowed_strategies", {"MARTINGALE"}}}), kSince,
                                         kSince + 1000);
  EXPECT_EQ(only["allowed_strategies"], Json({"TRADER_PULLBACK"}));

  // A confirmed range re-entry lifts the guard (the state change then passes: the hold is over).
  const Json confirmed = stabiliser.stabilize(route("MARTINGALE_ACTIVE", {{"range_reentry_confirmed", true}}), kSince,
                                              kSince + 1000);
  EXPECT_EQ(confirmed["allowed_strategies"], Json({"MARTINGALE", "TRADER_PULLBACK"}));
  EXPECT_EQ(confirmed["state"], "MARTINGALE_ACTIVE");
  EXPECT_EQ(confirmed["state_held"], false);
  // The confirmed route was remembered without suppression, so the guard is no longer armed and
  // the plain released route keeps MARTINGALE without confirming re-entry again.
  EXPECT_EQ(stabiliser.stabilize(released, kSince, kSince + 1000)["allowed_strategies"], released["allowed_strategies"]);
}

TEST(HybridRouteStabiliser, ReentryGuardSparesAProbeOnlySuppression) {
  HybridRouteStabiliser stabiliser;
  stabiliser.stabilize(route("MARTINGALE_ACTIVE", {{"martingale_suppressed", true}, {"martingale_probe_only", true}}),
                       kSince, kSince);
  // The state does not change, so the 300 s hold cannot interfere 10 s in. Only the guard could
  // remove MARTINGALE here, and the previous route's martingale_probe_only flag keeps it from
  // acting.
  const Json out = stabiliser.stabilize(route("MARTINGALE_ACTIVE"), kSince, kSince + 10);
  EXPECT_EQ(out["allowed_strategies"], Json({"MARTINGALE", "TRADER_PULLBACK"}));
  EXPECT_EQ(out["martingale_suppressed"], false);
}

}  // namespace
}  // namespace brightloom
