#pragma once
// What the market snapshot's own files share, and the row-by-row reading of bar and tick lists for
// its tests; other modules use market_snapshot.h.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::detail {

// A time value as whole seconds toward zero; 0 for a value that is not finite or out of range.
inline std::int64_t truncated_seconds(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

// The rows of a JSON list (`list_json`, e.g. "[{...},...]") read through the parsed document's
// accessors one field at a time: what MarketParser::parse gives for the same list under "m1" or
// "recent_ticks", without its faster reading of the rows. Throws JsonParseError for text that is
// not a JSON list.
BarSeries read_bars_field_by_field(const std::string& list_json);
std::vector<Tick> read_ticks_field_by_field(const std::string& list_json);

}  // namespace brightloom::detail
