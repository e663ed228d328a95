/*
 * Checks how two trade-flow feeds line up external taker volume with the bars a broker supplies,
 * and how they behave when their servers fail. A test builds a snapshot from synthetic bars,
 * scripts a local fake server, calls enrich and inspects both the returned JSON and the requests
 * the server recorded. Time comes from a fake clock shared with the feed, so cache expiry is
 * reached by advancing it, not by waiting. Order matters: the server has to be scripted before
 * enrich, and a cached answer hides new scripting until the clock has moved past its lifetime. The
 * rest covers the broker time offset, bar trimming and the choice of feed for a symbol.
 */
#include "brightloom/market/delta.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/runtime/versioning.h"
#include "support/fake_binance_public.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_hyperliquid.h"

namespace brightloom::pure_ai {
namespace {

using namespace std::chrono_literals;
using testing::binance_kline;
using testing::binance_klines;
using testing::FakeBinancePublic;
using testing::FakeClock;
using testing::FakeHyperliquid;
using testing::FakeResponse;
using testing::hyperliquid_trade;

// The three bar times below sit on whole multiples of their intervals and less than half an hour
// before kNow (50, 230 and 830 s). Series ending on them therefore yield a broker offset of 0, and
// their bars are matched unshifted.
constexpr std::int64_t kNow = 1700000030;      // 2023-11-14T22:13:50Z
constexpr std::int64_t kLastM1 = 1699999980;   // the forming M1 bar, opened 50 s ago
constexpr std::int64_t kLastM5 = 1699999800;   // the forming M5 bar
constexpr std::int64_t kLastH1 = 1699999200;   // the forming H1 bar

// Only the kTime bit is set in present, because the tests depend on bar times alone. The flat
// price just fills the struct, and no expectation reads it.
Bar bar_at(std::int64_t time) {
  Bar bar;
  bar.time = time;
  bar.time_source = static_cast<double>(time);
  bar.has_time_utc = true;
  bar.present = Bar::kTime;
  bar.open = bar.high = bar.low = bar.close = 2350.0;
  return bar;
}

// `count` bars of `interval` seconds, the last opening at `last`.
BarSeries series(std::int64_t last, std::int64_t interval, int count) {
  BarSeries bars;
  // Counting i down puts the oldest bar first. With last = T, an interval of 60 and a count of 4,
  // the bars open at T-180, T-120, T-60 and T.
  for (int i = count - 1; i >= 0; --i) bars.push_back(bar_at(last - i * interval));
  return bars;
}

// Taken by value so that each series can be moved into the snapshot. A frame listed with an empty
// series is still set, which differs from a frame that is not listed: has_bars is true for the
// first and false for the second.
BrokerMarketSnapshot market_of(std::vector<std::pair<Timeframe, BarSeries>> frames) {
  BrokerMarketSnapshot market;
  for (auto& [frame, bars] : frames) market.set_bars(frame, std::move(bars));
  return market;
}

// Returns a reference into flow, so flow must outlive it; calling this on a temporary would leave
// it dangling. A missing frame makes at() throw, which fails the test.
const Json& frame_rows(const Json& flow, std::string_view frame) { return flow.at("timeframes").at(frame).at("bars"); }

// The fake server and clock belong to the fixture and outlive the feeds created in a test body.
// Advancing the clock after feed() still affects that feed, and the cache tests rely on this.
class BinanceDeltaTest : public ::testing::Test {
 protected:
  std::unique_ptr<BinanceDelta> feed(std::vector<std::string> hosts = {}) {
    // Without explicit hosts the feed talks only to the fixture's own server. A non-empty list
    // replaces that server completely, so a fail-over test that wants it has to name it.
    if (hosts.empty()) hosts = {binance.base_url()};
    return std::make_unique<BinanceDelta>("XAUUSDT", clock, std::move(hosts));
  }

