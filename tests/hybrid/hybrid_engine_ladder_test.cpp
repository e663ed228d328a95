/*
 * Checks how a JSON answer from the AI is made smaller in place before any ladder is placed. One
 * group of functions keeps a single risk record inside the answer and multiplies down its size
 * factor, which the M1 shock filter also writes to. The governor then cuts the list of entries by
 * the user maximum, the risk score and the route's caps, and notes what it did in its own record
 * and in the reason text. The tests pass the answer by reference and read it back afterwards, so
 * calls on one answer build on each other and their order matters.
 */
#include "brightloom/hybrid/hybrid_engine_ladder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brightloom/runtime/config_keys.h"
#include "support/hybrid_plans.h"

namespace brightloom::detail {
namespace {

using testing::ladder_levels;
using testing::level_prices;

// Only the basket stop differs between tests. The maximum risk of 2.0 is fixed here because a
// later check expects it halved to 1.0.
Config settings_with_total_stop(bool enabled) {
  Config settings;
  settings.set(keys::hybrid_martingale_total_stop_enabled, enabled);
  settings.set(keys::hybrid_max_risk_pct, 2.0);
  return settings;
}

// All calls work on the same answer: the smallest factor wins, while sides and reasons gather
// without duplicates. Factors of 0.6, 0.35 and 0.6 leave 0.35, so a later, milder cause cannot
// loosen an earlier one.
TEST(HybridMartingaleAdjustment, SeveralCausesOnlyTighten) {
  Json answer = Json::object();
  _apply_martingale_risk_adjustment(answer, 0.6, "", "AI1已提示单边风险，降低新马丁总仓位权重");
  _apply_martingale_risk_adjustment(answer, 0.35, "short", "M1冲击");
  _apply_martingale_risk_adjustment(answer, 0.6, "LONG", "M1冲击");
  // This is a reference into the answer, not a copy, so the checks after the next four calls see
  // their effect without another lookup.
  const Json& record = answer["martingale_risk_adjustment"];
  EXPECT_EQ(record["applied"], true);
  EXPECT_DOUBLE_EQ(record["size_factor"].get<double>(), 0.35);
  // The calls passed an empty side, "short" and "LONG". The empty one is stored as BOTH, lower
  // case is raised, and the list comes back sorted rather than in call order.
  EXPECT_EQ(record["restricted_sides"], Json::array({"BOTH", "LONG", "SHORT"}));
  EXPECT_EQ(record["reasons"], Json::array({"AI1已提示单边风险，降低新马丁总仓位权重", "M1冲击"}));
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor(answer), 0.35);

  // Bounds, at most four reasons of at most 300 characters, ignored factors.
  _apply_martingale_risk_adjustment(answer, 0.0, "SIDEWAYS", std::string(400, 'x'));
  _apply_martingale_risk_adjustment(answer, 0.5, "BOTH", "第四");
  _apply_martingale_risk_adjustment(answer, 0.5, "BOTH", "第五");
  // A factor that is not a number must neither throw nor disturb the 0.05 already stored.
  _apply_martingale_risk_adjustment(answer, "x", "BOTH", "不是数字");
  // The factor 0.0 is lifted to the floor of 0.05, which is still below 0.35 and therefore
  // replaces it. A ladder can be made very small this way but not zero.
  EXPECT_DOUBLE_EQ(record["size_factor"].get<double>(), 0.05);
  // Two reasons were there already, so the long text and "第四" fill the four places and "第五" is
  // dropped.
  EXPECT_EQ(record["reasons"].size(), 4u);
  // size() counts bytes; that equals characters here only because the text is plain ASCII.
  EXPECT_EQ(record["reasons"][2].get<std::string>().size(), 300u);
  EXPECT_EQ(record["reasons"][3], "第四");
  EXPECT_EQ(record["restricted_sides"].size(), 3u);

  // An answer that is not an object is left alone instead of being turned into one.
  Json not_a_record = Json::array();
  _apply_martingale_risk_adjustment(not_a_record, 0.5, "", "x");
  EXPECT_TRUE(not_a_record.empty());
  // Without a usable record the ladder keeps its full size: a missing record, a factor that is
  // text and a factor of 3 all read as 1.0, so the factor can never enlarge a position.
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor({}), 1.0);
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor({{"martingale_risk_adjustment", {{"size_factor", "bad"}}}}), 1.0);
  EXPECT_DOUBLE_EQ(_martingale_adjusted_size_factor({{"martingale_risk_adjustment", {{"size_factor", 3}}}}), 1.0);
}

