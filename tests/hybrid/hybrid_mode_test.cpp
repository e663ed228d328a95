/*
 * Pins down the hybrid mode's vocabulary, its stored state and the texts and figures shown to the
 * user. Loose input, such as padded or lower-case names, numbers in strings and values of the
 * wrong type, is normalised when it enters the state, so later readers find listed names and
 * bounded numbers. A fake clock makes the "since" stamps exact, which lets the tests tell a real
 * change from a repeated value. The display tests then follow one percent scale from raw model
 * output to the rounded confidence and risk.
 */
#include "brightloom/hybrid/hybrid_mode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::FakeClock;

// Lists the keys in the order in which the record yields them, so comparing the result checks
// field order as well as presence.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

TEST(HybridVocabulary, NormalisesRegimesAndExecutions) {
  // Names are trimmed and upper-cased before the lookup. Anything unlisted or not a string, such
  // as null or 3, falls back to TRANSITION; DIRECTIONAL_RISK does too, although the display state
  // further down uses that name.
  const std::vector<std::pair<Json, std::string>> regimes = {
      {" range ", "RANGE"}, {"trend", "TREND"}, {"Extreme_Risk", "EXTREME_RISK"}, {"SIDEWAYS", "TRANSITION"},
      {"DIRECTIONAL_RISK", "TRANSITION"}, {nullptr, "TRANSITION"}, {3, "TRANSITION"}};
  for (const auto& [value, expected] : regimes) EXPECT_EQ(normalize_hybrid_regime(value), expected) << value;

  // The fallback here is WAIT, so an unknown execution name leads to no trade. A plain order side
  // such as BUY is not an execution and also reads as WAIT.
  const std::vector<std::pair<Json, std::string>> executions = {
      {"trader", "TRADER"}, {" martingale_two_way", "MARTINGALE_TWO_WAY"}, {"", "WAIT"},
      {nullptr, "WAIT"}, {"ASYNC_PLANS", "WAIT"}, {"BUY", "WAIT"}};
  for (const auto& [value, expected] : executions) EXPECT_EQ(normalize_hybrid_execution(value), expected) << value;

  EXPECT_TRUE(is_martingale_execution("MARTINGALE_SINGLE"));
  EXPECT_FALSE(is_martingale_execution("ANTI_MARTINGALE"));
}

TEST(HybridRuntimeState, StartsFreshAndMovesSinceOnlyOnARealChange) {
  FakeClock clock(1700000000.0);
  HybridRuntimeState state(clock);
  const Json fresh = state.to_json();
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"regime", "execution", "regime_since", "last_reason",
                                                       "strategy_state", "strategy_state_since",
                                                       "strategy_next_wakeup", "strategy_allowed",
                                                       "strategy_max_levels_by_side", "strategy_max_orders_by_side",
                                                       "strategy_minimum_hold_seconds", "strategy_cooldown_seconds"}));
  EXPECT_EQ(fresh["regime"], "TRANSITION");
  EXPECT_EQ(fresh["execution"], "WAIT");
  EXPECT_EQ(fresh["regime_since"], 1700000000.0);
  EXPECT_EQ(fresh["last_reason"], "等待混合模式行情分类");
  EXPECT_EQ(fresh["strategy_state"], "WAIT_DATA");
  EXPECT_EQ(fresh["strategy_minimum_hold_seconds"], 300.0);
  EXPECT_EQ(fresh["strategy_cooldown_seconds"], 60.0);

  clock.advance(std::chrono::seconds(30));
  // The padded lower-case name is stored as RANGE. Since that differs from the initial TRANSITION,
  // regime_since moves to the current time, 1700000000 + 30.
  state.set_regime(" range ", "震荡");
  EXPECT_EQ(state.regime, "RANGE");
  EXPECT_EQ(state.regime_since, 1700000030.0);
  EXPECT_EQ(state.last_reason, "震荡");

  clock.advance(std::chrono::seconds(30));
  state.set_regime("RANGE");  // same regime, no reason: nothing moves
  EXPECT_EQ(state.regime_since, 1700000030.0);
  EXPECT_EQ(state.last_reason, "震荡");

  // The reason is cut to 500 characters, so 100 of the 600 x and the final character are lost.
  state.set_execution("martingale_single", std::string(600, 'x') + "尾");
  EXPECT_EQ(state.execution, "MARTINGALE_SINGLE");
  EXPECT_EQ(state.last_reason, std::string(500, 'x'));
  // An unknown execution does not keep the previous MARTINGALE_SINGLE but falls back to WAIT.
  state.set_execution("BUY");
  EXPECT_EQ(state.execution, "WAIT");
}

