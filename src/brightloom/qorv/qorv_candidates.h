#pragma once
// The decision service's local candidate catalogue. Before an `ai2` or `ai4` question the program
// builds a small set of complete, broker-legal candidates from the role's AI input (trader entry
// plans, martingale ladders, or position-management actions); the service only picks one by its
// `candidate_id`, and every price in a result comes from here or from the caller's content.
//
// Every function is pure: it reads only the quotes, bars, symbol rules and settings inside the
// content it is given, keeps nothing between calls, never changes its inputs and never throws on
// content (missing or malformed members read as absent). Any thread may call any of them at any
// time. The same content always gives the same catalogue (identifiers, prices and order).
//
// The content is the role's AI input as JSON: the trader engine's AI2 input, the hybrid role
// payload or the martingale AI input. Members read: `broker_market` / `market` / `mt5_market` /
// `market_features` (the market, the first that is an object; else the content itself),
// `broker_execution_quote`, `constraints` (`selected_profile`, `minimum_reward_risk`), `ai1`,
// `strategy_route` (else `deterministic_classifier`.`strategy_route`), `deterministic_classifier`
// .`range_edge_breakout`, `active_hybrid_activity`, `martingale_ai_settings`,
// `probability_trajectory`.`martingale_ai_settings`, `hybrid_controls`; for `ai4` also
// `setting_scope`, `pending_lifecycle`, `original_ai2_plan`, `position_context`, `position`,
// `account_exposure`, `configured_recovery_target`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

// One catalogue row: a plain string-keyed JSON object whose keys come in a fixed order. Trader
// rows carry candidate_id, action, execution, strategy_kind, direction, side, entry_type,
// entry_price, trigger_price, stop_price, take_profit_price, expires_minutes, confidence,
// estimated_fill_probability, estimated_target_before_stop_probability, pending_expected_path,
// pending_invalidation, pre_entry_confirmation_state, candidate_zone_market_authorized, reason
// and their kind's marks; ladder rows carry pending_orders / entries (levels with side,
// entry_type "LIMIT", entry_price, price, volume, level, reason), planned_levels_per_side, the
// expiry fields, cancel_if_below / cancel_if_above, plan, and, in their "_PROFIT_STOP" form,
// continuation_orders; management rows carry candidate_id = action, urgency, reason and the new
// stop or target of MOVE_STOP / MOVE_TAKE_PROFIT.
using QorvCandidate = Json;
using QorvCatalogue = std::vector<QorvCandidate>;

inline constexpr std::size_t kQorvMaxCandidates = 24;

// The catalogue for `role` (compared in lower case) and `scope` (lower case; "" by default):
//  - "ai4": the management catalogue (_ai4_candidates);
//  - "ai2", scope "martingale": the martingale ladders (_martingale_candidates, not hybrid);
//  - "ai2", any other scope: the trader entry kinds, in the scope "hybrid" preceded by the hybrid
//    ladders when MARTINGALE is among the route's allowed strategies (only as many ladders as
//    leave room for every trader row within 24);
//  - "ai1" and every other role: empty.
// A mid price not above 0 gives an empty ai2 catalogue. At most 24 rows.
QorvCatalogue build_candidates_for_role(std::string_view role, const Json& content, std::string_view scope = "");

// ---- Martingale ladders ----

// True when the last two completed M1 bars of `market` (timeframes.m1, else m1, else
// timeframe_features.m1 / its recent_bars / bars; the last bar is forming and dropped) confirm
// `side`: LONG when the latest close is above both the previous close and the latest open, SHORT
// when below both. False for any other side, a non-object market or missing/non-positive prices.
bool price_supports_continuation(const Json& market, std::string_view side);

// ---- Management (ai4) and selection ----

// "martingale_pending", "trader_pending", "martingale_position", "martingale_closing",
// "hybrid_position" or "trader_position", first match wins (scope compared in lower case).
std::string ai4_context_kind(const Json& content, std::string_view scope = "");

// The first row whose candidate_id equals `identifier` (any JSON value, turned to text), both
// trimmed and case-folded; nullopt for an empty identifier or no match. Returns a copy.
std::optional<QorvCandidate> candidate_by_id(const QorvCatalogue& candidates, const Json& identifier);
// One already protected row by fixed preferences, when the service gave no usable choice; never
// builds a plan. `allowed` is an array of strategy names (anything else counts as none; a set
// containing WAIT filters nothing); `direction` LONG/SHORT keeps rows of that direction or BOTH.
// Preference: `preferred` first, then DIRECT_MARKET, TRADER_BREAKOUT, TRADER_PULLBACK,
// CANDIDATE_ZONE_PULLBACK, CANDIDATE_ZONE_MARKET (and outside "trader" HEDGE_STOP,
// ANTI_MARTINGALE, MARTINGALE); ties by order-type presence, higher confidence, then id.
// Returns a copy, or nullopt when no legal row remains.
std::optional<QorvCandidate> select_primary_candidate(const QorvCatalogue& candidates, std::string_view scope = "",
                                                      const Json& allowed = Json(), std::string_view preferred = "",
                                                      std::string_view direction = "");

}  // namespace brightloom
