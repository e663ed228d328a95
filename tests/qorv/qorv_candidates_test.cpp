/*
 * Checks the candidate catalogue, both through build_candidates_for_role and through its internal
 * helpers, against numbers worked out by hand from small bar sets. Fixture builders turn bars into
 * a market and a market into request content; a test then changes a member or two of that content
 * and looks at which rows appear, in what order and at what prices. The early groups pin the
 * readings (tick, distance floor, ATR, levels) on which the trader, ladder and management groups
 * build, so a changed fixture price shifts expectations in several groups at once. The last group
 * ranks hand-made rows and needs no market.
 */
#include "brightloom/qorv/qorv_candidates.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/qorv/qorv_candidates_internal.h"

namespace brightloom {
namespace {

// Takes the prices in the order open, high, low, close and does not check that high and low
// enclose the others. PriceSupportsContinuation relies on that when it builds a bar with a close
// of 0.
Json bar(double open, double high, double low, double close) {
  return {{"open", open}, {"high", high}, {"low", low}, {"close", close}};
}

// Thirteen M1 bars, the last still forming: completed bars span 99.5..100.5 (bar 8 dips to 98.9),
// the last two completed ones close 99.9 then 100.2 (a LONG continuation), and the forming bar
// makes a new high of 100.6. Over the last 12 bars the median range is 1.0 and the last six span
// 98.9..100.6.
Json base_m1(double forming_high = 100.6) {
  // The forming_high argument changes the last bar alone: 100.6 clears the completed high of
  // 100.5, while 100.3 does not and so removes one continuation trigger. The order of the bars
  // matters too. Bar 8, with its low of 98.9, has to stay among the last six bars, because stops,
  // targets and breakout levels are derived from the span 98.9..100.6.
  Json bars = Json::array();
  for (int i = 0; i < 10; ++i) bars.push_back(bar(99.8, 100.5, i == 8 ? 98.9 : 99.5, 100.0));
  bars.push_back(bar(99.7, 100.5, 99.5, 99.9));
  bars.push_back(bar(99.8, 100.5, 99.5, 100.2));
  bars.push_back(bar(100.2, forming_high, 99.9, 100.4));
  return bars;
}

// Bid 99.9 / ask 100.1 (mid 100, spread 0.2), tick 0.01, no stop level: distance floor 0.4.
Json base_market(double atr, Json m1 = base_m1()) {
  // An atr of 0 reads as missing and makes the ATR come from the bars. There is no M5 data here,
  // so a test that needs M5 levels or M5 bars adds them to the returned market.
  return {
      {"bid", 99.9},
      {"ask", 100.1},
      {"symbol_rules", {{"tick_size", 0.01}, {"point", 0.01}}},
      {"timeframe_features", {{"m1", {{"atr14", atr}}}}},
      {"timeframes", {{"m1", std::move(m1)}}},
  };
}

// Keeps the catalogue order, so comparing the result with a full list checks the order of the rows
// and the absence of extra ones as well as their presence.
std::vector<std::string> ids(const QorvCatalogue& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["candidate_id"].get<std::string>());
  return out;
}

// The pointer refers to an element inside rows and is valid only while that catalogue lives.
// Passing a temporary catalogue is fine for a null check, but not for reading the row afterwards.
// Each row must hold a candidate_id, since a const JSON object may not be indexed by a missing
// key.
const QorvCandidate* find_row(const QorvCatalogue& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row["candidate_id"] == id) return &row;
  }
  return nullptr;
}

// ---------------------------------------------------------------- shared readings

TEST(QorvMarketInputs, TickRulesAndDistanceFloor) {
  struct Case {
    Json rules;
    double tick;
  };
  // A tick_size of 0 falls through to point, and with neither present the tick is 0.01. Text that
  // reads as a number is accepted, and a tiny positive tick is raised to 1e-8.
  const std::vector<Case> cases = {
      {{{"tick_size", 0}, {"point", 0.01}}, 0.01},
      {Json::object(), 0.01},
      {{{"tick_size", "0.25"}}, 0.25},
      {{{"point", 0.001}}, 0.001},
      {{{"tick_size", 1e-12}}, 1e-8},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_rules_tick(c.rules), c.tick) << c.rules.dump();

  // The floor is the largest of several distances. A spread of 0.2 gives 0.4; with no spread, two
  // ticks remain, 2 x 0.01 = 0.02; a stop level of 50 points gives 50 x 0.01 = 0.5, which beats
  // the 0.4 from the spread.
  EXPECT_NEAR(_distance_floor(99.9, 100.1, Json::object(), 0.01), 0.4, 1e-9);  // twice the spread
  EXPECT_DOUBLE_EQ(_distance_floor(100.0, 100.0, Json::object(), 0.01), 0.02);
  EXPECT_DOUBLE_EQ(_distance_floor(99.9, 100.1, {{"stops_level_points", 50}}, 0.01), 0.5);  // the stop level
}

TEST(QorvMarketInputs, QuotesFallBackToBarsAndAreOrdered) {
  // A missing bid takes the last M1 close.
  Json content = {{"market", {{"bid", 0}, {"ask", 100.5}, {"timeframes", {{"m1", base_m1()}}}}}};
  // A bid of 0 counts as missing. The close that replaces it is that of the forming bar, 100.4,
  // the last in the list, and not the last completed close of 100.2.
  QorvMarketInputs inputs = _market_inputs(content);
  EXPECT_DOUBLE_EQ(inputs.bid, 100.4);
  EXPECT_DOUBLE_EQ(inputs.ask, 100.5);

  // Bid above ask: swapped.
  inputs = _market_inputs({{"market", {{"bid", 12.5}, {"ask", 12.3}}}});
  EXPECT_DOUBLE_EQ(inputs.bid, 12.3);
  EXPECT_DOUBLE_EQ(inputs.ask, 12.5);
  EXPECT_DOUBLE_EQ(inputs.mid, 12.4);

  // Only one side known: the mid is that side.
  inputs = _market_inputs({{"market", {{"ask", 50.0}}}});
  EXPECT_DOUBLE_EQ(inputs.mid, 50.0);

  // Nothing usable: mid 0.
  EXPECT_DOUBLE_EQ(_market_inputs({{"market", {{"symbol", "XAUUSDc"}}}}).mid, 0.0);
}

TEST(QorvMarketInputs, ExecutionQuoteOverridesTheMarket) {
  Json content = {
      {"broker_market", {{"bid", 10.0}, {"ask", 10.2}, {"symbol", "OLD"}}},
      {"market", {{"bid", 1.0}, {"ask", 1.1}}},  // not read: broker_market comes first
      {"broker_execution_quote", {{"bid", 11.0}, {"ask", 11.1}, {"symbol", ""}, {"source", nullptr}}},
  };
  // The execution quote is laid over broker_market member by member: bid and ask replace the older
  // prices, while the empty symbol and the null source leave the base as it was. A null therefore
  // does not even create the member.
  Json market = _market(content);
  EXPECT_EQ(market["bid"], 11.0);
  EXPECT_EQ(market["ask"], 11.1);
  EXPECT_EQ(market["symbol"], "OLD");  // empty text does not replace
  EXPECT_FALSE(market.contains("source"));

  // With available set to false the whole overlay is ignored, so the bid returns to 10.0.
  content["broker_execution_quote"]["available"] = false;
  EXPECT_EQ(_market(content)["bid"], 10.0);
  EXPECT_EQ(content["broker_market"]["bid"], 10.0);  // the caller's content is not changed
}

