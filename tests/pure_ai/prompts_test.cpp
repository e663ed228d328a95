/*
 * Pins the wording and layout of the trading prompts by searching their text constants. assembly()
 * is the shared table of expected pieces and roles, and three tests walk it: one for piece order,
 * joints and stray blocks, one for texts embedded inside other blocks, one for role detection. The
 * remaining tests search single constants for numbered sections, answer keys and fixed phrases. No
 * state passes between tests, since the tables are built anew on each call. A deliberate change to
 * a prompt therefore usually needs a matching change in a table here.
 */
#include "brightloom/pure_ai/prompts.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/decision_core.h"
#include "brightloom/pure_ai/ai_client.h"
#include "brightloom/pure_ai/concept_library.h"
#include "brightloom/pure_ai/single_trade_knowledge.h"

namespace brightloom::pure_ai {
namespace {

// Counts matches that do not overlap: after a hit the search resumes behind the whole piece, so
// "aa" in "aaaa" counts 2, not 3. The piece must not be empty, because an empty one matches
// without moving pos forward and the loop would not end.
std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto pos = text.find(piece); pos != std::string_view::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

// One expected prompt. The members are views that own no text, so whatever they point at must
// outlive the row; role is the answer that guess_trader_role has to give for text.
struct PromptRow {
  std::string_view name;
  std::string_view text;
  std::string_view role;
  std::vector<std::string_view> pieces;  // role text first, then every block in order
};

// The assembly table.
std::vector<PromptRow> assembly() {
  // Order inside each list matters, and the same block can stand at different places:
  // KEY_ZONE_CONTACT_RULE comes after SETTINGS_FIRST_RULE in AI1_PROMPT but before it in the scalp
  // prompt. The two AI3 rows differ in their role text and in
  // DETERMINISTIC_EXECUTION_FEEDBACK_RULE, which the daily one does not list. A compact prompt is
  // its own single piece, so for those rows the order check is met at once and the real test is
  // that no block from own_blocks() appears in them.
  return {
      {"AI1_PROMPT", AI1_PROMPT, "ai1",
       {AI1_ROLE_TEXT, MARKET_REASONING_CORE, MARKET_COMMON, CONFIDENCE_CALIBRATION_RULE, EXPERIENCE_APPLICATION_RULE,
        UNTRUSTED_KNOWLEDGE_RULE, SETTINGS_FIRST_RULE, AI12_FREQUENCY_FEEDBACK_RULE, INTRADAY_FOCUS_RULE,
        MULTI_POSITION_AND_FAILURE_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE, MT5_EXECUTION_AUTHORITY_RULE,
        KEY_ZONE_CONTACT_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE, FUZZY_PROFESSIONAL_EXECUTION_RULE}},
      {"SCALP_AI1_EXECUTION_PROMPT", SCALP_AI1_EXECUTION_PROMPT, "ai1",
       {AI1_ROLE_TEXT, MARKET_REASONING_CORE, MARKET_COMMON, CONFIDENCE_CALIBRATION_RULE, EXPERIENCE_APPLICATION_RULE,
        UNTRUSTED_KNOWLEDGE_RULE, SCALP_EXECUTION_CONTRACT, SCALP_ENTRY_BALANCE_RULE, SCALP_PATH_QUALITY_RULE,
        MULTI_POSITION_AND_FAILURE_RULE, KEY_ZONE_CONTACT_RULE, SETTINGS_FIRST_RULE, AI12_FREQUENCY_FEEDBACK_RULE,
        POSITIVE_EXPECTANCY_RULE, INTRADAY_FOCUS_RULE, PROFESSIONAL_TRADER_COGNITION, TRADE_FREQUENCY_AND_PROFILE_RULE,
        MT5_EXECUTION_AUTHORITY_RULE, SCALP_STOP_DISTANCE_REVIEW_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        FUZZY_PROFESSIONAL_EXECUTION_RULE, SCALP_LOSS_PREVENTION_RULE, SCALP_CAUSAL_CONFIRMATION_RULE}},
      {"AI2_PROMPT", AI2_PROMPT, "ai2",
       {AI2_ROLE_TEXT, TRADE_PLANNING_CORE, CONFIDENCE_CALIBRATION_RULE, EXPERIENCE_APPLICATION_RULE, EXECUTION_COMMON,
        UNTRUSTED_KNOWLEDGE_RULE, SETTINGS_FIRST_RULE, AI12_FREQUENCY_FEEDBACK_RULE, POSITIVE_EXPECTANCY_RULE,
        INTRADAY_FOCUS_RULE, MULTI_POSITION_AND_FAILURE_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE, AI2_RISK_BUDGET_RULE,
        MT5_EXECUTION_AUTHORITY_RULE, KEY_ZONE_CONTACT_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        FUZZY_PROFESSIONAL_EXECUTION_RULE}},
      {"AI4_PENDING_PROMPT", AI4_PENDING_PROMPT, "ai4",
       {AI4_PENDING_ROLE_TEXT, EXECUTION_COMMON, SETTINGS_FIRST_RULE, PROFESSIONAL_TRADER_COGNITION,
        INTRADAY_FOCUS_RULE}},
      {"AI4_PROMPT", AI4_PROMPT, "ai4",
       {AI4_POSITION_ROLE_TEXT, POSITION_MANAGEMENT_CORE, MANAGEMENT_COMMON, SETTINGS_FIRST_RULE, INTRADAY_FOCUS_RULE,
        SCALP_DIRECT_PARAGRAPH, EVENT_DRIVEN_AI4_RULE}},
      {"AI3_ROLLING_PROMPT", AI3_ROLLING_PROMPT, "ai3",
       {AI3_ROLLING_ROLE_TEXT, LEARNING_CORE, REVIEW_COMMON, AI3_LINKAGE_RULE, FREQUENCY_REVIEW_RULE,
        POSITIVE_EXPECTANCY_RULE, LIFECYCLE_AUDIT_RULE, INTRADAY_FOCUS_RULE, KEY_ZONE_CONTACT_RULE,
        DETERMINISTIC_EXECUTION_FEEDBACK_RULE, FUZZY_PROFESSIONAL_EXECUTION_RULE}},
      {"AI3_DAILY_PROMPT", AI3_DAILY_PROMPT, "ai3",
       {AI3_DAILY_ROLE_TEXT, LEARNING_CORE, REVIEW_COMMON, AI3_LINKAGE_RULE, FREQUENCY_REVIEW_RULE,
        POSITIVE_EXPECTANCY_RULE, LIFECYCLE_AUDIT_RULE, INTRADAY_FOCUS_RULE, KEY_ZONE_CONTACT_RULE,
        FUZZY_PROFESSIONAL_EXECUTION_RULE}},
      {"TRADER_AI2_COMPACT_PROMPT", TRADER_AI2_COMPACT_PROMPT, "ai2", {TRADER_AI2_COMPACT_PROMPT}},
      {"TRADER_AI4_COMPACT_PROMPT", TRADER_AI4_COMPACT_PROMPT, "ai4", {TRADER_AI4_COMPACT_PROMPT}},
  };
}

// Blocks that stand as pieces of their own (the composites and the shared cores embed others).
std::vector<std::string_view> own_blocks() {
  // Each entry must occur exactly once or not at all in a prompt, which is why
  // PROFESSIONAL_TRADER_COGNITION is not here: the scalp prompt holds it twice, and a separate
  // test counts it. A new standalone block has to be added to this list as well as to the rows
  // using it, or its stray use in another prompt is not looked for.
  return {UNTRUSTED_KNOWLEDGE_RULE, SETTINGS_FIRST_RULE, CONFIDENCE_CALIBRATION_RULE, EXPERIENCE_APPLICATION_RULE,
          AI12_FREQUENCY_FEEDBACK_RULE, POSITIVE_EXPECTANCY_RULE, INTRADAY_FOCUS_RULE, MULTI_POSITION_AND_FAILURE_RULE,
          TRADE_FREQUENCY_AND_PROFILE_RULE, MT5_EXECUTION_AUTHORITY_RULE, KEY_ZONE_CONTACT_RULE,
          DETERMINISTIC_EXECUTION_FEEDBACK_RULE, FUZZY_PROFESSIONAL_EXECUTION_RULE, SCALP_EXECUTION_CONTRACT,
          SCALP_ENTRY_BALANCE_RULE, SCALP_PATH_QUALITY_RULE, SCALP_STOP_DISTANCE_REVIEW_RULE,
          SCALP_LOSS_PREVENTION_RULE, SCALP_CAUSAL_CONFIRMATION_RULE, AI2_RISK_BUDGET_RULE, MANAGEMENT_COMMON,
          SCALP_DIRECT_PARAGRAPH, EVENT_DRIVEN_AI4_RULE, REVIEW_COMMON, AI3_LINKAGE_RULE, FREQUENCY_REVIEW_RULE,
          LIFECYCLE_AUDIT_RULE, EXECUTION_COMMON_PARAGRAPH, MARKET_CONCEPT_LIBRARY, MARKET_REASONING_CORE,
          TRADE_PLANNING_CORE, POSITION_MANAGEMENT_CORE, LEARNING_CORE};
}

// Works in two passes per prompt: first the listed pieces are found one after another with a
// moving position, then every block from own_blocks() is counted over the whole text, so that a
// block which is repeated or does not belong is caught too.
TEST(TraderPrompts, EachPromptIsItsPiecesInTableOrderAndNoOtherBlock) {
  for (const PromptRow& row : assembly()) {
    SCOPED_TRACE(std::string(row.name));
    // The role text has to open the prompt; the ordered search below would by itself accept other
    // text in front of it.
    EXPECT_TRUE(row.text.starts_with(row.pieces.front()));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < row.pieces.size(); ++i) {
      // Starting at the end of the previous piece is what enforces the order: a piece that stands
      // only earlier in the text is not found from here.
      const std::size_t found = row.text.find(row.pieces[i], pos);
      // This has to abort the test instead of merely recording a failure, since found is used as
      // an offset below and npos would put substr out of range.
      ASSERT_NE(found, std::string_view::npos) << "piece " << i << " missing or out of order";
      // The first piece has nothing before it, so the joint is checked from the second piece on.
      // The two characters compared straddle the joint: the last one before the piece and the
      // piece's own first one. An appended block therefore has to begin with a newline, and the
      // text before it has to end with one.
      if (i > 0) {
        // Exactly one blank line stands before every appended block.
        EXPECT_EQ(row.text.substr(found - 1, 2), "\n\n") << "piece " << i;
        // A newline here as well would make a second blank line, so the preceding text may end in
        // one newline only.
        EXPECT_NE(row.text[found - 2], '\n') << "piece " << i;
      }
      // Moves past the whole piece, so the next search cannot match inside it, even where a
      // composite embeds another block.
      pos = found + row.pieces[i].size();
    }
    // After the last round pos is the end of the final piece, so anything appended to a prompt
    // without a table entry shows up as a difference here.
    EXPECT_EQ(pos, row.text.size()) << "text after the last piece";
    for (std::string_view block : own_blocks()) {
      // Views compare by content and not by address, so a block counts as listed when its
      // characters equal those of a piece.
      const bool listed = std::find(row.pieces.begin(), row.pieces.end(), block) != row.pieces.end();
      // These two blocks are not listed in a row themselves; they arrive inside MARKET_COMMON and
      // EXECUTION_COMMON. For AI2_PROMPT, which lists EXECUTION_COMMON, the expected count of
      // EXECUTION_COMMON_PARAGRAPH is thus 1 although the block is not among its pieces.
      const bool inside_composite =
          (block == MARKET_CONCEPT_LIBRARY && row.text.find(MARKET_COMMON) != std::string_view::npos) ||
          (block == EXECUTION_COMMON_PARAGRAPH && row.text.find(EXECUTION_COMMON) != std::string_view::npos);
      // The || binds tighter than the ?:, so either reason gives 1 and neither gives 0. An exact
      // count also catches a block that was appended once and embedded a second time. The message
      // shows just the first 40 characters, enough to tell which block it was.
      EXPECT_EQ(occurrences(row.text, block), listed || inside_composite ? 1u : 0u) << block.substr(0, 40);
    }
  }
}

// Covers texts that the piece table cannot fully describe because they also travel inside other
// blocks. SINGLE_TRADE_KNOWLEDGE is not a piece in any row, yet it must reach the four prompts
// named here exactly once and stay out of the other five.
TEST(TraderPrompts, SharedTextsStandWhereTheTableSays) {
  const std::vector<std::pair<std::string_view, std::string_view>> with_knowledge = {
      {"AI1_PROMPT", AI1_PROMPT},
      {"SCALP_AI1_EXECUTION_PROMPT", SCALP_AI1_EXECUTION_PROMPT},
      {"AI2_PROMPT", AI2_PROMPT},
      {"AI4_PENDING_PROMPT", AI4_PENDING_PROMPT}};
  for (const PromptRow& row : assembly()) {
    // Rows are matched by name, so renaming a row in assembly() without renaming it here turns its
    // expected count into 0.
    const bool expected = std::any_of(with_knowledge.begin(), with_knowledge.end(),
                                      [&](const auto& entry) { return entry.first == row.name; });
    EXPECT_EQ(occurrences(row.text, SINGLE_TRADE_KNOWLEDGE), expected ? 1u : 0u) << row.name;
    // The name prefix separates the two compact prompts from the seven full ones, which all list
    // INTRADAY_FOCUS_RULE as a piece.
    const bool compact = row.name.starts_with("TRADER_");
    EXPECT_EQ(occurrences(row.text, INTRADAY_FOCUS_RULE), compact ? 0u : 1u) << row.name;
    // The scalp prompt lists this text as a piece and receives a second copy inside another block,
    // hence 2. AI4_PENDING_PROMPT lists it and gets no further copy, while the other full prompts
    // do not list it and must receive their single copy embedded.
    EXPECT_EQ(occurrences(row.text, PROFESSIONAL_TRADER_COGNITION),
              compact ? 0u : row.name == "SCALP_AI1_EXECUTION_PROMPT" ? 2u : 1u)
        << row.name;
  }
}

// The function is given the prompt text and not the row name, so the wording alone must lead to
// the role. Several prompts share one: three rows expect "ai4", the pending, position and compact
// prompts. Rewording the start of a prompt can break this even when its pieces stay in order.
TEST(TraderPrompts, EveryRoleIsNamedInItsFirst600Characters) {
  for (const PromptRow& row : assembly()) EXPECT_EQ(guess_trader_role(row.text), row.role) << row.name;
}

// Checks the role text alone, which is enough for the whole prompt because the assembly test
// requires AI2_PROMPT to start with it.
TEST(TraderPrompts, Ai2SectionsKeepTheirOrderWithTheRoleStatement) {
  std::size_t pos = 0;
  for (int section = 1; section <= 19; ++section) {
    // The leading newline ties the number to the start of a line and keeps short numbers from
    // matching inside longer ones: "\n4. " does not occur in "\n14. ".
    const std::string mark = "\n" + std::to_string(section) + ". ";
    const std::size_t found = AI2_ROLE_TEXT.find(mark, pos);
    ASSERT_NE(found, std::string_view::npos) << "section " << section;
    pos = found + mark.size();
  }
  // The loop proves just that the numbers ascend. This search ties the role statement to number
  // 14, so inserting or removing a section before it fails here even when the numbering is still
  // complete.
  EXPECT_NE(AI2_ROLE_TEXT.find("\n14. Role statement: You are AI2, final planner for one MT5 trade idea"),
            std::string_view::npos);
}

// Follows the text from top to bottom: heading, twelve numbered titles, then the closing notes,
// with pos carrying the end of each match into the next search.
TEST(SingleTradeKnowledge, HeadingTwelveTitledPrinciplesAndClosingNotes) {
  // The text opens and closes with a newline, the same shape that the joints between prompt pieces
  // depend on.
  ASSERT_TRUE(SINGLE_TRADE_KNOWLEDGE.starts_with("\nSingle-position XAUUSDT trading knowledge and discipline:\n"));
  ASSERT_TRUE(SINGLE_TRADE_KNOWLEDGE.ends_with("\n"));
  // The position in this list gives the number, so "Trade location" at index 1 must appear as
  // "\n2. Trade location: ". Swapping two titles here breaks both lines.
  const std::vector<std::string_view> titles = {
      "Process before outcome", "Trade location",        "Structure and path",
      "Breakout discipline",    "Volume/Delta effort versus result", "Entry choice",
      "Stop placement",         "Target placement",      "Management",
      "One attempt and cooldown", "Session discipline",  "Evidence quality"};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const std::string line = "\n" + std::to_string(i + 1) + ". " + std::string(titles[i]) + ": ";
    const std::size_t found = SINGLE_TRADE_KNOWLEDGE.find(line, pos);
    ASSERT_NE(found, std::string_view::npos) << line;
    pos = found + line.size();
  }
  // The loop would pass with extra principles after the twelfth, so a further one is ruled out
  // separately.
  EXPECT_EQ(SINGLE_TRADE_KNOWLEDGE.find("\n13. "), std::string_view::npos);
  // Searching from pos demands the phrase after the twelfth title; a mention in an earlier
  // principle does not count.
  EXPECT_NE(SINGLE_TRADE_KNOWLEDGE.find("strategy notes", pos), std::string_view::npos);
}

