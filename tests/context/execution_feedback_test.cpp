/*
 * Pins down how build_execution_feedback turns a log of order events into short-lived advice. The
 * fixture freezes time at one Beijing noon, builds records at offsets from it, and passes them
 * through one helper that fills in scope, clock and window. Two separate failures of one kind form
 * a pair that activates a correction; later analyses use up its cycles, and a successful entry
 * wipes out the failures before it. The cases trace that path from record reading and the time
 * window through classification, pairing and expiry to the JSON form.
 */
#include "brightloom/context/execution_feedback.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/trading_clock.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using std::chrono::seconds;

// Offsets are seconds relative to now_, which stays fixed even when a test advances clock_.
// Records made by the helpers therefore do not move with the clock.
class ExecutionFeedbackTest : public ::testing::Test {
 protected:
  // 2024-05-06 12:00:00 Beijing = 04:00:00 UTC.
  Moment now_ = from_beijing(2024, 5, 6, 12, 0, 0);
  // Must stay declared after now_: members are initialised in declaration order, and this
  // initialiser reads now_.
  testing::FakeClock clock_{epoch_seconds(now_)};

  // A record `offset` seconds from now (negative: in the past), time given in Beijing time.
  Json order(int offset, const std::string& event, Json extra = Json::object()) {
    // The offset is rendered as Beijing text because the code under test parses times out of
    // records; a negative offset such as -60 gives 11:59:00.
    Json record = {{"time_beijing", beijing_iso_text(now_ + seconds(offset))}, {"event", event}};
    // Extra fields are written last, so an extra named "event" or "time_beijing" would replace the
    // value set above.
    for (auto& [key, value] : extra.items()) record[key] = value;
    return record;
  }
  Json analysis(int offset) { return Json{{"time_beijing", beijing_iso_text(now_ + seconds(offset))}}; }

  // Runs the code under test with the fixture's scope and frozen clock. The window is in minutes,
  // while the record offsets are in seconds.
  ExecutionFeedback judge(const std::vector<Json>& orders, const std::vector<Json>& analyses = {},
                          double window = EXECUTION_FEEDBACK_WINDOW_MINUTES) {
    ExecutionFeedbackOptions options;
    options.venue = "mt5";
    options.symbol = "XAUUSDc";
    options.profile = "scalp";
    // The options hold a plain pointer to the fixture's clock, so clock_ has to outlive the call;
    // as a fixture member it does.
    options.clock = &clock_;
    options.window_minutes = window;
    return build_execution_feedback(orders, analyses, options);
  }
};

TEST_F(ExecutionFeedbackTest, NeutralFormCarriesScopeAndHardSafety) {
  Json record = judge({}).to_json();
  // Compares the whole record, so a neutral result must leave out the failure class, evidence and
  // cycle fields, and must carry "correction" as an explicit null.
  EXPECT_EQ(record, (Json{{"scope", {{"venue", "mt5"}, {"symbol", "XAUUSDc"}, {"profile", "scalp"}}},
                          {"status", "neutral"},
                          {"correction", nullptr},
                          {"hard_safety_unchanged", true}}));
}

TEST_F(ExecutionFeedbackTest, RepeatsCloserThanTenSecondsAreOneObservation) {
  // The two rejections are 5 seconds apart and merge into one observation, which is not enough to
  // form a pair.
  EXPECT_FALSE(judge({order(-65, "market_entry_stale_rejected"), order(-60, "market_entry_stale_rejected")}).active());
}