TEST(QorvMarketInputs, AtrFromFeaturesElseBarRangesAndRaisedToCosts) {
  EXPECT_DOUBLE_EQ(_market_inputs({{"market", base_market(1.2)}}).atr, 1.2);
  // No atr14: mean range of the last 14 bars (here 13: twelve of 1.0, one of 1.6, one of 0.7).
  Json market = base_market(0.0);
  // The ranges add up to 13.3 over 13 bars, about 1.023. The forming bar counts with its 0.7, and
  // the cost minimum of 0.4 does not come into play.
  EXPECT_NEAR(_market_inputs({{"market", market}}).atr, (11 * 1.0 + 1.6 + 0.7) / 13.0, 1e-12);
  // Neither: 20 ticks, then at least twice the spread (0.4 here).
  Json bare = {{"bid", 99.9}, {"ask", 100.1}};
  // Twenty ticks are 20 x 0.01 = 0.2, and twice the spread of 0.2 is 0.4, so the spread decides.
  // With the ask at 99.91 twice the spread is just 0.02, and the 0.2 from the ticks stands.
  EXPECT_NEAR(_market_inputs({{"market", bare}}).atr, 0.4, 1e-9);
  bare["ask"] = 99.91;
  EXPECT_DOUBLE_EQ(_market_inputs({{"market", bare}}).atr, 0.2);
}

TEST(QorvMarketInputs, FramesAndBars) {
  Json market = {
      {"timeframe_features", {{"m5", {{"atr14", 2.0}, {"nearest_support", 98.0}}}}},
      {"timeframes", {{"m5", {{"recent_bars", Json::array({bar(1, 2, 0.5, 1.5), 7})}}}}},
      {"m15", Json::array({bar(1, 2, 0.5, 1.5)})},
  };
  // A frame joins what timeframe_features and timeframes hold for the same name, so atr14 and
  // recent_bars end up in one object. A bare array directly under the market, as for m15, is read
  // as that frame's bars, and an unknown frame gives an empty result.
  Json m5 = _frame(market, "m5");
  EXPECT_EQ(m5["atr14"], 2.0);
  EXPECT_EQ(_bars(m5).size(), 1u);  // non-objects are dropped
  EXPECT_EQ(_bars(_frame(market, "m15")).size(), 1u);
  EXPECT_TRUE(_frame(market, "h1").empty());

  Json many = Json::array();
  for (int i = 0; i < 30; ++i) many.push_back(bar(i, i + 1, i, i));
  Json last = _bars({{"bars", many}});
  // Only the newest 24 bars are kept. Of the 30 built above, the first 6 drop out, so the oldest
  // one left has an open of 6.
  ASSERT_EQ(last.size(), 24u);
  EXPECT_EQ(last[0]["open"], 6);
}

TEST(QorvMarketInputs, SupportAndResistance) {
  Json m1 = {{"recent_bars", base_m1()}};
  // Frame levels in their three forms; the M5 frame wins.
  Json m5 = {{"nearest_support", Json::array({{{"price", 0}}, {{"price", 99.2}}})},
             {"nearest_resistance", {{"level", 101.3}}}};
  // In a list of levels an entry with price 0 is passed over and the next usable one, 99.2, is
  // taken. An object may carry its value as price or as level. The last argument is the current
  // price, 100, against which the final case below judges whether a level lies on the right side.
  QorvLevels levels = _levels(Json::object(), m1, m5, 100.0);
  EXPECT_DOUBLE_EQ(levels.support, 99.2);
  EXPECT_DOUBLE_EQ(levels.resistance, 101.3);

  // No frame levels: the bar extremes.
  levels = _levels(Json::object(), m1, Json::object(), 100.0);
  EXPECT_DOUBLE_EQ(levels.support, 98.9);
  EXPECT_DOUBLE_EQ(levels.resistance, 100.6);

  // A support above the price and a resistance below it are pulled to the bar extremes.
  levels = _levels(Json::object(), m1, {{"nearest_support", 100.2}, {"nearest_resistance", 99.0}}, 100.0);
  EXPECT_DOUBLE_EQ(levels.support, 98.9);
  EXPECT_DOUBLE_EQ(levels.resistance, 100.6);
}

TEST(QorvMarketInputs, TickGridAndIdentifiers) {
  // Halves go to the even multiple of the tick: 99.165 is 9916.5 ticks and becomes 9916, while
  // 99.175 is 9917.5 ticks and becomes 9918. The same holds on a quarter grid, where 100.125 is
  // 400.5 ticks and becomes 400, but 100.13 is 400.52 ticks and becomes 401. Rounding halves up
  // would give 99.17 and 100.25 instead.
  EXPECT_DOUBLE_EQ(_tick(99.165, 0.01), 99.16);  // an exact decimal half goes to the even tick
  EXPECT_DOUBLE_EQ(_tick(99.175, 0.01), 99.18);
  EXPECT_DOUBLE_EQ(_tick(101.144, 0.01), 101.14);
  EXPECT_DOUBLE_EQ(_tick(100.13, 0.25), 100.25);
  EXPECT_DOUBLE_EQ(_tick(100.125, 0.25), 100.0);
  // With a tick of 0 there is no grid to round to, yet the digits past the ninth decimal still
  // disappear.
  EXPECT_DOUBLE_EQ(_tick(1.123456789012, 0.0), 1.123456789);

  // The last part is 0 unless a count is passed; ladders pass their number of levels there, which
  // keeps ladders of different depth on one side apart.
  EXPECT_EQ(_candidate_id("TRADER_BREAKOUT", "LONG"), "trader_breakout:long:0");
  EXPECT_EQ(_candidate_id("martingale", "BOTH", 3), "martingale:both:3");
}

// ---------------------------------------------------------------- structural stop and target

TEST(QorvTraderStructure, StopMarketOnBaseBars) {
  // Noise 1.0, buffer 0.12, recent 98.9..100.6: the structural stop is 100.48, the move 1.7.
  Json market = base_market(1.2);
  // The structural stop is the broken high less the buffer, 100.6 - 0.12 = 100.48, which leaves a
  // risk of 0.53. That is under the minimum of 0.55 x 1.0, so the stop moves to 101.01 - 0.55 =
  // 100.46. The target is 101.01 + 1.7 - 0.12 = 102.59.
  auto structure = _trader_structure(market, "scalp", "LONG", "STOP_MARKET", 101.01, 0.01, 0.4, 1.2);
  ASSERT_TRUE(structure);
  EXPECT_DOUBLE_EQ(structure->stop, 100.46);    // risk raised to 0.55 x noise
  EXPECT_DOUBLE_EQ(structure->target, 102.59);  // entry + 1.7 - buffer

  // STOP is handled like STOP_MARKET, and the prices are mirrored: the structural stop 98.9 + 0.12
  // = 99.02 is again too near and widens to 98.49 + 0.55 = 99.04, with the target at 98.49 - 1.7 +
  // 0.12 = 96.91.
  structure = _trader_structure(market, "scalp", "SHORT", "STOP", 98.49, 0.01, 0.4, 1.2);
  ASSERT_TRUE(structure);
  EXPECT_DOUBLE_EQ(structure->stop, 99.04);
  EXPECT_DOUBLE_EQ(structure->target, 96.91);
}