  testing::ScopedNoProxy no_proxy;
  FakeClock clock{static_cast<double>(kNow)};
  FakeBinancePublic binance;
};

// ---- Alignment -----------------------------------------------------------------------------

TEST_F(BinanceDeltaTest, MatchesExactlyOrTheNearestKlineWithinHalfAnInterval) {
  // The tolerance is half the frame's interval with the limit included: 30 s for M1 and 150 s for
  // M5. So 30 s matches and 40 s does not on M1, while 140 s matches and 160 s does not on M5.
  struct Case {
    const char* name;
    Timeframe frame;
    std::int64_t kline_shift;  // kline open time minus the broker bar's time
    bool matched;
  };
  const Case cases[] = {
      {"m1 exact", Timeframe::kM1, 0, true},
      {"m1 20 s late", Timeframe::kM1, 20, true},
      {"m1 on the 30 s limit", Timeframe::kM1, 30, true},
      {"m1 40 s late", Timeframe::kM1, 40, false},
      {"m5 140 s late", Timeframe::kM5, 140, true},
      {"m5 160 s late", Timeframe::kM5, 160, false},
  };
  for (const Case& c : cases) {
    const std::int64_t interval = timeframe_seconds(c.frame);
    const std::int64_t bar_time = c.frame == Timeframe::kM1 ? kLastM1 : kLastM5;
    binance.set_klines(std::string(binance_interval(c.frame)),
                       Json::array({binance_kline(bar_time + c.kline_shift, interval, 12.0, 9.0)}));
    // A new feed for each case starts with no cache. A reused one would answer from the previous
    // case, since the clock never moves in this loop.
    Json flow = feed()->enrich(market_of({{c.frame, {bar_at(bar_time)}}}));

    const Json& entry = flow.at("timeframes").at(timeframe_key(c.frame));
    EXPECT_EQ(entry.at("requested_mt5_bars"), 1) << c.name;
    EXPECT_EQ(entry.at("aligned_bars"), c.matched ? 1 : 0) << c.name;
    // An unmatched bar produces no row at all, so reading row 0 below would throw.
    if (!c.matched) continue;
    // Delta = 2 x taker buy - volume = 18 - 12; only times, volumes and Deltas, never prices.
    EXPECT_EQ(entry.at("bars").at(0), (Json{{"mt5_bar_time", bar_time},
                                           {"binance_volume", 12.0},
                                           {"binance_delta", 6.0},
                                           {"delta_ratio", 0.5}}))
        << c.name;
  }
}

TEST_F(BinanceDeltaTest, PrefersTheEarlierKlineOnATieAndSkipsUnmatchedBars) {
  // With T = kLastM1 the bars open at T-180, T-120, T-60 and T. The bar at T-60 is 20 s from both
  // of the first two klines, and their taker volumes tell them apart: the earlier gives 2 x 10 -
  // 10 = 10, the later 0 - 10 = -10. The bar at T-120 is 40 s from its nearest kline and the one
  // at T-180 is 100 s away, so both are dropped.
  binance.set_klines("1m", Json::array({binance_kline(kLastM1 - 80, 60, 10.0, 10.0),  // 20 s before bar 3
                                        binance_kline(kLastM1 - 40, 60, 10.0, 0.0),   // 20 s after bar 3
                                        binance_kline(kLastM1, 60, 0.0, 0.0)}));       // bar 4 exactly, no volume
  Json flow = feed()->enrich(market_of({{Timeframe::kM1, series(kLastM1, 60, 4)}}));

  const Json& rows = frame_rows(flow, "m1");
  ASSERT_EQ(rows.size(), 2u) << "the two oldest bars have no kline within 30 s";
  EXPECT_EQ(rows[0].at("mt5_bar_time"), kLastM1 - 60);
  EXPECT_EQ(rows[0].at("binance_delta"), 10.0) << "the earlier kline wins the tie";
  EXPECT_EQ(rows[1].at("mt5_bar_time"), kLastM1);
  EXPECT_EQ(rows[1].at("binance_volume"), 0.0) << "an exact match beats a kline 40 s away";
  // A kline without volume has no ratio to compute; the expected value is 0.0 and not the result
  // of dividing by zero.
  EXPECT_EQ(rows[1].at("delta_ratio"), 0.0);
  EXPECT_EQ(flow.at("timeframes").at("m1").at("requested_mt5_bars"), 4);
  EXPECT_EQ(flow.at("timeframes").at("m1").at("aligned_bars"), 2);
}

TEST_F(BinanceDeltaTest, AsksOneBoundedKlineRangePerNonEmptyFrame) {
  binance.set_klines("1m", binance_klines(60, kLastM1, 60));
  binance.set_klines("5m", binance_klines(300, kLastM5, 24));
  // Sixty bars stay below the request cap and 1200 exceed it, while the empty M15 series must
  // cause neither a request nor an entry in the answer.
  BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 60)},
                                           {Timeframe::kM5, series(kLastM5, 300, 1200)},
                                           {Timeframe::kM15, {}}});
  Json flow = feed()->enrich(market);

  EXPECT_EQ(flow.at("source"), "Binance Futures");
  EXPECT_EQ(flow.at("symbol"), "XAUUSDT");
  EXPECT_EQ(flow.at("usage"), "time_aligned_delta_only_no_binance_prices");
  EXPECT_EQ(flow.at("broker_time_offset_seconds"), 0);
  EXPECT_EQ(flow.at("generated_at"), kNow);
  // The cache age appears only on answers served from the cache, so its absence marks a fresh
  // fetch.
  EXPECT_FALSE(flow.contains("cache_age_seconds"));
  EXPECT_EQ(flow.at("timeframes").size(), 2u) << "empty and missing frames are left out";
  EXPECT_EQ(flow.at("timeframes").at("m1").at("aligned_bars"), 60);
  EXPECT_EQ(flow.at("timeframes").at("m5").at("aligned_bars"), 24);

  auto requests = binance.klines_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& m1 = requests[0];
  // The range runs from the open of the first bar to one interval past the open of the last, in
  // milliseconds. The limit is five more than the 60 bars. Comparing a vector of pairs also fixes
  // the order of the parameters.
  std::vector<std::pair<std::string, std::string>> expected_query = {
      {"symbol", "XAUUSDT"},
      {"interval", "1m"},
      {"startTime", std::to_string((kLastM1 - 59 * 60) * 1000)},
      {"endTime", std::to_string((kLastM1 + 60) * 1000)},
      {"limit", "65"}};
  EXPECT_EQ(m1.query, expected_query);
  EXPECT_EQ(m1.header("Accept"), "application/json");
  EXPECT_EQ(m1.header("Connection"), "close");
  EXPECT_EQ(m1.header("User-Agent"), user_agent());
  EXPECT_EQ(requests[1].param("interval"), "5m");
  EXPECT_EQ(requests[1].param("limit"), "1000") << "1200 bars ask for at most 1000 klines";
}

