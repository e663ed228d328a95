/*
 * These tests fix the Chinese texts shown for durations, state codes, countdowns and forecasts.
 * Raw values, often loosely typed JSON, go into small formatting functions that return readable
 * text even for null, empty or unknown input. One test runs long lists of known codes through the
 * label functions and requires a real label for each; the next shows that an unknown code gives a
 * general label and appears only in the log. Countdown texts take their current time from a fake
 * clock.
 */
#include "brightloom/desktop/display_text.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "brightloom/base/logging_setup.h"
#include "support/fake_clock.h"

namespace brightloom::display {
namespace {

using testing::FakeClock;

// At most two units are shown, the larger first: 3725 seconds are 1 hour, 2 minutes and 5 seconds,
// and the 5 are dropped. Fractions are cut, so 125.9 reads as 2 minutes 5 seconds. Negative and
// non-numeric input counts as zero.
TEST(DisplayTextTest, DurationsAndModeLabels) {
  const std::pair<double, const char*> durations[] = {
      {3725, "1小时2分"}, {200, "3分20秒"}, {45, "45秒"}, {0, "0秒"}, {-5, "0秒"}, {125.9, "2分5秒"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text) << seconds;
  EXPECT_EQ(duration_text(Json("oops")), "0秒");
  EXPECT_EQ(mode_cn("ERROR_WAIT"), "系统自动恢复");
  EXPECT_EQ(mode_cn("HYBRID_EXECUTION_GUARD"), "确定性风险校验中");
}

// A label a user can read: Chinese, and no Latin capitals besides the product words it names.
::testing::AssertionResult readable_label(std::string_view code, const std::string& label) {
  // The product words are cut from a copy, so their capitals do not fail the test while the
  // message can still show the full label.
  std::string rest = label;
  for (std::string_view word : {"Qorv", "MT5", "AI"}) {
    for (auto at = rest.find(word); at != std::string::npos; at = rest.find(word)) rest.erase(at, word.size());
  }
  // Any capital left over suggests that a raw code such as "WAIT" leaked into the label.
  const bool latin_capital = std::any_of(rest.begin(), rest.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // In UTF-8 the common Chinese characters from U+4E00 on start with byte 0xE4 or higher; the cast
  // is needed because a signed char would make such bytes negative.
  const bool chinese =
      std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE4; });
  if (!latin_capital && chinese && label.find('_') == std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << code << " shows \"" << label << "\"";
}

TEST(DisplayTextTest, EveryCodeTheEnginesSetHasAChineseLabel) {
  // Every mode code assigned by the trader engines, the martingale controllers, the hybrid engine,
  // the two-step engine and both exchange engines.
  const char* modes[] = {
      // shared
      "IDLE", "ANALYZING", "ANALYSIS_ONLY", "WAITING", "SESSION_WAIT", "FREQUENCY_WAIT", "BRIDGE_WAIT", "ERROR_WAIT",
      "PLAN_REJECTED", "SAFETY_LOCK", "SAFETY_WAIT", "SETTINGS_WAIT", "ACCOUNT_SYNC_WAIT", "POSITION_OPEN",
      "ENTRY_PENDING", "ENTRY_SYNC", "MONITORING_POSITION", "MONITORING_ORDER", "SCALP_CONFIRMATION_WAIT",
      // MT5 trader
      "AI_SERVICE_WAIT", "CONFIG_WAIT", "EXITING", "EXIT_SYNC", "HYBRID_MONITOR_WAIT",
      // martingale
      "TRADING", "PAUSED", "OBSERVING", "WAITING_EXIT", "CLOSING", "DATA_STALE", "WEEKEND_LOCK", "OUT_OF_SESSION",
      "PLAN_VALIDATING", "HYBRID_SYNC_WAIT", "AI_PENDING_ACTIVE", "AI_PENDING_WAIT", "AI_PENDING_MONITORING",
      // hybrid
      "HYBRID_ANALYZING", "HYBRID_AI1_ANALYZING", "HYBRID_AI2_REVIEWING", "HYBRID_EXECUTION_GUARD", "HYBRID_SUBMITTING",
      "HYBRID_EXECUTING", "HYBRID_EXECUTION_FAILED", "HYBRID_AI_SERVICE_WAIT", "HYBRID_ANALYSIS_ONLY", "HYBRID_WAIT",
      // two-step
      "ERROR", "MARKET_CLOSED", "ENTRY_REVIEW", "ENTRY_TRIGGER", "ENTRY_FAILED", "POSITION_SYNC", "POSITION_REVIEW",
      "POSITION_HELD", "POSITION_PROTECTED", "POSITION_CLOSED", "CLOSE_UNCONFIRMED", "OWNERSHIP_REVIEW",
      // exchange trader and decision-service exchange engine
      "EXTERNAL_POSITION_WAIT", "EXTERNAL_ORDER_WAIT", "CONNECTING", "PENDING", "HOLDING", "ORDER_CLEANUP",
      "RECOVERY_WAIT", "ANALYSIS_RECOVERY", "CONTEXT_WAIT", "CONFIDENCE_WAIT", "EXECUTION_TYPE_REJECTED",
      "PROTECTION_RETRY", "STALE_ANALYSIS", "TEST_REJECTED", "QORV_WAIT", "QORV_RESPONSE_INVALID", "CANDIDATES_EMPTY"};
  // Both checks are needed: the fallback text is itself readable Chinese, so the first check alone
  // would pass for a code without an entry. A new mode code belongs in the list above as well as
  // in the label table.
  for (const char* code : modes) {
    EXPECT_TRUE(readable_label(code, mode_cn(code)));
    EXPECT_NE(mode_cn(code), MODE_FALLBACK) << code;
  }
  // The hybrid router's strategy states and preferred executions, shown in the reason line.
  for (const char* code : {"WAIT_DATA", "PRESSURE_WATCH", "BOTTOM_CONFIRMATION", "BREAKOUT_WATCH", "BREAKOUT_ACTIVE",
                           "HEDGE_STOP_ARMED", "TRADER_BREAKOUT_ARMED", "TRADER_PULLBACK_READY", "MARTINGALE_ACTIVE"}) {
    EXPECT_TRUE(readable_label(code, route_state_cn(code)));
    EXPECT_NE(route_state_cn(code), ROUTE_STATE_FALLBACK) << code;
  }
  for (const char* code : {"WAIT", "MARTINGALE", "HEDGE_STOP", "TRADER_BREAKOUT", "TRADER_PULLBACK", "DIRECT_MARKET",
                           "CANDIDATE_ZONE_MARKET", "CANDIDATE_ZONE_PULLBACK", "ANTI_MARTINGALE"}) {
    EXPECT_TRUE(readable_label(code, route_preference_cn(code)));
    EXPECT_NE(route_preference_cn(code), ROUTE_PREFERENCE_FALLBACK) << code;
  }
}

TEST(DisplayTextTest, AnUnlistedCodeShowsAChineseFallbackAndGoesOnlyToTheLogOnce) {
  // The buffer keeps the last 50 lines. It is attached to the shared application logger, so it
  // must be removed again before the test ends.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  application_logger()->sinks().push_back(sink);
  // Two calls with one code must leave a single log line, so a state shown again and again does
  // not flood the log. These codes occur in no other test here, so their one line has not been
  // used up earlier.
  EXPECT_EQ(mode_cn("NEW_STATE_X"), MODE_FALLBACK);
  EXPECT_EQ(mode_cn("NEW_STATE_X"), MODE_FALLBACK);
  EXPECT_EQ(route_state_cn("NEW_ROUTE_X"), ROUTE_STATE_FALLBACK);
  EXPECT_EQ(route_preference_cn("NEW_PATH_X"), ROUTE_PREFERENCE_FALLBACK);
  // An empty code means there is no state to show, and stays empty instead of becoming the
  // fallback.
  EXPECT_EQ(mode_cn(""), "");
  for (auto text : {MODE_FALLBACK, ROUTE_STATE_FALLBACK, ROUTE_PREFERENCE_FALLBACK}) {
    EXPECT_TRUE(readable_label("fallback", std::string(text)));
  }
  application_logger()->sinks().pop_back();
  const std::vector<std::string> lines = sink->last_formatted();
  // Counts the lines that contain the code anywhere, so the wording of the message may change.
  auto count = [&lines](const std::string& code) {
    return std::count_if(lines.begin(), lines.end(),
                         [&code](const std::string& line) { return line.find(code) != std::string::npos; });
  };
  EXPECT_EQ(count("NEW_STATE_X"), 1);
  EXPECT_EQ(count("NEW_ROUTE_X"), 1);
  EXPECT_EQ(count("NEW_PATH_X"), 1);
}

TEST(DisplayTextTest, NextActionTextCountsDownToTheLocalClockTime) {
  FakeClock clock(1'800'000'000.0);
  // Zero and null both mean that no time is planned, so a waiting text appears in place of a
  // countdown.
  EXPECT_EQ(next_action_text(0, clock), "等待触发");
  EXPECT_EQ(next_action_text(nullptr, clock), "等待触发");
  // 125 seconds after the fake clock, hence 2 minutes 5 seconds. The clock time in brackets
  // depends on the machine's time zone, so the expected text gets it from local_clock_text()
  // instead of a fixed string.
  const double at = 1'800'000'125.0;
  EXPECT_EQ(next_action_text(at, clock), "2分5秒后（" + local_clock_text(at) + "）");
  // The third argument replaces the words after the duration; here 90 seconds give 1 minute 30
  // seconds.
  EXPECT_EQ(next_action_text(1'800'000'090.0, clock, "后系统重试"),
            "1分30秒后系统重试（" + local_clock_text(1'800'000'090.0) + "）");
  // A time already past counts 0 seconds left.
  EXPECT_EQ(next_action_text(1'799'999'000.0, clock).rfind("0秒后（", 0), 0u);
  EXPECT_EQ(local_clock_text(at).size(), 8u);
}

TEST(DisplayTextTest, VisibleTextFallsBack) {
  // Surrounding blanks are trimmed. Null gives the standard fallback, and an empty text with an
  // empty fallback still gives a visible sentence.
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
  // The sources are tried in order: the day forecast, then the scenario probabilities, then the
  // regime. For probabilities the larger one is shown as the percentage and the lead decides the
  // direction: 0.55 against 0.50 stays neutral, 0.60 against 0.50 is bullish. An empty reason is
  // filled with a stock sentence, and a missing confidence drops the bracket. A forecast that is
  // plain words, or no data at all, gives the waiting text in its own grey.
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
    // Text and colour are compared as one value, so a right sentence in the wrong colour fails
    // too; the input is printed to tell the cases apart.
    EXPECT_EQ(day_forecast_text(c.ai1), (ColouredText{c.text, c.colour})) << c.ai1.dump();
  }
}

}  // namespace
}  // namespace brightloom::display
