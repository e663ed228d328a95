/*
 * Checks how user settings turn into the exchange trader's timeframe profile, its settings block
 * and its breakout gate. The tests build a Config through one helper, pass it with a symbol to
 * _profile, and look at the resulting struct or its JSON record. The golden test hands that
 * profile and the same Config on to _user_trading_settings and compares the text with a stored
 * file. The breakout tests need no profile: they call _breakout_rejection with a raw JSON answer
 * and a typed plan, and read the joined reasons. No mutable state is shared, so the tests can run
 * in any order.
 */
#include "brightloom/exchange/exchange_engine_profile.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {
namespace {

using detail::_breakout_rejection;
using detail::_profile;
using detail::_user_trading_settings;

// Built from a source directory fixed at compile time, so the golden file is found whatever the
// working directory is.
const std::filesystem::path kDataDir = std::filesystem::path(QUILLMARSH_SOURCE_DIR) / "tests" / "data";

// Sets only the two choices that select a profile; everything else keeps the Config defaults
// unless a test overrides it.
Config settings(const std::string& profile, const std::string& frequency = "medium") {
  Config config;
  config.set(keys::pure_ai_timeframe_profile, profile);
  config.set(keys::pure_ai_trade_frequency, frequency);
  return config;
}

// For swing, going from medium to high to every_analysis takes the no-trade review from 180 to 90
// to 45 minutes, halving each time. The retry goes 15, 8, 4, since 7.5 and 3.75 end up at the next
// whole minute. Short keeps its 10-minute review at each listed frequency, and scalp its 1-minute
// retry.
TEST(ExchangeProfile, DerivedReviewMinutesFollowTheFrequency) {
  struct Case {
    const char* profile;
    const char* frequency;
    int no_trade_review;
    int rejected_retry;
  };
  const Case cases[] = {
      {"scalp", "medium", 5, 1},          {"scalp", "high", 3, 1},         {"scalp", "every_analysis", 2, 1},
      {"short", "low", 10, 6},            {"short", "high", 10, 3},        {"short", "every_analysis", 10, 2},
      {"swing", "medium", 180, 15},       {"swing", "high", 90, 8},        {"swing", "every_analysis", 45, 4},
      {"position", "low", 360, 15},       {"position", "high", 180, 8},    {"position", "every_analysis", 90, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "/" + c.frequency);
    const ExchangeTimeframeProfile profile = _profile(settings(c.profile, c.frequency), "SOLUSDT");
    EXPECT_EQ(profile.key, c.profile);
    EXPECT_EQ(profile.max_no_trade_review_minutes, c.no_trade_review);
    EXPECT_EQ(profile.rejected_retry_minutes, c.rejected_retry);
    EXPECT_EQ(profile.trade_frequency.mode, c.frequency);
    // The profile repeats these two frequency values at its top level, and the copies must not
    // drift from the nested record.
    EXPECT_EQ(profile.frequency_instruction, profile.trade_frequency.instruction);
    EXPECT_EQ(profile.target_completed_trades_per_day, profile.trade_frequency.target_trades_per_day);
  }
}

TEST(ExchangeProfile, TableValuesAndRecordShape) {
  const ExchangeTimeframeProfile scalp = _profile(settings("scalp"), "SOLUSDT");
  EXPECT_EQ(scalp.name, "短线");
  EXPECT_EQ(scalp.max_pending_minutes, 45);
  EXPECT_EQ(scalp.max_holding_minutes, 180);
  EXPECT_EQ(scalp.max_wait_minutes, 5);
  EXPECT_EQ(scalp.normal_review_minutes, 3);

  // BTCUSDT is chosen on purpose: the position profile must not gain the M5 floor that the short
  // profile has for this symbol.
  const Json position = _profile(settings("position"), "BTCUSDT").to_json();
  EXPECT_EQ(position["name"], "长线");
  EXPECT_EQ(position["max_holding_minutes"], 4320);
  EXPECT_EQ(position["min_no_trade_review_minutes"], 15);
  EXPECT_EQ(position["minimum_confidence_floor"], 72);
  EXPECT_EQ(position["minimum_entry_quality"], "very-high");
  // Comparing the compact text checks the order of the keys as well as their values.
  EXPECT_EQ(loose::dump_compact(position["timeframe_weights"]),
            R"({"m5":"execution-confirmation","m15":"high","h1":"highest","h4":"high","d1":"context"})");
  EXPECT_FALSE(position.contains("minimum_decision_timeframe"));

  // Keys absent from a profile's table row stay out of its record.
  const Json short_record = _profile(settings("short"), "SOLUSDT").to_json();
  EXPECT_FALSE(short_record.contains("min_no_trade_review_minutes"));
  EXPECT_FALSE(short_record.contains("minimum_confidence_floor"));
  // Joining the names pins both the exact set of keys and their order. The base_ entries hold the
  // table's figures, while the names without that prefix, further along, hold those derived from
  // the trade frequency.
  std::string keys;
  for (const auto& [key, value] : short_record.items()) keys += key + ",";
  EXPECT_EQ(keys,
            "key,name,max_pending_minutes,max_holding_minutes,max_wait_minutes,base_max_no_trade_review_minutes,"
            "normal_review_minutes,base_rejected_retry_minutes,timeframe_weights,minimum_entry_quality,"
            "price_horizon_instruction,trade_frequency,max_no_trade_review_minutes,rejected_retry_minutes,"
            "target_completed_trades_per_day,frequency_instruction,");
}

// An unknown name falls back to short instead of failing. Case and surrounding blanks are
// forgiven, so "SWING " still selects swing.
TEST(ExchangeProfile, UnknownSettingSelectsShort) {
  for (const char* value : {"weekly", "", "SWING "}) {
    SCOPED_TRACE(value);
    const ExchangeTimeframeProfile profile = _profile(settings(value), "SOLUSDT");
    EXPECT_EQ(profile.key, std::string(value) == "SWING " ? "swing" : "short");
  }
  EXPECT_EQ(_profile(settings("weekly"), "SOLUSDT").name, "中短线");
}

// The dashed swap form is included because the symbol match must recognise the same coin in the
// naming of either venue.
TEST(ExchangeProfile, BtcAndEthShortProfilesUseTheM5Floor) {
  for (const char* symbol : {"BTCUSDT", "ETHUSDT", "BTC-USDT-SWAP"}) {
    SCOPED_TRACE(symbol);
    const ExchangeTimeframeProfile profile = _profile(settings("short"), symbol);
    EXPECT_EQ(profile.minimum_decision_timeframe, "M5");
    EXPECT_EQ(profile.risk_distance_timeframe, "m5");
    EXPECT_EQ(loose::dump_compact(profile.timeframe_weights),
              R"({"m1":"execution-confirmation-only","m5":"highest","m15":"high","h1":"context"})");
    // Only the opening words are compared, so the rest of the instruction can change without
    // breaking the test.
    EXPECT_EQ(profile.price_horizon_instruction.rfind("BTC/ETH short profile: M5 is the minimum thesis", 0), 0u);
  }
  const ExchangeTimeframeProfile sol = _profile(settings("short"), "SOLUSDT");
  // Both fields are optional, and other symbols leave them unset instead of carrying a default
  // timeframe.
  EXPECT_FALSE(sol.minimum_decision_timeframe);
  EXPECT_FALSE(sol.risk_distance_timeframe);
  EXPECT_EQ(loose::text(sol.timeframe_weights["m1"]), "execution-only");
  EXPECT_EQ(sol.price_horizon_instruction.rfind("This is explicitly the medium-short profile", 0), 0u);
  // Only the short profile has the variant.
  EXPECT_FALSE(_profile(settings("swing"), "BTCUSDT").minimum_decision_timeframe);
  EXPECT_FALSE(_profile(settings("scalp"), "ETHUSDT").minimum_decision_timeframe);
}

// Set QUILLMARSH_WRITE_GOLDEN=1 to record the blocks again (then check every value by hand).
TEST(ExchangeUserTradingSettings, BlocksMatchGolden) {
  // Most numbers here lie outside their permitted range, to show that the block reports limited
  // values: a risk of 0 becomes 0.1, a maker fee of 7 becomes 5.0 and a confidence of 120 becomes
  // 100.0.
  Config low = settings("swing", "high");
  low.set(keys::analysis_only, true);
  low.set(keys::pure_ai_max_risk_pct, 0);
  low.set(keys::pure_ai_exchange_maker_fee_pct, 7);
  low.set(keys::pure_ai_exchange_taker_fee_pct, -1);
  low.set(keys::pure_ai_market_min_confidence, 120);
  low.set(keys::pure_ai_pending_min_confidence, -5);
  low.set(keys::pure_ai_stop_min_confidence, 62.5);
  low.set(keys::pure_ai_min_reward_risk, 20);
  low.set(keys::pure_ai_max_positions, 9);
  // The counterpart goes past the risk limit at the other end, where 80 becomes 50.0, and leaves
  // the frequency at medium.
  Config high = settings("scalp");
  high.set(keys::pure_ai_sizing_mode, "auto");
  high.set(keys::pure_ai_max_risk_pct, 80);
  high.set(keys::pure_ai_min_reward_risk, 1.8);
  high.set(keys::pure_ai_max_positions, 0);
  high.set(keys::pure_ai_multi_position_enabled, false);

  Json blocks = Json::object();
  // The profile has to come from the same Config as the block, or the two would describe different
  // settings.
  blocks["binance"] = _user_trading_settings(low, _profile(low, "SOLUSDT"), "binance", "SOLUSDT", "USDT");
  blocks["okx"] = _user_trading_settings(high, _profile(high, "BTC-USDT-SWAP"), "okx", "BTC-USDT-SWAP", "USDT");

  const auto golden_path = kDataDir / "exchange_user_trading_settings_golden.json";
  // Any value of the variable triggers the write, even 0. The comparison below then reads back
  // what was just written, so a recording run cannot show that the values are right.
  if (std::getenv("QUILLMARSH_WRITE_GOLDEN")) write_json_atomic(golden_path, blocks);
  EXPECT_EQ(loose::dump_indented(blocks), read_text_file(golden_path));

  // These checks repeat key values in code, so a golden file recorded with wrong limits still
  // fails.
  EXPECT_EQ(blocks["binance"].size(), 23u);
  EXPECT_EQ(blocks["binance"]["max_risk_pct"], 0.1);
  EXPECT_EQ(blocks["okx"]["max_risk_pct"], 50.0);
  EXPECT_EQ(blocks["binance"]["maker_fee_pct"], 5.0);
  EXPECT_EQ(blocks["binance"]["market_min_confidence"], 100.0);
  EXPECT_EQ(loose::dump_compact(blocks["okx"]["supported_entry_types"]), R"(["MARKET","LIMIT"])");
  // Medium frequency sets no daily trade target, and the key is left out instead of being written
  // as null.
  EXPECT_FALSE(blocks["okx"]["trade_frequency"].contains("target_trades_per_day"));
}

// The gate takes the entry type from this typed plan and the scores from the raw JSON, so the
// tests vary the two separately.
pure_ai::TradePlan stop_plan() {
  pure_ai::TradePlan plan;
  plan.action = "PLAN_LONG";
  plan.side = "LONG";
  plan.entry_type = "STOP_MARKET";
  return plan;
}

// An answer that passes the gate. Its confidence of 0.7 is a fraction and is read as 70, while the
// other scores are already percentages. Tests start from it and spoil single fields, so that each
// reason can be traced to one change.
Json strong_breakout() {
  return Json{{"confidence", 0.7},
              {"entry_thesis_confidence", 65},
              {"estimated_target_before_stop_probability", 62},
              {"breakout_confirmation",
               {{"pre_breakout_compression_confirmed", true},
                {"directional_order_flow_confirmed", true},
                {"trigger_beyond_structure_and_noise", true},
                {"continuation_expansion_confirmed", true},
                {"room_to_next_liquidity_target_confirmed", true},
                {"confirmation_confidence", 70},
                {"false_breakout_risk_pct", 20}}}};
}

TEST(ExchangeBreakoutRejection, ScalpNamesOnlyTheUnconfirmedExpansion) {
  Config config = settings("scalp");
  // A threshold of 55 lets the confidence of 70 through, so the expansion flag is the only thing
  // left to fail.
  config.set(keys::pure_ai_stop_min_confidence, 55);
  Json plan = strong_breakout();
  EXPECT_EQ(_breakout_rejection(config, plan, stop_plan()), "");
  plan["breakout_confirmation"]["continuation_expansion_confirmed"] = false;
  EXPECT_EQ(_breakout_rejection(config, plan, stop_plan()), "突破后的波动扩张未确认");
  // A flag written as text is not a confirmation.
  plan["breakout_confirmation"]["continuation_expansion_confirmed"] = "true";
  EXPECT_EQ(_breakout_rejection(config, plan, stop_plan()), "突破后的波动扩张未确认");
  // Outside scalp the two expansion flags are not asked for.
  EXPECT_EQ(_breakout_rejection(settings("short"), plan, stop_plan()), "");
}

// Reasons are collected rather than stopping at the first, and their order is part of the result.
TEST(ExchangeBreakoutRejection, CollectsEveryFailureInOrder) {
  Config config = settings("short");
  config.set(keys::pure_ai_stop_min_confidence, 62.5);
  // The text "60" is read as a number and misses 62.5. The target probability is absent and counts
  // as too low. The integer 1 is not accepted as true, so compression stays unconfirmed, and the
  // missing order-flow flag fails too. The trigger flag is a real true and adds no reason.
  const Json weak = Json{{"confidence", "60"},
                         {"entry_thesis_confidence", ""},
                         {"breakout_confirmation",
                          {{"pre_breakout_compression_confirmed", 1},
                           {"trigger_beyond_structure_and_noise", true},
                           {"confirmation_confidence", 0.61},
                           {"false_breakout_risk_pct", 45}}}};
  EXPECT_EQ(_breakout_rejection(config, weak, stop_plan()),
            "总置信度低于设置的突破门槛62.5%；入场逻辑尚未充分确认；先到止盈的路径优势不足；突破确认不足；"
            "假突破风险过高；突破前压缩/蓄力未确认；方向订单流未确认");

  // No confirmation record at all: a missing false-breakout risk passes, the flags do not.
  Json bare = strong_breakout();
  // High enough to clear the 62.5 threshold, which leaves the unusable confirmation as the sole
  // source of reasons.
  bare["confidence"] = 80;
  bare["breakout_confirmation"] = "confirmed";
  EXPECT_EQ(_breakout_rejection(config, bare, stop_plan()),
            "突破确认不足；突破前压缩/蓄力未确认；方向订单流未确认；触发位未越过结构与噪声缓冲");
}

// The same empty answer passes with a LIMIT plan and fails with a STOP_MARKET one, so the entry
// type alone decides whether the gate applies.
TEST(ExchangeBreakoutRejection, OnlyStopMarketPlansAreGated) {
  pure_ai::TradePlan limit = stop_plan();
  limit.entry_type = "LIMIT";
  EXPECT_EQ(_breakout_rejection(settings("scalp"), Json::object(), limit), "");
  EXPECT_NE(_breakout_rejection(settings("scalp"), Json::object(), stop_plan()), "");
}

}  // namespace
}  // namespace brightloom
