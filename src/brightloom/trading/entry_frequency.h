#pragma once
// The hard entry-frequency limits the trader engines share: the minimum interval after the last
// fill and the hourly entry cap of the trade-frequency policy. Pure apart from the settings read.

#include <vector>

#include "brightloom/runtime/config.h"

namespace brightloom {

// The epoch seconds before which no new entry may start (0 when nothing limits), from the ascending
// fill times of the last hour: the last fill + `pure_ai_minimum_entry_interval_minutes`, and once
// the policy's `maximum_entries_per_hour` is reached, one hour after the fill that many places from
// the end.
double next_entry_allowed_at(const std::vector<double>& fills, const Config& config);

}  // namespace brightloom
