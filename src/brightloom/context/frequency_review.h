#pragma once
// The measured cadence of one trading day, and the bounds on what AI3 may advise about it.
//
// AI3 is asked whether an engine trades more or less often than its chosen frequency intends. So
// that it does not guess, `build_frequency_review` counts explicit fill events only; the martingale
// mode, whose bridge journal has no authoritative deal history, gets `limited_frequency_review`
// instead of invented counts. `normalize_frequency_feedback` cuts AI3's answer down to at most a
// slight one-cycle nudge that the measured status supports (`FrequencyAdjustment`). The advice is
// for the AI roles only: no local interval, limit or rule changes because of it, and it always
// carries `hard_rules_unchanged` true.
//
// Everything here is pure apart from reading the injected clock, never throws on content, and is
// safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::string_view FREQUENCY_MEASUREMENT_RULE =
    "Only explicit scoped fill events count; submissions, cancellations and AI intentions do not.";
inline constexpr std::string_view LIMITED_FREQUENCY_MEASUREMENT_RULE =
    "Martingale bridge journal does not expose authoritative completed-deal history; no trade count is "
    "fabricated.";
inline constexpr std::string_view LIMITED_FREQUENCY_OBSERVABILITY = "limited_bridge_history";
inline constexpr std::string_view DEFAULT_FREQUENCY_OBSERVABILITY = "explicit_fill_events";
inline constexpr std::string_view NEXT_DAY_FREQUENCY_USAGE =
    "Reference only; current market evidence and current-day cadence dominate.";

// A trading day's cadence, in its full form (trader engines) or its limited martingale form.
struct FrequencyReview {
  bool limited = false;
  std::string mode;
  std::string profile;
  std::optional<std::int64_t> target_min;  // full form only
  std::optional<std::int64_t> target_max;  // full form only
  std::string trading_day_start;           // full form only; ISO-8601 +08:00
  std::string current_time;                // ISO-8601 +08:00 of the effective now
  double elapsed_hours = 0.0;              // full form only; 2 decimals
  double remaining_hours = 0.0;            // full form only; 2 decimals
  std::optional<int> actual_completed_entries;
  std::optional<double> average_minutes_between_entries;  // 1 decimal
  std::optional<double> average_holding_minutes;          // 1 decimal
  std::optional<double> current_holding_minutes;          // 1 decimal
  std::optional<double> projected_entries_by_day_end;     // 1 decimal
  std::string status;            // insufficient_evidence, unconfigured, below_target, above_target, on_track
  std::string evidence_quality;  // high, medium, low
  std::int64_t observed_cycles = 0;      // limited form only
  std::string frequency_observability;   // limited form only
  std::string measurement_rule;

  // The record sent to AI3 as `frequency_review`, keys in the order of its form.
  Json to_json() const;
};

struct FrequencyReviewOptions {
  std::optional<Clock::WallTime> now;  // the clock's now when unset
  const Clock* clock = nullptr;        // system_clock() when null
  // The engine's own fill times (epoch seconds); unreadable items are skipped.
  Json entry_times = Json::array();
  // Epoch seconds at which the current position opened; null, 0 or unreadable means none.
  Json position_opened_at;
  std::string mode = "pure_ai";
  // An ISO date of a trading day to review instead of the current one; "" or unreadable: current.
  std::string trading_day;
};

// Measures the trading day (06:00 to 06:00 Beijing) from the order-event records (time under
// `time_beijing`, `time` or `timestamp`; `event` compared in lower case; records without a readable
// time are ignored) against the daily target range of `profile` (`target_trades_per_day`, else
// `target_completed_trades_per_day`; `key` names it). `profile` may be null.
FrequencyReview build_frequency_review(const std::vector<Json>& records, const Json& profile,
                                       const FrequencyReviewOptions& options = {});

struct LimitedFrequencyReviewOptions {
  std::optional<Clock::WallTime> now;
  const Clock* clock = nullptr;
  std::string mode = "martingale";
  std::int64_t observed_cycles = 0;  // raised to 0 when negative
};

// The martingale form: no counts, status insufficient_evidence, evidence quality low.
FrequencyReview limited_frequency_review(const LimitedFrequencyReviewOptions& options = {});

// AI3's bounded advice for the next cycle, stored as `next_cycle_frequency_adjustment`.
struct FrequencyAdjustment {
  std::string direction = "neutral";  // neutral, slightly_less_active, slightly_more_active
  int strength = 0;                   // 0..15; 0 when neutral
  Json applies_to = Json::array();    // at most 4 items
  Json avoid_patterns = Json::array();  // at most 4 items
  int missed_valid_opportunities = 0;   // 0..20
  int repeated_bad_order_count = 0;     // 0..20
  int expires_after_cycles = 1;
  std::string reason;  // at most 600 characters
  bool hard_rules_unchanged = true;

  Json to_json() const;
};

// Bounds the `next_cycle_frequency_adjustment` of an AI3 answer by the review's `status`: a nudge
// toward more activity survives only below target with at least 2 missed valid opportunities, one
// toward less only above target or with at least 2 repeated bad orders; everything else is
// neutral.
FrequencyAdjustment normalize_frequency_adjustment(const Json& adjustment, const Json& review);

// The AI3 answer with `frequency_review` set to `review` and `next_cycle_frequency_adjustment`
// replaced by its normalised form; an answer that is not a record becomes an empty one first.
Json normalize_frequency_feedback(Json answer, const Json& review);

// The non-accumulating reference that end-of-day reviews keep for later days:
// status, target_range, completed_entries, projected_entries_by_day_end, evidence_quality,
// frequency_observability, next_day_usage, last_adjustment (the adjustment's direction, neutral
// when there is none).
Json daily_frequency_reference(const Json& review, const Json& adjustment = nullptr);

}  // namespace brightloom
