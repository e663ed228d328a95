/*
 * Checks how prepare_ladder_sides turns grouped LONG and SHORT orders into priced, sized and
 * budgeted sides, and which refusals or feedback rows result when a ladder does not fit. A test
 * fills a Fixture, overrides some input fields, runs the preparation with a Config and reads
 * prices, volumes, stops and side_plan. Feedback rows arrive through a callback into the Fixture,
 * so they stay readable after a refusal, when no result comes back. Several results also pass
 * through plan_of into the shared invariant check. The money figures rest on one formula: price
 * distance / 0.01 x tick value 1.0 x volume.
 */
#include "brightloom/martingale/controller_ladder_pricing.h"

#include <gtest/gtest.h>

#include "brightloom/martingale/controller_plan.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using brightloom::testing::default_settings;
using brightloom::testing::ladder_refusal;

using brightloom::testing::martingale_plan_invariants;

// The price sits in a Json field, so a test can later replace it with a string and reach the
// refusal of prices that are not numbers.
Json order(const char* side, double price, std::string reason) {
  return Json{{"side", side}, {"entry_price", price}, {"reason", reason}};
}

// The legacy gold policy at a 2000.00 / 2000.20 quote.
LadderSpacingPolicy gold_policy() {
  LadderSpacingPolicy policy;
  policy.kind = "xau_legacy";
  policy.xau_legacy_unchanged = true;
  policy.quote_aligned = true;
  policy.volatility_multiplier = 1.0;
  // Nearest allowed first entry: at a 2000.00 bid a LONG level at 1999.95 moves to 1999.70. SHORT
  // levels are measured from the ask instead. This is wider than the broker distance of 0.20 in
  // the Fixture, so it decides.
  policy.first_entry_minimum_distance = 0.30;
  // A level closer than this to the one before it is pushed away from the quote: behind 1999.70, a
  // level at 1999.00 becomes 1998.70.
  policy.minimum_spacing = 1.0;
  policy.normal_maximum_spacing = 5.0;
  return policy;
}

// A gold ladder input with room for five uneven levels on each side.
struct Fixture {
  LadderPricingInput input;
  std::vector<Json> feedback;

  Fixture() {
    input.symbol = "XAUUSDc";
    input.bid = 2000.00;
    input.ask = 2000.20;
    input.tick_size = 0.01;
    input.minimum_distance = 0.20;
    input.policy = gold_policy();
    // The two invalidation lines lie just outside the outermost prices of two_sides_of_five,
    // 1994.0 and 2006.2, so they drop no level there. The plain stop is also built on them: 1993.5
    // - 5.0 = 1988.5.
    input.cancel_if_below = 1993.5;
    input.cancel_if_above = 2006.8;
    input.broker_expiry_at = 1700000600;
    input.pending_expiry_minutes = 10;
    input.expected_path = "区间往返";
    input.start_volume = 0.1;
    input.rules.tick_value = 1.0;
    input.rules.contract_size = 100.0;
    // High enough that risk trimming starts only where a test lowers it; both full sides together
    // cost 4219 even with volumes doubling per level.
    input.risk_limit = 100000.0;
    input.currency = "USC";
    // The callback holds this Fixture's address. A copied Fixture would still write into the first
    // one's feedback, so tests keep theirs as plain locals.
    input.record_feedback = [this](const Json& row) { feedback.push_back(row); };
  }

  // Both sides start 0.5 from their quote and have gaps of 1.2, 1.3, 1.4 and 1.6. That satisfies
  // the first entry distance and the spacing range, so prices stay as given and the expected
  // losses can be worked out from them.
  void two_sides_of_five() {
    for (double price : {1999.5, 1998.3, 1997.0, 1995.6, 1994.0})
      input.grouped.long_orders.push_back(order("LONG", price, "L" + std::to_string(price)));
    for (double price : {2000.7, 2001.9, 2003.2, 2004.6, 2006.2})
      input.grouped.short_orders.push_back(order("SHORT", price, "S" + std::to_string(price)));
    input.minimum_levels = {3, 3};
  }

  // Codes come in the order the rows were written, and tests compare the whole list, so an extra
  // or reordered row fails them.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const Json& row : feedback) out.push_back(row["code"]);
    return out;
  }
};

// Prices moved by arithmetic can carry a binary remainder, so they are compared at the two
// decimals of the 0.01 tick.
std::vector<double> rounded(const std::vector<double>& values) {
  std::vector<double> out;
  for (double v : values) out.push_back(loose::round_half_even(v, 2));
  return out;
}

