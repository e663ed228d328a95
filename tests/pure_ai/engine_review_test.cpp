// The trader engine's AI3 reviews against the fake bridge service and the scripted trader AI: the
// rolling review and its feedback file, one review at a time, the claim outside the session, the
// decision-service-only mode, failures, and the end-of-day review started by the loop.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brightloom/base/trading_clock.h"
#include "pure_ai/engine_analysis_fixture.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;
using testing::TraderAiRequest;

// The fake clock starts on Wednesday 2023-11-15 06:13 Beijing time.
class ReviewTest : public AnalysisEngineTest {
 protected:
  // A review reads the market before it asks the AI, so a readable one is published before any
  // test creates its engine.
  ReviewTest() { mt5.service->publish_market(FakeMarket{}); }

  // A flat trader engine bound to the fake account, smart trading off (its loop passes only
  // watch); the analysis cycle is a step that does nothing.
  std::unique_ptr<PureAIEngine> engine() {
    PureAIEngineOptions options = testing::trader_engine_options(mt5, root);
    // The engine talks to the scripted AI through this client, which is why the tests can count
    // and inspect its requests.
    options.ai = std::make_shared<AiClient>(ai.client());
    auto made = std::make_unique<PureAIEngine>(config, logger, nullptr, testing::shared_bridge(mt5), "", options);
    made->_activate_scope(account());
    return made;
  }
  // Moves the fake clock to a Beijing time in November 2023 by advancing it by the difference, so
  // tests should only go forward. The service then settles, so that it has caught up before an
  // engine reads from it.
  void advance_to(int day, int hour, int minute) {
    const double target = epoch_seconds(from_beijing(2023, 11, day, hour, minute));
    mt5.clock.advance(std::chrono::duration<double>(target - now()));
    mt5.service->settle();
  }
  // Keeps the order of sending, so the second entry is the later review of that kind.
  std::vector<TraderAiRequest> requests_of(TraderPrompt prompt) const {
    std::vector<TraderAiRequest> out;
    for (const TraderAiRequest& request : ai.requests()) {
      if (request.prompt == prompt) out.push_back(request);
    }
    return out;
  }
  // Returns the keys in the order the object holds them. The expected lists are not alphabetical,
  // so the tests pin the order of the request fields as well as their names.
  static std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (const auto& [key, value] : record.items()) out.push_back(key);
    return out;
  }
};

// ---- Rolling review -----------------------------------------------------------------------------

TEST_F(ReviewTest, ARollingReviewWritesTheFeedbackTheNextAnalysisReadsOnce) {
  ai.answer(TraderPrompt::kAi3Rolling,
            Json{{"latest_review", "入场过早"},
                 {"suggestions", Json::array({"等待M5收回"})},
                 {"next_cycle_frequency_adjustment", Json{{"direction", "slightly_more_active"}, {"strength", 12}}}});
  auto trader = engine();
  // The review runs on its own worker thread. Joining it first is what makes the requests, files
  // and state below complete when they are read.
  trader->_review_async();
  trader->join_reviews();

  const std::vector<TraderAiRequest> sent = requests_of(TraderPrompt::kAi3Rolling);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(keys_of(sent[0].content),
            (std::vector<std::string>{
                "ai1", "ai2", "ai4", "orders", "completed_trade_lifecycles", "active_trade_lifecycle",
                "recent_direction_context", "deterministic_execution_feedback", "relevant_shared_knowledge",
                "current_subsequent_mt5_market", "frequency_review", "timeframe_profile", "imported_ai_experience"}));
  EXPECT_EQ(sent[0].content["current_subsequent_mt5_market"]["timeframes"]["m1"].size(), 20u);

  const auto file = try_read_json(trader->data_root() / "latest_ai3.json");
  ASSERT_TRUE(file && file->is_object());
  // The file is the AI answer plus fields the engine adds: the scope, the frequency review that
  // was sent with the request, and the time of the review.
  EXPECT_EQ((*file)["latest_review"], "入场过早");
  EXPECT_EQ((*file)["feedback_scope"], "completed_ai1_ai2_cycle_for_next_decision");
  EXPECT_EQ((*file)["frequency_review"], sent[0].content["frequency_review"]);
  // Too little evidence for a nudge: the advice is cut back to neutral.
  EXPECT_EQ((*file)["next_cycle_frequency_adjustment"]["direction"], "neutral");
  const auto written = parse_iso_moment((*file)["review_time"].get<std::string>());
  ASSERT_TRUE(written.has_value());
  // The time is compared with the test's own now(), with five seconds of tolerance for time
  // passing during the review.
  EXPECT_NEAR(epoch_seconds(*written), now(), 5.0);

  // The same record must appear in the live status, the saved run state and the log, so each copy
  // is compared with the file and not only checked for presence.
  const PureAIState state = trader->status();
  EXPECT_EQ(state.last_ai["ai3"], *file);
  EXPECT_TRUE(state.last_ai_times.contains("ai3"));
  const auto runtime = try_read_json(trader->runtime_path());
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)["last_ai"]["ai3"], *file);
  const std::vector<Json> logged = records(*trader, "ai3");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["kind"], "rolling");
  EXPECT_EQ(logged[0]["output"], *file);

  // Reading the feedback consumes it: the first call returns the record and the second returns
  // null, so one review cannot steer two analyses.
  EXPECT_EQ(trader->_latest_feedback(), *file);
  EXPECT_TRUE(trader->_latest_feedback().is_null());
}

