/*
 * Pins down how order logs become a frequency review, and how that review then limits the
 * adjustment asked for the next cycle. The first half fixes a trading day starting at 06:00
 * Beijing, moves a fake clock through it and checks fill counting, projection, status and holding
 * times. The second half needs no clock: it passes a review's status together with a requested
 * adjustment and checks which direction, strength and lists survive. The last cases follow the
 * review into the stored answer and the summary for the next day.
 */
#include "brightloom/context/frequency_review.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/trading_clock.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Lists the keys in iteration order, so tests can check the layout of a record as well as its
// values.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

// Times are given as an offset from the start of the trading day. Tests move the clock with at()
// before calling review(); one that does not is reviewed with zero time elapsed.
class FrequencyReviewTest : public ::testing::Test {
 protected:
  // The trading day of 2024-05-06 starts at 06:00 Beijing.
  Moment day_start_ = from_beijing(2024, 5, 6, 6, 0, 0);
  // Must stay declared after day_start_, because members are initialised in declaration order and
  // this reads it.
  testing::FakeClock clock_{epoch_seconds(day_start_)};
  // Tests overwrite this between calls; review() reads whatever it holds at that moment.
  Json profile_ = {{"key", "short"}, {"target_trades_per_day", "10-20"}};

  void at(seconds since_start) { clock_.set_wall(day_start_ + since_start); }
  Json fill(seconds since_start, const std::string& event = "entry_filled") {
    return Json{{"time_beijing", beijing_iso_text(day_start_ + since_start)}, {"event", event}};
  }
  // Takes the options by value, so setting the clock here does not alter the caller's copy, which
  // several tests reuse across calls.
  FrequencyReview review(const std::vector<Json>& records, FrequencyReviewOptions options = {}) {
    options.clock = &clock_;
    return build_frequency_review(records, profile_, options);
  }
};

TEST_F(FrequencyReviewTest, EarlyInTheDayOneFillIsNotEnoughEvidence) {
  at(minutes(20));
  // Neither the 20 minutes elapsed nor the single fill is enough, so no projection is made. The
  // hours are rounded to two places: 20/60 gives 0.33 and the rest of the 24 hours 23.67.
  FrequencyReview r = review({fill(minutes(5))});
  EXPECT_EQ(r.actual_completed_entries, 1);
  EXPECT_EQ(r.status, "insufficient_evidence");
  EXPECT_FALSE(r.projected_entries_by_day_end.has_value());
  EXPECT_EQ(r.evidence_quality, "low");
  EXPECT_DOUBLE_EQ(r.elapsed_hours, 0.33);
  EXPECT_DOUBLE_EQ(r.remaining_hours, 23.67);
}

TEST_F(FrequencyReviewTest, TwoFillsAreEnoughAndProjectTheDay) {
  at(minutes(10));
  FrequencyReview r = review({fill(minutes(2)), fill(minutes(7), "FILLED_DURING_EXPIRY_PROTECTION_CONFIRMED")});
  ASSERT_TRUE(r.projected_entries_by_day_end.has_value());
  // Two fills in 10 minutes are scaled to 1440 minutes: 2 * 144 = 288, far above the maximum of
  // 20. A second fill is enough evidence even this early.
  EXPECT_DOUBLE_EQ(*r.projected_entries_by_day_end, 288.0);
  EXPECT_EQ(r.status, "above_target");
  EXPECT_EQ(r.evidence_quality, "medium");
  EXPECT_EQ(r.average_minutes_between_entries, 5.0);

  Json record = r.to_json();
  EXPECT_EQ(keys(record), (std::vector<std::string>{
                              "mode", "profile", "target_min", "target_max", "trading_day_start", "current_time",
                              "elapsed_hours", "remaining_hours", "actual_completed_entries",
                              "average_minutes_between_entries", "average_holding_minutes",
                              "current_holding_minutes", "projected_entries_by_day_end", "status",
                              "evidence_quality", "measurement_rule"}));
  EXPECT_EQ(record["mode"], "pure_ai");
  EXPECT_EQ(record["profile"], "short");
  EXPECT_EQ(record["target_min"], 10);
  EXPECT_EQ(record["target_max"], 20);
  EXPECT_EQ(record["trading_day_start"], "2024-05-06T06:00:00+08:00");
  EXPECT_EQ(record["current_time"], "2024-05-06T06:10:00+08:00");
  // Checks the text form, because a whole-number projection must still be written as a float;
  // comparing numbers would not notice "288".
  EXPECT_EQ(loose::dump_compact(record["projected_entries_by_day_end"]), "288.0");
  EXPECT_TRUE(record["average_holding_minutes"].is_null());
  EXPECT_EQ(record["measurement_rule"], std::string(FREQUENCY_MEASUREMENT_RULE));
}

