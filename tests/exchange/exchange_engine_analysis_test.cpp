// The exchange trader's analysis cycle: the static plan rules, the AI flow per profile, the waits
// and rejections, and the analysis-only preview, on the fake venues with a scripted AI.
#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;

// Both frames carry the same ATR, so a rule gets this value whether it reads m5 or m1. The default
// quotes give a spread of 0.2, which matters only when the ATR is tiny.
Json compact_with_atr(double atr, double bid = 99.9, double ask = 100.1) {
  return Json{{"bid", bid}, {"ask", ask}, {"timeframe_features", {{"m5", {{"atr14", atr}}}, {"m1", {{"atr14", atr}}}}}};
}

// The direction goes into both direction fields, so they cannot contradict each other in these
// tests.
Json ai1_answer(const std::string& first_leg = "LONG") {
  return Json{{"summary", "区间上沿附近"},
              {"regime", "RANGE"},
              {"first_leg_direction", first_leg},
              {"forecast_direction", first_leg},
              {"confidence", 70}};
}

// wait_minutes is what the AI asks for, before the engine applies its own limit: the tests pass 30
// and expect less.
Json no_trade(int wait_minutes) {
  return Json{{"action", "NO_TRADE"}, {"wait_minutes", wait_minutes}, {"reason", "等待回踩"}, {"confidence", 40}};
}

// The headline drops to the smallest of itself and its components. A component of 0.6 is read as a
// fraction, so the comparison is between 80, 60 and 75, and 60 wins. The old headline stays in the
// plan beside the name of the component that set the limit.
TEST(ExchangeAnalysisRules, CalibrationCapsTheHeadlineByTheWeakestComponent) {
  Json plan{{"action", "PLAN_LONG"},
            {"confidence", 80},
            {"entry_thesis_confidence", 0.6},
            {"take_profit_reach_confidence", 75}};
  // The plan is changed in place; the function's result is read back from the same object.
  ExchangeEngine::_calibrate_plan_confidence(plan);
  EXPECT_DOUBLE_EQ(plan["confidence"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(plan["confidence_before_calibration"].get<double>(), 80.0);
  EXPECT_EQ(plan["confidence_calibration"]["limiting_component"], "entry_thesis_confidence");

  // One component alone does not cap anything: 50 is below 80, yet the headline stays 80 and no
  // calibration record is written.
  Json single{{"action", "PLAN_LONG"}, {"confidence", 80}, {"entry_thesis_confidence", 50}};
  ExchangeEngine::_calibrate_plan_confidence(single);
  EXPECT_EQ(single["confidence"], 80);
  EXPECT_FALSE(single.contains("confidence_calibration"));
}

// The direction comes from AI1's answer, since the plan passed in is a NO_TRADE. With ATR 2 at
// price 100 a SHORT gets its stop one ATR away at 102, and its target 1.8 away at 98.2, which is
// 0.9 of the stop distance.
TEST(ExchangeAnalysisRules, TheFallbackFollowsTheLatestDirectionWithAShorterTarget) {
  const Json profile{{"key", "short"}};
  const Json plan = no_trade(10);
  auto fallback = ExchangeEngine::_mandatory_market_fallback(plan, ai1_answer("SHORT"), compact_with_atr(2.0),
                                                             decimal::parse("100"), profile);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["action"], "PLAN_SHORT");
  EXPECT_EQ((*fallback)["entry_type"], "MARKET");
  EXPECT_DOUBLE_EQ((*fallback)["stop_price"].get<double>(), 102.0);
  EXPECT_DOUBLE_EQ((*fallback)["take_profit_price"].get<double>(), 98.2);
  EXPECT_EQ((*fallback)["execution_mode"], "DIRECT_MARKET_FALLBACK");

  // Scalp takes 0.75 ATR, never less than the spread.
  auto scalp = ExchangeEngine::_mandatory_market_fallback(plan, ai1_answer("LONG"), compact_with_atr(0.1),
                                                          decimal::parse("100"), Json{{"key", "scalp"}});
  ASSERT_TRUE(scalp);
  // 0.75 x 0.1 is 0.075, less than the spread of 0.2, so the spread becomes the distance and the
  // stop is 100 - 0.2 = 99.8. The tolerance covers the binary rounding of 100.1 - 99.9.
  EXPECT_NEAR((*scalp)["stop_price"].get<double>(), 99.8, 1e-9);

  // Without a direction from AI1 there is no fallback. The next check has a direction but neither
  // ATR nor spread, so no stop distance can be formed and the result is empty again.
  EXPECT_FALSE(ExchangeEngine::_mandatory_market_fallback(plan, Json{{"summary", "无方向"}}, compact_with_atr(2.0),
                                                          decimal::parse("100"), profile));
  EXPECT_FALSE(ExchangeEngine::_mandatory_market_fallback(plan, ai1_answer(), compact_with_atr(0.0, 100, 100),
                                                          decimal::parse("100"), profile));
}

// The match works on Chinese and English text, ignores case and also looks in the thesis. A stop
// word alone or a closeness word alone is not enough, and a plan that is not an object gives false
// instead of throwing.
TEST(ExchangeAnalysisRules, StopDistanceWaitsNeedAStopWordAndACloseness) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"reason", "止损距离不足"}}, true},
      {Json{{"thesis", "the stop loss sits inside noise"}}, true},
      {Json{{"reason", "Stop-Loss TOO TIGHT"}}, true},
      {Json{{"reason", "止损合理"}, {"validation_error", "reward too small"}}, false},
      {Json{{"reason", "价格太近"}}, false},
      {Json::array(), false},
  };
  // Streaming the plan names the failing row, as the loop gives all rows the same source line.
  for (const auto& [plan, expected] : cases) EXPECT_EQ(ExchangeEngine::_is_stop_distance_wait(plan), expected) << plan;
}

