#pragma once
// The cadence tables behind the trade-frequency setting of the trader engines and the
// martingale-frequency setting of the martingale controller.
//
// A policy is a scheduling and quality preference shown to the AI roles and used to pace reviews;
// it is never a trade quota and never relaxes a hard rule, so every record carries
// `hard_safety_unchanged` true. Everything here is pure, never throws on content, and is safe to
// call from any thread; each call builds a fresh record.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::array<std::string_view, 4> TRADE_FREQUENCY_MODES{"low", "medium", "high",
                                                                         "every_analysis"};
inline constexpr std::array<std::string_view, 4> MARTINGALE_FREQUENCY_MODES{"low", "medium", "high",
                                                                              "continuous"};

// Any setting value -> one of the four modes. The English words (any case), the Chinese labels
// and "normal" (medium) are accepted after trimming; anything else, null and "" included, is medium.
// "continuous" is not a trade mode and "every_analysis" is not a martingale mode: both give medium.
std::string normalize_trade_frequency(const Json& value);
std::string normalize_martingale_frequency(const Json& value);

// When the controller may promote a soft AI pause into a ladder. Thresholds are percentage points
// (0..100) against AI1's scenario probabilities for the next 30 minutes.
struct MartingaleActivation {
  int minimum_range_30m = 0;
  int maximum_large_trend_30m = 0;
  int maximum_one_way_over_8_30m = 0;
  int minimum_two_sided_reversion = 0;
  bool allow_soft_pause_promotion = false;
  std::optional<int> maximum_initial_levels_per_side;  // no cap in any mode
  double target_activation_rate = 0.0;

  Json to_json() const;
};

struct MartingaleFrequencyPolicy {
  std::string mode;
  std::string label;
  int normal_review_minutes = 0;
  int pending_review_minutes = 0;
  int pending_review_min_minutes = 0;
  int pending_review_max_minutes = 0;
  int rejected_plan_retry_minutes = 0;
  int pause_review_min_minutes = 0;
  int pause_review_max_minutes = 0;
  std::string quality_bias;
  MartingaleActivation activation;
  bool continuous_mode = false;
  std::string instruction;
  bool hard_safety_unchanged = true;

  // The record sent to the AI roles as `frequency_policy`, fields in declaration order.
  Json to_json() const;
};

// The martingale policy of normalize_martingale_frequency(value).
MartingaleFrequencyPolicy martingale_frequency_policy(const Json& value);

struct TradeFrequencyPolicy {
  std::string mode;
  std::string label;
  int quality_floor = 0;                // shown to the AI roles, never enforced as a quota
  int maximum_entries_per_hour = 0;     // cap on filled entries in any sliding hour
  std::string target_trades_per_day;    // reporting only, e.g. "10-20"; "" when none
  bool must_plan_each_valid_analysis = false;
  double wait_review_multiplier = 1.0;  // scales the profile's longest no-trade review interval
  std::string instruction;
  bool hard_safety_unchanged = true;

  // Fields in declaration order.
  Json to_json() const;
};

// The trade policy of normalize_trade_frequency(value) for a timeframe profile key (`scalp`,
// `short`, `swing`, `position`; "" means `short`). An unknown key keeps the mode's other fields
// but gives quality floor 0 and an empty daily target.
TradeFrequencyPolicy trade_frequency_policy(const Json& value, std::string_view profile_key = "");

// A copy of a timeframe profile for live AI1/AI2 decisions: without `target_trades_per_day` and
// `target_completed_trades_per_day`, and with its `trade_frequency` member (an empty record when
// missing or not a record) also copied without `target_trades_per_day`. Null or any other
// non-record profile reads as an empty one. The input is not changed.
Json decision_profile(const Json& profile);

}  // namespace brightloom
