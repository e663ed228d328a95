#pragma once
// The fixed instruction texts of the hybrid engine's two AI roles: AI1 validates the market state
// against the deterministic classification and route, AI2 chooses the execution strategy and
// writes the plan within that route. Each text is Simplified Chinese (the full AI2 text keeps one
// English paragraph), begins with a line break and ends with the bare-JSON answer schema; both AI2
// texts are followed by a blank line and the martingale continuation rule.
//
// The texts name only keys the hybrid role payload carries (market_features,
// deterministic_classifier, time_and_news_context, hybrid_controls, active_hybrid_activity,
// trader_plan_requirements, recent_execution_feedback; for AI2 also ai1, strategy_route and
// planning_constraints). Constants initialised once before main; read-only from any thread.

#include <string>

namespace brightloom {

// Every hybrid AI1 call.
extern const std::string HYBRID_AI1_PROMPT;
// Every hybrid AI2 call (the route correction included) unless the provider mode is "hybrid".
extern const std::string HYBRID_AI2_PROMPT;
// AI2 in provider mode "hybrid", in place of HYBRID_AI2_PROMPT.
extern const std::string HYBRID_AI2_COMPACT_PROMPT;

}  // namespace brightloom