TEST_F(ExecutionFeedbackTest, ActiveFormPairsObservationsAndReportsUtcEvidence) {
  // The upper-case event in the middle has to count like the others; without it there would still
  // be a pair, but the count would be 2 instead of 3.
  std::vector<Json> orders{order(-120, "market_entry_stale_rejected"), order(-90, "MARKET_ENTRY_STALE_REJECTED"),
                           order(-60, "market_entry_stale_rejected")};
  ExecutionFeedback feedback = judge(orders);
  ASSERT_TRUE(feedback.active());
  Json record = feedback.to_json();
  // The expected keys are not in alphabetical order, so this holds only if Json keeps insertion
  // order. Reordering the writes in to_json breaks it.
  std::vector<std::string> order_of_keys;
  for (const auto& item : record.items()) order_of_keys.push_back(item.key());
  EXPECT_EQ(order_of_keys, (std::vector<std::string>{"scope", "status", "failure_class", "independent_count",
                                                     "evidence_times", "correction", "strength", "remaining_cycles",
                                                     "expires_after_cycles", "usage_rule",
                                                     "hard_safety_unchanged"}));
  EXPECT_EQ(record["failure_class"], "market_entry_stale_rejected");
  EXPECT_EQ(record["independent_count"], 3);
  // 11:58:00 and 11:58:30 Beijing.
  EXPECT_EQ(record["evidence_times"], (Json{"2024-05-06T03:58:00+00:00", "2024-05-06T03:58:30+00:00"}));
  EXPECT_EQ(record["correction"]["prefer_enter_now_when_current_location_valid"], true);
  EXPECT_EQ(record["correction"].begin().key(), "prefer_enter_now_when_current_location_valid");
  EXPECT_FALSE(record["correction"]["instruction"].get<std::string>().empty());
  EXPECT_EQ(record["strength"], "moderate");
  EXPECT_EQ(record["remaining_cycles"], 2);
  EXPECT_EQ(record["expires_after_cycles"], 2);
  EXPECT_EQ(record["usage_rule"], std::string(EXECUTION_FEEDBACK_USAGE_RULE));
  EXPECT_EQ(record["hard_safety_unchanged"], true);

  // An analysis between the second and third observation counts against the pair it follows.
  EXPECT_EQ(judge(orders, {analysis(-75)}).remaining_cycles, 1);

  // A fourth observation completes a second pair: activation moves to it, evidence holds all four.
  orders.push_back(order(-30, "market_entry_stale_rejected"));
  // The new pair is -60 and -30, so activation moves to -30. Both analyses are older than that and
  // no longer count, which brings the remaining cycles back to 2.
  feedback = judge(orders, {analysis(-75), analysis(-70)});
  ASSERT_TRUE(feedback.active());
  EXPECT_EQ(feedback.independent_count, 4);
  EXPECT_EQ(feedback.evidence_times.size(), 4u);
  EXPECT_EQ(feedback.remaining_cycles, 2);
}

TEST_F(ExecutionFeedbackTest, EvidenceKeepsTheLastTwoCompletePairs) {
  std::vector<Json> orders;
  // Offsets run from -600 to -240 in steps of 60, which is 11:50 to 11:56 Beijing, far enough
  // apart that none of them merge.
  for (int i = 0; i < 7; ++i) orders.push_back(order(-600 + 60 * i, "market_entry_stale_rejected"));
  ExecutionFeedback feedback = judge(orders);
  ASSERT_TRUE(feedback.active());
  EXPECT_EQ(feedback.independent_count, 7);
  // Observations 3..6 of 7 (11:52 to 11:55 Beijing); the seventh is unpaired.
  EXPECT_EQ(feedback.evidence_times,
            (std::vector<std::string>{"2024-05-06T03:52:00+00:00", "2024-05-06T03:53:00+00:00",
                                      "2024-05-06T03:54:00+00:00", "2024-05-06T03:55:00+00:00"}));
}

TEST_F(ExecutionFeedbackTest, TwoAnalysesAfterActivationExpireIt) {
  // The pair completes at -200, and that is the moment from which analyses are counted; the one at
  // -250 lies between the two failures and costs nothing.
  std::vector<Json> orders{order(-300, "market_entry_stale_rejected"), order(-200, "market_entry_stale_rejected")};
  EXPECT_EQ(judge(orders, {analysis(-250)}).remaining_cycles, 2);
  EXPECT_EQ(judge(orders, {analysis(-100)}).remaining_cycles, 1);
  // Two later analyses use up both cycles, and the result turns inactive instead of staying active
  // with 0 remaining.
  EXPECT_FALSE(judge(orders, {analysis(-100), analysis(-50)}).active());
  // Records without a readable time do not count.
  EXPECT_EQ(judge(orders, {analysis(-100), Json{{"time", "soon"}}, Json("x")}).remaining_cycles, 1);
}

