/*
 * Checks the rules between an AI answer and an order: parsing into a TradePlan, splitting into
 * layers, direction locks, confidence and reward/risk gates, distance floors, pending-order guards
 * and the review of open positions. The builders give plans that pass, and a test then changes one
 * field to reach one rule. refusal_of runs a call and hands back the refusal text, so the exact
 * messages are part of what is fixed here; unreadable input is mostly expected as a ValueError
 * instead. Prices are compared as decimals, because several limits are met exactly at the
 * boundary.
 */
#include "brightloom/pure_ai/validation.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/trade_plans.h"

namespace brightloom::pure_ai {
namespace {

// Builds expected prices from text, so that they are exact decimals and not rounded binary values.
Decimal D(const char* text) { return decimal::parse(text); }

using testing::refusal_of;

// A valid long against a current price of 100: the entry is below the market, and reward 4 over
// risk 2 gives 2. The parameters are Json so that tests can pass text, numbers or null.
Json long_limit(Json entry = "99", Json stop = "97", Json take = "103") {
  return Json{{"action", "PLAN_LONG"}, {"entry_type", "LIMIT"},     {"entry_price", entry},
              {"stop_price", stop},    {"take_profit_price", take}, {"confidence", 72}};
}

// ---- Parsing -----------------------------------------------------------------------------------

TEST(ParseTradePlan, ActionAliasesAndUnknownActions) {
  // "trade" takes its direction from side, a missing entry type becomes LIMIT, and a confidence of
  // 0.8 is read as 80 percent.
  Json raw{{"action", "trade"}, {"side", "short"}, {"entry_price", "101"}, {"stop_price", "103"},
           {"take_profit_price", "98"}, {"confidence", 0.8}};
  TradePlan plan = parse_trade_plan(raw, D("100"));
  EXPECT_EQ(plan.action, "PLAN_SHORT");
  EXPECT_EQ(plan.side, "SHORT");
  EXPECT_EQ(plan.entry_type, "LIMIT");
  EXPECT_DOUBLE_EQ(plan.confidence, 80.0);

  // An unknown action is not guessed at: it becomes NO_TRADE. The raw answer still holds side and
  // prices, and the plan must drop them so that nothing downstream can trade on them. The wait
  // time is what remains of use.
  raw["action"] = "BUY";
  raw["wait_minutes"] = 25;
  TradePlan none = parse_trade_plan(raw, D("100"));
  EXPECT_EQ(none.action, "NO_TRADE");
  EXPECT_EQ(none.side, "");
  EXPECT_EQ(none.entry_type, "");
  EXPECT_FALSE(none.entry_price || none.stop_price || none.take_profit_price || none.trigger_price);
  EXPECT_EQ(none.expires_minutes, 25);
}

TEST(ParseTradePlan, RewardRiskFloorAndPriceOrder) {
  // Reward 1 over risk 2 meets the floor; in the next case 0.98 over 2 gives 0.49 and misses it.
  EXPECT_NO_THROW(parse_trade_plan(long_limit("99", "97", "100"), D("100")));  // exactly 0.5
  EXPECT_EQ(refusal_of([] { parse_trade_plan(long_limit("99", "97", "99.98"), D("100")); }),
            "reward/risk must be at least 0.5");
  EXPECT_EQ(refusal_of([] { parse_trade_plan(long_limit("99", "99.5", "103"), D("100")); }),
            "long requires stop < entry < take profit");
  // For a short, the stop of 99 and the target of 104 are both on the wrong side of the entry at
  // 101.
  Json short_plan = long_limit("101", "99", "104");
  short_plan["action"] = "PLAN_SHORT";
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(short_plan, D("100")); }), "short requires take profit < entry < stop");
  Json bad_type = long_limit();
  bad_type["entry_type"] = "STOP_LIMIT";
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(bad_type, D("100")); }), "invalid entry type");
}

TEST(ParseTradePlan, EntriesAlreadyReachedAreRefusedUnlessFilled) {
  // Entry and current price are equal, which already counts as reached: a resting limit has to be
  // strictly better than the market, and a stop trigger strictly beyond it.
  Json limit = long_limit("100", "97", "106");
  Json stop{{"action", "PLAN_LONG"}, {"entry_type", "STOP_MARKET"}, {"trigger_price", "100"},
            {"stop_price", "97"},    {"take_profit_price", "106"},  {"confidence", 60}};
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(limit, D("100")); }), "long maker LIMIT entry must be below current price");
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(stop, D("100")); }), "long STOP_MARKET trigger must be above current price");
  // The third argument says that the order has been filled. The comparison with the current price
  // is then skipped, since a filled entry has naturally been reached.
  EXPECT_NO_THROW(parse_trade_plan(limit, D("100"), true));
  // The raw stop order has a trigger but no entry price; the parsed plan uses the trigger for
  // both.
  TradePlan filled = parse_trade_plan(stop, D("100"), true);
  EXPECT_EQ(filled.entry_price, D("100"));
  EXPECT_EQ(filled.trigger_price, D("100"));
}

TEST(ParseTradePlan, MarketEntryUsesTheCallersPrice) {
  // The AI's entry of 50 must be ignored. Had it been used, the stop at 97 would lie above the
  // entry and the plan would be refused.
  Json raw = long_limit("50", "97", "103");
  raw["entry_type"] = "market";
  TradePlan plan = parse_trade_plan(raw, D("100.25"));
  EXPECT_EQ(plan.entry_price, D("100.25"));
  EXPECT_FALSE(plan.trigger_price);
}

TEST(ParseTradePlan, BoundedWholeNumbers) {
  struct Case {
    Json wait;
    std::int64_t expected;
  };
  // Unreadable text and null fall back to 10, fractions are cut off, and readable numbers are held
  // between 1 and 1440.
  for (const auto& c : std::vector<Case>{{"abc", 10}, {0, 1}, {5000, 1440}, {"12.9", 12}, {nullptr, 10}}) {
    Json raw{{"action", "NO_TRADE"}, {"wait_minutes", c.wait}};
    EXPECT_EQ(parse_trade_plan(raw, D("100")).expires_minutes, c.expected) << c.wait;
  }
  Json raw = long_limit();
  // The holding time has its own lower bound: 2 minutes are raised to 5.
  raw["expected_holding_minutes"] = 2;
  EXPECT_EQ(parse_trade_plan(raw, D("100")).expected_holding_minutes, 5);
  // Infinity counts as unreadable and gives the default of 7, not the upper bound of 9.
  EXPECT_EQ(detail::_bounded_int("inf", 7, 1, 9), 7);
}

