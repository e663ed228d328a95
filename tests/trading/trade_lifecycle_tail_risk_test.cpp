/*
 * Checks the deterministic rules that can override a HOLD answer when a losing position looks
 * likely to hit its stop. Small builders make the review, the position context and the M1/M5 price
 * frames, and each test changes one or a few of those inputs. The rules cover three steps: closing
 * on stop and target probabilities, grading an adverse breakout as WATCH, REDUCE or EXIT, and
 * proposing a tighter stop around the live quote. Unreadable input must lead to no action, not to
 * a guess.
 */
#include "brightloom/trading/trade_lifecycle_tail_risk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brightloom/trading/trade_lifecycle_internal.h"

namespace brightloom {
namespace {

// The probabilities are Json so that a test can pass a fraction, a percentage or null through the
// same builder.
Json review(Json stop, Json target, std::string urgency = "high") {
  return Json{{"action", "HOLD"},
              {"stop_hit_probability", stop},
              {"target_reach_probability", target},
              {"protective_urgency", urgency}};
}

TailRiskContext position(double age, double profit) {
  TailRiskContext context;
  context.position_age_seconds = age;
  context.floating_profit = profit;
  return context;
}

TEST(TailRiskEscalation, LosingUrgentHoldWithDominantStopProbability) {
  auto escalation = ai4_tail_risk_escalation(review(0.70, 0.30), position(320, -4.5));
  ASSERT_TRUE(escalation);
  EXPECT_EQ(*escalation, (Json{{"action", "MARKET_CLOSE"},
                               {"reason", "deterministic_tail_risk_stop_probability_dominates_target"},
                               {"stop_hit_probability", 70.0},
                               {"target_reach_probability", 30.0},
                               {"position_age_seconds", 320.0},
                               {"protective_urgency", "HIGH"},
                               {"cancel_pending_before_exit", true}}));

  // Two rules meet in this table. An urgent loss escalates at 320 s with a stop probability of 70,
  // but 60 is too low at 400 s. At 600 s the aging rule accepts 60 against 44 because the gap of
  // 16 reaches 15.
  struct Case {
    Json review;
    double age;
    double profit;
    bool escalates;
  };
  Json only_tp = review(0.70, nullptr);
  only_tp.erase("target_reach_probability");
  only_tp["tp_reachability"] = 0.30;
  // tp_reachability stands in for a missing target probability. With neither present there is
  // nothing to compare, so even an hour-old loss does not escalate.
  Json no_target = only_tp;
  no_target.erase("tp_reachability");
  Json plain_urgency = review(0.70, 0.30, "");
  plain_urgency["urgency"] = "紧急";
  for (const Case& c : {Case{review(0.70, 0.30), 250, -4.5, false},          // too young
                        Case{review(0.70, 0.30), 320, 0.0, false},           // not losing
                        Case{review(0.70, 0.30, "MEDIUM"), 320, -4.5, false},
                        Case{only_tp, 320, -4.5, true},
                        Case{no_target, 3600, -4.5, false},
                        Case{plain_urgency, 320, -4.5, true},
                        Case{review(60, 44), 600, -1.0, true},               // aging loss
                        Case{review(60, 44), 400, -1.0, false},              // stop below 62
                        Case{review(56, 44), 600, -1.0, false},              // gap 12 below 15
                        Case{review(150, 30), 900, -1.0, false}}) {          // unreadable stop
    EXPECT_EQ(ai4_tail_risk_escalation(c.review, position(c.age, c.profit)).has_value(), c.escalates)
        << c.review.dump() << " age " << c.age << " profit " << c.profit;
  }
  TailRiskContext unreadable;
  unreadable.position_age_seconds = "old";
  unreadable.floating_profit = -1;
  EXPECT_FALSE(ai4_tail_risk_escalation(review(0.9, 0.1), unreadable));
}

TEST(TailRiskEscalation, ProbabilityPercent) {
  struct Case {
    Json value;
    std::optional<double> expected;
  };
  // Values from 0 to 1 are read as fractions and larger ones up to 100 as percentages, so 1 means
  // 100 % while 1.5 stays 1.5 %. Numeric text follows the same rule.
  for (const Case& c : {Case{0.42, 42.0}, Case{1, 100.0}, Case{1.5, 1.5}, Case{150, std::nullopt},
                        Case{-1, std::nullopt}, Case{"0.5", 50.0}, Case{"x", std::nullopt},
                        Case{std::nan(""), std::nullopt}}) {
    auto got = detail::_probability_percent(c.value, std::nullopt);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.dump();
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.value.dump();
    }
  }
  // The second argument is the fallback, handed back unscaled when the value is out of range.
  EXPECT_EQ(detail::_probability_percent(200, 7.0), 7.0);
}

TEST(TailRiskEscalation, FractionsReadAsTheirExactPercent) {
  // 0.57 x 100 is 56.99999999999999 in binary; the gap to a 0.42 target is still 15 points.
  for (auto [stop, target] : {std::pair{0.57, 0.42}, std::pair{0.58, 0.43}, std::pair{0.29, 0.14}}) {
    auto percent = detail::_probability_percent(stop, std::nullopt);
    // Exact equality is needed here: EXPECT_DOUBLE_EQ allows a few units in the last place and
    // would accept 56.99999999999999 as 57. That tiny loss would push a 15-point gap just under
    // the limit.
    EXPECT_EQ(*percent, std::round(stop * 100.0)) << stop;
  }
  EXPECT_TRUE(ai4_tail_risk_escalation(review(0.57, 0.42), position(600, -1.0)));
  EXPECT_TRUE(ai4_tail_risk_escalation(review(0.58, 0.43), position(600, -1.0)));
}

// Five bars falling 0.5 each from 2000.
Json falling_frame(double efficiency, bool delta = false) {
  Json bars = Json::array();
  double open = 2000.0;
  // The expected results fit a window of five bars: 5 x 0.5 gives the price move of -2.5, and five
  // closes have four steps between them.
  for (int n = 0; n < 7; ++n) {
    bars.push_back({{"open", open}, {"high", open + 0.1}, {"low", open - 0.6}, {"close", open - 0.5}});
    open -= 0.5;
  }
  Json frame{{"recent_bars", bars}, {"directional_efficiency", efficiency}, {"delta_available", delta}};
  if (delta) {
    frame["delta_sum_5_bars"] = -120.0;
    frame["latest_delta_ratio"] = -0.31;
    frame["latest_volume_vs_median"] = 1.4;
  }
  return frame;
}

Json summary(Json m1, Json m5) { return Json{{"timeframes", {{"m1", m1}, {"m5", m5}}}}; }

TEST(DeltaBreakoutRisk, PriceFallbackWithoutDelta) {
  Json risk = ai4_adverse_delta_breakout_risk("long", summary(falling_frame(0.70), falling_frame(0.65)));
  EXPECT_EQ(risk["high_risk"], true);
  EXPECT_EQ(risk["price_fallback"], true);
  EXPECT_EQ(risk["delta_confirmed"], false);
  EXPECT_EQ(risk["position_side"], "LONG");
  EXPECT_EQ(risk["adverse_direction"], "SHORT");
  EXPECT_EQ(risk["evidence"], (Json{"M1连续收盘和方向效率同向，Delta不可用，采用价格路径保守替代证据",
                                    "M5连续收盘和方向效率同向，Delta不可用，采用价格路径保守替代证据"}));
  EXPECT_EQ(risk["frames"]["m1"]["directional_closes"], 4);
  EXPECT_EQ(risk["frames"]["m1"]["price_move"], -2.5);
  EXPECT_EQ(risk["instruction"], DELTA_BREAKOUT_INSTRUCTION);

  // Both timeframes must qualify. M1 at 0.60 still points the adverse way, so path_aligned holds,
  // but its efficiency is too weak to count as evidence and M5 alone is not enough.
  Json weaker = ai4_adverse_delta_breakout_risk("LONG", summary(falling_frame(0.60), falling_frame(0.65)));
  EXPECT_EQ(weaker["high_risk"], false);
  EXPECT_EQ(weaker["price_fallback"], false);
  EXPECT_EQ(weaker["frames"]["m1"]["path_aligned"], true);
  EXPECT_EQ(weaker["evidence"].size(), 1u);
}

TEST(DeltaBreakoutRisk, DeltaConfirmationAndUnknownSides) {
  Json risk = ai4_adverse_delta_breakout_risk("LONG", summary(falling_frame(0.7, true), falling_frame(0.5, true)));
  EXPECT_EQ(risk["delta_confirmed"], true);
  EXPECT_EQ(risk["high_risk"], true);
  EXPECT_EQ(risk["evidence"][0], "M1价格、Delta与放量同向指向持仓止损侧");
  EXPECT_EQ(risk["frames"]["m5"]["latest_delta_ratio"], -0.31);

  // The same fall is no threat to a SHORT, and a flat side is never aligned.
  EXPECT_EQ(ai4_adverse_delta_breakout_risk("SHORT", summary(falling_frame(0.7, true), falling_frame(0.7)))["high_risk"],
            false);
  Json flat = ai4_adverse_delta_breakout_risk("flat", summary(falling_frame(0.9, true), falling_frame(0.9, true)));
  EXPECT_EQ(flat["adverse_direction"], "UNKNOWN");
  EXPECT_EQ(flat["high_risk"], false);
  EXPECT_EQ(flat["frames"]["m1"]["aligned"], false);

  // An unreadable bar zeroes the frame.
  Json broken = falling_frame(0.7);
  // One bad close discards the whole frame instead of being skipped, since a path with a hole
  // could show a false move. M5 alone then cannot raise the risk.
  broken["recent_bars"][5]["close"] = "n/a";
  Json zeroed = ai4_adverse_delta_breakout_risk("LONG", summary(broken, falling_frame(0.7)));
  EXPECT_EQ(zeroed["frames"]["m1"]["price_move"], 0.0);
  EXPECT_EQ(zeroed["frames"]["m1"]["directional_efficiency"], 0.0);
  EXPECT_EQ(zeroed["high_risk"], false);
}

TEST(HybridBreakoutResponse, Phases) {
  // A confirmed exclusion exits at 30 s and with an empty review, so neither age nor probabilities
  // hold it back. A profit of exactly 0.0 still counts as not winning.
  TailRiskContext excluded = position(30, 0.0);
  excluded.breakout_exclusion = {{"accepted", true}, {"confirmed", true}, {"level", 1990}};
  auto exit = hybrid_adverse_breakout_response(Json::object(), excluded);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["phase"], "EXIT");
  EXPECT_EQ((*exit)["source"], "deterministic_hybrid_breakout_exclusion");
  EXPECT_EQ((*exit)["breakout_exclusion"]["level"], 1990);
  excluded.floating_profit = 1.0;  // in profit: the Delta test decides, and there is none
  EXPECT_FALSE(hybrid_adverse_breakout_response(Json::object(), excluded));