TEST_F(ExecutionFeedbackTest, SuccessNeutralisesEarlierFailuresAndThoseAtItsTime) {
  std::vector<Json> failures{order(-300, "market_entry_stale_rejected"), order(-200, "market_entry_stale_rejected")};
  for (const char* success : {"entry_filled", "entry_submitted", "scalp_confirmation_entered",
                              "entry_filled_protection_submitted", "scalp_confirmation_entered_sync_pending"}) {
    std::vector<Json> orders = failures;
    // The success at -100 is later than both failures, so nothing is left to pair.
    orders.push_back(order(-100, success));
    EXPECT_FALSE(judge(orders).active()) << success;
  }
  // A success logged before the failures in the list still ends them (records are sorted by time).
  std::vector<Json> orders{order(-100, "entry_filled")};
  orders.insert(orders.end(), failures.begin(), failures.end());
  // This failure has the same time as the success and must be cancelled with the earlier ones. If
  // it survived, the count at the end of the test would be 3.
  orders.push_back(order(-100, "market_entry_stale_rejected"));
  EXPECT_FALSE(judge(orders).active());
  // Failures after the success start afresh: -50 and -20 are 30 seconds apart and make a new pair
  // with a count of 2.
  orders.push_back(order(-50, "market_entry_stale_rejected"));
  orders.push_back(order(-20, "market_entry_stale_rejected"));
  EXPECT_EQ(judge(orders).independent_count, 2);
}

// Pairs of different classes are added step by step while the older ones stay in the list, so each
// check shows which class is reported when several are complete. The offsets keep records at least
// 20 seconds apart, so none are merged as repeats.
TEST_F(ExecutionFeedbackTest, ClassifiesFailuresInPriorityOrder) {
  auto refusal = [&](int offset, const std::string& event, const std::string& error) {
    return order(offset, event, Json{{"error", error}});
  };
  auto ended = [&](int offset, const std::string& reason) {
    return order(offset, "scalp_confirmation_ended", Json{{"reason", reason}});
  };
  std::vector<Json> missed{ended(-500, "confirmation_expired_without_entry"),
                           ended(-480, "confirmation_expired_without_quote")};
  // One pair can mix different refusal events, the "error" and "validation_error" fields, and
  // English and Chinese wording; the class is what has to match.
  std::vector<Json> noise{refusal(-460, "plan_validation_rejected", "Stop loss too close to entry"),
                          order(-440, "mandatory_plan_validation_retry", Json{{"validation_error", "止损距离过短"}})};
  std::vector<Json> unresolved{
      refusal(-420, "scalp_confirmation_rejected", "Pre-entry confirmation is unresolved"),
      refusal(-400, "scalp_confirmation_plan_rejected", "plan requires confirmed pre-entry acceptance near the stop")};
  std::vector<Json> stale{order(-380, "market_entry_stale_rejected"), order(-360, "market_entry_stale_rejected")};

  std::vector<Json> orders = missed;
  EXPECT_EQ(judge(orders).failure_class, "local_confirmation_missed");
  EXPECT_EQ(judge(orders).correction_flag, "reconsider_unnecessary_local_confirmation");
  orders.insert(orders.end(), noise.begin(), noise.end());
  EXPECT_EQ(judge(orders).failure_class, "stop_inside_noise");
  EXPECT_EQ(judge(orders).correction_flag, "derive_stop_beyond_adaptive_noise");
  orders.insert(orders.end(), unresolved.begin(), unresolved.end());
  EXPECT_EQ(judge(orders).failure_class, "unresolved_pre_entry_confirmation");
  EXPECT_EQ(judge(orders).correction_flag, "use_structured_confirmation_wait");
  orders.insert(orders.end(), stale.begin(), stale.end());
  EXPECT_EQ(judge(orders).failure_class, "market_entry_stale_rejected");
}

