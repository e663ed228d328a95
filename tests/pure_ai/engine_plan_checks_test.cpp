/*
 * Pins the pure checks a trade plan goes through: capping its confidence, refusing weak breakout
 * entries, building a market fallback plan and judging price alerts. Each test hands literal JSON
 * or a small TradePlan to a free function and compares the changed plan, the returned text or the
 * returned flag. An empty rejection text means the entry passes; otherwise it names the reasons,
 * and the tests match the wording exactly almost throughout. The builders return inputs that pass,
 * so a test spoils one value and knows which rule answered.
 */
#include "brightloom/pure_ai/engine_plan_checks.h"

#include <gtest/gtest.h>

#include "brightloom/base/decimal.h"

namespace brightloom::pure_ai {
namespace {

// The zero for reaching the target is lower than 70 but does not count as a component, so the
// minimum is taken over 70 and 90. That gives 70, which is below the stated 80 and replaces it,
// and the old value is kept beside it.
TEST(PlanCalibration, CapsTheHeadlineByItsWeakestPositiveComponent) {
  Json plan{{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 70},
            {"take_profit_reach_confidence", 0}, {"stop_invalidation_resistance_confidence", 90}};
  calibrate_plan_confidence(plan);
  EXPECT_EQ(plan["confidence"], 70.0);
  EXPECT_EQ(plan["confidence_before_calibration"], 80.0);
  EXPECT_EQ(plan["confidence_calibration"],
            (Json{{"method", "weakest_critical_component"}, {"limiting_component", "entry_thesis_confidence"},
                  {"limiting_value", 70.0}}));

  // Numbers up to one are read as fractions, whether they come as numbers or as text. Here 0.85
  // becomes 85, 0.6 becomes 60 and 0.9 becomes 90, so the cap is 60.
  Json fractions{{"action", "PLAN_SHORT"}, {"confidence", "0.85"}, {"entry_thesis_confidence", 0.6},
                 {"estimated_target_before_stop_probability", "0.9"}};
  calibrate_plan_confidence(fractions);
  EXPECT_EQ(fractions["confidence"], 60.0);
  EXPECT_EQ(fractions["confidence_before_calibration"], 85.0);
}

TEST(PlanCalibration, NeverRaisesAndLeavesPlansItCannotJudge) {
  // Each plan fails a different precondition: at least two components, a cap below the stated
  // confidence (70 does not lower 60), a plan action, and a confidence that reads as a number.
  const std::vector<Json> unchanged{
      {{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 70}},  // one component
      {{"action", "PLAN_LONG"}, {"confidence", 60}, {"entry_thesis_confidence", 70}, {"take_profit_reach_confidence", 90}},
      {{"action", "no_trade"}, {"confidence", 80}, {"entry_thesis_confidence", 10}, {"take_profit_reach_confidence", 20}},
      {{"action", "PLAN_LONG"}, {"confidence", "high"}, {"entry_thesis_confidence", 10}, {"take_profit_reach_confidence", 20}},
  };
  for (const Json& original : unchanged) {
    Json plan = original;
    calibrate_plan_confidence(plan);
    // Comparing the whole object also proves that no calibration fields were added to a plan that
    // was left alone.
    EXPECT_EQ(plan, original) << original.dump();
  }
  Json percent_text{{"action", "PLAN_LONG"}, {"confidence", "80%"}, {"entry_thesis_confidence", "75%"},
                    {"take_profit_reach_confidence", 90}};
  calibrate_plan_confidence(percent_text);
  EXPECT_EQ(percent_text["confidence"], 75.0);
}

// Any side other than LONG gives a PLAN_SHORT action, while the side text itself is stored as
// passed. STOP_MARKET matters, because a LIMIT entry skips the breakout gate.
TradePlan stop_plan(const std::string& side, double entry, double stop, double target) {
  TradePlan plan;
  plan.action = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan.side = side;
  plan.entry_type = "STOP_MARKET";
  plan.entry_price = decimal::from_double(entry);
  plan.stop_price = decimal::from_double(stop);
  plan.take_profit_price = decimal::from_double(target);
  return plan;
}

// The guard block holds just enough to pass: three M5 bars are accepted and two are not. Only the
// odds of reaching the target before the stop vary, given in percent.
Json qorv_plan(double target_first) {
  return Json{{"_provider", "qorv"},
              {"candidate_id", "trader_breakout:1"},
              {"confidence", 80},
              {"estimated_target_before_stop_probability", target_first},
              {"local_breakout_guard",
               {{"side", "LONG"}, {"structure", 99.0}, {"noise", 0.5}, {"m1_bars", 6}, {"m5_bars", 3}, {"cost_distance", 0.2}}}};
}

TEST(BreakoutGate, DecisionServicePathNeedsTheTargetOddsThatCoverRiskAndCost) {
  const TradePlan plan = stop_plan("LONG", 100, 98, 104);  // risk 2, reward 4, cost 0.2
  const BreakoutGateInput input{"short", 55, false};
  // Without cost the break-even odds are 2 / (2 + 4) = 33.3%, and with cost added to the risk 2.2
  // / 6 = 36.7%. The gate asks for more than either, so 38 fails although it is above both, and
  // 38.7 passes.
  EXPECT_EQ(breakout_rejection(qorv_plan(38), plan, input), "Qorv预计先到止盈的机会不足以覆盖当前盈亏比和成本（需38.7%）");
  EXPECT_EQ(breakout_rejection(qorv_plan(38.7), plan, input), "");

  // Odds of 90 clear the odds check easily, so the rejection can only come from the local
  // structure.
  Json thin = qorv_plan(90);
  thin["local_breakout_guard"]["m5_bars"] = 2;
  EXPECT_EQ(breakout_rejection(thin, plan, input), "Qorv触发位缺少有效M1/M5结构或噪声缓冲");
  // A value that is not a number gets its own message, separate from a structure that is readable
  // but too thin.
  Json unreadable = qorv_plan(90);
  unreadable["local_breakout_guard"]["noise"] = "wide";
  EXPECT_EQ(breakout_rejection(unreadable, plan, input), "Qorv本地突破结构无效");
  // The target is 0.1 away and the cost is 0.2, so nothing is left after cost. Odds of 90 would
  // not cover this either, since 2 / 2.1 is 95.2%, so the test also pins that the missing room is
  // what gets reported.
  EXPECT_EQ(breakout_rejection(qorv_plan(90), stop_plan("LONG", 100, 98, 100.1), input), "Qorv突破目标没有足够的成本后空间");

  // A missing confidence never passes, not even at gate 0.
  Json no_confidence = qorv_plan(90);
  no_confidence.erase("confidence");
  // Reading the missing value as 0 would satisfy a gate of 0, so absence has to be told apart from
  // a real zero.
  EXPECT_EQ(breakout_rejection(no_confidence, plan, {"short", 0, false}), "总置信度低于设置门槛0%");
  EXPECT_EQ(breakout_rejection(qorv_plan(90), plan, {"short", 82.5, false}), "总置信度低于设置门槛82.5%");

  // The hybrid executor always takes the model path.
  EXPECT_NE(breakout_rejection(qorv_plan(90), plan, {"short", 55, true}).find("突破确认不足"), std::string::npos);
}

// Everything except the two parameters is set to pass, so a rejection points at the thesis or the
// confirmation confidence.
Json model_plan(double thesis, double confirmation) {
  return Json{{"confidence", 80},
              {"entry_thesis_confidence", thesis},
              {"estimated_target_before_stop_probability", 70},
              {"breakout_confirmation",
               {{"pre_breakout_compression_confirmed", true},
                {"directional_order_flow_confirmed", true},
                {"trigger_beyond_structure_and_noise", true},
                {"continuation_expansion_confirmed", true},
                {"room_to_next_liquidity_target_confirmed", true},
                {"confirmation_confidence", confirmation},
                {"false_breakout_risk_pct", 20}}}};
}

TEST(BreakoutGate, ModelPathThresholdsFollowTheProfileAndTheStopGate) {
  const TradePlan plan = stop_plan("LONG", 100, 98, 104);
  const BreakoutGateInput scalp70{"scalp", 70, false};
  // The limits are inclusive. Scalp at gate 70 accepts a thesis of 65 with a confirmation of 70,
  // and short at gate 50 accepts 55 with 60; slightly lower values give both reasons, joined in a
  // fixed order.
  EXPECT_EQ(breakout_rejection(model_plan(65, 70), plan, scalp70), "");
  EXPECT_EQ(breakout_rejection(model_plan(64, 69), plan, scalp70), "入场逻辑尚未充分确认；突破确认不足");
  const BreakoutGateInput short50{"short", 50, false};
  EXPECT_EQ(breakout_rejection(model_plan(55, 60), plan, short50), "");
  EXPECT_EQ(breakout_rejection(model_plan(54.9, 59.9), plan, short50), "入场逻辑尚未充分确认；突破确认不足");

  // The text "true" does not count as a confirmed flag; only a JSON boolean does. The erased
  // expansion flag is reported for scalp at 70 but not for short at 50, where it is optional.
  Json text_flag = model_plan(65, 70);
  text_flag["breakout_confirmation"]["directional_order_flow_confirmed"] = "true";
  text_flag["breakout_confirmation"].erase("continuation_expansion_confirmed");
  EXPECT_EQ(breakout_rejection(text_flag, plan, {"short", 50, false}), "方向订单流未确认");
  EXPECT_EQ(breakout_rejection(text_flag, plan, scalp70), "方向订单流未确认；突破后的波动扩张未确认");

  // The gate concerns stop entries only, so a limit entry passes even with an empty plan object
  // and no confidence at all.
  TradePlan limit = plan;
  limit.entry_type = "LIMIT";
  EXPECT_EQ(breakout_rejection(Json::object(), limit, scalp70), "");
}

TEST(BreakoutGate, MissingEvidenceNeverPasses) {
  const TradePlan plan = stop_plan("LONG", 100, 98, 104);
  // All the percentages are high, so the five reasons come purely from the absent confirmation
  // block. A missing risk figure counts as too high a risk, not as none.
  Json bare{{"confidence", 80}, {"entry_thesis_confidence", 80}, {"estimated_target_before_stop_probability", 80}};
  EXPECT_EQ(breakout_rejection(bare, plan, {"short", 50, false}),
            "突破确认不足；假突破风险过高；突破前压缩或蓄力未确认；方向订单流未确认；触发位未越过结构与噪声缓冲");

  // Null stands for a key that is removed below. The last value is the boundary: a risk of exactly
  // 40 still passes.
  for (const Json& risk : {Json(nullptr), Json(""), Json("low"), Json(40.0)}) {
    Json plan_json = model_plan(80, 80);
    if (risk.is_null()) {
      plan_json["breakout_confirmation"].erase("false_breakout_risk_pct");
    } else {
      plan_json["breakout_confirmation"]["false_breakout_risk_pct"] = risk;
    }
    EXPECT_EQ(breakout_rejection(plan_json, plan, {"short", 50, false}), risk == Json(40.0) ? "" : "假突破风险过高")
        << risk.dump();
  }
  Json empty_confidence = model_plan(80, 80);
  empty_confidence["confidence"] = "";
  EXPECT_EQ(breakout_rejection(empty_confidence, plan, {"short", 0, false}), "总置信度低于设置门槛0%");
}

TEST(MarketFallback, OneVolatilityBaseOfRiskAlongTheFirstLeg) {
  const Json context{{"bid", 99.85}, {"ask", 100.15}, {"timeframe_features", {{"m5", {{"atr14", 3.2}}}}}};
  const Json wait{{"action", "NO_TRADE"}, {"first_leg_direction", "LONG"}, {"confidence", 58},
                  {"recommended_risk_pct_total_balance", 0.5}};
  // The stop lies one ATR from the entry, 100 - 3.2 = 96.8, and the target lies 1.5 times that
  // distance the other way, 100 + 4.8 = 104.8.
  const auto plan = mandatory_market_fallback(wait, {Json(nullptr), context, 100, "short", 0.01, 1.5});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["action"], "PLAN_LONG");
  EXPECT_EQ((*plan)["entry_type"], "MARKET");
  EXPECT_EQ((*plan)["entry_price"], 100.0);
  EXPECT_EQ((*plan)["stop_price"], 96.8);
  EXPECT_EQ((*plan)["take_profit_price"], 104.8);
  EXPECT_EQ((*plan)["entry_thesis_confidence"], 58);
  EXPECT_EQ((*plan)["recommended_risk_pct_total_balance"], 0.5);
  EXPECT_EQ((*plan)["execution_mode"], "DIRECT_MARKET_FALLBACK");

