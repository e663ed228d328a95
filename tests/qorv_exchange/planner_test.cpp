/*
 * Checks the planner's arithmetic by hand: decimal parsing and tick snapping, net reward over risk
 * after fees, price levels taken from candles, the candidates built from a quote and its candles,
 * and the smoke-test pair. A fixed clock, one set of exchange rules and a small synthetic market
 * feed the builders, and tests for bad input or edge cases alter a fresh copy of that market.
 * Prices and ratios are compared as decimal strings, so rounding direction and kept trailing zeros
 * count. The expected figures hang together: changing a bar, the quote or the tick shifts ATR,
 * noise, stops, targets and ratios at once.
 */
#include "brightloom/qorv_exchange/planner.h"

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/qorv_exchange/planner_internal.h"

namespace brightloom::qorv_exchange {
namespace {

// Passed to the builders as the current time, so bar age depends on the fixture and not on when
// the test runs.
constexpr double kNow = 1700000000.0;

// Rules whose tick sits inside a filter entry as a string. The tick can be varied, because the
// tick lookup is tested with 0.05 and with a refused 0.
ExchangeRules binance_rules(std::string tick = "0.1") {
  ExchangeRules rules;
  rules.filters = {{"PRICE_FILTER", {{"tickSize", tick}}}, {"LOT_SIZE", {{"stepSize", "0.001"}}}};
  return rules;
}

// The open copies the close, so a close inside high and low makes the whole candle consistent.
Json bar(double time, double high, double low, double close) {
  return {{"time", time}, {"open", close}, {"high", high}, {"low", low}, {"close", close}};
}

// `count` m15 bars ending 60 s before now, each from `make(index)` -> {high, low, close}.
template <typename F>
Json m15_series(int count, F make) {
  Json rows = Json::array();
  // Times are bar openings. With 16 bars the first opens 14460 s before now and the last 960 s
  // before, so the last one closes 60 s before now.
  const double first = kNow - 60 - 900.0 * count;
  for (int i = 0; i < count; ++i) {
    auto [high, low, close] = make(i);
    rows.push_back(bar(first + 900.0 * i, high, low, close));
  }
  return rows;
}

// The hand-worked market: sixteen m15 bars 102 / 98 / close 100 (bar 1 dips to 95), an h1 frame
// reaching 107 / 96, bid 99.0 and ask 99.1 on a 0.1 tick.
//   ATR = 14 ranges of 4 / 14 = 4.0; spread 0.1; noise = max(0.2 x 4.0, 0.2, 0.2) = 0.80
//   stop bounds [0.8 x 4.0, 3 x 4.0] = [3.20, 12.0]; target bounds [3.20, 24.0]
//   LONG LIMIT at the one pullback low 98: stop 95 - 0.80 -> 94.2, target 102 - 0.80 -> 101.2
//   LONG STOP_MARKET at 102 + 0.80 = 102.8, two stops (98 and 95 less noise), target 107 - 0.80
//   SHORT STOP_MARKET at 95 - 0.80 = 94.2, stop 102.8, target the range height below: 87.2
//   both MARKET entries fail the target floor (rewards 2.1 and 0.2)
Json worked_market() {
  // The dip has to stay at bar 1. ATR averages 14 ranges, here bars 2 to 15, so the dip supplies a
  // low at 95 without touching ATR. At bar 2 its range of 7 would make ATR (13 x 4 + 7) / 14,
  // about 4.21, and every figure built on it would move.
  Json m15 = m15_series(16, [](int i) { return std::tuple{102.0, i == 1 ? 95.0 : 98.0, 100.0}; });
  // The later h1 bar opens 3660 s before now, so it too closed 60 s ago. Its 107 is the only high
  // above the breakout entry 102.8.
  Json h1 = Json::array({bar(kNow - 7200 - 60, 106, 96, 100), bar(kNow - 3600 - 60, 107, 97, 100)});
  return {{"bid", 99.0}, {"ask", 99.1}, {"timeframes", {{"m15", m15}, {"h1", h1}}}};
}

TEST(Planner, NumberTickAndSnap) {
  // A double must come through as its short decimal form; the binary expansion of 0.1 would spoil
  // exact tick arithmetic.
  EXPECT_EQ(decimal::format(number(Json(0.1))), "0.1");
  EXPECT_EQ(decimal::format(number(Json("100.50"))), "100.5");
  // Text that is no number raises a different error type from a value that parses but is not
  // finite.
  EXPECT_THROW(number(Json("NaN")), ExchangeAPIError);
  EXPECT_THROW(number(Json(std::numeric_limits<double>::infinity())), ExchangeAPIError);
  EXPECT_THROW(number(Json("abc")), ValueError);
  EXPECT_EQ(decimal::format(tick_size(binance_rules("0.05"))), "0.05");
  // Here the tick comes from the plain field, with no filters set. With neither source present the
  // lookup throws and does not fall back to a default.
  ExchangeRules okx;
  okx.tick_size = "0.01";
  EXPECT_EQ(decimal::format(tick_size(okx)), "0.01");
  EXPECT_THROW(tick_size(ExchangeRules{}), ExchangeAPIError);
  EXPECT_THROW(tick_size(binance_rules("0")), ExchangeAPIError);

  const Decimal tick("0.1");
  EXPECT_EQ(decimal::format(snap(decimal::parse("1.23"), tick, true)), "1.3");
  EXPECT_EQ(decimal::format(snap(decimal::parse("1.23"), tick)), "1.2");
  // Without the flag, snapping goes toward minus infinity and not toward zero, which would give
  // -1.2. A price already on the tick stays put in the upward direction too.
  EXPECT_EQ(decimal::format(snap(decimal::parse("-1.23"), tick)), "-1.3");
  EXPECT_EQ(decimal::format(snap(decimal::parse("1.2"), tick, true)), "1.2");
}

TEST(Planner, NetRewardRiskPaysBothFees) {
  // Entry equal to stop leaves no risk to divide by, and the result is 0 instead of a division
  // error.
  EXPECT_EQ(net_reward_risk(Decimal(100), Decimal(100), Decimal(110), 0, 0), 0);
  // Zero fees: plain reward over risk.
  EXPECT_EQ(decimal::format(net_reward_risk(Decimal(100), Decimal(95), Decimal(110), 0, 0)), "2");
  // loss = 5 + 100 x 0.0005 + 100 x 0.0005 = 5.1; profit = 10 - 0.05 - 110 x 0.0002 = 9.928
  EXPECT_EQ(decimal::format(net_reward_risk(Decimal(100), Decimal(95), Decimal(110), Decimal("0.0002"),
                                            Decimal("0.0005"), Decimal("0.0005"))),
            "1.946666666666666666666666667");
  // The target equals the entry, so the fees alone push the profit below zero; the ratio is not
  // clamped.
  EXPECT_LT(net_reward_risk(Decimal(100), Decimal(95), Decimal(100), Decimal("0.001"), Decimal("0.001")), 0);
}

TEST(Planner, StructuralLevelsSwingsAndEdges) {
  auto rows = [](std::vector<std::pair<double, double>> highs_lows) {
    Json out = Json::array();
    for (auto [high, low] : highs_lows) out.push_back({{"high", high}, {"low", low}});
    return out;
  };
  // Four bars yield just the extremes. The low of 2 lies between 3 and 4 but does not count as a
  // level in so short a series.
  StructuralLevels four = structural_levels(rows({{5, 1}, {9, 3}, {7, 2}, {6, 4}}));
  EXPECT_EQ(four.highs, std::vector<Decimal>{Decimal(9)});
  EXPECT_EQ(four.lows, std::vector<Decimal>{Decimal(1)});
  // The high 8 occurs twice, as a swing and as the last bar, and is listed once. The lows hold the
  // swing 2 and the overall minimum 1, in ascending order.
  StructuralLevels swings = structural_levels(rows({{5, 3}, {6, 4}, {8, 2}, {6, 4}, {5, 3}, {4, 2.5}, {8, 1}}));
  EXPECT_EQ(swings.highs, std::vector<Decimal>{Decimal(8)});
  EXPECT_EQ(swings.lows, (std::vector<Decimal>{Decimal(1), Decimal(2)}));
  StructuralLevels none = structural_levels(Json::array());
  EXPECT_TRUE(none.highs.empty() && none.lows.empty());
}

TEST(Planner, HandWorkedSeriesMatchesFieldByField) {
  CandidateDiagnostics diag;
  // Fees are given in percent: 0.02 and 0.05 become the rates 0.0002 and 0.0005 in the ratios
  // below.
  auto candidates = build_candidates(worked_market(), binance_rules(), "short", 0.0, 0.02, 0.05, kNow, &diag);
  ASSERT_EQ(candidates.size(), 4u);
  std::vector<std::string> order;
  for (const auto& c : candidates) order.push_back(c.candidate_id + " " + c.side + " " + c.entry_type);
  // Ids follow building order while the list alternates entry types, so X3 can lead: first one
  // LIMIT and one STOP_MARKET, then the remaining STOP_MARKET entries.
  EXPECT_EQ(order, (std::vector<std::string>{"X3 LONG LIMIT", "X1 LONG STOP_MARKET", "X2 LONG STOP_MARKET",
                                             "X4 SHORT STOP_MARKET"}));

  // The reward 101.2 - 98 = 3.2 equals the target floor 3.20, so the bound is inclusive. Net
  // ratio: (3.2 - 0.0196 - 0.02024) / (3.8 + 0.0196 + 0.049) = 3.16016 / 3.8686, with the maker
  // rate on entry and target and the taker rate on the stop.
  EXPECT_EQ(candidates[0].to_json(),
            Json::parse(R"({"candidate_id":"X3","action":"PLAN_LONG","side":"LONG","entry_type":"LIMIT",
              "entry_price":"98.0","trigger_price":null,"stop_price":"94.2","take_profit_price":"101.2",
              "expires_minutes":60,"expected_holding_minutes":240,"structure_frame":"m15","structure_atr":"4.0",
              "stop_distance_bounds":["3.20","12.0"],"target_distance_bounds":["3.20","24.0"],
              "reward_risk":"0.8168743214599596753347464199","invalidation_low":"94.2","invalidation_high":"101.2"})"));
  const ExchangeCandidate& breakout = candidates[1];
  EXPECT_EQ(breakout.entry_price, "102.8");
  EXPECT_EQ(breakout.trigger_price, "102.8");
  EXPECT_EQ(breakout.stop_price, "97.2");
  EXPECT_EQ(breakout.take_profit_price, "106.2");
  // The 0.56 is a tenth of the stop distance 102.8 - 97.2 = 5.6. Measured from 103.36, profit is
  // 2.84 - 0.05168 - 0.02124 = 2.76708 and loss is 6.16 + 2 x 0.05168 = 6.26336.
  EXPECT_EQ(breakout.reward_risk, "0.4417884330455218924027997752");  // risk entry 102.8 + 0.56
  EXPECT_EQ(breakout.invalidation_low, "97.2");
  EXPECT_EQ(breakout.invalidation_high, "106.2");
  EXPECT_EQ(candidates[2].stop_price, "94.2");
  EXPECT_EQ(candidates[2].reward_risk, "0.2579483168577720245178101271");
  // The h1 low 96 is above this entry, so no level below can serve as target and the range height
  // 102 - 95 = 7 is used. For the ratio the entry worsens by 0.86 to 93.34, and the stop fee is
  // charged on 102.8, the higher of entry and stop.
  const ExchangeCandidate& short_break = candidates[3];
  EXPECT_EQ(short_break.entry_price, "94.2");
  EXPECT_EQ(short_break.stop_price, "102.8");
  EXPECT_EQ(short_break.take_profit_price, "87.2");
  EXPECT_EQ(short_break.reward_risk, "0.6356816805066294764528822241");
  EXPECT_EQ(short_break.invalidation_low, "87.2");
  EXPECT_EQ(short_break.invalidation_high, "102.8");

  EXPECT_EQ(diag.to_json(), Json::parse(R"({"frame":"m15","received_bars":16,
              "rejected":{"market_distance_or_net_rr":2},"family_counts":{"LIMIT":1,"STOP_MARKET":3},
              "reason":"ok","closed_bars":16,"atr":"4.0","spread":"0.1",
              "stop_distance_bounds":["3.20","12.0"],"target_distance_bounds":["3.20","24.0"],
              "minimum_net_rr":"0.0"})"));
}

TEST(Planner, RewardRiskFloor) {
  // A floor of 0.5 drops the two breakouts below it; a negative one counts as 0.
  auto kept = build_candidates(worked_market(), binance_rules(), "swing", 0.5, 0.02, 0.05, kNow);
  ASSERT_EQ(kept.size(), 2u);
  // Ids count survivors only: the LIMIT entry that was X3 without a floor is X1 here, and the
  // short breakout is X2.
  EXPECT_EQ(kept[0].candidate_id, "X1");
  EXPECT_EQ(kept[1].candidate_id, "X2");
  CandidateDiagnostics diag;
  auto all = build_candidates(worked_market(), binance_rules(), "short", -1.0, 0.02, 0.05, kNow, &diag);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(diag.minimum_net_rr, "0");
  for (const auto& c : all) EXPECT_GT(decimal::parse(c.reward_risk), 0);
}

TEST(Planner, TooFewOrStaleOrUnconfirmedBars) {
  auto diagnose = [](Json market) {
    CandidateDiagnostics diag;
    EXPECT_TRUE(build_candidates(market, binance_rules(), "short", 0.0, 0, 0, kNow, &diag).empty());
    return diag;
  };
  Json fifteen = worked_market();
  // Dropping the oldest bar leaves the frame fresh, so the count alone causes the refusal: 16
  // closed bars are enough, 15 are not.
  fifteen["timeframes"]["m15"].erase(0);
  CandidateDiagnostics few = diagnose(fifteen);
  EXPECT_EQ(few.reason, "insufficient_closed_bars");
  EXPECT_EQ(few.closed_bars, 15u);
  EXPECT_FALSE(few.atr.has_value());

  Json unconfirmed = worked_market();
  unconfirmed["timeframes"]["m15"][3]["confirmed"] = false;  // never used, however old
  EXPECT_EQ(diagnose(unconfirmed).closed_bars, 15u);

  Json stale = worked_market();  // the newest bar closed 960 s ago: beyond the 900 s lag
  for (Json& row : stale["timeframes"]["m15"]) row["time"] = row["time"].get<double>() - 900;
  CandidateDiagnostics old = diagnose(stale);
  EXPECT_EQ(old.closed_bars, 0u);
  // A stale frame is discarded whole, so its bars do not count as received either.
  EXPECT_EQ(old.received_bars, 0u);
  EXPECT_EQ(old.reason, "insufficient_closed_bars");
}

TEST(Planner, RefusesBadQuotesCandlesAndFees) {
  auto error_of = [](Json market, double maker = 0) {
    try {
      build_candidates(market, binance_rules(), "short", 0.0, maker, 0, kNow);
    } catch (const ExchangeAPIError& error) {
      return std::string(error.what());
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a readable mismatch.
    // Another exception type escapes and fails the test.
    return std::string("no error");
  };
  EXPECT_EQ(error_of(worked_market(), 6), "Invalid exchange fee configuration");
  Json crossed = worked_market();
  crossed["bid"] = 99.2;
  EXPECT_EQ(error_of(crossed), "Exchange bid/ask is invalid");
  Json broken = worked_market();
  // A close of 103 lies above the bar's high of 102. One bad bar refuses the whole market instead
  // of being skipped.
  broken["timeframes"]["m15"][4]["close"] = 103;
  EXPECT_EQ(error_of(broken), "Exchange candle structure is invalid");
}

TEST(Planner, QuietFrameUsesFourTicks) {
  Json market = worked_market();
  // Each range is only 0.02, a fifth of a tick, so the floor of 4 x 0.1 takes over. Without it the
  // stop and target bounds would shrink below one tick.
  market["timeframes"]["m15"] = m15_series(20, [](int) { return std::tuple{100.02, 100.0, 100.01}; });
  CandidateDiagnostics diag;
  build_candidates(market, binance_rules(), "short", 0.0, 0, 0, kNow, &diag);
  EXPECT_EQ(diag.atr, "0.4");
}

// ATR covers bars 2 to 15: eight ranges of 4 and six of 0.5 make 35 / 14 = 2.5.
TEST(Planner, NoObjectiveHighLeavesOnlyTheBreakoutWithRangeHeightTarget) {
  // Ten bars 100 / 96, six bars 100 / 99.5 (close 99.8): ATR 2.5, noise 0.50; the pullback low
  // 99.5 has no high above 99.5 + noise, the market entry 100.2 none above 100.7.
  Json market = {{"bid", 100.1},
                 {"ask", 100.2},
                 {"timeframes", {{"m15", m15_series(16, [](int i) {
                                    return std::tuple{100.0, i < 10 ? 96.0 : 99.5, 99.8};
                                  })}}}};
  auto candidates = build_candidates(market, binance_rules(), "short", 0.0, 0, 0, kNow);
  // The pointers refer to elements of candidates, which must stay alive and unchanged while they
  // are used.
  std::vector<const ExchangeCandidate*> longs;
  for (const auto& c : candidates) {
    if (c.side == "LONG") longs.push_back(&c);
  }
  ASSERT_EQ(longs.size(), 1u);
  EXPECT_EQ(longs[0]->entry_type, "STOP_MARKET");
  // This equals the ask 100.2 plus noise 0.50; the range high plus noise would be only 100.5. A
  // stop under 99.5 would be 99.0, just 1.7 away and short of the minimum 0.8 x 2.5 = 2.0, which
  // leaves the one under 96.
  EXPECT_EQ(longs[0]->entry_price, "100.7");
  EXPECT_EQ(longs[0]->stop_price, "95.5");
  EXPECT_EQ(longs[0]->take_profit_price, "104.7");  // entry + range height 4
}

TEST(Planner, InterleavesFamiliesKeepingBuildingIds) {
  std::vector<ExchangeCandidate> built;
  for (const char* family : {"LIMIT", "LIMIT", "MARKET", "LIMIT", "STOP_MARKET", "MARKET", "LIMIT"}) {
    ExchangeCandidate c;
    c.entry_type = family;
    c.candidate_id = "X" + std::to_string(built.size() + 1);
    built.push_back(c);
  }
  std::vector<std::string> order;
  for (const auto& c : detail::interleave_families(built)) order.push_back(c.entry_type + " " + c.candidate_id);
  // Each round takes one entry per type that still has any. MARKET and STOP_MARKET run out first,
  // so the last LIMIT entries follow one another, and order within a type is kept.
  EXPECT_EQ(order, (std::vector<std::string>{"LIMIT X1", "MARKET X3", "STOP_MARKET X5", "LIMIT X2", "MARKET X6",
                                             "LIMIT X4", "LIMIT X7"}));
  // The output is capped at 16, even when a single type fills it.
  EXPECT_EQ(detail::interleave_families(std::vector<ExchangeCandidate>(20, built[0])).size(), 16u);
}

TEST(Planner, DemoCandidatesAreMarketableAtOnce) {
  // risk = max(width mean 4.0, 4 x 0.1, 10 ticks = 1.0, 99.1 x 0.0005 x 8) = 4.0
  auto demo = build_demo_candidates(worked_market(), binance_rules(), "short", 1.5, 0.02, 0.05, "LIMIT", kNow);
  ASSERT_EQ(demo.size(), 2u);
  EXPECT_EQ(demo[0].candidate_id, "DEMO_LONG");
  EXPECT_EQ(demo[0].entry_price, "99.2");  // one tick above the ask
  EXPECT_EQ(demo[0].stop_price, "95.2");
  EXPECT_EQ(demo[0].take_profit_price, "109.3");  // 99.2 + 4.0 x 2.5 + 99.2 x 0.0005 x 4, down
  EXPECT_EQ(demo[1].candidate_id, "DEMO_SHORT");
  EXPECT_EQ(demo[1].entry_price, "98.9");  // one tick below the bid
  EXPECT_EQ(demo[1].stop_price, "102.9");
  EXPECT_EQ(demo[0].to_json()["_demo_smoke_test"], true);
  EXPECT_EQ(demo[0].to_json()["expires_minutes"], 1);
  EXPECT_FALSE(demo[0].to_json().contains("reward_risk"));

  auto market_demo = build_demo_candidates(worked_market(), binance_rules(), "short", 1.5, 0, 0, "MARKET", kNow);
  // A MARKET entry takes the ask as it is, without the extra tick a LIMIT entry adds to cross the
  // spread.
  EXPECT_EQ(market_demo[0].entry_price, "99.1");
  // A trigger order would wait for price to move, and this builder refuses that type outright.
  EXPECT_THROW(build_demo_candidates(worked_market(), binance_rules(), "short", 1, 0, 0, "STOP_MARKET", kNow),
               ExchangeAPIError);
  Json crossed = worked_market();
  crossed["ask"] = 98;
  EXPECT_THROW(build_demo_candidates(crossed, binance_rules(), "short", 1, 0, 0, "LIMIT", kNow), ExchangeAPIError);
}

}  // namespace
}  // namespace brightloom::qorv_exchange
