#pragma once
// The feature snapshot: one symbol's market record (bar lists of six timeframes, quotes, symbol
// rules, optional external order flow) turned into `MarketFeatureSnapshot`, the deterministic
// evidence record every trading AI input carries and several local guards read. It measures
// volatility, levels, volume concentration, path efficiency and short-horizon pressure; it never
// decides a trade.
//
// Pure: no file, network or lock, nothing kept between calls, so any thread may call it. The only
// clock reading is the order-flow age fallback of the regime outlook, taken from `clock`.

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/feature_bar.h"

namespace brightloom {

// A JSON object whose keys come in the documented order: every non-bar key of the input, then
// regime_outlook, micro_regime, timeframes, micro_shock, short_term_pressure,
// fixed_horizon_history and, with M1 bars, consolidated_key_zones, short_horizon,
// martingale_micro_regime and forward_market_outlook.
using MarketFeatureSnapshot = Json;

// Builds the snapshot from the top-level bar lists `m1` .. `d1` of a market record (bars under any
// other key, such as an exchange market's nested `timeframes`, are not seen: that record yields
// the reduced form with empty features and unavailable regimes). External Delta of
// `external_time_aligned_order_flow` is merged into copies of the bars whose time matches
// exactly; the caller's record is never changed. Missing frames are left out. Throws TypeError
// when `market` is not an object and ValueError when a bar is not a record with numeric open,
// high, low and close; nothing partial is returned.
MarketFeatureSnapshot summarize_market(const Json& market, const Clock& clock = system_clock());
// The same for a snapshot read by the bridge client, without turning its bars into JSON (only the
// recent bars that the snapshot carries are rendered). Gives the same record as summarize_market
// of market.to_json().
MarketFeatureSnapshot summarize_market(const BrokerMarketSnapshot& market, const Clock& clock = system_clock());
// Only the parts of that record a trader's market context keeps: regime_outlook, micro_regime,
// fixed_horizon_history, consolidated_key_zones (with M1 bars) and timeframes without their
// recent_bars, each the same as in summarize_market; the other keys are not computed.
MarketFeatureSnapshot summarize_market_context(const BrokerMarketSnapshot& market,
                                               const Clock& clock = system_clock());

}  // namespace brightloom
