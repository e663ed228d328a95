/*
 * Counts a trading day's fills and closes, projects the pace to the day's end and rates it against
 * the profile's target, then holds AI3's advice to what that rating supports.
 * build_frequency_review measures from order records and engine fill times,
 * limited_frequency_review gives the form without counts, and to_json turns either into the record
 * the later steps read. normalize_frequency_feedback puts that record into AI3's answer and passes
 * its status to normalize_frequency_adjustment, so the measuring must come first.
 * daily_frequency_reference condenses the same record and the resulting direction for later days.
 * The functions share no mutable state.
 */
#include "brightloom/context/frequency_review.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {
namespace {

// Event text is lower-cased before it is looked up here and in kCloseEvents, so an entry with a
// capital letter would never match.
constexpr std::array<std::string_view, 7> kFillEvents{
    "entry_filled",
    "entry_filled_protection_submitted",
    "filled_during_rule_cancel_second_check",
    "filled_during_expiry_protection_confirmed",
    "filled_during_ai4_cancel_protection_confirmed",
    "filled_during_rule_cancel_protection_confirmed",
    "filled_during_expiry_cancel_protection_confirmed",
};
constexpr std::array<std::string_view, 4> kCloseEvents{"safe_close", "exit_filled", "position_closed",
                                                       "position_finished"};

constexpr double kEngineFillGapSeconds = 2.0;
constexpr double kEnoughElapsedMinutes = 30.0;
constexpr double kDayMinutes = 1440.0;
constexpr std::size_t kMaxListItems = 4;
constexpr std::size_t kMaxReasonCharacters = 600;
constexpr int kMaxStrength = 15;
constexpr int kMaxCount = 20;

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

double epoch(Clock::WallTime moment) { return epoch_seconds(moment); }

double minutes_between(Clock::WallTime from, Clock::WallTime to) {
  return std::chrono::duration<double, std::ratio<60>>(to - from).count();
}

using loose::member;

// Every run of ASCII digits of the profile's daily target text, read as whole numbers.
std::vector<std::int64_t> digit_runs(std::string_view text) {
  // The cap leaves room for one more step of times ten plus a digit, so the multiplication below
  // cannot overflow; a run that has reached the cap is pinned to it by each further digit.
  constexpr std::int64_t kCap = std::numeric_limits<std::int64_t>::max() / 10 - 9;
  std::vector<std::int64_t> out;
  std::int64_t current = 0;
  bool in_run = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      current = current >= kCap ? kCap : current * 10 + (c - '0');
      in_run = true;
    } else if (in_run) {
      out.push_back(current);
      current = 0;
      in_run = false;
    }
  }
  if (in_run) out.push_back(current);
  return out;
}

// Takes the first two numbers in either order and ignores later ones: "8-12" and "12 to 8" both
// give 8 and 12, while "10" gives 10 and 10. No digits means no target, which leads
// build_frequency_review to the unconfigured status once there is enough evidence.
std::optional<std::pair<std::int64_t, std::int64_t>> target_range(const Json& profile) {
  const Json& primary = member(profile, "target_trades_per_day");
  const Json& value = loose::truthy(primary) ? primary : member(profile, "target_completed_trades_per_day");
  std::vector<std::int64_t> numbers = digit_runs(loose::text(value));
  if (numbers.empty()) return std::nullopt;
  if (numbers.size() == 1) return std::make_pair(numbers[0], numbers[0]);
  return std::make_pair(std::min(numbers[0], numbers[1]), std::max(numbers[0], numbers[1]));
}

std::optional<double> mean_1dp(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double v : values) sum += v;
  return loose::round_half_even(sum / static_cast<double>(values.size()), 1);
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// A whole number read leniently (fractions truncated), clamped; unreadable or missing gives 0.
int clamped_count(const Json& value, int maximum) {
  std::optional<double> n = value.is_null() ? std::nullopt : loose::number(value);
  if (!n || !std::isfinite(*n)) return 0;
  // Clamping happens on the double, before the cast, because casting a value outside the int range
  // is undefined. With a maximum of 20, 7.9 gives 7, -3 gives 0 and 1e12 gives 20.
  return static_cast<int>(std::clamp(std::trunc(*n), 0.0, static_cast<double>(maximum)));
}

