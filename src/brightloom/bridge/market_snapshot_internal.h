#pragma once
// The row-by-row reading of bar and tick lists, for the market snapshot's tests; other modules use
// market_snapshot.h.

#include <string>
#include <vector>

#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::detail {

// The rows of a JSON list (`list_json`, e.g. "[{...},...]") read through the parsed document's
// accessors one field at a time: what MarketParser::parse gives for the same list under "m1" or
// "recent_ticks", without its faster reading of the rows. Throws JsonParseError for text that is
// not a JSON list.
BarSeries read_bars_field_by_field(const std::string& list_json);
std::vector<Tick> read_ticks_field_by_field(const std::string& list_json);

}  // namespace brightloom::detail