TEST_F(ReviewTest, AStartWhileTheReviewRunsIsDropped) {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false, released = false;
  // Runs when the rolling request is being answered and holds that answer back, which keeps the
  // first review in flight for as long as the test needs.
  ai.before_answer(TraderPrompt::kAi3Rolling, [&] {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  auto trader = engine();
  trader->_review_async();  // the first trade ended
  {
    std::unique_lock lock(mutex);
    // Without this wait the second start could come before the first review has reached the AI,
    // and the test would not prove that the two overlap.
    changed.wait(lock, [&] { return arrived; });
  }
  trader->_review_async();  // the second, seconds later
  {
    // The flag is changed under the mutex so that the waiting hook cannot miss the wakeup.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  trader->join_reviews();
  // Still one request after the join, so the second start was dropped and not queued behind the
  // first.
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Rolling), 1u);

  // The released flag stays true, so the hook lets this review through without blocking.
  trader->_review_async();  // once it ended, the next trigger runs again
  trader->join_reviews();
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Rolling), 2u);
}

TEST_F(ReviewTest, OutsideTheSessionOnlyTheFirstReviewBeforeTheNextStartAsks) {
  config->set(keys::time_constraints_enabled, true);  // 08:00 to 03:00: closed at 06:13
  // With the weekend filter off, only the session hours decide that trading is closed.
  config->set(keys::weekend_filter_enabled, false);
  auto trader = engine();
  // Each review is joined before the next start, so the single request is due to the claim and not
  // to the rule against overlapping reviews.
  for (int i = 0; i < 3; ++i) {
    trader->_review_async();
    trader->join_reviews();
  }
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Rolling), 1u);
  const auto runtime = try_read_json(trader->runtime_path());
  ASSERT_TRUE(runtime.has_value());
  const std::string key = (*runtime)["last_filter_ai3_key"];
  // The claim is saved as the account scope plus the next session start, here 08:00 on the same
  // day. A later closed period has another start and therefore another key, so it can ask again.
  EXPECT_EQ(key, trader->scope_identity() + "|" + beijing_iso_text(from_beijing(2023, 11, 15, 8, 0)));
}

TEST_F(ReviewTest, TheDecisionServiceOnlyModeWritesNoFeedback) {
  // The mode is saved before the engine is created, and both kinds of review are then started to
  // show that neither leaves a file, a log record or a status entry.
  ai.save_settings(testing::TraderAiMode::kQorv);
  auto trader = engine();
  trader->_review_async();
  trader->_daily_review_async("2023-11-14");
  trader->join_reviews();
  EXPECT_FALSE(fs::exists(trader->data_root() / "latest_ai3.json"));
  EXPECT_FALSE(fs::exists(trader->log_root() / "ai3" / "daily" / "2023-11-14.json"));
  EXPECT_TRUE(records(*trader, "ai3").empty());
  EXPECT_FALSE(trader->status().last_ai.contains("ai3"));
}