  const Json high_risk{{"high_risk", true}, {"delta_confirmed", false}};
  struct Case {
    double age;
    double profit;
    std::string pressure;
    bool shock;
    std::string phase;
  };
  // A losing trade moves from WATCH at 120 s to REDUCE at 400 s, and a micro shock lifts that to
  // EXIT. Shock pressure alone gives the young loss a REDUCE. In profit the same signs stay at
  // WATCH.
  for (const Case& c : {Case{120, -3, "shock", false, "REDUCE"}, Case{120, -3, "", false, "WATCH"},
                        Case{400, -3, "", false, "REDUCE"}, Case{400, -3, "", true, "EXIT"},
                        Case{400, 2, "SHOCK", true, "WATCH"}}) {
    TailRiskContext context = position(c.age, c.profit);
    context.pressure_state = c.pressure;
    context.delta_breakout_risk = high_risk;
    if (c.shock) {
      context.micro_shock = {{"rapid_directional_move", true}, {"displacement_atr_ratio", 3.5}, {"efficiency", 0.95}};
    }
    auto response = hybrid_adverse_breakout_response(review(0.7, 0.3), context);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["phase"], c.phase) << c.age << " " << c.pressure;
    EXPECT_EQ((*response)["reason"], "M1/M5连续收盘和方向效率已一致指向持仓止损侧，Delta不可用采用保守保护");
    // The flag follows the measured micro_shock and not the pressure_state text: the first row has
    // the text but no shock event.
    EXPECT_EQ((*response)["shock_event"], c.shock);
  }
}

