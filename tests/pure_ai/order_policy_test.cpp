/*
 * Table-driven check of disabled_entry_reason: each row fills a fresh Config, so no setting leaks
 * into the next, and the returned text must equal the whole refusal sentence with the blocked
 * family spliced in, or be empty.
 */
#include "brightloom/pure_ai/order_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brightloom::pure_ai {
namespace {

TEST(DisabledEntryReason, SwitchesPerFamily) {
  struct Case {
    std::vector<std::pair<keys::BooleanKey, Json>> settings;
    std::string entry_type;
    bool high_volatility;
    std::string family;  // empty: allowed
  };
  // Values are read loosely: " OFF " and 0 lift the stop ban, while "maybe" leaves the default in
  // force. High volatility also lifts it unless its own setting says "no". PREVIEW and an empty
  // type pass even with bans set.
  const std::vector<Case> cases{
      {{}, " stop_market ", false, "STOP"},  // the STOP family is off by default
      {{}, "STOP_LIMIT", false, "STOP"},
      {{}, "LIMIT", false, ""},
      {{}, "MARKET", false, ""},
      {{{keys::pure_ai_disable_stop, " OFF "}}, "STOP", false, ""},
      {{{keys::pure_ai_disable_stop, "maybe"}}, "STOP", false, "STOP"},
      {{{keys::pure_ai_disable_stop, 0}}, "STOP", false, ""},
      {{}, "STOP_MARKET", true, ""},
      {{{keys::pure_ai_stop_allow_high_volatility, "no"}}, "STOP_MARKET", true, "STOP"},
      {{{keys::pure_ai_disable_market, true}}, "LIMIT", false, ""},
      {{{keys::pure_ai_disable_market, "yes"}}, "market", false, "MARKET"},
      {{{keys::pure_ai_disable_limit, 1}}, "LIMIT", false, "LIMIT"},
      {{{keys::pure_ai_disable_limit, true}, {keys::pure_ai_disable_market, true}}, "PREVIEW", false, ""},
      {{{keys::pure_ai_disable_limit, true}}, "", false, ""},
  };
  for (const auto& c : cases) {
    Config config;
    for (const auto& [key, value] : c.settings) config.set(key, value);
    const std::string expected =
        c.family.empty() ? "" : "用户已关闭" + c.family + "新开仓，本轮计划保留分析，不替换订单类型";
    EXPECT_EQ(disabled_entry_reason(config, c.entry_type, c.high_volatility), expected) << c.entry_type;
  }
}

}  // namespace
}  // namespace brightloom::pure_ai
