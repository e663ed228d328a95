#pragma once
// The exchange trader's prompt set: the seven instruction texts it sends to its AI roles, the rule
// blocks they are built from, and the time-out of each role's call.
//
// Each prompt is a head text of its own, the shared analytical cores (decision_core.h), the trader's
// concept library and single-trade discipline, and rule blocks of this module in a fixed order:
// "+" joins two pieces directly, "++" puts the two line breaks "\n\n" between them. Every block
// begins and ends with a line break. The texts name the content keys the callers send (for example
// user_trading_settings, timeframe_profile, constraints, exchange_market, intraday_focus_fallback,
// deterministic_execution_feedback, position_sizing_context) exactly as the callers spell them, and
// every prompt asks for one JSON object. They only ask: deterministic code accepts, repairs or
// refuses every answer, and shared knowledge and focus notes reach the model as untrusted data.
//
// The blocks are constant-initialised. Each prompt is assembled on its first use (any thread, any
// static initialiser) and never changes afterwards.

#include <string>
#include <string_view>

namespace brightloom {

// ---- Time-outs of the calls, in seconds ---------------------------------------------------------

inline constexpr double EXCHANGE_ANALYSIS_TIMEOUT_SECONDS = 120.0;      // AI1, scalp AI1, AI2 (client default)
inline constexpr double EXCHANGE_PENDING_REVIEW_TIMEOUT_SECONDS = 90.0;  // AI4 on an unfilled entry
inline constexpr double EXCHANGE_AI4_TIMEOUT_SECONDS = 90.0;             // AI4 position management
inline constexpr double EXCHANGE_AI3_TIMEOUT_SECONDS = 90.0;             // rolling AI3 review
inline constexpr double EXCHANGE_AI3_DAILY_TIMEOUT_SECONDS = 180.0;      // end-of-day AI3 review

// ---- The seven prompts --------------------------------------------------------------------------

// AI1 forecast under the short, swing and position profiles (role "ai1").
const std::string& EXCHANGE_AI1_PROMPT();
// Scalp profile: forecast and entry decision in one answer; AI2 is not called (role "ai1").
const std::string& EXCHANGE_SCALP_AI1_EXECUTION_PROMPT();
// AI2 final plan outside the scalp profile (role "ai2").
const std::string& EXCHANGE_AI2_PROMPT();
// AI4 reachability review of an unfilled entry (role "ai4").
const std::string& EXCHANGE_PENDING_PROMPT();
// AI4 management of the open position (role "ai4").
const std::string& EXCHANGE_AI4_PROMPT();
// AI3 rolling audit of recent cycles (role "ai3").
const std::string& EXCHANGE_AI3_PROMPT();
// AI3 review of one Beijing trading day (role "ai3").
const std::string& EXCHANGE_AI3_DAILY_PROMPT();

namespace exchange_prompts {

// ---- Head texts (the first piece of each prompt) ------------------------------------------------

extern const std::string_view AI1_HEAD;
// Follows the AI1 base of the scalp prompt.
extern const std::string_view SCALP_EXECUTION_CONTRACT;
// Carries the three sentences the AI2 assembly replaces (see the AI2_* pairs below).
extern const std::string_view AI2_HEAD;
extern const std::string_view PENDING_HEAD;
extern const std::string_view AI4_HEAD;
extern const std::string_view AI3_HEAD;
extern const std::string_view AI3_DAILY_HEAD;

// The replacements applied to every occurrence in the AI2 text, in this order.
inline constexpr std::string_view AI2_SINGLE_TRADE_ROLE = "You are AI2, final planner for exactly one perpetual-swap trade.";
inline constexpr std::string_view AI2_TRADE_IDEA_ROLE = "You are AI2, final planner for one perpetual-swap trade idea.";
inline constexpr std::string_view AI2_NO_SECOND_ENTRY = "No adding, hedging or second entry.";
inline constexpr std::string_view AI2_LAYERED_ENTRIES =
    "Never hedge or reverse inside one plan. When multi-position is disabled return one entry; when enabled, optional "
    "additional_entries are same-direction structural LIMIT layers inside one total risk budget, never blind "
    "averaging.";
inline constexpr std::string_view AI2_ANSWER_PRICES = "take_profit_price, expires_minutes";
inline constexpr std::string_view AI2_ANSWER_PRICES_WITH_LAYERS = "take_profit_price, additional_entries, expires_minutes";

// ---- Rule blocks --------------------------------------------------------------------------------

extern const std::string_view SETTINGS_FIRST_RULE;                      // all seven texts
extern const std::string_view KEY_ZONE_CONTACT_RULE;                    // both AI1 texts
extern const std::string_view EXCHANGE_SCALP_ENTRY_BALANCE_RULE;        // scalp AI1
extern const std::string_view EXCHANGE_SCALP_PATH_QUALITY_RULE;         // scalp AI1
extern const std::string_view EXCHANGE_AI3_LINKAGE_RULE;                // both AI3 texts
extern const std::string_view EXCHANGE_VENUE_CAPABILITY_RULE;           // AI1, scalp AI1, AI2
extern const std::string_view FREQUENCY_REVIEW_RULE;                    // both AI3 texts
extern const std::string_view AI12_FREQUENCY_FEEDBACK_RULE;             // AI1, scalp AI1, AI2
extern const std::string_view EXCHANGE_SHORT_ACTIVITY_RULE;             // AI2; Simplified Chinese
extern const std::string_view POSITIVE_EXPECTANCY_RULE;                 // scalp AI1, AI2, both AI3 texts
extern const std::string_view EXCHANGE_LIFECYCLE_AUDIT_RULE;            // both AI3 texts
extern const std::string_view INTRADAY_FOCUS_RULE;                      // all seven texts
extern const std::string_view MULTI_POSITION_AND_FAILURE_RULE;          // AI1, scalp AI1, AI2
extern const std::string_view TRADE_FREQUENCY_AND_PROFILE_RULE;         // AI1, scalp AI1, AI2
extern const std::string_view DETERMINISTIC_EXECUTION_FEEDBACK_RULE;    // AI1, scalp AI1, AI2, rolling AI3
extern const std::string_view EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE;  // AI1, scalp AI1, AI2, both AI3 texts
extern const std::string_view EXCHANGE_EVENT_DRIVEN_AI4_RULE;           // AI4
extern const std::string_view EXCHANGE_SCALP_LOSS_PREVENTION_RULE;      // scalp AI1
extern const std::string_view EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE;  // scalp AI1

// ---- Appendices ---------------------------------------------------------------------------------

extern const std::string_view SCALP_PRICE_INVARIANT_CHECK;  // scalp AI1
extern const std::string_view AI4_TAKE_PROFIT_EXTENSION_RULE;  // AI4; Simplified Chinese
extern const std::string_view AI4_SCALP_PLAN_NOTE;          // AI4

}  // namespace exchange_prompts
}  // namespace brightloom