TEST_F(ExecutionFeedbackTest, TransportTroubleAndForeignEventsCreateNothing) {
  // Builds the same event twice, 100 seconds apart, so an inactive result comes from the
  // classification and not from merging or a missing partner.
  auto twice = [&](const std::string& event, Json extra) {
    return std::vector<Json>{order(-200, event, extra), order(-100, event, extra)};
  };
  EXPECT_FALSE(judge(twice("scalp_confirmation_ended", {{"reason", "engine_disabled"}})).active());
  EXPECT_FALSE(judge(twice("scalp_confirmation_ended", {{"reason", "trading_session_filter_started"}})).active());
  EXPECT_FALSE(judge(twice("scalp_confirmation_ended", {{"reason", "bridge Timeout while waiting"}})).active());
  EXPECT_FALSE(judge(twice("scalp_confirmation_ended", {{"reason", "报价中断"}})).active());
  // Counterpart to the cases above: the same event with a reason about price does count, so the
  // event name alone is not what rules the others out.
  EXPECT_TRUE(judge(twice("scalp_confirmation_ended", {{"reason", "price_left_zone"}})).active());
  // The noise wording only counts on a plan-refusal event.
  EXPECT_FALSE(judge(twice("entry_cancelled", {{"error", "stop too close"}})).active());
  EXPECT_TRUE(judge(twice("plan_validation_rejected", {{"error", "stop too close"}})).active());
  // A stop term without a noise term is some other refusal.
  EXPECT_FALSE(judge(twice("plan_validation_rejected", {{"error", "stop above entry"}})).active());
  // `error` wins over `validation_error` when set.
  EXPECT_FALSE(judge(twice("plan_validation_rejected",
                           {{"error", "risk over limit"}, {"validation_error", "stop too close"}}))
                   .active());
}

TEST_F(ExecutionFeedbackTest, WindowBoundsAndUnreadableRecords) {
  // The first record is 400 minutes old and falls outside the default window, which leaves a
  // single failure.
  std::vector<Json> old{order(-400 * 60, "market_entry_stale_rejected"), order(-300, "market_entry_stale_rejected")};
  EXPECT_FALSE(judge(old).active());
  // A record 90 seconds ahead of now is dropped, while the one 50 seconds ahead further down is
  // kept, so a small lead over the clock is tolerated.
  std::vector<Json> future{order(-300, "market_entry_stale_rejected"), order(90, "market_entry_stale_rejected")};
  EXPECT_FALSE(judge(future).active());
  std::vector<Json> near_future{order(-300, "market_entry_stale_rejected"), order(50, "market_entry_stale_rejected")};
  EXPECT_TRUE(judge(near_future).active());

  // A 10-minute window is widened to 30 minutes.
  std::vector<Json> twenty{order(-20 * 60, "market_entry_stale_rejected"), order(-60, "market_entry_stale_rejected")};
  EXPECT_TRUE(judge(twenty, {}, 10).active());
  std::vector<Json> forty{order(-40 * 60, "market_entry_stale_rejected"), order(-60, "market_entry_stale_rejected")};
  EXPECT_FALSE(judge(forty, {}, 10).active());

  // A bare string, a record without a time and one whose time is a number are skipped without
  // spoiling the two readable records after them.
  std::vector<Json> messy{Json("text"), Json{{"event", "market_entry_stale_rejected"}},
                          Json{{"time", 1714968000}, {"event", "market_entry_stale_rejected"}},
                          order(-200, "market_entry_stale_rejected"), order(-100, "market_entry_stale_rejected")};
  EXPECT_EQ(judge(messy).independent_count, 2);

  // A time without an offset is Beijing time; `time` and `timestamp` are read in turn.
  std::vector<Json> plain{Json{{"time", "2024-05-06 11:55:00"}, {"event", "market_entry_stale_rejected"}},
                          Json{{"timestamp", "2024-05-06T03:56:00Z"}, {"event", "market_entry_stale_rejected"}}};
  ExecutionFeedback feedback = judge(plain);
  ASSERT_TRUE(feedback.active());
  EXPECT_EQ(feedback.evidence_times,
            (std::vector<std::string>{"2024-05-06T03:55:00+00:00", "2024-05-06T03:56:00+00:00"}));
}

TEST_F(ExecutionFeedbackTest, ExplicitNowOverridesTheClock) {
  std::vector<Json> orders{order(-300, "market_entry_stale_rejected"), order(-200, "market_entry_stale_rejected")};
  ExecutionFeedbackOptions options;
  options.clock = &clock_;
  // The clock still says noon, when these failures are minutes old. With now set 7 hours later
  // they are over 420 minutes old and fall out of the window.
  options.now = now_ + std::chrono::hours(7);
  EXPECT_FALSE(build_execution_feedback(orders, {}, options).active());
  // Moving the clock by the same amount without setting now must give the same result, which shows
  // the clock is the fallback.
  clock_.advance(std::chrono::hours(7));
  EXPECT_FALSE(judge(orders).active());
}

}  // namespace
}  // namespace brightloom