// ---- Broker time offset --------------------------------------------------------------------

TEST(BrokerTimeOffsetTest, WholeHoursFromTheNewestBarWithinFourteen) {
  // The offset is the newest bar time minus now, rounded to whole hours with ties going to the
  // even hour. An age of 5400 s is -1.5 hours and becomes -2, or -7200 s, whereas 1800 s is -0.5
  // and becomes 0. A result beyond 14 hours either way is discarded as 0.
  struct Case {
    const char* name;
    std::int64_t newest_age;  // seconds before now of the newest last bar
    std::int64_t expected;
  };
  const Case cases[] = {
      {"fresh", 50, 0},
      {"29 minutes old", 29 * 60, 0},
      {"exactly half an hour rounds to the even hour", 1800, 0},
      {"an hour and a half rounds to two", 5400, -7200},
      {"three hours old", 3 * 3600 + 50, -10800},
      {"two hours ahead", -7200, 7200},
      {"fourteen hours old", 14 * 3600, -14 * 3600},
      {"fifteen hours old", 15 * 3600, 0},
  };
  for (const Case& c : cases) {
    // The H4 bar below is a day later than newest and must be ignored. If it counted, the
    // three-hour case would come out 21 hours ahead, exceed the limit and give 0 instead of
    // -10800.
    const std::int64_t newest = kNow - c.newest_age;
    // The newest of the four last bars counts; older frames do not pull it back.
    BrokerMarketSnapshot market = market_of({{Timeframe::kM1, {bar_at(newest - 600)}},
                                             {Timeframe::kM5, {bar_at(newest)}},
                                             {Timeframe::kH4, {bar_at(newest + 86400)}}});
    // The extra 0.9 s checks that the fraction of the current time is dropped first. Were it kept,
    // the 1800 s case would be 1800.9 s, just over half an hour, and would round to -3600.
    EXPECT_EQ(broker_time_offset_seconds(market, static_cast<double>(kNow) + 0.9), c.expected) << c.name;
  }

  // A bar whose kTime bit is clear cannot supply an offset, and neither can a snapshot without
  // bars. Both give 0 and not an error.
  Bar untimed;
  untimed.present = 0;
  EXPECT_EQ(broker_time_offset_seconds(market_of({{Timeframe::kM1, {untimed}}}), kNow), 0);
  EXPECT_EQ(broker_time_offset_seconds(BrokerMarketSnapshot(), kNow), 0);
}

