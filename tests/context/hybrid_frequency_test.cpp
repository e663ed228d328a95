/*
 * Fixes the timing and quality table of the hybrid frequency modes and the way a delay is chosen
 * from it. A loose Json setting is normalised to one of four names, the name selects a shared
 * policy entry, and next_hybrid_analysis_delay picks one of that entry's three intervals by market
 * state and open position.
 */
#include "brightloom/context/hybrid_frequency.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom {
namespace {

// Spaces and case are ignored, but the Chinese names and `normal` get no mapping of their own
// here: 高频 gives `medium`, not `high`.
TEST(HybridFrequencyTest, NormalisesOnlyTheEnglishNames) {
  struct Case {
    Json input;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"low", "low"},          {"medium ", "medium"}, {"MEDIUM", "medium"}, {" High", "high"},
      {"continuous", "continuous"}, {"高频", "medium"}, {"低频", "medium"},  {"持续运行", "medium"},
      {"normal", "medium"},    {"every_analysis", "medium"}, {"", "medium"}, {nullptr, "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hybrid_frequency(c.input), c.expected) << c.input.dump();
}

TEST(HybridFrequencyTest, PolicyTableIsSharedAndComplete) {
  struct Row {
    const char* name;
    int analysis, transition, review;
    bool recheck;
    double floor;
  };
  const std::vector<Row> rows{
      {"low", 900, 600, 300, false, 0.78},
      {"medium", 300, 180, 120, true, 0.62},
      {"high", 120, 90, 60, true, 0.48},
      {"continuous", 60, 60, 60, true, 0.35},
  };
  for (const auto& r : rows) {
    const HybridFrequencyPolicy& p = hybrid_frequency_policy(r.name);
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ(p.analysis_interval_seconds, r.analysis);
    EXPECT_EQ(p.transition_interval_seconds, r.transition);
    EXPECT_EQ(p.position_review_seconds, r.review);
    EXPECT_EQ(p.allow_event_recheck, r.recheck);
    EXPECT_DOUBLE_EQ(p.quality_floor, r.floor);
  }
  // Comparing addresses shows that the lookup returns a reference to one shared entry per mode,
  // also when the name is spelled differently, and not a fresh copy.
  EXPECT_EQ(&hybrid_frequency_policy("HIGH"), &hybrid_frequency_policy("high"));
  EXPECT_EQ(&hybrid_frequency_policy("高频"), &hybrid_frequency_policy("medium"));

  Json record = hybrid_frequency_policy("low").to_json();
  EXPECT_EQ(record, (Json{{"name", "low"},
                          {"analysis_interval_seconds", 900},
                          {"transition_interval_seconds", 600},
                          {"position_review_seconds", 300},
                          {"allow_event_recheck", false},
                          {"quality_floor", 0.78}}));
}

// An open position wins even under EXTREME_RISK: `low` gives 300, not 600. Without one,
// EXTREME_RISK or a transition in either case uses the transition interval, and other states use
// the analysis interval. A null mode counts as `medium`, hence 180.
TEST(HybridFrequencyTest, DelayPrefersPositionReviewThenTransition) {
  EXPECT_EQ(next_hybrid_analysis_delay("high", "EXTREME_RISK", true), 60);
  EXPECT_EQ(next_hybrid_analysis_delay("low", "EXTREME_RISK", true), 300);
  EXPECT_EQ(next_hybrid_analysis_delay("low", "EXTREME_RISK"), 600);
  EXPECT_EQ(next_hybrid_analysis_delay("low", "transition"), 600);
  EXPECT_EQ(next_hybrid_analysis_delay("low", "TREND_UP"), 900);
  EXPECT_EQ(next_hybrid_analysis_delay("low"), 900);
  EXPECT_EQ(next_hybrid_analysis_delay("高频", "RANGE"), 300);
  EXPECT_EQ(next_hybrid_analysis_delay(nullptr, "Transition"), 180);
}

}  // namespace
}  // namespace brightloom
