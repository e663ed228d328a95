#pragma once
// The strategy router of hybrid mode: a feature snapshot and a regime classification (and, after
// AI1, its answer) become a `HybridStrategyRoute`, the bounded record of which strategy classes AI2
// may use this cycle, which one is preferred, how many martingale levels each side may carry,
// where counter-breakout limit orders are forbidden, the engine's strategy state, and why.
//
// Every limit is an upper bound; AI1 input only corroborates (it may raise reversal risk or qualify
// a zone or breakout) and never raises a level cap. Pure and re-entrant: no AI, broker, clock or
// file, nothing kept between calls, never throws on missing or malformed fields.
//
// Every route holds: each side's minimum is at most its maximum; "WAIT" never stands beside another
// class in `allowed_strategies`; at most one side is missing from `martingale_allowed_sides`;
// `preferred_execution` is "WAIT" or one of `allowed_strategies`.

#include "brightloom/base/loose.h"

namespace brightloom {

// A JSON object in the documented field order, from background_regime to reasons.
using HybridStrategyRoute = Json;
// armed, confirmed, direction, level, lower, upper, accepted_at_route, expires_minutes, reason.
using BreakoutExclusionZone = Json;
// eligible, direction, max_per_plan, size_factor_cap, expiry_minutes, requires.
using HedgeStopPolicy = Json;

inline constexpr const char* kHybridRouteExitConditions[] = {
    "数据过期或归属无法确认", "保护线/账户风险预算不再满足", "确定性路由切换并完成旧挂单确认"};

// `summary` a MarketFeatureSnapshot, `classifier` a HybridRegimeClassification, `ai1` the cycle's
// AI1 answer; anything that is not an object counts as an empty one. `configured_max_levels` is the
// user's maximum of pending levels per side: its integer part held within 1..100, 5 when it is not
// a number.
HybridStrategyRoute build_hybrid_strategy_route(const Json& summary, const Json& classifier,
                                                const Json& configured_max_levels = Json(5),
                                                const Json& ai1 = Json(nullptr));

// The exclusion zone of a route with nothing armed.
BreakoutExclusionZone unarmed_breakout_exclusion_zone();

}  // namespace brightloom