TEST(QorvTraderStructure, RejectsFarStopsPoorRewardAndThinBars) {
  Json market = base_market(1.2);
  // Risk 2.42 is inside 2.5 noise; 2.72 is not.
  EXPECT_TRUE(_trader_structure(market, "scalp", "LONG", "STOP_MARKET", 102.9, 0.01, 0.4, 0.0));
  // The minimum ratio passed here is 0.0, so the limit on the stop distance decides alone. The
  // stop stays at 100.48 while the entry moves away from it: 102.9 - 100.48 = 2.42 and 103.2 -
  // 100.48 = 2.72.
  EXPECT_FALSE(_trader_structure(market, "scalp", "LONG", "STOP_MARKET", 103.2, 0.01, 0.4, 0.0));
  // Entry 101.07: risk 0.59, reward 1.58, net reward/risk 1.18 / 0.99 = 1.19.
  EXPECT_FALSE(_trader_structure(market, "scalp", "LONG", "STOP_MARKET", 101.07, 0.01, 0.4, 1.2));
  // The floor of 0.4 is charged on both sides, taken from the reward and added to the risk. A
  // plain ratio of 1.58 / 0.59 = 2.68 thus shrinks to about 1.19, which passes a minimum of 1.19
  // and fails 1.2. The entry at 101.01 passes 1.2 because its smaller risk gives 1.18 / 0.95 =
  // 1.24.
  EXPECT_TRUE(_trader_structure(market, "scalp", "LONG", "STOP_MARKET", 101.07, 0.01, 0.4, 1.19));
  // The default profile reads M5 bars, which this market does not have.
  EXPECT_FALSE(_trader_structure(market, "short", "LONG", "STOP_MARKET", 101.01, 0.01, 0.4, 1.2));
  // A LIMIT without any opposing extreme ahead has no objective.
  EXPECT_FALSE(_trader_structure(market, "scalp", "LONG", "LIMIT", 100.7, 0.01, 0.4, 0.0));
  // A stop and a target need one side, so BOTH gives no structure.
  EXPECT_FALSE(_trader_structure(market, "scalp", "BOTH", "MARKET", 100.1, 0.01, 0.4, 0.0));
}

// ---------------------------------------------------------------- trader entry candidates

TEST(QorvTraderCandidates, RolesWithoutACatalogue) {
  Json content = {{"market", base_market(1.2)}};
  // Neither ai1 nor classifier gets any rows, even with a usable market. For AI2 the reason is
  // another one: the role matches in any letter case, but a market with neither quote nor bars has
  // a mid of 0, and nothing can be priced from that.
  EXPECT_TRUE(build_candidates_for_role("ai1", content, "trader").empty());
  EXPECT_TRUE(build_candidates_for_role("classifier", content, "hybrid").empty());
  EXPECT_TRUE(build_candidates_for_role("AI2", {{"market", {{"symbol", "X"}}}}, "trader").empty());
}

// Hybrid scope (scalp structure), ATR 1.2, floor 0.4, resistance 101 / support 99.
Json hedge_content(double resistance) {
  Json market = base_market(1.2);
  market["timeframe_features"]["m5"] = {{"nearest_resistance", {{"price", resistance}}},
                                        {"nearest_support", {{"price", 99.0}}}};
  // The minimum ratio of 1.0 is needed for the hedge to appear. At entry 101.14 the risk is 0.66
  // and the reward 1.58, so the net ratio is 1.18 / 1.06 = 1.11; a minimum of 1.2 would reject it.
  return {
      {"market", market},
      {"constraints", {{"minimum_reward_risk", 1.0}}},
      {"strategy_route",
       {{"allowed_strategies", {"hedge_stop"}},
        {"hedge_stop", {{"eligible", true}, {"direction", "LONG"}, {"size_factor_cap", 0.5}, {"expiry_minutes", 20}}}}},
  };
}

TEST(QorvTraderCandidates, HedgeStopGolden) {
  QorvCatalogue rows = build_candidates_for_role("ai2", hedge_content(101.0), "hybrid");
  ASSERT_EQ(ids(rows), std::vector<std::string>{"hedge_stop:long:0"});
  const Json& row = rows[0];
  EXPECT_EQ(row["action"], "PLAN_LONG");
  EXPECT_EQ(row["execution"], "TRADER");
  EXPECT_EQ(row["strategy_kind"], "HEDGE_STOP");
  EXPECT_EQ(row["entry_type"], "STOP_MARKET");
  EXPECT_DOUBLE_EQ(row["entry_price"].get<double>(), 101.14);  // resistance + 0.12 x 1.2 on the grid
  EXPECT_EQ(row["trigger_price"], row["entry_price"]);
  // The structural stop, 100.6 - 0.12 = 100.48, is kept because its distance of 0.66 is already
  // above the minimum risk of 0.55. The target is 101.14 + 1.7 - 0.12 = 102.72.
  EXPECT_DOUBLE_EQ(row["stop_price"].get<double>(), 100.48);
  EXPECT_DOUBLE_EQ(row["take_profit_price"].get<double>(), 102.72);
  // The route asks for 20 minutes and a size factor of 0.5, but the row carries 15 and 0.35: the
  // route's values are cut to the limits of this strategy.
  EXPECT_EQ(row["expires_minutes"], 15);
  EXPECT_EQ(row["hedge_stop"], true);
  EXPECT_EQ(row["maximum_entries"], 1);
  EXPECT_DOUBLE_EQ(row["size_factor_cap"].get<double>(), 0.35);
  EXPECT_EQ(row["confidence"], 58);
  EXPECT_EQ(row["candidate_zone_market_authorized"], false);
  // Band distance max(1.25 x 1.2, 1.25 x 0.66, 4 x 0.4) = 1.6.
  EXPECT_DOUBLE_EQ(row["pending_invalidation"]["cancel_if_below"].get<double>(), 98.3);
  EXPECT_DOUBLE_EQ(row["pending_invalidation"]["cancel_if_above"].get<double>(), 102.74);
  EXPECT_EQ(row["pending_expected_path"]["summary"],
            "LONG STOP_MARKET candidate follows the local structure toward its protected target.");

  // A resistance close to the ask: the entry is raised to ask + floor.
  rows = build_candidates_for_role("ai2", hedge_content(100.2), "hybrid");
  ASSERT_EQ(rows.size(), 1u);
  // Resistance plus the offset would be about 100.34, nearer to the ask than the floor allows, so
  // the entry becomes 100.1 + 0.4 = 100.5. The structural stop of 100.48 would then be 0.02 away,
  // and the minimum risk of 0.55 puts the stop at 99.95.
  EXPECT_DOUBLE_EQ(rows[0]["entry_price"].get<double>(), 100.5);
  EXPECT_DOUBLE_EQ(rows[0]["stop_price"].get<double>(), 99.95);

  // Not eligible, or not named: no hedge.
  Json content = hedge_content(101.0);
  content["strategy_route"]["hedge_stop"]["eligible"] = false;
  EXPECT_TRUE(build_candidates_for_role("ai2", content, "hybrid").empty());
  content = hedge_content(101.0);
  content["strategy_route"]["allowed_strategies"] = Json::array();
  // An empty list is not the same as a list without the hedge: it sets no filter for the ordinary
  // trader kinds, so the catalogue is not required to be empty here. The hedge and the
  // anti-martingale add-on have to be named before they are offered.
  for (const auto& row : build_candidates_for_role("ai2", content, "hybrid")) {
    EXPECT_NE(row["strategy_kind"], "HEDGE_STOP");
    EXPECT_NE(row["strategy_kind"], "ANTI_MARTINGALE");
  }
}

// Trader scope on scalp bars: local bars 8 M1 + 4 M5, levels 98.9 / 100.6.
Json trader_content() {
  // The M5 bars span 99.0..100.5 and so lie inside the M1 extremes. They supply the number of
  // local bars that the breakout needs without moving the levels 98.9 and 100.6.
  Json market = base_market(1.2);
  Json m5 = Json::array();
  for (int i = 0; i < 4; ++i) m5.push_back(bar(99.8, 100.5, 99.0, 100.0));
  market["timeframes"]["m5"] = m5;
  return {{"market", market}, {"constraints", {{"selected_profile", "scalp"}}}};
}

