/*
 * Checks that the hybrid router turns a feature summary, a regime classification, a configured
 * level maximum and an optional AI1 answer into a route whose parts agree with each other. Tests
 * either build small JSON inputs by hand, so that one signal decides the outcome, or run a fixture
 * through classify_hybrid_regime and hand the result to build_hybrid_strategy_route. Where a
 * classification is reused, a single field is changed between two calls, so a difference in the
 * routes can be put down to that field. expect_invariants holds the rules that must survive
 * whatever the input, and several tests call it after their own exact checks.
 */
#include "brightloom/hybrid/hybrid_router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/hybrid/hybrid_classifier.h"
#include "support/hybrid_fixtures.h"

namespace brightloom {
namespace {

// Linear scan that compares whole entries, so "MARTINGALE" does not match an entry
// "ANTI_MARTINGALE". An empty list gives false.
bool contains(const Json& list, std::string_view item) {
  for (const Json& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

// The four promises of every route.
void expect_invariants(const Json& route, const std::string& label) {
  // The minimum may not exceed the maximum on either side, and a maximum is at least 1 even for a
  // blocked side. A side is therefore squeezed to a single level, not to zero.
  for (const char* side : {"LONG", "SHORT"}) {
    EXPECT_LE(route["minimum_levels_by_side"][side].get<int>(), route["max_levels_by_side"][side].get<int>()) << label;
    EXPECT_GE(route["max_levels_by_side"][side].get<int>(), 1) << label;
  }
  const Json& allowed = route["allowed_strategies"];
  // ASSERT_FALSE returns from this helper only; the calling test goes on with its next statement.
  // The label tells which route failed when the helper runs in a loop.
  ASSERT_FALSE(allowed.empty()) << label;
  // WAIT excludes the other strategies: if it is listed, it must be the only entry.
  if (contains(allowed, "WAIT")) {
    EXPECT_EQ(allowed.size(), 1u) << label;
  }
  // At most one side can be blocked, so at least one stays open to martingale.
  EXPECT_GE(route["martingale_allowed_sides"].size(), 1u) << label;
  const Json& preferred = route["preferred_execution"];
  // WAIT is accepted here even if it is not in the allowed list, because a route may admit a
  // strategy and still prefer to wait; BackgroundLimitsTheClasses has such a route. Any other
  // preference must be one of the allowed strategies.
  EXPECT_TRUE(preferred == "WAIT" || contains(allowed, preferred.get<std::string>())) << label;
  EXPECT_NE(preferred, "ANTI_MARTINGALE") << label;
  EXPECT_EQ(route["max_orders_by_side"], route["max_levels_by_side"]) << label;
}

TEST(HybridRouter, EmptyInputsGiveTheWaitingRoute) {
  // The full dump pins key order, number formatting and the reason texts, so adding, renaming or
  // moving a field changes this expectation. Note that the level limits are still filled in, 5 at
  // most and 2 at least, although the route only waits.
  const Json route = build_hybrid_strategy_route(nullptr, nullptr);
  EXPECT_EQ(
      loose::dump_compact(route),
      R"({"background_regime":"TRANSITION",)"
      R"("regime_outlook":{"state":"UNKNOWN","direction":"NONE","flow_confirmation":"UNAVAILABLE","forecast_is_calibrated":false},)"
      R"("pressure_state":"NORMAL","pressure_direction":"NONE",)"
      R"("delta_pressure":{"available":false,"observations":0,"directional_observations":0,"evidence_sufficient":false,)"
      R"("directional_evidence_sufficient":false,"direction":"NONE","persistence":0.0,"confirmed":false},)"
      R"("sustained_one_way":false,"price_one_way_pressure":false,"effective_one_way_pressure":false,)"
      R"("path_direction":"NONE","blocked_martingale_side":"NONE","martingale_allowed_sides":["LONG","SHORT"],)"
      R"("martingale_suppressed":false,"martingale_probe_only":false,"price_reentry_confirmed":false,)"
      R"("delta_pressure_released":true,"range_reentry_confirmed":false,"martingale_score":57.14,)"
      R"("trader_pullback_score":20.0,"trader_breakout_score":0.0,"candidate_market_score":0.0,)"
      R"("direct_market_score":0.0,"candidate_pullback_score":10.0,"continuation_risk":0.0,"reversal_risk":0.0,)"
      R"("execution_confidence":42.86,"preferred_execution":"WAIT","allowed_strategies":["WAIT"],)"
      R"("max_levels_by_side":{"LONG":5,"SHORT":5},"minimum_levels_by_side":{"LONG":2,"SHORT":2},)"
      R"("max_orders_by_side":{"LONG":5,"SHORT":5},"breakout_stage":"EARLY_OBSERVE",)"
      R"("breakout_exclusion_zone":{"armed":false,"confirmed":false,"direction":"NONE","level":0.0,"lower":0.0,)"
      R"("upper":0.0,"accepted_at_route":false,"expires_minutes":0,"reason":"未形成突破排除区"},)"
      R"("price_impulse":false,"breakout_pressure_stage":"NORMAL",)"
      R"("hedge_stop":{"eligible":false,"direction":"NONE","max_per_plan":1,"size_factor_cap":0.35,"expiry_minutes":10,)"
      R"("requires":["range_or_structure_edge","short_trend_pressure","momentum_confirmation"]},)"
      R"("risk_event":"","requires_trader_reassessment":false,"state":"PRESSURE_WATCH","minimum_hold_seconds":300,)"
      R"("cooldown_seconds":60,"next_wakeup":0.0,)"
      R"("entry_conditions":["当前没有足够独立证据把等待升级为高风险策略"],)"
      R"("exit_conditions":["数据过期或归属无法确认","保护线/账户风险预算不再满足","确定性路由切换并完成旧挂单确认"],)"
      R"("reasons":["当前没有足够独立证据把等待升级为高风险策略"]})");
  // Values of the wrong type count as absent: a string as summary, an array as classification,
  // text that is no number as maximum and a bare number as AI1 answer give the same route as two
  // nulls.
  EXPECT_EQ(build_hybrid_strategy_route("x", Json::array(), "x", 5), route);
}

TEST(HybridRouter, ExtremeRiskWaitsButStillMeasures) {
  const auto range = testing::hybrid_range_ladder();
  Json classification = classify_hybrid_regime(range.features, {.now = range.now});
  // Only the regime is overwritten after classification, so the remaining evidence is still that
  // of the range fixture. The positive martingale score and the cap of 5 below show that measuring
  // goes on while the strategy list shrinks to WAIT.
  classification["regime"] = "EXTREME_RISK";
  const Json route = build_hybrid_strategy_route(range.features, classification);
  EXPECT_EQ(route["allowed_strategies"], Json::array({"WAIT"}));
  EXPECT_EQ(route["preferred_execution"], "WAIT");
  EXPECT_EQ(route["state"], "WAIT_DATA");
  EXPECT_GT(route["martingale_score"].get<double>(), 0.0);
  EXPECT_EQ(route["max_levels_by_side"]["LONG"], 5);
}

TEST(HybridRouter, LevelCapsFromRiskAndConfiguration) {
  // A trend score of exactly 1 reads as 100 % continuation risk.
  const Json capped = build_hybrid_strategy_route(nullptr, Json{{"trend_score", 1}});
  EXPECT_EQ(capped["continuation_risk"], 100.0);
  EXPECT_EQ(loose::dump_compact(capped["max_levels_by_side"]), R"({"LONG":1,"SHORT":1})");
  EXPECT_EQ(loose::dump_compact(capped["minimum_levels_by_side"]), R"({"LONG":1,"SHORT":1})");

  struct Case {
    Json configured;
    Json classification;
    int cap;
    int minimum;
  };
  // The first five rows vary the configured maximum without any classification: 0 is raised to 1,
  // 500 is cut to 100, unreadable text falls back to 5, and "7.9" is parsed and truncated to 7.
  // The last three rows keep the maximum at 5 and let one risk signal lower it.
  const std::vector<Case> cases = {
      {0, nullptr, 1, 1},
      {500, nullptr, 100, 2},
      {"x", nullptr, 5, 2},
      {"7.9", nullptr, 7, 2},
      {2, nullptr, 2, 1},                             // a cap of 2 or less forces minimum 1
      {5, Json{{"one_way_risk", 55}}, 2, 1},           // continuation 52..70: at most 2
      {5, Json{{"micro_shock", {{"reversal_risk", true}}}}, 2, 1},
      {5, Json{{"short_term_pressure", {{"state", "SHOCK"}}}}, 1, 1},
  };
  for (const Case& c : cases) {
    const Json route = build_hybrid_strategy_route(nullptr, c.classification, c.configured);
    EXPECT_EQ(route["max_levels_by_side"]["LONG"], c.cap) << c.configured << c.classification;
    EXPECT_EQ(route["max_levels_by_side"]["SHORT"], c.cap) << c.configured;
    // Only the LONG minimum is compared with the table; for SHORT, expect_invariants still checks
    // that the minimum does not exceed the cap.
    EXPECT_EQ(route["minimum_levels_by_side"]["LONG"], c.minimum) << c.configured << c.classification;
    expect_invariants(route, c.configured.dump());
  }
}

TEST(HybridRouter, SustainedOneWayPressureBlocksTheOppositeSide) {
  const Json summary = {{"timeframes", {{"m1", {{"directional_efficiency", 0.6}}}}}};
  // The direction is given in lower case on purpose of coverage: the route reports it as "LONG"
  // and still matches it with the upper-case delta direction.
  const Json classification = {{"regime", "RANGE"},
                               {"short_term_pressure",
                                {{"state", "NORMAL"}, {"score", 20}, {"direction", "long"}, {"delta_pressure", true},
                                 {"delta_direction", "LONG"}, {"delta_available", true}}}};
  const Json route = build_hybrid_strategy_route(summary, classification);
  EXPECT_EQ(route["sustained_one_way"], true);
  EXPECT_EQ(route["effective_one_way_pressure"], true);
  EXPECT_EQ(route["pressure_direction"], "LONG");
  // Pressure towards LONG leaves the LONG cap at the default 5 and cuts the opposing SHORT side to
  // 1. The SHORT minimum has to drop from 2 to 1 with it, or it would exceed the cap.
  EXPECT_EQ(loose::dump_compact(route["max_levels_by_side"]), R"({"LONG":5,"SHORT":1})");
  EXPECT_EQ(route["minimum_levels_by_side"]["SHORT"], 1);
  EXPECT_EQ(route["blocked_martingale_side"], "SHORT");
  EXPECT_EQ(route["martingale_allowed_sides"], Json::array({"LONG"}));
  EXPECT_EQ(route["martingale_suppressed"], true);
  EXPECT_EQ(route["risk_event"], "SUSTAINED_ONE_WAY_PRESSURE");
  EXPECT_EQ(route["requires_trader_reassessment"], true);
  // The position matters: the pressure explanation has to be the first reason, ahead of any
  // others.
  EXPECT_EQ(route["reasons"][0], "Delta与价格路径确认LONG方向压力，限制逆势SHORT马丁为近端单层，等待突破/回撤重新确认");
  expect_invariants(route, "sustained");

  // The same Delta against the working direction does not count.
  Json against = classification;
  // Price still points LONG while delta now points SHORT, so the two no longer agree and neither
  // side is blocked.
  against["short_term_pressure"]["delta_direction"] = "SHORT";
  EXPECT_EQ(build_hybrid_strategy_route(summary, against)["blocked_martingale_side"], "NONE");
}

TEST(HybridRouter, BreakoutStageNeedsAnAI1Confirmation) {
  const Json summary = {{"bid", 100.0},
                        {"ask", 100.1},
                        {"timeframes", {{"m1", {{"directional_efficiency", 0.75}, {"atr14", 1.0}}}}}};
  const Json classification = {{"regime", "TREND"}};
  const Json first = build_hybrid_strategy_route(summary, classification);
  // A score of 65 reaches only the prepare stage, which does not admit ANTI_MARTINGALE. The AI1
  // answer below lifts the score by 10 to 75 and the stage to confirmed, which does.
  EXPECT_EQ(first["trader_breakout_score"], 65.0);
  EXPECT_EQ(first["breakout_stage"], "BREAKOUT_PREPARE");
  EXPECT_FALSE(contains(first["allowed_strategies"], "ANTI_MARTINGALE"));
  EXPECT_TRUE(contains(first["allowed_strategies"], "TRADER_PULLBACK"));  // always under TREND

  // The direction "NONE" does not stop the structure confirmation from counting. The reversal risk
  // of 30 is already a percentage and comes back as 30.0.
  const Json ai1 = {{"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", true}}},
                    {"reversal_risk", 30}};
  const Json second = build_hybrid_strategy_route(summary, classification, 5, ai1);
  EXPECT_EQ(second["trader_breakout_score"], 75.0);
  EXPECT_EQ(second["breakout_stage"], "BREAKOUT_CONFIRMED");
  EXPECT_TRUE(contains(second["allowed_strategies"], "ANTI_MARTINGALE"));
  EXPECT_EQ(second["reversal_risk"], 30.0);
  expect_invariants(second, "confirmed");

  // A confirmation written as text "false" confirms nothing.
  const Json written_false = {{"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", "false"}}}};
  EXPECT_EQ(build_hybrid_strategy_route(summary, classification, 5, written_false)["breakout_stage"], "BREAKOUT_PREPARE");