// The first items of a list; a single text counts as a one-item list, any other shape as none.
Json first_items(const Json& value) {
  Json out = Json::array();
  if (value.is_array()) {
    for (const Json& item : value) {
      if (out.size() >= kMaxListItems) break;
      out.push_back(item);
    }
  } else if (value.is_string() && !value.get<std::string>().empty()) {
    out.push_back(value);
  }
  return out;
}

Clock::WallTime day_start_for(const FrequencyReviewOptions& options, Clock::WallTime now) {
  if (auto date = parse_iso_date(loose::trim(options.trading_day))) {
    try {
      return trading_day_bounds(*date).start;
    } catch (const ValueError&) {
      // A day outside the representable range reads as no day given.
    }
  }
  return trading_day_start(now);
}

}  // namespace

Json FrequencyReview::to_json() const {
  Json out = Json::object();
  out["mode"] = mode;
  out["profile"] = profile;
  if (!limited) {
    out["target_min"] = optional_json(target_min);
    out["target_max"] = optional_json(target_max);
    out["trading_day_start"] = trading_day_start;
  }
  out["current_time"] = current_time;
  if (!limited) {
    out["elapsed_hours"] = elapsed_hours;
    out["remaining_hours"] = remaining_hours;
  }
  out["actual_completed_entries"] = optional_json(actual_completed_entries);
  out["average_minutes_between_entries"] = optional_json(average_minutes_between_entries);
  out["average_holding_minutes"] = optional_json(average_holding_minutes);
  out["current_holding_minutes"] = optional_json(current_holding_minutes);
  out["projected_entries_by_day_end"] = optional_json(projected_entries_by_day_end);
  out["status"] = status;
  out["evidence_quality"] = evidence_quality;
  if (limited) {
    out["observed_cycles"] = observed_cycles;
    out["frequency_observability"] = frequency_observability;
  }
  out["measurement_rule"] = measurement_rule;
  return out;
}