// Volumes are not rounded here: the tests expect the preparation itself to return values equal to
// literals such as 0.15.
std::vector<double> volumes(const PreparedLadderSide& side) {
  std::vector<double> out;
  for (const PendingLevel& level : side.levels) out.push_back(level.volume);
  return out;
}

// The plan the submission would store from this preparation.
Json plan_of(const LadderPreparation& prepared, const LadderPricingInput& input) {
  PlanFields fields;
  // A fixed time, 590 s before the broker expiry of 1700000600 and so inside the ten-minute
  // pending lifetime.
  fields.created_at = 1700000010.0;
  fields.broker_expiry_at = input.broker_expiry_at;
  fields.cancel_if_below = input.cancel_if_below;
  fields.cancel_if_above = input.cancel_if_above;
  for (const PreparedLadderSide& side : prepared.sides) fields.sides[side.side] = side.side_plan;
  return martingale_plan_record(fields);
}

TEST(LadderPricing, TheNearestLevelMovesAwayFromTheQuoteAndTheRestRespaceOutward) {
  Fixture f;
  // Given out of order on purpose. Sorted, the prices are 1999.95, 1999.0 and 1997.5: the first
  // moves to 1999.70, the second to 1998.70 to keep 1.0, and the third is already 1.20 further out
  // and stays.
  f.input.grouped.long_orders = {order("LONG", 1999.0, "b"), order("LONG", 1999.95, "a"), order("LONG", 1997.5, "c")};
  f.input.start_volume = 0.01;
  Config config = default_settings();
  const LadderPreparation prepared = prepare_ladder_sides(f.input, config);
  ASSERT_EQ(prepared.sides.size(), 1u);
  const PreparedLadderSide& side = prepared.sides[0];
  EXPECT_EQ(rounded(side.prices), (std::vector<double>{1999.70, 1998.70, 1997.50}));
  EXPECT_LE(side.prices[0], f.input.bid - 0.30);
  EXPECT_EQ(side.reasons, (std::vector<std::string>{"a", "b", "c"}));  // sorted nearest first with their orders
  // The order carries the moved price too, so it cannot disagree with the price list.
  EXPECT_EQ(side.orders[1]["entry_price"], side.prices[1]);
  // Gold keeps 5.0 beyond the farthest level and beyond the lower line.
  EXPECT_NEAR(side.stop, 1988.5, 1e-9);
  EXPECT_EQ(side.stop, side.budget_stop);
  EXPECT_EQ(prepared.requested_levels_by_side, (Json{{"LONG", 3}}));
  EXPECT_EQ(prepared.risk_trimmed_total, 0);
  EXPECT_TRUE(f.feedback.empty());

  const Json& plan = side.side_plan;
  EXPECT_EQ(plan["profit_target"], 10.0);
  EXPECT_EQ(plan["profit_target_source"], "configured_default");
  // One target for each possible number of filled levels, here one to three.
  EXPECT_EQ(plan["target_prices_by_filled_count"].size(), 3u);
  EXPECT_EQ(plan["prefill_tp_armed"], true);
  EXPECT_EQ(plan["remote_stop"], side.stop);
  EXPECT_FALSE(plan.contains("budget_stop"));
  // The cap counts level one alone: 11.20 / 0.01 x 1.0 x 0.01 = 11.20. The two further levels add
  // nothing to it.
  EXPECT_NEAR(plan["basket_loss_cap"].get<double>(), (1999.70 - 1988.5) / 0.01 * 1.0 * 0.01, 1e-6);
  EXPECT_EQ(plan["continuation_orders"], Json::array());
  EXPECT_EQ(plan["broker_expiry_at"], 1700000600);
  EXPECT_TRUE(martingale_plan_invariants(plan_of(prepared, f.input), f.input.bid, f.input.ask));
}

TEST(LadderPricing, AMoveOntoTheExactFirstEntryDistanceIsAccepted) {
  // bid - 0.30 floored to the grid lands a binary hair above bid - 0.30 at these quotes.
  for (double bid : {1024.09, 2048.14, 2621.75}) {
    Fixture f;
    f.input.bid = bid;
    f.input.ask = bid + 0.20;
    // The lines have to follow the bid; the Fixture's 1993.5 would put both LONG levels beyond the
    // lower line at a 1024.09 bid.
    f.input.cancel_if_below = bid - 10.0;
    f.input.cancel_if_above = bid + 10.0;
    f.input.grouped.long_orders = {order("LONG", bid - 0.04, "a"), order("LONG", bid - 2.0, "b")};
    const LadderPreparation prepared = prepare_ladder_sides(f.input, default_settings());
    EXPECT_NEAR(prepared.sides[0].prices[0], bid - 0.30, 1e-9) << bid;
  }
}