TEST(KeepRecentBarsTest, CutsEachListedFrameToItsNewestBars) {
  const BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 10)},
                                                 {Timeframe::kM5, series(kLastM5, 300, 3)},
                                                 {Timeframe::kH1, series(kLastH1, 3600, 5)}});
  // The output starts with one H1 bar and an empty D1 series so that untouched frames can be
  // recognised: the market has five H1 bars, and copying or clearing them would change the size of
  // 1.
  BrokerMarketSnapshot out = market_of({{Timeframe::kH1, series(kLastH1, 3600, 1)}, {Timeframe::kD1, {}}});
  const FrameBars frames[] = {{Timeframe::kM1, 4}, {Timeframe::kM5, 4}, {Timeframe::kM15, 4}, {Timeframe::kH1, 0}};
  keep_recent_bars(market, frames, out);

  ASSERT_EQ(out.m1().size(), 4u);
  // Four bars at 60 s steps ending on the last one start three steps earlier, so the cut removes
  // bars from the old end.
  EXPECT_EQ(out.m1().front().time, kLastM1 - 3 * 60);
  EXPECT_EQ(out.m1().back().time, kLastM1);
  // A series already short enough is shared, not copied.
  EXPECT_EQ(out.shared_bars(Timeframe::kM5), market.shared_bars(Timeframe::kM5));
  EXPECT_FALSE(out.has_bars(Timeframe::kM15));  // the market has no list
  EXPECT_EQ(out.h1().size(), 1u);               // listed with 0: left as it was
  EXPECT_TRUE(out.has_bars(Timeframe::kD1));    // not listed
}

TEST_F(BinanceDeltaTest, OldBrokerBarsAreShiftedByTheOffsetBeforeMatching) {
  // The newest bar is 10850 s behind the clock, which rounds to -3 hours. Subtracting -10800 from
  // a broker time gives the time used for matching, so this bar lands exactly on the kline at
  // kLastM1.
  const std::int64_t broker_last = kLastM1 - 3 * 3600;  // a snapshot three hours behind the clock
  binance.set_klines("1m", binance_klines(60, kLastM1, 5));
  Json flow = feed()->enrich(market_of({{Timeframe::kM1, series(broker_last, 60, 5)}}));

  EXPECT_EQ(flow.at("broker_time_offset_seconds"), -10800);
  const Json& rows = frame_rows(flow, "m1");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].at("mt5_bar_time"), broker_last) << "rows keep the broker's own bar time";
  // The request uses shifted times as well: the first of five bars is four minutes before kLastM1,
  // not four minutes before broker_last.
  EXPECT_EQ(binance.klines_requests().at(0).param("startTime"), std::to_string((kLastM1 - 240) * 1000));
}

// ---- Cache and degraded fallback -----------------------------------------------------------

TEST_F(BinanceDeltaTest, AnswersFromTheCacheForFortyFiveSeconds) {
  binance.set_klines("1m", binance_klines(60, kLastM1, 10));
  auto delta = feed();
  Json first = delta->enrich(market_of({{Timeframe::kM1, series(kLastM1, 60, 10)}}));

  // Just under the 45 s lifetime, and chosen so that the reported age shows its rounding to one
  // decimal: 44.94 becomes 44.9.
  clock.advance(44.94s);
  Json second = delta->enrich(market_of({{Timeframe::kM1, series(kLastM1, 60, 2)}}));
  EXPECT_EQ(second.at("cache_age_seconds"), 44.9);
  second.erase("cache_age_seconds");
  EXPECT_EQ(second, first) << "the bars given do not matter while the cache is fresh";
  EXPECT_EQ(binance.klines_requests().size(), 1u);

  // The age is now exactly 45 s, which already counts as expired. The new request uses the two
  // bars passed in, so the requested count drops from 10 to 2.
  clock.advance(0.06s);
  Json third = delta->enrich(market_of({{Timeframe::kM1, series(kLastM1, 60, 2)}}));
  EXPECT_EQ(binance.klines_requests().size(), 2u);
  EXPECT_FALSE(third.contains("cache_age_seconds"));
  EXPECT_EQ(third.at("timeframes").at("m1").at("requested_mt5_bars"), 2);
}