// Each TEST_P below runs once per venue name; the name reaches the fixture through GetParam(), so
// expectations here must hold on both venues.
class Analysis : public ::testing::TestWithParam<std::string> {
 protected:
  // The profile and the market are in place before the engine is made and enabled. The tests then
  // call _analyze() themselves, so each drives one cycle and can count the AI requests exactly.
  ExchangeEngine& start(const std::string& profile = "short") {
    f.config.set(keys::pure_ai_timeframe_profile, profile);
    f.set_ranging_market();
    ExchangeEngine& engine = f.make();
    engine.enable();
    return engine;
  }
  ExchangeEngineFixture f{GetParam()};
};

// One answer is queued and one request is expected. AI1's NO_TRADE becomes the plan itself, and
// AI2's slot holds a marker instead of an answer, so a reader of last_ai can tell a skipped AI2
// from a failed one.
TEST_P(Analysis, ScalpDecidesWithAI1AloneAndMarksAI2AsNotCalled) {
  ExchangeEngine& engine = start("scalp");
  f.ai->enqueue_answer(no_trade(3));
  engine._analyze();
  EXPECT_EQ(f.ai->call_count(), 1u);
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.last_ai["ai2"]["_decision_role"], "NOT_CALLED_SCALP");
  EXPECT_EQ(s.last_plan["_decision_role"], "AI1_SCALP_DIRECT");
  EXPECT_EQ(s.mode, "WAITING");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(s.message.rfind("短线AI1等待", 0), 0u) << s.message;
}

TEST_P(Analysis, ANoTradeWaitIsCappedByTheProfileAndShowsNoStaleAlert) {
  ExchangeEngine& engine = start("short");
  engine.update_state([](ExchangeState& s) {
    // The expiry lies far beyond the fake clock, so the alert cannot drop out of the state by
    // ageing.
    s.price_alert = Json{{"price", 120}, {"direction", "ABOVE"}, {"expires_at", 1e12}};
  });
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(no_trade(30));
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(f.ai->call_count(), 2u);
  EXPECT_EQ(s.mode, "WAITING");
  EXPECT_EQ(s.message, "AI2等待10分钟：等待回踩");
  EXPECT_EQ(s.price_alert["price"], 120);  // the older alert stays stored, unannounced
  // The 30 minutes requested are cut to 10 for the short profile, and 10 x 60 gives the 600
  // seconds here. The message above must show the cut value too.
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 600.0);
  // Index 1 is the second request, AI2's; it must contain the AI1 answer of the same cycle.
  EXPECT_EQ(f.ai->calls()[1].content["current_ai1"]["summary"], "区间上沿附近");
}