  // AI1 raises reversal risk above 62: no anti-martingale, and the caps do not grow.
  const Json risky = build_hybrid_strategy_route(summary, classification, 5, Json{{"range_edge_breakout", ai1["range_edge_breakout"]},
                                                                                  {"reversal_risk", 0.7}});
  EXPECT_FALSE(contains(risky["allowed_strategies"], "ANTI_MARTINGALE"));
  EXPECT_EQ(risky["max_levels_by_side"]["LONG"], 2);
}

TEST(HybridRouter, ExclusionZoneBandIsNotMirrored) {
  struct Case {
    const char* direction;
    double mid;
    bool accepted;
  };
  // With the level at 100 the band runs from 99.88 to 100.24 for both directions, 0.12 below and
  // 0.24 above. SHORT is accepted once the mid is down at the lower edge, LONG once it is up at
  // the upper edge, and the edges themselves count. So 99.9 and 100.2 are still inside the band,
  // and 100.5 is on the wrong side for SHORT.
  const std::vector<Case> cases = {{"SHORT", 99.88, true}, {"SHORT", 99.9, false}, {"SHORT", 100.5, false},
                                   {"LONG", 100.24, true}, {"LONG", 100.2, false}};
  for (const Case& c : cases) {
    testing::HybridRouteInput input = testing::hybrid_armed_short_zone(100.0, 1.0, c.mid);
    // The fixture is built for SHORT; replacing the direction reuses the same level and prices for
    // the LONG rows.
    input.classification["range_edge_breakout"]["direction"] = c.direction;
    const Json zone = build_hybrid_strategy_route(input.summary, input.classification)["breakout_exclusion_zone"];
    EXPECT_EQ(zone["armed"], true) << c.direction;
    EXPECT_EQ(zone["confirmed"], false);
    EXPECT_EQ(zone["direction"], c.direction);
    EXPECT_EQ(zone["level"], 100.0);
    EXPECT_EQ(zone["lower"], 99.88);
    EXPECT_EQ(zone["upper"], 100.24);
    EXPECT_EQ(zone["accepted_at_route"], c.accepted) << c.direction << " mid " << c.mid;
    EXPECT_EQ(zone["expires_minutes"], 6);
    EXPECT_EQ(zone["reason"], "价格结构/Delta突破观察期间，禁止边界及延续侧的反向回撤LIMIT");
  }
  // Nothing to arm without a level, an ATR or a confirmation.
  testing::HybridRouteInput input = testing::hybrid_armed_short_zone();
  // Clearing this one flag is enough to get the complete unarmed zone back, not merely armed set
  // to false.
  input.classification["range_edge_breakout"]["prebreak_ready"] = false;
  EXPECT_EQ(build_hybrid_strategy_route(input.summary, input.classification)["breakout_exclusion_zone"],
            unarmed_breakout_exclusion_zone());
}