TEST(QorvTraderCandidates, TraderBreakoutWithLocalGuard) {
  QorvCatalogue rows = build_candidates_for_role("ai2", trader_content(), "trader");
  const QorvCandidate* up = find_row(rows, "trader_breakout:long:0");
  const QorvCandidate* down = find_row(rows, "trader_breakout:short:0");
  ASSERT_TRUE(up && down) << Json(rows).dump();
  // Noise max(floor 0.4, 0.12, 0.15 x 1.0375) = 0.4: entries 100.6 + 0.41 and 98.9 - 0.41.
  EXPECT_DOUBLE_EQ((*up)["entry_price"].get<double>(), 101.01);
  EXPECT_DOUBLE_EQ((*up)["stop_price"].get<double>(), 100.46);
  EXPECT_DOUBLE_EQ((*up)["take_profit_price"].get<double>(), 102.59);
  EXPECT_DOUBLE_EQ((*down)["entry_price"].get<double>(), 98.49);
  EXPECT_EQ((*up)["expires_minutes"], 3);
  EXPECT_EQ((*up)["ai1_execution_hint"], "local M1/M5 structure supports a bounded breakout candidate");
  const Json& guard = (*up)["local_breakout_guard"];
  EXPECT_EQ(guard["side"], "LONG");
  EXPECT_DOUBLE_EQ(guard["structure"].get<double>(), 100.6);
  EXPECT_NEAR(guard["noise"].get<double>(), 0.4, 1e-9);
  EXPECT_EQ(guard["m1_bars"], 8);
  EXPECT_EQ(guard["m5_bars"], 4);
  EXPECT_NEAR(guard["cost_distance"].get<double>(), 0.2, 1e-9);

  // Too few local M5 bars: no breakout in the trader scope.
  Json thin = trader_content();
  // Two of the four M5 bars are removed, and the two left are too few. The M1 bars and the levels
  // are unchanged, so the number of bars is the sole reason why the row is gone.
  thin["market"]["timeframes"]["m5"].erase(0);
  thin["market"]["timeframes"]["m5"].erase(0);
  EXPECT_FALSE(find_row(build_candidates_for_role("ai2", thin, "trader"), "trader_breakout:long:0"));
}

TEST(QorvTraderCandidates, Ai1GatesTheBreakout) {
  Json content = trader_content();
  // A first leg SHORT removes the LONG breakout and keeps the other side, whose hint now names AI1
  // as its support in place of the local structure. An extreme_risk regime, further down, removes
  // the breakout on both sides.
  content["ai1"] = {{"first_leg_direction", "SHORT"}, {"breakout_probability", 45}};
  QorvCatalogue rows = build_candidates_for_role("ai2", content, "trader");
  EXPECT_FALSE(find_row(rows, "trader_breakout:long:0"));
  const QorvCandidate* down = find_row(rows, "trader_breakout:short:0");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["ai1_execution_hint"], "AI1 structure and direction support a breakout candidate");

  content["ai1"] = {{"regime", "extreme_risk"}};
  for (const auto& row : build_candidates_for_role("ai2", content, "trader")) {
    EXPECT_NE(row["strategy_kind"], "TRADER_BREAKOUT");
  }

  // AI1 is read only in the trader scope.
  content["ai1"] = {{"first_leg_direction", "SHORT"}};
  // The same SHORT reading has no effect in the hybrid scope: the LONG breakout is back, and
  // without local_breakout_guard, which goes with the trader scope.
  rows = build_candidates_for_role("ai2", content, "hybrid");
  const QorvCandidate* hybrid_up = find_row(rows, "trader_breakout:long:0");
  ASSERT_TRUE(hybrid_up);
  EXPECT_FALSE(hybrid_up->contains("local_breakout_guard"));
}

TEST(QorvTraderCandidates, AllowedStrategiesFilterKinds) {
  Json content = trader_content();
  content["strategy_route"] = {{"allowed_strategies", {"TRADER_BREAKOUT"}}};
  for (const auto& row : build_candidates_for_role("ai2", content, "trader")) {
    EXPECT_EQ(row["strategy_kind"], "TRADER_BREAKOUT");
  }
  // A list that names no trader kind offers none.
  content["strategy_route"] = {{"allowed_strategies", {"WAIT"}}};
  // WAIT alone still counts as a filter when the catalogue is built, so nothing passes.
  // select_primary_candidate treats the same list differently: there WAIT filters no kinds.
  EXPECT_TRUE(build_candidates_for_role("ai2", content, "trader").empty());
}

// Price flushed below the bars: completed bars trade 101.2..101.5 until the last completed bar
// drops to 99.6; the forming bar trades 99.6..99.7. Quote 99.9 / 100.1.
Json flush_market() {
  // The quiet bars have a range of 0.3, which makes 0.3 the median although the flush bar spans
  // 1.6. The buffer shrinks with it, to about 0.04 against 0.12 on the base bars. The lows at
  // 101.2 are well above the quote and leave room for a LONG target.
  Json m1 = Json::array();
  for (int i = 0; i < 11; ++i) m1.push_back(bar(101.3, 101.5, 101.2, 101.4));
  m1.push_back(bar(101.2, 101.2, 99.6, 100.0));
  m1.push_back(bar(99.65, 99.7, 99.6, 99.65));
  Json market = base_market(1.2, m1);
  return market;
}

TEST(QorvTraderCandidates, LimitEntryAboveTheAskMovesToAskMinusFloor) {
  Json content = {
      {"market", flush_market()},
      {"constraints", {{"selected_profile", "scalp"}}},
      {"ai1", {{"candidate_zone", {{"direction", "LONG"}, {"entry_price", 101.0}}}}},
      {"strategy_route", {{"allowed_strategies", {"CANDIDATE_ZONE_PULLBACK"}}}},
  };
  QorvCatalogue rows = build_candidates_for_role("ai2", content, "trader");
  ASSERT_EQ(ids(rows), std::vector<std::string>{"candidate_zone_pullback:long:0"});
  EXPECT_EQ(rows[0]["entry_type"], "LIMIT");
  // A LIMIT buy has to rest below the market. The zone asks for 101.0, above the ask of 100.1, so
  // the entry is lowered to 100.1 - 0.4 = 99.7.
  EXPECT_DOUBLE_EQ(rows[0]["entry_price"].get<double>(), 99.7);
  // Anchor 99.6 - buffer; risk floor + tick = 0.41; target the lowest high above, 101.2 - buffer.
  EXPECT_DOUBLE_EQ(rows[0]["stop_price"].get<double>(), 99.29);
  EXPECT_DOUBLE_EQ(rows[0]["take_profit_price"].get<double>(), 101.16);
  EXPECT_EQ(rows[0]["candidate_zone_pullback"], true);
  EXPECT_EQ(rows[0]["candidate_zone_market_authorized"], false);
}

TEST(QorvTraderCandidates, AntiMartingaleKeepsTheExistingStop) {
  Json content = hedge_content(101.0);
  // Replaces the hedge in the route, so the one row that comes back can only be the add-on. It
  // needs an open position in profit and an empty list of working orders; the cases at the end
  // break one of these conditions at a time.
  content["strategy_route"]["allowed_strategies"] = {"ANTI_MARTINGALE"};
  content["active_hybrid_activity"] = {
      {"trader_position", {{"side", "LONG"}, {"floating_profit", 12.5}, {"stop_loss", 99.3}}},
      {"trader_orders", Json::array()}};
  QorvCatalogue rows = build_candidates_for_role("ai2", content, "hybrid");
  ASSERT_EQ(ids(rows), std::vector<std::string>{"anti_martingale:long:0"});
  EXPECT_EQ(rows[0]["execution"], "ANTI_MARTINGALE");
  EXPECT_DOUBLE_EQ(rows[0]["entry_price"].get<double>(), 101.14);
  // The stop is the position's own 99.3, not the 100.48 that the hedge gets at the same entry. The
  // minimum ratio of 1.0 is not judged against this wider stop: the reward of 1.58 over a risk of
  // 1.84 would be 0.86 and would drop the row.
  EXPECT_DOUBLE_EQ(rows[0]["stop_price"].get<double>(), 99.3);
  EXPECT_DOUBLE_EQ(rows[0]["take_profit_price"].get<double>(), 102.72);

  // A losing position, or one with working orders, gets no add-on.
  content["active_hybrid_activity"]["trader_orders"] = Json::array({Json::object()});
  EXPECT_TRUE(build_candidates_for_role("ai2", content, "hybrid").empty());
  content["active_hybrid_activity"]["trader_orders"] = Json::array();
  content["active_hybrid_activity"]["trader_position"]["floating_profit"] = -1;
  EXPECT_TRUE(build_candidates_for_role("ai2", content, "hybrid").empty());
}

