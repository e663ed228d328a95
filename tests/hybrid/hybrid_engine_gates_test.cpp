/*
 * Pins the rules that decide whether a hybrid plan may go on, from price order and reward to risk,
 * through the strategy route and breakout evidence, to news and market entries. The tests need no
 * engine: they pass JSON literals for AI1's findings, the plan, the classification and the quote
 * straight to the gate functions. Text gates answer with an empty string when they have no
 * objection and otherwise with the exact refusal text, so rewording a message breaks these tests.
 * The last part checks the locally built candidate, which is absent when the route or the market
 * cannot support one.
 */
#include "brightloom/hybrid/hybrid_engine_gates.h"

#include <gtest/gtest.h>

#include <string>

#include "brightloom/runtime/config_keys.h"

namespace brightloom::detail {
namespace {

Json long_plan(Json target = 101.0) {
  return {{"execution", "TRADER"}, {"direction", "LONG"}, {"entry_type", "LIMIT"},
          {"entry_price", 100.0},  {"stop_price", 99.0},  {"take_profit_price", std::move(target)}};
}

// Wraps the list in the nesting the gates read, strategy_route.allowed_strategies, and leaves out
// all other evidence.
Json classification_allowing(Json allowed) { return {{"strategy_route", {{"allowed_strategies", std::move(allowed)}}}}; }

// ---------------------------------------------------------------- plan quality and the floor

TEST(HybridTraderPlanQuality, PriceOrderAndRewardRiskTexts) {
  const Config settings;
  EXPECT_EQ(_trader_plan_quality_issue(long_plan(), settings), "");  // 1.00 against 1.00 passes
  // Reward 0.90 over risk 1.00 misses the default minimum, while the exact 1.00 above meets it, so
  // the comparison lets equality through.
  EXPECT_EQ(_trader_plan_quality_issue(long_plan(100.9), settings), "交易员计划盈亏比0.90低于计划要求1.00");

  Json short_plan = long_plan(101.0);
  short_plan["direction"] = "SHORT";
  // A short needs target below entry below stop. The stop at 101.5 is on the right side, so it is
  // the target of 101 above the entry of 100 that breaks the order.
  short_plan["stop_price"] = 101.5;
  EXPECT_EQ(_trader_plan_quality_issue(short_plan, settings), "交易员空单价格顺序错误");
  EXPECT_EQ(_trader_plan_quality_issue(long_plan(99.5), settings), "交易员多单价格顺序错误");

  // Prices nested in the plan body, as numeric texts, under alternative keys.
  const Json nested = {{"entry_type", "STOP"},
                       {"plan", {{"side", "long"}, {"trigger_price", "100"}, {"stop_loss", "99"}, {"target", "103"}}}};
  // Passes with a lower-case side and no direction key: trigger_price 100, stop_loss 99 and target
  // 103 give a ratio of 3.00.
  EXPECT_EQ(_trader_plan_quality_issue(nested, settings), "");

  Json text_price = long_plan();
  text_price["stop_price"] = "abc";
  // Text that does not parse gets its own message, apart from the one for a number that cannot be
  // a price.
  EXPECT_EQ(_trader_plan_quality_issue(text_price, settings), "交易员计划价格不是有效数字");
  Json negative = long_plan();
  negative["stop_price"] = -1.0;
  EXPECT_EQ(_trader_plan_quality_issue(negative, settings), "交易员计划价格无效");
  Json no_direction = long_plan();
  no_direction["direction"] = "UP";
  EXPECT_EQ(_trader_plan_quality_issue(no_direction, settings), "交易员计划方向无效");

  // Not complete enough to judge: no verdict.
  Json zero_stop = long_plan(100.5);
  // Zero counts as a missing stop, unlike the negative stop above, which is an error. The target
  // of 100.5 could not meet the minimum ratio, so the empty text shows that the judgement was
  // skipped, not passed.
  zero_stop["stop_price"] = 0;
  EXPECT_EQ(_trader_plan_quality_issue(zero_stop, settings), "");
  Json no_type = long_plan(100.5);
  // With the type present this plan would be refused at 0.50, so a missing entry type also ends
  // the check early.
  no_type.erase("entry_type");
  EXPECT_EQ(_trader_plan_quality_issue(no_type, settings), "");
  EXPECT_EQ(_trader_plan_quality_issue(Json::array(), settings), "交易员计划不是JSON对象");
}

TEST(HybridTraderPlanQuality, MinimumRewardRiskFollowsTheSetting) {
  // 12.0 yields 1.0 and not 10.0, so a setting above the range is dropped instead of being cut to
  // the upper bound. The bound 10.0 itself is kept, and values under 1.0 cannot lower the minimum.
  const struct {
    Json setting;
    double minimum;
  } cases[] = {{0.4, 1.0}, {12.0, 1.0}, {0.7, 1.0}, {2.5, 2.5}, {10.0, 10.0}};
  for (const auto& c : cases) {
    Config settings;
    settings.set(keys::pure_ai_min_reward_risk, c.setting);
    EXPECT_DOUBLE_EQ(_trader_plan_requirements(settings)["minimum_reward_risk"].get<double>(), c.minimum) << c.setting;
  }
  Config strict;
  strict.set(keys::pure_ai_min_reward_risk, 2.5);
  EXPECT_EQ(_trader_plan_quality_issue(long_plan(102.0), strict), "交易员计划盈亏比2.00低于计划要求2.50");
  const Json requirements = _trader_plan_requirements(strict);
  // Array comparison depends on order, so reordering the supported entry types fails here even if
  // the set is unchanged.
  EXPECT_EQ(requirements["supported_entry_types"], Json::array({"STOP", "LIMIT", "MARKET"}));
  EXPECT_EQ(requirements["market_requires_candidate_zone"], true);
}

// ---------------------------------------------------------------- entry-type gate

TEST(HybridTraderPlanGate, EntryTypeAgainstTheRoute) {
  // Leaves out ANTI_MARTINGALE and CANDIDATE_ZONE_PULLBACK on purpose, since later checks need
  // kinds that the route does not permit.
  const Json all = classification_allowing({"TRADER_PULLBACK", "TRADER_BREAKOUT", "HEDGE_STOP"});
  // No strategy_kind is given. A trader LIMIT then counts as TRADER_PULLBACK, as the refusal text
  // of the last check in this test confirms.
  EXPECT_EQ(_trader_plan_gate_failure({}, long_plan(), all, {}, {}, "TRADER"), "");
  EXPECT_EQ(_trader_plan_gate_failure({}, long_plan(), all, {}, {}, "MARTINGALE_SINGLE"), "");

  Json untyped = long_plan();
  untyped.erase("entry_type");
  // The quality check stays silent on a missing entry type, so this gate is the one that refuses
  // it.
  EXPECT_EQ(_trader_plan_gate_failure({}, untyped, all, {}, {}, "TRADER"), "交易员计划缺少有效入场方式");

  Json hedge = long_plan();
  hedge["strategy_kind"] = "HEDGE_STOP";
  EXPECT_EQ(_trader_plan_gate_failure({}, hedge, all, {}, {}, "TRADER"), "突破保险单只能使用STOP入场");
  // Changing only the entry type turns the refusal into a pass; the check after it removes
  // HEDGE_STOP from the route and is refused again.
  hedge["entry_type"] = "STOP";
  EXPECT_EQ(_trader_plan_gate_failure({}, hedge, all, {}, {}, "TRADER"), "");
  EXPECT_EQ(_trader_plan_gate_failure({}, hedge, classification_allowing({"TRADER_BREAKOUT"}), {}, {}, "TRADER"),
            "确定性路由未允许突破保险单");

  Json anti = long_plan();
  anti["strategy_kind"] = "ANTI_MARTINGALE";
  // The route does not allow this kind either, yet the message is about the entry type, so that
  // rule is tested before the route. Once STOP_MARKET satisfies it, the route refusal appears.
  EXPECT_EQ(_trader_plan_gate_failure({}, anti, all, {}, {}, "ANTI_MARTINGALE"), "反马丁只能在顺势确认后使用STOP加仓");
  anti["entry_type"] = "STOP_MARKET";
  EXPECT_EQ(_trader_plan_gate_failure({}, anti, all, {}, {}, "ANTI_MARTINGALE"), "确定性路由未允许反马丁");

  Json zone_pullback = long_plan();
  zone_pullback["strategy_kind"] = "CANDIDATE_ZONE_PULLBACK";
  // Permission for TRADER_PULLBACK does not extend to the candidate-zone kind; the route must name
  // it.
  EXPECT_EQ(_trader_plan_gate_failure({}, zone_pullback, classification_allowing({"TRADER_PULLBACK"}), {}, {}, "TRADER"),
            "确定性路由未允许CANDIDATE_ZONE_PULLBACK");
  // A classification without a route permits nothing, so absent data refuses the plan.
  EXPECT_EQ(_trader_plan_gate_failure({}, long_plan(), Json::object(), {}, {}, "TRADER"), "确定性路由未允许TRADER_PULLBACK");
}

TEST(HybridTraderPlanGate, StopPlanFollowsAConfirmedBreakout) {
  const Json ai1 = {{"range_edge_breakout",
                     {{"direction", "LONG"}, {"structure_confirmed", true}, {"breakout_probability", 70}}}};
  Json classification = classification_allowing({"TRADER_BREAKOUT"});
  // Together with AI1's matching direction, structure flag and probability of 70, these fields
  // make the breakout signal confirmed.
  classification["range_edge_breakout"] = {
      {"eligible", true}, {"at_edge", true}, {"direction", "LONG"}, {"price_structure_confirmed", true}};
  Json stop = long_plan(103.0);
  stop["entry_type"] = "STOP_MARKET";
  // A confirmed signal raises the demands on the plan: entry_price alone is not enough for a STOP,
  // and the plan passes once trigger_price is added.
  EXPECT_EQ(_trader_plan_gate_failure(ai1, stop, classification, {}, {}, "TRADER"),
            "突破证据已确认，但AI2未提供同向且完整的交易员STOP保护计划");
  stop["trigger_price"] = 100.0;
  EXPECT_EQ(_trader_plan_gate_failure(ai1, stop, classification, {}, {}, "TRADER"), "");
  // Without a confirmed signal the STOP plan is left to the executor.
  Json unconfirmed = long_plan(103.0);
  // Also lacks trigger_price, but the empty AI1 answer means no confirmed signal, so the stricter
  // completeness rule does not apply.
  unconfirmed["entry_type"] = "STOP";
  EXPECT_EQ(_trader_plan_gate_failure({}, unconfirmed, classification, {}, {}, "TRADER"), "");
}

TEST(HybridTraderPlanGate, MarketEntryNeedsEvidence) {
  Json market_plan = long_plan(103.0);
  market_plan["entry_type"] = "MARKET";
  const Json classification = classification_allowing({"CANDIDATE_ZONE_MARKET", "DIRECT_MARKET"});
  // The route allows both market kinds here, which shows that permission does not replace
  // evidence.
  EXPECT_EQ(_trader_plan_gate_failure({}, market_plan, classification, {}, {}, "TRADER"),
            "市价计划缺少候选区、已发布事件或当前方向结构证据");
  const Json zone_ai1 = {{"candidate_zone",
                          {{"entry_confirmed", true}, {"structure_confirmed", true}, {"direction", "LONG"}, {"probability", 60}}}};
  EXPECT_EQ(_trader_plan_gate_failure(zone_ai1, market_plan, classification, {}, {}, "TRADER"), "");

  // Direct evidence counts only for a plan declared DIRECT_MARKET.
  const Json trend_ai1 = {{"first_leg_direction", "LONG"}, {"regime", "TREND"}};
  const Json quote = {{"bid", 100.0}, {"ask", 100.2}};
  // Exactly the mid of 100.0 and 100.2, so distance from the quote cannot explain the refusal that
  // follows; the missing DIRECT_MARKET kind does.
  market_plan["entry_price"] = 100.1;
  EXPECT_NE(_trader_plan_gate_failure(trend_ai1, market_plan, classification, quote, {}, "TRADER"), "");
  market_plan["strategy_kind"] = "DIRECT_MARKET";
  EXPECT_EQ(_trader_plan_gate_failure(trend_ai1, market_plan, classification, quote, {}, "TRADER"), "");
}

// ---------------------------------------------------------------- range-edge, market and exclusion tests

TEST(HybridRangeEdgeBreakout, ProbabilityAndConfirmationRules) {
  const Json classification = {{"range_edge_breakout",
                                {{"eligible", true}, {"at_edge", true}, {"direction", "LONG"},
                                 {"price_structure_confirmed", false}, {"delta_confirmed", true}}}};
  // Each row sets AI1's probability and Delta side and the local price confirmation. The
  // classification's own delta_confirmed stays true throughout, so the SHORT row shows that AI1's
  // Delta must also point the breakout's way.
  const struct {
    Json probability;
    bool price_confirmed;
    std::string delta;
    bool confirmed;
  } cases[] = {
      {0.7, true, "NONE", true},    // a fraction is a percentage: 70
      {65, false, "LONG", false},   // Delta alone needs 68
      {68, false, "LONG", true},
      {60, true, "NONE", true},     // price confirmation needs 60
      {59, true, "LONG", false},
      {75, false, "SHORT", false},  // Delta against the breakout
  };
  for (const auto& c : cases) {
    Json edge = classification;
    edge["range_edge_breakout"]["price_structure_confirmed"] = c.price_confirmed;
    const Json ai1 = {{"range_edge_breakout",
                       {{"direction", "LONG"}, {"structure_confirmed", true}, {"breakout_probability", c.probability},
                        {"delta_confirmation", c.delta}}}};
    // The plan is a plain LIMIT, yet signal_confirmed can be true: the signal is judged apart from
    // whether the plan may use it.
    const Json verdict = _range_edge_breakout_gate(ai1, long_plan(), edge);
    EXPECT_EQ(verdict["signal_confirmed"], c.confirmed) << c.probability << " " << c.delta;
  }

  const Json ai1 = {{"range_edge_breakout", {{"direction", "LONG"}, {"structure_confirmed", true}, {"breakout_probability", 0.7}}}};
  Json edge = classification;
  edge["range_edge_breakout"]["price_structure_confirmed"] = true;
  Json stop = long_plan(103.0);
  stop["entry_type"] = "STOP";
  const Json incomplete = _range_edge_breakout_gate(ai1, stop, edge);
  // The signal is confirmed but the STOP has no trigger_price, so eligible stays false. The
  // verdict still reports the scaled probability, 0.7 as 70.
  EXPECT_EQ(incomplete["eligible"], false);
  EXPECT_DOUBLE_EQ(incomplete["probability"].get<double>(), 70.0);
  EXPECT_EQ(incomplete["reason"], "突破证据已确认，但AI2未提供同向且完整的交易员STOP保护计划");
  stop["trigger_price"] = 100.0;
  const Json eligible = _range_edge_breakout_gate(ai1, stop, edge);
  EXPECT_EQ(eligible["eligible"], true);
  EXPECT_EQ(eligible["entry_type"], "STOP");
  // The same complete STOP without AI1's evidence gets a different reason, which separates a
  // missing signal from an incomplete plan.
  EXPECT_EQ(_range_edge_breakout_gate({}, stop, edge)["reason"], "未形成震荡边缘突破证据");
}

TEST(HybridMarketEntry, CandidateZoneReadsPercentagesUnscaled) {
  Json plan = long_plan(103.0);
  plan["entry_type"] = "MARKET";
  auto ai1_with = [](Json probability) {
    return Json{{"candidate_zone",
                 {{"entry_confirmed", true}, {"rejection_confirmed", true}, {"direction", "LONG"}, {"probability", probability}}}};
  };
  // Here 0.9 means 0.9 percent and fails, whereas the range-edge gate reads 0.7 as 70. Sharing one
  // conversion between the two would change this result.
  EXPECT_FALSE(_candidate_market_entry_allowed(ai1_with(0.9), plan, {}, {}));
  EXPECT_TRUE(_candidate_market_entry_allowed(ai1_with(60), plan, {}, {}));
  // A SHOCK state overrides evidence that passed on the line before.
  EXPECT_FALSE(_candidate_market_entry_allowed(ai1_with(60), plan, {{"short_term_pressure", {{"state", "SHOCK"}}}}, {}));
  Json no_target = plan;
  // A market entry needs its target as well; good zone evidence does not make up for a plan
  // without one.
  no_target.erase("take_profit_price");
  EXPECT_FALSE(_candidate_market_entry_allowed(ai1_with(60), no_target, {}, {}));
  // The fallback marker and its setup probability.
  const Json market_marker = {{"candidate_market",
                               {{"market_entry_eligible", true}, {"breakout_confirmed", true}, {"direction", "long"},
                                {"setup_probability", 61}}}};
  // The marker has its own field names and a lower-case direction, and its breakout confirmation
  // serves where the zone above used a rejection.
  EXPECT_TRUE(_candidate_market_entry_allowed(market_marker, plan, {}, {}));
}

TEST(HybridMarketEntry, DirectEntryNearTheQuote) {
  // AI1 is NEUTRAL, so the long direction has to come from the route's pressure_direction. The
  // scores are kept low to make the regime decide.
  const Json ai1 = {{"first_leg_direction", "NEUTRAL"}, {"continuation_risk", 30}, {"confidence", 30}, {"regime", "RANGE"}};
  const Json classification = {{"strategy_route", {{"pressure_direction", "LONG"}, {"continuation_risk", 30}, {"direct_market_score", 50}}}};
  const Json quote = {{"bid", 100.0}, {"ask", 100.2}};
  Json plan = long_plan(103.0);
  plan["entry_type"] = "MARKET";
  // A wider stop keeps stop below entry below target for the entries tried here, from 99.35 to
  // 100.95.
  plan["stop_price"] = 98.0;
  auto at = [&](double entry) {
    Json p = plan;
    p["entry_price"] = entry;
    return p;
  };
  EXPECT_FALSE(_direct_market_entry_allowed(ai1, at(100.1), classification, quote));  // too weak, not TREND
  Json trend = ai1;
  // Only the regime changes, and that turns the refusal into permission despite the low scores.
  trend["regime"] = "TREND";
  // Four spreads (0.8) around the mid 100.1 without an ATR.
  EXPECT_TRUE(_direct_market_entry_allowed(trend, at(100.1), classification, quote));
  // 100.85 and 99.35 each lie 0.75 from the mid, inside the 0.8 band; 100.95 lies 0.85 away and
  // fails. At 100.85 the reward is 2.15 against a risk of 2.85, so this function does not judge
  // the ratio.
  EXPECT_TRUE(_direct_market_entry_allowed(trend, at(100.85), classification, quote));
  EXPECT_TRUE(_direct_market_entry_allowed(trend, at(99.35), classification, quote));
  EXPECT_FALSE(_direct_market_entry_allowed(trend, at(100.95), classification, quote));
  // A wider ATR band, a SHORT plan against the LONG pressure, a shock, a crossed quote.
  EXPECT_TRUE(_direct_market_entry_allowed(trend, at(100.95), classification, {{"bid", 100.0}, {"ask", 100.2}, {"atr14", 3.0}}));
  Json short_plan = at(100.1);
  short_plan["direction"] = "SHORT";
  EXPECT_FALSE(_direct_market_entry_allowed(trend, short_plan, classification, quote));
  Json shocked = classification;
  shocked["short_term_pressure"] = {{"state", "EXTREME_RISK"}};
  EXPECT_FALSE(_direct_market_entry_allowed(trend, at(100.1), shocked, quote));
  // A bid above the ask gives no usable quote, and neither does a text that is not a number; both
  // refuse the entry without throwing.
  EXPECT_FALSE(_direct_market_entry_allowed(trend, at(100.1), classification, {{"bid", 100.2}, {"ask", 100.0}}));
  EXPECT_FALSE(_direct_market_entry_allowed(trend, at(100.1), classification, {{"bid", "x"}, {"ask", 100.2}}));
}

TEST(HybridBreakoutExclusion, ZoneBlocksCounterLimitsAndUnretestedSameSideLimits) {
  // An armed long breakout with a zone from 99.88 to 100.24. Shorts are the counter side, longs
  // the breakout side.
  Json route = {{"state", "BREAKOUT_WATCH"},
                {"breakout_exclusion_zone", {{"armed", true}, {"direction", "LONG"}, {"lower", 99.88}, {"upper", 100.24}}}};
  auto limit = [](std::string side, double price) {
    return Json{{"execution", "TRADER"}, {"entry_type", "LIMIT"}, {"direction", side}, {"entry_price", price}};
  };
  const std::string blocked = "突破排除区内的反向LIMIT或未确认回测的同向LIMIT不得提交";
  EXPECT_EQ(_breakout_exclusion_issue(route, limit("SHORT", 99.9), "TRADER"), blocked);
  EXPECT_EQ(_breakout_exclusion_issue(route, limit("LONG", 100.0), "TRADER"), blocked);
  // 100.3 lies above the upper edge of 100.24, so a same-side limit needs no retest there.
  EXPECT_EQ(_breakout_exclusion_issue(route, limit("LONG", 100.3), "TRADER"), "");
  Json retested = limit("LONG", 100.0);
  retested["retest_confirmed"] = true;
  EXPECT_EQ(_breakout_exclusion_issue(route, retested, "TRADER"), blocked);  // the route has not accepted it
  // A retest needs two agreeing marks, one in the plan and one in the zone. This mark stays set
  // for the checks below, where a counter-side ladder level is still refused.
  route["breakout_exclusion_zone"]["accepted_at_route"] = true;
  EXPECT_EQ(_breakout_exclusion_issue(route, retested, "TRADER"), "");

  // Ladder levels: counter-side levels from the lower edge up are blocked; breakout-side never.
  const Json below = {{"execution", "MARTINGALE_TWO_WAY"},
                      {"pending_orders", {{{"side", "SHORT"}, {"entry_price", 99.8}}, {{"side", "LONG"}, {"price", 100.0}}}}};
  // The short at 99.8 is under the lower edge of 99.88, and the long at 100.0 is inside the zone
  // but on the breakout side. The price may stand under entry_price or price.
  EXPECT_EQ(_breakout_exclusion_issue(route, below, "MARTINGALE_TWO_WAY"), "");
  const Json inside = {{"plan", {{"entries", {{{"side", "short"}, {"entry_price", 99.95}}}}}}};
  // Levels are also found under plan.entries, and the ladder gets its own message asking for
  // levels outside the zone.
  EXPECT_EQ(_breakout_exclusion_issue(route, inside, "MARTINGALE_SINGLE"),
            "马丁层级进入突破失效区；仅保留区外具有独立结构依据的层级后重新提交");

  // A flat zone is no zone.
  route["breakout_exclusion_zone"]["upper"] = 99.88;
  EXPECT_EQ(_breakout_exclusion_issue(route, limit("SHORT", 99.9), "TRADER"), "");
}

TEST(HybridBreakoutExclusion, ActiveBreakoutRefusesCounterLimits) {
  // Carries no exclusion zone, so the refusal below rests on the state and direction alone,
  // whatever the limit's price.
  const Json route = {{"state", "BREAKOUT_ACTIVE"}, {"pressure_direction", "LONG"}};
  const Json short_limit = {{"entry_type", "LIMIT"}, {"direction", "SHORT"}, {"entry_price", 90.0}};
  EXPECT_EQ(_breakout_exclusion_issue(route, short_limit, "MARTINGALE_SINGLE"),
            "单边突破路径仍有效，反向LIMIT必须等待路由确认回测/反转后重新生成");
  Json long_limit = short_limit;
  long_limit["direction"] = "LONG";
  EXPECT_EQ(_breakout_exclusion_issue(route, long_limit, "TRADER"), "");
  // A null route means nothing to enforce, so the counter-side limit passes.
  EXPECT_EQ(_breakout_exclusion_issue(nullptr, short_limit, "TRADER"), "");
}

TEST(HybridNewsEntry, ReleasedHighImpactEventOnAFreshCalendar) {
  const Json ai1 = {{"news_trade_setup",
                     {{"phase", "post_release"}, {"structure_confirmed", true}, {"market_entry_eligible", true}, {"direction", "long"}}}};
  // Puts two unusable entries ahead of the real event, a bare string and one with text for its
  // minutes. They must be skipped without stopping the search or counting as a release themselves.
  auto news = [](Json age, Json minutes, Json actual) {
    return Json{{"calendar_freshness", "fresh_network_data"},
                {"calendar_age_seconds", std::move(age)},
                {"nearby_usd_events",
                 {"not an event", {{"minutes_from_now", "soon"}, {"impact", "HIGH"}, {"actual", "1"}},
                  {{"minutes_from_now", std::move(minutes)}, {"impact", "High"}, {"actual", std::move(actual)}}}}};
  };
  EXPECT_TRUE(_news_market_entry_allowed(ai1, news(120, -20, "3.1%")));
  // From here each check spoils one input: 301 seconds is too old where 120 passed, a null age
  // does not count as fresh, 31 minutes is too long ago where 20 passed, and an empty actual value
  // means no published figure.
  EXPECT_FALSE(_news_market_entry_allowed(ai1, news(301, -20, "3.1%")));
  EXPECT_FALSE(_news_market_entry_allowed(ai1, news(nullptr, -20, "3.1%")));
  EXPECT_FALSE(_news_market_entry_allowed(ai1, news(120, -31, "3.1%")));
  EXPECT_FALSE(_news_market_entry_allowed(ai1, news(120, -20, "")));
  Json stale = news(120, -20, "3.1%");
  // The age is still 120 seconds, so the freshness label is a separate condition from the age.
  stale["calendar_freshness"] = "cache";
  EXPECT_FALSE(_news_market_entry_allowed(ai1, stale));
  Json pre = ai1;
  pre["news_trade_setup"]["phase"] = "PRE_RELEASE";
  EXPECT_FALSE(_news_market_entry_allowed(pre, news(120, -20, "3.1%")));
}

// ---------------------------------------------------------------- local protected candidate

// Bid 99.9 / ask 100.1, tick 0.01; M1 and M5 bars ranging 99.5..100.5 with a forming M1 bar.
Json candidate_market() {
  auto bar = [](double open, double high, double low, double close) {
    return Json{{"open", open}, {"high", high}, {"low", low}, {"close", close}};
  };
  Json m1 = Json::array(), m5 = Json::array();
  // The bar at index 8 dips to 98.9 while its neighbours stop at 99.5, which leaves one distinct
  // low in the recent M1 history.
  for (int i = 0; i < 10; ++i) m1.push_back(bar(99.8, 100.5, i == 8 ? 98.9 : 99.5, 100.0));
  m1.push_back(bar(99.7, 100.5, 99.5, 99.9));
  m1.push_back(bar(99.8, 100.5, 99.5, 100.2));
  // The last M1 bar is the forming one; the closes before it rise from 99.9 to 100.2.
  m1.push_back(bar(100.2, 100.6, 99.9, 100.4));
  for (int i = 0; i < 4; ++i) m5.push_back(bar(99.8, 100.5, 99.0, 100.0));
  return {{"bid", 99.9},
          {"ask", 100.1},
          {"symbol_rules", {{"tick_size", 0.01}, {"point", 0.01}}},
          {"timeframe_features", {{"m1", {{"atr14", 1.2}}}}},
          {"timeframes", {{"m1", m1}, {"m5", m5}}}};
}

TEST(HybridLocalCandidate, ProtectedCandidateFromTheRoute) {
  const Json route = {{"allowed_strategies", {"TRADER_PULLBACK", "TRADER_BREAKOUT"}},
                      {"preferred_execution", "TRADER_PULLBACK"}};
  const std::optional<Json> candidate = _protected_hybrid_local_candidate(Json::object(), candidate_market(), {}, route);
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ((*candidate)["_provider"], "local_protected_fallback");
  // These marks let a reader of the plan tell a locally built candidate from a model's answer.
  EXPECT_EQ((*candidate)["local_candidate_fallback"], true);
  EXPECT_EQ((*candidate)["action"], "ALLOW_EA");
  EXPECT_EQ((*candidate)["execution"], "TRADER");
  EXPECT_TRUE((*candidate)["candidate_id"].is_string());
  const std::string kind = (*candidate)["strategy_kind"].get<std::string>();
  // Pins only that the kind is one the route allows, not that the preferred pullback wins.
  EXPECT_TRUE(kind == "TRADER_PULLBACK" || kind == "TRADER_BREAKOUT") << kind;
  EXPECT_GT((*candidate)["stop_price"].get<double>(), 0.0);

  // No candidate comes from a route offering only WAIT, an empty list, a route that is text, or an
  // array as first argument. A zero quote fails as well, even with a good route.
  EXPECT_FALSE(_protected_hybrid_local_candidate({}, candidate_market(), {}, {{"allowed_strategies", {"WAIT"}}}));
  EXPECT_FALSE(_protected_hybrid_local_candidate({}, candidate_market(), {}, {{"allowed_strategies", Json::array()}}));
  EXPECT_FALSE(_protected_hybrid_local_candidate({}, candidate_market(), {}, "route"));
  EXPECT_FALSE(_protected_hybrid_local_candidate(Json::array(), candidate_market(), {}, route));
  EXPECT_FALSE(_protected_hybrid_local_candidate({}, {{"bid", 0}, {"ask", 0}}, {}, route));  // no usable mid
}

}  // namespace
}  // namespace brightloom::detail