TEST(ParseTradePlan, CompositeSizingConfidence) {
  // Qualities raise or lower the sizing value and risks reduce it: the result of 57 is below the
  // lowest quality given, 70. The fraction 0.7 and the percentage 90 may be mixed.
  Json raw = long_limit();
  raw["confidence"] = 70;
  raw["directional_thesis_quality"] = 0.7;
  raw["entry_location_quality"] = 90;
  raw["target_reachability"] = "not a number";  // skipped
  raw["countertrend_risk"] = 30;
  raw["latency_staleness"] = 40;
  TradePlan plan = parse_trade_plan(raw, D("100"));
  EXPECT_NEAR(plan.sizing_confidence, 57.0, 1e-9);
  // The plan's own confidence is left alone; the composite goes into sizing_confidence.
  EXPECT_DOUBLE_EQ(plan.confidence, 70.0);
  // Without quality or risk fields, sizing simply uses the stated confidence of 72.
  EXPECT_DOUBLE_EQ(parse_trade_plan(long_limit(), D("100")).sizing_confidence, 72.0);
  // A countertrend risk of 70 alone halves the 80. With both risks at 100 the floor applies, and
  // 80 x 0.35 = 28 remains.
  EXPECT_DOUBLE_EQ(detail::_composite_sizing_confidence(Json{{"countertrend_risk", 70}}, 80), 40.0);
  // The penalty factor never drops below 0.35.
  EXPECT_DOUBLE_EQ(detail::_composite_sizing_confidence(Json{{"countertrend_risk", 100}, {"latency_staleness", 100}}, 80),
                   28.0);
}

TEST(ParseTradePlan, PriceAlertsOfNoTrade) {
  // An alert makes sense only while its price is still ahead. At 101 an ABOVE alert for 100 has
  // been passed and is dropped without an error; at 99 it is kept.
  Json raw{{"action", "NO_TRADE"}, {"price_alert", {{"price", "100"}, {"direction", "above"}, {"reason", "r"}}}};
  TradePlan reached = parse_trade_plan(raw, D("101"));
  EXPECT_FALSE(reached.alert_price);
  EXPECT_EQ(reached.alert_direction, "");
  TradePlan waiting = parse_trade_plan(raw, D("99"));
  EXPECT_EQ(waiting.alert_price, D("100"));
  EXPECT_EQ(waiting.alert_direction, "ABOVE");
  EXPECT_EQ(waiting.alert_reason, "r");
  // A valid direction announces an alert, so an unreadable price is refused rather than dropped.
  raw["price_alert"]["price"] = "soon";
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(raw, D("99")); }), "价格提醒字段不是有效数字");
  raw["price_alert"]["direction"] = "SIDEWAYS";  // no direction: the price is not read
  EXPECT_NO_THROW(parse_trade_plan(raw, D("99")));
}

TEST(ParseTradePlan, NonFiniteNumbersAreRefused) {
  // One message covers NaN, both infinities and null, whichever of the three prices is affected.
  const std::string prices = "入场、止损或止盈价格字段不是有效数字";
  EXPECT_EQ(refusal_of([] { parse_trade_plan(long_limit("NaN"), D("100")); }), prices);
  EXPECT_EQ(refusal_of([] { parse_trade_plan(long_limit("99", "-inf"), D("100")); }), prices);
  EXPECT_EQ(refusal_of([] { parse_trade_plan(long_limit("99", "97", "Infinity"), D("100")); }), prices);
  EXPECT_EQ(refusal_of([] { parse_trade_plan(long_limit("99", nullptr), D("100")); }), prices);
  Json alert{{"action", "NO_TRADE"}, {"price_alert", {{"price", "nan"}, {"direction", "BELOW"}}}};
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(alert, D("100")); }), "价格提醒字段不是有效数字");
  Json risk = long_limit();
  // The risk percentage is optional but not forgiving: null means 0, while unreadable or infinite
  // text is refused, so a bad value cannot silently turn into a default size.
  risk["recommended_risk_pct_total_balance"] = "inf";
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(risk, D("100")); }), "推荐风险比例字段不是有效数字");
  risk["recommended_risk_pct_total_balance"] = "a lot";
  EXPECT_EQ(refusal_of([&] { parse_trade_plan(risk, D("100")); }), "推荐风险比例字段不是有效数字");
  risk["recommended_risk_pct_total_balance"] = nullptr;
  EXPECT_EQ(parse_trade_plan(risk, D("100")).recommended_risk_pct, 0);
  risk["recommended_risk_pct_total_balance"] = "2.5";
  EXPECT_EQ(parse_trade_plan(risk, D("100")).recommended_risk_pct, D("2.5"));
}

TEST(ParseTradePlan, ConfidenceGivenAndUnreadable) {
  struct Case {
    Json confidence;
    bool given;
  };
  // Null, empty and blank text count as "not given", but 0 is a real answer. The plan parses
  // either way; the distinction matters later in validate_execution_thresholds, which refuses a
  // missing confidence.
  for (const auto& c : std::vector<Case>{{nullptr, false}, {"", false}, {" ", false}, {0, true}, {"55", true}}) {
    Json raw = long_limit();
    raw["confidence"] = c.confidence;
    EXPECT_EQ(parse_trade_plan(raw, D("100")).confidence_given, c.given) << c.confidence;
  }
  Json absent = long_limit();
  absent.erase("confidence");
  EXPECT_FALSE(parse_trade_plan(absent, D("100")).confidence_given);
  // Text that is not a number differs from a missing value and throws.
  Json word = long_limit();
  word["confidence"] = "high";
  EXPECT_THROW(parse_trade_plan(word, D("100")), ValueError);
}