TEST(QorvTraderCandidates, HybridLaddersComeFirstWithinTheCap) {
  Json content = trader_content();
  content["constraints"] = Json::object();
  content["strategy_route"] = {{"allowed_strategies", {"MARTINGALE", "TRADER_BREAKOUT", "TRADER_PULLBACK",
                                                       "CANDIDATE_ZONE_MARKET", "CANDIDATE_ZONE_PULLBACK"}}};
  // A high level limit gives deep ladders, and the five named strategies add trader rows beside
  // them, so that both groups compete for the places in the catalogue.
  content["hybrid_controls"] = {{"max_pending_per_side", 20}};
  const QorvMarketInputs in = _market_inputs(content);
  const QorvCatalogue ladders = _martingale_candidates(content, in.bid, in.ask, in.mid, in.atr, in.tick, in.floor, true);
  Json without = content;
  // MARTINGALE is the first name in the list; removing it by position leaves the trader rows
  // alone. If the list above is reordered, this index has to follow.
  without["strategy_route"]["allowed_strategies"].erase(0);
  const QorvCatalogue traders = build_candidates_for_role("ai2", without, "hybrid");
  ASSERT_FALSE(traders.empty());
  ASSERT_FALSE(ladders.empty());

  const QorvCatalogue rows = build_candidates_for_role("ai2", content, "hybrid");
  // Trader rows keep their places, and the ladders get what is left under the cap. When the
  // ladders do not fit, they are cut from the end, though they stand first in the result. The
  // subtraction is unsigned, so it relies on there being no more trader rows than the cap.
  const std::size_t room = std::min(ladders.size(), kQorvMaxCandidates - traders.size());
  ASSERT_EQ(rows.size(), room + traders.size());
  for (std::size_t i = 0; i < room; ++i) EXPECT_EQ(rows[i], ladders[i]) << i;
  for (std::size_t i = 0; i < traders.size(); ++i) EXPECT_EQ(rows[room + i], traders[i]) << i;
}

TEST(QorvTraderCandidates, SameContentSameCatalogue) {
  Json content = trader_content();
  content["ai1"] = {{"candidate_zone", {{"direction", "LONG"}, {"entry_confirmed", true}, {"probability", 60}}}};
  const std::string first = Json(build_candidates_for_role("ai2", content, "trader")).dump();
  const std::string second = Json(build_candidates_for_role("ai2", content, "trader")).dump();
  EXPECT_EQ(first, second);
  // Two empty catalogues would be equal as well; this rules out that the comparison above passes
  // without any rows.
  EXPECT_NE(first, "[]");
}

// ---------------------------------------------------------------- martingale ladders

Json ladder_content(Json settings, Json route = Json::object(), Json m1 = Json::array()) {
  // With the default of no M1 bars there are no continuation forms, so the ladder tests see plain
  // ladders. An ATR of 2.0 gives the spacing of 0.84 that their prices rest on.
  Json market = base_market(2.0, std::move(m1));
  return {{"market", market}, {"martingale_ai_settings", std::move(settings)}, {"strategy_route", std::move(route)}};
}

QorvCatalogue martingale(const Json& content) { return build_candidates_for_role("ai2", content, "martingale"); }

TEST(QorvLadders, ThreeLevelLadderGolden) {
  // ATR 2 and floor 0.4: spacing 0.84 below mid 100, band distance 4 x spacing.
  QorvCatalogue rows = martingale(ladder_content({{"start_volume", 0.01}, {"volume_multiplier", 1.5}},
                                                 {{"max_levels_by_side", {{"LONG", 3}}}}));
  const QorvCandidate* ladder = find_row(rows, "martingale:long:3");
  ASSERT_TRUE(ladder);
  const Json& levels = (*ladder)["pending_orders"];
  ASSERT_EQ(levels.size(), 3u);
  // Each level is one spacing further from the mid: 100 - 0.84 = 99.16, then 98.32 and 97.48.
  // Volumes grow by the multiplier from level to level, 0.01 x 1.5 = 0.015 and 0.015 x 1.5 =
  // 0.0225, and are not rounded to a lot step.
  const double prices[] = {99.16, 98.32, 97.48};
  const double volumes[] = {0.01, 0.015, 0.0225};
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(levels[i]["entry_price"].get<double>(), prices[i]);
    EXPECT_EQ(levels[i]["price"], levels[i]["entry_price"]);
    EXPECT_DOUBLE_EQ(levels[i]["volume"].get<double>(), volumes[i]);
    EXPECT_EQ(levels[i]["level"], i + 1);
    EXPECT_EQ(levels[i]["entry_type"], "LIMIT");
  }
  EXPECT_EQ(levels[1]["reason"], "Qorv local LONG level 2 within selected 3-level structure");
  // The band distance is 4 x 0.84 = 3.36. It is taken below the deepest level, 97.48 - 3.36 =
  // 94.12, and above the nearest one, 99.16 + 3.36 = 102.52.
  EXPECT_DOUBLE_EQ((*ladder)["cancel_if_below"].get<double>(), 94.12);
  EXPECT_DOUBLE_EQ((*ladder)["cancel_if_above"].get<double>(), 102.52);
  EXPECT_EQ((*ladder)["entries"], levels);
  EXPECT_EQ((*ladder)["execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ((*ladder)["action"], "ALLOW_EA");
  EXPECT_EQ((*ladder)["direction_mode"], "one_way");
  EXPECT_EQ((*ladder)["planned_levels_per_side"], Json({{"LONG", 3}}));
  EXPECT_EQ((*ladder)["expires_minutes"], 10);
  EXPECT_EQ((*ladder)["layer_count_reason"], "Selected structure has 3 of at most 3 available LONG levels.");
  EXPECT_EQ((*ladder)["plan"]["cancel_if_below"], (*ladder)["cancel_if_below"]);
  EXPECT_EQ((*ladder)["plan"]["pending_orders"], levels);
  EXPECT_EQ((*ladder)["confidence"], 56);

  const QorvCandidate* up = find_row(rows, "martingale:short:1");
  ASSERT_TRUE(up);
  EXPECT_DOUBLE_EQ((*up)["pending_orders"][0]["entry_price"].get<double>(), 100.84);
}

TEST(QorvLadders, LevelCountsFollowTheConfiguredMaximumAndRouteCaps) {
  QorvCatalogue rows = martingale(ladder_content(Json::object(), {{"max_levels_by_side", {{"LONG", 3}}}}));
  // The full count comes first, followed by smaller ones: 5 gives 5, 1, 2, 3, and 3 gives 3, 1, 2,
  // with no count repeated. SHORT has no cap in the route and uses the default maximum of 5.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:3", "martingale:long:1", "martingale:long:2",
                                                  "martingale:short:5", "martingale:short:1", "martingale:short:2",
                                                  "martingale:short:3"}));

  // The route's side order is kept, each side once.
  rows = martingale(ladder_content({{"max_pending_per_side", 2}},
                                   {{"martingale_allowed_sides", {"short", "long", "LONG", "BOTH"}}}));
  // Sides match in any letter case, the second LONG is dropped, and BOTH names no single side.
  // Because the order given by the route also decides the order of the rows, SHORT ladders come
  // first here.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:short:2", "martingale:short:1", "martingale:long:2",
                                                  "martingale:long:1"}));
  // A cap of 0 removes the side.
  rows = martingale(ladder_content({{"max_pending_per_side", 2}}, {{"max_levels_by_side", {{"SHORT", 0}}}}));
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:2", "martingale:long:1"}));
  // ... and with the two-way mode no ladder is left.
  EXPECT_TRUE(
      martingale(ladder_content({{"direction_mode", "dual"}}, {{"max_levels_by_side", {{"SHORT", 0}}}})).empty());

  // A cap that is not a number is ignored; a configured maximum of 50 reads as 20.
  rows = martingale(ladder_content({{"max_pending_per_side", 50}}, {{"max_levels_by_side", {{"LONG", "many"}}}}));
  // The configured 50 is limited to 20. The fourth row is the ladder with half of that, 10 levels,
  // just as a maximum of 5 ends with 3.
  EXPECT_EQ(rows[0]["candidate_id"], "martingale:long:20");
  EXPECT_EQ(rows[0]["pending_orders"].size(), 20u);
  EXPECT_EQ(ids(rows)[1], "martingale:long:1");
  EXPECT_EQ(ids(rows)[3], "martingale:long:10");
}

