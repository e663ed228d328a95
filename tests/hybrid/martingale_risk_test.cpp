/*
 * Checks how govern_hybrid_martingale turns risk readings, shock flags, news and clock data into
 * limits on a ladder of orders. The tests build a ladder answer with the small helpers here, pass
 * it along with the configured level count and risk percentage, and compare fields of the returned
 * Json. In these cases a rising score lowers the level cap, size factor and risk cap together, and
 * the entries nearest the market are kept. The tests share constant input only, so they can run in
 * any order.
 */
#include "brightloom/hybrid/martingale_risk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hybrid_plans.h"

namespace brightloom {
namespace {

// The direction is stored exactly as given, so a test can also pass an alias such as BUY.
Json ladder_answer(std::string direction, Json levels) {
  return {{"execution", "MARTINGALE_SINGLE"}, {"direction", direction}, {"plan", {{"entries", std::move(levels)}}}};
}

using testing::ladder_levels;

std::vector<double> kept_prices(const Json& governor) { return testing::level_prices(governor["entries"]); }

// Has as many levels as most tests configure, so a smaller cap comes from the score and not from a
// short ladder.
const Json kFiveLong = ladder_answer("LONG", ladder_levels("LONG", {100, 99, 98, 97, 96}));

TEST(MartingaleRiskGovernor, ScoreBandsOnFiveLevels) {
  const struct {
    double score;
    int cap;
    double factor;
    // Expected share of the 2.0 % passed in: 1.7 is 85 %, 1.4 is 70 % and 1.0 is 50 %.
    double risk_cap;
    bool applied;
  } cases[] = {
      {0.8, 5, 1.0, 2.0, false},  // a fraction is not scaled: 0.8 %
      {39.9, 5, 1.0, 2.0, false},
      {40, 3, 0.8, 1.7, true},
      {55, 2, 0.6, 1.4, true},
      {69.99, 2, 0.6, 1.4, true},
      {70, 1, 0.4, 1.0, true},
  };
  for (const auto& c : cases) {
    const Json governor = govern_hybrid_martingale({{"one_way_risk", c.score}}, {}, kFiveLong, 5, 2.0);
    EXPECT_DOUBLE_EQ(governor["risk_score"].get<double>(), c.score) << c.score;
    // Compares the whole object, so a SHORT key appearing for a one-way LONG answer would fail
    // too.
    EXPECT_EQ(governor["max_levels_by_side"], Json({{"LONG", c.cap}})) << c.score;
    EXPECT_DOUBLE_EQ(governor["size_factors_by_side"]["LONG"].get<double>(), c.factor) << c.score;
    EXPECT_DOUBLE_EQ(governor["risk_cap_pct"].get<double>(), c.risk_cap) << c.score;
    EXPECT_EQ(governor["applied"], c.applied) << c.score;
    EXPECT_EQ(governor["entries"].size(), static_cast<std::size_t>(c.cap)) << c.score;
    // Half the cap, rounded up by integer division: 5 gives 3, 3 gives 2, and both 2 and 1 give 1.
    EXPECT_EQ(governor["minimum_levels_by_side"]["LONG"], (c.cap + 1) / 2) << c.score;
  }
  // The largest of the four readings decides.
  const Json governor = govern_hybrid_martingale({{"trend_probability", 20}}, {{"trend_score", 56}, {"one_way_risk", 10}},
                                                 kFiveLong, 5, 2.0);
  // The readings are 20, 56 and 10; adding them would give 86 and land in the top band instead of
  // the one starting at 55.
  EXPECT_DOUBLE_EQ(governor["risk_score"].get<double>(), 56.0);
  EXPECT_EQ(governor["reasons"], Json::array({"单边风险升高，减少远端马丁层并降低仓位"}));
}

// Both sides are out of order on purpose, so a result that merely kept the input order would fail.
Json two_way_levels() {
  Json out = ladder_levels("LONG", {99, 101, 100});
  for (const Json& level : ladder_levels("SHORT", {110, 108, 112})) out.push_back(level);
  return out;
}

TEST(MartingaleRiskGovernor, SevereShockRestrictsItsSide) {
  // 54 + 18 for a blocking shock: 72.
  const Json classification = {
      {"one_way_risk", 54},
      {"micro_shock", {{"rapid_directional_move", true}, {"blocks_martingale", true}, {"martingale_restricted_side", "short"}}}};
  const Json governor = govern_hybrid_martingale({}, classification, ladder_answer("BOTH", two_way_levels()), 5, 2.0);
  EXPECT_DOUBLE_EQ(governor["risk_score"].get<double>(), 72.0);
  EXPECT_EQ(governor["max_levels_by_side"], Json({{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_DOUBLE_EQ(governor["size_factors_by_side"]["LONG"].get<double>(), 0.4);
  // The restricted side goes below the 0.4 of its band. The shock names it in lower case, yet it
  // matches SHORT.
  EXPECT_DOUBLE_EQ(governor["size_factors_by_side"]["SHORT"].get<double>(), 0.3);
  // With one level per side, the highest LONG and the lowest SHORT price survive.
  EXPECT_EQ(kept_prices(governor), (std::vector<double>{101, 108}));
  EXPECT_EQ(governor["reasons"], Json::array({"单边/冲击风险较高，保留近端结构探测层并收紧总风险预算",
                                              "SHORT方向受短线冲击影响，额外降低该侧暴露"}));
  EXPECT_DOUBLE_EQ(governor["risk_cap_pct"].get<double>(), 1.0);

  // A rapid move without blocking or reversal adds 8.
  const Json mild = {{"one_way_risk", 30}, {"micro_shock", {{"rapid_directional_move", true}}}};
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale({}, mild, kFiveLong, 5, 2.0)["risk_score"].get<double>(), 38.0);
  // A reversal risk weighs as much as a block: 30 + 18 = 48.
  const Json reversal = {{"one_way_risk", 30}, {"micro_shock", {{"rapid_directional_move", true}, {"reversal_risk", true}}}};
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale({}, reversal, kFiveLong, 5, 2.0)["risk_score"].get<double>(), 48.0);
  // Blocking counts only together with a rapid move, so the score stays at 30.
  const Json still = {{"one_way_risk", 30}, {"micro_shock", {{"blocks_martingale", true}}}};
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale({}, still, kFiveLong, 5, 2.0)["risk_score"].get<double>(), 30.0);
}

TEST(MartingaleRiskGovernor, NearestLevelsAndPriceKeys) {
  const Json governor = govern_hybrid_martingale({{"one_way_risk", 60}}, {}, ladder_answer("BOTH", two_way_levels()), 5, 2.0);
  // A score of 60 allows two levels per side, which drops 99 and 112. LONG entries come first,
  // each side running outward from its nearest price.
  EXPECT_EQ(kept_prices(governor), (std::vector<double>{101, 100, 108, 110}));

  // The key that is present decides: an entry_price of 0 hides the price of 100.
  Json odd = ladder_levels("LONG", {99});
  odd.push_back({{"side", "LONG"}, {"entry_price", 0}, {"price", 100}});
  // A price written as text still counts as a number for ordering.
  odd.push_back({{"side", "LONG"}, {"price", "98.5"}});
  odd.push_back("not a level");
  // BUY is not accepted as the side of a level, though it is as the direction of an answer;
  // otherwise 101 would lead the result.
  odd.push_back({{"side", "BUY"}, {"entry_price", 101}});
  const Json governed = govern_hybrid_martingale({}, {}, ladder_answer("LONG", odd), 5, 2.0);
  // Stops the test here on a wrong count, because the next lines index both entries.
  ASSERT_EQ(governed["entries"].size(), 2u);
  EXPECT_EQ(governed["entries"][0]["entry_price"], 99);
  // Entries are passed through unchanged, so the text price stays text.
  EXPECT_EQ(governed["entries"][1]["price"], "98.5");
  EXPECT_EQ(governed["applied"], true);  // levels were dropped

  // A one-way answer governs its side only; the other side's levels are dropped.
  const Json one_way = govern_hybrid_martingale({}, {}, ladder_answer("BUY", two_way_levels()), 5, 2.0);
  // The cap is 3 and not the configured 5, as only three LONG candidates exist.
  EXPECT_EQ(one_way["max_levels_by_side"], Json({{"LONG", 3}}));
  EXPECT_EQ(one_way["applied"], true);
  EXPECT_EQ(one_way["entries"].size(), 3u);

  // The ladder list falls back to the plan's and then the answer's pending orders.
  const Json pending = {{"direction", "SHORT"}, {"pending_orders", ladder_levels("SHORT", {110, 108})}};
  EXPECT_EQ(kept_prices(govern_hybrid_martingale({}, {}, pending, 5, 2.0)), (std::vector<double>{108, 110}));
  // No ladder at all still gives caps.
  const Json empty = govern_hybrid_martingale({}, {}, Json::object(), 3, "x");
  EXPECT_EQ(empty["max_levels_by_side"], Json({{"LONG", 3}, {"SHORT", 3}}));
  EXPECT_DOUBLE_EQ(empty["risk_cap_pct"].get<double>(), 2.0);
  EXPECT_EQ(empty["applied"], false);
}

TEST(MartingaleRiskGovernor, NewsAndClockNodes) {
  // The first event has unreadable minutes and must be skipped without hiding the second. A null
  // node leaves time_nodes out entirely.
  auto news = [](Json minutes, std::string freshness = "fresh_network_data", Json node = nullptr) {
    Json record = {{"calendar_freshness", freshness},
                   {"nearby_usd_events", {{{"impact", "HIGH"}, {"minutes_from_now", "n/a"}},
                                          {{"impact", "high"}, {"minutes_from_now", std::move(minutes)}}}}};
    if (!node.is_null()) record["time_nodes"] = {{"nearest_hour_or_half_hour_minutes", node}};
    return record;
  };
  auto score = [&](const Json& ai1, const Json& snapshot) {
    return govern_hybrid_martingale(ai1, {}, kFiveLong, 5, 2.0, snapshot)["risk_score"].get<double>();
  };
  const Json calm = {{"one_way_risk", 20}};
  const Json tense = {{"one_way_risk", 40}};
  EXPECT_DOUBLE_EQ(score(calm, news(20)), 20.0);
  // An event released 10 minutes ago adds 12, while one 20 minutes ahead adds nothing.
  EXPECT_DOUBLE_EQ(score(calm, news(-10)), 32.0);
  EXPECT_DOUBLE_EQ(score(calm, news(-10, "stale_cache")), 20.0);
  EXPECT_DOUBLE_EQ(score(calm, news(60, "fresh_network_data", 2)), 20.0);  // node alone needs a baseline of 40
  // At the baseline of 40 the node adds 6.
  EXPECT_DOUBLE_EQ(score(tense, news(60, "fresh_network_data", 2)), 46.0);
  EXPECT_DOUBLE_EQ(score(tense, news(-10, "fresh_network_data", -2)), 52.0);  // 12, not 18
  const Json governor = govern_hybrid_martingale(tense, {}, kFiveLong, 5, 2.0, news(-10, "fresh_network_data", -2));
  // Only the larger addition enters the score, yet both causes are reported, after the reason for
  // the band.
  EXPECT_EQ(governor["reasons"], Json::array({"单边风险偏高，限制远端加仓暴露", "临近或刚发布高影响USD事件，收紧马丁尾部暴露",
                                              "波动时间节点与现有方向风险叠加，额外降低远端层暴露"}));
  // A rapid move lets the node count below 40.
  const Json rapid = {{"micro_shock", {{"rapid_directional_move", true}}}};
  const Json cash_open = {{"time_nodes", {{"minutes_to_new_york_cash_open", 15}}}};
  // No reading is given, so the base is 0: 8 for the rapid move plus 6 for the node.
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale({}, rapid, kFiveLong, 5, 2.0, cash_open)["risk_score"].get<double>(), 14.0);
}

TEST(MartingaleRiskGovernor, ConfiguredLimitsAreBounded) {
  EXPECT_EQ(govern_hybrid_martingale({}, {}, kFiveLong, 500, 2.0)["max_levels_by_side"]["LONG"], 5);  // 5 candidates
  EXPECT_EQ(govern_hybrid_martingale({}, {}, kFiveLong, 0, 2.0)["max_levels_by_side"]["LONG"], 1);
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale({}, {}, kFiveLong, 5, 80)["risk_cap_pct"].get<double>(), 50.0);
  // A numeric zero is raised to the lower bound, unlike unreadable text, which takes the default.
  EXPECT_DOUBLE_EQ(govern_hybrid_martingale({}, {}, kFiveLong, 5, 0)["risk_cap_pct"].get<double>(), 0.01);
  // A high score never lifts a cap above the user maximum.
  EXPECT_EQ(govern_hybrid_martingale({{"one_way_risk", 45}}, {}, kFiveLong, 2, 2.0)["max_levels_by_side"]["LONG"], 2);
}

}  // namespace
}  // namespace brightloom
