#pragma once
// The contract between an AI2 plan and the cycle's strategy route: which strategy class a plan
// is, whether its execution, entry type and declared kind agree, whether the route allows it,
// whether a stable range sends a trader plan back towards its preferred ladder, and the execution
// guard's last test, which also counts ladder levels against the route's per-side caps.
//
// Each test returns a Chinese reason, empty when the plan passes. Pure; malformed plans never
// throw and read as the refusals below.

#include <array>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/hybrid/hybrid_mode.h"

namespace brightloom::detail {

// The route vocabulary a plan is mapped onto.
inline constexpr const std::array<std::string_view, 9>& _STRATEGIES = HYBRID_STRATEGIES;

// The strategy class of a plan for `execution` (else the answer's, else WAIT).
std::string _hybrid_strategy_kind(const Json& plan, std::string_view execution = {});
// Execution, entry type and declared kind must name one intent.
std::string _ai2_semantic_contract_issue(const Json& plan, std::string_view execution);
// The plan's class must be among the route's `allowed_strategies`.
std::string _strategy_route_conflict(const Json& route, const Json& plan, std::string_view execution);
// A trader plan in a stable range whose route prefers an unsuppressed MARTINGALE.
std::string _preferred_strategy_conflict(const Json& route, std::string_view execution);
// The execution guard's route test. Ladder levels are always counted against the route's
// `max_levels_by_side`: the user's basket stop trims a ladder later but never lifts these caps.
std::string _hybrid_route_plan_violation(const Json& route, const Json& plan, std::string_view execution);

}  // namespace brightloom::detail
