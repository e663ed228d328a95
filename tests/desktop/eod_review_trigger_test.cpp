/*
 * Checks when the end-of-day review starts, which day it covers and when that day counts as
 * handled. maybe_run takes the mode, a state record with the analysis times, a ReviewTarget of
 * callbacks and the balance curve; it returns true once a review was started, even if that review
 * yields nothing. The outcome then shows in last_key() for a handled day or next_attempt_at() for
 * a retry. The fixture runs the review on the calling thread, while the last test uses the
 * trigger's own worker and has to join() before it looks at the results.
 */
#include "brightloom/desktop/eod_review_trigger.h"

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/martingale/daily_review.h"
#include "support/fake_ai_provider.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;

// Runs the review inline, so a test sees its outcome at once.
EodReviewTrigger::WorkerStart inline_worker() {
  return [](std::function<void()> work) { work(); };
}

class EodReviewTriggerTest : public ::testing::Test {
 protected:
  // 09:00 Beijing time on 15 July is past the 06:00 start, so tests that leave the clock alone
  // review 14 July. The clock comes before the trigger because the trigger is built on it.
  FakeClock clock{epoch_seconds(from_beijing(2026, 7, 15, 9, 0))};
  EodReviewTrigger trigger{clock, nullptr, inline_worker()};
  std::vector<std::string> days;
  std::optional<fs::path> answer;
  testing::TempDir tmp;

  ReviewTarget target() {
    ReviewTarget t;
    t.daily_dir = tmp / "daily";
    // The day is noted before the gate is asked, so `days` counts attempts, including refused
    // ones. With `answer` left empty the reviewer reports that no review was produced.
    t.run = [this](const std::string& day, const Json&, const std::function<bool()>& gate) -> std::optional<fs::path> {
      days.push_back(day);
      if (!gate()) return std::nullopt;
      return answer;
    };
    return t;
  }

  // A state that meets every condition: the last analysis ended 600 s ago and the next is 1800 s
  // away. Both are absolute times taken from the clock, so the record must be built again after
  // the clock moves.
  Json ready_state() const {
    const double now = epoch_seconds(clock.now());
    return Json{{"smart_enabled", true}, {"analysis_busy", false}, {"analysis_completed_at", now - 600},
                {"next_analysis_at", now + 1800}};
  }
  void at(int y, int mo, int d, int h, int mi = 0) { clock.set_wall(from_beijing(y, mo, d, h, mi)); }
};

TEST_F(EodReviewTriggerTest, ConditionsBeforeStarting) {
  const CurvePoints none;
  EXPECT_FALSE(trigger.maybe_run("pure_ai", ready_state(), target(), none));
  at(2026, 7, 15, 5, 59);
  EXPECT_FALSE(trigger.maybe_run("martingale", ready_state(), target(), none));
  at(2026, 7, 15, 6, 0);
  Json state = ready_state();
  // Each refusal changes one field of a ready state. An analysis that ended 150 s ago is too
  // recent, where 600 s passes; below, a next analysis 90 s ahead is too close, where 1800 s
  // passes.
  state["analysis_completed_at"] = epoch_seconds(clock.now()) - 150;
  EXPECT_FALSE(trigger.maybe_run("martingale", state, target(), none));
  state = ready_state();
  state["next_analysis_at"] = epoch_seconds(clock.now()) + 90;
  EXPECT_FALSE(trigger.maybe_run("martingale", state, target(), none));
  state = ready_state();
  state["smart_enabled"] = false;
  EXPECT_FALSE(trigger.maybe_run("martingale", state, target(), none));
  EXPECT_TRUE(days.empty());

  // Trading day 2026-07-13 would review 07-12, before the first reviewed day; 07-14 reviews 07-13.
  at(2026, 7, 13, 6, 0);
  EXPECT_FALSE(trigger.maybe_run("martingale", ready_state(), target(), none));
  at(2026, 7, 14, 6, 0);
  fs::create_directories(tmp / "daily");
  answer = tmp / "daily" / "2026-07-13.json";
  testing::write_file(*answer, "{}");
  EXPECT_TRUE(trigger.maybe_run("martingale", ready_state(), target(), none));
  EXPECT_EQ(days, std::vector<std::string>{"2026-07-13"});
  // The key joins the daily folder and the reviewed day, so the same day under another folder is a
  // different key.
  EXPECT_EQ(trigger.last_key(), (tmp / "daily").string() + "|2026-07-13");
  // Handled: no second attempt for the key.
  clock.advance(std::chrono::hours(1));
  EXPECT_FALSE(trigger.maybe_run("martingale", ready_state(), target(), none));
  EXPECT_EQ(days.size(), 1u);
}

