/*
 * Checks the feed that turns Binance futures candles into one gold snapshot, using a fake host in
 * place of the real service. The fixture scripts a healthy market, and individual tests then alter
 * the server time or the candle answers before calling snapshot(). A snapshot is all or nothing:
 * the server time and six long enough candle lists yield a value, and the scripted failures yield
 * an empty optional. The lag is then worked out from a finished snapshot. The server times and
 * candle lists are built from kLastM1, so moving it shifts both together.
 */
#include "brightloom/market/external_market.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/market/delta.h"
#include "support/fake_binance_public.h"
#include "support/fake_http_server.h"

namespace brightloom {
namespace {

using testing::binance_kline;
using testing::binance_klines;
using testing::FakeBinancePublic;
using testing::FakeResponse;

// Must stay a multiple of 60, because tests expect the newest M1 candle to open at exactly this
// second.
constexpr std::int64_t kLastM1 = 1699999980;  // the forming M1 candle's open

// GoogleTest builds a new fixture for each test, so a changed script does not reach the next test.
// Cases looped inside one test do share it.
class ExternalGoldMarketTest : public ::testing::Test {
 protected:
  ExternalGoldMarketTest() {
    serve_all(60);
    // 30 seconds into the forming candle. The extra 250 ms shows that the snapshot's timestamp is
    // cut to whole seconds while server_time_ms keeps the full value.
    binance.set_server_time_ms((kLastM1 + 30) * 1000 + 250);
  }

  // `count` candles of every interval, each list ending at the candle that holds kLastM1.
  void serve_all(int count) {
    for (const auto& wanted : ExternalGoldMarket::kFrameRequests) serve(wanted.frame, count);
  }
  void serve(Timeframe frame, int count) {
    const std::int64_t interval = pure_ai::timeframe_seconds(frame);
    // Integer division floors kLastM1 to the interval's own grid. For M5, 1699999980 / 300 * 300
    // gives 1699999800, the open of the five-minute candle that contains it.
    binance.set_klines(std::string(binance_interval(frame)), binance_klines(interval, kLastM1 / interval * interval, count));
  }
  ExternalGoldMarket market(std::string symbol = "XAUUSDT") {
    return ExternalGoldMarket(std::move(symbol), binance.base_url());
  }

  testing::ScopedNoProxy no_proxy;
  FakeBinancePublic binance;
};

TEST_F(ExternalGoldMarketTest, ReadsTheServerTimeThenSixCandleListsInOrder) {
  std::optional<ExternalGoldSnapshot> snapshot = market("xauusdt").snapshot();
  ASSERT_TRUE(snapshot);

  std::vector<std::string> order;
  for (const auto& request : binance.requests()) {
    if (request.path == FakeBinancePublic::kTimePath) {
      order.push_back("time");
    } else {
      EXPECT_EQ(request.param("symbol"), "XAUUSDT") << "the symbol is sent upper-cased";
      // With no startTime, Binance returns the most recent candles, so the limit alone decides how
      // far back each list goes.
      EXPECT_FALSE(request.param("startTime"));
      order.push_back(*request.param("interval") + "/" + *request.param("limit"));
    }
    EXPECT_EQ(request.header("User-Agent"), "Brightloom/1.0");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"time", "1m/1000", "5m/1000", "15m/1000", "1h/1000", "4h/600", "1d/365"}));

  EXPECT_EQ(snapshot->timestamp, kLastM1 + 30);
  EXPECT_EQ(snapshot->server_time_ms, (kLastM1 + 30) * 1000 + 250);
  EXPECT_EQ(snapshot->symbol, "XAUUSDT");
  EXPECT_EQ(snapshot->source, "Binance Futures XAUUSDT Perpetual");
  EXPECT_EQ(snapshot->price_usage, "market_regime_only_not_order_price");
  for (Timeframe frame : kTimeframes) EXPECT_EQ(snapshot->bars(frame).size(), 60u) << timeframe_key(frame);

  const ExternalBar& newest = snapshot->bars(Timeframe::kM1).back();
  EXPECT_EQ(newest.time, kLastM1);
  // Close times are whole seconds, so a one-minute candle ends at second 59 and not at the next
  // candle's open.
  EXPECT_EQ(newest.close_time, kLastM1 + 59);
  EXPECT_LT(snapshot->bars(Timeframe::kM1).front().time, newest.time) << "oldest first";

  Json record = snapshot->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "server_time_ms", "symbol", "source", "price_usage", "m1", "m5",
                                            "m15", "h1", "h4", "d1"}));
  // Volume 10, taker buy 6: taker sell 4, delta 2.
  EXPECT_EQ(record["m1"].back(), (Json{{"time", kLastM1},
                                      {"close_time", kLastM1 + 59},
                                      {"open", 2000.0},
                                      {"high", 2001.0},
                                      {"low", 1999.0},
                                      {"close", 2000.5},
                                      {"volume", 10.0},
                                      {"taker_buy_volume", 6.0},
                                      {"taker_sell_volume", 4.0},
                                      {"delta", 2.0},
                                      {"delta_ratio", 0.2}}));
}

