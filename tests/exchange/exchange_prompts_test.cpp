/*
 * Checks the prompt texts handed to the trading AI roles, both as wording and as a contract with
 * the code that supplies their input. Two tests look at assembly: one at the sentences rewritten
 * in the AI2 head, the other at which blocks each finished text holds and in what order. A third
 * pins the edge newlines and key phrases of single blocks. The last builds tables of the JSON keys
 * that callers send, partly by running the real builders and partly by hand, then checks the names
 * and dotted paths found in each prompt against them. A reworded block or a renamed content key
 * therefore has to be matched here.
 */
#include "brightloom/exchange/exchange_prompts.h"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/concept_library.h"
#include "brightloom/ai/decision_core.h"
#include "brightloom/context/execution_feedback.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/pure_ai/ai_client.h"
#include "brightloom/pure_ai/single_trade_knowledge.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/position_sizing.h"
#include "support/exchange_market_fixture.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

namespace blocks = exchange_prompts;

// The search restarts one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". Pass a non-empty piece, because an empty one matches at every position.
std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The length test must come first. With a tail longer than the text the unsigned subtraction would
// wrap to a huge offset and compare would throw std::out_of_range.
bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ExchangePrompts, Ai2ReplacementsTurnTheSingleTradeHeadIntoLayeredPlanning) {
  // The head still says what the replacements act on.
  const std::string head(blocks::AI2_HEAD);
  // These three checks guard the ones below. If the head were reworded, the old sentences would be
  // missing from the final prompt anyway, and the "is gone" checks would pass without any
  // replacement having happened.
  EXPECT_NE(head.find("You are AI2, final planner for exactly one perpetual-swap trade."), std::string::npos);
  EXPECT_NE(head.find("No adding, hedging or second entry."), std::string::npos);
  EXPECT_NE(head.find("take_profit_price, expires_minutes"), std::string::npos);

  const std::string& ai2 = EXCHANGE_AI2_PROMPT();
  EXPECT_NE(ai2.find("You are AI2, final planner for one perpetual-swap trade idea."), std::string::npos);
  // The new wording being present does not prove the old wording is gone, so both are checked. A
  // prompt holding both would give the model contradictory limits on the number of entries.
  EXPECT_EQ(ai2.find("final planner for exactly one"), std::string::npos);
  EXPECT_EQ(ai2.find("No adding, hedging or second entry."), std::string::npos);
  EXPECT_NE(ai2.find(blocks::AI2_LAYERED_ENTRIES), std::string::npos);
  EXPECT_NE(ai2.find("take_profit_price, additional_entries, expires_minutes"), std::string::npos);
  // With additional_entries placed between the two names, the old pair is no longer adjacent. A
  // hit here means some copy of the field list was left unchanged.
  EXPECT_EQ(ai2.find("take_profit_price, expires_minutes"), std::string::npos);
}

// One expected prompt layout. The views and the reference do not own their text, so whatever they
// point to must outlive the table.
struct Assembly {
  const char* name;
  // Held by reference, so the prompt functions must return a reference to a string that lives on.
  // A temporary would be destroyed once the table is built and leave this dangling.
  const std::string& text;
  std::string_view head;
  std::vector<std::string_view> in_order;  // each found after the one before
  // Blocks that belong to other roles or variants, and must not occur anywhere in this text.
  std::vector<std::string_view> absent;
  std::string_view last;                   // the text ends with it
  const char* role;                        // what the AI client reads from the text
};

