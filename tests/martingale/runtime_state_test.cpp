/*
 * Tests how the runtime state is written as one line of JSON text and read back into a
 * RuntimeState. The path is state to runtime_state_text, to parse_json, to
 * apply_runtime_state_record, and last, after a restart, restore_committed_close. Writing is
 * pinned byte for byte; reading is tested for its bounds on stored values, for stopping at the
 * first value it cannot use, and for the settings that override what was stored.
 */
#include "brightloom/martingale/runtime_state.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"

namespace brightloom::martingale {
namespace {

Config settings() { return Config::defaults("/tmp/quillmarsh-runtime-state-test"); }

// Applies a record to a fresh state and returns that state even when loading stopped early, so a
// test can see which fields were reached. The restored key is dropped; pass load to learn the
// result.
RuntimeState restored(const Json& record, const Config& config = settings(), RuntimeStateLoad* load = nullptr) {
  RuntimeState state;
  std::string key;
  const auto result = apply_runtime_state_record(state, key, record, config);
  if (load) *load = result;
  return state;
}

TEST(RuntimeStateFile, WritesOneAsciiLineInFileOrder) {
  RuntimeState s;
  s.smart_enabled = true;
  s.mode = "WAITING_EXIT";
  // The time is held as an instant plus an offset. 10:30 Beijing with an offset of 8 hours is
  // written as 10:30 with +08:00 and six fractional digits.
  s.trading_until = LocalTimestamp{from_beijing(2026, 1, 7, 10, 30), std::chrono::hours(8)};
  s.next_analysis_at = 1767753000.5;
  s.large_trend_probability = 35.5;
  s.large_trend_rising_count = 2;
  s.high_drawdown_exit_active = true;
  s.adaptive_closing = true;
  // Infinity is not a standard JSON number, yet the file carries it as a bare token, so the reader
  // has to accept what the writer produces.
  s.closing_loss_limit = std::numeric_limits<double>::infinity();
  s.closing_recovery_probability = 62.0;
  s.closing_level = "TARGET_RECOVERY";
  s.closing_target_floating_profit = 5.0;
  s.exit_reason = "浮亏";
  s.recent_exit_event = Json{{"status", "EXIT_IN_PROGRESS"}};
  s.consecutive_stop_losses = 3;
  s.martingale_frequency_outcomes = {1, 0};
  s.martingale_plan = Json{{"plan_id", "p1"}};
  // Fields that are not saved stay out of the file.
  s.analysis_busy = true;
  s.message = "不保存";
  EXPECT_EQ(runtime_state_text(s, "k"),
            R"({"smart_enabled": true, "mode": "WAITING_EXIT", "trading_until": "2026-01-07T10:30:00.000000+08:00", )"
            R"("next_analysis_at": 1767753000.5, "large_trend_probability": 35.5, "large_trend_rising_count": 2, )"
            R"("observation_until": null, "high_drawdown_exit_active": true, "exit_committed": false, )"
            R"("adaptive_closing": true, "closing_loss_limit": Infinity, "next_closing_analysis_at": 0.0, )"
            R"("closing_recovery_probability": 62.0, "closing_immediate_exit": false, "closing_level": "TARGET_RECOVERY", )"
            R"("closing_target_floating_profit": 5.0, "closing_target_price": null, "exit_reason": "\u6d6e\u4e8f", )"
            R"("recent_exit_event": {"status": "EXIT_IN_PROGRESS"}, "consecutive_stop_losses": 3, )"
            R"("martingale_frequency_outcomes": [1, 0], "martingale_frequency_cycles": [], "execution_feedback": [], )"
            R"("last_filter_ai3_key": "k", "martingale_plan": {"plan_id": "p1"}})");
}

TEST(RuntimeStateFile, RoundTripsEveryValueIncludingAnOpenLossLine) {
  RuntimeState s;
  s.mode = "WAITING_EXIT";
  s.closing_loss_limit = std::numeric_limits<double>::infinity();
  // 11:00 Beijing is 03:00 UTC, or 22:00 the day before at -5 hours. Instant and text are both
  // compared below, since equal instants can carry different offsets.
  s.observation_until = LocalTimestamp{from_beijing(2026, 1, 7, 11), std::chrono::hours(-5)};
  s.closing_target_price = 2351.25;
  // The cycle passes through restore_frequency_cycle first, so its defaults are already filled in
  // and loading should leave it unchanged.
  s.martingale_frequency_cycles = Json::array({restore_frequency_cycle(Json{{"id", "c1"}, {"stage", "ai2"}})});
  const Json parsed = parse_json(runtime_state_text(s, "window-1"));
  RuntimeState back;
  std::string key;
  ASSERT_TRUE(apply_runtime_state_record(back, key, parsed, settings()).complete);
  EXPECT_TRUE(std::isinf(back.closing_loss_limit) && back.closing_loss_limit > 0);
  ASSERT_TRUE(back.observation_until);
  EXPECT_EQ(back.observation_until->utc, s.observation_until->utc);
  EXPECT_EQ(back.observation_until->iso_text(), s.observation_until->iso_text());
  EXPECT_EQ(back.closing_target_price, 2351.25);
  EXPECT_EQ(back.martingale_frequency_cycles, s.martingale_frequency_cycles);
  EXPECT_EQ(key, "window-1");
  // Writing the restored state again covers the fields that are not compared one by one.
  EXPECT_EQ(runtime_state_text(back, key), runtime_state_text(s, "window-1"));
}

TEST(RuntimeStateFile, NonFiniteTokensAreReadOnlyOutsideStrings) {
  // The input starts with a UTF-8 byte order mark, which must be skipped. The string in "e"
  // contains an escaped quote: taking it for the end of the string would put the scanner out of
  // step for the NaN that follows.
  const Json value = parse_json(
      "\xEF\xBB\xBF{\"a\": Infinity, \"b\": -Infinity, \"c\": NaN, \"d\": \"NaN Infinity\", \"e\": [\"x\\\"\", NaN]}");
  EXPECT_TRUE(std::isinf(value["a"].get<double>()) && value["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(value["b"].get<double>()) && value["b"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(value["c"].get<double>()));
  EXPECT_EQ(value["d"], "NaN Infinity");
  EXPECT_EQ(value["e"][0], "x\"");
  EXPECT_TRUE(std::isnan(value["e"][1].get<double>()));
  // A near miss such as Infinit is a parse error and is not replaced.
  EXPECT_THROW(parse_json("{\"a\": Infinit}"), JsonParseError);
}

TEST(RuntimeStateLoad, BoundsCountsAndLists) {
  struct Case {
    Json stored;
    std::int64_t streak;
  };
  // The count is held between 0 and 20, null counts as 0 and numeric text is converted.
  for (const Case& c : {Case{57, 20}, Case{-4, 0}, Case{nullptr, 0}, Case{"7", 7}}) {
    EXPECT_EQ(restored(Json{{"consecutive_stop_losses", c.stored}}).consecutive_stop_losses, c.streak) << c.stored;
  }
  // Any non-zero outcome becomes 1, including -1.
  EXPECT_EQ(restored(Json{{"martingale_frequency_outcomes", {2, 0, -1}}}).martingale_frequency_outcomes,
            (std::vector<int>{1, 0, 1}));
  Json many = Json::array();
  // The first 50 are zeros and the last 100 are ones, so only keeping the newest 100 gives a list
  // of pure ones.
  for (int i = 0; i < 150; ++i) many.push_back(i < 50 ? 0 : 1);
  const auto outcomes = restored(Json{{"martingale_frequency_outcomes", many}}).martingale_frequency_outcomes;
  EXPECT_EQ(outcomes, std::vector<int>(100, 1));
  EXPECT_TRUE(restored(Json{{"martingale_frequency_outcomes", "1,0"}}).martingale_frequency_outcomes.empty());

  Json feedback = Json::array({"not a row"});
  // Eight rows are kept, counted from the end: of times 0 to 9 the first kept is 2. Negative
  // levels become 0, a missing code gets a default and the message is cut from 300 to 220
  // characters.
  for (int i = 0; i < 10; ++i) feedback.push_back(Json{{"time", i}, {"requested_levels", -3}, {"message", std::string(300, 'm')}});
  const Json rows = restored(Json{{"execution_feedback", feedback}}).execution_feedback;
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0]["time"], 2.0);
  EXPECT_EQ(rows[0]["requested_levels"], 0);
  EXPECT_EQ(rows[0]["code"], "execution_feedback");
  EXPECT_EQ(rows[0]["message"].get<std::string>().size(), 220u);

  // An empty cycle is filled in, including a 32-character id, instead of being dropped.
  const Json cycle = restored(Json{{"martingale_frequency_cycles", {Json::object()}}}).martingale_frequency_cycles[0];
  EXPECT_EQ(cycle["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(cycle["ai2_action"], "PAUSE_EA");
  EXPECT_EQ(cycle["stage"], "unknown");
}

TEST(RuntimeStateLoad, StopsAtTheFirstFailingValue) {
  RuntimeStateLoad load;
  // The two values before the bad time stay applied. Those after it are ignored although they are
  // valid, so the analysis time stays 0.0 and not 55.0.
  const RuntimeState s = restored(Json{{"smart_enabled", true},
                                       {"mode", "TRADING"},
                                       {"trading_until", "tomorrow"},
                                       {"next_analysis_at", 55.0},
                                       {"consecutive_stop_losses", 4}},
                                  settings(), &load);
  EXPECT_FALSE(load.complete);
  EXPECT_EQ(load.failed_key, "trading_until");
  EXPECT_TRUE(s.smart_enabled);
  EXPECT_EQ(s.mode, "TRADING");
  EXPECT_EQ(s.next_analysis_at, 0.0);
  EXPECT_EQ(s.consecutive_stop_losses, 0);

  // Null is a failure for this field, unlike the stop-loss count above, where it reads as 0.
  restored(Json{{"next_analysis_at", nullptr}}, settings(), &load);
  EXPECT_EQ(load.failed_key, "next_analysis_at");
  restored(Json::array(), settings(), &load);
  EXPECT_FALSE(load.complete);
}

TEST(RuntimeStateLoad, AppliesSettingsAndTheRestartRule) {
  Config config = settings();
  config.set(keys::ai4_enabled, false);
  config.set(keys::exit_max_floating_loss, -25.0);
  // With the setting off, a stored adaptive_closing is not restored, and as the record holds no
  // loss limit, the configured -25.0 applies.
  RuntimeState s = restored(Json{{"adaptive_closing", true}, {"mode", "CLOSING"}, {"exit_committed", true}}, config);
  EXPECT_FALSE(s.adaptive_closing);
  EXPECT_EQ(s.closing_loss_limit, -25.0);
  s.close_command_id = "close-7";
  // A close committed before the restart turns into an immediate exit that still has to be carried
  // out. The committed flag and the old command id go together, so the state no longer refers to
  // the earlier command.
  restore_committed_close(s);
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  EXPECT_EQ(s.closing_level, "RECOVER_COMMITTED_EXIT");
  EXPECT_TRUE(s.closing_immediate_exit);
  EXPECT_FALSE(s.exit_committed);
  EXPECT_TRUE(s.close_command_id.empty());
}

}  // namespace
}  // namespace brightloom::martingale
