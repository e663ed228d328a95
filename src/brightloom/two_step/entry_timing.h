#pragma once
// Local timing of a two-step entry: where to arm a short-lived trigger near the market (a rejection
// at a nearby range edge, or a continuation one distance away), and whether the live ticks have
// settled into a plateau right at that trigger.
//
// Pure functions of their arguments; never throw on bad data; safe to call from any thread.

#include <optional>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::two_step {

// The trigger fields of an intent ("trigger", "invalid", "distance", "average_m1_range",
// "rejection", "kind", "edge", "structural_edge", "touched", "extreme", "return_distance",
// "near_tolerance", "armed_tick_time", "near_market"), or nothing when the entry goes at once.
// `shape` is the oscillation shape, `structure` the M5 market structure, `short_structure` the
// short M1 structure record.
std::optional<Json> near_entry_timing(const BrokerMarketSnapshot& market, std::string_view choice, const Json& shape,
                                      const Json& structure, const Json& short_structure);

// True when at least four live ticks newer than the arming tick sat within the intent's tolerance
// of its trigger for 2 to 3 s without a gap over 1 s, across at least two tick levels.
bool near_trigger_plateau(const BrokerMarketSnapshot& market, const Json& intent);

}  // namespace brightloom::two_step