  // No volatility: twelve ticks; the direction comes from AI1 when the plan names none.
  const Json quiet{{"bid", 99.975}, {"ask", 100.025}, {"timeframe_features", Json::object()}};
  const Json ai1{{"first_leg_direction", "SHORT"}};
  // Twelve ticks of 0.01 make a distance of 0.12. For a short the stop goes above, at 100.12, and
  // a ratio of 1.0 puts the target at 99.88.
  const auto ticks = mandatory_market_fallback(Json{{"action", "NO_TRADE"}}, {ai1, quiet, 100, "short", 0.01, 1.0});
  ASSERT_TRUE(ticks);
  EXPECT_EQ((*ticks)["side"], "SHORT");
  EXPECT_EQ((*ticks)["stop_price"], 100.12);
  EXPECT_EQ((*ticks)["take_profit_price"], 99.88);
  // The plan named no confidence, so the fallback reports zero instead of inventing one.
  EXPECT_EQ((*ticks)["confidence"], 0);

  // No plan is built without a usable direction, without a timeframe_features object, or when
  // neither volatility nor a tick size gives a distance. An empty features object is different:
  // with a valid tick it uses the tick distance, as above.
  EXPECT_FALSE(mandatory_market_fallback(Json{{"first_leg_direction", "NEUTRAL"}}, {Json(nullptr), context, 100, "short", 0.01, 1.5}));
  EXPECT_FALSE(mandatory_market_fallback(wait, {Json(nullptr), Json{{"bid", 1}, {"ask", 1}}, 100, "short", 0.01, 1.5}));
  EXPECT_FALSE(mandatory_market_fallback(
      wait, {Json(nullptr), Json{{"bid", 1}, {"ask", 1}, {"timeframe_features", Json::object()}}, 100, "short", 0, 1.5}));
}

TEST(PriceAlert, LineInItsDirectionUntilItExpires) {
  const Json below{{"price", 99.0}, {"direction", "BELOW"}, {"expires_at", 1000.0}};
  EXPECT_FALSE(price_alert_expired(below, 999.0));
  // The expiry moment itself already counts as expired. A null alert or one without expires_at is
  // expired too, so an incomplete alert cannot stay armed.
  EXPECT_TRUE(price_alert_expired(below, 1000.0));
  EXPECT_TRUE(price_alert_expired(Json(nullptr), 0.0));
  EXPECT_TRUE(price_alert_expired(Json{{"price", 99.0}, {"direction", "BELOW"}}, 5.0));
  EXPECT_TRUE(price_alert_line_reached(below, 98.9));
  EXPECT_TRUE(price_alert_line_reached(below, 99.0));
  EXPECT_FALSE(price_alert_line_reached(below, 99.1));
  // Zero is below 99 but is not a usable price, so it must not trigger a BELOW alert.
  EXPECT_FALSE(price_alert_line_reached(below, 0.0));
  const Json above{{"price", 101.0}, {"direction", "ABOVE"}, {"expires_at", 1000.0}};
  EXPECT_TRUE(price_alert_line_reached(above, 101.0));
  EXPECT_FALSE(price_alert_line_reached(above, 100.9));
  // A price of 200 is well past 101, yet an unknown direction reaches nothing.
  EXPECT_FALSE(price_alert_line_reached(Json{{"price", 101.0}, {"direction", "SIDEWAYS"}}, 200.0));
}

}  // namespace
}  // namespace brightloom::pure_ai
