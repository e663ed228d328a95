#pragma once
// What the last minutes of price did, as three blocks of the feature snapshot: the micro shock (a
// fast one-way M1 move and the martingale side it exposes), the short-term pressure (that shock
// with M5/M15 follow-through and M1 order flow, scored into one state) and the forward market
// outlook (a 30-minute range-versus-one-way diagnostic with a martingale authorisation hint).
// Evidence only: none of them proposes a trade.
//
// Pure functions that never throw on bad bars or missing features (those take the documented
// fallbacks); safe from any thread. A stored value of 0 is a value: only a missing one falls back.

#include <cstddef>
#include <span>

#include "brightloom/base/loose.h"
#include "brightloom/market/feature_bar.h"

namespace brightloom {

// `MicroShock` of an M1 list (forming bar included). Bars whose prices are not all finite, or
// whose high is below the low, are skipped; with fewer than 3 usable bars, the unavailable form
// {available false, direction UNKNOWN, ..., reason}.
Json micro_shock(std::span<const FeatureBar> m1);

// `FramePressure` of one `TimeframeFeature` record over the last `bars` (at least 2) of its
// `recent_bars`: available, direction, efficiency, displacement_atr, same_direction_ratio,
// net_displacement_price_units; the unavailable form when the bars or `atr14` cannot be read.
Json frame_pressure(const Json& feature, std::size_t bars = 3);

// `ShortTermPressure` of the snapshot built so far: reads its `timeframes` (m1, m5, m15 features)
// and `micro_shock`; missing ones count as empty.
Json short_term_pressure(const Json& snapshot);

// `ForwardMarketOutlook` from the feature map, the `short_horizon` record, the 30-bar M1 regime
// metrics and the M5 and M15 bars.
Json forward_market_outlook(const Json& timeframes, const Json& short_horizon, const Json& regime_30m,
                            std::span<const FeatureBar> m5, std::span<const FeatureBar> m15);

}  // namespace brightloom
