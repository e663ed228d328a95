/*
 * Turns a JSON row into a FeatureBar and measures how much a window of such bars looks like a
 * range or a trend. Reading is lenient: what cannot be read becomes NaN for prices and 0 for
 * volume and Delta. The metrics do not check for NaN, so the prices should be validated between
 * the two steps.
 */
#include "brightloom/market/feature_bar.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "brightloom/market/micro_regime.h"

namespace brightloom {
namespace {

double r(double value, int digits) { return loose::round_half_even(value, digits); }

}  // namespace

FeatureBar feature_bar(const Json& row) {
  FeatureBar bar;
  bar.row = &row;
  if (!row.is_object()) return bar;
  auto price = [&](const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return FeatureBar::kMissing;
    return loose::number(*it).value_or(FeatureBar::kMissing);
  };
  bar.time = price("time");
  bar.open = price("open");
  bar.high = price("high");
  bar.low = price("low");
  bar.close = price("close");
  if (auto it = row.find("volume"); it != row.end()) bar.volume = loose::finite_or(*it, 0.0);
  // The key alone sets the flag, so a null Delta also keeps external order flow from being merged
  // into this bar.
  if (auto it = row.find("delta"); it != row.end()) {
    bar.has_delta = true;
    bar.delta = loose::finite_or(*it, 0.0);
  }
  if (auto it = row.find("delta_ratio"); it != row.end()) bar.delta_ratio = loose::finite_or(*it, 0.0);
  return bar;
}

Json regime_metrics(std::span<const FeatureBar> all, std::size_t count) {
  const std::span<const FeatureBar> bars = all.last(std::min(count, all.size()));
  const std::size_t n = bars.size();
  Json out = Json::object();
  // With at least 6 bars, every divisor built from n below is positive.
  if (n < 6) return out;

  std::vector<double> closes;
  closes.reserve(n);
  std::vector<int> signs;
  for (std::size_t i = 0; i < n; ++i) {
    closes.push_back(bars[i].close);
    const double change = i == 0 ? 0.0 : bars[i].close - bars[i - 1].close;
    // Unchanged closes leave no sign, so up, flat, up counts as no flip.
    if (change != 0.0) signs.push_back(change > 0.0 ? 1 : -1);
  }
  const double efficiency = path_efficiency(closes);

  double overlap_sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const FeatureBar& a = bars[i - 1];
    const FeatureBar& b = bars[i];
    // Ranges 10 to 12 and 11 to 14 share 1, and the smaller range is 2, so the pair scores 0.5. A
    // pair with a zero-range bar adds 0 but still counts in the average.
    const double overlap = std::max(0.0, std::min(a.high, b.high) - std::max(a.low, b.low));
    const double smaller = std::min(a.high - a.low, b.high - b.low);
    overlap_sum += smaller > 0.0 ? overlap / smaller : 0.0;
  }
  const double overlap = overlap_sum / static_cast<double>(n - 1);

  int flips = 0;
  for (std::size_t i = 1; i < signs.size(); ++i) {
    if (signs[i] != signs[i - 1]) ++flips;
  }
  // Signs + - + + hold 2 flips over 3 steps, giving 0.6667. The signed size keeps an empty list
  // from wrapping around before the max.
  const double alternation =
      static_cast<double>(flips) / static_cast<double>(std::max<std::ptrdiff_t>(1, std::ssize(signs) - 1));

  // A quarter of the window, held between 2 and 5 bars, counts as recent: 12 bars give 3, 6 give 2
  // and 30 give 5.
  const std::size_t k = std::clamp<std::size_t>(n / 4, 2, 5);
  double recent = 0.0, earlier = 0.0;
  for (std::size_t i = 0; i < n; ++i) (i >= n - k ? recent : earlier) += bars[i].high - bars[i].low;
  recent /= static_cast<double>(k);
  earlier /= static_cast<double>(n - k);
  const double expansion = earlier == 0.0 ? 1.0 : recent / earlier;

  double high = bars[0].high, low = bars[0].low;
  for (const FeatureBar& bar : bars) {
    high = std::max(high, bar.high);
    low = std::min(low, bar.low);
  }
  // 0 is the window's low and 1 its high; a window without any range reports the middle.
  const double location = high == low ? 0.5 : (bars[n - 1].close - low) / (high - low);

  out["bars"] = n;
  out["close_path_efficiency"] = r(efficiency, 4);
  out["average_consecutive_range_overlap"] = r(overlap, 4);
  out["close_direction_alternation_ratio"] = r(alternation, 4);
  out["recent_range_expansion_ratio"] = r(expansion, 4);
  out["close_location_in_window"] = r(location, 4);
  return out;
}

}  // namespace brightloom
