/*
 * Feeds hand-built or recipe-built markets to the helpers that prepare an exchange decision, and
 * checks the JSON they return. A recipe becomes a snapshot, `_compact_market` cuts it to the
 * windows of a profile, and `_flow_issue` reads the result; the zone and sizing tests skip that
 * path and craft the few keys they need. Sizing runs through a real executor on a fake venue, so
 * the lot rules set there shape the quantity. The last group drives the knowledge distiller's
 * worker thread, with a gate that holds it still and a fake clock that moves its interval.
 */
#include "brightloom/exchange/exchange_engine_market_context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_market_fixture.h"
#include "support/fake_binance_futures.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"

namespace brightloom {
namespace {

using detail::_compact_market;
using detail::_flow_issue;
using detail::_observation_memory;
using detail::_position_sizing_context;
using detail::_profile;
using detail::_significant_order_flow_zones;
using testing::ExchangeMarketRecipe;
using testing::ExchangeVenue;
using testing::FakeClock;

// The symbol counts as well as the key: "short" gives 100 M1 bars for the default SOLUSDT but 12
// for BTCUSDT, so tests on another market must pass its symbol here too.
ExchangeTimeframeProfile profile_of(const std::string& key, const std::string& symbol = "SOLUSDT") {
  Config config;
  config.set(keys::pure_ai_timeframe_profile, key);
  return _profile(config, symbol);
}

// The sizes follow the iteration order of the object and carry no frame names, so an expected
// vector pins the order of the frames along with their limits.
std::vector<std::size_t> frame_sizes(const Json& compact) {
  std::vector<std::size_t> sizes;
  for (const auto& [frame, bars] : compact["timeframes"].items()) sizes.push_back(bars.size());
  return sizes;
}

// A missing, added or moved key all change the string. Each key is followed by a comma, the last
// one included, which is why the expected texts end in one.
std::string keys_of(const Json& object) {
  std::string out;
  for (const auto& [key, value] : object.items()) out += key + ",";
  return out;
}

struct CompactMarket : ::testing::Test {
  // 1700000040 is a whole minute, so the clock stands at 1700014445: 240 minutes later and five
  // seconds into a new one.
  FakeClock clock{1700000040.0 + 240 * 60 + 5};
};

TEST_F(CompactMarket, ShortProfileKeepsItsBarLimitsAndEveryFramesFeatures) {
  const ExchangeMarketSnapshot market = testing::exchange_market(ExchangeMarketRecipe{});
  const Json compact = _compact_market(market, profile_of("short"), clock);

  EXPECT_EQ(keys_of(compact),
            "source,symbol,bid,ask,timeframe_weights,minimum_decision_timeframe,risk_distance_timeframe,"
            "focus_instruction,market_evolution,consolidated_key_zones,timeframe_features,timeframes,");
  EXPECT_EQ(compact["source"], "Binance Futures");
  EXPECT_EQ(compact["bid"], market.bid);
  // Null means that no frame is set as the minimum for this symbol; BTCUSDT under the same profile
  // gets "M5" in the next test.
  EXPECT_TRUE(compact["minimum_decision_timeframe"].is_null());
  // `rfind` with position 0 can match at the very start alone, so this is a prefix test; the same
  // words further on would give npos.
  EXPECT_EQ(loose::text(compact["focus_instruction"]).rfind("This is explicitly the medium-short profile", 0), 0u);
  EXPECT_EQ(keys_of(compact["timeframes"]), "m1,m5,m15,h1,h4,");
  EXPECT_EQ(frame_sizes(compact), (std::vector<std::size_t>{100, 90, 60, 30, 12}));
  // The newest bars are the ones kept, as the venue gave them.
  const ExchangeBar& last = market.frame("m1").back();
  EXPECT_EQ(compact["timeframes"]["m1"].back()["time"], last.time);
  // A bar's Delta is optional. The dereference relies on the recipe giving one to the newest M1
  // bar.
  EXPECT_EQ(compact["timeframes"]["m1"].back()["delta"], *last.delta);
  // d1 has features although the short profile sends no d1 bars, so the features are not limited
  // to the frames listed in `timeframes`.
  EXPECT_EQ(keys_of(compact["timeframe_features"]), "m1,m5,m15,h1,h4,d1,");
  for (const auto& [frame, features] : compact["timeframe_features"].items()) {
    SCOPED_TRACE(frame);
    EXPECT_TRUE(features.contains("atr14"));
    // The fallback of 0.0 fails the strict comparison, so a value that has to be replaced by it is
    // caught as well.
    EXPECT_GT(loose::finite_or(features["atr14"], 0.0), 0.0);
    EXPECT_FALSE(features.contains("recent_bars"));
  }
  EXPECT_TRUE(compact["market_evolution"].is_object());
}

TEST_F(CompactMarket, ProfilesChooseTheirWindows) {
  ExchangeMarketRecipe recipe;
  recipe.symbol = "BTCUSDT";
  const ExchangeMarketSnapshot market = testing::exchange_market(recipe);

  // BTC and ETH under the short profile: M1 only times the entry.
  const Json major = _compact_market(market, profile_of("short", "BTCUSDT"), clock);
  // Compared with SOLUSDT only the first window changes, from 100 to 12; the other four stay as
  // they were.
  EXPECT_EQ(frame_sizes(major), (std::vector<std::size_t>{12, 90, 60, 30, 12}));
  // The two fields spell the frame differently: "M5" here, and "m5" below as in the keys of
  // `timeframes`.
  EXPECT_EQ(major["minimum_decision_timeframe"], "M5");
  EXPECT_EQ(major["risk_distance_timeframe"], "m5");

  EXPECT_EQ(frame_sizes(_compact_market(market, profile_of("scalp", "BTCUSDT"), clock)),
            (std::vector<std::size_t>{100, 60, 32, 12}));
  // These sizes equal the profile's limits only because the market holds at least that many bars
  // in each frame; a recipe with fewer would test its own counts instead.
  EXPECT_EQ(frame_sizes(_compact_market(market, profile_of("swing", "BTCUSDT"), clock)),
            (std::vector<std::size_t>{40, 75, 120, 90, 45, 18}));
  EXPECT_EQ(frame_sizes(_compact_market(market, profile_of("position", "BTCUSDT"), clock)),
            (std::vector<std::size_t>{20, 30, 90, 120, 90, 36}));

  // A frame the venue did not give stays an empty list and has no features.
  recipe.counts = {240, 180, 0, 120, 90, 45};
  // The zero is the third count, which belongs to m15. The market has to be built again, since the
  // earlier snapshot was made before the counts changed.
  const Json gap = _compact_market(testing::exchange_market(recipe), profile_of("short", "BTCUSDT"), clock);
  EXPECT_TRUE(gap["timeframes"]["m15"].empty());
  EXPECT_FALSE(gap["timeframe_features"].contains("m15"));
}

// A crafted frame: `deltas[i]` on bar i (null: no Delta), bars at 100 with the given closes.
Json frame_rows(const std::vector<Json>& deltas, const std::vector<double>& closes) {
  Json rows = Json::array();
  // Both vectors are read by the same index, so `closes` needs at least as many entries as
  // `deltas`.
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const double close = closes[i];
    // Bars are 300 seconds apart whatever frame name the rows are later filed under; bar 3 is at
    // 1700000900. High and low give every bar a range of 2.
    Json row = {{"time", 1700000000 + static_cast<std::int64_t>(i) * 300},
                {"open", close},
                {"high", close + 1.0},
                {"low", close - 1.0},
                {"close", close}};
    // The key is left out altogether, so the code under test meets a bar without the field and not
    // one holding null.
    if (!deltas[i].is_null()) row["delta"] = deltas[i];
    rows.push_back(row);
  }
  return rows;
}

// The rows and their ATR go under the same frame name and no other frame exists, so every zone
// found comes from these rows. With the default ATR of 1.0, a move must reach 0.2 to count as
// follow-through.
Json compact_with(const std::string& frame, Json rows, double atr = 1.0) {
  return Json{{"source", "Binance Futures"},
              {"timeframe_features", {{frame, {{"atr14", atr}}}}},
              {"timeframes", {{frame, std::move(rows)}}}};
}

TEST(SignificantOrderFlowZones, MarksFollowThroughAndAbsorption) {
  // Fourteen bars: the newest two never become zones but still show what followed bar 11.
  std::vector<Json> deltas(14, Json(10.0));
  // The expected results match the close three bars after the event minus the event's own close.
  // Bar 3 gives 101 - 100 = 1.0 and bar 7 gives 101.5 - 101 = 0.5.
  std::vector<double> closes(14, 100.0);
  deltas[3] = 100.0;  // buying, then price rises 1.0 by bar 6
  closes[6] = 101.0;
  deltas[7] = -100.0;  // selling at 101, then price rises: absorbed
  closes[7] = 101.0;
  closes[8] = 101.0;
  closes[9] = 101.0;
  closes[10] = 101.5;
  deltas[11] = 150.0;  // followed only by the two newest bars
  closes[11] = 100.0;
  closes[13] = 100.1;  // less than 0.2 x ATR: no follow-through
  deltas[12] = 900.0;  // the newest bars neither set the threshold nor become zones
  deltas[13] = -900.0;
  // The twelve settled magnitudes are nine of 10, two of 100 and one of 150. Three times the
  // median is 30 and the 85th percentile falls on 100, so bars 3 and 7 qualify only if a value
  // equal to the threshold is accepted.
  const Json zones = _significant_order_flow_zones(compact_with("m5", frame_rows(deltas, closes)));

  // An assertion that ends the test, because the lines below index three zones.
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(keys_of(zones[0]),
            "zone_low,zone_high,event_time,timeframe,aggressive_side,delta_magnitude,subsequent_price_result,"
            "event_interpretation,source,");
  // Largest |Delta| first.
  EXPECT_EQ(zones[0]["delta_magnitude"], 150.0);
  EXPECT_EQ(zones[0]["event_interpretation"], "possible_absorption_or_trapped_aggression");
  // Bar 11 would be measured at bar 14, which does not exist, so the last bar stands in: 100.1 -
  // 100 = 0.1.
  EXPECT_DOUBLE_EQ(zones[0]["subsequent_price_result"].get<double>(), 0.1);

  // The buy of bar 3 and the sell of bar 7 both have magnitude 100, so these indexes also pin how
  // a tie is ordered: the earlier event comes first.
  const Json& buy = zones[1];
  EXPECT_EQ(buy["event_time"], 1700000000 + 3 * 300);
  EXPECT_EQ(buy["timeframe"], "m5");
  EXPECT_EQ(buy["aggressive_side"], "buy");
  EXPECT_EQ(buy["event_interpretation"], "initiative_follow_through");
  EXPECT_DOUBLE_EQ(buy["subsequent_price_result"].get<double>(), 1.0);
  // Half width: the larger of 0.15 x ATR and 0.35 x the bar's range of 2.
  EXPECT_DOUBLE_EQ(buy["zone_low"].get<double>(), 99.3);
  EXPECT_DOUBLE_EQ(buy["zone_high"].get<double>(), 100.7);
  EXPECT_EQ(buy["source"], "Binance Futures");

  const Json& sell = zones[2];
  EXPECT_EQ(sell["aggressive_side"], "sell");
  EXPECT_EQ(sell["event_interpretation"], "possible_absorption_or_trapped_aggression");
  // The result is the plain price change and is not turned round for a sell: +0.5 after selling
  // means that price moved against the aggressor.
  EXPECT_DOUBLE_EQ(sell["subsequent_price_result"].get<double>(), 0.5);

  // The second argument caps the number of zones; three qualify and two are returned.
  EXPECT_EQ(_significant_order_flow_zones(compact_with("m5", frame_rows(deltas, closes)), 2).size(), 2u);
}

TEST(SignificantOrderFlowZones, WidthsAndThresholdFollowVolatilityAndTheMedian) {
  std::vector<Json> deltas(14, Json(10.0));
  std::vector<double> closes(14, 50000.0);
  deltas[4] = 35.0;  // above 3 x the median of 10 and above the 85th percentile
  // The settled values are ten of 10, then 29 and 35. The 85th percentile stays below 30 here, so
  // the median rule decides and shuts this bar out.
  deltas[5] = 29.0;  // below 3 x the median
  closes[7] = 49990.0;
  const Json zones = _significant_order_flow_zones(compact_with("m1", frame_rows(deltas, closes), 20.0));
  ASSERT_EQ(zones.size(), 1u);
  // 0.15 x ATR 20 = 3 beats 0.35 x range 2 and the price term 1.0.
  EXPECT_DOUBLE_EQ(zones[0]["zone_low"].get<double>(), 49997.0);
  EXPECT_DOUBLE_EQ(zones[0]["zone_high"].get<double>(), 50003.0);
  // A fall of 10 against buying, below 0.2 x ATR anyway.
  EXPECT_EQ(zones[0]["event_interpretation"], "possible_absorption_or_trapped_aggression");

  // Without ATR the price term sets the width of a narrow bar.
  Json narrow = frame_rows(deltas, closes);
  // Bar 4 is the one that forms the zone. Its range shrinks to 0.2, so the range term is 0.07 and
  // the ATR term is 0, which leaves the price term of 1.0.
  narrow[4]["high"] = 50000.1;
  narrow[4]["low"] = 49999.9;
  const Json by_price = _significant_order_flow_zones(compact_with("m1", narrow, 0.0));
  ASSERT_EQ(by_price.size(), 1u);
  EXPECT_DOUBLE_EQ(by_price[0]["zone_high"].get<double>(), 50001.0);
}

TEST(SignificantOrderFlowZones, NeedsTenSettledDeltaValues) {
  std::vector<Json> deltas(11, Json(10.0));
  // 500 clears any threshold the tens can set, so an empty result must come from the number of
  // values.
  deltas[2] = 500.0;
  std::vector<double> closes(11, 100.0);
  // Eleven bars leave nine once the newest two are set aside.
  EXPECT_TRUE(_significant_order_flow_zones(compact_with("m5", frame_rows(deltas, closes))).empty());
  // A bar without Delta does not count.
  deltas.insert(deltas.begin(), Json());
  // The new bar goes in front, yet its close may be appended at the back because all closes are
  // equal. There are now ten settled bars, but nine with Delta.
  closes.push_back(100.0);
  EXPECT_TRUE(_significant_order_flow_zones(compact_with("m5", frame_rows(deltas, closes))).empty());
  deltas.insert(deltas.begin(), Json(10.0));
  closes.push_back(100.0);
  // Thirteen bars leave eleven settled, one of them without Delta: exactly ten values, which is
  // enough.
  EXPECT_EQ(_significant_order_flow_zones(compact_with("m5", frame_rows(deltas, closes))).size(), 1u);
  // Frames other than m1, m5 and m15 are never read.
  EXPECT_TRUE(_significant_order_flow_zones(compact_with("h1", frame_rows(deltas, closes))).empty());
}

TEST(FlowIssue, NamesTheProfileFramesWithoutDelta) {
  FakeClock clock{1700000040.0 + 240 * 60 + 5};
  ExchangeMarketRecipe okx;
  okx.venue = ExchangeVenue::kOkx;
  okx.symbol = "SOL-USDT-SWAP";
  const Json okx_market = _compact_market(testing::exchange_market(okx), profile_of("short"), clock);
  // The message says that the exchange's live order flow lacks the listed timeframes.
  EXPECT_EQ(_flow_issue(okx_market, profile_of("short")), "交易所实时订单流缺少时间框架：m5,m15");
  // The compact market was built for "short" but is questioned with "position": the frames checked
  // come from the profile argument, so the list changes to h1.
  EXPECT_EQ(_flow_issue(okx_market, profile_of("position")), "交易所实时订单流缺少时间框架：h1");

  const Json binance = _compact_market(testing::exchange_market(ExchangeMarketRecipe{}), profile_of("scalp"), clock);
  // An empty string means that no frame is missing.
  EXPECT_EQ(_flow_issue(binance, profile_of("scalp")), "");
  // Fewer than three bars count as missing.
  Json thin = binance;
  // Both bars are copied whole from a market that just passed, so their Delta is intact and their
  // number alone causes the issue.
  thin["timeframes"]["m1"] = Json::array({thin["timeframes"]["m1"][0], thin["timeframes"]["m1"][1]});
  EXPECT_EQ(_flow_issue(thin, profile_of("scalp")), "交易所实时订单流缺少时间框架：m1");
}

TEST(ObservationMemory, OnlyAWaitIsHandedOn) {
  EXPECT_TRUE(_observation_memory(Json{{"action", "PLAN_LONG"}, {"reason", "x"}}).is_null());
  EXPECT_TRUE(_observation_memory(Json()).is_null());
  // The action is accepted in lower case. It and the confidence serve as input here and are not
  // handed on.
  const Json wait = {{"action", "no_trade"},
                     {"confidence", 40},
                     {"reason", "等待M5收盘确认"},
                     {"wait_minutes", 10},
                     {"price_alert", {{"price", 101.5}, {"direction", "ABOVE"}}},
                     {"observation_plan", {{"hypothesis", "回踩支撑"}}},
                     {"_timeframe_profile", "short"},
                     {"_decision_time", "2026-12-26T08:00:00+08:00"}};
  const Json memory = _observation_memory(wait);
  // The keys come out in an order of their own and not in that of the answer above.
  EXPECT_EQ(keys_of(memory), "_decision_time,_timeframe_profile,observation_plan,price_alert,wait_minutes,reason,");
  EXPECT_EQ(memory["price_alert"], wait["price_alert"]);
  Json partial = wait;
  // A null value and an absent key have the same effect: neither leaves a key in the memory.
  partial["price_alert"] = nullptr;
  partial.erase("observation_plan");
  EXPECT_EQ(keys_of(_observation_memory(partial)), "_decision_time,_timeframe_profile,wait_minutes,reason,");
}

// bid/ask around 100 with a spread of 0.1 and an M5 ATR of 2, no M1 bars: the typical stop is
// twice the larger of the spread and 0.1 x ATR, 0.4; one unit then loses 0.4 + 0.1 % of 100.
const Json kSizingMarket = {{"bid", 99.95}, {"ask", 100.05}, {"timeframe_features", {{"m5", {{"atr14", 2.0}}}}}};

// The mode has to be set: a Config holding just a fixed volume is treated as fixed sizing, as a
// later case shows. The risk is in percent, so 5 means 5 %.
Config auto_sizing() {
  Config config;
  config.set(keys::pure_ai_sizing_mode, "auto");
  config.set(keys::pure_ai_max_risk_pct, 5);
  return config;
}

struct BinanceSizing : ::testing::Test {
  testing::ScopedNoProxy no_proxy;
  testing::FakeBinanceFutures venue{1};
  FakeClock clock{1700000000.0};
  // The order of the members matters. The options take the venue's addresses and pointers to the
  // clock and this table, and the executor is built on the API, so each must exist before its user
  // and be destroyed after it.
  RateLimitTable limits;
  BinanceFuturesAPI api{std::string(testing::FakeBinanceFutures::kApiKey),
                        std::string(testing::FakeBinanceFutures::kSecret), false, [this] {
                          BinanceFuturesOptions o;
                          o.base_urls = venue.base_urls();
                          o.clock = &clock;
                          o.rate_limits = &limits;
                          // Waits return at once, so a pause asked for by the API costs the test
                          // no real time.
                          o.sleeper = [](double) {};
                          return o;
                        }()};
  ExchangeExecutor executor{api, "binance", "BTCUSDT", "acct",
                            ExchangeExecutorOptions{&clock, [](double) {}, {}, {}, {}, {}, {}}};