TEST(ExternalBarTest, TakerSellNeverFallsBelowZeroAndZeroVolumeHasNoRatio) {
  // Volume 5 with taker buy 7 would leave a sell volume of -2, which is clamped to 0. Delta is
  // taken after the clamp: 7 - 0 = 7, where the raw figures would give 9.
  ExternalBar over = ExternalBar::from_kline(parse_binance_kline(binance_kline(kLastM1, 60, 5.0, 7.0)));
  EXPECT_EQ(over.taker_sell_volume, 0.0);
  EXPECT_EQ(over.delta, 7.0);
  // With no volume the ratio has no divisor, and it must come out as 0 and not NaN.
  ExternalBar empty = ExternalBar::from_kline(parse_binance_kline(binance_kline(kLastM1, 60, 0.0, 0.0)));
  EXPECT_EQ(empty.delta_ratio, 0.0);
}

TEST_F(ExternalGoldMarketTest, NeedsFiftyCandlesPerListAndGivesNothingPartial) {
  struct Case {
    const char* name;
    Timeframe frame;
    int count;
    bool ok;
  };
  const Case cases[] = {
      {"49 one-minute candles for a limit of 1000", Timeframe::kM1, 49, false},
      {"50 one-minute candles", Timeframe::kM1, 50, true},
      {"49 daily candles, after five good lists", Timeframe::kD1, 49, false},
      {"no four-hour candles at all", Timeframe::kH4, 0, false},
  };
  for (const Case& c : cases) {
    // Restores every list first, because the fake host keeps what earlier cases set. Otherwise the
    // 49 daily candles of the third case would remain in the fourth, which is meant to test the
    // four-hour list alone.
    serve_all(60);
    serve(c.frame, c.count);
    EXPECT_EQ(market().snapshot().has_value(), c.ok) << c.name;
  }
}

TEST_F(ExternalGoldMarketTest, AnyFailureGivesNothing) {
  struct Case {
    const char* name;
    bool time_route;  // script the time answer instead of the klines
    FakeResponse answer;
  };
  FakeResponse broken = FakeResponse::json("[]");
  broken.break_connection = true;
  const Case cases[] = {
      {"klines error status", false, FakeResponse::text("", 418)},
      {"klines not a list", false, FakeResponse::json(R"({"code":-1121})")},
      {"malformed kline", false, FakeResponse::json(R"([[1, "x"]])")},
      {"broken connection", false, broken},
      {"server time without serverTime", true, FakeResponse::json("{}")},
      {"server time not JSON", true, FakeResponse::json("<html>")},
  };
  for (const Case& c : cases) {
    // A separate host for each case keeps one scripted failure from carrying over into the next.
    FakeBinancePublic host;
    for (const auto& wanted : ExternalGoldMarket::kFrameRequests) {
      // Sixty candles clear the minimum of 50, so a short list cannot be what empties the
      // snapshot. The one-minute spacing is used for every interval, as candle times are not
      // examined here.
      host.set_klines(std::string(binance_interval(wanted.frame)), binance_klines(60, kLastM1, 60));
    }
    if (c.time_route) host.server().on("GET", std::string(FakeBinancePublic::kTimePath), c.answer);
    else host.override_klines(c.answer);
    EXPECT_FALSE(ExternalGoldMarket("XAUUSDT", host.base_url()).snapshot()) << c.name;
  }
  EXPECT_FALSE(ExternalGoldMarket("XAUUSDT", FakeBinancePublic::unreachable_base_url()).snapshot());
}

TEST_F(ExternalGoldMarketTest, LagIsServerTimeMinusTheNewestM1Close) {
  ExternalGoldMarket feed = market();
  std::optional<ExternalGoldSnapshot> open = feed.snapshot();
  ASSERT_TRUE(open);
  // The server time is 30 seconds into the candle and the close is at 59, so the plain difference
  // is -29. The lag is floored at 0.
  EXPECT_EQ(feed.lag_seconds(*open), 0) << "the newest candle is still open";

  // 259 seconds after the open, less the close at 59, leaves 200. The 999 ms must be dropped,
  // since rounding up would give 201.
  binance.set_server_time_ms((kLastM1 + 59 + 200) * 1000 + 999);
  std::optional<ExternalGoldSnapshot> late = feed.snapshot();
  ASSERT_TRUE(late);
  EXPECT_EQ(feed.lag_seconds(*late), 200);
  // A lag of 200 seconds does not by itself make the feed report the market as closed.
  EXPECT_TRUE(feed.market_expected_open());
}

}  // namespace
}  // namespace brightloom
