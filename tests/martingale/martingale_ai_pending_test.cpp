/*
 * Pins the numeric rules for a ladder of limit orders. Bar statistics feed a spacing policy, the
 * policy steers level checks and repairs, and the resulting levels go through stop and money
 * calculations. Refusals are compared by exact text through ladder_refusal, where an empty string
 * means the call went through, so rewording a message breaks these tests. LONG ladders run
 * downward from the quote and SHORT ladders upward, and several tests repeat a case in both
 * directions. Prices are compared with a small tolerance, or rounded first, where binary fractions
 * would spoil an exact match.
 */
#include "brightloom/martingale/martingale_ai_pending.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/bar_fixtures.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using brightloom::testing::default_settings;
using brightloom::testing::ladder_refusal;

using brightloom::testing::BarRow;
using brightloom::testing::bars_from;
using brightloom::testing::market_snapshot;
using brightloom::testing::MarketRecipe;

// Sets a quote but no bars, so policy tests can reach the path where no volatility can be
// measured.
BrokerMarketSnapshot quote_only(double bid, double ask) {
  BrokerMarketSnapshot market;
  market.fields()["bid"] = bid;
  market.fields()["ask"] = ask;
  return market;
}

// Strips binary noise from computed prices so that whole vectors can be compared with ==.
std::vector<double> rounded(const std::vector<double>& values, int digits = 2) {
  std::vector<double> out;
  for (double v : values) out.push_back(loose::round_half_even(v, digits));
  return out;
}

// ---- Bar statistics and the spacing policy -----------------------------------------------------

TEST(LadderBarStatistics, TrueRangeUsesThePreviousCloseAndSkipsIncompleteBars) {
  // Rows are low, high, close. The second bar spans only 0.4, but its high lies 0.7 above the
  // previous close of 10.5, and the larger figure counts.
  BarSeries bars = bars_from({{10.0, 11.0, 10.5}, {10.8, 11.2, 11.0}});
  EXPECT_DOUBLE_EQ(average_true_range(bars), (1.0 + 0.7) / 2);  // 11.2 - 10.5 beats 0.4
  // The incomplete bar goes between the two good ones; counting it would change the divisor and so
  // the average.
  bars.insert(bars.begin() + 1, bars.front());
  bars[1].high = Bar::kMissing;  // skipped: neither a range nor a previous close
  EXPECT_DOUBLE_EQ(average_true_range(bars), (1.0 + 0.7) / 2);
  EXPECT_EQ(average_true_range(bars_from({{10.0, 11.0, 10.5}})), 0.0);  // one bar is not enough

  // The ranges are 1, 0 and 3; leaving out the flat bar gives 4 / 2 = 2.0 instead of 4 / 3.
  EXPECT_DOUBLE_EQ(average_candle_length(bars_from({{1, 2, 1.5}, {1, 1, 1}, {1, 4, 2}})), 2.0);  // zero range ignored

  // Twenty-five bars of range 1 precede five of range 2. A ratio of exactly 2.0 means the wide
  // bars are compared with the quiet ones without being mixed into them.
  std::vector<BarRow> rows(25, BarRow{100.0, 101.0, 100.5});
  for (int i = 0; i < 5; ++i) rows.push_back({100.0, 102.0, 101.0});
  EXPECT_DOUBLE_EQ(range_expansion_ratio(bars_from(rows)), 2.0);
  // With too little history for a baseline the ratio falls back to the neutral 1.0, although the
  // second bar is twice as long as the first.
  EXPECT_DOUBLE_EQ(range_expansion_ratio(bars_from({{1, 2, 1.5}, {1, 3, 2}})), 1.0);  // nothing earlier
}

// Without an M1 close the quote cannot be confirmed, so alignment is false and the fixed 1.0 to
// 5.0 spacing applies with a neutral multiplier.
TEST(LadderSpacingPolicy, GoldWithoutBarsKeepsTheLegacyPath) {
  const LadderSpacingPolicy policy = adaptive_spacing_policy("XAUUSDc", quote_only(2000.0, 2000.2), 0.01, 0.1);
  EXPECT_EQ(policy.kind, "xau_legacy");
  EXPECT_TRUE(policy.xau_legacy_unchanged);
  EXPECT_EQ(policy.quote_aligned, false);
  EXPECT_EQ(policy.minimum_spacing, 1.0);
  EXPECT_EQ(policy.normal_maximum_spacing, 5.0);
  EXPECT_FALSE(policy.hard_maximum_spacing);
  EXPECT_DOUBLE_EQ(policy.first_entry_minimum_distance, 0.3);  // 3 x the minimum distance beats 0.2
  EXPECT_EQ(policy.volatility_multiplier, 1.0);
  EXPECT_EQ(policy.instruction, XAU_LEGACY_INSTRUCTION);
  // A broker distance of zero must not let the first entry sit on the quote; at least 0.2 remains.
  EXPECT_GE(adaptive_spacing_policy("GOLD", quote_only(2000.0, 2000.2), 0.01, 0.0).first_entry_minimum_distance, 0.2);
  // The stored form leaves out what the legacy kind does not have.
  const Json stored = policy.to_json();
  EXPECT_FALSE(stored.contains("hard_maximum_spacing"));
  // Reading the stored form and writing it again must reproduce it exactly, so the absent maximum
  // may not come back as null or zero.
  EXPECT_EQ(LadderSpacingPolicy::from_json(stored).to_json(), stored);
}

