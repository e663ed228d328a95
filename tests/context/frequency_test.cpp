/*
 * Pins the tables and normalisers that turn a frequency setting into trading limits. One family
 * serves trades and the other martingale; both take loose Json input but accept different words.
 * The table-driven tests walk a list of rows, ask for a policy by mode (for trades also by
 * profile) and compare its fields. Two tests turn a policy into a record with to_json and check
 * key order and number style, and the last one covers decision_profile, which returns a reduced
 * copy of a profile. The tests share no state, so their order does not matter.
 */
#include "brightloom/context/frequency.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom {
namespace {

// Collects the keys in iteration order. Comparing the result as a vector makes a moved key fail as
// well as a lost or an extra one.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

// `every_analysis` is a trade word and `continuous` a martingale word; each normaliser answers
// `medium` for the other's word, as it does for unknown text, empty text, null and a number. Outer
// spaces and letter case do not count: " HIGH " gives `high`.
TEST(FrequencyTest, NormalisersAcceptTheirOwnVocabulary) {
  struct Case {
    Json input;
    const char* trade;
    const char* martingale;
  };
  const std::vector<Case> cases{
      {"low", "low", "low"},
      {"低频", "low", "low"},
      {" HIGH ", "high", "high"},
      {"高频", "high", "high"},
      {"Medium", "medium", "medium"},
      {"中频", "medium", "medium"},
      {"normal", "medium", "medium"},
      {"NORMAL", "medium", "medium"},
      {"every_analysis", "every_analysis", "medium"},
      {"每次分析完必下单", "every_analysis", "medium"},
      {"continuous", "medium", "continuous"},
      {"持续运行", "medium", "continuous"},
      {" 持续 ", "medium", "continuous"},
      {"turbo", "medium", "medium"},
      {"", "medium", "medium"},
      {nullptr, "medium", "medium"},
      {3, "medium", "medium"},
  };
  for (const auto& c : cases) {
    // The dump names the failing input, and prints null and 3 as readily as text.
    EXPECT_EQ(normalize_trade_frequency(c.input), c.trade) << c.input.dump();
    EXPECT_EQ(normalize_martingale_frequency(c.input), c.martingale) << c.input.dump();
  }
}

TEST(FrequencyTest, MartingalePolicyTable) {
  struct Row {
    const char* mode;
    const char* label;
    int normal, pending, pending_min, pending_max, retry, pause_min, pause_max;
    const char* bias;
    int range, trend, one_way, reversion;
    bool promotion;
    double rate;
    bool continuous;
  };
  // Values are filled by position, so a row must follow the member order of Row. From low to
  // continuous the normal review time shrinks (20, 10, 4, 2 minutes) while the activation limits
  // loosen: the minimum range falls from 66 to 48 and the maximum large trend rises from 18 to 30.
  const std::vector<Row> rows{
      {"low", "低频", 20, 20, 1, 20, 5, 5, 20, "higher", 66, 18, 28, 58, false, 0.3, false},
      {"medium", "中频", 10, 10, 1, 10, 2, 3, 10, "normal", 58, 22, 34, 52, true, 0.5, false},
      {"high", "高频", 4, 4, 1, 6, 1, 2, 6, "slightly_relaxed", 53, 27, 40, 47, true, 0.7, false},
      {"continuous", "持续运行", 2, 2, 1, 4, 1, 1, 3, "cadence_first", 48, 30, 45, 42, true, 0.85, true},
  };
  for (const auto& r : rows) {
    MartingaleFrequencyPolicy p = martingale_frequency_policy(r.mode);
    EXPECT_EQ(p.mode, r.mode);
    EXPECT_EQ(p.label, r.label);
    EXPECT_EQ(p.normal_review_minutes, r.normal);
    EXPECT_EQ(p.pending_review_minutes, r.pending);
    EXPECT_EQ(p.pending_review_min_minutes, r.pending_min);
    EXPECT_EQ(p.pending_review_max_minutes, r.pending_max);
    EXPECT_EQ(p.rejected_plan_retry_minutes, r.retry);
    EXPECT_EQ(p.pause_review_min_minutes, r.pause_min);
    EXPECT_EQ(p.pause_review_max_minutes, r.pause_max);
    EXPECT_EQ(p.quality_bias, r.bias);
    EXPECT_EQ(p.activation.minimum_range_30m, r.range);
    EXPECT_EQ(p.activation.maximum_large_trend_30m, r.trend);
    EXPECT_EQ(p.activation.maximum_one_way_over_8_30m, r.one_way);
    EXPECT_EQ(p.activation.minimum_two_sided_reversion, r.reversion);
    EXPECT_EQ(p.activation.allow_soft_pause_promotion, r.promotion);
    // Unset in all four modes; the record test below expects to_json to write it as null and not
    // to leave the key out.
    EXPECT_FALSE(p.activation.maximum_initial_levels_per_side.has_value());
    EXPECT_DOUBLE_EQ(p.activation.target_activation_rate, r.rate);
    EXPECT_EQ(p.continuous_mode, r.continuous);
    EXPECT_TRUE(p.hard_safety_unchanged);
    // With a start position of 0, rfind can match at the very beginning or not at all, so a result
    // of 0 means the label is a prefix.
    EXPECT_EQ(p.instruction.rfind(r.label, 0), 0u) << "instruction starts with its label";
  }
  // A trade-only mode is no error here: the lookup normalises its argument and lands on `medium`.
  EXPECT_EQ(martingale_frequency_policy("every_analysis").mode, "medium");
}

TEST(FrequencyTest, MartingalePolicyRecordKeepsItsKeyOrder) {
  Json record = martingale_frequency_policy("high").to_json();
  EXPECT_EQ(keys(record), (std::vector<std::string>{
                              "mode", "label", "normal_review_minutes", "pending_review_minutes",
                              "pending_review_min_minutes", "pending_review_max_minutes",
                              "rejected_plan_retry_minutes", "pause_review_min_minutes", "pause_review_max_minutes",
                              "quality_bias", "activation", "continuous_mode", "instruction",
                              "hard_safety_unchanged"}));
  EXPECT_EQ(keys(record["activation"]),
            (std::vector<std::string>{"minimum_range_30m", "maximum_large_trend_30m", "maximum_one_way_over_8_30m",
                                      "minimum_two_sided_reversion", "allow_soft_pause_promotion",
                                      "maximum_initial_levels_per_side", "target_activation_rate"}));
  // The key list above has to be checked too: operator[] on a non-const Json adds a missing key as
  // null, so this line alone would pass without the field.
  EXPECT_TRUE(record["activation"]["maximum_initial_levels_per_side"].is_null());
  EXPECT_EQ(loose::dump_compact(record["activation"]["target_activation_rate"]), "0.7");
  EXPECT_EQ(record["hard_safety_unchanged"], true);
}

TEST(FrequencyTest, TradePolicyByModeAndProfile) {
  struct Row {
    const char* mode;
    const char* profile;
    int floor;
    const char* target;
  };
  // The floor is above zero just for `low`, and an empty profile there gives the same 64 and "4-8"
  // as `short`. `every_analysis` has neither a floor nor a daily target, with or without a
  // profile.
  const std::vector<Row> rows{
      {"low", "scalp", 62, "8-16"},      {"low", "short", 64, "4-8"},       {"low", "swing", 73, "1-2"},
      {"low", "position", 80, "0-1"},    {"low", "", 64, "4-8"},            {"medium", "scalp", 0, "20-40"},
      {"medium", "short", 0, "10-20"},   {"medium", "swing", 0, "1-5"},     {"medium", "position", 0, "1"},
      {"high", "scalp", 0, "30-50"},     {"high", "short", 0, "15-25"},     {"high", "swing", 0, "2-7"},
      {"high", "position", 0, "1-3"},    {"every_analysis", "scalp", 0, ""}, {"every_analysis", "", 0, ""},
  };
  for (const auto& r : rows) {
    TradeFrequencyPolicy p = trade_frequency_policy(r.mode, r.profile);
    EXPECT_EQ(p.mode, r.mode);
    EXPECT_EQ(p.quality_floor, r.floor) << r.mode << "/" << r.profile;
    EXPECT_EQ(p.target_trades_per_day, r.target) << r.mode << "/" << r.profile;
    EXPECT_TRUE(p.hard_safety_unchanged);
  }

  struct ModeRow {
    const char* input;
    const char* label;
    int per_hour;
    bool must_plan;
    double multiplier;
  };
  // Raw settings go straight into the policy lookup, which normalises them itself. `continuous` is
  // not a trade word and so yields the `medium` values: label 中频, 5 entries per hour, multiplier
  // 1.0.
  const std::vector<ModeRow> modes{
      {"低频", "低频", 3, false, 1.0},
      {"normal", "中频", 5, false, 1.0},
      {"HIGH", "高频", 10, false, 0.5},
      {"每次分析完必下单", "每次分析完必下单", 12, true, 0.25},
      {"continuous", "中频", 5, false, 1.0},
  };
  for (const auto& m : modes) {
    TradeFrequencyPolicy p = trade_frequency_policy(m.input, "short");
    EXPECT_EQ(p.label, m.label) << m.input;
    EXPECT_EQ(p.maximum_entries_per_hour, m.per_hour) << m.input;
    EXPECT_EQ(p.must_plan_each_valid_analysis, m.must_plan) << m.input;
    EXPECT_DOUBLE_EQ(p.wait_review_multiplier, m.multiplier) << m.input;
    EXPECT_FALSE(p.instruction.empty());
  }
}

TEST(FrequencyTest, UnknownProfileKeepsTheModeButDropsFloorAndTarget) {
  TradeFrequencyPolicy p = trade_frequency_policy("low", "weekly");
  EXPECT_EQ(p.mode, "low");
  EXPECT_EQ(p.label, "低频");
  EXPECT_EQ(p.maximum_entries_per_hour, 3);
  // An unknown profile is not treated like an empty one: "" with `low` falls back to 64 and "4-8",
  // while "weekly" gives 0 and an empty target.
  EXPECT_EQ(p.quality_floor, 0);
  EXPECT_EQ(p.target_trades_per_day, "");
  EXPECT_EQ(p.instruction, trade_frequency_policy("low", "scalp").instruction);
}

TEST(FrequencyTest, TradePolicyRecordKeepsItsKeyOrderAndFloatStyle) {
  Json record = trade_frequency_policy("medium", "short").to_json();
  EXPECT_EQ(keys(record), (std::vector<std::string>{"mode", "label", "quality_floor", "maximum_entries_per_hour",
                                                    "target_trades_per_day", "must_plan_each_valid_analysis",
                                                    "wait_review_multiplier", "instruction",
                                                    "hard_safety_unchanged"}));
  // Compares the text, since 1 and 1.0 are equal as numbers; the fraction must survive
  // serialisation.
  EXPECT_EQ(loose::dump_compact(record["wait_review_multiplier"]), "1.0");
  EXPECT_EQ(record["hard_safety_unchanged"], true);
}

TEST(FrequencyTest, DecisionProfileStripsDailyTargetsFromACopy) {
  Json profile = {{"key", "short"},
                  {"target_trades_per_day", "10-20"},
                  {"trade_frequency", {{"mode", "medium"}, {"target_trades_per_day", "10-20"}, {"quality_floor", 0}}},
                  {"target_completed_trades_per_day", "10-20"},
                  {"bars", 120}};
  // Taken before the call, so the comparison below can show that the argument itself was not
  // changed.
  const Json original = profile;
  Json copy = decision_profile(profile);
  EXPECT_EQ(profile, original);
  // Both spellings of the daily target go at the top level, and the nested one goes from
  // `trade_frequency`; the mode, the floor and unrelated keys such as `bars` stay.
  EXPECT_EQ(copy, (Json{{"key", "short"},
                        {"trade_frequency", {{"mode", "medium"}, {"quality_floor", 0}}},
                        {"bars", 120}}));

  // The result has a `trade_frequency` object even when the profile lacks it, holds null there or
  // is null itself, so a reader can index into it without a check.
  EXPECT_EQ(decision_profile(Json{{"key", "swing"}}), (Json{{"key", "swing"}, {"trade_frequency", Json::object()}}));
  EXPECT_EQ(decision_profile(nullptr), (Json{{"trade_frequency", Json::object()}}));
  EXPECT_EQ(decision_profile(Json{{"trade_frequency", nullptr}}), (Json{{"trade_frequency", Json::object()}}));
}

}  // namespace
}  // namespace brightloom