TEST(ParseTradePlan, ExtraEntriesKeepTheFirstFiveUsable) {
  Json extras = Json::array();
  // Seven entries at 98 down to 92, of which the second has no stop. The limit of five is applied
  // before unusable entries are skipped: e2 leaves a gap, and e6 does not move up to fill it.
  for (int i = 1; i <= 7; ++i) {
    Json extra{{"entry_type", "limit"}, {"entry_price", 99 - i}, {"stop_price", 90}, {"take_profit_price", 110},
               {"thesis", "e" + std::to_string(i)}, {"confidence", 0.9}, {"confirmation", ""}};
    if (i == 2) extra.erase("stop_price");
    extras.push_back(extra);
  }
  Json raw = long_limit();
  raw["additional_entries"] = extras;
  TradePlan plan = parse_trade_plan(raw, D("100"));
  ASSERT_EQ(plan.additional_entries.size(), 4u);
  std::vector<std::string> theses;
  for (const auto& extra : plan.additional_entries) theses.push_back(extra["thesis"]);
  EXPECT_EQ(theses, (std::vector<std::string>{"e1", "e3", "e4", "e5"}));
  // The kept entry is normalised: the type is in upper case, prices become text, and the empty
  // confirmation disappears. Its confidence stays 0.9 as given and is not scaled here.
  EXPECT_EQ(plan.additional_entries[0],
            (Json{{"entry_type", "LIMIT"}, {"entry_price", "98"}, {"stop_price", "90"}, {"take_profit_price", "110"},
                  {"thesis", "e1"}, {"confidence", 0.9}}));
}

// ---- Layers ------------------------------------------------------------------------------------

TradePlan layered(std::vector<Json> extras, double confidence = 72, const char* risk = "3") {
  // Parses a valid base plan first, then sets confidence, risk and extras directly. The extras
  // thus skip the parser's filtering, and malformed ones reach build_trade_layers.
  TradePlan plan = parse_trade_plan(long_limit("100", "95", "110"), D("101"));
  plan.confidence = confidence;
  plan.recommended_risk_pct = D(risk);
  for (auto& extra : extras) plan.additional_entries.push_back(extra);
  return plan;
}

// A confidence of 80 clears the 77 needed next to the default first layer of 72, so extras pass
// unless a test lowers it.
Json extra(const char* entry, const char* stop, double confidence = 80, const char* type = "LIMIT") {
  return Json{{"entry_type", type}, {"entry_price", entry}, {"stop_price", stop}, {"take_profit_price", "110"},
              {"confidence", confidence}};
}

TEST(BuildTradeLayers, SharedStopAndRiskSplit) {
  // The layers share the deepest stop, the lowest of 95, 94 and 93, so one price invalidates the
  // whole idea. The total risk of 3 is divided by three layers and does not grow with their
  // number.
  auto layers = build_trade_layers(layered({extra("98", "94"), extra("96", "93")}), D("101"), true, 3);
  ASSERT_EQ(layers.size(), 3u);
  for (const auto& layer : layers) {
    EXPECT_EQ(layer.stop_price, D("93"));
    EXPECT_EQ(layer.recommended_risk_pct, D("1"));
    // The extras have become layers of their own; leaving them in place as well would allow the
    // same entries to be expanded twice.
    EXPECT_TRUE(layer.additional_entries.empty());
    EXPECT_EQ(layer.entry_type, "LIMIT");
  }
  EXPECT_EQ(layers[1].entry_price, D("98"));
  EXPECT_EQ(layers[2].entry_price, D("96"));

  // With layering switched off, the first entry keeps its own stop at 95 and the full risk of 3,
  // and the extra is dropped.
  auto single = build_trade_layers(layered({extra("98", "94")}), D("101"), false, 3);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].recommended_risk_pct, D("3"));
  EXPECT_EQ(single[0].stop_price, D("95"));
  EXPECT_TRUE(single[0].additional_entries.empty());
}

TEST(BuildTradeLayers, MaximumLimitsTheLayers) {
  // The first entry and five extras could make six layers. A maximum of 9 still gives five, so
  // there is a fixed cap besides the caller's limit.
  std::vector<Json> extras{extra("98", "94"), extra("96", "93"), extra("94", "92"), extra("92", "91"),
                           extra("90", "89")};
  EXPECT_EQ(build_trade_layers(layered(extras), D("101"), true, 2).size(), 2u);
  EXPECT_EQ(build_trade_layers(layered(extras), D("101"), true, 9).size(), 5u);
  EXPECT_EQ(build_trade_layers(layered(extras), D("101"), true, 1).size(), 1u);
}

TEST(BuildTradeLayers, RefusalsOfTheWholeIdea) {
  // One faulty extra refuses the whole plan, instead of leaving a smaller set of layers. Here the
  // second extra at 99 is nearer than the first at 98, while a long has to go deeper with each
  // layer.
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "94"), extra("99", "94")}), D("101"), true, 3); }),
            "多单附加层必须按更深支撑从近到远排列");
  // The requirement is the first layer's confidence plus 5, here 72 + 5 = 77, but at least 70.
  // With a first layer of 60 the sum would be 65, so the floor of 70 decides in the next case.
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "94", 76.9)}), D("101"), true, 3); }),
            "附加入场层置信度必须至少77.0%，并明显高于第一层");
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "94", 69)}, 60), D("101"), true, 3); }),
            "附加入场层置信度必须至少70.0%，并明显高于第一层");
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "94", 80, "MARKET")}), D("101"), true, 3); }),
            "附加入场层必须是Limit，不能用第二个市价或突破单替代结构确认");
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "99")}), D("101"), true, 3); }),
            "多单附加层必须满足止损 < 入场 < 止盈");
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("-1", "-2")}), D("101"), true, 3); }),
            "附加入场层价格必须为有限正数");
  // Negative and infinite prices can be read but are not usable; "low" further down cannot be read
  // at all and gets a message of its own.
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "-inf")}), D("101"), true, 3); }),
            "附加入场层价格必须为有限正数");
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("98", "low")}), D("101"), true, 3); }),
            "附加入场层缺少有效的入场、止损或止盈价格");
  // The last argument is the smallest spacing between layers. From 100 to 99.5 is 0.5, too close
  // to 0.75 to improve the average price.
  EXPECT_EQ(refusal_of([] { build_trade_layers(layered({extra("99.5", "94")}), D("101"), true, 3, D("0.75")); }),
            "附加入场层与上一层距离0.5000小于品种自适应间距0.7500，无法有效拉低均价");
  // The extra is a valid limit, but the first entry is a market order, and that already rules out
  // several layers.
  TradePlan market = layered({extra("98", "94")});
  market.entry_type = "MARKET";
  EXPECT_EQ(refusal_of([&] { build_trade_layers(market, D("101"), true, 3); }),
            "多仓位计划只允许多个同方向Limit结构入场；市价或突破单不得复制暴露");
}

// ---- Direction locks ---------------------------------------------------------------------------

