/*
 * Checks the finished prompt strings of the martingale roles against the parts they are built
 * from. The first test rebuilds each prompt from its base text and an ordered list of block names,
 * looks the names up in one shared table and demands an exact match, then searches the prompt for
 * blocks it should not hold. The second test pins opening sentences and selected rules as literal
 * text, so rewording one of them fails there even though the rebuilt prompt still matches.
 */
#include "brightloom/martingale/ai_prompts.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/concept_library.h"
#include "brightloom/ai/decision_core.h"
#include "brightloom/martingale/martingale_continuation.h"

namespace brightloom::martingale {
namespace {

// Pairs a block's text with the identifier it is declared under, so a failed check can print a
// name instead of a long text.
struct Block {
  const char* name;
  std::string_view text;
};

// A new prompt block must be added here too: the lookup by name fails without it, and the search
// for unlisted blocks cannot notice a text it does not know.
const std::vector<Block>& all_blocks() {
  static const std::vector<Block> blocks = {
      {"EVIDENCE_DISCIPLINE_RULE", EVIDENCE_DISCIPLINE_RULE},
      {"MARKET_REASONING_CORE", MARKET_REASONING_CORE},
      {"MARKET_CONCEPT_LIBRARY", MARKET_CONCEPT_LIBRARY},
      {"INSTRUMENT_SCOPE_RULE", INSTRUMENT_SCOPE_RULE},
      {"SETTINGS_FIRST_RULE", SETTINGS_FIRST_RULE},
      {"USER_PREFERENCE_RULE", USER_PREFERENCE_RULE},
      {"INTRADAY_FOCUS_RULE", INTRADAY_FOCUS_RULE},
      {"MARTINGALE_CONTEXT_CONTRACT", MARTINGALE_CONTEXT_CONTRACT},
      {"POSITIVE_EXPECTANCY_AND_LOSS_RULE", POSITIVE_EXPECTANCY_AND_LOSS_RULE},
      {"MARTINGALE_REGIME_GUARD", MARTINGALE_REGIME_GUARD},
      {"MARTINGALE_FREQUENCY_RULE", MARTINGALE_FREQUENCY_RULE},
      {"MARTINGALE_RANGE_FOCUS_RULE", MARTINGALE_RANGE_FOCUS_RULE},
      {"MARTINGALE_FORWARD_OUTLOOK_RULE", MARTINGALE_FORWARD_OUTLOOK_RULE},
      {"AI_PENDING_ACTION_SEMANTICS", AI_PENDING_ACTION_SEMANTICS},
      {"MARTINGALE_CHINESE_OUTPUT_RULE", MARTINGALE_CHINESE_OUTPUT_RULE},
      {"MARTINGALE_AI_PENDING_RULE", MARTINGALE_AI_PENDING_RULE},
      {"CONTINUATION_PLAN_RULE", CONTINUATION_PLAN_RULE},
      {"AI2_CONCEPT_PARAGRAPH", AI2_CONCEPT_PARAGRAPH},
      {"AI2_PREFERENCE_PARAGRAPH", AI2_PREFERENCE_PARAGRAPH},
      {"CLOSING_CONCEPT_PARAGRAPH", CLOSING_CONCEPT_PARAGRAPH},
  };
  return blocks;
}

std::string_view block(const std::string& name) {
  for (const Block& b : all_blocks()) {
    if (name == b.name) return b.text;
  }
  // A misspelt name is recorded as a failure but does not stop the caller, which goes on with an
  // empty view.
  ADD_FAILURE() << "no block " << name;
  return {};
}

struct Composition {
  const std::string* prompt;
  std::string_view base;
  std::vector<std::string> blocks;
};

// The blocks in order after the base text, each after exactly one blank line, and no other block.
void expect_composition(const Composition& c) {
  ASSERT_TRUE(c.prompt->starts_with(c.base));
  std::string expected(c.base);
  // With base B and blocks X and Y this builds B, blank line, X, blank line, Y. The separator goes
  // in front of each block, so the prompt must end exactly where its last block ends.
  for (const std::string& name : c.blocks) expected += "\n\n" + std::string(block(name));
  EXPECT_EQ(*c.prompt, expected);
  for (const Block& b : all_blocks()) {
    const bool listed = std::find(c.blocks.begin(), c.blocks.end(), b.name) != c.blocks.end();
    // The equality above already fixes the whole text. This search adds the name of the stray
    // block to the report, and also fails if a base or a listed block quotes an unlisted block in
    // full.
    if (!listed) {
      EXPECT_EQ(c.prompt->find(b.text), std::string::npos) << b.name;
    }
  }
}

TEST(MartingalePrompts, EachPromptIsItsBaseFollowedByItsBlocksInOrder) {
  // Shared by the plan and the side-refill prompt, which must therefore carry the same blocks in
  // the same order.
  const std::vector<std::string> ladder = {
      "MARTINGALE_CONTEXT_CONTRACT",     "MARTINGALE_REGIME_GUARD",     "MARTINGALE_FREQUENCY_RULE",
      "CONTINUATION_PLAN_RULE",          "MARTINGALE_FORWARD_OUTLOOK_RULE", "AI_PENDING_ACTION_SEMANTICS",
      "MARTINGALE_CHINESE_OUTPUT_RULE"};
  const Composition compositions[] = {
      {&MARKET_PROMPT,
       OPTIMIZED_MARKET_PROMPT,
       {"EVIDENCE_DISCIPLINE_RULE", "MARKET_REASONING_CORE", "MARKET_CONCEPT_LIBRARY", "INSTRUMENT_SCOPE_RULE",
        "SETTINGS_FIRST_RULE", "USER_PREFERENCE_RULE", "INTRADAY_FOCUS_RULE", "MARTINGALE_CONTEXT_CONTRACT",
        "POSITIVE_EXPECTANCY_AND_LOSS_RULE", "MARTINGALE_REGIME_GUARD", "MARTINGALE_FREQUENCY_RULE",
        "MARTINGALE_RANGE_FOCUS_RULE", "MARTINGALE_FORWARD_OUTLOOK_RULE", "MARTINGALE_CHINESE_OUTPUT_RULE"}},
      {&CONTROL_PROMPT,
       OPTIMIZED_CONTROL_PROMPT,
       {"MARTINGALE_AI_PENDING_RULE", "EVIDENCE_DISCIPLINE_RULE", "AI2_CONCEPT_PARAGRAPH", "INSTRUMENT_SCOPE_RULE",
        "SETTINGS_FIRST_RULE", "USER_PREFERENCE_RULE", "AI2_PREFERENCE_PARAGRAPH", "INTRADAY_FOCUS_RULE",
        "MARTINGALE_CONTEXT_CONTRACT", "POSITIVE_EXPECTANCY_AND_LOSS_RULE", "MARTINGALE_REGIME_GUARD",
        "MARTINGALE_FREQUENCY_RULE", "MARTINGALE_RANGE_FOCUS_RULE", "MARTINGALE_FORWARD_OUTLOOK_RULE",
        "AI_PENDING_ACTION_SEMANTICS", "MARTINGALE_CHINESE_OUTPUT_RULE"}},
      {&CLOSING_PROMPT,
       OPTIMIZED_CLOSING_PROMPT,
       {"EVIDENCE_DISCIPLINE_RULE", "CLOSING_CONCEPT_PARAGRAPH", "INSTRUMENT_SCOPE_RULE", "SETTINGS_FIRST_RULE",
        "USER_PREFERENCE_RULE", "INTRADAY_FOCUS_RULE", "MARTINGALE_CONTEXT_CONTRACT",
        "POSITIVE_EXPECTANCY_AND_LOSS_RULE", "MARTINGALE_CHINESE_OUTPUT_RULE"}},
      {&MARTINGALE_PENDING_PLAN_PROMPT, PENDING_PLAN_BASE_PROMPT, ladder},
      {&MARTINGALE_SIDE_REPLENISH_PROMPT, SIDE_REPLENISH_BASE_PROMPT, ladder},
      {&MARTINGALE_PENDING_REVIEW_PROMPT,
       PENDING_REVIEW_BASE_PROMPT,
       {"MARTINGALE_CONTEXT_CONTRACT", "MARTINGALE_FORWARD_OUTLOOK_RULE", "AI_PENDING_ACTION_SEMANTICS",
        "MARTINGALE_CHINESE_OUTPUT_RULE"}},
      {&MARTINGALE_POSITION_PROTECTION_PROMPT, POSITION_PROTECTION_BASE_PROMPT, {"MARTINGALE_CONTEXT_CONTRACT"}},
  };
  for (const Composition& c : compositions) {
    // The first 60 characters of the base tell which prompt a failure belongs to; substr copes
    // with a shorter text.
    SCOPED_TRACE(c.base.substr(0, 60));
    expect_composition(c);
  }
}

TEST(MartingalePrompts, OpeningSentencesAndKeyRules) {
  // These are prefixes, not always whole sentences: the protection entry stops in mid-sentence, so
  // the words after it are not pinned here.
  const std::pair<const std::string*, std::string_view> openings[] = {
      {&MARKET_PROMPT, "You are AI1, the market-regime forecaster for a gold martingale EA."},
      {&CONTROL_PROMPT, "You are AI2, the action controller for a gold martingale EA."},
      {&MARTINGALE_PENDING_PLAN_PROMPT, "You are AI2 completing an already-authorized AI-managed martingale LIMIT plan."},
      {&MARTINGALE_SIDE_REPLENISH_PROMPT,
       "You are AI2 refreshing exactly one completed side of an already-running two-way AI-managed martingale plan."},
      {&MARTINGALE_PENDING_REVIEW_PROMPT, "You are AI4 reviewing one still-unfilled AI-managed martingale LIMIT ladder."},
      {&MARTINGALE_POSITION_PROTECTION_PROMPT, "You are AI4 reviewing the protection of one already filled side"},
      {&CLOSING_PROMPT, "You are AI4, an exit-timing probability assessor for an already accumulated martingale EA book."},
  };
  for (const auto& [prompt, opening] : openings) {
    EXPECT_TRUE(prompt->starts_with(opening)) << opening;
    // The search covers the whole prompt, blocks included, and matches plain text, so "-6000"
    // would fail as well.
    EXPECT_EQ(prompt->find("-600"), std::string::npos) << opening;
  }
  EXPECT_NE(MARTINGALE_PENDING_REVIEW_PROMPT.find("CANCEL_PENDING requires confidence >=75 and concrete current evidence."),
            std::string::npos);
  EXPECT_NE(MARTINGALE_PENDING_REVIEW_PROMPT.find("three consecutive rising-risk confirmations"), std::string::npos);
  EXPECT_NE(CONTROL_PROMPT.find("Never return ALLOW_EA with zero levels."), std::string::npos);
  EXPECT_NE(CLOSING_PROMPT.find("configured expanded loss levels"), std::string::npos);
  // The protection prompt has no language block, so it carries its own instruction.
  EXPECT_NE(MARTINGALE_POSITION_PROTECTION_PROMPT.find("explanations in concise Simplified Chinese"), std::string::npos);
  // Holds because the context contract is the sole block of this prompt; adding another block
  // after it breaks this line and the composition list.
  EXPECT_TRUE(MARTINGALE_POSITION_PROTECTION_PROMPT.ends_with(MARTINGALE_CONTEXT_CONTRACT));
  // These terms are looked up in the block itself; the composition test ties the block to the
  // prompts that carry it.
  for (std::string_view term : {"暂停新挂单", "管理本策略持仓", "MT5保持开启"}) {
    EXPECT_NE(AI_PENDING_ACTION_SEMANTICS.find(term), std::string::npos);
  }
}

}  // namespace
}  // namespace brightloom::martingale