TEST_F(FrequencyReviewTest, StatusAgainstTheDailyTarget) {
  at(minutes(12 * 60));
  // Two fills in half a day project 4.0 against a minimum of 10.
  EXPECT_EQ(review({fill(minutes(60)), fill(minutes(120))}).status, "below_target");
  // 8 fills in half a day project 16.0.
  std::vector<Json> eight;
  // Fills run from minute 30 to minute 450, all before the review time of minute 720.
  for (int i = 0; i < 8; ++i) eight.push_back(fill(minutes(30 + 60 * i)));
  FrequencyReview on_track = review(eight);
  EXPECT_EQ(on_track.status, "on_track");
  EXPECT_EQ(on_track.evidence_quality, "high");

  // A minimum of 0 can never be missed.
  profile_ = {{"key", "position"}, {"target_trades_per_day", "0-1"}};
  // With no fills at all, twelve elapsed hours are evidence enough for a projection, which is
  // therefore 0.0 and not missing.
  FrequencyReview none = review({});
  EXPECT_EQ(none.target_min, 0);
  EXPECT_EQ(none.projected_entries_by_day_end, 0.0);
  EXPECT_EQ(none.status, "on_track");

  // No target: unconfigured once there is evidence, insufficient before.
  profile_ = {{"key", "custom"}};
  EXPECT_EQ(review({}).status, "unconfigured");
  at(minutes(10));
  // Lack of evidence is decided before the missing target is: the same profile gives
  // "unconfigured" at 12 hours and "insufficient_evidence" at 10 minutes.
  EXPECT_EQ(review({}).status, "insufficient_evidence");
  // A null profile must be accepted and behave like one without a name or a target.
  profile_ = nullptr;
  FrequencyReview null_profile = review({});
  EXPECT_EQ(null_profile.profile, "");
  EXPECT_FALSE(null_profile.target_min.has_value());
}

