/*
 * Filters raw market bars down to closed, fresh ones and grades volatility from them.
 * closed_market checks the timestamps and rebuilds the timeframes; volatility_evidence runs it
 * first, turns the remaining bars into true ranges, averages these over a sliding window and
 * compares the newest average with the earlier ones. Both take an optional time, so passing the
 * same one gives the same answer for the same market. No state is kept between calls.
 */
#include "brightloom/qorv_exchange/policy.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_api.h"

namespace brightloom::qorv_exchange {
namespace {

constexpr int kRangeWindow = 14;
// One current average plus at least 60 earlier ones. The first bar of a run gives no range and 14
// ranges give the first average, so 61 averages take 75 adjoining bars.
constexpr std::size_t kMinimumAverages = 61;

double now_or_clock(std::optional<double> now) { return now ? *now : epoch_seconds(system_clock().now()); }

// A bar field as a number; a missing key or a value that is no number is a conversion error.
double bar_number(const Json& row, const char* key) {
  const Json* value = loose::find_member(row, key);
  if (!value) throw ValueError(std::string("exchange bar has no ") + key);
  std::optional<double> number = loose::number(*value);
  if (!number) throw ValueError(std::string("exchange bar ") + key + " is not a number: " + loose::text(*value));
  return *number;
}

// Only a boolean false marks a bar as forming; a missing or non-boolean `confirmed` leaves the
// decision to the bar's closing time.
bool unconfirmed(const Json& row) {
  const Json* confirmed = loose::find_member(row, "confirmed");
  return confirmed && confirmed->is_boolean() && !confirmed->get<bool>();
}

}  // namespace

std::string analysis_profile(std::string_view profile) { return profile == "position" ? "position" : "swing"; }

std::int64_t pending_minutes(const Json& value) {
  std::optional<double> number = loose::number(value);
  if (!number || !std::isfinite(*number)) return 60;
  const double whole = std::trunc(*number);
  // Clamped as a double, before the cast, because converting a value beyond the int64 range is
  // undefined. 0.5 is cut to 0 and raised to 1; 90 becomes 60.
  return static_cast<std::int64_t>(std::clamp(whole, 1.0, 60.0));
}

Json closed_market(const Json& market, std::optional<double> now_given) {
  const double now = now_or_clock(now_given);
  Json result = market.is_object() ? market : Json::object();
  Json frames = Json::object();
  Json unavailable = Json::array();
  const Json& source = loose::member(market, "timeframes");
  if (source.is_object()) {
    for (const auto& [key, rows] : source.items()) {
      const auto known = FRAME_SECONDS.find(key);
      if (known == FRAME_SECONDS.end()) continue;
      const double length = static_cast<double>(known->second);
      Json closed = Json::array();
      // Starting at 0 means a missing, zero or negative time fails the ordering check below, even
      // on the first bar.
      double previous = 0.0;
      if (rows.is_array()) {
        for (const Json& row : rows) {
          const Json& raw = loose::member(row, "time");
          const bool missing = raw.is_null() || (raw.is_string() && loose::trim(raw.get_ref<const std::string&>()).empty());
          std::optional<double> time = missing ? std::optional<double>(0.0) : loose::number(raw);
          if (!time) throw ExchangeAPIError("Invalid exchange candle timestamp");
          if (!std::isfinite(*time) || *time <= previous) {
            throw ExchangeAPIError("Duplicate or unordered exchange candle timestamps");
          }
          previous = *time;
          if (!unconfirmed(row) && *time + length <= now) closed.push_back(row);
        }
      }
      // Age counts from the close of the last kept bar. An m1 bar opened at 1000 closes at 1060
      // and is usable until 1180, since the 120 s floor exceeds its length; an h1 bar has 3600 s.
      const bool stale = closed.empty() || now - (loose::number_or(closed.back()["time"], 0.0) + length) >
                                               std::max(120.0, length);
      if (stale) {
        frames[key] = Json::array();
        unavailable.push_back(key);
      } else {
        frames[key] = std::move(closed);
      }
    }
  }
  result["timeframes"] = std::move(frames);
  result["unavailable_closed_timeframes"] = std::move(unavailable);
  return result;
}

Json volatility_evidence(const Json& market, std::string_view frame, std::optional<double> now) {
  Json evidence = {{"state", "UNKNOWN"}, {"high_volatility", false}, {"frame", frame}};
  if (frame != "h1" && frame != "m15") return evidence;
  const double length = static_cast<double>(FRAME_SECONDS.find(frame)->second);
  const Json closed = closed_market(market, now);
  const Json& rows = loose::member(loose::member(closed, "timeframes"), frame);

  std::vector<double> ranges;
  std::vector<double> averages;
  auto push_range = [&](double range) {
    ranges.push_back(range);
    if (ranges.size() >= static_cast<std::size_t>(kRangeWindow)) {
      double sum = 0.0;
      for (std::size_t i = ranges.size() - kRangeWindow; i < ranges.size(); ++i) sum += ranges[i];
      averages.push_back(sum / kRangeWindow);
    }
  };
  std::optional<double> previous_time;
  double previous_close = 0.0;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      const double time = bar_number(row, "time");
      const double high = bar_number(row, "high");
      const double low = bar_number(row, "low");
      const double close = bar_number(row, "close");
      // One bad bar anywhere makes the whole frame UNKNOWN, even when a later gap would have
      // dropped it.
      if (!std::isfinite(time) || !std::isfinite(high) || !std::isfinite(low) || !std::isfinite(close) ||
          !(0 < low && low <= close && close <= high)) {
        return evidence;
      }
      if (previous_time && time - *previous_time == length) {
        // Measured against the previous close, so a jump between bars counts: after a close of
        // 100, a bar from 103 to 105 has range 5, not 2.
        push_range(std::max({high - low, std::abs(high - previous_close), std::abs(low - previous_close)}));
      } else {
        // A gap restarts the series: only the bars after it count.
        ranges.clear();
        averages.clear();
      }
      previous_time = time;
      previous_close = close;
    }
  }
  if (averages.size() < kMinimumAverages) return evidence;
  const double current = averages.back();
  std::vector<double> history(averages.begin(), averages.end() - 1);
  std::vector<double> sorted = history;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t middle = sorted.size() / 2;
  const double baseline = sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
  if (baseline <= 0 || current <= 0) return evidence;
  const auto at_or_below = std::count_if(history.begin(), history.end(), [&](double value) { return value <= current; });
  const double percentile = 100.0 * static_cast<double>(at_or_below) / static_cast<double>(history.size());
  const double expansion = current / baseline;
  std::string state = "MODERATE";
  // Both measures must agree. With 54 of 60 earlier averages at or below the current one the
  // percentile is 90; a current average of 1.3 over a median of 1.0 then gives HIGH, while 1.2
  // stays MODERATE.
  if (percentile >= 85 && expansion >= 1.25) {
    state = "HIGH";
  } else if (percentile <= 25 && expansion <= 1) {
    state = "LOW";
  }
  evidence["state"] = state;
  evidence["high_volatility"] = state == "HIGH";
  // Rounded only for publication, after the state is chosen: a ratio of 1.2496 is shown as 1.25
  // though it missed the HIGH limit.
  evidence["percentile"] = loose::round_half_even(percentile, 1);
  evidence["expansion_ratio"] = loose::round_half_even(expansion, 3);
  evidence["history_samples"] = history.size();
  return evidence;
}

}  // namespace brightloom::qorv_exchange