TEST(DirectionRules, ShortProfileFirstLegLock) {
  // The last argument is the elapsed time in seconds. At 120 the first-leg direction still binds;
  // at exactly 300, the five minutes of the message, the lock is gone. A NEUTRAL first leg locks
  // nothing, even at 0.
  TradePlan plan = parse_trade_plan(long_limit(), D("100"));
  const Json against{{"first_leg_direction", "SHORT"}};
  EXPECT_EQ(refusal_of([&] { enforce_short_first_leg(against, plan, 120); }),
            "中短线前5分钟方向锁定为SHORT，当前计划LONG与AI1第一段走势冲突");
  EXPECT_NO_THROW(enforce_short_first_leg(against, plan, 300));
  EXPECT_NO_THROW(enforce_short_first_leg(Json{{"first_leg_direction", "NEUTRAL"}}, plan, 0));
}

TEST(DirectionRules, SwingReversalNeedsFullConfirmation) {
  TradePlan plan = parse_trade_plan(long_limit(), D("100"));
  const Json ai1{{"first_leg_direction", "SHORT"}};
  // The four flags are set, but the confidence is 0.9. It is refused where 78 passes below, so a
  // fraction is not scaled to a percentage here as it is when a plan is parsed.
  Json raw{{"countertrend_reversal",
            {{"confirmed", true},
             {"structure_break_confirmed", true},
             {"retest_or_reclaim_confirmed", true},
             {"fresh_price_action_or_order_flow_confirmation", true},
             {"confidence", 0.9}}}};
  const std::string refusal =
      "swing计划方向LONG与AI1第一段SHORT相反，且尚无已发生的结构破坏、回测/收复和新鲜价格行为或订单流确认";
  EXPECT_EQ(refusal_of([&] { enforce_profile_direction_consistency(ai1, raw, plan, "swing"); }), refusal);
  raw["countertrend_reversal"]["confidence"] = 78;
  EXPECT_NO_THROW(enforce_profile_direction_consistency(ai1, raw, plan, "swing"));
  // Evidence that satisfies the swing profile does not satisfy position.
  EXPECT_NE(refusal_of([&] { enforce_profile_direction_consistency(ai1, raw, plan, "position"); }), "<no refusal>");
  // A missing confidence is treated as insufficient, even with the four flags in place.
  raw["countertrend_reversal"].erase("confidence");
  EXPECT_EQ(refusal_of([&] { enforce_profile_direction_consistency(ai1, raw, plan, "swing"); }), refusal);
  raw["countertrend_reversal"]["confidence"] = 90;
  raw["countertrend_reversal"]["confirmed"] = "true";  // a true-looking text is not a confirmation
  EXPECT_EQ(refusal_of([&] { enforce_profile_direction_consistency(ai1, raw, plan, "swing"); }), refusal);
  // The short profile is not bound by this check; enforce_short_first_leg covers it for the first
  // minutes.
  EXPECT_NO_THROW(enforce_profile_direction_consistency(ai1, raw, plan, "short"));
}

// ---- Gates -------------------------------------------------------------------------------------

TradePlan gated(const char* type, double confidence) { return testing::long_plan(type, "100", "99", "102", confidence); }

// Three different gates, so that a test can tell from the number in the message which one was
// applied.
ExecutionThresholds gates_70_50_55() {
  ExecutionThresholds gates;
  gates.market_min_confidence = 70;
  gates.pending_min_confidence = 50;
  gates.stop_min_confidence = 55;
  return gates;
}

TEST(ExecutionThresholds, ConfidenceGatesByEntryType) {
  const ExecutionThresholds gates = gates_70_50_55();
  // Each entry type has its own gate, and reaching it exactly is enough: 50.0 passes the pending
  // gate, while 54.9 and 69.9 miss theirs by a tenth.
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(gated("STOP_MARKET", 54.9), gates); }),
            "突破Stop挂单入场置信度54.9%低于设置门槛55.0%");
  EXPECT_NO_THROW(validate_execution_thresholds(gated("LIMIT", 50.0), gates));
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(gated("MARKET", 69.9), gates); }),
            "市价入场置信度69.9%低于设置门槛70.0%");

  // Without a stop gate, a stop order at 50.0 passes, which is the value of the pending gate.
  ExecutionThresholds no_stop = gates;
  no_stop.stop_min_confidence.reset();
  EXPECT_NO_THROW(validate_execution_thresholds(gated("STOP_MARKET", 50.0), no_stop));

  // The profile minimum raises a lower gate: 60 would pass the pending gate of 50 but fails at 65.
  ExecutionThresholds floor = gates;
  floor.profile_min_confidence = 65;
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(gated("LIMIT", 60), floor); }),
            "限价挂单入场置信度60.0%低于设置门槛65.0%");

  // A gate of 130 is held at 100, as the message shows, so a plan with full confidence can still
  // reach it.
  ExecutionThresholds high = gates;
  high.market_min_confidence = 130;
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(gated("MARKET", 99.9), high); }),
            "市价入场置信度99.9%低于设置门槛100.0%");

  // A comparison with NaN is false in either direction and could let a plan slip through, so an
  // unusable gate throws.
  ExecutionThresholds broken = gates;
  broken.pending_min_confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(validate_execution_thresholds(gated("LIMIT", 99), broken), ValueError);
}

TEST(ExecutionThresholds, MissingConfidenceNeverPasses) {
  // The default pending gate is 0, which a confidence of 0 would meet. A missing value is refused
  // all the same; otherwise an answer without confidence would count as one that states 0.
  ExecutionThresholds open;
  TradePlan plan = gated("LIMIT", 0.0);
  plan.confidence_given = false;
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(plan, open); }), "限价挂单入场置信度缺失，未达到设置门槛0.0%");
  plan.confidence_given = true;  // an explicit 0 is a value
  EXPECT_NO_THROW(validate_execution_thresholds(plan, open));
}

