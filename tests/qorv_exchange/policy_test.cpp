#include "brightloom/qorv_exchange/policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_api.h"

namespace brightloom::qorv_exchange {
namespace {

constexpr double kNow = 1700000000.0;

Json bar(double time, double high = 101, double low = 99, double close = 100) {
  return {{"time", time}, {"open", close}, {"high", high}, {"low", low}, {"close", close}};
}

// Bars whose true ranges are exactly `ranges` (constant close, range centred on it), the newest
// closing 10 s before `now`.
Json ranged_bars(double length, const std::vector<double>& ranges, double now = kNow) {
  Json rows = Json::array();
  const double first = now - 10 - length * static_cast<double>(ranges.size() + 1);
  rows.push_back(bar(first, 100.5, 99.5));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    rows.push_back(bar(first + length * static_cast<double>(i + 1), 100 + ranges[i] / 2, 100 - ranges[i] / 2));
  }
  return rows;
}

Json market_with(const std::string& frame, Json rows) { return {{"bid", 100}, {"ask", 100.1}, {"timeframes", {{frame, rows}}}}; }

TEST(Policy, ProfilesAndPendingMinutes) {
  for (const char* key : {"scalp", "short", "swing", "anything"}) EXPECT_EQ(analysis_profile(key), "swing") << key;
  EXPECT_EQ(analysis_profile("position"), "position");

  struct Case {
    Json value;
    std::int64_t minutes;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {90, 60}, {59.9, 59}, {"abc", 60}, {Json(), 60}, {"12", 12}, {-5, 1}}) {
    EXPECT_EQ(pending_minutes(c.value), c.minutes) << c.value.dump();
  }
  EXPECT_EQ(pending_minutes(), 60);
  EXPECT_EQ(REVIEW_SECONDS, 300);
  EXPECT_EQ(MAX_PENDING_SECONDS, 3600);
}

TEST(Policy, ClosedMarketKeepsOnlyClosedFreshBars) {
  Json market = {{"bid", 1},
                 {"timeframes",
                  {// newest closed m15 bar opened 1900 s ago: closed 1000 s ago, too old
                   {"m15", Json::array({bar(kNow - 2800), bar(kNow - 1900)})},
                   // newest m1 bar closed 100 s ago: within the 120 s floor; the forming one is cut
                   {"m1", Json::array({bar(kNow - 220), bar(kNow - 160), bar(kNow - 30)})},
                   // OKX bar not confirmed although its time has passed
                   {"h1", Json::array({bar(kNow - 7100), [] {
                                         Json row = bar(kNow - 3700);
                                         row["confirmed"] = false;
                                         return row;
                                       }()})},
                   {"w1", Json::array({bar(1), bar(1)})}}}};
  Json closed = closed_market(market, kNow);
  EXPECT_EQ(closed["bid"], 1);
  EXPECT_TRUE(closed["timeframes"]["m15"].empty());
  ASSERT_EQ(closed["timeframes"]["m1"].size(), 2u);
  EXPECT_EQ(closed["timeframes"]["m1"][1]["time"], kNow - 160);
  ASSERT_EQ(closed["timeframes"]["h1"].size(), 1u);
  EXPECT_EQ(closed["timeframes"]["h1"][0]["time"], kNow - 7100);
  EXPECT_FALSE(closed["timeframes"].contains("w1"));
  EXPECT_EQ(closed["unavailable_closed_timeframes"], Json::array({"m15"}));
}