TEST(LadderSpacingPolicy, GoldInAFastMarketWidensOnlyWithAnAlignedQuote) {
  MarketRecipe fixture;
  fixture.half_width = 12.0;  // wide M1 bars: ATR far above 1
  fixture.wick = 2.0;
  BrokerMarketSnapshot market = market_snapshot(fixture);
  const LadderSpacingPolicy adaptive = adaptive_spacing_policy("XAUUSDc", market, 0.01, 0.1);
  EXPECT_EQ(adaptive.kind, "xau_adaptive_structure");
  EXPECT_EQ(adaptive.quote_aligned, true);
  // Stops the test here if the optional is empty, since the next check dereferences it.
  ASSERT_TRUE(adaptive.hard_maximum_spacing);
  EXPECT_DOUBLE_EQ(*adaptive.hard_maximum_spacing, 2 * adaptive.normal_maximum_spacing);
  EXPECT_GT(adaptive.minimum_spacing, 1.0);
  EXPECT_GE(adaptive.volatility_multiplier, 1.0);
  // However wide the bars are, the multiplier stays within 1.0 to 1.5.
  EXPECT_LE(adaptive.volatility_multiplier, 1.5);

  // A quote far from the last M1 close: the fixed 1.0 / 5.0 spacing even in this fast market.
  brightloom::testing::set_quote(market, 2300.0, 0.2);
  // The bars are the same as before and only the quote has moved, so the change of kind comes from
  // alignment alone.
  const LadderSpacingPolicy stale = adaptive_spacing_policy("XAUUSDc", market, 0.01, 0.1);
  EXPECT_EQ(stale.kind, "xau_legacy");
  EXPECT_EQ(stale.minimum_spacing, 1.0);
  EXPECT_EQ(stale.normal_maximum_spacing, 5.0);
}

// A zero tick or a negative broker distance is refused for EURUSD, while gold still gets a policy
// with a zero tick because its legacy spacing is fixed.
TEST(LadderSpacingPolicy, OtherSymbolsScaleWithTheirOwnTicks) {
  const std::string invalid = "品种层距规则缺少有效tick或最小挂单距离";
  EXPECT_EQ(ladder_refusal([] { adaptive_spacing_policy("EURUSD", quote_only(1.1, 1.1001), 0.0, 0.0001); }), invalid);
  EXPECT_EQ(ladder_refusal([] { adaptive_spacing_policy("EURUSD", quote_only(1.1, 1.1001), 0.00001, -1); }), invalid);
  EXPECT_EQ(ladder_refusal([] { adaptive_spacing_policy("XAUUSD", quote_only(2000, 2000.1), 0.0, 0.1); }), "");

  const LadderSpacingPolicy policy = adaptive_spacing_policy("EURUSD", quote_only(1.1, 1.1001), 0.00001, 0.0001);
  EXPECT_EQ(policy.kind, "adaptive_structure");
  EXPECT_FALSE(policy.quote_aligned);
  EXPECT_FALSE(policy.to_json().contains("quote_aligned"));
  // Eight ticks are 0.00008, less than the broker's 0.0001.
  EXPECT_DOUBLE_EQ(policy.first_entry_minimum_distance, 0.0001);  // the broker distance beats 8 ticks
  EXPECT_DOUBLE_EQ(policy.minimum_spacing, 0.000125);             // 1.25 x the broker distance
  // In this case 2.5 times the minimum spacing: 2.5 x 0.000125 = 0.0003125. The hard maximum
  // doubles that again.
  EXPECT_DOUBLE_EQ(policy.normal_maximum_spacing, 0.00031250000000000001);
  EXPECT_DOUBLE_EQ(*policy.hard_maximum_spacing, 2 * policy.normal_maximum_spacing);
}

// ---- Level checks ------------------------------------------------------------------------------