TEST(QorvLadders, SettingsAreClamped) {
  Json settings = {{"max_levels", 2}, {"martingale_ai_volume_multiplier", 9}, {"pending_expiry_minutes", 30},
                   {"start_volume", 0}};
  QorvCatalogue rows = martingale(ladder_content(settings));
  const QorvCandidate* ladder = find_row(rows, "martingale:long:2");
  ASSERT_TRUE(ladder);
  // The start volume of 0 becomes 0.01, and the multiplier of 9 is cut to 5, so the second level
  // is 0.01 x 5 = 0.05. The expiry of 30 minutes is cut to 10. The depth of 2 comes from
  // max_levels, since max_pending_per_side is absent.
  EXPECT_DOUBLE_EQ((*ladder)["pending_orders"][0]["volume"].get<double>(), 0.01);
  EXPECT_DOUBLE_EQ((*ladder)["pending_orders"][1]["volume"].get<double>(), 0.05);
  EXPECT_EQ((*ladder)["pending_expiry_minutes"], 10);
  EXPECT_EQ((*ladder)["duration_minutes"], 10);

  // A zero counts as absent: the next member of the group, else the default.
  settings = {{"max_pending_per_side", 0}, {"max_levels", 2}, {"volume_multiplier", 0},
              {"martingale_ai_volume_multiplier", 0}, {"pending_expiry_minutes", 0}};
  rows = martingale(ladder_content(settings));
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:2", "martingale:long:1", "martingale:short:2",
                                                  "martingale:short:1"}));
  // Both multiplier members are 0, so the default of 1.1 applies: 0.01 x 1.1 = 0.011. If zeros
  // were taken as they are, the second level would have no volume.
  EXPECT_DOUBLE_EQ(rows[0]["pending_orders"][1]["volume"].get<double>(), 0.011);
  EXPECT_EQ(rows[0]["expires_minutes"], 10);
  EXPECT_EQ(ids(martingale(ladder_content({{"max_pending_per_side", 0}}))).front(), "martingale:long:5");

  // Settings inside the probability trajectory are overlaid by the direct ones.
  Json content = ladder_content({{"max_pending_per_side", 1}});
  content["probability_trajectory"] = {{"martingale_ai_settings", {{"max_pending_per_side", 4}, {"pending_expiry_minutes", 7}}}};
  rows = martingale(content);
  // The overlay works member by member: the direct limit of 1 replaces the 4, while the expiry of
  // 7, which the direct settings do not have, comes through from the trajectory.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:1", "martingale:short:1"}));
  EXPECT_EQ(rows[0]["expires_minutes"], 7);
}

TEST(QorvLadders, TwoWayLadders) {
  Json route = {{"max_levels_by_side", {{"LONG", 5}, {"SHORT", 3}}}};
  QorvCatalogue rows = martingale(ladder_content({{"direction_mode", "双向"}}, route));
  // In the two-way mode both sides get the same depth, the smaller of the two caps: 3 out of 5 and
  // 3. One-side ladders are not offered. The text "dual", used in the test before, selects the
  // same mode.
  ASSERT_EQ(ids(rows), std::vector<std::string>{"martingale:both:3"});
  const Json& both = rows[0];
  ASSERT_EQ(both["pending_orders"].size(), 6u);
  EXPECT_EQ(both["pending_orders"][0]["side"], "LONG");
  EXPECT_EQ(both["pending_orders"][3]["side"], "SHORT");
  EXPECT_EQ(both["execution"], "MARTINGALE_TWO_WAY");
  EXPECT_EQ(both["direction"], "BOTH");
  EXPECT_EQ(both["planned_levels_per_side"], Json({{"LONG", 3}, {"SHORT", 3}}));
  EXPECT_EQ(both["layer_count_reason"], "Both sides independently support 3 of at most 5 levels.");
  // The shared band spans both one-side bands: 97.48 - 3.36 and 102.52 + 3.36.
  EXPECT_DOUBLE_EQ(both["cancel_if_below"].get<double>(), 94.12);
  EXPECT_DOUBLE_EQ(both["cancel_if_above"].get<double>(), 105.88);

  // Hybrid: common counts 3 and 2 after the one-side ladders; a cap of 1 offers no ladder.
  Json content = ladder_content(Json::object(), route);
  const QorvMarketInputs in = _market_inputs(content);
  rows = _martingale_candidates(content, in.bid, in.ask, in.mid, in.atr, in.tick, in.floor, true);
  // The hybrid scope offers no ladder with a single level, unlike the martingale scope, and places
  // the two-way ladders after the one-side ones. That is why a SHORT cap of 1 below leaves that
  // side without any row.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:5", "martingale:long:2", "martingale:long:3",
                                                  "martingale:short:3", "martingale:short:2", "martingale:both:3",
                                                  "martingale:both:2"}));
  content["hybrid_controls"] = {{"allow_two_way_martingale", false}};
  content["strategy_route"]["max_levels_by_side"]["SHORT"] = 1;
  rows = _martingale_candidates(content, in.bid, in.ask, in.mid, in.atr, in.tick, in.floor, true);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:5", "martingale:long:2", "martingale:long:3"}));
}

TEST(QorvLadders, ContinuationForms) {
  // The base bars support LONG only: each LONG ladder is followed by its continuation form.
  Json route = {{"max_levels_by_side", {{"LONG", 2}, {"SHORT", 1}}}};
  QorvCatalogue rows = martingale(ladder_content(Json::object(), route, base_m1()));
  // A continuation form has the identifier of its ladder plus a suffix and stands right behind it.
  // SHORT has no form because the completed closes rise from 99.9 to 100.2.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"martingale:long:2", "martingale:long:2_PROFIT_STOP",
                                                  "martingale:long:1", "martingale:long:1_PROFIT_STOP",
                                                  "martingale:short:1"}));
  const Json& form = rows[1];
  // Triggers: the completed high 100.5 and the forming high 100.6, each plus the 0.4 offset.
  ASSERT_EQ(form["continuation_orders"].size(), 2u);
  const Json& first = form["continuation_orders"][0];
  EXPECT_EQ(first["entry_type"], "STOP_MARKET");
  // The trigger is 100.5 + 0.4 = 100.9. Stop and target follow the STOP_MARKET rules of the trader
  // structure: the minimum risk of 0.55 gives 100.35, and 100.9 + 1.7 - 0.12 gives 102.48.
  EXPECT_DOUBLE_EQ(first["entry_price"].get<double>(), 100.9);
  EXPECT_DOUBLE_EQ(first["stop_price"].get<double>(), 100.35);
  EXPECT_DOUBLE_EQ(first["take_profit_price"].get<double>(), 102.48);
  EXPECT_EQ(first["forecast_minutes"], 5);
  EXPECT_DOUBLE_EQ(form["continuation_orders"][1]["entry_price"].get<double>(), 101.0);
  EXPECT_EQ(form["plan"]["continuation_orders"], form["continuation_orders"]);
  EXPECT_EQ(form["pending_orders"], rows[0]["pending_orders"]);
  EXPECT_EQ(form["reason"],
            "Recovery LIMIT basket with optional profit-funded continuation STOPs; no STOP submits before filled "
            "profit and protection.");

  // Without the forming bar's new high only the completed edge is a trigger.
  rows = martingale(ladder_content(Json::object(), route, base_m1(100.3)));
  // A forming high of 100.3 is below the completed high of 100.5 and adds no trigger, so one order
  // remains at the completed edge.
  EXPECT_EQ(rows[1]["continuation_orders"].size(), 1u);

  // "ea" execution outside the hybrid scope: no continuation forms.
  rows = martingale(ladder_content({{"execution_mode", "EA"}}, route, base_m1()));
  // The three rows are the plain ladders, LONG with 2 and 1 levels and SHORT with 1. The bars
  // still support LONG; the execution mode alone takes the two forms away.
  EXPECT_EQ(rows.size(), 3u);

  // Fewer than three completed bars: none.
  Json short_m1 = Json::array({bar(99.8, 100.5, 99.5, 99.9), bar(99.8, 100.5, 99.5, 100.2), bar(100, 100.6, 99.9, 100)});
  EXPECT_EQ(martingale(ladder_content(Json::object(), route, short_m1)).size(), 3u);
}