TEST(HybridRuntimeState, CopiesAndBoundsTheRoute) {
  FakeClock clock(1700000000.0);
  HybridRuntimeState state(clock);
  Json allowed = Json::array();
  // Ten entries, the first of them 40 characters long, exceed both limits of the list at once:
  // eight entries are kept, and the long one is cut to 32 characters.
  for (int i = 0; i < 10; ++i) allowed.push_back("STRATEGY_" + std::to_string(i));
  allowed[0] = std::string(40, 'A');
  clock.advance(std::chrono::seconds(5));
  state.set_strategy_route(Json{{"state", "breakout_watch"},
                                {"allowed_strategies", allowed},
                                {"max_levels_by_side", {{"long", 250}, {"SHORT", "0"}, {"BOTH", 3}}},
                                {"minimum_hold_seconds", 180},
                                {"cooldown_seconds", 0},
                                {"next_wakeup", -5}});
  EXPECT_EQ(state.strategy_state, "BREAKOUT_WATCH");
  EXPECT_EQ(state.strategy_state_since, 1700000005.0);
  ASSERT_EQ(state.strategy_allowed.size(), 8u);
  EXPECT_EQ(state.strategy_allowed[0], std::string(32, 'A'));
  EXPECT_EQ(state.strategy_allowed[7], "STRATEGY_7");
  const Json json = state.to_json();
  // Side names are upper-cased and levels are held between 1 and 100: 250 becomes 100 and the
  // string "0" becomes 1. BOTH is not a side and is dropped.
  EXPECT_EQ(loose::dump_compact(json["strategy_max_levels_by_side"]), R"({"LONG":100,"SHORT":1})");
  // The route gave no order limits, so the level limits stand in for them.
  EXPECT_EQ(json["strategy_max_orders_by_side"], json["strategy_max_levels_by_side"]);
  EXPECT_EQ(state.strategy_minimum_hold_seconds, 180.0);
  // A cooldown of 0 does not switch the cooldown off; the default of 60 applies.
  EXPECT_EQ(state.strategy_cooldown_seconds, 60.0);
  // A negative wake-up time is stored as 0.
  EXPECT_EQ(state.strategy_next_wakeup, 0.0);

  // The same state keeps its start; an unlisted one is WAIT_DATA; an unreadable hold resets both.
  clock.advance(std::chrono::seconds(5));
  state.set_strategy_route(Json{{"state", "BREAKOUT_WATCH"}, {"minimum_hold_seconds", "x"}, {"cooldown_seconds", 20},
                                {"next_wakeup", 1700000100}});
  // The clock now reads 1700000010, but the state name is unchanged, so the earlier start time
  // stays.
  EXPECT_EQ(state.strategy_state_since, 1700000005.0);
  EXPECT_EQ(state.strategy_minimum_hold_seconds, 300.0);
  // The cooldown of 20 was readable by itself. It is replaced by 60 because the hold time beside
  // it could not be read.
  EXPECT_EQ(state.strategy_cooldown_seconds, 60.0);
  EXPECT_EQ(state.strategy_next_wakeup, 1700000100.0);
  // A new route replaces the old one as a whole: limits missing from it are cleared, not carried
  // over.
  EXPECT_TRUE(state.strategy_max_levels_by_side.empty());

  // A readable negative hold is raised to 0 and does not trigger the reset, so the cooldown of 30
  // is kept. The unlisted state maps to WAIT_DATA, which is a change from BREAKOUT_WATCH and
  // therefore moves the start time.
  state.set_strategy_route(Json{{"state", "SOMETHING"}, {"minimum_hold_seconds", -5}, {"cooldown_seconds", 30}});
  EXPECT_EQ(state.strategy_state, "WAIT_DATA");
  EXPECT_EQ(state.strategy_state_since, 1700000010.0);
  EXPECT_EQ(state.strategy_minimum_hold_seconds, 0.0);
  EXPECT_EQ(state.strategy_cooldown_seconds, 30.0);

  state.set_strategy_route(Json::array({1, 2}));  // not a route: an empty one
  EXPECT_EQ(state.strategy_state, "WAIT_DATA");
  EXPECT_TRUE(state.strategy_allowed.empty());
  EXPECT_EQ(state.strategy_minimum_hold_seconds, 300.0);
}