TEST(ExchangePrompts, EachTextHoldsItsBlocksInOrder) {
  using namespace blocks;
  // The ordered lists need not be complete, since other text may stand between two listed blocks.
  // The ai2 row gives its opening words as a literal instead of AI2_HEAD, because the replacements
  // change that head and the original no longer appears whole. The pending row expects role "ai4",
  // the same as the position management prompt.
  const std::vector<Assembly> cases = {
      {"ai1",
       EXCHANGE_AI1_PROMPT(),
       AI1_HEAD,
       {MARKET_REASONING_CORE, pure_ai::SINGLE_TRADE_KNOWLEDGE, MARKET_CONCEPT_LIBRARY, KEY_ZONE_CONTACT_RULE,
        SETTINGS_FIRST_RULE, EXCHANGE_VENUE_CAPABILITY_RULE, AI12_FREQUENCY_FEEDBACK_RULE, INTRADAY_FOCUS_RULE,
        MULTI_POSITION_AND_FAILURE_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE},
       {SCALP_EXECUTION_CONTRACT, SCALP_PRICE_INVARIANT_CHECK, POSITIVE_EXPECTANCY_RULE, EXCHANGE_SHORT_ACTIVITY_RULE},
       EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE,
       "ai1"},
      {"scalp ai1",
       EXCHANGE_SCALP_AI1_EXECUTION_PROMPT(),
       AI1_HEAD,
       {MARKET_REASONING_CORE, KEY_ZONE_CONTACT_RULE, SCALP_EXECUTION_CONTRACT, EXCHANGE_SCALP_ENTRY_BALANCE_RULE,
        EXCHANGE_SCALP_PATH_QUALITY_RULE, EXCHANGE_VENUE_CAPABILITY_RULE, MULTI_POSITION_AND_FAILURE_RULE,
        SCALP_PRICE_INVARIANT_CHECK, SETTINGS_FIRST_RULE, AI12_FREQUENCY_FEEDBACK_RULE, POSITIVE_EXPECTANCY_RULE,
        INTRADAY_FOCUS_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE, EXCHANGE_SCALP_LOSS_PREVENTION_RULE,
        EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE},
       {EXCHANGE_SHORT_ACTIVITY_RULE, AI2_HEAD},
       EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE,
       "ai1"},
      {"ai2",
       EXCHANGE_AI2_PROMPT(),
       "Exchange final planner (AI2)",
       {TRADE_PLANNING_CORE, pure_ai::SINGLE_TRADE_KNOWLEDGE, SETTINGS_FIRST_RULE, EXCHANGE_VENUE_CAPABILITY_RULE,
        AI12_FREQUENCY_FEEDBACK_RULE, EXCHANGE_SHORT_ACTIVITY_RULE, POSITIVE_EXPECTANCY_RULE, INTRADAY_FOCUS_RULE,
        MULTI_POSITION_AND_FAILURE_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE},
       {MARKET_CONCEPT_LIBRARY, KEY_ZONE_CONTACT_RULE, SCALP_EXECUTION_CONTRACT},
       EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE,
       "ai2"},
      {"pending",
       EXCHANGE_PENDING_PROMPT(),
       PENDING_HEAD,
       {POSITION_MANAGEMENT_CORE, SETTINGS_FIRST_RULE, PROFESSIONAL_TRADER_COGNITION, INTRADAY_FOCUS_RULE},
       {AI4_TAKE_PROFIT_EXTENSION_RULE, EXCHANGE_EVENT_DRIVEN_AI4_RULE},
       INTRADAY_FOCUS_RULE,
       "ai4"},
      {"ai4",
       EXCHANGE_AI4_PROMPT(),
       AI4_HEAD,
       {POSITION_MANAGEMENT_CORE, SETTINGS_FIRST_RULE, AI4_TAKE_PROFIT_EXTENSION_RULE, INTRADAY_FOCUS_RULE,
        AI4_SCALP_PLAN_NOTE, EXCHANGE_EVENT_DRIVEN_AI4_RULE},
       {PENDING_HEAD},
       EXCHANGE_EVENT_DRIVEN_AI4_RULE,
       "ai4"},
      {"ai3",
       EXCHANGE_AI3_PROMPT(),
       AI3_HEAD,
       {LEARNING_CORE, EXCHANGE_AI3_LINKAGE_RULE, SETTINGS_FIRST_RULE, FREQUENCY_REVIEW_RULE, POSITIVE_EXPECTANCY_RULE,
        EXCHANGE_LIFECYCLE_AUDIT_RULE, INTRADAY_FOCUS_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE},
       {AI3_DAILY_HEAD},
       EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE,
       "ai3"},
      {"ai3 daily",
       EXCHANGE_AI3_DAILY_PROMPT(),
       AI3_DAILY_HEAD,
       {LEARNING_CORE, EXCHANGE_AI3_LINKAGE_RULE, SETTINGS_FIRST_RULE, FREQUENCY_REVIEW_RULE, POSITIVE_EXPECTANCY_RULE,
        EXCHANGE_LIFECYCLE_AUDIT_RULE, INTRADAY_FOCUS_RULE, EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE},
       {DETERMINISTIC_EXECUTION_FEEDBACK_RULE, AI3_HEAD},
       EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE,
       "ai3"},
  };
  for (const Assembly& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test that does not scan the rest of the text.
    EXPECT_EQ(c.text.rfind(c.head, 0), 0u);
    std::size_t at = 0;
    for (std::string_view piece : c.in_order) {
      // Each search begins where the previous block ended, so blocks may neither swap places nor
      // overlap. A 40-character block found at 100 makes the next search start at 140.
      const std::size_t found = c.text.find(piece, at);
      // This has to be an ASSERT: going on with npos would wrap the next start position and report
      // misleading failures. It leaves the whole test, so later rows are not checked until this
      // one is mended.
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece.substr(0, 60);
      at = found + piece.size();
    }
    for (std::string_view piece : c.absent) EXPECT_EQ(c.text.find(piece), std::string::npos) << piece.substr(0, 60);
    EXPECT_TRUE(ends_with(c.text, c.last));
    // The role is worked out from the prompt text alone, so an edit to a head can change which
    // role the client sees even when all blocks are in place.
    EXPECT_EQ(pure_ai::guess_trader_role(c.text), c.role);
    EXPECT_NE(c.text.find("JSON"), std::string::npos);
    // The ordered search proves only that a block is present. Counting also catches a block
    // appended twice, for example once through a shared core and once directly.
    EXPECT_EQ(count_of(c.text, SETTINGS_FIRST_RULE), 1u);
    EXPECT_EQ(count_of(c.text, INTRADAY_FOCUS_RULE), 1u);
  }

  // The scalp text carries the cognition loop once inside the reasoning core and once on its own.
  EXPECT_EQ(count_of(EXCHANGE_SCALP_AI1_EXECUTION_PROMPT(), PROFESSIONAL_TRADER_COGNITION), 2u);
  // This text also includes the reasoning core, so its single copy is the one inside that core.
  // Appending the block separately here would raise the count to 2.
  EXPECT_EQ(count_of(EXCHANGE_AI1_PROMPT(), PROFESSIONAL_TRADER_COGNITION), 1u);
  // "++" leaves exactly the two line breaks between the blocks.
  const std::string joint = std::string(INTRADAY_FOCUS_RULE) + "\n\n" + std::string(PROFESSIONAL_TRADER_COGNITION);
  // The focus rule already ends with a newline of its own, which the next test verifies, so in the
  // finished text the two separator breaks follow that one.
  EXPECT_NE(EXCHANGE_SCALP_AI1_EXECUTION_PROMPT().find(joint), std::string::npos);
  // "+" joins the AI4 appendices directly.
  EXPECT_NE(EXCHANGE_AI4_PROMPT().find(std::string(SETTINGS_FIRST_RULE) + std::string(AI4_TAKE_PROFIT_EXTENSION_RULE)),
            std::string::npos);
  // Even with no separator the blocks do not run together: the first ends with a newline and the
  // second begins with one, which leaves a blank line between them.
  EXPECT_NE(EXCHANGE_AI4_PROMPT().find(std::string(INTRADAY_FOCUS_RULE) + std::string(AI4_SCALP_PLAN_NOTE)),
            std::string::npos);
}