TEST(LadderPricing, OverBudgetLaddersLoseRemoteLevelsFromTheCostlierSideFirst) {
  Fixture f;
  f.two_sides_of_five();
  Config config = default_settings();
  // Volumes become 0.1, 0.2, 0.4, 0.8 and 1.6, which makes the outermost level the dearest: LONG's
  // fifth costs 5.5 / 0.01 x 1.6 = 880 of 2094.
  config.set(keys::martingale_ai_volume_multiplier, 2.0);
  // Full sides cost 2094 (LONG) and 2125 (SHORT); removing SHORT's fifth, then LONG's fifth, then
  // SHORT's fourth level fits 2100.
  f.input.risk_limit = 2100.0;
  const LadderPreparation trimmed = prepare_ladder_sides(f.input, config);
  // The total falls from 4219 to 3323, 2443 and then 1867. After SHORT loses its fifth level it
  // costs 1229, so LONG at 2094 is next; LONG then costs 1214, which makes SHORT the dearer side
  // again.
  ASSERT_EQ(trimmed.sides.size(), 2u);
  EXPECT_EQ(trimmed.sides[0].levels.size(), 4u);
  EXPECT_EQ(trimmed.sides[1].levels.size(), 3u);
  EXPECT_EQ(volumes(trimmed.sides[0]), (std::vector<double>{0.1, 0.2, 0.4, 0.8}));  // no scaling needed
  EXPECT_EQ(trimmed.risk_trimmed_levels_by_side, (Json{{"LONG", 1}, {"SHORT", 2}}));
  EXPECT_EQ(trimmed.risk_trimmed_total, 3);
  EXPECT_NEAR(trimmed.total_worst_case_loss, 1214.0 + 653.0, 1e-6);
  EXPECT_NEAR(trimmed.sides[1].stop, 2011.8, 1e-9);  // the stop stays where the full ladder put it

  // Both sides at their minimum of 3 and still 1299 > 1000: volumes scale by 0.98 x 1000 / 1299.
  f.input.risk_limit = 1000.0;
  const LadderPreparation scaled = prepare_ladder_sides(f.input, config);
  EXPECT_EQ(scaled.sides[0].levels.size(), 3u);
  EXPECT_EQ(scaled.sides[1].levels.size(), 3u);
  // The factor is about 0.754, giving 0.0754, 0.1509 and 0.3018, each cut down to the 0.01 step.
  // Rounding down keeps the total under the limit, at 963.2.
  EXPECT_EQ(volumes(scaled.sides[0]), (std::vector<double>{0.07, 0.15, 0.30}));
  EXPECT_EQ(volumes(scaled.sides[1]), (std::vector<double>{0.07, 0.15, 0.30}));
  EXPECT_EQ(scaled.sides[0].start_volume, 0.1);  // kept as it was before scaling
  EXPECT_LE(scaled.total_worst_case_loss, 1000.0);
  EXPECT_EQ(scaled.submitted_levels_by_side, (Json{{"LONG", 3}, {"SHORT", 3}}));
  // Targets are indexed by fill count, so after trimming a side needs exactly as many targets as
  // levels.
  for (const PreparedLadderSide& side : scaled.sides)
    EXPECT_EQ(side.side_plan["levels"].size(), side.side_plan["target_prices_by_filled_count"].size());
  EXPECT_TRUE(martingale_plan_invariants(plan_of(scaled, f.input), f.input.bid, f.input.ask));

  // Even the broker's minimum volumes do not fit: refused, never raised.
  f.input.risk_limit = 50.0;
  // At 0.01 per level LONG loses 11.0 + 9.8 + 8.5 = 29.3 and SHORT 11.1 + 9.9 + 8.6 = 29.6, which
  // is the 58.90 in the message.
  EXPECT_EQ(ladder_refusal([&] { prepare_ladder_sides(f.input, config); }),
            "保留层在共同止损处的合计理论风险 58.90 USC 超过账户硬风险上限 50.00 USC，未提交挂单");
}

