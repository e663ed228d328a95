/*
 * Checks how stored AI3 results are read back as feedback: daily summaries become ranked digests,
 * and a rolling validation becomes calibration feedback with a compact form. Each test writes JSON
 * files below a temporary log root and reads them with a fixed Beijing time, so which files count
 * as past, current or future is known. The cases cover selection by day, limits on lists and text,
 * defaults for absent fields, and the conditions under which a profile or a review is left out.
 */
#include "brightloom/martingale/ai_feedback.h"

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "support/temp_dir.h"

namespace brightloom::martingale {
namespace {
namespace fs = std::filesystem;

class Ai3FeedbackTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Built from tmp, so it must be declared after it.
  fs::path log_root = tmp / "log";
  Moment now = from_beijing(2026, 3, 10, 9, 0);

  // The day goes only into the file name, which is where source_trading_day comes from. Writing
  // the same day again replaces the earlier summary.
  void daily(const std::string& day, Json body) {
    write_json_atomic(log_root / "ai3/end_of_day_summary" / (day + "_AI3_end_of_day_summary.json"), body);
  }
};

TEST_F(Ai3FeedbackTest, DigestsComeFromEarlierDaysNewestFirstWithBoundedLists) {
  const Json problems = Json::array({"a", "b", "c", "d", "e", "f", "g"});
  for (const char* day : {"2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08"}) {
    daily(day, Json{{"overall_grade", day}, {"main_problems", problems}});
  }
  daily("2026-03-10", Json{{"overall_grade", "today"}});  // the current trading day is not history yet
  daily("2026-03-09", Json{{"overall_grade", "B"},
                           {"main_strengths", Json::array({1, 2, 3, 4})},
                           {"next_day_calibration", {{"focus_points", Json::array({1, 2, 3, 4, 5, 6})}}},
                           {"volatility_profile",
                            {{"profitable_day", true}, {"sample_count", 4}, {"m1_atr14", 1.2}, {"m5_atr14", 2.5},
                             {"m1_range_mean", 0.9}}}});
  testing::write_file(log_root / "ai3/end_of_day_summary/2026-03-02_AI3_end_of_day_summary.json", "[1, 2]");

  const Json three = read_ai3_daily_digests(log_root, 3, now);
  // Rank 1 is 9 March, since the summary of 10 March belongs to the current day. The lists are cut
  // to size: strengths from 4 to 3, focus points from 6 to 5, and problems from 7 to 5.
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["source_trading_day"], "2026-03-09");
  EXPECT_EQ(three[0]["recency_rank"], 1);
  EXPECT_EQ(three[0]["recency_weight"], 1.0);
  // The summary holds no risk bias, so the digest fills in neutral; the expansion ratio below
  // defaults to 1 in the same way.
  EXPECT_EQ(three[0]["risk_bias"], "neutral");
  EXPECT_EQ(three[0]["main_strengths"].size(), 3u);
  EXPECT_EQ(three[0]["focus_points"].size(), 5u);
  EXPECT_EQ(three[0]["volatility_profile"]["range_expansion_ratio"], 1);
  EXPECT_EQ(three[0]["volatility_profile"]["reuse_band"], VOLATILITY_REUSE_BAND);
  EXPECT_EQ(three[1]["source_trading_day"], "2026-03-08");
  EXPECT_EQ(three[1]["recency_weight"], 0.6);
  EXPECT_EQ(three[1]["main_problems"].size(), 5u);
  EXPECT_FALSE(three[1].contains("volatility_profile"));

  // The requested count is held between 1 and 5: asking for 9 returns five digests and asking for
  // 0 returns one. The weight falls with rank, from 1.0 and 0.6 down to 0.1 for the fifth.
  const Json five = read_ai3_daily_digests(log_root, 9, now);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[4]["recency_weight"], 0.1);
  EXPECT_EQ(read_ai3_daily_digests(log_root, 0, now).size(), 1u);
  // A missing directory gives an empty array, not an error.
  EXPECT_EQ(read_ai3_daily_digests(tmp / "missing", 3, now), Json::array());
}