// With the threshold at 0 the requested wait of 30 minutes is dropped altogether: the cycle ends
// as a rejection and the next one is due after 15 seconds.
TEST_P(Analysis, AZeroPendingThresholdTurnsNoTradeIntoAQuickRetry) {
  f.config.set(keys::pure_ai_pending_min_confidence, 0.0);
  ExchangeEngine& engine = start("short");
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(no_trade(30));
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "PLAN_REJECTED");
  EXPECT_EQ(s.message, "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持安全不猜价格，15秒后重新分析");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 15.0);
}

TEST_P(Analysis, AnalysisOnlyShowsAPreviewAndSendsNothing) {
  f.config.set(keys::analysis_only, true);
  ExchangeEngine& engine = start("short");
  f.ai->enqueue_answer(ai1_answer("LONG"));
  f.ai->enqueue_answer(no_trade(30));
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "ANALYSIS_ONLY");
  EXPECT_EQ(s.message.rfind("只看分析：本轮计划仅供预览，未执行交易；", 0), 0u) << s.message;
  // Even a NO_TRADE answer is turned into a preview plan, marked so that it cannot be mistaken for
  // an order to place.
  EXPECT_EQ(s.last_plan["entry_type"], "PREVIEW");
  EXPECT_EQ(s.last_plan["_preview_only"], true);
  EXPECT_EQ(f.order_changes(), 0u);
}

TEST_P(Analysis, AStaleMarketStopsTheCycleBeforeAnyAIRequest) {
  ExchangeEngine& engine = start("short");
  // The clock moves after the bars were set, so they age without new ones arriving.
  f.advance(600);  // the bars end ten minutes ago
  EXPECT_THROW(engine._analyze(), Error);
  EXPECT_EQ(f.ai->call_count(), 0u);
  // The mode was set before the check threw, and _analyze() does not put it back; whoever catches
  // the error has to deal with that.
  EXPECT_EQ(engine.status().mode, "ANALYZING");
}

TEST_P(Analysis, LeavingTheSessionAfterAI1SkipsAI2) {
  ExchangeEngine& engine = start("short");
  // The callback counts requests from 1 and runs during AI1's. The new trading window excludes the
  // fixture's current hour, so the session closes between the two requests. Only a second look at
  // the session after AI1 can notice it.
  f.ai->set_on_call([&](std::size_t call) {
    if (call != 1) return;
    f.config.set(keys::time_constraints_enabled, true);
    f.config.set(keys::trading_start_hour_beijing, 1);
    f.config.set(keys::trading_end_hour_beijing, 2);
  });
  f.ai->enqueue_answer(ai1_answer());
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(f.ai->call_count(), 1u);
  EXPECT_EQ(s.mode, "SESSION_WAIT");
  EXPECT_EQ(s.message, "AI1完成后进入时间过滤，已跳过AI2；交易时段自动恢复");
}

// The TEST_P bodies run only through this line; a further venue is covered by adding its name.
INSTANTIATE_TEST_SUITE_P(Venues, Analysis, ::testing::Values("binance", "okx"));

TEST(AnalysisOkx, AStopEntryIsRefusedWhereTheVenueHasNone) {
  ExchangeEngineFixture f("okx");
  f.config.set(keys::pure_ai_disable_stop, false);
  f.config.set(keys::pure_ai_timeframe_profile, "short");
  f.set_ranging_market();
  ExchangeEngine& engine = f.make();
  engine.enable();
  f.ai->enqueue_answer(ai1_answer());
  // The prices are in order for a long: the stop is 2.5 below the entry and the target 4.5 above
  // it. With confidence 90 as well, the entry type is what is left to refuse, and the message
  // confirms that reason.
  f.ai->enqueue_answer(Json{{"action", "PLAN_LONG"},
                            {"side", "LONG"},
                            {"entry_type", "STOP_MARKET"},
                            {"entry_price", 101.5},
                            {"trigger_price", 101.5},
                            {"stop_price", 99.0},
                            {"take_profit_price", 106.0},
                            {"confidence", 90},
                            {"reason", "突破"}});
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "PLAN_REJECTED");
  EXPECT_NE(s.message.find("当前交易场所不支持STOP_MARKET入场；本场所仅支持MARKET,LIMIT"), std::string::npos) << s.message;
  EXPECT_EQ(f.order_changes(), 0u);
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "plan_validation_rejected"), events.end());
}

}  // namespace
}  // namespace brightloom
