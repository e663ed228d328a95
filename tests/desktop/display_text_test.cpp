#include "brightloom/desktop/display_text.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace brightloom::display {
namespace {

using testing::FakeClock;

TEST(DisplayTextTest, DurationsAndModeLabels) {
  const std::pair<double, const char*> durations[] = {
      {3725, "1小时2分"}, {200, "3分20秒"}, {45, "45秒"}, {0, "0秒"}, {-5, "0秒"}, {125.9, "2分5秒"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text) << seconds;
  EXPECT_EQ(duration_text(Json("oops")), "0秒");
  EXPECT_EQ(mode_cn("ERROR_WAIT"), "系统自动恢复");
  EXPECT_EQ(mode_cn("HYBRID_EXECUTION_GUARD"), "确定性风险校验中");
  EXPECT_EQ(mode_cn("NEW_STATE_X"), "NEW STATE X");
}

TEST(DisplayTextTest, NextActionTextCountsDownToTheLocalClockTime) {
  FakeClock clock(1'800'000'000.0);
  EXPECT_EQ(next_action_text(0, clock), "等待触发");
  EXPECT_EQ(next_action_text(nullptr, clock), "等待触发");
  const double at = 1'800'000'125.0;
  EXPECT_EQ(next_action_text(at, clock), "2分5秒后（" + local_clock_text(at) + "）");
  EXPECT_EQ(next_action_text(1'800'000'090.0, clock, "后系统重试"),
            "1分30秒后系统重试（" + local_clock_text(1'800'000'090.0) + "）");
  // A time already past counts 0 seconds left.
  EXPECT_EQ(next_action_text(1'799'999'000.0, clock).rfind("0秒后（", 0), 0u);
  EXPECT_EQ(local_clock_text(at).size(), 8u);
}

TEST(DisplayTextTest, VisibleTextFallsBack) {
  EXPECT_EQ(visible_cn_text("  文本 "), "文本");
  EXPECT_EQ(visible_cn_text(nullptr), VISIBLE_TEXT_FALLBACK);
  EXPECT_EQ(visible_cn_text("", ""), "暂无最新AI输出");
  EXPECT_EQ(display_text_with_translation("", "forecast", "等一下"), "等一下");
}

TEST(DisplayTextTest, DayForecastCases) {
  struct Case {
    Json ai1;
    std::string text;
    std::string colour;
  };
  const Case cases[] = {
      {Json{{"remaining_day_forecast", {{"direction", "BULLISH"}, {"confidence", 66}, {"reason", ""}}}},
       "看涨（66%）｜多周期结构偏向上行，等待关键区确认", "#4ade80"},
      // A forecast given as JSON text reads the same way.
      {Json{{"remaining_day_forecast", R"({"direction":"short","reason":"trend is ; weak"})"}},
       "看跌｜trend; weak", "#fb7185"},
      {Json{{"scenario_probabilities",
             {{"bullish_continuation_probability", 0.55}, {"bearish_continuation_probability", 0.50}}}},
       "中性（55%）｜基于当前多周期结构与情景概率，等待下一轮更新", "#b8c7da"},
      {Json{{"summary", "上行"},
            {"scenario_probabilities",
             {{"bullish_continuation_probability", 0.60}, {"bearish_continuation_probability", 0.50}}}},
       "看涨（60%）｜上行", "#4ade80"},
      {Json{{"remaining_day_forecast", {{"direction", "先跌后涨"}, {"reason", "回踩后反弹"}}}}, "先跌后涨｜回踩后反弹",
       "#f1c66d"},
      {Json{{"regime", "range"}}, "震荡｜已完成状态判断，等待最新结构更新", "#b8c7da"},
      {Json{{"remaining_day_forecast", "plain words"}}, "等待AI1完成本轮多周期预测", "#8297b3"},
      {Json(nullptr), "等待AI1完成本轮多周期预测", "#8297b3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_forecast_text(c.ai1), (ColouredText{c.text, c.colour})) << c.ai1.dump();
  }
}

}  // namespace
}  // namespace brightloom::display