TEST(QorvLadders, PriceSupportsContinuation) {
  Json market = {{"timeframes", {{"m1", base_m1()}}}};
  EXPECT_TRUE(price_supports_continuation(market, "LONG"));
  EXPECT_FALSE(price_supports_continuation(market, "SHORT"));
  EXPECT_FALSE(price_supports_continuation(market, "BOTH"));
  // A market that is not an object has no readings and gives false rather than an error.
  EXPECT_FALSE(price_supports_continuation(Json::array(), "LONG"));

  Json falling = Json::array({bar(100, 101, 99, 100.5), bar(100.2, 100.4, 99.5, 99.8), bar(99.8, 99.9, 99, 99.1)});
  // The completed closes fall from 100.5 to 99.8. The bars may be a bare array under the market or
  // recent_bars inside the features; both lead to the same answer.
  EXPECT_TRUE(price_supports_continuation({{"m1", falling}}, "SHORT"));
  EXPECT_TRUE(price_supports_continuation({{"timeframe_features", {{"m1", {{"recent_bars", falling}}}}}}, "SHORT"));
  // Only one completed bar.
  falling.erase(0);
  // The two bars left still close lower, 99.8 and then 99.1, but the second one is forming and
  // does not count. Treating it as completed would make this true.
  EXPECT_FALSE(price_supports_continuation({{"m1", falling}}, "SHORT"));
  // A zero price is not a reading.
  Json zero = Json::array({bar(100, 101, 99, 0), bar(99.8, 99.9, 99, 99.1), bar(99, 99, 99, 99)});
  EXPECT_FALSE(price_supports_continuation({{"m1", zero}}, "SHORT"));
}

// ---------------------------------------------------------------- management

Json position_content(Json position, std::string_view key = "position") {
  // There is no ATR and there are no bars, so the distance floor of 0.4 comes from the spread, and
  // a missing mark has to come from the quote. The key chooses the member under which the position
  // is found.
  return {{"market", {{"bid", 99.9}, {"ask", 100.1}, {"symbol_rules", {{"tick_size", 0.01}}}}},
          {std::string(key), std::move(position)}};
}

TEST(QorvManagement, RequestKinds) {
  struct Case {
    Json content;
    std::string scope;
    std::string kind;
  };
  const Json pending = {{"pending_lifecycle", Json::object()}, {"original_ai2_plan", Json::object()}};
  // The order of the checks shows in these cases. A pending scope text wins first, and its full
  // form names martingale even in the trader scope. A position_context turns what would be
  // martingale_closing into martingale_position, and a null recovery target does not count as
  // configured.
  const std::vector<Case> cases = {
      {{{"setting_scope", "Martingale_AI_Pending_Only; review"}}, "trader", "martingale_pending"},
      {{{"setting_scope", "x_pending_only"}}, "martingale", "martingale_pending"},
      {pending, "trader", "trader_pending"},
      {{{"position_context", Json::object()}, {"account_exposure", Json::object()}, {"configured_recovery_target", -60}},
       "martingale", "martingale_position"},
      {{{"account_exposure", Json::object()}, {"configured_recovery_target", -60}}, "", "martingale_closing"},
      {{{"account_exposure", Json::object()}, {"configured_recovery_target", nullptr}}, "", "trader_position"},
      {Json::object(), "HYBRID", "hybrid_position"},
      {Json::object(), "", "trader_position"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai4_context_kind(c.content, c.scope), c.kind) << c.content.dump();

  // Index 4 is the martingale_closing case, for which there is nothing to choose from. A case
  // inserted before it would shift the index.
  EXPECT_TRUE(build_candidates_for_role("ai4", cases[4].content, "martingale").empty());
  EXPECT_EQ(ids(build_candidates_for_role("ai4", pending, "trader")),
            (std::vector<std::string>{"KEEP_PENDING", "CANCEL_PENDING"}));
}

TEST(QorvManagement, TraderPositionGolden) {
  QorvCatalogue rows = build_candidates_for_role(
      "ai4", position_content({{"side", "BUY"}, {"current_price", 100}, {"stop_loss", 98}, {"take_profit", 104}}),
      "trader");
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"HOLD", "MOVE_STOP", "MOVE_TAKE_PROFIT", "MARKET_CLOSE"}));
  // The stop covers 45% of the way to the mark: 98 + 0.45 x 2 = 98.9. The target, checked below,
  // is drawn in to half its distance, from 104 to 102.
  EXPECT_DOUBLE_EQ(rows[1]["new_stop_price"].get<double>(), 98.9);
  EXPECT_EQ(rows[1]["new_stop"], rows[1]["new_stop_price"]);
  EXPECT_EQ(rows[1]["urgency"], 60);
  EXPECT_DOUBLE_EQ(rows[2]["new_take_profit_price"].get<double>(), 102.0);
  EXPECT_EQ(rows[2]["urgency"], 58);
  EXPECT_EQ(rows[3]["cancel_pending_before_exit"], true);
  EXPECT_EQ(rows[3]["urgency"], 92);
  EXPECT_EQ(rows[0]["reason"], "Keep the existing broker protection and review again on fresh market data.");

  // A stop already within one floor of the mark is not moved.
  rows = build_candidates_for_role(
      "ai4", position_content({{"side", "LONG"}, {"current_price", 100}, {"stop_loss", 99.7}, {"take_profit", 104}}),
      "trader");
  // The stop at 99.7 is 0.3 from the mark, inside the floor of 0.4, so MOVE_STOP is left out while
  // the target is still offered.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"HOLD", "MOVE_TAKE_PROFIT", "MARKET_CLOSE"}));
}

TEST(QorvManagement, ShortAndUnknownSides) {
  // SHORT without a stop and with a target of 0: neither move. The mark falls back to the ask.
  QorvCatalogue rows = build_candidates_for_role("ai4", position_content({{"side", "sell"}, {"take_profit", 0}}), "hybrid");
  // The hybrid scope uses other identifiers than the trader scope for taking profit and closing.
  // Both move rows are missing, since neither a stop nor a usable target is there to be moved.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"HOLD", "TAKE_PROFIT", "CLOSE_INVALIDATED"}));
  EXPECT_EQ(rows[1]["reason"], "Take profit only on the reviewed hybrid side.");

  // SHORT with both: mark 100.1 (the ask), stop 102.1 -> 101.2, target 97 -> 98.55.
  rows = build_candidates_for_role("ai4", position_content({{"direction", "SHORT"}, {"sl", 102.1}, {"tp", 97}}), "");
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"HOLD", "MOVE_STOP", "MOVE_TAKE_PROFIT", "MARKET_CLOSE"}));
  // The mirrored move is 102.1 - 0.45 x 2 = 101.2, and the target goes to the middle between 100.1
  // and 97. The short names sl and tp are read like the long ones, and direction stands in for
  // side.
  EXPECT_DOUBLE_EQ(rows[1]["new_stop"].get<double>(), 101.2);
  EXPECT_DOUBLE_EQ(rows[2]["new_take_profit"].get<double>(), 98.55);

  // A zero mark, stop or target is no reading: the next member stands in.
  rows = build_candidates_for_role("ai4",
                                   position_content({{"side", "LONG"}, {"current_price", 0}, {"mark_price", 100},
                                                     {"hard_stop", 0}, {"stop_loss", 98}, {"take_profit", 0}, {"tp", 104}}),
                                   "trader");
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"HOLD", "MOVE_STOP", "MOVE_TAKE_PROFIT", "MARKET_CLOSE"}));
  EXPECT_DOUBLE_EQ(rows[1]["new_stop"].get<double>(), 98.9);
  EXPECT_DOUBLE_EQ(rows[2]["new_take_profit"].get<double>(), 102.0);

  rows = build_candidates_for_role(
      "ai4", position_content({{"side", "FLAT"}, {"current_price", 100}, {"stop_loss", 98}, {"take_profit", 104}}), "");
  // FLAT is neither LONG nor SHORT, so it is unknown in which direction a stop or target should
  // move. Holding and closing do not depend on that and remain.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"HOLD", "MARKET_CLOSE"}));
}