FrequencyReview build_frequency_review(const std::vector<Json>& records, const Json& profile,
                                       const FrequencyReviewOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  Clock::WallTime now = options.now.value_or(clock.now());
  Clock::WallTime start = day_start_for(options, now);
  Clock::WallTime end = start + std::chrono::hours(24);
  // For a past day this is the day's end, so nothing remains and the projection equals the count.
  // For the current day it is now, and records later than it are ignored.
  Clock::WallTime effective = std::min(now, end);

  // Fills count once per moment and event; closes keep record order.
  std::vector<Clock::WallTime> fills;
  std::vector<Clock::WallTime> closes;
  std::set<std::pair<Clock::WallTime, std::string>> seen_fills;
  for (const Json& record : records) {
    auto time = record_time_beijing(record);
    if (!time || *time < start || *time > effective) continue;
    std::string event = loose::lower(loose::text(member(record, "event")));
    if (is_one_of(event, kFillEvents)) {
      // The set covers moment and event together, so two different fill events at one moment both
      // count; the interval loop skips the zero gap between them.
      if (seen_fills.emplace(*time, event).second) fills.push_back(*time);
    } else if (is_one_of(event, kCloseEvents)) {
      closes.push_back(*time);
    }
  }

  // The engine's own fill times add what the log missed, never a second copy of a logged fill.
  double start_epoch = epoch(start);
  double effective_epoch = epoch(effective);
  if (options.entry_times.is_array()) {
    for (const Json& item : options.entry_times) {
      auto seconds = loose::number(item);
      if (!seconds || !std::isfinite(*seconds) || *seconds < start_epoch || *seconds > effective_epoch) continue;
      // `fills` grows during this loop, so an engine time is also checked against engine times
      // added before it. With a logged fill at second 1000, 1001.5 is dropped, 1003 is added and
      // 1004.5 is then dropped for being within 2 seconds of 1003.
      bool near_known = std::any_of(fills.begin(), fills.end(), [&](Clock::WallTime known) {
        return std::fabs(epoch(known) - *seconds) <= kEngineFillGapSeconds;
      });
      if (!near_known) fills.push_back(from_epoch_seconds(*seconds));
    }
  }
  std::sort(fills.begin(), fills.end());

  std::vector<double> intervals;
  for (std::size_t i = 1; i < fills.size(); ++i)
    if (fills[i] != fills[i - 1]) intervals.push_back(std::trunc(minutes_between(fills[i - 1], fills[i])));

  // A chosen day that has not begun puts `effective` before `start`; the clamp turns that negative
  // span into 0, which leads to no projection.
  double elapsed = std::clamp(minutes_between(start, effective), 0.0, kDayMinutes);
  double remaining = std::max(0.0, minutes_between(effective, end));

  FrequencyReview review;
  review.mode = options.mode;
  review.profile = loose::text(member(profile, "key"));
  auto range = target_range(profile);
  if (range) {
    review.target_min = range->first;
    review.target_max = range->second;
  }
  review.trading_day_start = beijing_iso_text(start);
  review.current_time = beijing_iso_text(effective);
  review.elapsed_hours = loose::round_half_even(elapsed / 60.0, 2);
  review.remaining_hours = loose::round_half_even(remaining / 60.0, 2);
  int count = static_cast<int>(fills.size());
  review.actual_completed_entries = count;
  review.average_minutes_between_entries = mean_1dp(intervals);

  // Pairs the first fill with the first close, the second with the second, and so on. Fills at
  // 09:00 and 10:00 with closes at 09:30 and 10:45 give 30 and 45 minutes, a mean of 37.5. A pair
  // whose close is not later than its fill is left out without shifting the pairs after it.
  std::vector<double> holdings;
  for (std::size_t k = 0; k < fills.size() && k < closes.size(); ++k)
    if (closes[k] > fills[k]) holdings.push_back(minutes_between(fills[k], closes[k]));
  review.average_holding_minutes = mean_1dp(holdings);

  const Json& opened = options.position_opened_at;
  if (auto opened_at = opened.is_null() ? std::nullopt : loose::number(opened);
      opened_at && std::isfinite(*opened_at) && *opened_at != 0.0) {
    double held = std::max(0.0, (effective_epoch - *opened_at) / 60.0);
    review.current_holding_minutes = loose::round_half_even(held, 1);
  }

  // Two fills are enough even in the first half hour. The separate test for a positive elapsed
  // time guards the division when both fall exactly on the day's start.
  bool enough = elapsed >= kEnoughElapsedMinutes || count >= 2;
  // Extends the pace so far over the rest of the day: 6 fills in 360 minutes with 1080 left give 6
  // + 6 / 360 * 1080 = 24.
  if (enough && elapsed > 0.0)
    review.projected_entries_by_day_end = loose::round_half_even(count + count / elapsed * remaining, 1);

  // The band is a quarter wider than the target on each side. A target of 8 to 12 puts the limits
  // at 6 and 15, so 5.9 is below_target, 15.1 is above_target and both limits themselves are
  // on_track.
  if (!range) {
    review.status = enough ? "unconfigured" : "insufficient_evidence";
  } else if (!enough || !review.projected_entries_by_day_end) {
    review.status = "insufficient_evidence";
  } else if (*review.projected_entries_by_day_end < 0.75 * static_cast<double>(range->first)) {
    review.status = "below_target";
  } else if (*review.projected_entries_by_day_end > 1.25 * static_cast<double>(range->second)) {
    review.status = "above_target";
  } else {
    review.status = "on_track";
  }

  // Fills at the same moment add to the count but not to the intervals, so four fills at only two
  // moments have one interval and rate medium.
  if (count >= 4 && intervals.size() >= 2) {
    review.evidence_quality = "high";
  } else if (count >= 2) {
    review.evidence_quality = "medium";
  } else {
    review.evidence_quality = "low";
  }
  review.measurement_rule = FREQUENCY_MEASUREMENT_RULE;
  return review;
}

FrequencyReview limited_frequency_review(const LimitedFrequencyReviewOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  FrequencyReview review;
  review.limited = true;
  review.mode = options.mode;
  review.profile = "martingale";
  review.current_time = beijing_iso_text(options.now.value_or(clock.now()));
  review.status = "insufficient_evidence";
  review.evidence_quality = "low";
  review.observed_cycles = std::max<std::int64_t>(0, options.observed_cycles);
  review.frequency_observability = LIMITED_FREQUENCY_OBSERVABILITY;
  review.measurement_rule = LIMITED_FREQUENCY_MEASUREMENT_RULE;
  return review;
}