TEST(HybridMicroShockFilter, ReducesWeightWithoutChangingTheExecution) {
  Json answer = {{"execution", "martingale_two_way"}};
  // The reversal risk is what makes this shock severe: the factor is 0.35 here and 0.6 for the
  // milder case below. No reason is given, so a default text appears, and the side NONE is
  // recorded as BOTH.
  const Json severe = {{"micro_shock", {{"rapid_directional_move", true}, {"reversal_risk", true}, {"martingale_restricted_side", "NONE"}}}};
  const auto [execution, guard] = _filter_martingale_for_micro_shock(answer, severe);
  EXPECT_EQ(execution, "MARTINGALE_TWO_WAY");
  EXPECT_EQ(guard, "M1快速单边冲击；降低双向马丁权重，层数仍由结构与硬风控决定");
  EXPECT_DOUBLE_EQ(answer["martingale_risk_adjustment"]["size_factor"].get<double>(), 0.35);
  EXPECT_EQ(answer["martingale_risk_adjustment"]["restricted_sides"], Json::array({"BOTH"}));
  EXPECT_EQ(answer["martingale_risk_adjustment"]["reasons"][0], "M1快速单边冲击；严重冲击/反转风险，保留结构计划并降低马丁仓位权重");

  Json one_side = {{"execution", "MARTINGALE_SINGLE"}};
  const Json mild = {{"micro_shock", {{"rapid_directional_move", true}, {"reason", "急跌"}, {"martingale_restricted_side", "long"}}}};
  EXPECT_EQ(_filter_martingale_for_micro_shock(one_side, mild).second, "急跌；降低LONG马丁权重，层数仍由结构与硬风控决定");
  EXPECT_DOUBLE_EQ(one_side["martingale_risk_adjustment"]["size_factor"].get<double>(), 0.6);

  // The same shock leaves a trader plan untouched, with an empty text and no record, because the
  // filter acts on martingale executions only.
  Json trader = {{"execution", "TRADER"}};
  EXPECT_EQ(_filter_martingale_for_micro_shock(trader, mild), std::make_pair(std::string("TRADER"), std::string()));
  EXPECT_FALSE(trader.contains("martingale_risk_adjustment"));
  Json quiet = Json::object();
  // An answer without an execution is reported as WAIT.
  EXPECT_EQ(_filter_martingale_for_micro_shock(quiet, {{"micro_shock", {{"rapid_directional_move", false}}}}).first, "WAIT");
}

