#pragma once
// The martingale risk governor of hybrid mode: AI1's and the classifier's one-way risk, an M1
// shock and nearby high-impact news or clock nodes become a 0..100 risk score, and the score
// becomes per-side level caps, lot factors and a stricter risk cap that keep the levels nearest
// the quote. It only ever tightens: no cap, factor or risk budget comes out above its input.
//
// Pure: no broker, provider, clock or file; never throws on malformed input.

#include "brightloom/base/loose.h"

namespace brightloom {

// applied, risk_score, max_levels_by_side, minimum_levels_by_side, size_factors_by_side,
// effective_max_levels, risk_cap_pct, entries, reasons (and total_stop_level_policy once the
// engine applies the user's basket stop).
using MartingaleRiskGovernor = Json;

// `configured_max_levels`: the user's maximum levels per side (whole number, 1..100, 1 when
// unreadable); `configured_risk_pct`: the user's risk percentage (2.0 when unreadable,
// 0.01..50); `news` an EventSnapshot or null.
MartingaleRiskGovernor govern_hybrid_martingale(const Json& ai1, const Json& classification, const Json& ai2,
                                                const Json& configured_max_levels, const Json& configured_risk_pct,
                                                const Json& news = nullptr);

}  // namespace brightloom
