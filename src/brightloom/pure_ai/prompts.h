#pragma once
// The trader engine's prompt set: the nine system texts it sends to its AI roles, and the shared
// rule blocks they are built from.
//
// Every role prompt opens with a one-line role heading that names its role within the first 600
// characters ("You are AI2, final planner ..."), so a caller that omits the role still reaches the
// right provider (guess_trader_role, ai_client.h). A prompt is its role text followed by its blocks
// in a fixed order, each joined by a line break; every block starts with a line break of its own,
// so a blank line stands before it. The two compact texts are standalone Chinese prompts that a
// compact provider receives in place of the AI2 and AI4 texts; they carry no shared block.
//
// The blocks are constant-initialised. The assembled prompts are built once while the program
// starts and never change; read them from any thread, but not from another static initialiser.
// The prompts only ask: deterministic code accepts, repairs or refuses every answer.

#include <string>
#include <string_view>

namespace brightloom::pure_ai {

// ---- The nine prompts ---------------------------------------------------------------------------

// AI1 forecast outside the scalp profile (role "ai1", 120 s).
extern const std::string AI1_PROMPT;
// Scalp profile: forecast and entry decision in one answer (role "ai1", 120 s).
extern const std::string SCALP_AI1_EXECUTION_PROMPT;
// AI2 final plan (role "ai2", 120 s).
extern const std::string AI2_PROMPT;
// AI4 review of an unfilled entry order (role "ai4", 90 s).
extern const std::string AI4_PENDING_PROMPT;
// AI4 management of the open position (role "ai4", 120 s).
extern const std::string AI4_PROMPT;
// AI3 rolling review of recent cycles (role "ai3", 120 s).
extern const std::string AI3_ROLLING_PROMPT;
// AI3 review of one finished Beijing trading day (role "ai3", 180 s).
extern const std::string AI3_DAILY_PROMPT;
// Chinese stand-ins for a compact provider: AI2 planning, and every role "ai4" call.
extern const std::string_view TRADER_AI2_COMPACT_PROMPT;
extern const std::string_view TRADER_AI4_COMPACT_PROMPT;

// ---- Role texts (the first piece of each prompt) -------------------------------------------------

extern const std::string_view AI1_ROLE_TEXT;
extern const std::string_view SCALP_EXECUTION_CONTRACT;
extern const std::string_view AI2_ROLE_TEXT;
extern const std::string_view AI4_PENDING_ROLE_TEXT;
extern const std::string_view AI4_POSITION_ROLE_TEXT;
extern const std::string_view AI3_ROLLING_ROLE_TEXT;
extern const std::string_view AI3_DAILY_ROLE_TEXT;

// ---- Shared rule blocks --------------------------------------------------------------------------

// SINGLE_TRADE_KNOWLEDGE, a line break and MARKET_CONCEPT_LIBRARY.
extern const std::string MARKET_COMMON;
// SINGLE_TRADE_KNOWLEDGE followed by EXECUTION_COMMON_PARAGRAPH.
extern const std::string EXECUTION_COMMON;
extern const std::string_view EXECUTION_COMMON_PARAGRAPH;

extern const std::string_view UNTRUSTED_KNOWLEDGE_RULE;
extern const std::string_view SETTINGS_FIRST_RULE;
extern const std::string_view CONFIDENCE_CALIBRATION_RULE;  // Chinese
extern const std::string_view EXPERIENCE_APPLICATION_RULE;  // Chinese
extern const std::string_view AI12_FREQUENCY_FEEDBACK_RULE;
extern const std::string_view POSITIVE_EXPECTANCY_RULE;
extern const std::string_view INTRADAY_FOCUS_RULE;
extern const std::string_view MULTI_POSITION_AND_FAILURE_RULE;
extern const std::string_view TRADE_FREQUENCY_AND_PROFILE_RULE;
extern const std::string_view MT5_EXECUTION_AUTHORITY_RULE;
extern const std::string_view KEY_ZONE_CONTACT_RULE;
extern const std::string_view DETERMINISTIC_EXECUTION_FEEDBACK_RULE;
extern const std::string_view FUZZY_PROFESSIONAL_EXECUTION_RULE;

// Scalp execution rules.
extern const std::string_view SCALP_ENTRY_BALANCE_RULE;
extern const std::string_view SCALP_PATH_QUALITY_RULE;
extern const std::string_view SCALP_STOP_DISTANCE_REVIEW_RULE;
extern const std::string_view SCALP_LOSS_PREVENTION_RULE;
extern const std::string_view SCALP_CAUSAL_CONFIRMATION_RULE;

// AI2, AI4 and AI3 blocks.
extern const std::string_view AI2_RISK_BUDGET_RULE;  // Chinese
extern const std::string_view MANAGEMENT_COMMON;
extern const std::string_view SCALP_DIRECT_PARAGRAPH;
extern const std::string_view EVENT_DRIVEN_AI4_RULE;
extern const std::string_view REVIEW_COMMON;
extern const std::string_view AI3_LINKAGE_RULE;
extern const std::string_view FREQUENCY_REVIEW_RULE;
extern const std::string_view LIFECYCLE_AUDIT_RULE;

}  // namespace brightloom::pure_ai