TEST(HybridRouter, RangeToTrendWatchRemovesMartingale) {
  const auto range = testing::hybrid_range_ladder();
  const Json classification = classify_hybrid_regime(range.features, {.now = range.now});
  const Json before = build_hybrid_strategy_route(range.features, classification);
  // Martingale has to be admitted before the outlook is added; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_TRUE(contains(before["allowed_strategies"], "MARTINGALE"));

  Json watched = range.features;
  // The outlook goes into the features while the earlier classification is reused, so the
  // background regime is the same for both routes. The outlook points LONG, hence SHORT falls to
  // one level and LONG keeps its earlier cap.
  watched["regime_outlook"] = {{"state", "RANGE_TO_TREND_WATCH"}, {"direction", "LONG"}, {"quality", "OK"},
                               {"breakout", {{"flow_confirmation", "ALIGNED"}}}};
  const Json route = build_hybrid_strategy_route(watched, classification);
  EXPECT_FALSE(contains(route["allowed_strategies"], "MARTINGALE"));
  EXPECT_EQ(route["max_levels_by_side"]["SHORT"], 1);
  EXPECT_EQ(route["max_levels_by_side"]["LONG"], before["max_levels_by_side"]["LONG"]);
  EXPECT_EQ(route["martingale_suppressed"], true);
  EXPECT_TRUE(contains(route["reasons"], "已收盘K线提示边界突破观察；复核逆势仓位与远端层，STOP还需独立确认和有效期"));
  expect_invariants(route, "watch");

  // A reclaimed sweep against the outlook, or a quality other than OK, keeps the ladder.
  Json reclaimed = watched;
  reclaimed["micro_regime"] = {{"quality", "OK"}, {"event", "SWEEP_RECLAIM"}, {"direction", "SHORT"}};
  EXPECT_TRUE(contains(build_hybrid_strategy_route(reclaimed, classification)["allowed_strategies"], "MARTINGALE"));
  // The quality is compared case-sensitively: "ok" is not "OK", so the whole outlook is dropped
  // and its state reads UNKNOWN.
  watched["regime_outlook"]["quality"] = "ok";
  EXPECT_EQ(build_hybrid_strategy_route(watched, classification)["regime_outlook"]["state"], "UNKNOWN");
}

