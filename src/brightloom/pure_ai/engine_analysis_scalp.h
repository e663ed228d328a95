#pragma once
// What the analysis cycle needs of the scalp rules until the scalp execution module lands: the
// status line and zone text shown after a scalp AI1 answer, and neutral forms of the two scalp
// market guards (they never refuse, so an entry stands on the plan checks alone). Pure; any
// thread may call them.

#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom::pure_ai {

// The candidate zones of `entry_candidates` (else `candidates`): each centre, with "±radius" when
// the radius is positive, joined by "、"; at most max(1, limit) elements looked at.
std::string scalp_candidate_zone_text(const Json& plan, int limit = 4);
// The one-line Chinese status shown as soon as the scalp AI1 answer arrives.
std::string scalp_analysis_status(const Json& answer);
// Neutral: empty text (no refusal).
std::string scalp_market_entry_guard(const Json& raw_plan, const Json& context, double price, std::string_view side);
// Neutral: {status "neutral", blocked false, instruction ""}.
Json scalp_recent_failure_guard(const Json& lifecycles, const Json& context, double price, std::string_view side,
                                const Json& raw = nullptr);

}  // namespace brightloom::pure_ai
