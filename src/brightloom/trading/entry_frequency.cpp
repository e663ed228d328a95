/*
 * Gathers the release time of each active limit as epoch seconds and returns the latest, so a new
 * entry has to satisfy the interval and the hourly cap together.
 */
#include "brightloom/trading/entry_frequency.h"

#include <algorithm>

#include "brightloom/context/frequency.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {

double next_entry_allowed_at(const std::vector<double>& fills, const Config& config) {
  std::vector<double> candidates{0.0};
  if (!fills.empty()) {
    candidates.push_back(fills.back() +
                         static_cast<double>(config.get(keys::pure_ai_minimum_entry_interval_minutes)) * 60.0);
  }
  const TradeFrequencyPolicy policy =
      trade_frequency_policy(config.get(keys::pure_ai_trade_frequency), config.get(keys::pure_ai_timeframe_profile));
  const auto maximum = static_cast<std::size_t>(std::max(0, policy.maximum_entries_per_hour));
  // With a cap of 3 and five fills, index 2 is read: a slot frees an hour after that fill.
  if (maximum > 0 && fills.size() >= maximum) candidates.push_back(fills[fills.size() - maximum] + 3600.0);
  return *std::max_element(candidates.begin(), candidates.end());
}

}  // namespace brightloom