TEST_F(ReviewTest, AFailedReviewOnlyLogsAWarning) {
  ai.fail(TraderPrompt::kAi3Rolling, testing::FakeAiProvider::status(500));
  ai.fail(TraderPrompt::kAi3Daily, testing::FakeAiProvider::status(500));
  auto trader = engine();
  // Taken before the reviews start, so the checks below can show that a failure on a worker does
  // not change the message or mode the user sees.
  const PureAIState before = trader->status();
  trader->_review_async();
  trader->_daily_review_async("2023-11-14");
  trader->join_reviews();

  const std::string log = log_text.text();
  // The two kinds of review log different texts, so both failures have to appear.
  EXPECT_NE(log.find("Pure AI3 review failed: "), std::string::npos);
  EXPECT_NE(log.find("Pure AI3 daily review failed: "), std::string::npos);
  EXPECT_EQ(trader->status().message, before.message);
  EXPECT_EQ(trader->status().mode, before.mode);
  EXPECT_FALSE(fs::exists(trader->data_root() / "latest_ai3.json"));
  EXPECT_TRUE(records(*trader, "ai3").empty());
}

TEST_F(ReviewTest, AMarketThatCannotBeReadEndsTheReviewBeforeAnyRequest) {
  FakeMarket stale;
  // Ten minutes without a new bar makes the market too old to review. It is both set and
  // published, because the constructor has already published a fresh one.
  stale.latest_bar_age = 600.0;
  mt5.service->set_market(stale);
  mt5.service->publish_market(stale);
  auto trader = engine();
  trader->_review_async();
  trader->join_reviews();
  // No request was sent, so the failure comes from reading the market. It is logged with the same
  // text as a failed AI call.
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Rolling), 0u);
  EXPECT_NE(log_text.text().find("Pure AI3 review failed: "), std::string::npos);
}

// ---- End-of-day review --------------------------------------------------------------------------

TEST_F(ReviewTest, AStartAtNineReviewsThePreviousDayAgainWithItsOldFileAmongThePriors) {
  advance_to(15, 9, 0);
  auto trader = engine();
  const fs::path folder = trader->log_root() / "ai3" / "daily";
  // An earlier review of the same day. It must reach the AI as a prior and then be replaced by the
  // new answer, which the grade shows by changing to B.
  testing::write_file(folder / "2023-11-14.json", Json{{"trading_day", "2023-11-14"}, {"grade", "旧版"}}.dump());
  // A prior that cannot be parsed must be left out without stopping the review.
  testing::write_file(folder / "2023-11-13.json", "{broken");
  ai.answer(TraderPrompt::kAi3Daily, Json{{"trading_day", "2023-11-14"},
                                          {"grade", "B"},
                                          {"calibration_topics", Json::array({Json{{"topic_key", "early_entry"},
                                                                                   {"label", "入场过早"},
                                                                                   {"daily_evidence_count", 2},
                                                                                   {"status", "repeated"}}})}});
  trader->run_loop_pass();
  trader->join_reviews();

  // This holds the trading day on which the review was started, not the day reviewed, which is the
  // 14th.
  EXPECT_EQ(trader->last_daily_day(), "2023-11-15");
  const std::vector<TraderAiRequest> sent = requests_of(TraderPrompt::kAi3Daily);
  ASSERT_EQ(sent.size(), 1u);
  const Json& input = sent[0].content;
  EXPECT_EQ(keys_of(input),
            (std::vector<std::string>{"trading_day", "timeframe_profile", "evidence", "frequency_review",
                                      "intraday_focus_fallback", "prior_daily_summaries_with_decay",
                                      "existing_topic_memory", "imported_ai_experience", "relevant_shared_knowledge"}));
  EXPECT_EQ(input["trading_day"], "2023-11-14");
  // Only the readable file is listed, and its content is passed on unchanged.
  EXPECT_EQ(input["prior_daily_summaries_with_decay"],
            Json::array({Json{{"trading_day", "2023-11-14"}, {"grade", "旧版"}}}));
  EXPECT_EQ(input["evidence"]["frequency_review"], input["frequency_review"]);

  const auto file = try_read_json(folder / "2023-11-14.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["grade"], "B");
  // The answer carried no reference for the next day, so the engine supplied one.
  EXPECT_TRUE((*file)["next_day_frequency_reference"].is_object());
  // The topic from the answer is carried into the cumulative memory. There was no readable earlier
  // topic, so it is the only entry.
  ASSERT_EQ((*file)["cumulative_topic_memory"].size(), 1u);
  EXPECT_EQ((*file)["cumulative_topic_memory"][0]["topic_key"], "early_entry");
  const std::vector<Json> logged = records(*trader, "ai3");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["kind"], "daily");
  // The daily review leaves the run state alone.
  EXPECT_FALSE(trader->status().last_ai.contains("ai3"));

  // Reviewed again, an answer that brings its own reference keeps it.
  ai.answer(TraderPrompt::kAi3Daily, Json{{"grade", "A"}, {"next_day_frequency_reference", Json{{"status", "自带"}}}});
  // A direct call names its day and is not held back by the once-a-day rule of the loop, so the
  // same day can be reviewed again.
  trader->_daily_review_async("2023-11-14");
  trader->join_reviews();
  EXPECT_EQ(try_read_json(folder / "2023-11-14.json").value()["next_day_frequency_reference"],
            (Json{{"status", "自带"}}));
}