TEST(ExchangePrompts, BlocksKeepTheirExactWordingAndValues) {
  using namespace blocks;
  // Blocks in this list carry their own line breaks at both ends, which is what lets them be
  // joined directly. A new block meant to be appended that way belongs here as well.
  for (std::string_view block :
       {SETTINGS_FIRST_RULE, KEY_ZONE_CONTACT_RULE, EXCHANGE_SCALP_ENTRY_BALANCE_RULE, EXCHANGE_SCALP_PATH_QUALITY_RULE,
        EXCHANGE_AI3_LINKAGE_RULE, EXCHANGE_VENUE_CAPABILITY_RULE, FREQUENCY_REVIEW_RULE, AI12_FREQUENCY_FEEDBACK_RULE,
        EXCHANGE_SHORT_ACTIVITY_RULE, POSITIVE_EXPECTANCY_RULE, EXCHANGE_LIFECYCLE_AUDIT_RULE, INTRADAY_FOCUS_RULE,
        MULTI_POSITION_AND_FAILURE_RULE, TRADE_FREQUENCY_AND_PROFILE_RULE, DETERMINISTIC_EXECUTION_FEEDBACK_RULE,
        EXCHANGE_FUZZY_PROFESSIONAL_EXECUTION_RULE, EXCHANGE_EVENT_DRIVEN_AI4_RULE, EXCHANGE_SCALP_LOSS_PREVENTION_RULE,
        EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE, SCALP_EXECUTION_CONTRACT, SCALP_PRICE_INVARIANT_CHECK,
        AI4_TAKE_PROFIT_EXTENSION_RULE, AI4_SCALP_PLAN_NOTE}) {
    // Stops before front() and back() are called on an empty view, which is undefined behaviour.
    // Requiring more than two characters also rejects a block made of nothing but its two
    // newlines.
    ASSERT_GT(block.size(), 2u);
    EXPECT_EQ(block.front(), '\n') << block.substr(0, 60);
    EXPECT_EQ(block.back(), '\n') << block.substr(0, 60);
  }
  // Pairs a block with a phrase it must contain word for word.
  struct Fragment {
    std::string_view block;
    const char* text;
  };
  // These phrases carry thresholds, allowed values and limits, so changing a number in a prompt
  // means changing it here too. The AI2 phrases are looked up in the raw head, not in the
  // assembled prompt. The Chinese phrases are matched byte by byte, so this source and the prompt
  // source must share one encoding.
  const Fragment fragments[] = {
      {EXCHANGE_VENUE_CAPABILITY_RULE,
       "category one of data_freshness, account_permission, minimum_quantity, price_legality, protection_capability, "
       "risk_limit, venue_rule"},
      {EXCHANGE_VENUE_CAPABILITY_RULE, "such as current OKX protected-entry support"},
      {FREQUENCY_REVIEW_RULE, "direction (slightly_more_active, slightly_less_active or neutral), strength 0 to 15"},
      {AI3_DAILY_HEAD, "status (one of candidate, repeated, validated, contradicted, resolved)"},
      {AI3_HEAD, "Four such losses justify a strong setup-specific pause, never a forced opposite trade."},
      {EXCHANGE_SCALP_ENTRY_BALANCE_RULE, "Short-profile entry selection has no target ratio."},
      {EXCHANGE_SCALP_LOSS_PREVENTION_RULE, "repeated small wins cannot justify larger ordinary full-stop losses"},
      {EXCHANGE_SCALP_CAUSAL_CONFIRMATION_RULE,
       "Frequency changes review cadence/selectivity and is never a daily fill quota."},
      {MULTI_POSITION_AND_FAILURE_RULE, "maximum five total"},
      {EXCHANGE_EVENT_DRIVEN_AI4_RULE, "MARKET_CLOSE has no single 85% gate"},
      {EXCHANGE_EVENT_DRIVEN_AI4_RULE, "must not wait for the normal 30/60/120-minute interval"},
      {AI4_HEAD, "one wick, one candle, Delta alone or ordinary pullback does not"},
      {AI4_HEAD, "without all three the controller preserves the original TP"},
      {PENDING_HEAD, "whose AI2-approved lifetime exceeds 15 minutes"},
      {PENDING_HEAD, "CANCEL requires confidence >=75"},
      {AI2_HEAD, "roughly 35/35/30 as a rolling preference"},
      {AI2_HEAD, "rather than a fixed 92% gate"},
      {AI2_HEAD, "Recommended risk is maximum account-equity loss at SL, not quantity."},
      {AI2_HEAD, "waiting is a test, never delayed permission to enter"},
      {AI2_HEAD, "Never let a pending order fill and only then decide breakout versus reversal."},
      {AI2_HEAD, "If constraints.limit_min_confidence is exactly 0"},
      {AI2_HEAD, "currently 1 minute for every profile; there is no 15-minute minimum"},
      {AI2_HEAD, "such as 4310 or 4132"},
      {SCALP_EXECUTION_CONTRACT, "10 s at 56 to 65 and 6 s above 65"},
      {AI1_HEAD, "elapsed time alone is never confirmation"},
      {AI1_HEAD, "not automatic support/resistance"},
      {AI4_TAKE_PROFIT_EXTENSION_RULE, "TP后移不是默认动作"},
      {EXCHANGE_SHORT_ACTIVITY_RULE, "中短线"},
  };
  for (const Fragment& f : fragments) EXPECT_NE(f.block.find(f.text), std::string_view::npos) << f.text;
}