TEST_F(BinanceDeltaTest, NetworkFailureFallsBackToACacheUpToFiveMinutesOld) {
  binance.set_klines("1m", binance_klines(60, kLastM1, 10));
  auto delta = feed();
  BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 10)}});
  Json good = delta->enrich(market);

  FakeResponse broken = FakeResponse::json("[]");
  broken.break_connection = true;
  binance.override_klines(broken);
  // At 200 s the cache is too old for a normal answer but still within the five minutes allowed
  // during an outage.
  clock.advance(200s);
  Json degraded = delta->enrich(market);
  EXPECT_EQ(degraded.at("degraded"), true);
  EXPECT_EQ(degraded.at("degraded_reason"), "Binance temporary network failure; using recent time-aligned Delta cache");
  EXPECT_EQ(degraded.at("cache_age_seconds"), 200.0);
  EXPECT_EQ(degraded.at("timeframes"), good.at("timeframes"));

  binance.override_klines(FakeResponse::text("", 503));
  clock.advance(100s);
  // The age is counted from the last successful fetch, so the degraded answer at 200 s did not
  // renew the cache. Exactly 300 s is still accepted.
  EXPECT_EQ(delta->enrich(market).at("cache_age_seconds"), 300.0) << "an error status counts as an outage";

  binance.override_klines(broken);
  clock.advance(100s);
  // At 400 s the cache is past the fallback limit, and the caller receives the original connection
  // error.
  EXPECT_THROW(delta->enrich(market), HttpConnectionError);
}

TEST_F(BinanceDeltaTest, ContentFailuresAreRaisedEvenWithARecentCache) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string message;
  };
  const Case cases[] = {
      {"not a list", FakeResponse::json(R"({"code":-1121,"msg":"Invalid symbol."})"),
       "Binance returned a non-list kline response"},
      {"empty body", FakeResponse::json(""), "Binance returned an empty response"},
      {"malformed kline", FakeResponse::json(R"([[1699999980000,"1","2"]])"), "malformed Binance kline"},
  };
  for (const Case& c : cases) {
    // The override from the previous case is still active and has to go first, or the priming call
    // below would fail.
    binance.clear_override();
    binance.set_klines("1m", binance_klines(60, kLastM1, 3));
    auto delta = feed();
    BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 3)}});
    delta->enrich(market);
    binance.override_klines(c.answer);
    // Sixty seconds is past the 45 s lifetime, so a request is made, yet well inside the 300 s
    // outage window. A usable cache exists, which shows that the error is raised because of the
    // kind of failure and not for lack of a fallback.
    clock.advance(60s);
    try {
      delta->enrich(market);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

TEST_F(BinanceDeltaTest, ConcurrentCallersShareOneSetOfRequests) {
  binance.set_klines("1m", binance_klines(60, kLastM1, 10));
  auto delta = feed();
  BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 10)}});
  // Sized before the threads start, so each thread writes its own element and no reallocation can
  // invalidate the references they hold.
  std::vector<Json> results(4);
  std::vector<std::thread> threads;
  for (Json& result : results) threads.emplace_back([&] { result = delta->enrich(market); });
  for (std::thread& thread : threads) thread.join();

  // One caller fetches and the other three are answered from what it stored. Those answers may
  // carry a cache age, so it is erased before comparing; erasing an absent key does nothing.
  EXPECT_EQ(binance.klines_requests().size(), 1u);
  for (Json& result : results) result.erase("cache_age_seconds");
  for (const Json& result : results) EXPECT_EQ(result, results.front());
  EXPECT_EQ(results.front().at("timeframes").at("m1").at("aligned_bars"), 10);
}

// ---- Host fail-over ------------------------------------------------------------------------

TEST(BinanceDeltaHostsTest, TheDefaultHostBringsItsAlternates) {
  EXPECT_EQ(BinanceDelta().base_urls(), BinanceDelta::default_base_urls());
  EXPECT_EQ(BinanceDelta::default_base_urls().size(), 4u);
  EXPECT_EQ(BinanceDelta::default_base_urls().front(), BINANCE_FUTURES_BASE_URL);
  // Naming just the default host gives the same four entries as naming none.
  EXPECT_EQ(BinanceDelta("XAUUSDT", system_clock(), {std::string(BINANCE_FUTURES_BASE_URL)}).base_urls().size(), 4u);
  // Any other list is used as given, without alternates, after trailing slashes are cut and empty
  // entries dropped.
  EXPECT_EQ(BinanceDelta("XAUUSDT", system_clock(), {"http://127.0.0.1:9/", ""}).base_urls(),
            std::vector<std::string>{"http://127.0.0.1:9"});
}

