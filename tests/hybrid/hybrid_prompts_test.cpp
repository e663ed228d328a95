/*
 * Guards the wording of the three hybrid prompts, which are long constants that other code and the
 * models depend on. The helpers take off the shared continuation rule and cut out the JSON schema
 * behind its marker, so the tests can look at the prose and the answer format separately. The
 * checks cover the outer shape, fixed sentences, the payload keys that the prose refers to and the
 * answer keys in the schema. Renaming a payload or answer key therefore has to be done in the
 * prompt and here together.
 */
#include "brightloom/hybrid/hybrid_prompts.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "brightloom/martingale/martingale_continuation.h"

namespace brightloom {
namespace {

// Built during static initialisation, so the rule constant must already be usable at that point.
// The two line breaks are the blank line that separates the rule from the schema.
const std::string kContinuationTail = "\n\n" + std::string(martingale::CONTINUATION_PLAN_RULE);

bool ends_with(const std::string& text, const std::string& tail) {
  // The size check has to come first: with a text shorter than the tail the subtraction would wrap
  // around and compare would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The text without the continuation rule, and its schema after `marker`.
std::string body_of(const std::string& text) {
  // A text without the rule is returned whole, so the AI1 prompt can go through the same helper as
  // the AI2 prompts.
  return ends_with(text, kContinuationTail) ? text.substr(0, text.size() - kContinuationTail.size()) : text;
}
std::string schema_of(const std::string& text, const std::string& marker) {
  const std::string body = body_of(text);
  // Takes the last marker, so an earlier mention of the same words in the prose does not shift the
  // start of the schema.
  const auto at = body.rfind(marker);
  // An empty result stands for a missing marker. Callers that look at the first or last character
  // must rule it out beforehand.
  return at == std::string::npos ? std::string() : body.substr(at + marker.size());
}

TEST(HybridPrompts, ShapeOfTheThreeTexts) {
  for (const std::string* text : {&HYBRID_AI1_PROMPT, &HYBRID_AI2_PROMPT, &HYBRID_AI2_COMPACT_PROMPT}) {
    ASSERT_FALSE(text->empty());
    // The leading line break belongs to the constant and is sent along with it.
    EXPECT_EQ(text->front(), '\n');
  }
  // Both AI2 texts end with a blank line and the continuation rule; the AI1 text has none.
  EXPECT_TRUE(ends_with(HYBRID_AI2_PROMPT, kContinuationTail));
  EXPECT_TRUE(ends_with(HYBRID_AI2_COMPACT_PROMPT, kContinuationTail));
  EXPECT_EQ(HYBRID_AI1_PROMPT.find(std::string(martingale::CONTINUATION_PLAN_RULE)), std::string::npos);

  // The body ends with the schema: one bare JSON object after its marker.
  for (const auto& [text, marker] :
       {std::pair{&HYBRID_AI1_PROMPT, "输出裸JSON："}, std::pair{&HYBRID_AI2_PROMPT, "输出裸JSON："},
        std::pair{&HYBRID_AI2_COMPACT_PROMPT, "输出格式："}}) {
    const std::string schema = schema_of(*text, marker);
    // Stops the test here when the marker is missing, because front() and back() on an empty
    // string are undefined.
    ASSERT_FALSE(schema.empty()) << marker;
    EXPECT_EQ(schema.front(), '{');
    EXPECT_EQ(schema.back(), '}');
  }
  // The compact text has a marker of its own. Searching it with the marker of the full prompts
  // would give an empty schema.
  EXPECT_EQ(HYBRID_AI2_COMPACT_PROMPT.find("输出裸JSON："), std::string::npos);
}

TEST(HybridPrompts, FixedFragmentsStandVerbatim) {
  // Each fragment must occur character for character, including punctuation and spacing. The long
  // English rule is written as adjacent literals that join into one string, so the spaces at the
  // ends of the pieces count.
  struct Case {
    const std::string* text;
    std::string_view fragment;
  } cases[] = {
      {&HYBRID_AI1_PROMPT, "你是混合模式AI1，只负责验证市场状态，不下单"},
      {&HYBRID_AI1_PROMPT, "有效行情必须选择一个受保护候选，只有硬保护失败才WAIT"},
      {&HYBRID_AI2_PROMPT, "首次触线不是回撤机会，须填写retest_confirmed=true"},
      {&HYBRID_AI2_PROMPT,
       "Execution priority: prefer distinct structural spacing. An approximately equal-spaced ladder is still "
       "executable when every level has an independent reason and all quote, stop, volume and risk checks pass; "
       "never return WAIT solely because spacing is equal."},
      {&HYBRID_AI2_PROMPT, "快速下跌后降低上方SHORT马丁的层数或权重，快速上涨后降低上方LONG马丁的层数或权重"},
      {&HYBRID_AI2_PROMPT, "risk_reward = abs(take_profit_price-entry_price) / abs(entry_price-stop_price)"},
      {&HYBRID_AI2_PROMPT, "5至15分钟expires_minutes"},
      {&HYBRID_AI2_PROMPT, "5U"},
      {&HYBRID_AI2_COMPACT_PROMPT, "你是Quillmarsh混合模式AI2执行计划器"},
      {&HYBRID_AI2_COMPACT_PROMPT, "5U"},
  };
  for (const Case& c : cases) EXPECT_NE(c.text->find(c.fragment), std::string::npos) << c.fragment;
}

TEST(HybridPrompts, TextsNameThePayloadTheyAreSent) {
  // Names that the AI1 prose uses for parts of its input. If a payload key is renamed without the
  // prompt, the model is told to read something that it does not receive.
  for (std::string_view key : {"market_features", "deterministic_classifier", "time_and_news_context", "regime_outlook",
                               "micro_regime", "micro_shock", "short_term_pressure"}) {
    EXPECT_NE(HYBRID_AI1_PROMPT.find(key), std::string::npos) << key;
  }
  for (std::string_view key :
       {"market_features", "deterministic_classifier", "hybrid_controls", "active_hybrid_activity",
        "trader_plan_requirements", "recent_execution_feedback", "max_pending_per_side"}) {
    EXPECT_NE(HYBRID_AI2_PROMPT.find(key), std::string::npos) << key;
  }
  // The risk rule names only what the payload carries.
  for (std::string_view absent : {"martingale_ai_settings", "constraints.stop_constraints"}) {
    EXPECT_EQ(HYBRID_AI2_PROMPT.find(absent), std::string::npos) << absent;
  }
  // The compact prompt names the list by its path inside the payload, so the nesting matters here
  // as well as the key.
  EXPECT_NE(HYBRID_AI2_COMPACT_PROMPT.find("strategy_route.allowed_strategies"), std::string::npos);
}

TEST(HybridPrompts, SchemasHoldTheAnswerKeys) {
  const std::string ai1 = schema_of(HYBRID_AI1_PROMPT, "输出裸JSON：");
  for (std::string_view key : {"regime",
                               "confidence",
                               "trend_probability",
                               "range_probability",
                               "one_way_risk",
                               "continuation_risk",
                               "reversal_risk",
                               "breakout_probability",
                               "mean_reversion_probability",
                               "preferred_execution",
                               "martingale_max_levels",
                               "supporting_evidence",
                               "contrary_evidence",
                               "invalidation",
                               "news_trade_setup",
                               "range_edge_breakout",
                               "candidate_zone",
                               "summary",
                               "market_entry_eligible",
                               "delta_confirmation"}) {
    // The quotes are part of the search, so "regime" is not satisfied by a longer name such as
    // regime_outlook.
    EXPECT_NE(ai1.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  // The example of level limits is written per side and without spaces; reformatting the schema
  // would break this match.
  EXPECT_NE(ai1.find(R"({"LONG":1,"SHORT":1})"), std::string::npos);

  const std::string ai2 = schema_of(HYBRID_AI2_PROMPT, "输出裸JSON：");
  for (std::string_view key : {"execution", "strategy_kind", "confidence", "entry_type", "direction", "plan", "entries",
                               "planned_levels_per_side", "layer_count_reason", "invalidation_below",
                               "invalidation_above", "side_profit_targets", "profit_target_reason", "wait_minutes",
                               "price_alert", "reason", "expected_path", "expires_minutes", "async_plans"}) {
    EXPECT_NE(ai2.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  // The schema shows two expiry values, 15 and 10 minutes. Both lie within the range of 5 to 15
  // minutes that the prose demands.
  EXPECT_NE(ai2.find(R"("expires_minutes":15)"), std::string::npos);
  EXPECT_NE(ai2.find(R"("expires_minutes":10)"), std::string::npos);

  const std::string compact = schema_of(HYBRID_AI2_COMPACT_PROMPT, "输出格式：");
  for (std::string_view key : {"execution", "strategy_kind", "entry_type", "direction", "plan", "async_plans",
                               "wait_minutes", "price_alert", "reason", "DIRECT_MARKET", "CANDIDATE_ZONE_PULLBACK"}) {
    // Names are searched without quotes here, so a hit may also be part of a longer token.
    EXPECT_NE(compact.find(std::string(key)), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace brightloom
