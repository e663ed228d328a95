/*
 * Pins the wording and size of the prompt constants, so that an edit which drops a key rule or
 * outgrows the limit fails here. Some texts are checked by prefix, fragment and length, and one is
 * compared in full.
 */
#include "brightloom/two_step/prompts.h"

#include <gtest/gtest.h>

#include <string>

#include "brightloom/base/utf8_text.h"

namespace brightloom::two_step {
namespace {

bool has(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

TEST(TwoStepPrompts, PromptsShareTheCommonRulesAndStayWithinTheCap) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(COMMON.rfind("Quillmarsh 2step:", 0), 0u);
  EXPECT_TRUE(has(COMMON, "never invent data or output prices"));
  for (std::string_view prompt : {ENTRY, POSITION}) {
    EXPECT_EQ(prompt.substr(0, COMMON.size()), COMMON);
    // The cap counts characters, whereas the lower bound below counts bytes beyond the shared
    // text, to prove each prompt adds substantial rules of its own.
    EXPECT_LE(character_count(prompt), 1200u);
    EXPECT_GT(prompt.size(), COMMON.size() + 500);
  }
  EXPECT_TRUE(has(ENTRY, "two closed M1 bars must accept the previous boundary"));
  EXPECT_TRUE(has(POSITION, "After 5/10 minutes increase review urgency, not automatic closing"));
}

TEST(TwoStepPrompts, QuestionInstructions) {
  EXPECT_EQ(DIRECTION_INSTRUCTIONS.rfind("Choose the better protected market direction. Choose LONG or SHORT only.", 0), 0u);
  EXPECT_TRUE(has(DIRECTION_INSTRUCTIONS, "for up to 20 seconds, including a fresh plateau just before it"));
  EXPECT_LE(DIRECTION_INSTRUCTIONS.size(), 1200u);
  // Adjacent literals join without a separator, so the space ending each piece is part of the
  // expected text.
  EXPECT_EQ(POSITION_ACTION_INSTRUCTIONS,
            "Choose HOLD or CLOSE for this 2step position. Use position_risk, holding age, nearby support/resistance, TP "
            "location, and current PnL. Give a fresh trade time to develop unless price structure clearly fails or risk "
            "becomes material; do not hold an invalidated losing position merely to avoid realizing a loss.");
}

}  // namespace
}  // namespace brightloom::two_step