// Every answer key, enum and fixed rule value that code or the model's contract relies on.
TEST(TraderPrompts, ContractKeysAndEnumsStandInTheirPrompts) {
  // Pairs a prompt with strings it must contain, in no particular order. Enum values keep their
  // quotes so that a longer word cannot stand in for them: "LIMIT" with quotes is not met by
  // PLACE_LIMIT. The scalp row asks for the phrase that forbids "LIMIT", whereas the AI2 row
  // expects it as a permitted value. Limits such as "1 to 120" or "at least 75" are matched as
  // literal wording, so changing one in a prompt means changing it here too.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {AI1_PROMPT,
       {"source", "symbol", "market_evolution_summary", "regime", "multi_timeframe_context", "key_zones",
        "significant_order_flow_zone_assessment", "prior_observation_verdict", "bullish_scenario",
        "bearish_scenario", "range_scenario", "scenario_probabilities", "expected_moves",
        "liquidity_delta_assessment", "invalidation_levels", "first_leg_direction", "first_leg_horizon_minutes",
        "first_leg_target_zone", "first_leg_invalidation", "first_leg_confidence", "remaining_day_forecast",
        "review_minutes", "confidence", "summary", "intraday_key_notes", "\"看涨\"", "\"看跌\"", "\"中性\"",
        "\"先跌后涨\"", "\"先涨后跌\"", "\"NEUTRAL\"", "minimum_decision_timeframe", "previous_observation_to_verify",
        "significant_order_flow_zones", "\"structure\"", "\"large_delta\"", "\"vwap\"", "\"liquidity\"", "\"multi\"",
        "mt5_execution_readiness", "\"VERIFIED_FLAT_READY\"", "\"NOT_READY\"", "\"RECLAIMED_LOW\"",
        "\"REJECTED_HIGH\"", "\"UNRESOLVED_LOW_CONTACT\"", "\"UNRESOLVED_HIGH_CONTACT\"",
        "\"market_entry_stale_rejected\"", "\"stop_inside_noise\"", "directional_thesis_quality",
        "entry_location_quality", "execution_confirmation_quality", "target_reachability",
        "stop_invalidation_quality", "regime_alignment", "countertrend_risk", "latency_staleness",
        "\"trend_pullback\"", "\"breakout_retest\"", "\"range_edge_rejection\"", "\"liquidity_sweep_reclaim\"",
        "\"PLACE_LIMIT\"", "\"CONFIRMED\"", "\"NOT_REQUIRED\"", "\"WAIT_REQUIRED\"", "\"REACTION\"",
        "pure_ai_max_positions", "neutral_reference_volume", "pending_guard_minimum_boundary_distance", "EVERY_ANALYSIS",
        "at least 5 confidence points"}},
      {SCALP_AI1_EXECUTION_PROMPT,
       {"\"PLAN_LONG\"", "\"PLAN_SHORT\"", "\"NO_TRADE\"", "first_leg_target_price", "entry_type", "never \"LIMIT\"",
        "entry_price", "trigger_price", "stop_price", "take_profit_price", "expected_holding_minutes",
        "recommended_risk_pct_total_balance", "wait_minutes", "entry_thesis_confidence",
        "estimated_target_before_stop_probability", "\"ENTER_NOW\"", "\"WAIT_FOR_LOCAL_CONFIRMATION\"",
        "\"PLACE_BREAKOUT_STOP\"", "entry_candidates", "zone_radius", "dwell_seconds", "confirmation_expires_seconds",
        "expires_minutes", "pre_breakout_compression_confirmed", "directional_order_flow_confirmed",
        "trigger_beyond_structure_and_noise", "continuation_expansion_confirmed",
        "room_to_next_liquidity_target_confirmed", "confirmation_confidence", "false_breakout_risk_pct",
        "pending_expected_path", "pending_invalidation", "cancel_if_price_reaches", "thesis", "reason",
        "recent_failed_location_guards", "\"blocked_same_setup\"", "normally 14 at confidence 55 or less",
        "wait_minutes of 5 or less"}},
      {AI2_PROMPT,
       {"\"NO_TRADE\"", "\"PLAN_LONG\"", "\"PLAN_SHORT\"", "wait_minutes", "current_market_path_summary",
        "most_likely_next_path", "side", "\"LONG\"", "\"SHORT\"", "\"MARKET\"", "\"LIMIT\"", "\"STOP_MARKET\"",
        "additional_entries", "confirmation", "expires_minutes", "expected_holding_minutes",
        "recommended_risk_pct_total_balance", "take_profit_reach_confidence",
        "stop_invalidation_resistance_confidence", "participant_intent_confidence", "estimated_fill_probability",
        "estimated_target_before_stop_probability", "breakout_confirmation", "countertrend_reversal",
        "structure_break_confirmed", "retest_or_reclaim_confirmed", "fresh_price_action_or_order_flow_confirmation",
        "pending_expected_path", "stages", "required_confirmations", "failure_signals", "pending_invalidation",
        "cancel_if_below", "cancel_if_above", "lower_reason", "upper_reason", "opposite_direction_rejection",
        "evidence", "counter_evidence", "cancellation_condition", "observation_plan", "hypothesis", "observe_items",
        "expected_confirmation", "disconfirming_evidence", "review_price_or_time", "decision_if_confirmed",
        "price_alert", "\"ABOVE\"", "\"BELOW\"", "minimum_no_trade_review_minutes",
        "maximum_no_trade_review_minutes", "minimum_pending_minutes", "maximum_pending_minutes", "92%",
        "execution_risk_budget", "stop_constraints", "previous_ai2_decision_memory", "continuity_contract",
        "recent_direction_context", "recent_pending_lifecycle", "\"position_finished\"", "35/35/30"}},
      {AI4_PENDING_PROMPT,
       {"whose AI2-approved lifetime exceeds 15 minutes", "\"KEEP_PENDING\"", "\"CANCEL_PENDING\"",
        "at least 75", "fill_before_expiry_probability", "original_thesis_status", "expected_path_alignment",
        "current_expected_stage", "next_expected_stage", "path_divergence_signals",
        "distance_and_volatility_assessment", "evidence", "counter_evidence", "reason", "remaining_minutes"}},
      {AI4_PROMPT,
       {"\"HOLD\"", "\"MOVE_STOP\"", "\"MOVE_TAKE_PROFIT\"", "\"MARKET_CLOSE\"", "original_thesis_status",
        "target_reach_probability", "stop_hit_probability", "new_stop_price", "new_take_profit_price",
        "structure_still_valid", "profit_lock_or_progress", "new_target_evidence", "hard_invalidation_confirmed",
        "adverse_acceptance_confirmed", "protective_urgency", "next_review_minutes", "1 to 120", "next_review_reason",
        "stop_maintenance_reason", "counter_evidence", "\"AI1_SCALP_DIRECT\"", "75 to 90%", "85%",
        "active_trade_lifecycle", "position_target_progress"}},
      {AI3_ROLLING_PROMPT,
       {"reviews", "latest_review", "aggregate", "repeated_loss_pattern", "direction_audit", "ai1_score",
        "ai2_score", "execution_score", "outcome_score", "calibration_direction", "calibration_confidence",
        "suggestions", "attribution_limits", "execution_failure_feedback", "temporary_constraint",
        "\"block_same_side_at_zone\"", "zone_price", "zone_radius", "expires_after_cycles",
        "required_release_evidence", "evidence_ids", "repeated_failure_pattern", "frequency_review",
        "next_cycle_frequency_adjustment", "\"slightly_more_active\"", "\"slightly_less_active\"", "\"neutral\"",
        "\"insufficient_evidence\"", "0 to 15", "applies_to", "avoid_patterns", "missed_valid_opportunities",
        "repeated_bad_order_count", "\"wrong_direction\"", "\"premature_entry\"", "\"limit_too_close\"",
        "\"limit_unreachable\"", "\"stop_inside_noise\"", "\"significant_zone_misread\"",
        "\"observation_not_verified\"", "\"target_unrealistic\"", "\"execution_failure\"", "\"randomness\"",
        "applies_to_profile", "applies_to_side_or_setup", "\"NOT_CALLED_SCALP\"", "completed_trade_lifecycles",
        "\"countertrend_top_picking\"", "\"late_trend_chase\"", "\"local_pause_false_confirmation\"",
        "\"stale_after_ai_latency\"", "\"full_stop_vs_small_win_asymmetry\"", "\"poor_location\""}},
      {AI3_DAILY_PROMPT,
       {"trading_day", "grade", "prediction_and_decision_summary", "account_result_summary", "serious_problems",
        "strengths", "ai1_score", "ai2_score", "ai4_score", "execution_score", "pnl_summary", "next_day_reference",
        "calibration_topics", "topic_key", "daily_evidence_count", "\"candidate\"", "\"repeated\"", "\"validated\"",
        "\"contradicted\"", "\"resolved\"", "applicable_setup", "suggestion", "invalidation", "attribution_limits",
        "frequency_review", "next_cycle_frequency_adjustment", "existing_topic_memory"}},
      {TRADER_AI2_COMPACT_PROMPT,
       {"\"NO_TRADE\"", "\"PLAN_LONG\"", "\"PLAN_SHORT\"", "\"MARKET\"", "\"LIMIT\"", "\"STOP_MARKET\"",
        "entry_price", "stop_price", "take_profit_price", "expires_minutes", "pending_invalidation",
        "observation_plan", "\"WAIT_FOR_LOCAL_CONFIRMATION\""}},
      {TRADER_AI4_COMPACT_PROMPT,
       {"\"HOLD\"", "\"MOVE_STOP\"", "\"MOVE_TAKE_PROFIT\"", "\"MARKET_CLOSE\"", "hard_invalidation_confirmed",
        "adverse_acceptance_confirmed", "protective_urgency", "next_review_minutes", "new_target_evidence",
        "evidence", "至少两条"}},
  };
  // Missing keys are recorded without stopping, so one run reports them all. The table holds no
  // prompt names, which is why the message quotes the first 50 characters of the text.
  for (const auto& [text, keys] : table) {
    for (std::string_view key : keys) {
      EXPECT_NE(text.find(key), std::string_view::npos) << key << " missing in " << text.substr(0, 50);
    }
  }
  // The compact planner asks for one layer; a compact review cannot cancel a pending order.
  EXPECT_EQ(TRADER_AI2_COMPACT_PROMPT.find("additional_entries"), std::string_view::npos);
  // Searched without quotes, so any mention fails, in contrast to AI4_PENDING_PROMPT, where the
  // quoted value is a required answer.
  EXPECT_EQ(TRADER_AI4_COMPACT_PROMPT.find("CANCEL_PENDING"), std::string_view::npos);
}

// The ready state forbids standing aside for lack of execution data, never a market-based NO_TRADE.
TEST(TraderPrompts, ExecutionAuthorityLeavesNoTradeOpen) {
  // Examining the rule itself is sufficient, because the assembly test fixes its place in the
  // three prompts that list it: AI1_PROMPT, the scalp prompt and AI2_PROMPT.
  EXPECT_EQ(MT5_EXECUTION_AUTHORITY_RULE.find("must not return NO_TRADE"), std::string_view::npos);
  // The check above would also pass on a text that never mentions NO_TRADE. This one demands the
  // sentence that keeps the answer open, word for word, so a rephrasing has to be carried over
  // here.
  EXPECT_NE(MT5_EXECUTION_AUTHORITY_RULE.find("NO_TRADE on market evidence remains a valid answer"),
            std::string_view::npos);
}

}  // namespace
}  // namespace brightloom::pure_ai