TEST(LadderLevelChecks, LimitPricesKeepTheirDistanceFromTheQuote) {
  // A LONG limit is measured down from the bid and a SHORT limit up from the ask. With a bid of
  // 100.0 and a distance of 0.3, 99.8 fails because 99.7 is the highest allowed price; with an ask
  // of 100.1 the lowest SHORT price is 100.4. A crossed quote, a zero bid and a negative distance
  // share one message, and the side ignores case.
  struct Case {
    const char* side;
    double price, bid, ask, distance;
    std::string expected;
  } cases[] = {
      {"LONG", 99.7, 100.0, 100.1, 0.25, ""},
      {"LONG", 99.8, 100.0, 100.1, 0.3, "多单Limit必须低于Bid至少0.3"},
      {"short", 100.5, 100.0, 100.1, 0.3, ""},
      {"SHORT", 100.3, 100.0, 100.1, 0.3, "空单Limit必须高于Ask至少0.3"},
      {"LONG", 99.0, 100.0, 99.9, 0.3, "经纪商实时报价或最小挂单距离无效"},
      {"LONG", 99.0, 0.0, 100.1, 0.3, "经纪商实时报价或最小挂单距离无效"},
      {"LONG", 99.0, 100.0, 100.1, -0.1, "经纪商实时报价或最小挂单距离无效"},
      {"FLAT", 99.0, 100.0, 100.1, 0.3, "挂单方向无效"},
      // Exactly on the distance, where bid - distance is a binary hair below the grid price.
      {"LONG", floor_to_tick(2048.14 - 0.3, 0.01), 2048.14, 2048.34, 0.3, ""},
      {"LONG", 2047.83, 2048.14, 2048.34, 0.3, ""},
      {"LONG", 2047.85, 2048.14, 2048.34, 0.3, "多单Limit必须低于Bid至少0.3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ladder_refusal([&] { validate_limit_price(c.side, c.price, c.bid, c.ask, c.distance); }), c.expected)
        << c.side << " " << c.price;
  LadderSpacingPolicy policy;
  // The distance comes from the policy instead of an argument, and the message shows it rounded to
  // 0.123457 rather than in full.
  policy.first_entry_minimum_distance = 0.123456789;
  EXPECT_EQ(ladder_refusal([&] { validate_first_entry_buffer("LONG", 99.95, 100.0, 100.1, policy); }),
            "多单Limit必须低于Bid至少0.123457");
}

TEST(LadderLevelChecks, SpacingRepairMovesLevelsOutwardOnly) {
  auto [prices, changed] = normalize_ladder_spacing("LONG", {100.00, 99.60, 99.50}, 0.01, 1.0);
  EXPECT_EQ(rounded(prices), (std::vector<double>{100.00, 99.00, 98.00}));
  EXPECT_TRUE(changed);

  // 100.40 is pushed out to 101.00, while 103.00 is already far enough away and is not pulled
  // closer.
  auto [short_prices, short_changed] = normalize_ladder_spacing("SHORT", {100.00, 100.40, 103.00}, 0.01, 1.0);
  EXPECT_EQ(rounded(short_prices), (std::vector<double>{100.00, 101.00, 103.00}));
  EXPECT_TRUE(short_changed);

  // Grid rounding alone is no change; a negative minimum counts as 0, equal prices move a tick.
  auto [grid, grid_changed] = normalize_ladder_spacing("LONG", {100.0, 98.996}, 0.01, 1.0);
  // 98.996 is floored to 98.99, away from the quote. The original gap of 1.004 already met the
  // minimum, so nothing counts as repaired.
  EXPECT_EQ(rounded(grid), (std::vector<double>{100.0, 98.99}));
  EXPECT_FALSE(grid_changed);
  auto [equal, equal_changed] = normalize_ladder_spacing("LONG", {100.0, 100.0}, 0.01, -5.0);
  EXPECT_EQ(rounded(equal), (std::vector<double>{100.0, 99.99}));
  EXPECT_TRUE(equal_changed);

  EXPECT_EQ(ladder_refusal([] { normalize_ladder_spacing("UP", {100.0}, 0.01, 1.0); }), "挂单方向无效");
  EXPECT_EQ(ladder_refusal([] { normalize_ladder_spacing("LONG", {100.0}, 0.0, 1.0); }), "层距修正参数无效");
  EXPECT_EQ(ladder_refusal([] {
              normalize_ladder_spacing("LONG", {100.0, -1.0}, 0.01, 1.0);
            }),
            "挂单价格必须是有效正数");
  // Keeping 1.0 below the first level would put the second at 0, so the repair is refused instead
  // of returning an unusable price.
  EXPECT_EQ(ladder_refusal([] {
              normalize_ladder_spacing("LONG", {1.0, 0.5}, 0.01, 1.0);
            }),
            "层距修正后价格超出有效范围");
}

// The gaps are 2, 8 and 1. The cut falls at the first gap above 5, and the close pair 90 and 89
// beyond it is lost as well, since only the run nearest the quote survives. The returned row
// records what was cut.
TEST(LadderLevelChecks, RemoteTrimKeepsTheNearRunOrRefuses) {
  LadderSpacingPolicy policy;
  policy.hard_maximum_spacing = 5.0;
  auto [kept, row] = trim_excessive_spacing("LONG", {100, 98, 90, 89}, policy, 2);
  EXPECT_EQ(kept, (std::vector<double>{100, 98}));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["code"], "ladder_spacing_trimmed");
  EXPECT_EQ((*row)["requested_levels"], 4);
  EXPECT_EQ((*row)["kept_levels"], 2);
  EXPECT_EQ((*row)["offending_gap"], 8.0);
  EXPECT_EQ((*row)["message"], "LONG第3层与近端结构相距8，超过当前上限5；保留最近2层");

  // The same cut leaves two levels, one short of the required three, so the whole ladder is
  // refused.
  EXPECT_EQ(ladder_refusal([&] {
              trim_excessive_spacing("LONG", {100, 98, 90, 89}, policy, 3);
            }),
            "挂单层距过远，最近可用结构仅2层，低于最少3层");
  // Too few levels are refused even when no gap is too wide, and a required count of 0 is not
  // accepted either.
  EXPECT_EQ(ladder_refusal([&] { trim_excessive_spacing("LONG", {100, 98}, policy, 3); }), "挂单层数低于最小结构要求");
  EXPECT_EQ(ladder_refusal([&] { trim_excessive_spacing("LONG", {100, 98}, policy, 0); }), "挂单层数低于最小结构要求");

  // No hard maximum (the legacy gold kind): nothing is cut.
  auto [untouched, none] = trim_excessive_spacing("SHORT", {100, 120}, LadderSpacingPolicy{}, 1);
  // The gap of 20 passes because a default policy carries no hard maximum, and no row is returned
  // when nothing is cut.
  EXPECT_EQ(untouched, (std::vector<double>{100, 120}));
  EXPECT_FALSE(none);
}

// Two separate checks: one holds gaps within the policy's limits, the other rejects ladders whose
// gaps are all equal.
TEST(LadderLevelChecks, GapChecks) {
  LadderSpacingPolicy policy;
  policy.kind = "adaptive_structure";
  policy.minimum_spacing = 0.5;
  policy.hard_maximum_spacing = 3.0;
  EXPECT_EQ(ladder_refusal([&] {
              validate_adaptive_spacing("EURUSD", {100, 99.6}, policy);
            }),
            "挂单层距过密，低于当前噪声下限 0.5");
  EXPECT_EQ(ladder_refusal([&] {
              validate_adaptive_spacing("EURUSD", {100, 99, 95}, policy);
            }),
            "挂单层距过远，超过当前短线结构上限 3");
  // Gaps of exactly 0.5 and 3.0 sit on the two limits and are accepted.
  EXPECT_EQ(ladder_refusal([&] { validate_adaptive_spacing("EURUSD", {100, 99.5, 96.5}, policy); }), "");
  // The limits are still set, yet gaps of 0.1 and 19.9 pass, so the kind alone switches this check
  // off.
  policy.kind = "xau_legacy";
  EXPECT_EQ(ladder_refusal([&] { validate_adaptive_spacing("XAUUSD", {100, 99.9, 80}, policy); }), "");

  EXPECT_EQ(ladder_refusal([] { validate_structure_spacing({100, 99, 98}, 0.01); }), EQUAL_GRID_MESSAGE);
  // One differing gap, 1.5 after 1, is enough to pass as structure rather than an even grid.
  EXPECT_EQ(ladder_refusal([] { validate_structure_spacing({100, 99, 97.5}, 0.01); }), "");
  EXPECT_EQ(ladder_refusal([] { validate_structure_spacing({100, 99}, 0.01); }), "");  // two levels are no grid
  EXPECT_EQ(ladder_refusal([] { validate_structure_spacing({100, 99, 99}, 0.01); }), "AI挂单层级间距无效");
}

// Half the cap, rounded up: a cap of 5 needs 3 levels. Caps outside 1 to 100 are refused.
TEST(LadderLevelChecks, SmallestAcceptableLadder) {
  for (auto [cap, minimum] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {100, 50}})
    EXPECT_EQ(minimum_pending_levels(cap), minimum) << cap;
  EXPECT_EQ(ladder_refusal([] { minimum_pending_levels(0); }), "用户设置的挂单数量无效");
  EXPECT_EQ(ladder_refusal([] { minimum_pending_levels(101); }), "用户设置的挂单数量无效");
}