TEST_F(BinanceDeltaTest, FailsOverInOrderAndStaysOnTheHostThatWorked) {
  FakeBinancePublic refusing;  // answers 502 while scripted so
  FakeBinancePublic second;
  FakeBinancePublic third;
  refusing.override_klines(FakeResponse::text("", 502));
  // Both hosts hold valid klines, but the override set on the second takes precedence over them,
  // so only the third can give a usable answer.
  for (FakeBinancePublic* host : {&second, &third}) host->set_klines("1m", binance_klines(60, kLastM1, 3));
  second.override_klines(FakeResponse::json(R"({"msg":"busy"})"));  // not a list: also moves on

  auto delta = feed({refusing.base_url(), FakeBinancePublic::unreachable_base_url(), second.base_url(),
                     third.base_url()});
  BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 3)}});
  EXPECT_EQ(delta->enrich(market).at("timeframes").at("m1").at("aligned_bars"), 3);
  EXPECT_EQ(delta->active_base_url(), third.base_url());
  EXPECT_EQ(refusing.klines_requests().size(), 1u);
  EXPECT_EQ(second.klines_requests().size(), 1u);
  EXPECT_EQ(third.klines_requests().size(), 1u);

  // One second past the cache lifetime, so the next call has to reach a server.
  clock.advance(46s);
  delta->enrich(market);
  EXPECT_EQ(third.klines_requests().size(), 2u) << "later requests start on the host that worked";
  EXPECT_EQ(refusing.klines_requests().size(), 1u);
  EXPECT_EQ(second.klines_requests().size(), 1u);

  // When the active host fails, the list wraps around to the first host again.
  third.override_klines(FakeResponse::text("", 500));
  refusing.clear_override();
  refusing.set_klines("1m", binance_klines(60, kLastM1, 3));
  clock.advance(46s);
  // The cache is 46 s old here and could have served as a fallback. An answer without the degraded
  // mark shows that the remaining hosts are tried before the cache is considered.
  EXPECT_FALSE(delta->enrich(market).contains("degraded"));
  EXPECT_EQ(delta->active_base_url(), refusing.base_url());
}

TEST_F(BinanceDeltaTest, EveryHostFailingRaisesTheLastFailure) {
  FakeBinancePublic other;
  binance.override_klines(FakeResponse::text("", 503));
  other.override_klines(FakeResponse::json("{}"));
  auto delta = feed({binance.base_url(), other.base_url()});
  // The first host fails with a status error and the second with a content error. No earlier
  // success has filled the cache, so the error of the host tried last reaches the caller, and it
  // must be the ValueError.
  try {
    delta->enrich(market_of({{Timeframe::kM1, series(kLastM1, 60, 3)}}));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Binance returned a non-list kline response");
  }
  EXPECT_EQ(binance.klines_requests().size(), 1u);
  EXPECT_EQ(other.klines_requests().size(), 1u) << "each host is tried once per request";
  // Each failure advances the active index by one, from 0 to 1 and then around to 0, so the next
  // request would begin with the first host again.
  EXPECT_EQ(delta->active_base_url(), binance.base_url()) << "the index moved past the last host";
}

// ---- Choosing a feed -----------------------------------------------------------------------

TEST(DeltaFeedForTest, PicksTheFeedOfTheSymbol) {
  // Broker spellings with a suffix, such as XAUUSDc or US100.cash, resolve to the same feed symbol
  // as the plain name. An unknown symbol still gets a feed object, of the Binance kind with a
  // placeholder symbol, so callers need not handle null here.
  struct Case {
    const char* symbol;
    std::string_view source;
    std::string_view feed_symbol;
  };
  const Case cases[] = {
      {"XAUUSDc", BinanceDelta::kSource, "XAUUSDT"},
      {"BTCUSD", BinanceDelta::kSource, "BTCUSDT"},
      {"US100.cash", HyperliquidDelta::kSource, "xyz:XYZ100"},
      {"NAS100", HyperliquidDelta::kSource, "xyz:XYZ100"},
      {"US500", HyperliquidDelta::kSource, "xyz:SP500"},
      {"EURUSD", BinanceDelta::kSource, UNAVAILABLE_DELTA_SYMBOL},
  };
  for (const Case& c : cases) {
    std::shared_ptr<DeltaFeed> feed = delta_feed_for(c.symbol);
    EXPECT_EQ(feed->source(), c.source) << c.symbol;
    EXPECT_EQ(feed->symbol(), c.feed_symbol) << c.symbol;
  }

  // The first member holds the Binance hosts and the second the Hyperliquid address; each feed
  // takes only its own. Nothing is fetched, so the addresses need not answer.
  DeltaFeedHosts hosts{{"http://127.0.0.1:1"}, "http://127.0.0.1:2"};
  auto binance = std::dynamic_pointer_cast<BinanceDelta>(delta_feed_for("XAUUSDc", system_clock(), hosts));
  // The cast yields null when the feed is of another type, and the assertion stops the test before
  // the pointer is used.
  ASSERT_TRUE(binance);
  EXPECT_EQ(binance->base_urls(), std::vector<std::string>{"http://127.0.0.1:1"});
  auto hyperliquid = std::dynamic_pointer_cast<HyperliquidDelta>(delta_feed_for("US100", system_clock(), hosts));
  ASSERT_TRUE(hyperliquid);
  EXPECT_EQ(hyperliquid->base_url(), "http://127.0.0.1:2");
}