TEST(HybridEngineState, DefaultsInFieldOrder) {
  FakeClock clock(1700000000.0);
  const Json json = HybridEngineState(clock).to_json();
  // The key order is part of the expectation, with the nested runtime record in last place.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"enabled", "analysis_only", "mode", "message", "next_analysis_at",
                                                      "last_result", "price_alert", "last_execution_failure",
                                                      "last_execution_failure_at", "last_filter_ai3_key", "runtime"}));
  EXPECT_EQ(json["enabled"], false);
  EXPECT_EQ(json["analysis_only"], true);
  EXPECT_EQ(json["mode"], hybrid_modes::HYBRID_ANALYZING);
  EXPECT_EQ(json["message"], hybrid_messages::NOT_ANALYZED);
  EXPECT_TRUE(json["last_result"].is_null());
  // The nested runtime state takes its start time from the clock that was handed to the outer
  // state.
  EXPECT_EQ(json["runtime"]["regime_since"], 1700000000.0);
}

TEST(HybridPercent, FractionsScaleAndTheResultIsBounded) {
  using detail::_display_confidence;
  using detail::_percent;
  // Values from 0 to 1 are read as fractions, so 1 means 100 percent. Anything above 1 is already
  // a percentage, which is why 1.5 stays 1.5. The result is then held between 0 and 100.
  EXPECT_EQ(_percent(0.8), 80.0);
  EXPECT_EQ(_percent(1), 100.0);
  EXPECT_EQ(_percent(0), 0.0);
  EXPECT_EQ(_percent(1.5), 1.5);
  EXPECT_EQ(_percent(150), 100.0);
  EXPECT_EQ(_percent(-5), 0.0);
  EXPECT_EQ(_percent("0.25"), 25.0);
  EXPECT_EQ(_percent("x", -1.0), -1.0);
  EXPECT_EQ(_percent(nullptr, -1.0), -1.0);
  // An infinite value parses as a number but is still rejected in favour of the default.
  EXPECT_EQ(_percent("inf", 7.0), 7.0);
  // The part above 70 counts for 0.55 in these examples: 100 gives 70 + 30 * 0.55 = 86.5, while 70
  // itself is unchanged.
  EXPECT_DOUBLE_EQ(_display_confidence(100), 86.5);
  EXPECT_EQ(_display_confidence(70), 70.0);
  EXPECT_EQ(_display_confidence(nullptr, 100.0), 86.5);  // the default is compressed too
}