TEST(Policy, ClosedMarketRefusesBadTimesInAnyKnownFrame) {
  auto error_of = [](Json rows) {
    try {
      closed_market(market_with("h4", std::move(rows)), kNow);
    } catch (const ExchangeAPIError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  const std::string duplicate = "Duplicate or unordered exchange candle timestamps";
  EXPECT_EQ(error_of(Json::array({bar(kNow - 30000), bar(kNow - 30000)})), duplicate);
  EXPECT_EQ(error_of(Json::array({bar(kNow - 20000), bar(kNow - 30000)})), duplicate);
  EXPECT_EQ(error_of(Json::array({Json{{"high", 1}}})), duplicate);  // a missing time reads as 0
  EXPECT_EQ(error_of(Json::array({Json{{"time", "abc"}}})), "Invalid exchange candle timestamp");
  // A forming bar is checked too.
  EXPECT_EQ(error_of(Json::array({bar(kNow - 30000), bar(kNow + 10), bar(kNow + 10)})), duplicate);
}

TEST(Policy, VolatilityNeedsSeventyFiveConsecutiveBars) {
  std::vector<double> ranges(73, 1.0);
  EXPECT_EQ(volatility_evidence(market_with("m15", ranged_bars(900, ranges)), "m15", kNow)["state"], "UNKNOWN");
  ranges.push_back(1.0);  // 75 bars, 74 ranges, 61 averages
  Json known = volatility_evidence(market_with("m15", ranged_bars(900, ranges)), "m15", kNow);
  EXPECT_EQ(known["state"], "MODERATE");
  EXPECT_EQ(known["history_samples"], 60);
  EXPECT_EQ(volatility_evidence(market_with("m5", ranged_bars(300, ranges)), "m5", kNow),
            Json({{"state", "UNKNOWN"}, {"high_volatility", false}, {"frame", "m5"}}));
}

TEST(Policy, VolatilityGapRestartsTheSeries) {
  Json rows = ranged_bars(3600, std::vector<double>(120, 1.0));
  rows.erase(rows.size() - 20);  // one missing h1 bar: only the 19 after it count
  EXPECT_EQ(volatility_evidence(market_with("h1", rows), "h1", kNow)["state"], "UNKNOWN");
  Json broken = ranged_bars(3600, std::vector<double>(80, 1.0));
  broken[40]["low"] = 100.7;  // low above close
  EXPECT_EQ(volatility_evidence(market_with("h1", broken), "h1", kNow)["state"], "UNKNOWN");
  Json missing = ranged_bars(3600, std::vector<double>(80, 1.0));
  missing[3].erase("close");
  EXPECT_THROW(volatility_evidence(market_with("h1", missing), "h1", kNow), ValueError);
}

// 74 ranges of 1 with a spike at index 5 (six history averages above the current one) and the
// last 14 ranges at `current`: the history median is 1 and the current average sits at the 90th
// percentile.
std::vector<double> spiked(double current) {
  std::vector<double> ranges(74, 1.0);
  ranges[5] = 20.0;
  for (std::size_t i = 60; i < 74; ++i) ranges[i] = current;
  return ranges;
}

TEST(Policy, VolatilityStatesFromPercentileAndExpansion) {
  Json high = volatility_evidence(market_with("h1", ranged_bars(3600, spiked(1.3))), "h1", kNow);
  EXPECT_EQ(high["state"], "HIGH");
  EXPECT_EQ(high["high_volatility"], true);
  EXPECT_DOUBLE_EQ(high["percentile"].get<double>(), 90.0);
  EXPECT_DOUBLE_EQ(high["expansion_ratio"].get<double>(), 1.3);

  Json moderate = volatility_evidence(market_with("h1", ranged_bars(3600, spiked(1.2))), "h1", kNow);
  EXPECT_EQ(moderate["state"], "MODERATE");
  EXPECT_EQ(moderate["high_volatility"], false);
  EXPECT_DOUBLE_EQ(moderate["percentile"].get<double>(), 90.0);

  // Twelve history averages equal to the current 0.9 and the rest above it: the 20th percentile.
  std::vector<double> ranges(74, 1.0);
  for (std::size_t i = 0; i < 25; ++i) ranges[i] = 0.9;
  for (std::size_t i = 60; i < 74; ++i) ranges[i] = 0.9;
  Json low = volatility_evidence(market_with("m15", ranged_bars(900, ranges)), "m15", kNow);
  EXPECT_EQ(low["state"], "LOW");
  EXPECT_DOUBLE_EQ(low["percentile"].get<double>(), 20.0);
  EXPECT_LT(low["expansion_ratio"].get<double>(), 1.0);
}

}  // namespace
}  // namespace brightloom::qorv_exchange