TEST_F(EodReviewTriggerTest, MissingReviewRetriesEveryTenMinutes) {
  const CurvePoints none;
  // `answer` is empty, so the review starts but yields no file; the day stays open and the next
  // attempt is set 600 s later.
  EXPECT_TRUE(trigger.maybe_run("martingale", ready_state(), target(), none));
  EXPECT_DOUBLE_EQ(trigger.next_attempt_at(), epoch_seconds(clock.now()) + 600);
  clock.advance(std::chrono::seconds(599));
  // At 599 s the attempt is still refused and one second later it is allowed, so the retry time
  // itself is included.
  EXPECT_FALSE(trigger.maybe_run("martingale", ready_state(), target(), none));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(trigger.maybe_run("martingale", ready_state(), target(), none));
  EXPECT_EQ(days.size(), 2u);
  EXPECT_FALSE(trigger.busy());

  // A throwing reviewer is retried the same way.
  clock.advance(std::chrono::seconds(600));
  ReviewTarget failing = target();
  // The worker runs inline here, so an exception the trigger did not catch would surface in this
  // test. It must also clear the busy flag, or no later attempt could start.
  failing.run = [](const std::string&, const Json&, const std::function<bool()>&) -> std::optional<fs::path> {
    throw std::runtime_error("boom");
  };
  EXPECT_TRUE(trigger.maybe_run("martingale", ready_state(), failing, none));
  EXPECT_DOUBLE_EQ(trigger.next_attempt_at(), epoch_seconds(clock.now()) + 600);
  EXPECT_FALSE(trigger.busy());
}

TEST_F(EodReviewTriggerTest, OutsideHoursARefusedClaimEndsTheDay) {
  const CurvePoints none;
  ReviewTarget t = target();
  int claims = 0;
  t.in_trading_session = [] { return false; };
  // Outside the trading session the gate depends on this claim. When it is refused the reviewer
  // returns nothing, yet the day is closed rather than retried: two hours later, well past the
  // ten-minute retry, there is still only one attempt.
  t.claim_filter_review = [&claims] {
    ++claims;
    return false;
  };
  EXPECT_TRUE(trigger.maybe_run("martingale", ready_state(), t, none));
  EXPECT_EQ(claims, 1);
  clock.advance(std::chrono::hours(2));
  EXPECT_FALSE(trigger.maybe_run("martingale", ready_state(), t, none));
  EXPECT_EQ(days.size(), 1u);
  // A gate that throws refuses without marking the key.
  EodReviewTrigger other{clock, nullptr, inline_worker()};
  t.in_trading_session = [] () -> bool { throw std::runtime_error("x"); };
  EXPECT_TRUE(other.maybe_run("martingale", ready_state(), t, none));
  EXPECT_EQ(other.last_key(), "");
}

TEST(CurveSummaryTest, CoversAllPoints) {
  // Without points the balances and the lowest equity are null, not zero, so an empty curve cannot
  // be read as an empty account.
  EXPECT_EQ(summarise_curve({}).to_json(),
            (Json{{"points", 0}, {"max_balance_equity_gap", 0.0}, {"start_balance", nullptr},
                  {"end_balance", nullptr}, {"min_equity", nullptr}}));
  CurvePoints points(3);
  points[0].balance = 100, points[0].equity = 98;
  points[1].balance = 101, points[1].equity = 95;
  points[2].balance = 103, points[2].equity = 104;
  const Json digest = summarise_curve(points).to_json();
  EXPECT_EQ(digest["points"], 3);
  // The gap is the largest absolute difference between balance and equity: 2, 6 and 1 for the
  // three points. The third point has equity above balance and still counts as 1.
  EXPECT_DOUBLE_EQ(digest["max_balance_equity_gap"].get<double>(), 6.0);
  EXPECT_EQ(digest["start_balance"], 100.0);
  EXPECT_EQ(digest["end_balance"], 103.0);
  EXPECT_EQ(digest["min_equity"], 95.0);
}

// With the controller's reviewer: an existing end-of-day file is returned without a request, on the
// trigger's own worker thread.
TEST(EodReviewTriggerReviewerTest, ExistingSummaryIsReturnedWithoutAsking) {
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::FakeAiProvider provider(testing::FakeAiFormat::kOpenAiChat);
  const fs::path provider_file =
      testing::write_provider_file(tmp.path(), testing::fake_provider_settings(provider, "sk-test"));
  FakeClock clock{epoch_seconds(from_beijing(2026, 7, 15, 9, 0))};
  martingale::DailyReviewer reviewer(tmp.path(), provider_file, "martingale", &clock);
  // The file carries the day before the clock's 15 July, which is the day the trigger will
  // request.
  const fs::path existing = reviewer.folders().daily_dir() / "2026-07-14_AI3_end_of_day_summary.json";
  write_json_atomic(existing, Json{{"overall_grade", "B"}});

  EodReviewTrigger trigger{clock};
  ReviewTarget t;
  t.daily_dir = reviewer.folders().daily_dir();
  t.run = [&reviewer](const std::string& day, const Json& digest, const std::function<bool()>& gate) {
    return reviewer.run(day, digest, gate);
  };
  const double now = epoch_seconds(clock.now());
  // A next_analysis_at of 0 does not block the start, and neither does the absent analysis_busy
  // field.
  Json state{{"smart_enabled", true}, {"analysis_completed_at", now - 600}, {"next_analysis_at", 0}};
  ASSERT_TRUE(trigger.maybe_run("martingale", state, t, CurvePoints{}));
  // The worker thread sets the key and the retry time, so they are final only after this join.
  trigger.join();
  EXPECT_EQ(trigger.last_key(), t.daily_dir.string() + "|2026-07-14");
  EXPECT_EQ(trigger.next_attempt_at(), 0.0);
  EXPECT_EQ(provider.total_request_count(), 0u);
  EXPECT_FALSE(trigger.busy());
}

}  // namespace
}  // namespace brightloom