  // Replaces the executor's whole rule set, with the same tick size each time, so a test can
  // change the lot limits between calls. The numbers are passed as text.
  void lot(std::string step, std::string minimum, std::string maximum) {
    ExchangeRules rules;
    rules.filters = {{"PRICE_FILTER", {{"tickSize", "0.01"}}},
                     {"LOT_SIZE", {{"stepSize", step}, {"minQty", minimum}, {"maxQty", maximum}}}};
    executor.set_rules(rules);
  }
};

TEST_F(BinanceSizing, ReferenceQuantityFromRiskStopAndLotRules) {
  lot("0.001", "0.001", "1000");
  const ExchangeBalance balance{"USDT", 1000.0, 1000.0, 1000.0, 0.0};
  const Json context =
      _position_sizing_context(auto_sizing(), executor, kSizingMarket, balance, profile_of("short"), Json::array());
  // 1000 x 5 % x 0.25 / 0.5
  EXPECT_EQ(context["neutral_reference_volume"], "25");
  EXPECT_EQ(context["reference_typical_stop_distance"], "0.4");
  EXPECT_EQ(context["configured_max_risk_pct"], "5");
  EXPECT_EQ(context["current_balance"], "1000");

  // The venue's maximum caps it; a quantity below the minimum gives none.
  lot("0.001", "0.001", "10");
  EXPECT_EQ(_position_sizing_context(auto_sizing(), executor, kSizingMarket, balance, profile_of("short"),
                                     Json::array())["neutral_reference_volume"],
            "10");
  lot("1", "30", "1000");
  // The reference of 25 is below the minimum of 30. The result is the text "0" and is not raised
  // to the minimum.
  EXPECT_EQ(_position_sizing_context(auto_sizing(), executor, kSizingMarket, balance, profile_of("short"),
                                     Json::array())["neutral_reference_volume"],
            "0");

  // The configured risk counts at most 50 %; fixed sizing shows the user's quantity instead.
  lot("0.001", "0.001", "100000");
  Config wide = auto_sizing();
  wide.set(keys::pure_ai_max_risk_pct, 80);
  // 1000 x 50 % x 0.25 / 0.5 = 250, where an uncapped 80 % would give 400. The maximum of 100000
  // is far above both, so the lot rules cannot hide the difference.
  EXPECT_EQ(_position_sizing_context(wide, executor, kSizingMarket, balance, profile_of("short"),
                                     Json::array())["neutral_reference_volume"],
            "250");
  Config fixed;
  fixed.set(keys::pure_ai_fixed_volume, 0.3);
  const Json fixed_context =
      _position_sizing_context(fixed, executor, kSizingMarket, balance, profile_of("short"), Json::array());
  EXPECT_EQ(fixed_context["user_fixed_volume"], "0.3");
  // Null tells "not computed in this mode" from the "0" of a quantity below the minimum.
  EXPECT_TRUE(fixed_context["neutral_reference_volume"].is_null());
}

TEST(OkxSizing, ContractValueScalesTheLossPerContract) {
  testing::ScopedNoProxy no_proxy;
  testing::FakeOkxSwap venue{1};
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  OKXSwapAPI api{std::string(testing::FakeOkxSwap::kApiKey),
                 std::string(testing::FakeOkxSwap::kSecret),
                 std::string(testing::FakeOkxSwap::kPassphrase),
                 false,
                 "global",
                 [&] {
                   OKXSwapOptions o;
                   // The region name has to match the "global" given to the constructor for the
                   // fake venue's addresses to be used.
                   o.region_bases = {{"global", venue.base_urls()}};
                   o.clock = &clock;
                   o.rate_limits = &limits;
                   o.sleeper = [](double) {};
                   return o;
                 }()};
  ExchangeExecutor executor{api, "okx", "BTC-USDT-SWAP", "acct",
                            ExchangeExecutorOptions{&clock, [](double) {}, {}, {}, {}, {}, {}}};
  ExchangeRules rules;
  rules.tick_size = "0.1";
  rules.lot_size = "1";
  rules.min_size = "1";
  rules.contract_value = "0.01";
  executor.set_rules(rules);
  const ExchangeBalance balance{"USDT", 1000.0, 1000.0, 1000.0, 0.0};
  // 12.5 USDT of risk over 0.5 x 0.01 per contract.
  EXPECT_EQ(_position_sizing_context(auto_sizing(), executor, kSizingMarket, balance, profile_of("short"),
                                     Json::array())["neutral_reference_volume"],
            "2500");
  // A contract value of zero makes the loss per contract zero, which cannot be divided by; the
  // answer is "0".
  rules.contract_value = "0";
  executor.set_rules(rules);
  EXPECT_EQ(_position_sizing_context(auto_sizing(), executor, kSizingMarket, balance, profile_of("short"),
                                     Json::array())["neutral_reference_volume"],
            "0");
}

// ---- Knowledge distillation -------------------------------------------------------------------

// A distillation that blocks until the test releases it.
struct Gate {
  std::mutex mutex;
  // One condition variable serves two kinds of waiter, the worker waiting for `open` and the test
  // waiting for `calls`. That is why notify_all is used: waking a single thread could pick the
  // wrong one.
  std::condition_variable changed;
  bool open = false;
  int calls = 0;