// ---- HyperliquidDelta ----------------------------------------------------------------------

class HyperliquidDeltaTest : public ::testing::Test {
 protected:
  std::unique_ptr<HyperliquidDelta> feed() {
    return std::make_unique<HyperliquidDelta>("xyz:XYZ100", clock, hyperliquid.base_url());
  }
  // Trades are stamped in milliseconds while bars use seconds, so test times are converted here.
  static std::int64_t ms(std::int64_t seconds) { return seconds * 1000; }

  testing::ScopedNoProxy no_proxy;
  FakeClock clock{static_cast<double>(kNow)};
  FakeHyperliquid hyperliquid;
};

TEST_F(HyperliquidDeltaTest, SumsObservedTakerTradesPerBrokerBar) {
  Json no_tid = hyperliquid_trade(6, ms(kLastM1), "B", 9.0);
  no_tid.erase("tid");
  // A bar covers its opening instant up to, but not including, the next open. Trade 2, one
  // millisecond before the end, belongs to the forming bar, and trade 3, exactly on an open,
  // belongs to the bar that starts there.
  hyperliquid.serve_trades(Json::array({
      hyperliquid_trade(1, ms(kLastM1) + 500, "B", 2.0),  // the forming bar
      hyperliquid_trade(2, ms(kLastM1 + 59) + 999, "A", 0.5),
      hyperliquid_trade(3, ms(kLastM1 - 60), "A", 1.0),  // the bar before, its first second
      hyperliquid_trade(4, ms(kLastM1 - 30), "X", 1.0),  // unknown side: volume without Delta
      hyperliquid_trade(5, 0, "B", 9.0),                 // no time: ignored
      no_tid,                                            // no tid: ignored
      "not a trade",
  }));

  Json flow = feed()->enrich(market_of({{Timeframe::kM1, series(kLastM1, 60, 3)},
                                        {Timeframe::kH1, {bar_at(kLastH1)}}}));

  EXPECT_EQ(flow.at("source"), "Hyperliquid");
  EXPECT_EQ(flow.at("symbol"), "xyz:XYZ100");
  EXPECT_EQ(flow.at("usage"), "time_aligned_recent_taker_delta_only_no_hyperliquid_prices");
  EXPECT_EQ(flow.at("limitations"),
            "Delta uses observed recentTrades only; candle volume is not converted into synthetic Delta.");
  // Trades 1 to 4 count. The entries without a time or a tid and the plain string are skipped
  // without failing the whole answer.
  EXPECT_EQ(flow.at("observed_unique_trades"), 4);
  EXPECT_EQ(flow.at("generated_at"), kNow);

  std::vector<std::string> frames;
  for (const auto& [key, entry] : flow.at("timeframes").items()) frames.push_back(key);
  // Unlike the Binance feed, this one lists every frame, even those the snapshot lacks, with zero
  // counts and an empty row list. The order of the keys is checked too.
  EXPECT_EQ(frames, (std::vector<std::string>{"m1", "m5", "m15", "h1", "h4", "d1"}));
  EXPECT_EQ(flow.at("timeframes").at("m5"), (Json{{"requested_mt5_bars", 0}, {"aligned_bars", 0}, {"bars", Json::array()}}));

  const Json& m1 = frame_rows(flow, "m1");
  ASSERT_EQ(m1.size(), 2u) << "the oldest bar saw no trade";
  // Trades 3 and 4 both add to the volume, 1.0 + 1.0 = 2.0, but only the sell moves Delta, to
  // -1.0. The ratio is -1.0 / 2.0 = -0.5.
  EXPECT_EQ(m1[0], (Json{{"mt5_bar_time", kLastM1 - 60},
                         {"external_volume", 2.0},
                         {"external_delta", -1.0},
                         {"delta_ratio", -0.5},
                         {"trade_count", 2}}));
  // Buys minus sells is 2.0 - 0.5 = 1.5 over a volume of 2.5, which gives 0.6.
  EXPECT_EQ(m1[1], (Json{{"mt5_bar_time", kLastM1},
                         {"external_volume", 2.5},
                         {"external_delta", 1.5},
                         {"delta_ratio", 0.6},
                         {"trade_count", 2}}));
  EXPECT_EQ(frame_rows(flow, "h1").at(0).at("trade_count"), 4);

  auto requests = hyperliquid.requests();
  // A single request serves all frames, since the same trades are summed again for each of them.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"type", "recentTrades"}, {"coin", "xyz:XYZ100"}}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), user_agent());
}