Json FrequencyAdjustment::to_json() const {
  Json out = Json::object();
  out["direction"] = direction;
  out["strength"] = strength;
  out["applies_to"] = applies_to;
  out["avoid_patterns"] = avoid_patterns;
  out["missed_valid_opportunities"] = missed_valid_opportunities;
  out["repeated_bad_order_count"] = repeated_bad_order_count;
  out["expires_after_cycles"] = expires_after_cycles;
  out["reason"] = reason;
  out["hard_rules_unchanged"] = hard_rules_unchanged;
  return out;
}

// Settles the direction in stages: AI3's wording is mapped to three values, the review's status
// then confirms or cancels it, and the strength is read only for a direction that survived.
// expires_after_cycles and hard_rules_unchanged are not read from the answer, so they keep 1 and
// true whatever AI3 wrote.
FrequencyAdjustment normalize_frequency_adjustment(const Json& adjustment, const Json& review) {
  const Json& source = adjustment.is_object() ? adjustment : Json::object();
  FrequencyAdjustment out;

  const Json& asked = member(source, "direction");
  std::string direction = asked.is_null() ? "neutral" : loose::lower(loose::trim(loose::text(asked)));
  if (direction == "more_active") {
    direction = "slightly_more_active";
  } else if (direction == "less_active" || direction == "more_conservative") {
    direction = "slightly_less_active";
  } else if (direction != "slightly_more_active" && direction != "slightly_less_active") {
    direction = "neutral";
  }

  out.missed_valid_opportunities = clamped_count(member(source, "missed_valid_opportunities"), kMaxCount);
  out.repeated_bad_order_count = clamped_count(member(source, "repeated_bad_order_count"), kMaxCount);

  std::string status = loose::text(member(review, "status"));
  // These statuses give no ground for a change, even with repeated bad orders. For the rest, more
  // activity needs below_target and 2 missed opportunities, so 1 missed gives neutral; less
  // activity passes under below_target too when 2 bad orders were repeated.
  if (status == "on_track" || status == "unconfigured" || status == "insufficient_evidence") {
    direction = "neutral";
  } else if (direction == "slightly_more_active") {
    if (!(status == "below_target" && out.missed_valid_opportunities >= 2)) direction = "neutral";
  } else if (direction == "slightly_less_active") {
    if (!(status == "above_target" || out.repeated_bad_order_count >= 2)) direction = "neutral";
  }
  out.direction = direction;

  out.strength = direction == "neutral" ? 0 : clamped_count(member(source, "strength"), kMaxStrength);
  out.applies_to = first_items(member(source, "applies_to"));
  out.avoid_patterns = first_items(member(source, "avoid_patterns"));
  out.reason = cut_characters(loose::text(member(source, "reason")), kMaxReasonCharacters);
  return out;
}

// The status that bounds the advice comes from the `review` argument, and the answer's own
// frequency_review is overwritten, so AI3 cannot loosen the bounds by reporting another status.
Json normalize_frequency_feedback(Json answer, const Json& review) {
  if (!answer.is_object()) answer = Json::object();
  answer["frequency_review"] = review;
  answer["next_cycle_frequency_adjustment"] =
      normalize_frequency_adjustment(member(answer, "next_cycle_frequency_adjustment"), review).to_json();
  return answer;
}

Json daily_frequency_reference(const Json& review, const Json& adjustment) {
  Json out = Json::object();
  out["status"] = member(review, "status");
  out["target_range"] = Json::array({member(review, "target_min"), member(review, "target_max")});
  out["completed_entries"] = member(review, "actual_completed_entries");
  out["projected_entries_by_day_end"] = member(review, "projected_entries_by_day_end");
  out["evidence_quality"] = member(review, "evidence_quality");
  // A review in the full form has no such key and gets the default; the limited form brings its
  // own text.
  const Json& observability = member(review, "frequency_observability");
  out["frequency_observability"] =
      loose::truthy(observability) ? observability : Json(std::string(DEFAULT_FREQUENCY_OBSERVABILITY));
  out["next_day_usage"] = NEXT_DAY_FREQUENCY_USAGE;
  const Json& direction = member(adjustment, "direction");
  out["last_adjustment"] = loose::truthy(direction) ? direction : Json("neutral");
  return out;
}

}  // namespace brightloom
