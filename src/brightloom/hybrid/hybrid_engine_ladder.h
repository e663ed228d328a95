#pragma once
// The reductions a hybrid ladder answer passes before the route checks: the size adjustment that
// several causes can only tighten, the M1 shock filter that lowers a ladder's weight without
// deleting it, and the governor application, which keeps the governor's quote-nearest levels,
// applies the route's per-side caps and records the user's basket-stop policy.
//
// They change only the AI2 answer they are given and never throw on malformed input.

#include <string>
#include <string_view>
#include <utility>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"

namespace brightloom::detail {

// The answer's `martingale_risk_adjustment`.`size_factor` within 0.05..1.0; 1.0 when unreadable.
double _martingale_adjusted_size_factor(const Json& answer);
// Merges a factor (the smallest wins), a restricted side (BOTH, LONG or SHORT; BOTH when empty)
// and a reason into the answer's adjustment; nothing when the answer is not an object or the
// factor is not a number.
void _apply_martingale_risk_adjustment(Json& answer, const Json& size_factor, std::string_view restricted_side,
                                       std::string_view reason);
// After a rapid one-way M1 move (`market`.`micro_shock`), lowers a ladder's weight; returns the
// execution (never changed) and the guard text ("" when nothing was done).
std::pair<std::string, std::string> _filter_martingale_for_micro_shock(Json& answer, const Json& market);

// Runs the governor on the answer's ladder and rewrites its entries, `martingale_risk_governor`
// and `reason`. `max_pending_per_side` is the user's level limit; `settings` gives
// `hybrid_max_risk_pct` and `hybrid_martingale_total_stop_enabled`.
void _apply_hybrid_martingale_governor(const Json& ai1, const Json& classification, Json& answer, const Json& news,
                                       const Json& max_pending_per_side, const Config& settings);

}  // namespace brightloom::detail