TEST_F(ReviewTest, ADayIsReviewedOnceForItsScopeAcrossRestarts) {
  advance_to(15, 9, 0);
  ai.answer(TraderPrompt::kAi3Daily, Json{{"trading_day", "2023-11-14"}, {"grade", "B"}});
  {
    auto trader = engine();
    trader->run_loop_pass();
    trader->join_reviews();
    // Stopping and then leaving the block ends this engine completely, so the next one has only
    // the saved files to go by.
    trader->stop();
  }
  ASSERT_EQ(ai.count(TraderPrompt::kAi3Daily), 1u);

  // Restarted later the same trading day: the run state says the day was started.
  advance_to(15, 20, 0);
  {
    auto trader = engine();
    // Checked before any loop pass, so the value can only have come from the saved run state.
    EXPECT_EQ(trader->last_daily_day(), "2023-11-15");
    trader->run_loop_pass();
    trader->join_reviews();
    trader->stop();
  }
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Daily), 1u);

  // The next trading day has its own review.
  advance_to(16, 6, 30);
  auto trader = engine();
  trader->run_loop_pass();
  trader->join_reviews();
  const std::vector<TraderAiRequest> sent = requests_of(TraderPrompt::kAi3Daily);
  ASSERT_EQ(sent.size(), 2u);
  // At 06:30 on the 16th the trading day that has just ended is the 15th.
  EXPECT_EQ(sent[1].content["trading_day"], "2023-11-15");
}

TEST_F(ReviewTest, NoDailyReviewBeforeSixBeijing) {
  // The calendar already says the 16th, but the review hour has not come yet.
  advance_to(16, 5, 30);
  auto trader = engine();
  trader->run_loop_pass();
  trader->join_reviews();
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Daily), 0u);

  // Six o'clock itself counts. The same engine is used again, so the early pass must not have
  // marked the day as done.
  advance_to(16, 6, 0);
  trader->run_loop_pass();
  trader->join_reviews();
  const std::vector<TraderAiRequest> sent = requests_of(TraderPrompt::kAi3Daily);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content["trading_day"], "2023-11-15");
}

// ---- Threads ------------------------------------------------------------------------------------

