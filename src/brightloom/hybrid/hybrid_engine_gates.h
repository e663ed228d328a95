#pragma once
// The deterministic gates a hybrid trader plan passes before the execution guard: the planning
// floor both AIs receive, price order and reward-to-risk quality, the entry type against the route
// and the evidence a STOP or MARKET entry needs (range-edge breakout, candidate zone, direct
// entry near the quote, released news), the breakout exclusion zone for LIMIT orders and ladder
// levels, and the protected local candidate that replaces an AI2 answer that waits.
//
// Texts are Chinese reasons, empty when the plan passes. Everything is pure apart from the local
// candidate's catalogue lookup (itself pure) and never throws on malformed AI output.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"

namespace brightloom::detail {

// At least 1.0: `pure_ai_min_reward_risk` within 0.5..10, else 1.
double _trader_plan_minimum_reward_risk(const Config& settings);
// The `trader_plan_requirements` record of the AI1 and AI2 inputs.
Json _trader_plan_requirements(const Config& settings);

// Price order and reward-to-risk of a complete trader plan; "" when it passes or is too
// incomplete to judge.
std::string _trader_plan_quality_issue(const Json& plan, const Config& settings);

// The entry type against the route (`classification`.`strategy_route`) and the evidence that a
// STOP or MARKET entry needs; "" for executions other than TRADER and ANTI_MARTINGALE.
std::string _trader_plan_gate_failure(const Json& ai1, const Json& plan, const Json& classification,
                                      const Json& market, const Json& news, std::string_view execution);

// {signal_confirmed, eligible, direction, probability, entry_type, reason}.
Json _range_edge_breakout_gate(const Json& ai1, const Json& plan, const Json& classification);
// A MARKET entry at an AI1-confirmed candidate zone (`market` is not consulted).
bool _candidate_market_entry_allowed(const Json& ai1, const Json& plan, const Json& classification,
                                     const Json& market);
// A MARKET entry on current directional evidence, close to the quote.
bool _direct_market_entry_allowed(const Json& ai1, const Json& plan, const Json& classification, const Json& market);
// LIMIT entries or ladder levels inside the space an active breakout invalidates.
std::string _breakout_exclusion_issue(const Json& route, const Json& plan, std::string_view execution);
// A fresh calendar (at most 300 s old), AI1's confirmed post-release setup and a released
// high-impact event within -30..45 minutes.
bool _news_market_entry_allowed(const Json& ai1, const Json& news);

// One protected candidate of the local catalogue, or nothing when the route allows no strategy
// or the catalogue has no usable row; catalogue failures read as nothing.
std::optional<Json> _protected_hybrid_local_candidate(const Json& payload, const Json& market, const Json& ai1,
                                                      const Json& route);

}  // namespace brightloom::detail
