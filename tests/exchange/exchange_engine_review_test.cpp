// AI3 reviews of the exchange trader on the fake Binance venue: one rolling review at a time, one
// request per closed window, nothing written for a skipped or failed request, and the day that
// the end-of-day review after 06:00 covers.
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ExchangeEngineFixture;

const Json kMarket{{"source", "binance"}, {"symbol", "BTCUSDT"}, {"event", "position_finished"}};

Json ai3_answer() {
  return Json{{"latest_review", {{"verdict", "入场过早"}}},
              {"suggestions", "等待回踩确认"},
              {"next_cycle_frequency_adjustment", {{"direction", "slightly_more_active"}, {"strength", 9}}}};
}

class Review : public ::testing::Test {
 protected:
  ExchangeEngine& engine() {
    f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
    return f.make();
  }
  ExchangeEngineFixture f{"binance"};
};

TEST_F(Review, ASecondOutcomeWhileAReviewRunsIsDroppedAndTheReviewIsWrittenWhole) {
  ExchangeEngine& e = engine();
  std::promise<void> second_asked;
  std::shared_future<void> asked = second_asked.get_future().share();
  f.ai3->set_on_call([asked](std::size_t) { asked.wait(); });
  f.ai3->enqueue_answer(ai3_answer());
  e._review_async(kMarket);
  e._review_async(kMarket);
  second_asked.set_value();
  // The review ends on its own; stop() would cut it off (nothing of the engine's runs past a stop).
  for (int i = 0; i < 2000 && !fs::exists(e.feedback_path()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  e.stop();  // joins the review thread

  ASSERT_EQ(f.ai3->call_count(), 1u);
  const Json sent = f.ai3->calls().front().content;
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 5)),
            (std::vector<std::string>{"ai1", "ai2", "ai4", "orders", "current_market"}));
  EXPECT_EQ(sent["current_market"], kMarket);

  const auto written = try_read_json(e.feedback_path());
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["feedback_scope"], "completed_ai1_ai2_cycle_for_next_decision");
  EXPECT_TRUE((*written)["review_time_utc"].is_string());
  EXPECT_TRUE(written->contains("frequency_review"));
  // Without evidence of missed chances the nudge towards more activity does not survive.
  EXPECT_EQ((*written)["next_cycle_frequency_adjustment"]["direction"], "neutral");
  EXPECT_FALSE(fs::exists(fs::path(e.feedback_path()).replace_extension(".tmp")));
  // The next analysis reads it once.
  EXPECT_TRUE(e._feedback().is_object());
  EXPECT_TRUE(e._feedback().is_null());
}

TEST_F(Review, OutsideTheSessionOneWindowGetsOneRequest) {
  f.config.set(keys::time_constraints_enabled, true);
  const int hour = to_beijing(f.clock.now()).hour;
  f.config.set(keys::trading_start_hour_beijing, (hour + 2) % 24);
  f.config.set(keys::trading_end_hour_beijing, (hour + 4) % 24);
  ExchangeEngine& e = engine();
  ASSERT_FALSE(e._in_trading_session());
  f.ai3->enqueue_answer(ai3_answer());
  e._run_review(kMarket);
  e._run_review(kMarket);
  EXPECT_EQ(f.ai3->call_count(), 1u);
}

TEST_F(Review, ASkippedOrFailedRequestLeavesTheStoredReviewAlone) {
  ExchangeEngine& e = engine();
  const fs::path path = e.feedback_path();
  write_json_atomic(path, Json{{"kept", true}});
  f.ai3->enqueue_answer(skipped_request("decision service mode"));
  e._run_review(kMarket);
  f.ai3->enqueue_error("[AI请求失败] 上游断开");
  e._run_review(kMarket);
  e._daily_review("2023-11-14");
  EXPECT_EQ(f.ai3->call_count(), 3u);
  EXPECT_EQ(try_read_json(path), (Json{{"kept", true}}));
  EXPECT_FALSE(fs::exists(*e.account_log() / "ai3" / "daily" / "2023-11-14.json"));
  EXPECT_TRUE(f.records("ai3").empty());
}

TEST_F(Review, TheLoopAfterSixReviewsTheTradingDayThatJustEnded) {
  f.set_time(from_beijing(2026, 12, 15, 6, 5));
  ExchangeEngine& e = engine();
  e.enable();
  f.add_user_limit("BUY", "1990", "0.01");  // the pass then waits without analysing
  const fs::path folder = *e.account_log() / "ai3" / "daily";
  fs::create_directories(folder);
  write_json_atomic(folder / "2026-12-13.json", Json{{"grade", "B"}});
  f.ai3->enqueue_answer(Json{{"grade", "A"}, {"calibration_topics", Json::array()}});
  e.run_pass();
  // The review runs on its own thread; stop() would cut it off.
  for (int i = 0; i < 2000 && !fs::exists(folder / "2026-12-14.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  e.stop();

  ASSERT_EQ(f.ai3->call_count(), 1u) << e.status().mode << " " << e.status().message;
  const Json sent = f.ai3->calls().front().content;
  EXPECT_EQ(sent["trading_day"], "2026-12-14");
  EXPECT_EQ(sent["prior_daily_summaries_with_decay"], (Json::array({Json{{"grade", "B"}}})));
  const auto written = try_read_json(folder / "2026-12-14.json");
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["trading_day"], "2026-12-14");
  EXPECT_EQ((*written)["grade"], "A");
  EXPECT_TRUE(written->contains("next_day_frequency_reference"));
  EXPECT_FALSE(fs::exists(folder / "2026-12-14.json.tmp"));
  const auto records = f.records("ai3");
  ASSERT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace brightloom
