/*
 * Turns AI2's loosely typed JSON answer into a bounded Decision and works out when a permission to
 * trade ends. normalize_ai_decision falls back to PAUSE_EA for a missing or unknown action, then
 * reads duration, confidence and reason in turn. An unusable duration or a non-finite confidence
 * throws ValueError, so no partial decision is returned. expiry_for takes the normalized minutes,
 * adds them to the clock's time and pairs the result with the local UTC offset, which iso_text
 * prints.
 */
#include "brightloom/martingale/decision.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom::martingale {
namespace {

std::string short_value(const Json& value) { return cut_characters(loose::text(value), 40); }

// A missing, null or empty-string duration counts as 0, but other text that is no integer, and any
// array or object, throws.
std::int64_t read_duration(const Json& raw) {
  if (!raw.is_object() || !raw.contains("duration_minutes")) return 0;
  const Json& value = raw["duration_minutes"];
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return loose::integer_or(value, 0);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw ValueError("AI2返回的duration_minutes无法转换为整数：" + short_value(value));
    // Clamped right after, so a huge float only needs to survive the conversion.
    return static_cast<std::int64_t>(std::clamp(std::trunc(number), -1e15, 1e15));
  }
  if (value.is_string()) {
    if (value.get<std::string>().empty()) return 0;
    if (auto whole = loose::integer(value, false)) return *whole;
  }
  throw ValueError("AI2返回的duration_minutes无法转换为整数：" + short_value(value));
}

double read_confidence(const Json& raw) {
  Json value = raw.is_object() && raw.contains("confidence") ? raw["confidence"] : Json(0);
  if (value.is_string()) {
    std::string text = loose::lower(loose::trim(value.get<std::string>()));
    while (!text.empty() && text.back() == '%') text.pop_back();
    // Word grades become fixed percentages; they are above 1, so the caller's fraction scaling
    // leaves them alone.
    if (text == "high") return 80;
    if (text == "medium" || text == "moderate") return 60;
    if (text == "low") return 35;
    value = text;
  }
  if (!loose::truthy(value)) return 0;
  return loose::number(value).value_or(0.0);
}

}  // namespace

Json Decision::to_json() const {
  return Json{{"action", action}, {"duration_minutes", duration_minutes}, {"reason", reason}, {"confidence", confidence}};
}

Decision normalize_ai_decision(const Json& raw) {
  Decision decision;
  const Json action = raw.is_object() && raw.contains("action") ? raw["action"] : Json(PAUSE_EA);
  decision.action = action.is_null() ? std::string(PAUSE_EA) : loose::upper(loose::text(action));
  if (decision.action != ALLOW_EA && decision.action != PAUSE_EA && decision.action != SAFE_EXIT) {
    decision.action = std::string(PAUSE_EA);
  }

  // The clamp comes first: an allowing decision with -5 minutes becomes 0 here and is then raised
  // to MIN_ALLOW_MINUTES, while a pausing one stays at 0.
  decision.duration_minutes = std::clamp<std::int64_t>(read_duration(raw), 0, MAX_DECISION_MINUTES);
  if (decision.allow_trading() && decision.duration_minutes < MIN_ALLOW_MINUTES) {
    decision.duration_minutes = MIN_ALLOW_MINUTES;
  }

  double confidence = read_confidence(raw);
  if (!std::isfinite(confidence)) throw ValueError("AI2返回的confidence不是有限数值");
  // Values from 0 to 1 are read as fractions: 0.625 becomes 62.5 and rounds half to even to 62,
  // while 1 becomes 100.
  if (confidence >= 0.0 && confidence <= 1.0) confidence *= 100.0;
  confidence = loose::round_half_even(confidence, 0);
  decision.confidence = static_cast<std::int64_t>(std::clamp(confidence, 0.0, 100.0));

  const Json reason = raw.is_object() && raw.contains("reason") ? raw["reason"] : Json(nullptr);
  decision.reason =
      cut_characters(reason.is_null() ? std::string(DECISION_NO_REASON) : loose::text(reason), DECISION_REASON_CHARS);
  return decision;
}

// The offset is the one in force at `moment`, so an expiry beyond a daylight-saving change carries
// the later offset.
LocalTimestamp local_timestamp(Clock::WallTime moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  localtime_r(&seconds, &local);
  return LocalTimestamp{moment, std::chrono::seconds(local.tm_gmtoff)};
}

std::string LocalTimestamp::iso_text() const {
  const auto shifted = utc + utc_offset;
  // Flooring, unlike truncation, keeps the time of day non-negative even before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(shifted);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::microseconds> time{
      std::chrono::floor<std::chrono::microseconds>(shifted - day)};
  const long long offset_minutes = utc_offset.count() / 60;
  // The sign is printed separately, so hours and minutes must come from the magnitude: -12600
  // seconds gives -210 minutes and prints as -03:30.
  const long long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}{}{:02d}:{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count(),
                     offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// Only an allowing decision expires; the others yield nullopt whatever their duration.
std::optional<LocalTimestamp> expiry_for(const Decision& decision, const Clock& clock) {
  if (!decision.allow_trading()) return std::nullopt;
  return local_timestamp(clock.now() + std::chrono::minutes(decision.duration_minutes));
}

}  // namespace brightloom::martingale