TEST(ExecutionThresholds, FeeAdjustedRewardRisk) {
  ExecutionThresholds gates = gates_70_50_55();
  gates.maker_fee_pct = 0.02;
  gates.taker_fee_pct = 0.05;
  // Entry 100, stop 99, target 102. The entry pays the maker fee of 0.02 and the exit the taker
  // fee. Reward: 2 - 0.02 - 0.051 = 1.929. Risk: 1 + 0.02 + 0.0495 = 1.0695.
  const Decimal ratio = validate_execution_thresholds(gated("LIMIT", 80), gates);
  EXPECT_EQ(decimal::format(ratio, 3), "1.804");
  EXPECT_EQ(ratio, decimal::divide(D("1.929"), D("1.0695")));

  // Before fees the ratio is exactly 2, so this refusal shows that the minimum is applied after
  // fees.
  gates.minimum_reward_risk = 2;
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(gated("LIMIT", 80), gates); }),
            "扣除手续费后的盈亏比1.804低于设置值2.000");
  // The fees of 5 and 5.1 exceed the reward of 2. The negative result is reported as 0.000.
  gates.maker_fee_pct = 5;  // fees eat the whole reward
  gates.taker_fee_pct = 9;  // held at 5 %
  gates.minimum_reward_risk = 0.5;
  EXPECT_EQ(refusal_of([&] { validate_execution_thresholds(gated("LIMIT", 80), gates); }),
            "扣除手续费后的盈亏比0.000低于设置值0.500");
}

TEST(ExecutionThresholds, MinimumRewardRiskReading) {
  struct Case {
    Json value;
    const char* expected;
  };
  // The accepted range is 0.5 to 10, both ends included. A value outside it is not moved to the
  // nearest end but replaced by 1, just like unreadable text, null and NaN.
  for (const auto& c : std::vector<Case>{{0.3, "1"}, {12, "1"}, {0.5, "0.5"}, {10, "10"}, {"1.5", "1.5"},
                                         {"abc", "1"}, {nullptr, "1"}, {"nan", "1"}}) {
    EXPECT_EQ(normalize_reward_risk(c.value), D(c.expected)) << c.value;
  }
}

TEST(ExecutionThresholds, EachProfileGateIsReadAlone) {
  // An unreadable market value must not affect the other two gates, which keep their 45 and 60.
  ProfileThresholds gates = effective_profile_thresholds("short", "abc", 45, Json(60));
  EXPECT_DOUBLE_EQ(gates.market, 70);  // the setting's default, not an open gate
  EXPECT_DOUBLE_EQ(gates.pending, 45);
  EXPECT_DOUBLE_EQ(gates.stop, 60);
  // Three different rules at once: 130 is held at 100, a null pending gate becomes 50, and an
  // infinite stop gate becomes 55.
  gates = effective_profile_thresholds("scalp", 130, nullptr, Json("inf"), true);
  EXPECT_DOUBLE_EQ(gates.market, 100);
  EXPECT_DOUBLE_EQ(gates.pending, 50);
  EXPECT_DOUBLE_EQ(gates.stop, 55);
  // When no stop gate is passed, it follows the pending gate of 20 and not the default of 55.
  gates = effective_profile_thresholds("swing", 10, 20);
  EXPECT_DOUBLE_EQ(gates.stop, 20);
}

// ---- Distance floors ---------------------------------------------------------------------------

Json bars_with_ranges(const std::vector<const char*>& ranges) {
  Json bars = Json::array();
  for (const char* range : ranges) bars.push_back({{"high", decimal::format(D("100") + D(range))}, {"low", "100"}});
  return bars;
}

TEST(AdaptiveDistanceFloors, ScalpFloorsFromRecentRanges) {
  // The oldest range of 5 and the empty bar do not count. The remaining 0.9, 1.2, 0.6 and 1.5 give
  // 1.05, and the ATR of 4.0 stays unused because bars are present.
  Json market{{"timeframes", {{"m1", bars_with_ranges({"5", "0.9", "1.2", "0.6", "0.0", "1.5"})}}},
              {"timeframe_features", {{"m1", {{"atr14", 4.0}}}}}};
  const DistanceFloors floors = adaptive_distance_floors(market, "scalp", D("100"), D("0.2"), D("0.1"));
  // Two thirds of 1.05 is about 0.7; times 1.75 that gives a stop floor of 1.225, and times 2 a
  // target floor of 1.4. The factor is written with ten digits because the floors are compared
  // exactly, not within a tolerance.
  const Decimal base = D("1.05") * D("0.6666666667");
  EXPECT_EQ(floors.stop_floor, base * D("1.75"));
  EXPECT_EQ(floors.target_floor, base * 2);
  EXPECT_EQ(decimal::format(floors.stop_floor, 3), "1.225");
  EXPECT_EQ(decimal::format(floors.target_floor, 3), "1.400");
  EXPECT_EQ(floors.frame, "m1");
}

TEST(AdaptiveDistanceFloors, AtrFallbackSpreadAndFees) {
  // There are no bars, so the ATR steps in: 0.6 is a fifth of the m5 value of 3.0. The unreadable
  // m15 value does no harm.
  Json market{{"timeframe_features", {{"m5", {{"atr14", 3.0}}}, {"m15", {{"atr14", "bad"}}}}}};
  DistanceFloors floors = adaptive_distance_floors(market, "swing", D("100"), D("0.1"), D("0"));
  EXPECT_EQ(floors.frame, "m5");
  EXPECT_EQ(floors.stop_floor, D("0.6"));
  // A top-level m1 list stands in for timeframes.m1, and then the ATR no longer feeds the base.
  market["m1"] = bars_with_ranges({"0.3"});
  floors = adaptive_distance_floors(market, "swing", D("100"), D("0.1"), D("0"));
  // The single bar's 0.3 replaces the ATR as the base, and the floor falls from 0.6 to about 0.4.
  EXPECT_EQ(floors.stop_floor, D("0.3") * D("0.6666666667") * 2);

  // With neither bars nor ATR, costs alone set the floors, and an unknown profile uses m5. The
  // stop floor is twice 0.4. A round trip costs 0.1 percent of 500, which is 0.5.
  floors = adaptive_distance_floors(Json::object(), "weird", D("500"), D("0.4"), D("0"), 0.05, 0.05);
  EXPECT_EQ(floors.frame, "m5");
  EXPECT_EQ(floors.stop_floor, D("0.8"));
  EXPECT_EQ(floors.target_floor, D("1.5"));  // three round trips of 0.5
}

// ---- Pending guard -----------------------------------------------------------------------------

Json guarded_plan(Json below = "95", Json above = "105") {
  return Json{{"entry_type", "LIMIT"},
              {"pending_expected_path", {{"summary", "pullback"}, {"stages", {"dip", "", "fill"}}}},
              {"pending_invalidation",
               {{"cancel_if_below", below}, {"cancel_if_above", above}, {"lower_reason", " broke "}}}};
}