// Review workers save the run state while the loop saves its own: every write is whole, the last
// rolling answer is kept, and stop() joins the workers.
TEST_F(ReviewTest, ReviewWorkersSaveBesideTheLoop) {
  auto trader = engine();
  // Starts both kinds of review from a second thread while this one runs loop passes. Starts that
  // meet a running review are dropped, which is why the count below is only checked to be at least
  // one.
  std::thread trigger([&] {
    for (int i = 0; i < 6; ++i) {
      trader->_review_async();
      trader->_daily_review_async("2023-11-14");
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 6; ++i) trader->run_loop_pass();
  // The trigger thread is joined first, so no new review can begin after join_reviews has
  // returned.
  trigger.join();
  trader->join_reviews();
  // One more save by the loop after the workers have ended: it must not overwrite their answer
  // with an older state.
  trader->run_loop_pass();

  const auto runtime = try_read_json(trader->runtime_path());
  ASSERT_TRUE(runtime.has_value());
  EXPECT_TRUE((*runtime)["last_ai"].contains("ai3"));
  EXPECT_GE(ai.count(TraderPrompt::kAi3Rolling), 1u);
  trader->_review_async();
  trader->stop();  // joins the worker just started
  // The count is read after stop() has joined the worker, so it can no longer change unless the
  // next start is wrongly accepted.
  const std::size_t rolling = ai.count(TraderPrompt::kAi3Rolling);
  trader->_review_async();  // after stop: dropped
  trader->join_reviews();
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Rolling), rolling);
}

// stop() while a review worker waits for the engine lock that a closing thread holds: the close
// ends by starting a review, which must not wait on the worker stop() is joining.
TEST_F(ReviewTest, StopDoesNotDeadlockWithAReviewStartedByAClose) {
  config->set(keys::time_constraints_enabled, true);  // closed at 06:13: the claim takes the engine lock
  config->set(keys::weekend_filter_enabled, false);
  Json position = testing::pure_ai_position("LONG", 0.01, 2350.0, 2346.0, 2340.0, 2370.0);
  mt5.service->set_account(testing::trader_account(position).positions(1));
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false, released = false, stopped = false;
  // The close command blocks inside the fake service until it is released, which keeps the closing
  // thread inside safe_close with the engine lock held.
  mt5.service->on_command("pure_ai_close", [&](auto&, const Json&, const Json&) {
    std::unique_lock lock(mutex);
    closing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  auto trader = engine();
  // The close needs an active trade to finish, because finishing it is what starts the review. The
  // entry, stop and target match the open position above.
  trader->with_lifecycle([](TradeLifecycleJournal& journal) {
    journal.begin(testing::trader_decision("short", "MARKET", 2350.0, 2340.0, 2370.0));
    journal.filled("LONG", 2350.0, FillDetails{std::nullopt, Json("9001"), Json(0.01), nullptr});
  });

  std::thread closer([&] { trader->safe_close(false, "结构失效"); });  // holds the engine lock meanwhile
  {
    std::unique_lock lock(mutex);
    // Makes sure the closing thread has the lock before the review is started; otherwise the
    // worker could take it first.
    changed.wait(lock, [&] { return closing; });
  }
  trader->_review_async();  // its claim now waits for the engine lock
  // Nothing signals that the worker is waiting for the lock, so it is given time to get there. The
  // pause after starting stop() serves the same purpose for its join.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread stopper([&] {
    trader->stop();
    std::lock_guard lock(mutex);
    stopped = true;
    changed.notify_all();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    // Now the close can finish and start its own review while stop() is waiting for the first
    // worker.
    released = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  // The wait is bounded, so a deadlock becomes a reported failure after ten seconds instead of a
  // test run that hangs.
  if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return stopped; })) {
    ADD_FAILURE() << "stop() did not return: the closing thread and the review worker wait on each other";
    // Deadlocked threads cannot be joined, and destroying a joinable std::thread would terminate
    // the program. _Exit leaves at once without running destructors, and it need not flush stdio,
    // so the failure text is flushed first.
    std::fflush(stdout);
    std::_Exit(1);
  }
  // Released before the joins, so a thread that still needs the mutex can finish.
  lock.unlock();
  stopper.join();
  closer.join();
  // The close must have completed as well: its trade is no longer active in the journal.
  EXPECT_FALSE(active_lifecycle(*trader).has_value());
}

}  // namespace
}  // namespace brightloom::pure_ai