// ---- Content keys -----------------------------------------------------------------------------------

using KeySet = std::set<std::string>;

// Collects only the top level. Nested objects need their own call, as trade_frequency gets below.
KeySet keys_of(const Json& object) {
  KeySet keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// What the callers send, top-level keys by caller, and the members of the records the texts reach
// into, taken from the builders themselves wherever they are built here.
struct SentContent {
  // Caller name to the top-level keys of the content it sends. The caller names serve as labels
  // only; the checks use the merged set from all().
  std::map<std::string, KeySet> by_caller;
  std::map<std::string, KeySet> members;  // dotted head -> its member keys

  // Merging drops the information about who sends what. Membership in the result means that at
  // least one caller sends the key, not that the caller of a particular prompt does.
  KeySet all() const {
    KeySet out;
    for (const auto& [caller, keys] : by_caller) out.insert(keys.begin(), keys.end());
    return out;
  }
};

// Fills both tables. Sets written out by hand must be kept in step with the callers, while sets
// taken from a builder follow it on their own.
SentContent sent_content() {
  // Shared by both analysis calls and merged into each of their sets below.
  const KeySet common = {"instrument_context",        "position_sizing_context",         "deterministic_execution_feedback",
                         "recent_failed_location_guards", "time_and_news_context",       "prior_daily_summaries_with_decay",
                         "cumulative_ai3_topic_memory", "imported_ai_experience",        "assistant_preferences",
                         "intraday_focus_fallback",    "ai3_feedback"};
  SentContent sent;
  KeySet ai1 = {"exchange_market", "timeframe_profile", "user_trading_settings", "previous_observation_to_verify",
                "relevant_shared_knowledge"};
  ai1.insert(common.begin(), common.end());
  KeySet ai2 = {"exchange_market",       "timeframe_profile",       "account",
                "constraints",           "current_ai1",             "ai3_feedback",
                "recent_direction_context", "previous_ai2_decision", "previous_observation_to_verify",
                "relevant_shared_knowledge"};
  // Set insertion ignores duplicates: ai3_feedback stands in both lists, so 10 own keys and 11
  // common ones give 20, not 21.
  ai2.insert(common.begin(), common.end());
  sent.by_caller["analysis ai1"] = ai1;
  sent.by_caller["analysis ai2"] = ai2;
  sent.by_caller["pending review"] = {"exchange_market", "timeframe_profile", "original_ai2_plan", "pending_lifecycle",
                                      "owned_order_state", "intraday_focus_fallback"};
  sent.by_caller["management"] = {"exchange_market",         "timeframe_profile",   "intraday_focus_fallback",
                                  "position",                "owned_order_state",   "position_target_progress",
                                  "protective_orders",       "original_ai2_plan",   "active_trade_lifecycle",
                                  "imported_ai_experience",  "relevant_shared_knowledge"};
  sent.by_caller["rolling review"] = {"ai1",  "ai2", "ai4", "orders", "current_market", "recent_direction_context",
                                      "relevant_shared_knowledge", "completed_trade_lifecycles",
                                      "active_trade_lifecycle", "deterministic_execution_feedback",
                                      "intraday_focus_fallback", "frequency_review", "timeframe_profile",
                                      "imported_ai_experience"};
  sent.by_caller["daily review"] = {"trading_day",     "timeframe_profile",          "evidence",
                                    "frequency_review", "intraday_focus_fallback",   "prior_daily_summaries_with_decay",
                                    "existing_topic_memory", "imported_ai_experience", "relevant_shared_knowledge"};

  // The order matters. The swing profile is built before the setting changes to short, and the
  // user settings are built afterwards, so that config and btc_short agree.
  Config config;
  config.set(keys::pure_ai_timeframe_profile, "swing");
  const ExchangeTimeframeProfile swing = detail::_profile(config, "BTCUSDT");
  config.set(keys::pure_ai_timeframe_profile, "short");
  const ExchangeTimeframeProfile btc_short = detail::_profile(config, "BTCUSDT");
  const Json settings = detail::_user_trading_settings(config, btc_short, "binance", "BTCUSDT", "USDT");

  // A prompt may mention a member that only one kind of profile writes, so the keys of both
  // profiles are accepted.
  KeySet profile = keys_of(swing.to_json());
  for (const std::string& key : keys_of(btc_short.to_json())) profile.insert(key);
  sent.members["timeframe_profile"] = profile;
  sent.members["user_trading_settings"] = keys_of(settings);
  // The constraints record is treated as the user settings plus the planner's extra limits, so any
  // settings key is also valid after "constraints.".
  KeySet constraints = keys_of(settings);
  for (const char* key : {"reward_risk_policy", "timeframe_weights", "minimum_entry_quality", "price_horizon_instruction",
                          "minimum_pending_minutes", "maximum_pending_minutes", "maximum_holding_minutes",
                          "minimum_no_trade_review_minutes", "maximum_no_trade_review_minutes",
                          "pending_guard_minimum_boundary_distance", "pending_guard_distance_timeframe",
                          "pending_guard_rule", "supported_entry_types", "stop_market_minimum_confidence",
                          "zero_confidence_execution_required"}) {
    constraints.insert(key);
  }
  sent.members["constraints"] = constraints;
  // Gives the nested record a table under its own name, which the path walk needs for a path that
  // goes one level deeper than user_trading_settings.
  sent.members["trade_frequency"] = keys_of(settings["trade_frequency"]);

  // A fixed time, 1700000040 + 14400 + 5 = 1700014445, keeps the built market independent of when
  // the test runs.
  const testing::FakeClock clock{1700000040.0 + 240 * 60 + 5};
  KeySet market = keys_of(detail::_compact_market(testing::exchange_market({}), btc_short, clock));
  // These two keys are added by hand on top of what the builder returns for the default fixture.
  // Inserting them does no harm if the builder already wrote them.
  market.insert("significant_order_flow_zones");
  market.insert("market_structure_map");
  sent.members["exchange_market"] = market;

  SizingContextInputs inputs;
  inputs.sizing_mode = "auto";
  // Only the key names are used, so an empty list and otherwise default inputs are enough,
  // provided the builder writes its keys for them.
  sent.members["position_sizing_context"] = keys_of(sizing_context(Json::array(), "binance", "BTCUSDT", inputs));
  // A default feedback object stands for all of them, so a member that to_json wrote only when
  // filled would be missing from this table.
  sent.members["deterministic_execution_feedback"] = keys_of(ExecutionFeedback{}.to_json());

  // The AI3 answer after normalisation, as latest_ai3.json holds it.
  sent.members["ai3_feedback"] = {"reviews", "latest_review", "aggregate", "repeated_loss_pattern", "direction_audit",
                                  "ai1_score", "ai2_score", "execution_score", "outcome_score",
                                  "calibration_direction", "calibration_confidence", "suggestions",
                                  "attribution_limits", "execution_failure_feedback", "frequency_review",
                                  "next_cycle_frequency_adjustment", "review_time_utc", "feedback_scope"};
  // A plan record: the AI2 answer (or the scalp AI1 answer) with the engine's marks.
  const KeySet plan = {"action", "side", "entry_type", "entry_price", "stop_price", "take_profit_price", "trigger_price",
                       "confidence", "pending_expected_path", "pending_invalidation", "observation_plan",
                       "price_alert", "additional_entries", "execution_mode", "entry_candidates", "reason", "thesis",
                       "_decision_role", "_decision_time", "_timeframe_profile", "_pending_outcome",
                       "_pending_rule_trigger"};
  sent.members["original_ai2_plan"] = plan;
  // The plan under review and the previous decision share one record shape, so a new plan field is
  // added once and accepted under both heads.
  sent.members["previous_ai2_decision"] = plan;
  sent.members["pending_lifecycle"] = {"age_minutes", "remaining_minutes", "pending_guard"};
  // The daily review nests under this key several records that the rolling review sends at the top
  // level.
  sent.members["evidence"] = {"ai1", "ai2", "ai4", "orders", "completed_trade_lifecycles", "frequency_review"};
  return sent;
}

// Every "a.b.c" path of `text` whose head is a content key.
std::vector<std::string> dotted_paths(const std::string& text, const KeySet& heads) {
  // Needs at least one dot with a name on each side, so a key that ends a sentence is not taken
  // for a path, nor is a decimal such as 1.5. It is static because compiling a std::regex is
  // costly.
  static const std::regex path(R"([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), path); it != std::sregex_iterator(); ++it) {
    const std::string found = it->str();
    // The head filter drops dotted text that is not a path into the content. "e.g." matches as
    // "e.g", but "e" is no content key, so it is skipped.
    if (heads.count(found.substr(0, found.find('.')))) out.push_back(found);
  }
  return out;
}

// Underscores and digits count as part of a word, so "ai1" is not found inside "current_ai1" or
// "ai1_score", and case matters too. The word goes into the pattern unescaped and must therefore
// consist of letters, digits and underscores.
bool names_word(const std::string& text, const std::string& word) {
  const std::regex whole("(^|[^A-Za-z0-9_])" + word + "([^A-Za-z0-9_]|$)");
  return std::regex_search(text, whole);
}

TEST(ExchangePrompts, EveryContentKeyNamedIsOneTheCallersSend) {
  const SentContent sent = sent_content();
  const KeySet all = sent.all();
  // The keys listed are those the prompt must mention; the list does not have to name every key
  // the prompt uses. As in the layout table, the text is a reference and must outlive the row.
  struct Named {
    const char* prompt;
    const std::string& text;
    std::vector<std::string> keys;
  };
  const std::vector<Named> cases = {
      {"ai1",
       EXCHANGE_AI1_PROMPT(),
       {"user_trading_settings", "timeframe_profile", "exchange_market", "previous_observation_to_verify",
        "relevant_shared_knowledge", "intraday_focus_fallback", "deterministic_execution_feedback", "ai3_feedback",
        "position_sizing_context", "imported_ai_experience", "prior_daily_summaries_with_decay"}},
      {"scalp ai1",
       EXCHANGE_SCALP_AI1_EXECUTION_PROMPT(),
       {"user_trading_settings", "timeframe_profile", "exchange_market", "recent_failed_location_guards",
        "deterministic_execution_feedback", "intraday_focus_fallback", "position_sizing_context"}},
      {"ai2",
       EXCHANGE_AI2_PROMPT(),
       {"constraints", "current_ai1", "ai3_feedback", "recent_direction_context", "previous_ai2_decision",
        "previous_observation_to_verify", "relevant_shared_knowledge", "user_trading_settings", "timeframe_profile",
        "intraday_focus_fallback", "position_sizing_context", "deterministic_execution_feedback"}},
      {"pending",
       EXCHANGE_PENDING_PROMPT(),
       {"original_ai2_plan", "pending_lifecycle", "owned_order_state", "exchange_market", "timeframe_profile",
        "intraday_focus_fallback"}},
      {"ai4",
       EXCHANGE_AI4_PROMPT(),
       {"original_ai2_plan", "timeframe_profile", "active_trade_lifecycle", "position_target_progress", "position",
        "protective_orders", "owned_order_state", "relevant_shared_knowledge", "imported_ai_experience",
        "intraday_focus_fallback"}},
      {"ai3",
       EXCHANGE_AI3_PROMPT(),
       {"ai1", "ai2", "ai4", "orders", "current_market", "recent_direction_context", "completed_trade_lifecycles",
        "deterministic_execution_feedback", "frequency_review", "timeframe_profile", "intraday_focus_fallback",
        "relevant_shared_knowledge", "imported_ai_experience"}},
      {"ai3 daily",
       EXCHANGE_AI3_DAILY_PROMPT(),
       {"trading_day", "evidence", "prior_daily_summaries_with_decay", "existing_topic_memory", "frequency_review",
        "timeframe_profile", "intraday_focus_fallback", "relevant_shared_knowledge", "imported_ai_experience"}},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.prompt);
    for (const std::string& key : c.keys) {
      EXPECT_TRUE(names_word(c.text, key)) << key << " is not named";
      // Checked against the merged set. The ai2 row, for instance, lists user_trading_settings,
      // which is recorded under the ai1 analysis call and is accepted from there.
      EXPECT_TRUE(all.count(key)) << key << " is sent by no caller";
    }
    // Each path into a record names members the record has.
    for (const std::string& found : dotted_paths(c.text, all)) {
      std::string head = found.substr(0, found.find('.'));
      std::string rest = found.substr(found.find('.') + 1);
      // Walks the path one step at a time. For a.b.c it checks that a has b, then moves on and
      // checks that b has c. Tables are found by the last name alone, so a record has the same
      // members wherever it is nested.
      while (true) {
        const std::string member = rest.substr(0, rest.find('.'));
        // Must stop here, because at() below throws for an unknown head. A path such as
        // evidence.orders.x passes its first step and then fails, as orders has no member table;
        // going deeper into a record requires adding one.
        ASSERT_TRUE(sent.members.count(head)) << found << ": no member table for " << head;
        EXPECT_TRUE(sent.members.at(head).count(member)) << found << ": " << head << " has no " << member;
        // The last member has no dot after it. Without this exit, npos + 1 would wrap to 0 and
        // rest would never get shorter.
        if (rest.find('.') == std::string::npos) break;
        head = member;
        rest = rest.substr(rest.find('.') + 1);
      }
    }
  }
}

}  // namespace
}  // namespace brightloom