Json m1_lows(double lowest, double highest = 2000.5) {
  Json bars = Json::array();
  // Only the middle bar carries the extremes, so the result depends on searching the bars and not
  // on reading the last one.
  for (int n = 0; n < 5; ++n) {
    bars.push_back({{"open", 2000.0}, {"high", n == 2 ? highest : 2000.3}, {"low", n == 2 ? lowest : 1999.95},
                    {"close", 2000.0}});
  }
  return Json{{"timeframes", {{"m1", {{"recent_bars", bars}, {"atr14", 1.0}}}}}};
}

TEST(HybridProtectiveStop, ProposalsAroundTheLiveQuote) {
  // A LONG is measured from the bid: 2000.00 - 0.35 = 1999.65 with an ATR of 1.0. The low of
  // 1999.00 is farther away and does not loosen the stop.
  EXPECT_DOUBLE_EQ(hybrid_adverse_protective_stop("LONG", 1990.0, m1_lows(1999.00), 0.01, 0.10, 2000.00, 2000.20),
                   1999.65);
  // The low of 1999.90 now gives the tighter level: 1999.80 lies 0.10 beneath it and above
  // 1999.65.
  EXPECT_DOUBLE_EQ(hybrid_adverse_protective_stop("long", 1990.0, m1_lows(1999.90), 0.01, 0.10, 2000.00, 2000.20),
                   1999.80);
  // The current stop at 1999.90 is already tighter than 1999.65. The result 0.0 means no proposal,
  // not a price.
  EXPECT_EQ(hybrid_adverse_protective_stop("LONG", 1999.90, m1_lows(1999.00), 0.01, 0.10, 2000.00, 2000.20), 0.0);
  // A SHORT is measured from the ask, the side it would be bought back at: 2000.00 + 0.35.
  EXPECT_DOUBLE_EQ(hybrid_adverse_protective_stop("SHORT", 2010.0, m1_lows(1999.0, 2001.0), 0.01, 0.10, 1999.80,
                                                  2000.00),
                   2000.35);
  EXPECT_EQ(hybrid_adverse_protective_stop("FLAT", 1990.0, m1_lows(1999.0), 0.01, 0.10, 2000.0, 2000.2), 0.0);
  // When the broker minimum sets the clearance the stop sits exactly that far from the quote,
  // which is legal.
  Json calm = m1_lows(1999.0, 2001.0);
  calm["timeframes"]["m1"]["atr14"] = 0.2;
  EXPECT_DOUBLE_EQ(hybrid_adverse_protective_stop("LONG", 1990.0, calm, 0.01, 0.10, 2000.00, 2000.05), 1999.90);
  EXPECT_DOUBLE_EQ(hybrid_adverse_protective_stop("SHORT", 2010.0, calm, 0.01, 0.10, 1999.95, 2000.00), 2000.10);
  Json broken = m1_lows(1999.0);
  broken["timeframes"]["m1"]["recent_bars"][4].erase("low");
  EXPECT_EQ(hybrid_adverse_protective_stop("LONG", 1990.0, broken, 0.01, 0.10, 2000.0, 2000.2), 0.0);
}

}  // namespace
}  // namespace brightloom