// Steps are counted from the minimum, not from zero. With a minimum of 0.1 and a step of 0.25,
// 0.37 holds one whole step and becomes 0.35. Positive volumes below the minimum are raised to it,
// but a volume above the maximum is refused, not lowered.
TEST(LadderLevelChecks, VolumeGridTruncatesFromTheBrokerMinimum) {
  EXPECT_EQ(normalize_volume(0.011, 0.01, 0.01, 100), 0.01);
  EXPECT_EQ(normalize_volume(0.004, 0.01, 0.01, 100), 0.01);
  // Plain truncation would lose a step here and give 0.02, so a quotient a hair below a whole
  // number has to count as whole.
  EXPECT_EQ(normalize_volume(0.03, 0.01, 0.01, 100), 0.03);  // (0.03 - 0.01) / 0.01 is 1.9999999999999998
  EXPECT_EQ(normalize_volume(0.37, 0.1, 0.25, 100), 0.35);
  EXPECT_EQ(normalize_volume(7.9, 1, 1, 100), 7.0);
  EXPECT_EQ(ladder_refusal([] { normalize_volume(0.0, 0.01, 0.01, 100); }), "手数参数无效");
  EXPECT_EQ(ladder_refusal([] { normalize_volume(0.1, 0.01, 0.0, 100); }), "手数参数无效");
  EXPECT_EQ(ladder_refusal([] { normalize_volume(std::nan(""), 0.01, 0.01, 100); }), "手数参数无效");
  EXPECT_EQ(ladder_refusal([] { normalize_volume(101, 0.01, 0.01, 100); }), "计算后的手数超过经纪商上限");
}