TEST(QorvManagement, MartingalePositionTargetByFilledCount) {
  // There is no take_profit here: the target is looked up by the number of filled positions,
  // counted from 1, so a count of 2 selects 103.
  Json context = {{"side", "LONG"}, {"current_price", 100}, {"hard_stop", 98},
                  {"target_prices_by_filled_count", {105, 103, 102}}, {"current_position_count", 2}};
  QorvCatalogue rows = build_candidates_for_role("ai4", position_content(context, "position_context"), "martingale");
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"HOLD_STOP", "MOVE_STOP", "MOVE_TAKE_PROFIT", "TAKE_PROFIT",
                                                  "CLOSE_INVALIDATED"}));
  // Half the distance from the mark of 100 to 103 gives 101.5. In the same way the clamped count
  // of 9 below leads to 102 and 101.0, and the count of 1.5 to 105 and 102.5.
  EXPECT_DOUBLE_EQ(rows[2]["new_take_profit"].get<double>(), 101.5);  // target 103
  EXPECT_EQ(rows[4]["reason"], "Close only this managed side after confirmed structural invalidation.");

  context["current_position_count"] = 9;  // clamped to the last target, 102
  rows = build_candidates_for_role("ai4", position_content(context, "position_context"), "martingale");
  EXPECT_DOUBLE_EQ(rows[2]["new_take_profit"].get<double>(), 101.0);
  context["current_position_count"] = 1.5;  // not a whole number: the first target, 105
  rows = build_candidates_for_role("ai4", position_content(context, "position_context"), "martingale");
  EXPECT_DOUBLE_EQ(rows[2]["new_take_profit"].get<double>(), 102.5);
}

// ---------------------------------------------------------------- lookup and selection

Json listed(std::string id, std::string kind, std::string direction, std::string entry_type, double confidence = 58) {
  // Confidence defaults to 58 for each row, so ranking falls to the kind and then the identifier
  // unless a test sets another value. An empty entry_type is left out entirely, which is how the
  // ladder rows are built.
  Json r = {{"candidate_id", id}, {"execution", kind == "MARTINGALE" ? "MARTINGALE_SINGLE" : "TRADER"},
            {"strategy_kind", kind}, {"direction", direction}, {"confidence", confidence}};
  if (!entry_type.empty()) r["entry_type"] = entry_type;
  return r;
}

TEST(QorvSelection, CandidateById) {
  QorvCatalogue rows = {Json::array(), listed("martingale:long:5", "MARTINGALE", "LONG", ""),
                        listed("martingale:long:5_PROFIT_STOP", "MARTINGALE", "LONG", "")};
  // Blanks around the identifier and its letter case are ignored, but the whole text must match:
  // the plain ladder, whose identifier is a prefix of this one, is not taken. The row that is not
  // an object is skipped, and the result carries the identifier as stored.
  auto found = candidate_by_id(rows, " MARTINGALE:LONG:5_profit_stop ");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["candidate_id"], "martingale:long:5_PROFIT_STOP");
  EXPECT_FALSE(candidate_by_id(rows, ""));
  EXPECT_FALSE(candidate_by_id(rows, nullptr));
  EXPECT_FALSE(candidate_by_id(rows, "martingale:long:4"));
}

TEST(QorvSelection, PreferenceOrder) {
  QorvCatalogue rows = {
      listed("trader_breakout:short:0", "TRADER_BREAKOUT", "SHORT", "STOP_MARKET"),
      listed("trader_breakout:long:0", "TRADER_BREAKOUT", "LONG", "STOP_MARKET"),
      listed("trader_pullback:long:0", "TRADER_PULLBACK", "LONG", "LIMIT"),
      listed("direct_market:long:0", "DIRECT_MARKET", "LONG", "MARKET", 10),
      listed("martingale:both:3", "MARTINGALE", "BOTH", ""),
  };
  // Turns a missing choice into the text "none", so that each case below can be a single
  // comparison.
  auto pick = [&](std::string_view scope, const Json& allowed, std::string_view preferred, std::string_view direction) {
    auto chosen = select_primary_candidate(rows, scope, allowed, preferred, direction);
    return chosen ? (*chosen)["candidate_id"].get<std::string>() : std::string("none");
  };
  EXPECT_EQ(pick("trader", Json(), "trader_pullback", ""), "trader_pullback:long:0");
  // DIRECT_MARKET wins with a confidence of 10 against 58 for the other rows: the rank of the kind
  // comes before confidence. A preferred kind, as in the line above, comes before both.
  EXPECT_EQ(pick("trader", Json(), "", ""), "direct_market:long:0");
  // Two breakouts of the same confidence: by identifier.
  EXPECT_EQ(pick("trader", Json::array({"TRADER_BREAKOUT"}), "", ""), "trader_breakout:long:0");
  // Direction SHORT keeps SHORT rows and two-way ladders.
  EXPECT_EQ(pick("hybrid", Json(), "", "short"), "trader_breakout:short:0");
  // A two-way ladder has a SHORT side too, so it passes the direction filter. Without the
  // preference the SHORT breakout ranks ahead of it.
  EXPECT_EQ(pick("hybrid", Json(), "MARTINGALE", "SHORT"), "martingale:both:3");
  // WAIT filters no kinds; MARTINGALE leaves only ladders.
  EXPECT_EQ(pick("trader", Json::array({"WAIT"}), "", ""), "direct_market:long:0");
  // The allowed names match in any letter case. A ladder can be chosen even in the trader scope
  // when it is the one kind left.
  EXPECT_EQ(pick("trader", Json::array({"martingale"}), "", ""), "martingale:both:3");
  EXPECT_EQ(pick("trader", Json::array({"HEDGE_STOP"}), "", ""), "none");

  // A kind outside the preference list ranks last; a higher confidence wins within a kind.
  QorvCatalogue other = {listed("custom:long:0", "CUSTOM", "LONG", "MARKET", 99),
                         listed("trader_pullback:long:0", "TRADER_PULLBACK", "LONG", "LIMIT", 40),
                         listed("trader_pullback:short:0", "TRADER_PULLBACK", "SHORT", "LIMIT", 70)};
  // The CUSTOM row has the highest confidence, 99, and still loses because of its kind. Between
  // the two pullbacks 70 beats 40, although the LONG identifier would come first in a tie.
  auto chosen = select_primary_candidate(other, "trader");
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["candidate_id"], "trader_pullback:short:0");
  EXPECT_FALSE(select_primary_candidate({}, "trader"));
  // A row without an identifier cannot be chosen, so the result is the same as for an empty
  // catalogue.
  EXPECT_FALSE(select_primary_candidate({Json::object()}, "trader"));
}

}  // namespace
}  // namespace brightloom