// Runs a table of AI1 answers, classifier results and runtime regimes through the display function
// and compares the whole result. The data-protection case has the first say, then AI1's
// directional risk, then AI1's plain regime, and the classifier or the stored runtime regime comes
// last.
TEST(HybridDisplayState, FirstMatchingCase) {
  struct Case {
    Json ai1;
    Json classification;
    std::string runtime;
    HybridDisplayState expected;
  };
  // Confidence is compressed for display and rounded, while the one-way risk stays on its raw
  // scale. In the first row risk 85 displays as 70 + 15 * 0.55 = 78.25, hence 78, next to a risk
  // of 85. A trend confidence of 95 gives 83.75, hence 84. The borrowed classifier confidence goes
  // 100, 86.5, 79.075 and ends as 79. With the classifier alone a TREND confidence of 95 shows as
  // 90, whereas 97 under data protection stays 97.
  const std::vector<Case> cases = {
      // AI1 one-way risk 85: its display value 78.25 beats the confidence of 60.
      {{{"regime", "RANGE"}, {"one_way_risk", 85}, {"confidence", 60}}, {{"regime", "RANGE"}}, "",
       {"DIRECTIONAL_RISK", 78, 85, "AI1单边风险"}},
      {{{"regime", "EXTREME_RISK"}, {"one_way_risk", 0.3}, {"confidence", 0.5}}, {{"regime", "RANGE"}}, "",
       {"DIRECTIONAL_RISK", 50, 30, "AI1单边风险"}},
      // No one-way risk: the trend probability stands in.
      {{{"regime", "RANGE"}, {"trend_probability", 0.7}, {"confidence", 40}}, Json::object(), "",
       {"DIRECTIONAL_RISK", 70, 70, "AI1趋势风险"}},
      {{{"regime", "trend"}, {"confidence", 95}}, {{"one_way_risk", 20}}, "", {"DIRECTIONAL_RISK", 84, 20, "AI1趋势风险"}},
      // Plain AI1: without its own confidence the classifier's, compressed twice.
      {{{"regime", "RANGE"}, {"one_way_risk", 10}}, {{"regime", "RANGE"}, {"confidence", 100}}, "",
       {"RANGE", 79, 10, "AI1"}},
      {Json::object(), {{"regime", "TREND"}, {"confidence", 95}}, "", {"TREND", 90, 0, "分类器"}},
      {Json::object(), {{"regime", "EXTREME_RISK"}, {"confidence", 97}}, "", {"EXTREME_RISK", 97, 0, "数据保护"}},
      // The data-protection case wins over AI1.
      {{{"regime", "TREND"}, {"one_way_risk", 99}}, {{"regime", "EXTREME_RISK"}}, "", {"EXTREME_RISK", 100, 99, "数据保护"}},
      // Halves round to the even neighbour.
      {Json::object(), {{"regime", "RANGE"}, {"confidence", 62.5}, {"one_way_risk", 63.5}}, "", {"RANGE", 62, 64, "分类器"}},
      {Json::object(), Json::object(), "range", {"RANGE", 0, 0, "分类器"}},
      {"not a record", Json::array(), "", {"TRANSITION", 0, 0, "分类器"}},
  };
  for (const Case& c : cases) {
    // The first two arguments may be of any JSON type. The last row passes a string and an array,
    // and both count as empty records, which ends in TRANSITION with zeros.
    const HybridDisplayState got = hybrid_display_state(c.ai1, c.classification, c.runtime);
    EXPECT_EQ(got, c.expected) << c.ai1 << " / " << c.classification << " -> " << got.to_json();
  }
  EXPECT_EQ(loose::dump_compact(HybridDisplayState{"TREND", 90, 0, "分类器"}.to_json()),
            R"({"regime":"TREND","confidence":90,"one_way_risk":0,"source":"分类器"})");
}

TEST(HybridMessages, FilledTexts) {
  using namespace hybrid_messages;
  EXPECT_EQ(enabled_bridge_wait("超时"), "混合模式已开启，正在等待MT5桥接就绪：超时");
  EXPECT_EQ(submitted_plans(1, 2), "混合模式本轮已提交1/2项受保护计划");
  EXPECT_EQ(existing_plans(1, 3), "已有混合模式计划：持仓1，挂单3；本轮不重复挂单，正在管理");
  EXPECT_EQ(analysis_only_done("RANGE", "WAIT"), "混合模式分析完成：RANGE / WAIT；当前仅分析，不下单");
  EXPECT_EQ(wait_done("TREND", "TRADER"), "混合模式分析完成：TREND / TRADER；本轮未满足受保护执行条件");
  // With no stored failure the base text comes back unchanged, without the separator that
  // introduces the failure.
  EXPECT_EQ(with_submission_failure(AI1_ANALYZING, ""), AI1_ANALYZING);
  EXPECT_EQ(with_submission_failure(AI1_ANALYZING, "保证金不足"),
            "AI1正在分析多周期结构、波动与单边风险；上一轮未提交：保证金不足");
}

}  // namespace
}  // namespace brightloom