// Volumes grow by the multiplier per level and are then put on the volume grid. At 1.1 the fifth
// level would be about 0.0146, which truncates to 0.01, so the growth disappears; at 2.0 it
// reaches 0.16.
TEST(LadderLevelChecks, BuildLevelsSizesEachLevel) {
  const std::vector<double> prices{100, 99, 98, 97, 96};
  std::vector<double> volumes;
  for (const PendingLevel& level : build_levels("long", prices, 0.01, 1.1, 0.01, 0.01, 100)) {
    volumes.push_back(level.volume);
    EXPECT_EQ(level.side, "LONG");
    EXPECT_EQ(level.reason, "AI计划层级");
  }
  EXPECT_EQ(volumes, (std::vector<double>(5, 0.01)));
  volumes.clear();
  for (const PendingLevel& level : build_levels("LONG", prices, 0.01, 2.0, 0.01, 0.01, 100, 95.0, {"a", "", "c"}))
    volumes.push_back(level.volume);
  EXPECT_EQ(volumes, (std::vector<double>{0.01, 0.02, 0.04, 0.08, 0.16}));
  // One stop is copied to every level. An empty reason gets the default text, just as when no
  // reasons are passed.
  const auto levels = build_levels("SHORT", {100, 101}, 0.01, 1.0, 0.01, 0.01, 100, 102.0, {"a", ""});
  EXPECT_EQ(levels[0], (PendingLevel{"SHORT", 100, 0.01, 102.0, "a"}));
  EXPECT_EQ(levels[1].reason, "AI计划层级");

  // Order and stop are checked strictly: prices must move away from the quote without repeats, and
  // the stop must lie beyond the last level. A LONG stop of 99.0 on a last level of 99 is refused
  // because it is equal, and a SHORT stop of 100.5 because it falls between the levels.
  struct Case {
    const char* side;
    std::vector<double> prices;
    double multiplier, stop;
    std::string expected;
  } cases[] = {
      {"BOTH", {100}, 1.0, 0, "马丁挂单计划参数无效"},
      {"LONG", {}, 1.0, 0, "马丁挂单计划参数无效"},
      {"LONG", {100}, 0.9, 0, "马丁挂单计划参数无效"},
      {"LONG", {100, 100}, 1.0, 0, "挂单价格必须是唯一的正数"},
      {"LONG", {100, -1}, 1.0, 0, "挂单价格必须是唯一的正数"},
      {"LONG", {99, 100}, 1.0, 0, "多单层级必须按由近到远递减排列"},
      {"SHORT", {100, 99}, 1.0, 0, "空单层级必须按由近到远递增排列"},
      {"LONG", {100, 99}, 1.0, 99.0, "多单统一止损必须低于最后一个挂单"},
      {"SHORT", {100, 101}, 1.0, 100.5, "空单统一止损必须高于最后一个挂单"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ladder_refusal([&] { build_levels(c.side, c.prices, 0.01, c.multiplier, 0.01, 0.01, 100, c.stop); }),
              c.expected)
        << c.expected;
}

// ---- Ladder shape and pre-fill guards ----------------------------------------------------------

Json order(const char* side, double price, const char* reason) {
  // The extra key lets a test see whether grouping preserves fields it does not use.
  return Json{{"side", side}, {"entry_price", price}, {"reason", reason}, {"extra", 1}};
}

TEST(LadderShape, GroupsAndRefusesMalformedLadders) {
  const Json long3 = Json::array({order("long", 100, "a"), order("LONG", 99, "b"), order("LONG", 98, "c")});
  const GroupedLadder grouped = group_exact_pending_orders(long3, "one_way", 3);
  ASSERT_EQ(grouped.long_orders.size(), 3u);
  EXPECT_TRUE(grouped.short_orders.empty());
  EXPECT_EQ(grouped.long_orders[0]["extra"], 1);  // further keys are carried along
  EXPECT_EQ(grouped.sides_with_levels(), 1u);

  // A single SHORT order added to a full LONG ladder is enough to break one-way mode.
  Json both = long3;
  both.push_back(order("SHORT", 102, "d"));
  // The reasons differ only in case and outer blanks, so they must count as copies.
  Json duplicate = Json::array({order("LONG", 100, " Swing Low "), order("LONG", 99, "swing low")});
  Json blank = Json::array({order("LONG", 100, "a"), order("LONG", 99, "  ")});
  // Without partial the count must equal allowed; with it, any count from minimum to allowed
  // passes. The minimum may be a number or an object keyed by side: a SHORT entry of 2 does not
  // constrain a LONG ladder, while a LONG entry of 4 rejects three levels.
  struct Case {
    Json orders;
    const char* mode;
    std::int64_t allowed;
    bool partial;
    Json minimum;
    std::string expected;
  } cases[] = {
      {both, "one_way", 3, false, 1, "单向模式必须且只能返回一个方向的完整挂单"},
      {Json::array(), "one_way", 3, false, 1, "单向模式必须且只能返回一个方向的完整挂单"},
      {long3, "two_way", 3, false, 1, "SHORT允许层数为3层，实际为0层"},
      {long3, "one_way", 5, true, 4, "LONG允许层数为4-5层，实际为3层"},
      {long3, "one_way", 2, false, 1, "LONG允许层数为2层，实际为3层"},
      {duplicate, "one_way", 2, false, 1, "LONG每一层必须给出各自不同的短线结构依据，不能复制同一理由"},
      {blank, "one_way", 2, false, 1, "每一层挂单都必须说明对应的短线结构理由"},
      {Json::array({1}), "one_way", 1, false, 1, "AI挂单层级格式无效"},
      {Json::array({order("UP", 1, "a")}), "one_way", 1, false, 1, "AI挂单层级缺少有效方向"},
      {Json::object(), "one_way", 3, false, 1, "AI挂单数组或用户设置的挂单数量无效"},
      {long3, "one_way", 101, false, 1, "AI挂单数组或用户设置的挂单数量无效"},
      {long3, "one_way", 3, true, "x", "AI挂单最少层数无效"},
      {long3, "one_way", 3, true, 4, "AI挂单最少层数超出用户设置范围"},
      {long3, "one_way", 3, true, Json{{"SHORT", 2}}, ""},
      {long3, "one_way", 5, true, Json{{"LONG", 4}}, "LONG允许层数为4-5层，实际为3层"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ladder_refusal([&] { group_exact_pending_orders(c.orders, c.mode, c.allowed, c.partial, c.minimum); }),
              c.expected)
        << c.expected;
}

// A pending_expiry_minutes of 0 counts as not given, so the 5 from duration_minutes is used. The
// upper line arrives as text and is converted, and the path is trimmed.
TEST(LadderPrefillGuards, LifetimeLinesAndPath) {
  const Json plan = {{"pending_expiry_minutes", 0},
                     {"duration_minutes", 5},
                     {"cancel_if_below", 1990},
                     {"cancel_if_above", "2010"},
                     {"expected_path", " 回踩 "}};
  const PrefillGuards guards = validate_prefill_plan(plan, 2000.0, 2000.2);
  EXPECT_EQ(guards.expiry_minutes, 5);
  EXPECT_EQ(guards.cancel_if_below, 1990.0);
  EXPECT_EQ(guards.cancel_if_above, 2010.0);
  EXPECT_EQ(guards.expected_path, "回踩");

  // Works on a copy with one key replaced, so each row differs from the accepted plan in a single
  // value.
  auto with = [&](const char* key, Json value) {
    Json changed = plan;
    changed[key] = std::move(value);
    return changed;
  };
  // A positive pending_expiry_minutes wins over the duration, so 11 fails although the duration is
  // 5. The lines must lie strictly outside the quote: 2000.0 equals the bid and 2000.2 equals the
  // ask, and both are refused. If both lifetimes are 0, the result is a range error, not a
  // default.
  struct Case {
    Json plan;
    Json minimum;
    std::string expected;
  } cases[] = {
      {with("pending_expiry_minutes", 11), 1, "AI挂单时效必须在1到10分钟之间"},
      {with("duration_minutes", 2), 3, "AI挂单时效必须在3到10分钟之间"},
      {with("cancel_if_below", 2000.0), 1, "AI上下失效线必须包围当前Bid/Ask，且当前价格尚未触发失效"},
      {with("cancel_if_above", 2000.2), 1, "AI上下失效线必须包围当前Bid/Ask，且当前价格尚未触发失效"},
      {with("expected_path", "  "), 1, "AI必须说明挂单成交前希望价格走出的路径"},
      {with("cancel_if_below", nullptr), 1, "AI必须给出挂单时效和上下失效线"},
      {with("duration_minutes", "soon"), 1, "AI必须给出挂单时效和上下失效线"},
      {with("cancel_if_below", -1), 1, "实时报价或AI失效线无效"},
      {plan, 11, "AI挂单最低时效必须在1到10分钟之间"},
      {plan, "x", "AI挂单最低时效无效"},
      {with("duration_minutes", 0), 1, "AI挂单时效必须在1到10分钟之间"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ladder_refusal([&] { validate_prefill_plan(c.plan, 2000.0, 2000.2, c.minimum); }), c.expected)
        << c.expected;
  // The bid is above the ask, so the quote is refused even though the plan itself is valid.
  EXPECT_EQ(ladder_refusal([&] { validate_prefill_plan(plan, 2000.3, 2000.2); }), "实时报价或AI失效线无效");
}

// ---- Stops -------------------------------------------------------------------------------------

TEST(LadderStops, GoldCommonStopKeepsFiveBeyondTheLadderAndTheLine) {
  // Five times the broker distance would be only 0.5 for gold, so the larger 5.0 holds.
  EXPECT_DOUBLE_EQ(remote_stop_distance("XAUUSDc", 0.1, 1.0, 0.01), 5.0);
  EXPECT_DOUBLE_EQ(remote_stop_distance("EURUSD", 0.0002, 0.0001, 0.00001), 0.001);  // 5 x the broker distance
  EXPECT_EQ(ladder_refusal([] { remote_stop_distance("XAUUSD", -0.1, 1.0, 0.01); }), "AI马丁止损距离参数无效");
  EXPECT_EQ(ladder_refusal([] { remote_stop_distance("XAUUSD", 0.1, 1.0, 0.0); }), "AI马丁止损距离参数无效");
  EXPECT_EQ(ladder_refusal([] { stop_noise_distance({}, 1.0, 0.0); }), "止损噪声带tick参数无效");

  LadderSpacingPolicy policy;  // an empty policy: multiplier absent counts 1
  const CommonStop below = ladder_common_stop("LONG", {2000.0, 1998.0}, "XAUUSDc", 0.1, 1.0, 0.01, policy, 1999.0);
  EXPECT_DOUBLE_EQ(below.noise, 5.0);
  EXPECT_LE(below.stop, 1998.0 - 5.0);
  EXPECT_NEAR(below.stop, 1993.0, 1e-9);
  const CommonStop line_first = ladder_common_stop("LONG", {2000.0, 1998.0}, "XAUUSDc", 0.1, 1.0, 0.01, policy, 1996.0);
  EXPECT_NEAR(line_first.stop, 1991.0, 1e-9);  // noise beyond the invalidation line too
  const CommonStop above = ladder_common_stop("SHORT", {2001.0, 2003.0}, "XAUUSDc", 0.1, 1.0, 0.01, policy, 2004.0);
  EXPECT_NEAR(above.stop, 2009.0, 1e-9);

  // A fast market widens the noise from 5 to 9, so the stop lands at 2000 - 9 = 1991. The final 0
  // means there is no invalidation line to respect.
  policy.volatility_multiplier = 1.5;
  policy.m1_atr = 9.0;
  EXPECT_NEAR(ladder_common_stop("LONG", {2000.0}, "XAUUSDc", 0.1, 1.0, 0.01, policy, 0).stop, 1991.0, 1e-9);
}

// 48 quiet M1 and M5 bars around one pivot bar (index 20), the M5 pivot as given, at a 2000.0 / 2000.2 quote.
BrokerMarketSnapshot pivot_market(BarRow quiet, BarRow m1_pivot, BarRow m5_pivot) {
  // One row vector serves both timeframes, and only index 20 changes. The M1 bars have to be built
  // before that entry is overwritten with the M5 pivot.
  std::vector<BarRow> rows(48, quiet);
  BrokerMarketSnapshot market = quote_only(2000.0, 2000.2);
  rows[20] = m1_pivot;
  market.set_bars(Timeframe::kM1, bars_from(rows));
  rows[20] = m5_pivot;
  market.set_bars(Timeframe::kM5, bars_from(rows, brightloom::testing::kFixtureStart, 300));
  return market;
}

// The structural stop may only replace the current one when both timeframes support it and it is
// nearer; otherwise the current stop comes back unchanged.
TEST(LadderStops, HybridStructuralStopNeedsAgreeingPivotsBeyondTheLadder) {
  BrokerMarketSnapshot market =
      pivot_market({1996.0, 1997.0, 1996.5}, {1990.0, 1997.0, 1996.5}, {1990.4, 1997.0, 1996.5});
  const std::vector<double> ladder{1999.0, 1995.0};
  // Anchor 1990 (the lower pivot), clearance 0.3 x the M1 ATR of 1.0.
  EXPECT_NEAR(hybrid_nearer_structural_stop("LONG", ladder, 1980.0, market, 0.01, 0.2, 2000.0, 2000.2), 1989.7, 1e-9);
  // Not nearer than the current stop, or beyond the invalidation line: unchanged.
  EXPECT_EQ(hybrid_nearer_structural_stop("LONG", ladder, 1989.9, market, 0.01, 0.2, 2000.0, 2000.2), 1989.9);
  // The candidate 1989.7 lies above the line at 1989.0 and would be hit before the line is
  // reached, so the wider stop stays.
  EXPECT_EQ(hybrid_nearer_structural_stop("LONG", ladder, 1980.0, market, 0.01, 0.2, 2000.0, 2000.2, 1989.0), 1980.0);
  // M5 without a pivot beyond the ladder.
  market.set_bars(Timeframe::kM5, bars_from(std::vector<BarRow>(48, BarRow{1996.0, 1997.0, 1996.5})));
  // The M1 pivot is still present, but one timeframe alone does not suffice.
  EXPECT_EQ(hybrid_nearer_structural_stop("LONG", ladder, 1980.0, market, 0.01, 0.2, 2000.0, 2000.2), 1980.0);
  // A current stop of 0 is returned as it is, not replaced by a structural price.
  EXPECT_EQ(hybrid_nearer_structural_stop("LONG", ladder, 0.0, market, 0.01, 0.2, 2000.0, 2000.2), 0.0);
}

TEST(LadderStops, ShortLaddersMirrorTheLongStops) {
  // Resistance pivots above the ladder: anchor 2010 (the higher pivot) plus 0.3 x the M1 ATR of 1.0, ceiled.
  const BrokerMarketSnapshot market =
      pivot_market({2003.0, 2004.0, 2003.5}, {2003.0, 2010.0, 2003.5}, {2003.0, 2009.6, 2003.5});
  const std::vector<double> ladder{2001.0, 2005.0};
  EXPECT_NEAR(hybrid_nearer_structural_stop("SHORT", ladder, 2020.0, market, 0.01, 0.2, 2000.0, 2000.2), 2010.3, 1e-9);
  // 2010.1 is already nearer to the ladder than the candidate 2010.3.
  EXPECT_EQ(hybrid_nearer_structural_stop("SHORT", ladder, 2010.1, market, 0.01, 0.2, 2000.0, 2000.2), 2010.1);
  EXPECT_EQ(hybrid_nearer_structural_stop("SHORT", ladder, 2020.0, market, 0.01, 0.2, 2000.0, 2000.2, 2011.0), 2020.0);

  // The total stop anchored to level one: 0.6 above it, the level 0.10 from that stop dropped.
  const std::vector<PendingLevel> shorts{
      {"SHORT", 100.00, 0.01, 0, "a"}, {"SHORT", 100.50, 0.01, 0, "b"}, {"SHORT", 101.00, 0.02, 0, "c"}};
  // The level at 101.00 is dropped too, because it lies beyond the stop and could never be reached
  // first.
  auto [kept, stop] = first_level_stop_and_trim("SHORT", shorts, 0.6, 0.01, 1.0, 0.20);
  EXPECT_NEAR(stop, 100.60, 1e-9);
  EXPECT_EQ(kept.size(), 1u);

  // The common stop keeps the noise beyond the highest level and beyond the upper line.
  LadderSpacingPolicy calm;
  calm.volatility_multiplier = 1.0;
  // The line at 2004 is farther out than the level 2002, giving 2004 + 5; in the next check the
  // level 2006 decides, giving 2006 + 5.
  EXPECT_NEAR(ladder_common_stop("SHORT", {2001.0, 2002.0}, "XAUUSD", 0.1, 1.0, 0.01, calm, 2004.0).stop, 2009.0, 1e-9);
  EXPECT_NEAR(ladder_common_stop("SHORT", {2001.0, 2006.0}, "XAUUSD", 0.1, 1.0, 0.01, calm, 2004.0).stop, 2011.0, 1e-9);
}

// ---- Money -------------------------------------------------------------------------------------

TEST(LadderMoney, EffectiveTickValue) {
  // The contract implies 0.01 x 100 = 1.0 per tick. A broker value close to that is kept, as with
  // 0.9, while one far below it or zero gives way to the contract's figure.
  EXPECT_EQ(effective_tick_value(0.01, 0.01, 100), 1.0);  // 100 x below the contract's value
  EXPECT_EQ(effective_tick_value(0.01, 0.9, 100), 0.9);
  EXPECT_EQ(effective_tick_value(0.01, 0.0, 100), 1.0);
  // Without a contract size there is nothing to compare with, so the broker's value is taken as
  // given, and a negative one is refused.
  EXPECT_EQ(effective_tick_value(0.01, 0.7), 0.7);
  EXPECT_EQ(ladder_refusal([] { effective_tick_value(0.0, 1.0); }), "tick size无效");
  EXPECT_EQ(ladder_refusal([] { effective_tick_value(0.01, -1.0); }), "经纪商未提供有效tick value");
}

// Entry n is the price at which the first n levels together earn the target. With both LONG levels
// filled the average is 99.33 on 0.03 lots, and a profit of 1.0 needs another 0.33, hence 99.67.
TEST(LadderMoney, TargetsByFilledCount) {
  const std::vector<PendingLevel> levels{{"LONG", 100.00, 0.01, 0, "a"}, {"LONG", 99.00, 0.02, 0, "b"}};
  EXPECT_EQ(target_prices_by_filled_count("LONG", levels, 1.0, 100.1, 0.01, 1.0), (std::vector<double>{101.00, 99.67}));
  const std::vector<PendingLevel> shorts{{"SHORT", 100.00, 0.01, 0, "a"}, {"SHORT", 101.00, 0.02, 0, "b"}};
  EXPECT_EQ(target_prices_by_filled_count("SHORT", shorts, 1.0, 99.9, 0.01, 1.0), (std::vector<double>{99.00, 100.33}));

  // The LONG row has zero volume and does not count as a position.
  const std::vector<PositionRow> rows{{"LONG", 100.0, 0.0}, {"SHORT", 90.0, 1.0}};
  EXPECT_EQ(ladder_refusal([&] { target_price_for_profit("LONG", rows, 1.0, 0, 0.01, 1.0); }), "该方向没有持仓");
  EXPECT_EQ(ladder_refusal([&] { target_price_for_profit("LONG", rows, -1.0, 0, 0.01, 1.0); }),
            "目标盈利或合约规格无效");
  // One lot earns 100 per unit of price, so 10000 would need a fall of 100 from 90, which ends
  // below zero.
  EXPECT_EQ(ladder_refusal([&] { target_price_for_profit("SHORT", rows, 10000.0, 0, 0.01, 1.0); }),
            "目标盈利价格计算失败");
}

TEST(LadderMoney, LossAtTheStop) {
  const std::vector<PendingLevel> levels{{"LONG", 100.0, 0.01, 99.0, ""}, {"LONG", 99.5, 0.02, 99.0, ""}};
  EXPECT_NEAR(theoretical_stop_loss(levels, 0.01, 1.0), 1.0 + 1.0, 1e-9);
  EXPECT_EQ(ladder_refusal([] { theoretical_stop_loss({}, 0.01, 1.0); }), "挂单层级或合约价值无效，无法计算理论止损");
  EXPECT_EQ(ladder_refusal([] {
              theoretical_stop_loss({{"LONG", 100.0, 0.01, 0.0, ""}}, 0.01, 1.0);
            }),
            "挂单未设置有效止损，无法计算理论止损");
  EXPECT_EQ(ladder_refusal([] {
              theoretical_stop_loss({{"SHORT", 100.0, 0.01, 99.0, ""}}, 0.01, 1.0);
            }),
            "挂单止损方向无效");
}

// The budget is spent on level one alone: 0.01 lots lose 1.0 per unit of price, so 0.6 allows a
// distance of 0.6 and a stop at 99.40. Level 99.50 is only 0.10 from it, less than the required
// 0.20, and 99.00 lies past it, so both go.
TEST(LadderMoney, FirstLevelTotalStopKeepsOnlyLevelsAtBrokerDistance) {
  const std::vector<PendingLevel> levels{
      {"LONG", 100.00, 0.01, 0, "a"}, {"LONG", 99.50, 0.01, 0, "b"}, {"LONG", 99.00, 0.02, 0, "c"}};
  auto [kept, stop] = first_level_stop_and_trim("LONG", levels, 0.6, 0.01, 1.0, 0.20);
  EXPECT_NEAR(stop, 99.40, 1e-9);
  ASSERT_EQ(kept.size(), 1u);
  // The stop is also written into the levels that remain, so the two results agree.
  EXPECT_EQ(kept[0].stop_loss, stop);
  EXPECT_EQ(kept[0].reason, "a");

  // A loss smaller than the broker distance allows: the stop stays at the broker distance.
  auto [near, near_stop] = first_level_stop_and_trim("SHORT", {{"SHORT", 100.00, 0.01, 0, "a"}}, 0.05, 0.01, 1.0, 0.2);
  // The budget of 0.05 would put the stop at 100.05. Broker distance takes priority, so the loss
  // at this stop is 0.20 and exceeds the budget.
  EXPECT_NEAR(near_stop, 100.20, 1e-9);
  EXPECT_EQ(near.size(), 1u);

  EXPECT_EQ(ladder_refusal([&] { first_level_stop_and_trim("SHORT", levels, 0.6, 0.01, 1.0); }),
            "第一层总止损方向不一致");
  EXPECT_EQ(ladder_refusal([&] { first_level_stop_and_trim("LONG", levels, 0.0, 0.01, 1.0); }), "第一层总止损参数无效");
  // NaN has a message of its own, apart from the one for a zero budget.
  EXPECT_EQ(ladder_refusal([&] { first_level_stop_and_trim("LONG", levels, std::nan(""), 0.01, 1.0); }),
            "第一层总止损参数不是有限数");
  EXPECT_EQ(ladder_refusal([&] { first_level_stop_and_trim("LONG", {}, 0.6, 0.01, 1.0); }), "第一层总止损层级无效");
}

// The cap of 1.0 on 0.1 lots allows a move of 0.10 from the average entry. A live quote can
// override that price, since a stop also has to keep its distance from the current market.
TEST(LadderMoney, ActiveBasketStopStaysBelowTheBid) {
  // A LONG basket already losing more than its cap: the highest legal stop below the bid.
  const double stop = shared_stop_price_for_active_loss("LONG", 100.0, 0.1, 1.0, 0.01, 1.0, 99.5, 99.6, 0.2);
  // The cap alone would give 99.90, already above the bid, so the stop becomes 99.5 - 0.2.
  EXPECT_NEAR(stop, 99.30, 1e-9);
  EXPECT_LT(stop, 99.5);
  EXPECT_NEAR(shared_stop_price_for_active_loss("LONG", 100.0, 0.1, 1.0, 0.01, 1.0), 99.90, 1e-9);
  // Mirrored for SHORT: the cap gives 100.10, but the ask of 100.5 plus 0.2 requires 100.70.
  EXPECT_NEAR(shared_stop_price_for_active_loss("SHORT", 100.0, 0.1, 1.0, 0.01, 1.0, 100.4, 100.5, 0.2), 100.70, 1e-9);
  EXPECT_EQ(ladder_refusal([] { shared_stop_price_for_active_loss("LONG", 100.0, 0.0, 1.0, 0.01, 1.0); }),
            "共同止损参数无效");
  // A loss of 100 on 0.01 lots needs a distance of 100, which would take the stop far below zero
  // from an entry of 1.0.
  EXPECT_EQ(ladder_refusal([] { shared_stop_price_for_active_loss("LONG", 1.0, 0.01, 100.0, 0.01, 1.0); }),
            "共同止损价格计算失败");
}

}  // namespace
}  // namespace brightloom::martingale