TEST_F(FrequencyReviewTest, TargetRangeReadsTheFirstTwoNumbers) {
  // An empty min and max mean that no target could be read, which is different from a target of 0.
  struct Case {
    Json profile;
    std::optional<std::int64_t> min, max;
  };
  // A single number serves as both ends, reversed numbers are put in order, and a third number is
  // ignored. An empty first field falls back to the second field, and a plain integer is read like
  // text.
  const std::vector<Case> cases{
      {{{"target_trades_per_day", "1"}}, 1, 1},
      {{{"target_trades_per_day", "20-10"}}, 10, 20},
      {{{"target_trades_per_day", "约5至7笔，最多9"}}, 5, 7},
      {{{"target_trades_per_day", ""}, {"target_completed_trades_per_day", "2-4"}}, 2, 4},
      {{{"target_trades_per_day", 3}}, 3, 3},
      {{{"target_trades_per_day", "none"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    profile_ = c.profile;
    FrequencyReview r = review({});
    EXPECT_EQ(r.target_min, c.min) << c.profile.dump();
    EXPECT_EQ(r.target_max, c.max) << c.profile.dump();
  }
}

TEST_F(FrequencyReviewTest, FillsCountOncePerMomentAndEvent) {
  at(minutes(60));
  // The same moment written with two offsets is one fill.
  Json beijing = {{"time_beijing", "2024-05-06T06:30:00+08:00"}, {"event", "entry_filled"}};
  Json utc = {{"time", "2024-05-05T22:30:00Z"}, {"event", "ENTRY_FILLED"}};
  // Same moment again, but with a different event name, so it counts separately: duplicates are
  // matched on time and event together.
  Json other = {{"timestamp", "2024-05-06 06:30:00"}, {"event", "entry_filled_protection_submitted"}};
  EXPECT_EQ(review({beijing, utc}).actual_completed_entries, 1);
  EXPECT_EQ(review({beijing, utc, other}).actual_completed_entries, 2);

  // Submissions, yesterday's fills, future fills and unreadable records do not count.
  std::vector<Json> noise{fill(minutes(10), "entry_submitted"), fill(minutes(-10)), fill(minutes(90)),
                          Json{{"event", "entry_filled"}}, Json("entry_filled"),
                          Json{{"time", 1714950000}, {"event", "entry_filled"}}};
  EXPECT_EQ(review(noise).actual_completed_entries, 0);
}

TEST_F(FrequencyReviewTest, EngineFillTimesAddOnlyWhatTheLogMissed) {
  at(minutes(60));
  double logged = epoch_seconds(day_start_ + minutes(30));
  FrequencyReviewOptions options;
  // An engine time 1.5 seconds from a logged fill is taken as that same fill, while 2.5 seconds
  // makes it a new one. The tolerance lies between the two.
  options.entry_times = Json::array({logged + 1.5});
  EXPECT_EQ(review({fill(minutes(30))}, options).actual_completed_entries, 1);
  options.entry_times = Json::array({logged + 2.5});
  EXPECT_EQ(review({fill(minutes(30))}, options).actual_completed_entries, 2);
  // Engine times close to each other collapse too; unreadable and out-of-day ones are skipped.
  options.entry_times = Json::array({logged + 600, logged + 601, "soon", nullptr, logged - 3600, logged + 3600});
  EXPECT_EQ(review({fill(minutes(30))}, options).actual_completed_entries, 2);
  // An epoch time given as numeric text is accepted, unlike "soon" above.
  options.entry_times = Json::array({std::to_string(logged + 600)});
  EXPECT_EQ(review({}, options).actual_completed_entries, 1);
}

TEST_F(FrequencyReviewTest, IntervalsAndHoldings) {
  at(minutes(100));
  std::vector<Json> records{
      fill(minutes(10)),
      Json{{"time_beijing", beijing_iso_text(day_start_ + minutes(30))}, {"event", "exit_filled"}},
      fill(minutes(40) + seconds(50)),
      // Closes pair with fills in record order, not time order.
      Json{{"time_beijing", beijing_iso_text(day_start_ + minutes(75))}, {"event", "safe_close"}},
      fill(minutes(80)),
      // The third close comes before the third fill: that pair gives no duration.
      Json{{"time_beijing", beijing_iso_text(day_start_ + minutes(70))}, {"event", "position_closed"}},
  };
  FrequencyReviewOptions options;
  // The clock is at minute 100, so a position opened at minute 80 has been held for 20 minutes.
  options.position_opened_at = epoch_seconds(day_start_ + minutes(80));
  FrequencyReview r = review(records, options);
  EXPECT_EQ(r.actual_completed_entries, 3);
  // Whole minutes between fills: 30 and 39.
  EXPECT_EQ(r.average_minutes_between_entries, 34.5);
  // Holdings of 20 and 34.17 minutes.
  EXPECT_EQ(r.average_holding_minutes, 27.1);
  EXPECT_EQ(r.current_holding_minutes, 20.0);

  // Zero counts as no open position, the same as unreadable text or null; taken as an epoch time
  // it would give an enormous holding time.
  for (Json opened : {Json(0), Json("soon"), Json(nullptr)}) {
    options.position_opened_at = opened;
    EXPECT_FALSE(review(records, options).current_holding_minutes.has_value()) << opened.dump();
  }
  // An opening time 100 minutes ahead of the clock is held at 0 instead of giving a negative
  // duration.
  options.position_opened_at = epoch_seconds(day_start_ + minutes(200));
  EXPECT_EQ(review(records, options).current_holding_minutes, 0.0);
}

TEST_F(FrequencyReviewTest, PastTradingDayUsesItsOwnWindow) {
  at(minutes(30 * 60));  // 12:00 of the next trading day
  FrequencyReviewOptions options;
  options.trading_day = "2024-05-06";
  options.mode = "pure_ai_mt5";
  // The reviewed day ends at hour 24, so the fill at hour 25 is left out although it is already
  // past by the clock. The review's current time is likewise capped at the end of that day.
  std::vector<Json> records{fill(minutes(60)), fill(minutes(23 * 60)), fill(minutes(25 * 60))};
  FrequencyReview r = review(records, options);
  EXPECT_EQ(r.mode, "pure_ai_mt5");
  EXPECT_EQ(r.trading_day_start, "2024-05-06T06:00:00+08:00");
  EXPECT_EQ(r.current_time, "2024-05-07T06:00:00+08:00");
  EXPECT_DOUBLE_EQ(r.elapsed_hours, 24.0);
  EXPECT_DOUBLE_EQ(r.remaining_hours, 0.0);
  EXPECT_EQ(r.actual_completed_entries, 2);
  // The full 24 hours have elapsed, so the projection equals the count.
  EXPECT_EQ(r.projected_entries_by_day_end, 2.0);

  // An unreadable day reviews the current one.
  options.trading_day = "yesterday";
  EXPECT_EQ(review(records, options).trading_day_start, "2024-05-07T06:00:00+08:00");
}

TEST_F(FrequencyReviewTest, LimitedReviewInventsNoCounts) {
  LimitedFrequencyReviewOptions options;
  options.clock = &clock_;
  // A negative cycle count is raised to 0, as the comparison below shows.
  options.observed_cycles = -3;
  Json record = limited_frequency_review(options).to_json();
  // The counts have to be null and not 0, since 0 would claim that no entries took place.
  EXPECT_EQ(record, (Json{{"mode", "martingale"},
                          {"profile", "martingale"},
                          {"current_time", "2024-05-06T06:00:00+08:00"},
                          {"actual_completed_entries", nullptr},
                          {"average_minutes_between_entries", nullptr},
                          {"average_holding_minutes", nullptr},
                          {"current_holding_minutes", nullptr},
                          {"projected_entries_by_day_end", nullptr},
                          {"status", "insufficient_evidence"},
                          {"evidence_quality", "low"},
                          {"observed_cycles", 0},
                          {"frequency_observability", "limited_bridge_history"},
                          {"measurement_rule", std::string(LIMITED_FREQUENCY_MEASUREMENT_RULE)}}));
  options.observed_cycles = 7;
  options.mode = "martingale_ea";
  FrequencyReview r = limited_frequency_review(options);
  EXPECT_EQ(r.observed_cycles, 7);
  EXPECT_EQ(r.mode, "martingale_ea");
}

TEST(FrequencyAdjustmentTest, StatusGatesTheDirection) {
  // One requested adjustment, the status of the review it is judged against, and the direction and
  // strength expected to remain.
  struct Case {
    Json asked;
    const char* status;
    const char* direction;
    int strength;
  };
  // "more_active" passes under "below_target" with 3 missed opportunities but not with 1, and not
  // when on or above target. "less_active" passes when above target, or below target with 2
  // repeated bad orders. A strength of 40 is cut to 15, "7.9" becomes 7, and unreadable or
  // negative values become 0 without cancelling the direction. A refused direction also resets the
  // strength to 0.
  const std::vector<Case> cases{
      {{{"direction", "more_active"}, {"strength", 40}, {"missed_valid_opportunities", 3}},
       "below_target", "slightly_more_active", 15},
      {{{"direction", "more_active"}, {"strength", 40}, {"missed_valid_opportunities", 3}}, "on_track", "neutral", 0},
      {{{"direction", "MORE_ACTIVE"}, {"strength", 5}, {"missed_valid_opportunities", 1}},
       "below_target", "neutral", 0},
      {{{"direction", "slightly_more_active"}, {"strength", 5}, {"missed_valid_opportunities", 5}},
       "above_target", "neutral", 0},
      {{{"direction", "slightly_less_active"}, {"strength", 6}, {"repeated_bad_order_count", 2}},
       "below_target", "slightly_less_active", 6},
      {{{"direction", "less_active"}, {"strength", "7.9"}}, "above_target", "slightly_less_active", 7},
      {{{"direction", "more_conservative"}, {"strength", 4}}, "below_target", "neutral", 0},
      {{{"direction", "less_active"}, {"strength", 4}, {"repeated_bad_order_count", 9}}, "unconfigured", "neutral", 0},
      {{{"direction", "less_active"}, {"strength", 4}, {"repeated_bad_order_count", 9}}, "insufficient_evidence",
       "neutral", 0},
      {{{"direction", "aggressive"}, {"strength", 4}}, "above_target", "neutral", 0},
      {{{"direction", "less_active"}, {"strength", "lots"}}, "above_target", "slightly_less_active", 0},
      {{{"direction", "less_active"}, {"strength", -3}}, "above_target", "slightly_less_active", 0},
      {Json::object(), "above_target", "neutral", 0},
      {Json("more_active"), "below_target", "neutral", 0},
  };
  for (const auto& c : cases) {
    FrequencyAdjustment a = normalize_frequency_adjustment(c.asked, Json{{"status", c.status}});
    EXPECT_EQ(a.direction, c.direction) << c.asked.dump() << " " << c.status;
    EXPECT_EQ(a.strength, c.strength) << c.asked.dump() << " " << c.status;
    // Whatever was asked, the adjustment lasts a single cycle and leaves the hard rules as they
    // are.
    EXPECT_EQ(a.expires_after_cycles, 1);
    EXPECT_TRUE(a.hard_rules_unchanged);
  }
}

TEST(FrequencyAdjustmentTest, CountsListsAndReasonAreBounded) {
  Json asked = {{"direction", "neutral"},
                {"missed_valid_opportunities", 1e30},
                {"repeated_bad_order_count", "3.7"},
                {"applies_to", {"a", "b", "c", "d", "e", "f"}},
                {"avoid_patterns", "chasing spikes"}};
  std::string reason;
  // This character takes three bytes in UTF-8. The limit of 600 is counted in characters, so 1800
  // bytes remain and no character is cut in half.
  for (int i = 0; i < 700; ++i) reason += "频";
  asked["reason"] = reason;
  FrequencyAdjustment a = normalize_frequency_adjustment(asked, Json{{"status", "below_target"}});
  EXPECT_EQ(a.missed_valid_opportunities, 20);
  EXPECT_EQ(a.repeated_bad_order_count, 3);
  EXPECT_EQ(a.applies_to, (Json{"a", "b", "c", "d"}));
  // A lone string becomes a list of one entry, while the number 12 in the next case gives an empty
  // list.
  EXPECT_EQ(a.avoid_patterns, (Json{"chasing spikes"}));
  EXPECT_EQ(a.reason.size(), 600u * 3);

  // The null review gives no status, and the remaining fields must still be normalised. An object
  // inside applies_to is kept as it is.
  FrequencyAdjustment empty = normalize_frequency_adjustment(Json{{"missed_valid_opportunities", -4},
                                                                  {"applies_to", Json::array({Json{{"k", 1}}})},
                                                                  {"avoid_patterns", 12}},
                                                             nullptr);
  EXPECT_EQ(empty.missed_valid_opportunities, 0);
  EXPECT_EQ(empty.applies_to, Json::array({Json{{"k", 1}}}));
  EXPECT_EQ(empty.avoid_patterns, Json::array());
  EXPECT_EQ(empty.reason, "");
}

TEST(FrequencyAdjustmentTest, FeedbackStoresReviewAndReplacesTheAdjustment) {
  Json review = {{"status", "below_target"}, {"actual_completed_entries", 2}};
  Json answer = {{"summary", "ok"},
                 {"next_cycle_frequency_adjustment",
                  {{"direction", "more_active"}, {"strength", 9}, {"missed_valid_opportunities", 2}, {"extra", 1}}}};
  Json out = normalize_frequency_feedback(answer, review);
  // The adjustment is replaced where it stood, so it keeps its place and the review is added at
  // the end. The unknown "extra" field is gone because the adjustment is rebuilt.
  EXPECT_EQ(keys(out), (std::vector<std::string>{"summary", "next_cycle_frequency_adjustment", "frequency_review"}));
  EXPECT_EQ(out["frequency_review"], review);
  EXPECT_EQ(out["next_cycle_frequency_adjustment"],
            (Json{{"direction", "slightly_more_active"},
                  {"strength", 9},
                  {"applies_to", Json::array()},
                  {"avoid_patterns", Json::array()},
                  {"missed_valid_opportunities", 2},
                  {"repeated_bad_order_count", 0},
                  {"expires_after_cycles", 1},
                  {"reason", ""},
                  {"hard_rules_unchanged", true}}));

  // An answer that is not an object is replaced by a new record, so the caller still gets both
  // fields, here with the review first.
  Json from_text = normalize_frequency_feedback(Json("not a record"), review);
  EXPECT_EQ(keys(from_text), (std::vector<std::string>{"frequency_review", "next_cycle_frequency_adjustment"}));
  EXPECT_EQ(from_text["next_cycle_frequency_adjustment"]["direction"], "neutral");
}

TEST(FrequencyAdjustmentTest, DailyReferenceSummarisesTheReview) {
  // This review has no "frequency_observability" field, so the reference has to supply
  // "explicit_fill_events" itself.
  Json review = {{"status", "below_target"},       {"target_min", 10},
                 {"target_max", 20},               {"actual_completed_entries", 3},
                 {"projected_entries_by_day_end", 3.0}, {"evidence_quality", "medium"}};
  Json reference = daily_frequency_reference(review, Json{{"direction", "slightly_more_active"}});
  EXPECT_EQ(reference, (Json{{"status", "below_target"},
                             {"target_range", {10, 20}},
                             {"completed_entries", 3},
                             {"projected_entries_by_day_end", 3.0},
                             {"evidence_quality", "medium"},
                             {"frequency_observability", "explicit_fill_events"},
                             {"next_day_usage", std::string(NEXT_DAY_FREQUENCY_USAGE)},
                             {"last_adjustment", "slightly_more_active"}}));

  // No fake clock is passed here, so the current time in this record is not predictable, and none
  // of the checks below depend on it.
  Json limited = limited_frequency_review().to_json();
  Json from_limited = daily_frequency_reference(limited);
  EXPECT_EQ(from_limited["status"], "insufficient_evidence");
  // Missing targets still give a list of two entries, both null, so readers can rely on its
  // length.
  EXPECT_EQ(from_limited["target_range"], (Json{nullptr, nullptr}));
  EXPECT_TRUE(from_limited["completed_entries"].is_null());
  EXPECT_EQ(from_limited["frequency_observability"], "limited_bridge_history");
  EXPECT_EQ(from_limited["last_adjustment"], "neutral");
}

}  // namespace
}  // namespace brightloom