TEST(PendingGuard, NoiseFloor) {
  // The result of 0.2 equals the spread, which outweighs 8 ticks of 0.01. The large m1 ATR is
  // there to show that the short profile does not use it.
  Json market{{"bid", 499.9},
              {"ask", 500.1},
              {"symbol_rules", {{"tick_size", 0.01}}},
              {"timeframe_features", {{"m5", {{"atr14", 3.0}}}, {"m1", {{"atr14", 40.0}}}}}};
  EXPECT_EQ(pending_guard_noise_floor(market, "short"), D("0.2"));
  // With no tick size the point takes its place, and 8 x 0.5 = 4 now exceeds the spread.
  market["symbol_rules"] = {{"point", 0.5}};
  EXPECT_EQ(pending_guard_noise_floor(market, "short"), D("4"));
  // An empty market gives 0, which means no noise distance is demanded.
  EXPECT_EQ(pending_guard_noise_floor(Json::object(), "short"), D("0"));
}

TEST(PendingGuard, ExpectedPathAndConfirmationState) {
  Json plan = guarded_plan();
  // Plain text is accepted for the expected path and serves both as the summary and as the one
  // stage. With no confirmation state given, the guard records that it was unspecified instead of
  // assuming one.
  plan["pending_expected_path"] = "wait for the dip";
  Json guard = normalize_pending_guard(plan, D("100"), D("98"));
  EXPECT_EQ(guard["expected_path"]["summary"], "wait for the dip");
  EXPECT_EQ(guard["expected_path"]["stages"], Json::array({"wait for the dip"}));
  EXPECT_EQ(guard["expected_path"]["pre_entry_confirmation_state"], "LEGACY_UNSPECIFIED");
  EXPECT_EQ(guard["lower_reason"], "broke");

  // The state is trimmed and read regardless of case. An entry that still has to be observed must
  // not rest in the market as an order, so it is refused.
  plan["pre_entry_confirmation_state"] = " observe_first ";
  EXPECT_EQ(refusal_of([&] { normalize_pending_guard(plan, D("100"), D("98")); }),
            "pre-entry confirmation is unresolved; use WAIT_FOR_LOCAL_CONFIRMATION before placing the pending order");
  plan["pre_entry_confirmation_state"] = "already_confirmed";
  EXPECT_EQ(normalize_pending_guard(plan, D("100"), D("98"))["expected_path"]["pre_entry_confirmation_state"],
            "CONFIRMED");
  // NOT_REQUIRED is no longer enough once the entry is a breakout stop, because such an order buys
  // strength that has to be confirmed first.
  plan["pre_entry_confirmation_state"] = "NOT_REQUIRED";
  plan["entry_type"] = "STOP_MARKET";
  EXPECT_EQ(refusal_of([&] { normalize_pending_guard(plan, D("100"), D("98")); }),
            "breakout STOP_MARKET requires confirmed pre-entry acceptance");
  // The plan still has the unacceptable confirmation state from above, yet the path is what the
  // message names: the path is checked first.
  plan["pending_expected_path"] = 5;
  EXPECT_EQ(refusal_of([&] { normalize_pending_guard(plan, D("100"), D("98")); }),
            "pending order requires pending_expected_path");
}

TEST(PendingGuard, BandChecksAndNoiseRepair) {
  // The lower boundary is measured from the lower of current price and entry, 98 - 95 = 3, and the
  // upper one from the higher, 105 - 100 = 5. Both meet the distance of 3, so nothing is moved.
  Json guard = normalize_pending_guard(guarded_plan(), D("100"), D("98"), D("3"), true);
  EXPECT_EQ(guard["cancel_if_below"], "95");
  EXPECT_EQ(guard["cancel_if_above"], "105");
  EXPECT_EQ(guard["boundary_adjusted_for_noise"], false);
  EXPECT_EQ(guard["expected_path"]["stages"], Json::array({"dip", "fill"}));

  // At a distance of 6 both sides are too close. They move outward to 98 - 6 = 92 and 100 + 6 =
  // 106, and the guard records that it was adjusted.
  guard = normalize_pending_guard(guarded_plan(), D("100"), D("98"), D("6"), true);
  EXPECT_EQ(guard["cancel_if_below"], "92");
  EXPECT_EQ(guard["cancel_if_above"], "106");
  EXPECT_EQ(guard["boundary_adjusted_for_noise"], true);
  EXPECT_EQ(guard["minimum_boundary_distance"], "6");

  struct Case {
    Json plan;
    const char* current;
    const char* entry;
    const char* distance;
    bool repair;
    const char* refusal;
  };
  // Widening is allowed in the first three cases and still does not rescue them: a price on or
  // outside the boundary means that the idea is already invalid. The band is open at its ends, so
  // 100 against a lower boundary of 100 counts as outside. In the last case 102 is just 2 above
  // the price, and without permission to widen that is refused.
  const std::vector<Case> cases{
      {guarded_plan("100"), "100", "98", "3", true, "current price must start inside pending invalidation band"},
      {guarded_plan("99"), "100", "98", "3", true, "entry price must remain inside pending invalidation band"},
      {guarded_plan("99", "105"), "99", "100", "3", true, "current price must start inside pending invalidation band"},
      {guarded_plan("105", "95"), "100", "98", "0", false, "pending invalidation requires finite lower < upper"},
      {guarded_plan("nan", "105"), "100", "98", "0", false, "pending invalidation requires finite lower < upper"},
      {guarded_plan("low", "105"), "100", "98", "0", false,
       "pending_invalidation requires numeric cancel_if_below/cancel_if_above"},
      {guarded_plan("95", "102"), "100", "98", "3", false,
       "pending invalidation boundary is inside normal spread/volatility noise"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of([&] { normalize_pending_guard(c.plan, D(c.current), D(c.entry), D(c.distance), c.repair); }),
              c.refusal)
        << c.plan.dump();
  }
}

TEST(PendingGuard, TriggerAtTheBoundaries) {
  const Json guard = normalize_pending_guard(guarded_plan(), D("100"), D("98"));
  // Inside the band there is no trigger. Touching the boundary at exactly 105 is enough, and the
  // text then comes from the default because the plan gave no upper reason.
  EXPECT_FALSE(pending_guard_trigger(guard, D("104.99")));
  EXPECT_EQ(*pending_guard_trigger(guard, D("105")),
            (Json{{"boundary", "ABOVE"}, {"threshold", "105"}, {"current_price", "105"},
                  {"reason", "AI2预期结构上限已失效"}}));
  EXPECT_EQ((*pending_guard_trigger(guard, D("94")))["reason"], "broke");
  // With no guard, or with a boundary that cannot be read, nothing is triggered: an order is not
  // cancelled on the strength of damaged data.
  EXPECT_FALSE(pending_guard_trigger(nullptr, D("94")));
  EXPECT_FALSE(pending_guard_trigger(Json{{"cancel_if_below", "x"}, {"cancel_if_above", "105"}}, D("94")));
}