TEST_F(HyperliquidDeltaTest, RemembersTradesByTidForFourHours) {
  auto delta = feed();
  // The H4 bar spans 8 to 4 hours before now, so the 5 h old trade would fall in it if it were
  // kept. The D1 bar ends 400 s after now and thus also covers the trade that arrives later.
  BrokerMarketSnapshot market = market_of({{Timeframe::kH4, {bar_at(kNow - 8 * 3600)}},
                                           {Timeframe::kD1, {bar_at(kNow - 86000)}}});
  hyperliquid.serve_trades(Json::array({
      hyperliquid_trade(10, ms(kNow - 60), "B", 1.0),
      hyperliquid_trade(11, ms(kNow - 3 * 3600), "B", 1.0),
      hyperliquid_trade(12, ms(kNow - 5 * 3600), "B", 7.0),  // older than 4 h: dropped at once
  }));
  Json first = delta->enrich(market);
  EXPECT_EQ(first.at("observed_unique_trades"), 2);
  EXPECT_EQ(frame_rows(first, "d1").at(0).at("external_volume"), 2.0);
  EXPECT_EQ(frame_rows(first, "h4").size(), 0u) << "the 5 h old trade is gone";

  // The same trade id again, and a new one: the repeated trade replaces itself.
  clock.advance(20s);
  hyperliquid.serve_trades(Json::array({hyperliquid_trade(10, ms(kNow - 60), "B", 1.0),
                                        hyperliquid_trade(13, ms(kNow + 10), "A", 0.25)}));
  Json second = delta->enrich(market);
  // Trade 11 is missing from the second answer but still remembered, so 10, 11 and 13 remain. The
  // D1 Delta is 1.0 + 1.0 - 0.25 = 1.75; counting trade 10 twice would give 2.75.
  EXPECT_EQ(second.at("observed_unique_trades"), 3);
  EXPECT_EQ(frame_rows(second, "d1").at(0).at("trade_count"), 3);
  EXPECT_EQ(frame_rows(second, "d1").at(0).at("external_delta"), 1.75);

  // An hour later the 3 h old trade has passed the horizon, though no answer repeats it.
  clock.advance(3600s);
  hyperliquid.serve_trades(Json::array());
  Json third = delta->enrich(market);
  EXPECT_EQ(third.at("observed_unique_trades"), 2);
  EXPECT_EQ(delta->remembered_trades(), 2u);
}

TEST_F(HyperliquidDeltaTest, CachesTwentySecondsAndRaisesEveryFailure) {
  auto delta = feed();
  BrokerMarketSnapshot market = market_of({{Timeframe::kM1, series(kLastM1, 60, 2)}});
  hyperliquid.serve_trades(Json::array({hyperliquid_trade(1, ms(kLastM1), "B", 1.0)}));
  delta->enrich(market);
  clock.advance(19.96s);
  EXPECT_EQ(delta->enrich(market).at("cache_age_seconds"), 20.0) << "19.96 s shows rounded but is still cached";
  EXPECT_EQ(hyperliquid.requests().size(), 1u);

  // The total reaches exactly 20 s, where the cache no longer applies, so the scripted error is
  // actually fetched.
  clock.advance(0.04s);
  hyperliquid.serve(FakeResponse::json(R"({"error":"unknown coin"})"));
  try {
    delta->enrich(market);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "invalid Hyperliquid recentTrades response");
  }
  hyperliquid.serve(FakeResponse::text("", 502));
  // The clock has not moved since the previous failure, so this also shows that a failure is not
  // cached: the call goes back to the server and meets the new status.
  EXPECT_THROW(delta->enrich(market), HttpStatusError) << "no degraded cache for Hyperliquid";
  // Failed answers leave the trade memory untouched, so the trade from the first call is still
  // there for the next success.
  EXPECT_EQ(delta->remembered_trades(), 1u);
}

}  // namespace
}  // namespace brightloom::pure_ai