  // The call is counted and announced before blocking, so the test can learn that the worker is
  // inside. Waiting gives up the mutex, which lets `release` take it. `open` is never reset, so
  // later calls pass straight through.
  std::vector<std::string> pass(std::vector<std::string> result) {
    std::unique_lock lock(mutex);
    ++calls;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return result;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Counts calls since the start, including those that have already returned.
  void wait_for_calls(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls >= count; });
  }
};

struct Distiller : ::testing::Test {
  // Declared before the logger because the sink writes into this stream by reference.
  std::ostringstream log_text;
  LoggerPtr logger =
      std::make_shared<spdlog::logger>("distiller-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  FakeClock clock{1700000000.0};

  // Has no time limit, so the gate must be open before this is called or the loop never ends.
  void wait_idle(const KnowledgeDistiller& distiller) {
    while (distiller.running()) std::this_thread::yield();
  }
};

TEST_F(Distiller, OneWorkerAtATimeInSessionEveryFiveMinutes) {
  // Declared before the distiller, whose worker uses it by reference, so it is destroyed after it.
  Gate gate;
  KnowledgeDistiller distiller([&] { return gate.pass({"notes/a.md", "notes/b.md"}); }, logger, clock);

  EXPECT_FALSE(distiller._distill_user_knowledge_async(false));  // outside the session: no scan noted
  EXPECT_FALSE(distiller.last_scan_at());
  // A refusal has to end the test here, since the wait below would otherwise block forever.
  ASSERT_TRUE(distiller._distill_user_knowledge_async(true));
  gate.wait_for_calls(1);
  EXPECT_TRUE(distiller.running());
  // 301 seconds is past the interval of 300, so the next refusal can come from the running worker
  // alone.
  clock.advance(std::chrono::seconds(301));
  EXPECT_FALSE(distiller._distill_user_knowledge_async(true));  // the first still runs
  gate.release();
  // The worker has to finish before the log is read, as its line is written from another thread.
  wait_idle(distiller);
  logger->flush();
  EXPECT_NE(log_text.str().find("Distilled new user knowledge: notes/a.md, notes/b.md"), std::string::npos);

  // The refused call did not move the scan time: the next call starts at once.
  ASSERT_TRUE(distiller._distill_user_knowledge_async(true));
  wait_idle(distiller);
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(distiller._distill_user_knowledge_async(true));
  clock.advance(std::chrono::seconds(1));
  // Exactly 300 seconds is enough: the limit is inclusive.
  EXPECT_TRUE(distiller._distill_user_knowledge_async(true));
  distiller.stop();
  // The count is read without the lock, which relies on `stop` having waited for the third worker.
  EXPECT_EQ(gate.calls, 3);
  EXPECT_FALSE(distiller.running());
  clock.advance(std::chrono::seconds(600));
  // 600 seconds is well past the interval, so the refusal comes from the stop.
  EXPECT_FALSE(distiller._distill_user_knowledge_async(true));  // stopped for good
}

TEST_F(Distiller, FailureIsLoggedAndClearsTheMark) {
  // Written by the worker thread and read by the test, hence atomic.
  std::atomic<int> calls{0};
  KnowledgeDistiller distiller(
      [&]() -> std::vector<std::string> {
        ++calls;
        throw RuntimeError("模型不可用");
      },
      logger, clock);
  ASSERT_TRUE(distiller._distill_user_knowledge_async(true));
  wait_idle(distiller);
  distiller.stop();
  logger->flush();
  EXPECT_EQ(calls.load(), 1);
  // The prefix and the error text are looked for separately, so whatever the logger puts between
  // them does not matter.
  EXPECT_NE(log_text.str().find("User knowledge distillation failed: "), std::string::npos);
  EXPECT_NE(log_text.str().find("模型不可用"), std::string::npos);
  EXPECT_EQ(log_text.str().find("Distilled new user knowledge"), std::string::npos);
}

TEST_F(Distiller, DestructionJoinsARunningWorker) {
  Gate gate;
  std::atomic<bool> finished{false};
  // Lives outside the inner block so that it is still there to be joined after the distiller has
  // been destroyed.
  std::thread releaser;
  {
    KnowledgeDistiller distiller(
        [&] {
          auto result = gate.pass({});
          finished = true;
          return result;
        },
        logger, clock);
    ASSERT_TRUE(distiller._distill_user_knowledge_async(true));
    // Makes sure that the worker is inside the gate before the block ends; otherwise destruction
    // might meet a worker that had not begun.
    gate.wait_for_calls(1);
    // The release needs a thread of its own because this one is about to block in the distiller's
    // destructor.
    releaser = std::thread([&] { gate.release(); });
  }
  // True only if the destructor waited for the worker. A failure here does not end the test, so
  // the join below is still reached; destroying a joinable thread would terminate the program.
  EXPECT_TRUE(finished.load());
  releaser.join();
}

}  // namespace
}  // namespace brightloom