TEST(LadderPricing, WithTheRemoteStopOffTheBudgetStillMeasuresTheCommonStop) {
  Fixture f;
  f.two_sides_of_five();
  Config on = default_settings();
  on.set(keys::martingale_ai_volume_multiplier, 2.0);
  Config off = on;
  off.set(keys::martingale_ai_stop_enabled, false);
  f.input.risk_limit = 1000.0;
  const LadderPreparation with_stop = prepare_ladder_sides(f.input, on);
  const LadderPreparation without = prepare_ladder_sides(f.input, off);
  ASSERT_EQ(without.sides.size(), with_stop.sides.size());
  for (std::size_t i = 0; i < without.sides.size(); ++i) {
    const PreparedLadderSide& bare = without.sides[i];
    EXPECT_EQ(bare.prices, with_stop.sides[i].prices);
    EXPECT_EQ(volumes(bare), volumes(with_stop.sides[i]));
    EXPECT_EQ(bare.stop, 0.0);
    // The distance still used for sizing moves to budget_stop, while stop turns 0.0. Without it
    // the risk limit would have no price to measure losses against.
    EXPECT_EQ(bare.budget_stop, with_stop.sides[i].stop);
    for (const PendingLevel& level : bare.levels) EXPECT_EQ(level.stop_loss, 0.0);
    EXPECT_EQ(bare.side_plan["remote_stop"], 0.0);
    // This key appears only when the remote stop is off; with the stop on, the plan leaves it out.
    EXPECT_EQ(bare.side_plan["budget_stop"], with_stop.sides[i].stop);
    EXPECT_EQ(bare.side_plan["basket_loss_cap"], 0.0);
  }
  EXPECT_EQ(without.risk_trimmed_total, with_stop.risk_trimmed_total);
  EXPECT_DOUBLE_EQ(without.total_worst_case_loss, with_stop.total_worst_case_loss);

  f.input.risk_limit = 50.0;
  EXPECT_EQ(ladder_refusal([&] { prepare_ladder_sides(f.input, off); }),
            "保留层在共同止损处的合计理论风险 58.90 USC 超过账户硬风险上限 50.00 USC，未提交挂单");
}

TEST(LadderPricing, HybridTotalStopSplitsTheBudgetPerSide) {
  Fixture f;
  f.two_sides_of_five();
  f.input.hybrid_runtime = true;
  f.input.start_volume = 0.01;
  f.input.minimum_levels = {1, 1};
  // Two sides share 12.0, so each gets 6.0, which is below the configured 10.0 and therefore
  // becomes the effective stop loss.
  f.input.risk_limit = 12.0;
  Config config = default_settings();  // total stop on, 10.0
  const LadderPreparation prepared = prepare_ladder_sides(f.input, config);
  EXPECT_TRUE(prepared.hybrid_total_stop_enabled);
  EXPECT_EQ(prepared.hybrid_total_stop_requested, 10.0);
  EXPECT_EQ(prepared.hybrid_total_stop_effective, 6.0);
  ASSERT_EQ(f.codes(), std::vector<std::string>{"total_stop_budget_allocated"});
  EXPECT_EQ(f.feedback[0]["effective_loss_per_side"], 6.0);
  EXPECT_EQ(f.feedback[0]["directions"], 2);
  EXPECT_EQ(f.feedback[0]["risk_limit"], 12.0);

  ASSERT_EQ(prepared.sides.size(), 2u);
  const PreparedLadderSide& long_side = prepared.sides[0];
  EXPECT_NEAR(long_side.stop, 1993.5, 1e-9);  // level one loses 6.0 there
  EXPECT_EQ(long_side.levels.size(), 5u);     // every level keeps the broker distance to it
  const Json& plan = long_side.side_plan;
  EXPECT_EQ(plan["total_stop_enabled"], true);
  EXPECT_EQ(plan["total_stop_loss"], 6.0);
  // Planned loss covers level one only: (1999.5 - 1993.5) / 0.01 x 0.01 = 6.0. Later fills are not
  // part of this figure.
  EXPECT_NEAR(plan["total_stop_planned_loss"].get<double>(), 6.0, 1e-6);
  EXPECT_EQ(plan["total_stop_pending_reservation"], plan["total_stop_planned_loss"]);
  EXPECT_NEAR(plan["basket_loss_cap"].get<double>(), 6.0, 1e-6);
  EXPECT_EQ(plan["profit_target"], 5.0);
  EXPECT_EQ(plan["profit_target_source"], "hybrid_configured_collective_target");
  EXPECT_TRUE(martingale_plan_invariants(plan_of(prepared, f.input), f.input.bid, f.input.ask));
}