TEST_F(Ai3FeedbackTest, VolatilityProfileNeedsAProfitableDayAndEnoughSamples) {
  const Json valid = {{"profitable_day", true}, {"sample_count", 3}, {"m1_atr14", 1.0}, {"m5_atr14", 2.0},
                      {"m1_range_mean", 0.5}};
  // Each entry spoils one field of a valid profile. Two samples are too few while the valid
  // profile's three suffice, and an average range of zero is rejected.
  const std::pair<const char*, Json> broken[] = {{"profitable_day", false}, {"sample_count", 2}, {"m5_atr14", 0}};
  for (const auto& [key, value] : broken) {
    Json profile = valid;
    profile[key] = value;
    daily("2026-03-09", Json{{"volatility_profile", profile}});
    EXPECT_FALSE(read_ai3_daily_digests(log_root, 1, now)[0].contains("volatility_profile")) << key;
  }
  // The unchanged profile is accepted, which shows that the single changed field caused each
  // rejection above.
  daily("2026-03-09", Json{{"volatility_profile", valid}});
  EXPECT_TRUE(read_ai3_daily_digests(log_root, 1, now)[0].contains("volatility_profile"));
}

TEST_F(Ai3FeedbackTest, CalibrationFeedbackIsCutAndItsCompactFormKeepsTheAi2Keys) {
  std::string long_text(1500, 'x');
  write_json_atomic(log_root / "ai3/rolling_validation/a_AI3_rolling_validation.json",
                    Json{{"data_source", "MT5 Broker"},
                         {"data_symbol", "XAUUSDC"},
                         {"review_time_beijing", "2026-03-10T08:00:00"},  // no zone: Beijing time
                         {"latest_decision_review", {{"ai1_prediction_score", 7}, {"raw_prompt", "drop"}}},
                         {"calibration_observations", long_text},
                         {"missed_risks", 1}});
  // The symbol matches regardless of case, as the file stores it in capitals.
  const auto feedback = read_ai3_calibration_feedback(log_root, "MT5 Broker", "xauusdc", now);
  ASSERT_TRUE(feedback.has_value());
  // From 08:00 to 09:00 Beijing time is 60 minutes. Read as UTC, the review would fall at 16:00
  // Beijing time, in the future, and be refused.
  EXPECT_EQ((*feedback)["feedback_age_minutes"], 60.0);
  EXPECT_EQ((*feedback)["maximum_feedback_age_minutes"], 180);
  // The text of 1500 characters is cut to 1200.
  EXPECT_EQ((*feedback)["calibration_observations"].get<std::string>().size(), 1200u);
  // Only known keys of the decision review pass through, so raw_prompt is dropped.
  EXPECT_EQ((*feedback)["latest_decision_review"], (Json{{"ai1_prediction_score", 7}}));
  EXPECT_EQ((*feedback)["exit_event_boundary"], EXIT_EVENT_BOUNDARY);
  const Json compact = compact_calibration_feedback(*feedback);
  EXPECT_FALSE(compact.contains("missed_risks"));
  EXPECT_FALSE(compact.contains("calibration_observations"));
  // The file has no modification_suggestions, yet the key is present in the compact form.
  EXPECT_TRUE(compact.contains("modification_suggestions"));

  // A review in the future, or of another source, is no feedback.
  EXPECT_FALSE(read_ai3_calibration_feedback(log_root, "MT5 Broker", "XAUUSDc", now - std::chrono::hours(2)));
  // Unlike the symbol, the data source must match in case, and that alone rejects this call.
  EXPECT_FALSE(read_ai3_calibration_feedback(log_root, "mt5 broker", "XAUUSDc", now));
}

}  // namespace
}  // namespace brightloom::martingale
