/*
 * Checks how a plan or a martingale state becomes the texts and colours of the expected-decision
 * panel, and how the hybrid figures are worded. expected_decision works from the inputs and a
 * clock alone; the martingale flag selects the layout, and the outside-session flag overrides both
 * layouts. The cases concentrate on missing, zero and non-numeric input, which must end in a
 * placeholder or the next usable value.
 */
#include "brightloom/desktop/expected_decision.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace brightloom::display {
namespace {

using testing::FakeClock;

TEST(ExpectedDecisionTest, TraderPlanCards) {
  FakeClock clock(1'800'000'000.0);
  ExpectedInputs in;
  in.plan = Json{{"action", "PLAN_SHORT"}, {"entry_price", 100}, {"stop_price", 110}, {"take_profit", 70},
                 {"confidence", 72}, {"reason", "看跌延续"}};
  in.next_analysis_at = 1'800'000'060.0;
  ExpectedPanel panel = expected_decision(in, clock);
  EXPECT_EQ(panel.direction, (ColouredText{"▼ 看跌 / 做空", "#f87171"}));
  EXPECT_EQ(panel.confidence, "信心 72%");
  // The cards run entry, target, stop, ratio, so the take-profit precedes the stop. The ratio is
  // the distance to the target over the distance to the stop: (100 - 70) / (110 - 100) = 3.00.
  EXPECT_EQ(panel.cards, (std::array<std::string, 4>{"100", "70", "110", "3.00 : 1"}));
  EXPECT_EQ(panel.validity, "有效至 1分0秒后（" + local_clock_text(1'800'000'060.0) + "）");
  EXPECT_EQ(panel.forecast, (ColouredText{"今日剩余走势：看跌延续", "#fb7185"}));

  struct RatioCase {
    Json plan;
    std::string ratio;
  };
  // Entry equal to stop leaves no risk to divide by, and a stop that is no number gives no ratio
  // either; both show "-". A reward_risk of 0 counts as absent and gives way to `rr`, while a text
  // such as 高 is shown as it stands.
  const RatioCase ratios[] = {
      {Json{{"entry", 100}, {"stop_loss", 100}, {"take_profit", 120}}, "-"},
      {Json{{"entry", 100}, {"stop_loss", "n/a"}, {"take_profit", 120}}, "-"},
      {Json{{"reward_risk", 0}, {"rr", 2.5}}, "2.50 : 1"},
      {Json{{"reward_risk", "高"}}, "高"},
      {Json::object(), "-"},
  };
  for (const auto& c : ratios) {
    in.plan = c.plan;
    EXPECT_EQ(expected_decision(in, clock).cards[3], c.ratio) << c.plan.dump();
  }
  in.plan = Json::object();
  in.next_analysis_at = 0;
  panel = expected_decision(in, clock);
  EXPECT_EQ(panel.direction.text, "◆ 中性 / 等待");
  EXPECT_EQ(panel.confidence, "信心 -%");
  EXPECT_EQ(panel.validity, "有效期：等待下一轮复核");
  EXPECT_EQ(panel.forecast.text, "今日剩余走势：尚无最新预计走势");
}

TEST(ExpectedDecisionTest, ForecastColoursPreferTwoWayPaths) {
  // This text also contains 上涨, so the two-way wording has to be tested before the one-way words
  // or it would turn green.
  EXPECT_EQ(trader_forecast_colour("先跌后涨，日内上涨"), "#f1c66d");
  EXPECT_EQ(trader_forecast_colour("继续上涨"), "#4ade80");
  EXPECT_EQ(trader_forecast_colour("看跌"), "#fb7185");
  EXPECT_EQ(trader_forecast_colour("区间"), "#b8c7da");
}

TEST(ExpectedDecisionTest, MartingaleLayout) {
  FakeClock clock(1'800'000'000.0);
  ExpectedInputs in;
  in.martingale = true;
  in.martingale_state = Json{{"latest_decision", {{"action", "SAFE_EXIT"}, {"confidence", 81.4}}},
                             {"large_trend_probability", 67.6}};
  ExpectedPanel panel = expected_decision(in, clock);
  EXPECT_EQ(panel.direction, (ColouredText{"◆ 马丁环境：单边风险", "#f87171"}));
  // Percentages are rounded to the nearest whole number: 81.4 becomes 81, and 67.6 becomes 68 on
  // the card.
  EXPECT_EQ(panel.confidence, "信心 81%");
  EXPECT_EQ(panel.cards, (std::array<std::string, 4>{"单边风险", "68%", "等待复核", "安全退出"}));
  EXPECT_EQ(panel.validity, "失效/复核时间：待定");
  EXPECT_EQ(panel.forecast, (ColouredText{"今日剩余走势：当前等待AI1确认下一段走势", "#f1c66d"}));

  // Without a martingale state the direction, confidence and cards fall back to waiting texts,
  // while the forecast line is still filled from the last AI1 result.
  in.martingale_state = nullptr;
  in.last_ai1 = Json{{"remaining_day_forecast", {{"direction", "BULLISH"}, {"confidence", 66}}}};
  panel = expected_decision(in, clock);
  EXPECT_EQ(panel.direction, (ColouredText{"◆ 马丁环境：观察确认", "#f1c66d"}));
  EXPECT_EQ(panel.confidence, "信心 -");
  EXPECT_EQ(panel.cards[1], "-");
  EXPECT_EQ(panel.cards[3], "等待分析");
  EXPECT_EQ(panel.forecast, (ColouredText{"今日剩余走势：看涨（66%）｜多周期结构偏向上行，等待关键区确认", "#4ade80"}));
  EXPECT_EQ(expected_card_titles(true)[0], "行情状态");
  EXPECT_EQ(expected_card_titles(false)[3], "盈亏比");
}

TEST(ExpectedDecisionTest, TimeFilterBlanksThePanel) {
  ExpectedInputs in;
  // The plan is usable on purpose: the time filter has to hide it in both layouts.
  in.plan = Json{{"action", "PLAN_LONG"}, {"entry", 1}};
  in.outside_session = true;
  for (bool martingale : {false, true}) {
    in.martingale = martingale;
    ExpectedPanel panel = expected_decision(in);
    EXPECT_EQ(panel.direction, (ColouredText{"◆ 时间过滤中", "#b8c7da"}));
    EXPECT_EQ(panel.confidence, "-");
    EXPECT_EQ(panel.cards, (std::array<std::string, 4>{"-", "-", "-", "-"}));
    EXPECT_EQ(panel.validity, "下一交易时段恢复分析");
    EXPECT_EQ(panel.forecast.text, "今日剩余走势：当前处于设置的时间过滤区间，不调用AI");
  }
}

TEST(ExpectedDecisionTest, HybridFigures) {
  // The level count reported per side (4) replaces the count passed in (5). In the next case the
  // per-side value is unreadable, so the argument 6 is used. Without a record the submitted part
  // is left out, and with 0 levels the waiting text appears.
  EXPECT_EQ(hybrid_pending_entry_text("单边马丁", 5,
                                      Json{{"submitted_total", 3},
                                           {"requested_levels_by_side", {{"LONG", 4}}},
                                           {"risk_trimmed_total", 1}}),
            "单边马丁 · 已向MT5提交 3 / AI计划 4层结构挂单（已按风险预算缩减）");
  EXPECT_EQ(hybrid_pending_entry_text("双边马丁", 6, Json{{"submitted_total", 2}, {"requested_levels_by_side", "?"}}),
            "双边马丁 · 已向MT5提交 2 / AI计划 6层结构挂单");
  EXPECT_EQ(hybrid_pending_entry_text("单边马丁", 5, nullptr), "单边马丁 · AI计划 5层结构挂单");
  EXPECT_EQ(hybrid_pending_entry_text("单边马丁", 0, Json{{"submitted_total", "x"}}), "等待AI给出结构挂单");

  EXPECT_EQ(hybrid_owned_floating_profit(std::nullopt), 0.0);
  AccountState account;
  account.floating_profit = 999;  // the account's figure is never used
  // long_profit belongs to the plain martingale and must not be added; only the trader's hybrid
  // block counts here, giving 2.5.
  account.martingale_ai = Json{{"long_profit", 50}};
  account.pure_ai = Json{{"hybrid", {{"floating_profit", 2.5}}}};
  EXPECT_DOUBLE_EQ(hybrid_owned_floating_profit(account), 2.5);
  // A value of "nan" contributes nothing instead of spoiling the sum: 0 - 1.25 + 2.5 = 1.25.
  account.martingale_ai = Json{{"hybrid_long_profit", "nan"}, {"hybrid_short_profit", -1.25}};
  EXPECT_DOUBLE_EQ(hybrid_owned_floating_profit(account), 1.25);
}

}  // namespace
}  // namespace brightloom::display