TEST(LadderPricing, TooCostlyHybridTotalStopIsRefusedInsteadOfDroppingASide) {
  Fixture f;
  f.two_sides_of_five();
  // Puts the first SHORT level 0.8 above the ask, clear of the wider 0.5 broker distance set
  // below.
  f.input.grouped.short_orders.front()["entry_price"] = 2001.0;
  f.input.hybrid_runtime = true;
  f.input.start_volume = 0.01;
  f.input.minimum_levels = {1, 1};
  f.input.minimum_distance = 0.5;  // the broker distance costs 0.5 per side, the budget allows 0.1
  f.input.risk_limit = 0.2;
  Config config = default_settings();
  // A 0.5 distance at 0.01 volume loses 0.50 per side, 1.00 together. The hybrid refusal has its
  // own wording for the limit, different from the plain one.
  EXPECT_EQ(ladder_refusal([&] { prepare_ladder_sides(f.input, config); }),
            "保留层在共同止损处的合计理论风险 1.00 USC 超过账户风险上限 0.20 USC，未提交挂单");
  // Rows written before the refusal survive it; level one alone stays above each broker-distance stop.
  EXPECT_EQ(f.codes(), (std::vector<std::string>{"total_stop_budget_allocated", "total_stop_suffix_trimmed",
                                                 "total_stop_suffix_trimmed"}));
  // LONG's stop sits at 1999.0, so the second level at 1998.3 would lie beyond it and only level
  // one remains.
  EXPECT_EQ(f.feedback[1]["kept_levels"], 1);
}

TEST(LadderPricing, ASideBeyondItsLineIsSkippedWhileTheOtherGoesOn) {
  Fixture f;
  f.two_sides_of_five();
  f.input.cancel_if_above = 2000.5;  // every SHORT price lies above it
  // The callback receives the side, the broker expiry and the base volume; echoing them back shows
  // which values the preparation passes.
  f.input.continuation_orders = [](const std::string& side, std::int64_t expiry, double base, const SymbolRules&) {
    return Json::array({Json{{"side", side}, {"expires_at", expiry}, {"volume", base}}});
  };
  Config config = default_settings();
  const LadderPreparation prepared = prepare_ladder_sides(f.input, config);
  ASSERT_EQ(prepared.sides.size(), 1u);
  EXPECT_EQ(prepared.sides[0].side, "LONG");
  // Requested counts are taken before any side is dropped, so SHORT still shows 5 here but has no
  // entry among the submitted counts.
  EXPECT_EQ(prepared.requested_levels_by_side, (Json{{"LONG", 5}, {"SHORT", 5}}));
  EXPECT_EQ(prepared.submitted_levels_by_side, (Json{{"LONG", 5}}));
  ASSERT_EQ(f.codes(), std::vector<std::string>{"pending_invalidation_before_submit"});
  EXPECT_EQ(f.feedback[0]["side"], "SHORT");
  EXPECT_EQ(f.feedback[0]["invalidation_line"], 2000.5);
  EXPECT_EQ(f.feedback[0]["requested_levels"], 5);
  EXPECT_EQ(prepared.sides[0].side_plan["continuation_orders"][0],
            (Json{{"side", "LONG"}, {"expires_at", 1700000600}, {"volume", 0.1}}));

  // Only the last LONG price lies beyond the lower line: that level alone is dropped.
  Fixture g;
  g.two_sides_of_five();
  // Only 1994.0 lies below 1994.5. Four levels remain, still above the minimum of three, so the
  // side survives.
  g.input.cancel_if_below = 1994.5;
  const LadderPreparation partial = prepare_ladder_sides(g.input, config);
  EXPECT_EQ(partial.sides[0].levels.size(), 4u);
  EXPECT_EQ(partial.risk_trimmed_levels_by_side["LONG"], 1);
  ASSERT_EQ(g.codes(), std::vector<std::string>{"pending_invalidation_suffix_trimmed"});
  EXPECT_EQ(g.feedback[0]["kept_levels"], 4);
}