TEST(HybridGovernorApplication, RouteCapsTrimTheGovernedLadder) {
  // Stop off, governor cap 3, route SHORT cap 1.
  Json answer = {{"execution", "MARTINGALE_SINGLE"},
                 {"direction", "SHORT"},
                 {"reason", "区间上沿"},
                 {"plan", {{"entries", ladder_levels("SHORT", {112, 110, 108, 114})}}}};
  // The risk score comes from the classification here; the two-way test below supplies it through
  // the first argument instead.
  const Json classification = {{"one_way_risk", 45},
                               {"strategy_route", {{"max_levels_by_side", {{"LONG", 5}, {"SHORT", 1}}},
                                                   {"minimum_levels_by_side", {{"LONG", 2}, {"SHORT", 1}}}}}};
  _apply_hybrid_martingale_governor({}, classification, answer, nullptr, 5, settings_with_total_stop(false));
  const Json& governor = answer["martingale_risk_governor"];
  EXPECT_FALSE(governor.contains("entries"));
  EXPECT_FALSE(governor.contains("total_stop_level_policy"));
  // The governor covered SHORT only: LONG takes the user maximum within the route's cap.
  EXPECT_EQ(governor["max_levels_by_side"], Json({{"LONG", 5}, {"SHORT", 1}}));
  EXPECT_EQ(governor["minimum_levels_by_side"], Json({{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_EQ(governor["effective_max_levels"], 5);
  // For SHORT the nearest level is the lowest price, so of 112, 110, 108 and 114 a cap of 1 keeps
  // 108.
  EXPECT_EQ(level_prices(answer["plan"]["entries"]), (std::vector<double>{108}));
  // The answer had no pending orders at first. The trimmed levels are written to both places, so
  // readers of either see the same ladder.
  EXPECT_EQ(answer["pending_orders"], answer["plan"]["entries"]);
  // Newer causes are put in front: the governor's text, then the route's, then the answer's own
  // reason.
  EXPECT_EQ(answer["reason"], "单边风险偏高，限制远端加仓暴露；确定性策略路由再次限制各方向马丁层数；区间上沿");
}

TEST(HybridGovernorApplication, BasketStopKeepsTheGovernorAndRouteCaps) {
  // Seven LONG levels in AI2's order under the basket stop, route cap 2: the nearest two stay.
  Json answer = {{"execution", "MARTINGALE_SINGLE"},
                 {"direction", "LONG"},
                 {"pending_orders", ladder_levels("LONG", {95, 99, 97, 100, 96, 98, 94})}};
  const Json capped = {{"strategy_route", {{"max_levels_by_side", {{"LONG", 2}, {"SHORT", 2}}}}}};
  _apply_hybrid_martingale_governor({}, capped, answer, nullptr, 5, settings_with_total_stop(true));
  // For LONG the nearest level is the highest price. The result is also sorted nearest first,
  // whatever order the levels came in.
  EXPECT_EQ(level_prices(answer["pending_orders"]), (std::vector<double>{100, 99}));
  EXPECT_EQ(answer["martingale_risk_governor"]["max_levels_by_side"]["LONG"], 2);
  EXPECT_EQ(answer["martingale_risk_governor"]["total_stop_level_policy"], "USER_MAX_THEN_STOP_SUFFIX_TRIM");

  // Score 72 under the basket stop: one level per side, risk cap halved, minimums 1.
  Json two_way = {{"execution", "MARTINGALE_TWO_WAY"},
                  {"direction", "BOTH"},
                  {"plan", {{"entries", ladder_levels("LONG", {98, 99, 97})}}}};
  // The second side is appended because the helper builds levels for one side per call.
  for (const Json& level : ladder_levels("SHORT", {103, 102, 104})) two_way["plan"]["entries"].push_back(level);
  _apply_hybrid_martingale_governor({{"one_way_risk", 72}}, {}, two_way, nullptr, 5, settings_with_total_stop(true));
  const Json& governor = two_way["martingale_risk_governor"];
  // Each side is cut on its own: LONG keeps 99 of 98, 99 and 97, and SHORT keeps 102 of 103, 102
  // and 104.
  EXPECT_EQ(level_prices(two_way["plan"]["entries"]), (std::vector<double>{99, 102}));
  EXPECT_EQ(governor["max_levels_by_side"], Json({{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_EQ(governor["minimum_levels_by_side"], Json({{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_DOUBLE_EQ(governor["risk_cap_pct"].get<double>(), 1.0);
  EXPECT_EQ(governor["total_stop_level_policy"], "USER_MAX_THEN_STOP_SUFFIX_TRIM");
  EXPECT_EQ(two_way["reason"], "单边/冲击风险较高，保留近端结构探测层并收紧总风险预算");

  // The basket stop's minimum of one level per side replaces the governor's.
  Json five = {{"execution", "MARTINGALE_SINGLE"}, {"direction", "LONG"}, {"plan", {{"entries", ladder_levels("LONG", {100, 99, 98, 97, 96})}}}};
  // Five levels fit the user maximum of 5, so nothing is cut, the record says it was not applied
  // and no reason is added.
  _apply_hybrid_martingale_governor({}, {}, five, nullptr, 5, settings_with_total_stop(true));
  EXPECT_EQ(five["martingale_risk_governor"]["minimum_levels_by_side"], Json({{"LONG", 1}}));
  EXPECT_EQ(five["martingale_risk_governor"]["applied"], false);
  EXPECT_FALSE(five.contains("reason"));
}

TEST(HybridGovernorApplication, EmptyLadderStaysEmpty) {
  Json answer = {{"execution", "MARTINGALE_SINGLE"}, {"direction", "LONG"}, {"reason", "等待"}};
  _apply_hybrid_martingale_governor({{"one_way_risk", 80}}, {}, answer, nullptr, 5, settings_with_total_stop(true));
  // Reading a missing key this way would give null, so equality with an empty object shows that
  // the governor itself wrote the plan. It must not invent levels, even though a score of 80 still
  // sets a cap and a reason.
  EXPECT_EQ(answer["plan"], Json::object());
  EXPECT_FALSE(answer.contains("pending_orders"));
  EXPECT_FALSE(answer["martingale_risk_governor"].contains("total_stop_level_policy"));
  EXPECT_EQ(answer["martingale_risk_governor"]["max_levels_by_side"], Json({{"LONG", 1}}));
  EXPECT_EQ(answer["reason"], "单边/冲击风险较高，保留近端结构探测层并收紧总风险预算；等待");
}

}  // namespace
}  // namespace brightloom::detail