TEST(PendingGuard, Ai4CancelRequests) {
  // The action is read regardless of case and 0.8 counts as 80. At 74 the same request is too weak
  // and the order stays.
  EXPECT_TRUE(pending_ai4_requests_cancel(Json{{"action", "cancel_pending"}, {"confidence", 0.8}}));
  EXPECT_FALSE(pending_ai4_requests_cancel(Json{{"action", "CANCEL_PENDING"}, {"confidence", 74}}));
  EXPECT_FALSE(pending_ai4_requests_cancel(Json{{"action", "KEEP_PENDING"}, {"confidence", 99}}));
  // A confident answer without an action does not cancel.
  EXPECT_FALSE(pending_ai4_requests_cancel(Json{{"confidence", 99}}));
  // An unreadable confidence next to a cancel request throws, so the caller notices instead of
  // taking it for a "no".
  EXPECT_THROW(pending_ai4_requests_cancel(Json{{"action", "CANCEL_PENDING"}, {"confidence", "sure"}}), ValueError);
}

// ---- AI4 ---------------------------------------------------------------------------------------

Json validate_long(const Json& answer, const char* mark = "105") {
  // The position behind most of the AI4 tests: long from 100, stop 95, target 110, with the mark
  // price left to the test.
  return validate_ai4(answer, "LONG", D("100"), D(mark), D("95"), D("110"));
}

TEST(ValidateAi4, MarketCloseNeedsConfirmedInvalidation) {
  // Both confirmations are present, one of them as Chinese text, but the blank second item leaves
  // a single piece of evidence. That is too little to close.
  Json close{{"action", "MARKET_CLOSE"},
             {"confidence", 0.9},
             {"hard_invalidation_confirmed", "已确认"},
             {"adverse_acceptance_confirmed", true},
             {"evidence", {"break", " "}},
             {"reason", "r"},
             {"next_review_minutes", 500}};
  Json hold = validate_long(close);
  // An unsupported close is turned into a hold instead of being refused, and the original reason
  // is kept behind the explanation.
  EXPECT_EQ(hold["action"], "HOLD");
  EXPECT_EQ(hold["reason"], "MARKET_CLOSE缺少已确认结构失效与反向接受证据，保持保护并提前复核；r");
  EXPECT_DOUBLE_EQ(hold["confidence"].get<double>(), 90.0);
  EXPECT_EQ(hold["next_review_minutes"], 500);  // a hold keeps its own review time

  // Protective urgency makes up for the missing second piece of evidence. Now that the close
  // stands, the review time is capped at 120.
  close["protective_urgency"] = "yes";
  Json stands = validate_long(close);
  EXPECT_EQ(stands["action"], "MARKET_CLOSE");
  EXPECT_EQ(stands["next_review_minutes"], 120);

  close.erase("protective_urgency");
  // Without urgency, two real pieces of evidence are needed. The invalidation may also come from
  // the thesis status, which is trimmed and read regardless of case, so the flag can be false.
  close["evidence"] = {"break", "volume"};
  close["hard_invalidation_confirmed"] = false;
  close["original_thesis_status"] = " Invalidated ";
  EXPECT_EQ(validate_long(close)["action"], "MARKET_CLOSE");
}

TEST(ValidateAi4, StopMovesOnlyTighten) {
  // A new stop equal to the present one at 95 is refused too, since it tightens nothing. At 105 it
  // would equal the mark price and be hit at once.
  EXPECT_EQ(refusal_of([] { validate_long(Json{{"action", "MOVE_STOP"}, {"new_stop_price", "95"}}); }),
            "long stop cannot move downward");
  EXPECT_EQ(refusal_of([] { validate_long(Json{{"action", "MOVE_STOP"}, {"new_stop_price", 105}}); }),
            "long stop must remain below current mark price");
  // The action is matched regardless of case but returned as it was written, so a caller has to
  // compare it in the same tolerant way.
  EXPECT_EQ(validate_long(Json{{"action", "move_stop"}, {"new_stop_price", 101}})["action"], "move_stop");
  EXPECT_EQ(refusal_of([] {
              // The mirror image for a short: entry 100, mark 95, stop 110, target 90. Raising the
              // stop to 111 would add risk.
              validate_ai4(Json{{"action", "MOVE_STOP"}, {"new_stop_price", 111}}, "SHORT", D("100"), D("95"), D("110"),
                           D("90"));
            }),
            "short stop cannot move upward");
  EXPECT_THROW(validate_long(Json{{"action", "MOVE_STOP"}}), ValueError);
  EXPECT_EQ(refusal_of([] { validate_long(Json{{"action", "CLOSE_HALF"}}); }), "invalid AI4 action");
}

TEST(ValidateAi4, TakeProfitExtensionNeedsProgressAndEvidence) {
  Json extend{{"action", "MOVE_TAKE_PROFIT"},
              {"new_take_profit_price", 115},
              {"confidence", 75},
              {"structure_still_valid", true},
              {"profit_lock_or_progress", true},
              {"new_target_evidence", "十二个字的新目标证据说明"},
              {"reason", "r"}};
  // Extending needs half of the way from 100 to 110 to be covered. At 104.99 it is just short,
  // although the answer itself claims progress; at 105 it is enough.
  Json hold = validate_long(extend, "104.99");
  EXPECT_EQ(hold["action"], "HOLD");
  EXPECT_EQ(hold["reason"], "TP后移条件不足，保持原目标；r");
  EXPECT_EQ(validate_long(extend, "105")["action"], "MOVE_TAKE_PROFIT");
  // Twelve characters of evidence are enough and eleven are not. Characters are counted, not
  // bytes, of which each of these takes three in UTF-8.
  extend["new_target_evidence"] = "十一个字的新目标证据说";
  EXPECT_EQ(validate_long(extend, "105")["action"], "HOLD");
  // A target on the wrong side of the mark price is an impossible order and is refused, while weak
  // evidence merely leads to a hold.
  EXPECT_EQ(refusal_of([] { validate_long(Json{{"action", "MOVE_TAKE_PROFIT"}, {"new_take_profit_price", 104}}); }),
            "long take profit must remain above current mark price");
}