TEST(LadderPricing, SpacingTrimsAndRefusalsLeaveTheirRows) {
  Fixture f;
  f.input.policy.kind = "xau_adaptive_structure";
  f.input.policy.xau_legacy_unchanged = false;
  f.input.policy.hard_maximum_spacing = 5.0;
  f.input.grouped.long_orders = {order("LONG", 1999.5, "a"), order("LONG", 1997.6, "b"), order("LONG", 1989.0, "c")};
  // Lowered so that 1989.0 stays inside the line; the gap of 8.6 from 1997.6, beyond the hard
  // maximum of 5.0, is then the only reason to drop it.
  f.input.cancel_if_below = 1985.0;
  f.input.minimum_levels = {2, 2};
  Config config = default_settings();
  const LadderPreparation trimmed = prepare_ladder_sides(f.input, config);
  EXPECT_EQ(rounded(trimmed.sides[0].prices), (std::vector<double>{1999.5, 1997.6}));
  ASSERT_EQ(f.codes(), std::vector<std::string>{"ladder_spacing_trimmed"});
  EXPECT_EQ(trimmed.risk_trimmed_levels_by_side["LONG"], 1);

  f.feedback.clear();
  f.input.minimum_levels = {3, 3};
  EXPECT_EQ(ladder_refusal([&] { prepare_ladder_sides(f.input, config); }), "挂单层距过远，最近可用结构仅2层，低于最少3层");
  ASSERT_EQ(f.codes(), std::vector<std::string>{"ladder_spacing_rejected"});
  // A rejected side reports 0 kept levels, although the message names the 2 that were usable.
  EXPECT_EQ(f.feedback[0]["kept_levels"], 0);
  EXPECT_EQ(f.feedback[0]["hard_maximum_spacing"], 5.0);
}

TEST(LadderPricing, AnEvenGridOnlyWarnsButOtherRefusalsEndThePreparation) {
  Fixture f;
  // Equal gaps of 1.0 meet the minimum spacing, so all three levels are kept.
  f.input.grouped.long_orders = {order("LONG", 1999.0, "a"), order("LONG", 1998.0, "b"), order("LONG", 1997.0, "c")};
  Config config = default_settings();
  EXPECT_EQ(prepare_ladder_sides(f.input, config).sides[0].levels.size(), 3u);

  f.input.grouped.long_orders[0]["entry_price"] = "high";
  EXPECT_EQ(ladder_refusal([&] { prepare_ladder_sides(f.input, config); }), "挂单价格必须是有效正数");
  f.input.grouped.long_orders[0]["entry_price"] = 1999.0;
  // The price is valid again at this point, so the refusal below comes from the quote alone.
  f.input.bid = 0.0;
  EXPECT_EQ(ladder_refusal([&] { prepare_ladder_sides(f.input, config); }), "经纪商实时报价或最小挂单距离无效");
}

TEST(LadderPricing, AShortSideMirrorsTheLongRules) {
  Fixture f;
  f.input.grouped.short_orders = {order("SHORT", 2001.5, "b"), order("SHORT", 2000.25, "a"),
                                  order("SHORT", 2002.7, "c"), order("SHORT", 2007.0, "d")};
  f.input.start_volume = 0.01;
  Config config = default_settings();
  const LadderPreparation prepared = prepare_ladder_sides(f.input, config);
  ASSERT_EQ(prepared.sides.size(), 1u);
  const PreparedLadderSide& side = prepared.sides[0];
  // The nearest level moves up to the grid at or above ask + 0.30; the level beyond the upper line goes.
  EXPECT_EQ(rounded(side.prices), (std::vector<double>{2000.50, 2001.50, 2002.70}));
  EXPECT_EQ(f.codes(), std::vector<std::string>{"pending_invalidation_suffix_trimmed"});
  EXPECT_NEAR(side.stop, 2011.8, 1e-9);  // 5.0 above the upper line, which lies beyond the ladder's 2007.7
  EXPECT_EQ(side.side_plan["prefill_tp_armed"], true);
  // Prices must fall for a SHORT to profit. A target below the current quote has not been reached
  // yet, which fits the armed flag.
  EXPECT_LT(side.side_plan["target_prices_by_filled_count"][0].get<double>(), f.input.bid);
  EXPECT_TRUE(martingale_plan_invariants(plan_of(prepared, f.input), f.input.bid, f.input.ask));

  // The hybrid total stop sits the allotted 10.0 above level one.
  Fixture h;
  h.input.grouped.short_orders = {order("SHORT", 2000.5, "a"), order("SHORT", 2001.5, "b")};
  h.input.hybrid_runtime = true;
  h.input.start_volume = 0.01;
  // With one side there is nothing to share: the configured 10.0 is below 12.0 and applies in
  // full.
  h.input.risk_limit = 12.0;
  EXPECT_NEAR(prepare_ladder_sides(h.input, config).sides[0].stop, 2010.5, 1e-9);
}

}  // namespace
}  // namespace brightloom::martingale