TEST(HybridRouter, BackgroundLimitsTheClasses) {
  // A bare RANGE with only the pullback admitted and low continuation risk prefers to wait.
  const Json structure = {{"bid", 100.0},
                          {"ask", 100.1},
                          {"timeframes",
                           {{"m1", {{"atr14", 1.0}, {"directional_efficiency", 0.9}}},
                            {"m5", {{"directional_efficiency", 0.9}, {"nearest_support", {{{"price", 99}}}}}},
                            {"m15", {{"directional_efficiency", 0.9}}}}}};
  const Json range = build_hybrid_strategy_route(structure, Json{{"regime", "RANGE"}});
  EXPECT_EQ(range["allowed_strategies"], Json::array({"TRADER_PULLBACK"}));
  // The allowed list and the preference differ on purpose here: the pullback is admitted and the
  // state calls it ready, yet the preferred execution is WAIT.
  EXPECT_EQ(range["preferred_execution"], "WAIT");
  EXPECT_EQ(range["state"], "TRADER_PULLBACK_READY");

  // TRANSITION admits no range/trend class: here only the fallback.
  const Json transition = build_hybrid_strategy_route(structure, Json{{"regime", "TRANSITION"}});
  EXPECT_EQ(transition["allowed_strategies"], Json::array({"TRADER_PULLBACK"}));
  EXPECT_EQ(transition["state"], "PRESSURE_WATCH");
  Json no_quote = structure;
  // The fallback pullback depends on a readable quote. With a bid that is not a number, TRANSITION
  // has nothing left to admit and the route waits.
  no_quote["bid"] = "x";
  EXPECT_EQ(build_hybrid_strategy_route(no_quote, Json{{"regime", "TRANSITION"}})["allowed_strategies"],
            Json::array({"WAIT"}));
}

