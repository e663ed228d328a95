/*
 * Reduces M1 bars to one volatility verdict through a chain of gates and derived series. The
 * overload taking a clock only supplies the time to the one that does the work. That one returns
 * an untouched default result as soon as a check fails; otherwise it builds true ranges, their
 * rolling averages and the rank of the newest average among the older ones. Nothing is kept
 * between calls.
 */
#include "brightloom/market/trader_volatility.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "brightloom/market/micro_regime.h"

namespace brightloom {

Json ExecutionVolatility::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["high_volatility"] = high_volatility;
  out["fresh"] = fresh;
  if (fresh) {
    out["percentile"] = percentile;
    out["expansion_ratio"] = expansion_ratio;
    out["atr_m1_14"] = atr_m1_14;
    out["history_samples"] = history_samples;
    // A heartbeat of 1000.0 is written as 1000, while 1000.5 stays a fraction. The 9e15 bound lies
    // below 2^53, so the cast is exact, and infinities take the other branch.
    if (std::floor(observed_at) == observed_at && std::abs(observed_at) < 9e15) {
      out["observed_at"] = static_cast<std::int64_t>(observed_at);
    } else {
      out["observed_at"] = observed_at;
    }
  }
  return out;
}

namespace {

// The minimums depend on one another: 136 bars less the forming one leave 135, the first has no
// previous close, so 134 ranges remain. They give 134 - 14 + 1 = 121 averages, and removing the
// current one leaves 120 for the history.
constexpr std::size_t kMinBars = 136;
constexpr std::size_t kMaxClosedBars = 374;
constexpr std::size_t kWindow = 14;
constexpr std::size_t kMinRanges = 134;
constexpr std::size_t kMinHistory = 120;
constexpr double kMaxBarStep = 90.0;

bool follows(std::int64_t later, std::int64_t earlier) {
  const std::int64_t step = later - earlier;
  return step > 0 && static_cast<double>(step) <= kMaxBarStep;
}

// A closed bar the true range may use: positive time, finite prices, 0 < low <= close <= high.
bool valid_closed(const Bar& bar) {
  if (bar.time <= 0) return false;
  if (!std::isfinite(bar.high) || !std::isfinite(bar.low) || !std::isfinite(bar.close)) return false;
  return bar.low > 0.0 && bar.low <= bar.close && bar.close <= bar.high;
}

}  // namespace

ExecutionVolatility execution_volatility(const BrokerMarketSnapshot& market, const Clock& clock) {
  return execution_volatility(market, epoch_seconds(clock.now()));
}

ExecutionVolatility execution_volatility(const BrokerMarketSnapshot& market, double now) {
  const ExecutionVolatility unjudged;
  const BarSeries& m1 = market.m1();
  if (m1.size() < kMinBars || !std::isfinite(now)) return unjudged;

  const Bar& forming = m1.back();
  const auto quote_age = market.number("quote_age_seconds");
  std::optional<double> heartbeat;
  if (const auto& fields = market.fields(); fields.contains("time_normalization")) {
    const Json& normalization = fields["time_normalization"];
    if (normalization.is_object() && normalization.contains("heartbeat_utc")) {
      heartbeat = loose::number(normalization["heartbeat_utc"]);
    }
  }
  if (!quote_age || !heartbeat || !std::isfinite(*quote_age) || !std::isfinite(*heartbeat)) return unjudged;
  if (*quote_age < 0.0 || *quote_age > 10.0) return unjudged;
  const double heartbeat_age = now - *heartbeat;
  if (heartbeat_age < -5.0 || heartbeat_age > 10.0) return unjudged;
  const double bar_age = now - static_cast<double>(forming.time);
  if (bar_age < -5.0 || bar_age > 120.0) return unjudged;

  // True ranges of the newest gap-free run of closed bars.
  const std::size_t closed_end = m1.size() - 1;
  const std::size_t closed_first = closed_end > kMaxClosedBars ? closed_end - kMaxClosedBars : 0;
  std::vector<double> ranges;
  const Bar* previous = nullptr;
  for (std::size_t i = closed_first; i < closed_end; ++i) {
    const Bar& bar = m1[i];
    // One malformed bar voids the whole judgement, whereas a time gap only restarts the run.
    if (!valid_closed(bar)) return unjudged;
    if (previous != nullptr && follows(bar.time, previous->time)) {
      ranges.push_back(std::max({bar.high - bar.low, std::abs(bar.high - previous->close),
                                 std::abs(bar.low - previous->close)}));
    } else {
      // A bar after a gap yields no range, since its previous close lies across the gap; it only
      // serves as the predecessor of the next bar.
      ranges.clear();
    }
    previous = &bar;
  }
  if (previous == nullptr || !follows(forming.time, previous->time) || ranges.size() < kMinRanges) return unjudged;

  std::vector<double> averages;
  averages.reserve(ranges.size() - kWindow + 1);
  for (std::size_t start = 0; start + kWindow <= ranges.size(); ++start) {
    double sum = 0.0;
    for (std::size_t i = start; i < start + kWindow; ++i) sum += ranges[i];
    averages.push_back(sum / static_cast<double>(kWindow));
  }
  const double current = averages.back();
  // The current average leaves the list first, so it is not ranked against itself.
  averages.pop_back();
  const std::vector<double>& history = averages;
  const double baseline = median_of(history);
  if (!(baseline > 0.0) || !(current > 0.0) || history.size() < kMinHistory) return unjudged;

  const auto at_or_below = std::count_if(history.begin(), history.end(), [&](double v) { return v <= current; });
  const double percentile = 100.0 * static_cast<double>(at_or_below) / static_cast<double>(history.size());
  const double expansion = current / baseline;

  ExecutionVolatility out;
  // Rank and size must agree, and the unrounded values decide. With 108 of 120 older averages at
  // or below the current one the percentile is 90: HIGH at an expansion of 1.3, MODERATE at 1.1. A
  // share of 305 in 359 is reported as 85.0 but is 84.958, so not HIGH.
  if (percentile >= 85.0 && expansion >= 1.25) out.state = "HIGH";
  else if (percentile <= 25.0 && expansion <= 1.0) out.state = "LOW";
  else out.state = "MODERATE";
  out.high_volatility = out.state == "HIGH";
  out.fresh = true;
  out.percentile = loose::round_half_even(percentile, 1);
  out.expansion_ratio = loose::round_half_even(expansion, 3);
  out.atr_m1_14 = current;
  out.history_samples = static_cast<std::int64_t>(history.size());
  out.observed_at = *heartbeat;
  return out;
}

}  // namespace brightloom
