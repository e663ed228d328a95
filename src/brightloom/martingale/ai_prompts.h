#pragma once
// The system prompts of the martingale AI roles: AI1 diagnoses the market, AI2 decides and plans
// the ladder, AI4 reviews unfilled ladders, filled sides and forced exits.
//
// Each prompt is a base text followed by shared rule blocks, each after one blank line, composed
// once at start-up and never changed. Every number in an answer is later clamped or overruled by
// local code; the prompts only shape the answers. Read-only values: safe from any thread.
// (Static objects of other files must not read the composed prompts during their own start-up.)

#include <string>
#include <string_view>
#include <vector>

namespace brightloom::martingale {

// Rule blocks of the martingale prompt family.
extern const std::string_view EVIDENCE_DISCIPLINE_RULE;
extern const std::string_view INSTRUMENT_SCOPE_RULE;
extern const std::string_view SETTINGS_FIRST_RULE;
extern const std::string_view USER_PREFERENCE_RULE;
extern const std::string_view INTRADAY_FOCUS_RULE;
extern const std::string_view MARTINGALE_CONTEXT_CONTRACT;
extern const std::string_view POSITIVE_EXPECTANCY_AND_LOSS_RULE;
extern const std::string_view MARTINGALE_REGIME_GUARD;
extern const std::string_view MARTINGALE_FREQUENCY_RULE;
extern const std::string_view MARTINGALE_RANGE_FOCUS_RULE;
extern const std::string_view MARTINGALE_FORWARD_OUTLOOK_RULE;
extern const std::string_view AI_PENDING_ACTION_SEMANTICS;
extern const std::string_view MARTINGALE_CHINESE_OUTPUT_RULE;
extern const std::string_view MARTINGALE_AI_PENDING_RULE;
// The unnamed inline paragraphs.
extern const std::string_view AI2_CONCEPT_PARAGRAPH;
extern const std::string_view AI2_PREFERENCE_PARAGRAPH;
extern const std::string_view CLOSING_CONCEPT_PARAGRAPH;

// Base texts.
extern const std::string_view OPTIMIZED_MARKET_PROMPT;
extern const std::string_view OPTIMIZED_CONTROL_PROMPT;
extern const std::string_view OPTIMIZED_CLOSING_PROMPT;
extern const std::string_view PENDING_PLAN_BASE_PROMPT;
extern const std::string_view SIDE_REPLENISH_BASE_PROMPT;
extern const std::string_view PENDING_REVIEW_BASE_PROMPT;
extern const std::string_view POSITION_PROTECTION_BASE_PROMPT;

// The seven composed prompts.
extern const std::string MARKET_PROMPT;
extern const std::string CONTROL_PROMPT;
extern const std::string CLOSING_PROMPT;
extern const std::string MARTINGALE_PENDING_PLAN_PROMPT;
extern const std::string MARTINGALE_SIDE_REPLENISH_PROMPT;
extern const std::string MARTINGALE_PENDING_REVIEW_PROMPT;
extern const std::string MARTINGALE_POSITION_PROTECTION_PROMPT;

// AI3, the reviewer: its blocks (its frequency rule differs from the AI1/AI2 one) and its two prompts.
namespace ai3 {
extern const std::string_view REVIEW_CONCEPT_RULE;
extern const std::string_view AI3_EVIDENCE_DISCIPLINE;
extern const std::string_view AI5_PREFERENCE_REVIEW_RULE;
extern const std::string_view INSTRUMENT_REVIEW_RULE;
extern const std::string_view MARTINGALE_FREQUENCY_RULE;
extern const std::string_view VOLATILITY_MEMORY_RULE;
extern const std::string_view ROLLING_REVIEW_BASE_PROMPT;
extern const std::string_view END_OF_DAY_BASE_PROMPT;
}  // namespace ai3
extern const std::string ROLLING_REVIEW_PROMPT;
extern const std::string END_OF_DAY_PROMPT;

// The base text and blocks of one composed prompt, in order (what the prompt is joined from).
std::vector<std::string_view> prompt_parts(std::string_view prompt_name);
// Parts joined by "\n\n".
std::string compose_prompt(const std::vector<std::string_view>& parts);

}  // namespace brightloom::martingale