TEST(HybridRouter, EveryFixtureRouteKeepsItsPromises) {
  std::vector<std::pair<std::string, testing::HybridFixture>> fixtures = {
      {"range", testing::hybrid_range_ladder()},   {"trend", testing::hybrid_trend_breakout()},
      {"shock", testing::hybrid_shock()},          {"stale", testing::hybrid_stale_quote()},
      {"extreme", testing::hybrid_extreme_risk()}};
  // Each fixture is routed without AI1 and with an answer that pushes hard: confirmed LONG
  // structure, probability 0.9 and a direct market preference, but also a reversal risk of 80.
  // With the three maxima this makes 5 x 2 x 3 = 30 routes.
  const std::vector<Json> ai1_answers = {
      nullptr,
      Json{{"reversal_risk", 80}, {"preferred_execution", "direct_market"},
           {"candidate_zone", {{"structure_confirmed", true}, {"entry_confirmed", true}, {"probability", 0.9}}},
           {"range_edge_breakout", {{"direction", "LONG"}, {"structure_confirmed", true}}}}};
  for (const auto& [name, fixture] : fixtures) {
    const Json classification = classify_hybrid_regime(fixture.features, {.now = fixture.now});
    for (const Json& ai1 : ai1_answers) {
      for (const Json& maximum : {Json(1), Json(5), Json(100)}) {
        const Json route = build_hybrid_strategy_route(fixture.features, classification, maximum, ai1);
        expect_invariants(route, name + " " + ai1.dump() + " " + maximum.dump());
        // AI1 only corroborates: no side's cap may exceed the route built without it.
        const Json without_ai1 = build_hybrid_strategy_route(fixture.features, classification, maximum);
        for (const char* side : {"LONG", "SHORT"}) {
          // The configured maximum is an upper bound as well: signals may lower a side's cap below
          // it but not lift it above, which the maximum of 1 tests most tightly.
          EXPECT_LE(route["max_levels_by_side"][side].get<int>(), maximum.get<int>()) << name << " " << side;
          EXPECT_LE(route["max_levels_by_side"][side].get<int>(), without_ai1["max_levels_by_side"][side].get<int>())
              << name << " " << side;
        }
      }
    }
  }
  const testing::HybridFixture trend = testing::hybrid_trend_breakout();
  // This route is read from the classifier's own result instead of a direct router call, which
  // checks that the classifier embeds a route under strategy_route.
  const Json route = classify_hybrid_regime(trend.features, {.now = trend.now})["strategy_route"];
  EXPECT_EQ(route["blocked_martingale_side"], "SHORT");
  EXPECT_EQ(route["state"], "BREAKOUT_ACTIVE");
}

}  // namespace
}  // namespace brightloom