TEST(ValidateAi4, LossSideTargetNeedsConfirmedAcceptance) {
  // The position is losing at a mark of 97, and the target is pulled in from 110 to the entry at
  // 100. Giving up profit in this way needs its own evidence.
  Json loss{{"action", "MOVE_TAKE_PROFIT"},
            {"new_take_profit_price", 100},
            {"confidence", 79},
            {"adverse_acceptance_confirmed", true},
            {"evidence", {"a", "b"}}};
  EXPECT_EQ(validate_long(loss, "97")["action"], "HOLD");  // no reach probability counts as 100
  // A reach probability of 40 supports the nearer target. Empty text is accepted as well, whereas
  // unreadable text leads to a hold just as a missing key does.
  loss["target_reach_probability"] = 40;
  EXPECT_EQ(validate_long(loss, "97")["action"], "MOVE_TAKE_PROFIT");
  loss["target_reach_probability"] = "";
  EXPECT_EQ(validate_long(loss, "97")["action"], "MOVE_TAKE_PROFIT");
  loss["target_reach_probability"] = "unknown";
  EXPECT_EQ(validate_long(loss, "97")["action"], "HOLD");
  // The probability is still unreadable here. A confirmed structural break together with
  // confidence 80 is a second way to justify the change.
  loss["confidence"] = 80;
  loss["hard_invalidation_confirmed"] = "是";
  EXPECT_EQ(validate_long(loss, "97")["action"], "MOVE_TAKE_PROFIT");
}

TEST(ValidateAi4, NextReviewMinutes) {
  struct Case {
    Json minutes;
    std::int64_t expected;
  };
  // 0 counts as not set and gives 5, like empty or unreadable text, while -3 is a number and is
  // raised to the lower bound of 1. Fractions are cut off and 500 is capped at 120.
  for (const auto& c : std::vector<Case>{{500, 120}, {0, 5}, {7.9, 7}, {"", 5}, {"soon", 5}, {-3, 1}}) {
    EXPECT_EQ(validate_long(Json{{"action", "HOLD"}, {"next_review_minutes", c.minutes}})["next_review_minutes"],
              c.expected)
        << c.minutes;
  }
}

TEST(ExactRatios, BoundariesThatDivideExactlyAreMet) {
  // reward 1.5 over risk 3 is exactly the 0.5 floor
  EXPECT_NO_THROW(parse_trade_plan(long_limit("99", "96", "100.5"), D("100")));
  // The plan below earns 4.5 for a risk of 3 with no fees set, exactly the required 1.5. A rounded
  // quotient could fall just under the limit.
  ExecutionThresholds gates = gates_70_50_55();
  gates.minimum_reward_risk = 1.5;
  TradePlan plan = gated("LIMIT", 80);
  plan.entry_price = D("100");
  plan.stop_price = D("97");
  plan.take_profit_price = D("104.5");
  EXPECT_EQ(validate_execution_thresholds(plan, gates), D("1.5"));
  // In binary floating point, 102.1 - 100 comes out slightly below 2.1, and the position would
  // miss the 70 percent mark. The short below tests the same boundary towards its stop: 2.1 of 3.
  const Json progress = position_target_progress("LONG", D("100"), D("102.1"), D("103"), D("97"));
  EXPECT_EQ(progress["near_take_profit"], true);  // 2.1 of 3 is exactly 70 %
  EXPECT_EQ(position_target_progress("SHORT", D("100"), D("102.1"), D("90"), D("103"))["near_structural_stop"], true);
}

TEST(TargetProgress, ProgressAndReviewTimes) {
  // 8 of the 10 points to the target are covered, which gives 80 percent. The mark is on the
  // winning side, so the progress towards the stop is 0 and not negative.
  const Json progress = position_target_progress("long", D("100"), D("108"), D("110"), D("95"));
  EXPECT_DOUBLE_EQ(progress["favorable_progress_to_take_profit_pct"].get<double>(), 80.0);
  EXPECT_EQ(progress["near_take_profit"], true);
  EXPECT_EQ(progress["is_profitable"], true);
  EXPECT_EQ(progress["remaining_distance_to_take_profit"], "2");
  EXPECT_DOUBLE_EQ(progress["adverse_progress_to_stop_pct"].get<double>(), 0.0);
  // Close to the target, a review in 30 minutes would come too late, so it is shortened to 1.
  EXPECT_EQ(cap_position_review_minutes(30, progress, 60), 1);
  // With the time now at 1000, a review planned for 1300 is brought forward to now, one for 1100
  // is near enough to stay, and 0 is left as it is.
  EXPECT_DOUBLE_EQ(expedite_position_review_at(1300, progress, 1000), 1000);
  EXPECT_DOUBLE_EQ(expedite_position_review_at(1100, progress, 1000), 1100);
  EXPECT_DOUBLE_EQ(expedite_position_review_at(0, progress, 1000), 0);

  // Target and entry are equal, so there is no distance to measure; the progress is 0 instead of a
  // division by zero.
  const Json flat = position_target_progress("LONG", D("100"), D("120"), D("100"));
  EXPECT_DOUBLE_EQ(flat["favorable_progress_to_take_profit_pct"].get<double>(), 0.0);

  // A short that has risen 3 of the 5 points to its stop. At 60 percent the review comes sooner as
  // well, though after 3 minutes and not after 1.
  const Json adverse = position_target_progress("SHORT", D("100"), D("103"), D("90"), D("105"));
  EXPECT_DOUBLE_EQ(adverse["adverse_progress_to_stop_pct"].get<double>(), 60.0);
  EXPECT_EQ(adverse["is_profitable"], false);
  EXPECT_EQ(cap_position_review_minutes(30, adverse, 60), 3);
  EXPECT_DOUBLE_EQ(expedite_position_review_at(1200, adverse, 1000), 1000);

  // Progress that cannot be read counts as no urgency. The usual limits still apply, 15 at the top
  // and 1 at the bottom, and a planned review time is not moved.
  const Json calm{{"favorable_progress_to_take_profit_pct", "bad"}};
  EXPECT_EQ(cap_position_review_minutes(500, calm, 15), 15);
  EXPECT_EQ(cap_position_review_minutes(0, calm, 15), 1);
  EXPECT_DOUBLE_EQ(expedite_position_review_at(99999, calm, 1000), 99999);
}

}  // namespace
}  // namespace brightloom::pure_ai
