#pragma once
// One scoped, short-lived correction for the AI1/AI2 planners after the same kind of execution
// failure has repeated, sent under `deterministic_execution_feedback`.
//
// The feedback reads the recent order-event log of one trading scope. A failure class becomes
// active once it has been seen at least twice independently (10 s apart) since the last successful
// execution; any later success neutralises it and it expires after two further AI1 analyses. It
// only nudges how the next plans are drawn: no confidence, price, protection or risk check is
// bypassed, so every form carries `hard_safety_unchanged` true. Network and transport trouble never
// creates a correction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr double EXECUTION_FEEDBACK_WINDOW_MINUTES = 360.0;
inline constexpr double EXECUTION_FEEDBACK_MIN_WINDOW_MINUTES = 30.0;
inline constexpr int EXECUTION_FEEDBACK_CYCLES = 2;
inline constexpr std::string_view EXECUTION_FEEDBACK_USAGE_RULE =
    "One bounded tie-breaker only; current evidence dominates and no confidence, price, protection or "
    "risk check may be bypassed.";

struct ExecutionFeedbackScope {
  std::string venue;
  std::string symbol;
  std::string profile;
};

struct ExecutionFeedback {
  ExecutionFeedbackScope scope;
  std::string status = "neutral";  // "neutral" or "active"
  // The fields below are set only in the active form.
  std::string failure_class;
  int independent_count = 0;                // independent observations since the last success
  std::vector<std::string> evidence_times;  // ISO-8601 UTC with +00:00, at most 4
  std::string correction_flag;              // the correction's one true flag
  std::string instruction;                  // the correction's Chinese instruction
  int remaining_cycles = 0;
  bool hard_safety_unchanged = true;

  bool active() const { return status == "active"; }
  // Neutral: scope, status, correction null, hard_safety_unchanged. Active: scope, status,
  // failure_class, independent_count, evidence_times, correction {flag: true, instruction},
  // strength "moderate", remaining_cycles, expires_after_cycles 2, usage_rule,
  // hard_safety_unchanged.
  Json to_json() const;
};

struct ExecutionFeedbackOptions {
  std::string venue;
  std::string symbol;
  std::string profile;
  std::optional<Clock::WallTime> now;  // the moment judged; the clock's now when unset
  const Clock* clock = nullptr;        // system_clock() when null
  double window_minutes = EXECUTION_FEEDBACK_WINDOW_MINUTES;  // widened to at least 30
};

// Judges the order-event records (time under `time_beijing`, `time` or `timestamp`; text without
// an offset is Beijing time) and the AI1 analysis records (read only for their time) of one scope.
// Records in any order; unreadable ones are skipped. Pure apart from reading the clock; never
// throws on content; safe from any thread.
ExecutionFeedback build_execution_feedback(const std::vector<Json>& order_records,
                                           const std::vector<Json>& analysis_records,
                                           const ExecutionFeedbackOptions& options);

}  // namespace brightloom
