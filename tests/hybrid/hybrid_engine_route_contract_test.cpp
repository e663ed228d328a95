/*
 * Checks the rules that decide whether a plan from AI2 fits the deterministic route. A plan is
 * first reduced to a strategy kind from its execution, declared kind and entry type; that kind is
 * then compared with the route's allowed list, and a ladder's levels are checked for price, side,
 * duplicates and count. Apart from the function that names the kind, the functions return a text
 * describing the problem, and an empty text means the plan is accepted.
 */
#include "brightloom/hybrid/hybrid_engine_route_contract.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hybrid_plans.h"

namespace brightloom::detail {
namespace {

// The entry type sits inside the plan but the declared kind at the top level. The key is left out
// when nothing is declared, so the functions see a missing kind rather than an empty one.
Json trader(std::string entry_type, std::string declared = "") {
  Json plan = {{"execution", "TRADER"}, {"plan", {{"entry_type", entry_type}}}};
  if (!declared.empty()) plan["strategy_kind"] = declared;
  return plan;
}

// Puts the levels under the plan's entries. Cases that use pending orders instead are written out
// by hand.
Json ladder(std::string execution, Json levels) {
  return {{"execution", execution}, {"plan", {{"entries", std::move(levels)}}}};
}

using testing::ladder_levels;

// An entry by STOP_MARKET gives TRADER_BREAKOUT even when a pullback is declared. For LIMIT and
// MARKET a declared kind is kept, in upper case, and otherwise a default for that entry type is
// used. Without an entry type or a known execution the result is WAIT, and a martingale execution
// outranks a declared trader kind.
TEST(HybridStrategyKind, ExecutionDeclaredKindAndEntryType) {
  const struct {
    Json plan;
    std::string kind;
  } cases[] = {
      {trader("STOP_MARKET", "TRADER_BREAKOUT"), "TRADER_BREAKOUT"},
      {trader("STOP_MARKET", "TRADER_PULLBACK"), "TRADER_BREAKOUT"},  // the entry type decides
      {trader("LIMIT", "CANDIDATE_ZONE_PULLBACK"), "CANDIDATE_ZONE_PULLBACK"},
      {trader("LIMIT"), "TRADER_PULLBACK"},
      {trader("MARKET"), "CANDIDATE_ZONE_MARKET"},
      {trader("MARKET", "direct_market"), "DIRECT_MARKET"},
      {trader("LIMIT", "HEDGE_STOP"), "HEDGE_STOP"},
      {trader(""), "WAIT"},
      {{{"execution", "MARTINGALE_TWO_WAY"}, {"strategy_kind", "TRADER_PULLBACK"}}, "MARTINGALE"},
      {{{"execution", "ANTI_MARTINGALE"}}, "ANTI_MARTINGALE"},
      {{{"execution", "hold"}}, "WAIT"},
      {Json::object(), "WAIT"},
  };
  // All rows share this one check, so the printed plan is what tells a reader which row failed.
  for (const auto& c : cases) EXPECT_EQ(_hybrid_strategy_kind(c.plan), c.kind) << c.plan.dump();
  // The second argument outranks the plan's own execution: the plan says TRADER, yet WAIT is
  // returned.
  EXPECT_EQ(_hybrid_strategy_kind(trader("LIMIT"), "WAIT"), "WAIT");
}

// Here the declared kind itself is judged, not replaced by a derived one. A MARKET plan without a
// kind is therefore refused, although the test above finds a default for it, while a martingale
// plan may leave the kind out. A WAIT plan passes with any kind.
TEST(HybridSemanticContract, ExecutionEntryTypeAndKindAgree) {
  const struct {
    Json plan;
    std::string issue;
  } cases[] = {
      {trader("STOP_MARKET", "TRADER_BREAKOUT"), ""},
      {trader("STOP_MARKET", "TRADER_PULLBACK"), "交易员STOP计划的strategy_kind必须为HEDGE_STOP或TRADER_BREAKOUT"},
      {trader("LIMIT", "DIRECT_MARKET"), "交易员LIMIT计划的strategy_kind必须为CANDIDATE_ZONE_PULLBACK或TRADER_PULLBACK"},
      {trader("MARKET"), "交易员MARKET计划的strategy_kind必须为CANDIDATE_ZONE_MARKET或DIRECT_MARKET"},
      {trader("STOP_LIMIT", "TRADER_BREAKOUT"), "交易员计划缺少有效入场方式"},
      {{{"execution", "ANTI_MARTINGALE"}, {"strategy_kind", "ANTI_MARTINGALE"}, {"entry_type", "LIMIT"}},
       "反马丁必须声明ANTI_MARTINGALE且使用STOP"},
      {{{"execution", "ANTI_MARTINGALE"}, {"strategy_kind", "ANTI_MARTINGALE"}, {"entry_type", "STOP"}}, ""},
      {{{"execution", "MARTINGALE_SINGLE"}, {"strategy_kind", "MARTINGALE"}}, ""},
      {{{"execution", "MARTINGALE_SINGLE"}}, ""},
      {{{"execution", "MARTINGALE_SINGLE"}, {"strategy_kind", "TRADER_PULLBACK"}}, "马丁执行计划不得声明交易员策略类型"},
      {{{"execution", "WAIT"}, {"strategy_kind", "nonsense"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_ai2_semantic_contract_issue(c.plan, ""), c.issue) << c.plan.dump();
}

TEST(HybridRouteConflict, AllowedListAndPreference) {
  const Json pullback_only = {{"allowed_strategies", {"TRADER_PULLBACK"}}};
  EXPECT_EQ(_strategy_route_conflict(pullback_only, trader("MARKET", "CANDIDATE_ZONE_MARKET"), "TRADER"),
            "确定性路由仅允许TRADER_PULLBACK，AI2返回CANDIDATE_ZONE_MARKET");
  // An empty list permits nothing but WAIT. The plan declares no kind, so the message shows the
  // one derived from its LIMIT entry.
  EXPECT_EQ(_strategy_route_conflict({{"allowed_strategies", Json::array()}}, trader("LIMIT"), "TRADER"),
            "确定性路由仅允许WAIT，AI2返回TRADER_PULLBACK");
  EXPECT_EQ(_strategy_route_conflict({{"allowed_strategies", {"TRADER_PULLBACK", "MARTINGALE"}}},
                                     trader("MARKET"), "TRADER"),
            "确定性路由仅允许TRADER_PULLBACK,MARTINGALE，AI2返回CANDIDATE_ZONE_MARKET");
  EXPECT_EQ(_strategy_route_conflict(pullback_only, trader("LIMIT"), "TRADER"), "");
  // A plan that is to wait has nothing to conflict with, so even a route without a list accepts
  // it.
  EXPECT_EQ(_strategy_route_conflict(Json::object(), trader("LIMIT"), "WAIT"), "");
  // Being on the allowed list is not enough for a candidate zone market order: an authorisation
  // flag set to false still blocks it.
  Json unauthorised = trader("MARKET", "CANDIDATE_ZONE_MARKET");
  unauthorised["candidate_zone_market_authorized"] = false;
  EXPECT_EQ(_strategy_route_conflict({{"allowed_strategies", {"CANDIDATE_ZONE_MARKET"}}}, unauthorised, "TRADER"),
            "候选区市价单没有明确的候选区授权标记");

  // A conflict arises for a trader plan because the range route prefers martingale.
  // MARTINGALE_SINGLE meets that preference although the names differ, and an empty execution
  // raises nothing.
  Json range = {{"background_regime", "RANGE"},
                {"preferred_execution", "MARTINGALE"},
                {"allowed_strategies", {"MARTINGALE", "TRADER_PULLBACK"}}};
  const std::string preference =
      "确定性路由在稳定区间中将MARTINGALE列为优势首选；请按马丁首选重新生成受保护层级，或明确WAIT";
  EXPECT_EQ(_preferred_strategy_conflict(range, "TRADER"), preference);
  EXPECT_EQ(_preferred_strategy_conflict(range, "MARTINGALE_SINGLE"), "");
  EXPECT_EQ(_preferred_strategy_conflict(range, ""), "");
  // Suppression lifts the preference. It is set last because the checks above need the same route
  // without it.
  range["martingale_suppressed"] = true;
  EXPECT_EQ(_preferred_strategy_conflict(range, "TRADER"), "");
}

// Each bad plan shows one problem. Two prices only 0.00000000001 apart count as the same level, so
// prices are not compared bit for bit. A missing, zero or text price is refused, whereas an entry
// that is no object or has an unknown side is skipped, which leaves the junk plan with no levels
// at all.
TEST(HybridRoutePlanViolation, LadderLevels) {
  const Json route = {{"allowed_strategies", {"MARTINGALE", "TRADER_PULLBACK"}},
                      {"max_levels_by_side", {{"LONG", 2}, {"SHORT", 3}}}};
  const struct {
    Json plan;
    std::string issue;
  } cases[] = {
      {ladder("MARTINGALE_SINGLE", ladder_levels("LONG", {100.0, 99.0})), ""},
      {ladder("MARTINGALE_SINGLE", ladder_levels("LONG", {100.00000000001, 100.00000000002})), "LONG马丁存在重复入场层级"},
      {ladder("MARTINGALE_SINGLE", ladder_levels("LONG", {100.0, 99.0, 98.0})), "LONG马丁层数3超过确定性路由上限2"},
      {ladder("MARTINGALE_SINGLE", {{{"side", "LONG"}, {"entry_price", 0}}}), "马丁计划存在无效入场价"},
      {ladder("MARTINGALE_SINGLE", {{{"side", "LONG"}}}), "马丁计划存在无效入场价"},
      {ladder("MARTINGALE_SINGLE", {{{"side", "LONG"}, {"price", "x"}}}), "马丁计划存在无效入场价"},
      {ladder("MARTINGALE_SINGLE", {"junk", {{"side", "HOLD"}, {"entry_price", 1}}}), "马丁计划没有有效入场层级"},
      {ladder("MARTINGALE_TWO_WAY", ladder_levels("SHORT", {101.0})), "双向马丁计划必须同时包含LONG和SHORT层级"},
      {{{"execution", "MARTINGALE_SINGLE"},
        {"pending_orders", {{{"side", "LONG"}, {"entry", 99.0}}, {{"side", "short"}, {"entry_price", 101.0}}}}},
       "单向马丁计划不能同时包含LONG和SHORT层级"},
      {{{"execution", "MARTINGALE_SINGLE"}}, "马丁计划缺少结构化挂单层级"},
      {trader("STOP_MARKET"), "策略计划不在确定性路由允许范围内"},
      {trader("LIMIT"), ""},
  };
  // The empty execution makes the function take it from the plan.
  for (const auto& c : cases) EXPECT_EQ(_hybrid_route_plan_violation(route, c.plan, ""), c.issue) << c.plan.dump();
  // A route without an allowed list refuses a trader plan, yet the same plan passes when the
  // execution given is WAIT.
  EXPECT_EQ(_hybrid_route_plan_violation(Json::object(), trader("LIMIT"), "TRADER"), "策略计划不在确定性路由允许范围内");
  EXPECT_EQ(_hybrid_route_plan_violation(Json::object(), trader("LIMIT"), "WAIT"), "");
}

TEST(HybridRoutePlanViolation, RouteCapsBindWhateverTheBasketStop) {
  const Json seven = ladder("MARTINGALE_SINGLE", ladder_levels("LONG", {100, 99, 98, 97, 96, 95, 94}));
  // Without caps a side may carry up to 100 levels.
  EXPECT_EQ(_hybrid_route_plan_violation({{"allowed_strategies", {"MARTINGALE"}}}, seven, ""), "");
  // The plan that just passed now fails, because only the cap of 2 was added; seven levels exceed
  // it.
  EXPECT_EQ(_hybrid_route_plan_violation({{"allowed_strategies", {"MARTINGALE"}}, {"max_levels_by_side", {{"LONG", 2}}}},
                                         seven, ""),
            "LONG马丁层数7超过确定性路由上限2");
  // A cap that is not a whole number counts as 1, and no cap is below 1.
  EXPECT_EQ(_hybrid_route_plan_violation({{"allowed_strategies", {"MARTINGALE"}}, {"max_levels_by_side", {{"LONG", "two"}}}},
                                         seven, ""),
            "LONG马丁层数7超过确定性路由上限1");
  // A cap of 0 does not close the side. It is read as 1, which is why the message names 1 as the
  // limit.
  EXPECT_EQ(_hybrid_route_plan_violation({{"allowed_strategies", {"MARTINGALE"}}, {"max_levels_by_side", {{"LONG", 0}}}},
                                         seven, ""),
            "LONG马丁层数7超过确定性路由上限1");
}

}  // namespace
}  // namespace brightloom::detail
