#include "brightloom/market/market_features.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/market/short_term_pressure.h"
#include "support/bar_fixtures.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::BarRecipe;
using testing::FakeClock;
using testing::MarketRecipe;

const std::filesystem::path kDataDir = std::filesystem::path(QUILLMARSH_SOURCE_DIR) / "tests" / "data";

std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

Json bar(long long time, double open, double high, double low, double close, double volume = 10.0) {
  return Json{{"time", time}, {"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}};
}

// Bars one minute apart from `start` with the given closes; each opens at the previous close and
// spans `wick` beyond its body.
Json path_bars(const std::vector<double>& closes, double wick = 0.1, long long start = 1700000040,
               long long step = 60) {
  Json out = Json::array();
  double open = closes.empty() ? 0.0 : closes.front();
  for (size_t i = 0; i < closes.size(); ++i) {
    const double close = closes[i];
    out.push_back(bar(start + static_cast<long long>(i) * step, open, std::max(open, close) + wick,
                      std::min(open, close) - wick, close));
    open = close;
  }
  return out;
}

FeatureBar fbar(double open, double high, double low, double close) {
  return FeatureBar{.open = open, .high = high, .low = low, .close = close};
}

// ---- Golden snapshot -------------------------------------------------------------------------------

constexpr double kGoldenNow = static_cast<double>(testing::kFixtureStart + 70 * 60 + 20);

// Prices to cents and volumes to whole ticks, as a broker publishes them, and never a whole price
// (a whole double would read back as an integer from the typed snapshot).
BarSeries broker_rounded(BarSeries bars) {
  for (Bar& b : bars) {
    for (double* price : {&b.open, &b.high, &b.low, &b.close}) *price = loose::round_half_even(*price, 2);
    auto whole = [&] {
      return std::trunc(b.open) == b.open || std::trunc(b.high) == b.high || std::trunc(b.low) == b.low ||
             std::trunc(b.close) == b.close;
    };
    while (whole()) {
      for (double* price : {&b.open, &b.high, &b.low, &b.close}) *price = loose::round_half_even(*price + 0.01, 2);
    }
    b.volume = loose::round_half_even(b.volume, 0);
  }
  return bars;
}

BarSeries fixture_frame(std::int64_t step, int count, double price, double wick, std::uint64_t seed,
                        BarSeries (*shape)(const BarRecipe&, double), double shape_value) {
  BarRecipe fixture;
  fixture.step = step;
  fixture.count = count;
  fixture.start = testing::series_start(kGoldenNow, step, count);
  fixture.price = price;
  fixture.wick = wick;
  fixture.seed = seed;
  return broker_rounded(shape(fixture, shape_value));
}

BarSeries spike_last(const BarRecipe& fixture, double size) { return testing::spiking_bars(fixture, size, -1); }

// The recorded market: quiet M1 ending in a +6 spike in the forming bar, rising M5, rotating
// higher frames, one D1 bar, three ticks, and Binance Delta for the last ten M1 and three M5 bars.
Json golden_market() {
  MarketRecipe fixture;
  fixture.now = kGoldenNow;
  fixture.frames[Timeframe::kM1] = fixture_frame(60, 70, 2000.0, 0.2, 11, spike_last, 6.0);
  fixture.frames[Timeframe::kM5] = fixture_frame(300, 30, 1984.0, 0.3, 12, testing::trending_bars, 0.7);
  fixture.frames[Timeframe::kM15] = fixture_frame(900, 16, 2000.0, 0.5, 13, testing::ranging_bars, 3.0);
  fixture.frames[Timeframe::kH1] = fixture_frame(3600, 10, 2000.0, 1.0, 14, testing::ranging_bars, 5.0);
  fixture.frames[Timeframe::kH4] = fixture_frame(14400, 8, 2000.0, 2.0, 15, testing::ranging_bars, 8.0);
  fixture.frames[Timeframe::kD1] = fixture_frame(86400, 1, 2000.0, 5.0, 16, testing::ranging_bars, 10.0);
  BrokerMarketSnapshot snapshot = testing::market_snapshot(fixture);
  const double last_close = snapshot.m1().back().close;
  snapshot.fields()["bid"] = loose::round_half_even(last_close - 0.05, 2);
  snapshot.fields()["ask"] = loose::round_half_even(last_close + 0.05, 2);
  const auto now_ms = static_cast<std::int64_t>(kGoldenNow * 1000);
  snapshot.set_recent_ticks({{now_ms - 2500, 2005.11, 2005.21},
                             {now_ms - 1500, 2005.41, 2005.51},
                             {now_ms - 500, last_close - 0.05, last_close + 0.05}});

  Json flow{{"source", "Binance Futures"},
            {"symbol", "XAUUSDT"},
            {"usage", "time_aligned_delta_only_no_binance_prices"},
            {"broker_time_offset_seconds", 0}};
  Json m1_rows = Json::array();
  const BarSeries& m1 = snapshot.m1();
  const double signs[10] = {1, -1, 1, 1, -1, 1, -1, 1, 1, -1};  // the last eight: 5 up, 3 down
  for (size_t k = 0; k < 10; ++k) {
    const Bar& b = m1[m1.size() - 10 + k];
    const double volume = 40.0 + 3.0 * static_cast<double>(k);
    const double delta = signs[k] * (6.5 + static_cast<double>(k));
    Json row{{"mt5_bar_time", b.time},
             {"binance_volume", volume},
             {"binance_delta", delta},
             {"delta_ratio", loose::round_half_even(delta / volume, 4)}};
    if (k == 1) row["mt5_bar_time"] = b.time + 30;  // not on a bar time: never matched
    if (k == 6) row["external_delta"] = -99.5;      // wins over binance_delta
    m1_rows.push_back(std::move(row));
  }
  Json m5_rows = Json::array();
  const BarSeries& m5 = snapshot.m5();
  for (size_t k = 0; k < 3; ++k) {
    m5_rows.push_back(Json{{"mt5_bar_time", m5[m5.size() - 3 + k].time},
                           {"binance_volume", 300.0},
                           {"binance_delta", 45.0 + 15.0 * static_cast<double>(k)},
                           {"delta_ratio", loose::round_half_even((45.0 + 15.0 * static_cast<double>(k)) / 300.0, 4)}});
  }
  flow["timeframes"] = Json{{"m1", {{"requested_mt5_bars", 10}, {"aligned_bars", 9}, {"bars", m1_rows}}},
                            {"m5", {{"requested_mt5_bars", 3}, {"aligned_bars", 3}, {"bars", m5_rows}}}};
  flow["generated_at"] = static_cast<std::int64_t>(kGoldenNow) - 5;
  snapshot.fields()["external_time_aligned_order_flow"] = std::move(flow);

  // As market.json carries it: bar rows without the client's time_utc / time_source copies.
  Json record = snapshot.to_json();
  for (Timeframe frame : kTimeframes) {
    for (Json& row : record[std::string(timeframe_key(frame))]) {
      row.erase("time_utc");
      row.erase("time_source");
    }
  }
  return record;
}

std::string first_difference(const std::string& actual, const std::string& expected) {
  std::istringstream a(actual), e(expected);
  std::string la, le;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_e = static_cast<bool>(std::getline(e, le));
    if (!more_a && !more_e) return "identical";
    if (la != le || more_a != more_e) {
      return "line " + std::to_string(line) + ": got [" + la + "] expected [" + le + "]";
    }
  }
}

// Set QUILLMARSH_WRITE_GOLDEN=1 to record the market and its snapshot again (then check the
// hand-derived values below before keeping them).
TEST(SummarizeMarket, RecordedSnapshotMatchesGolden) {
  const auto market_path = kDataDir / "market_snapshot_small.json";
  const auto golden_path = kDataDir / "market_features_golden.json";
  const FakeClock clock(kGoldenNow);
  if (std::getenv("QUILLMARSH_WRITE_GOLDEN")) {
    const Json market = golden_market();
    write_json_atomic(market_path, market);
    write_json_atomic(golden_path, summarize_market(market, clock));
  }
  const std::string market_text = read_text_file(market_path);
  const std::string golden = read_text_file(golden_path);

  const std::string from_json = loose::dump_indented(summarize_market(parse_json(market_text), clock));
  EXPECT_EQ(from_json, golden) << first_difference(from_json, golden);

  // The bridge client's typed snapshot gives the very same record.
  const BrokerMarketSnapshot typed = MarketParser().parse(market_text);
  const std::string from_typed = loose::dump_indented(summarize_market(typed, clock));
  EXPECT_EQ(from_typed, golden) << first_difference(from_typed, golden);
}

// The context variant is the full record's chosen keys, recent bars left out; without M1 bars a
// field named consolidated_key_zones passes through as it does in the full record.
TEST(SummarizeMarket, ContextVariantMatchesTheFullRecord) {
  const FakeClock clock(kGoldenNow);
  const BrokerMarketSnapshot golden = MarketParser().parse(read_text_file(kDataDir / "market_snapshot_small.json"));
  BrokerMarketSnapshot no_m1 = golden;
  no_m1.set_bars(Timeframe::kM1, BarSeries{});
  no_m1.fields()["consolidated_key_zones"] = Json::array({Json{{"price", 1.5}}});
  for (const BrokerMarketSnapshot* market : std::vector<const BrokerMarketSnapshot*>{&golden, &no_m1}) {
    Json full = summarize_market(*market, clock);
    for (auto& [key, feature] : full["timeframes"].items()) feature.erase("recent_bars");
    const Json lean = summarize_market_context(*market, clock);
    for (const char* key : {"regime_outlook", "micro_regime", "fixed_horizon_history", "consolidated_key_zones"}) {
      ASSERT_TRUE(full.contains(key)) << key;
      EXPECT_EQ(loose::dump_indented(lean.at(key)), loose::dump_indented(full[key])) << key;
    }
    EXPECT_EQ(loose::dump_indented(lean.at("timeframes")), loose::dump_indented(full["timeframes"]));
    EXPECT_FALSE(lean.contains("short_term_pressure"));
  }
}

// The bridge service may write order flow and other keys on its bars: the typed path keeps them
// like the JSON path does, and a delta the bar carries wins over external evidence.
TEST(SummarizeMarket, BarKeysSurviveTheTypedPath) {
  const FakeClock clock(kGoldenNow);
  Json market = parse_json(read_text_file(kDataDir / "market_snapshot_small.json"));
  double own_delta_sum_5 = 0.0;
  Json& m1 = market["m1"];
  for (std::size_t i = 0; i < m1.size(); ++i) {
    const double delta = (i % 2 == 0 ? 1.5 : -4.0) + static_cast<double>(i % 5);
    // The service's own key order, not ours: spread right after the time, delta last.
    Json row{{"time", m1[i]["time"]}, {"spread", 16 + static_cast<int>(i % 3)}};
    for (const auto& [key, value] : m1[i].items()) row[key] = value;
    row["delta"] = delta;
    m1[i] = std::move(row);
    if (i + 5 >= m1.size()) own_delta_sum_5 += delta;
  }
  market["h1"].back()["delta_ratio"] = nullptr;
  market["h1"].back()["note"] = Json{{"source", "bridge"}, {"flags", {1, 2}}};
  market["h1"].back()["cost"] = 2.0;
  const std::string text = loose::dump_compact(market);

  const Json from_json = summarize_market(parse_json(text), clock);
  const Json from_typed = summarize_market(MarketParser().parse(text), clock);
  const std::string typed_text = loose::dump_indented(from_typed);
  const std::string json_text = loose::dump_indented(from_json);
  EXPECT_TRUE(typed_text == json_text) << first_difference(typed_text, json_text);

  const Json& m1_feature = from_typed["timeframes"]["m1"];
  EXPECT_DOUBLE_EQ(m1_feature["delta_sum_5_bars"].get<double>(), own_delta_sum_5);
  const Json& last = m1_feature["recent_bars"].back();
  EXPECT_EQ(last["spread"], m1.back()["spread"]);
  EXPECT_EQ(last["delta"], m1.back()["delta"]);
  EXPECT_FALSE(last.contains("delta_source"));
  const Json& h1_last = from_typed["timeframes"]["h1"]["recent_bars"].back();
  EXPECT_EQ(h1_last["note"], market["h1"].back()["note"]);
  EXPECT_TRUE(h1_last["delta_ratio"].is_null());
}

// Values of the golden snapshot worked out by hand from the recorded bars.
TEST(SummarizeMarket, GoldenValuesByHand) {
  const Json market = parse_json(read_text_file(kDataDir / "market_snapshot_small.json"));
  const Json out = parse_json(read_text_file(kDataDir / "market_features_golden.json"));

  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"symbol",
                                                    "bid",
                                                    "ask",
                                                    "timestamp",
                                                    "symbol_rules",
                                                    "quote_age_seconds",
                                                    "latest_bar_age_seconds",
                                                    "bar_clock_skew_seconds",
                                                    "latest_bar_time_utc",
                                                    "latest_bar_time_beijing",
                                                    "time_normalization",
                                                    "bridge_timestamp_skew_seconds",
                                                    "source",
                                                    "recent_ticks",
                                                    "external_time_aligned_order_flow",
                                                    "regime_outlook",
                                                    "micro_regime",
                                                    "timeframes",
                                                    "micro_shock",
                                                    "short_term_pressure",
                                                    "fixed_horizon_history",
                                                    "consolidated_key_zones",
                                                    "short_horizon",
                                                    "martingale_micro_regime",
                                                    "forward_market_outlook"}));
  EXPECT_EQ(keys_of(out["timeframes"]), (std::vector<std::string>{"m1", "m5", "m15", "h1", "h4", "d1"}));
  EXPECT_EQ(keys_of(out["timeframes"]["m1"]),
            (std::vector<std::string>{"history_bars", "current_price_source_only", "atr14", "directional_efficiency",
                                      "regime", "nearest_resistance", "nearest_support", "volume_median_200",
                                      "latest_volume_vs_median", "delta_available", "latest_delta",
                                      "latest_delta_ratio", "delta_sum_5_bars", "delta_sum_20_bars", "range_mean_100",
                                      "significant_volume_zones", "recent_bars"}));

  // D1: a single bar: no true range, no regime, no levels.
  const Json& d1 = out["timeframes"]["d1"];
  EXPECT_EQ(d1["history_bars"], 1);
  EXPECT_EQ(d1["atr14"], 0.0);
  EXPECT_EQ(d1["regime"], Json::object());
  EXPECT_EQ(d1["directional_efficiency"], 0.0);
  EXPECT_EQ(d1["nearest_support"], Json::array());
  EXPECT_EQ(d1["range_mean_100"], market["d1"][0]["high"].get<double>() - market["d1"][0]["low"].get<double>());

  // H4 (8 bars): ATR14 is the mean true range of the 7 neighbouring pairs.
  const Json& h4 = market["h4"];
  double tr_sum = 0.0;
  for (size_t i = 1; i < h4.size(); ++i) {
    const double high = h4[i]["high"], low = h4[i]["low"], previous = h4[i - 1]["close"];
    tr_sum += std::max({high - low, std::fabs(high - previous), std::fabs(low - previous)});
  }
  EXPECT_DOUBLE_EQ(out["timeframes"]["h4"]["atr14"].get<double>(), tr_sum / 7.0);

  // H1 regime over its last (only) 10 bars: efficiency = |c9 - c0| / sum |c(i) - c(i-1)|, 4 decimals.
  const Json& h1 = market["h1"];
  double path = 0.0;
  for (size_t i = 1; i < h1.size(); ++i)
    path += std::fabs(h1[i]["close"].get<double>() - h1[i - 1]["close"].get<double>());
  const double efficiency = std::fabs(h1[9]["close"].get<double>() - h1[0]["close"].get<double>()) / path;
  EXPECT_EQ(out["timeframes"]["h1"]["regime"]["close_path_efficiency"], loose::round_half_even(efficiency, 4));
  EXPECT_EQ(out["timeframes"]["h1"]["regime"]["bars"], 10);

  // Delta: the last ten M1 bars got Binance Delta (sign x (6.5 + k) for k = 0..9) except k = 1,
  // whose evidence is 30 s off; k = 6 took its external_delta -99.5. The last bar: -15.5.
  const Json& m1 = out["timeframes"]["m1"];
  const Json& recent = m1["recent_bars"];
  ASSERT_EQ(recent.size(), 70u);
  EXPECT_FALSE(recent[61].contains("delta"));  // k = 1
  EXPECT_EQ(recent[66]["delta"], -99.5);       // k = 6
  EXPECT_EQ(recent[69]["delta"], -15.5);
  EXPECT_EQ(recent[69]["delta_source"], "time_aligned_external");
  EXPECT_EQ(m1["latest_delta"], -15.5);
  EXPECT_EQ(m1["latest_delta_ratio"], loose::round_half_even(-15.5 / 67.0, 4));
  // delta_sum_5_bars: k = 5..9: +11.5 - 99.5 + 13.5 + 14.5 - 15.5 = -75.5.
  EXPECT_EQ(m1["delta_sum_5_bars"], -75.5);
  // delta_sum_20_bars adds k = 0, 2, 3, 4: 6.5 + 8.5 + 9.5 - 10.5 = 14.0.
  EXPECT_EQ(m1["delta_sum_20_bars"], -61.5);

  // Short-term pressure: 5 up and 3 down signs among the last eight: persistence 0.625, shown as
  // 62% (62.5 rounds to even); no sustained pressure.
  const Json& pressure = out["short_term_pressure"];
  EXPECT_EQ(pressure["delta_directional_observations"], 8);
  EXPECT_EQ(pressure["delta_persistence"], 0.625);
  EXPECT_EQ(pressure["delta_direction"], "LONG");
  EXPECT_EQ(pressure["delta_pressure"], false);

  // The forming M1 bar's +6 spike against a quiet baseline is a rapid LONG move.
  const Json& shock = out["micro_shock"];
  EXPECT_EQ(shock["direction"], "LONG");
  EXPECT_EQ(shock["rapid_directional_move"], true);
  const Json& last = market["m1"][69];
  EXPECT_EQ(shock["last_candle_body"],
            loose::round_half_even(last["close"].get<double>() - last["open"].get<double>(), 8));
  double baseline = 0.0;
  for (size_t i = 51; i < 65; ++i)
    baseline += market["m1"][i]["high"].get<double>() - market["m1"][i]["low"].get<double>();
  EXPECT_EQ(shock["baseline_atr"], loose::round_half_even(baseline / 14.0, 8));

  // Severe: displacement 7.604 and one-bar 7.88 baselines stay under 8 and 10, but the 5-bar
  // move of 6.05 beats 7 x 0.786 with efficiency 0.73 and two of three bodies up. Overstretched
  // (7.6 >= 6), so reversal risk too.
  EXPECT_EQ(shock["displacement_atr_ratio"], 7.604);
  EXPECT_EQ(shock["blocks_martingale"], true);
  EXPECT_EQ(shock["reversal_risk"], true);

  // Pressure: 55 (rapid) + 10 (reversal) + 18 + 8 (M5 LONG at efficiency 1, 2.14 / 1.198 = 1.79
  // ATR) + 8 (M1 Delta 62 % LONG) = 99; M15 points SHORT and adds nothing.
  EXPECT_EQ(pressure["score"], 99.0);
  EXPECT_EQ(pressure["state"], "SHOCK");
  EXPECT_EQ(pressure["preferred_execution"], "BOTTOM_CONFIRMATION");
  EXPECT_EQ(pressure["m5"]["displacement_atr"], 1.7865);
  EXPECT_EQ(pressure["m15"]["direction"], "SHORT");
  EXPECT_EQ(pressure["evidence"].back(), "M1 Delta有62%同向性，但尚未达到持续压力确认");

  // Outlook: eff30 0.313 (24), eff60 0.173 (16), overlap 0.958 (20), alternation 0.964 (16),
  // expansion 2.383 (0) give a range case of 76; the one-way case has only the expansion (18).
  const Json& outlook = out["forward_market_outlook"];
  EXPECT_EQ(outlook["range_case_strength"], 76);
  EXPECT_EQ(outlook["one_way_risk_strength"], 18);
  EXPECT_EQ(outlook["authorization_hint"], "tradeable_rotation");
  EXPECT_EQ(out["martingale_micro_regime"]["range_within_strategy_band"], false);  // expansion > 1.6

  // One merged zone: the M5 volume bin centred at (1996.388 + 1996.934) / 2 = 1996.661 (weight
  // 1 + 0.384) and the M15 support at 1996.67 (1.5) lie within max(2006.34 x 0.00025, ...) of each
  // other: price (1996.661 x 1.384 + 1996.67 x 1.5) / 2.884 = 1996.6657, score 2.884 + 2 = 4.88.
  const Json* merged = nullptr;
  for (const Json& zone : out["consolidated_key_zones"]) {
    if (zone["timeframes"] == Json::array({"m15", "m5"})) merged = &zone;
  }
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ((*merged)["price"], 1996.6657);
  EXPECT_EQ((*merged)["importance_score"], 4.88);
  EXPECT_EQ((*merged)["evidence_types"], Json::array({"support", "volume"}));
  EXPECT_EQ((*merged)["role"], "support");

  // Micro regime: the range is the 12 closed bars before the last two closed ones (bars 55..66),
  // the buffer 0.18 x their median range (above the 0.1 spread).
  double upper = 0.0, lower = 1e9;
  std::vector<double> ranges;
  for (size_t i = 55; i < 67; ++i) {
    upper = std::max(upper, market["m1"][i]["high"].get<double>());
    lower = std::min(lower, market["m1"][i]["low"].get<double>());
    ranges.push_back(market["m1"][i]["high"].get<double>() - market["m1"][i]["low"].get<double>());
  }
  std::sort(ranges.begin(), ranges.end());
  const Json& micro = out["micro_regime"];
  EXPECT_EQ(micro["boundary"]["upper"], loose::round_half_even(upper, 8));
  EXPECT_EQ(micro["boundary"]["lower"], loose::round_half_even(lower, 8));
  EXPECT_EQ(micro["boundary"]["buffer"], loose::round_half_even(0.18 * (ranges[5] + ranges[6]) / 2.0, 8));

  // Fixed horizons: 240 and 120 bars cover all 70; the 15-minute window starts at bar 55.
  const Json& horizons = out["fixed_horizon_history"];
  EXPECT_EQ(horizons["past_4_hours"]["bars"], 70);
  EXPECT_EQ(horizons["past_15_minutes"]["bars"], 15);
  EXPECT_EQ(horizons["past_15_minutes"]["start_open"], market["m1"][55]["open"]);
  EXPECT_EQ(horizons["past_15_minutes"]["delta_available"], true);
}

// ---- Reduced and edge forms ----------------------------------------------------------------------

TEST(SummarizeMarket, TheVolumeMedianOfSignedZerosIsTheSortedOne) {
  Json bars = Json::array();
  const double volumes[] = {-0.0, 0.0, -0.0, 0.0};
  for (int i = 0; i < 4; ++i) {
    bars.push_back({{"time", 1700000000 + 300 * i}, {"open", 10}, {"high", 11}, {"low", 9}, {"close", 10},
                    {"volume", volumes[i]}});
  }
  const Json out = summarize_market(Json{{"m5", bars}}, FakeClock());
  const double median = out["timeframes"]["m5"]["volume_median_200"].get<double>();
  std::vector<double> sorted(std::begin(volumes), std::end(volumes));
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::signbit(median), std::signbit((sorted[1] + sorted[2]) / 2.0));
}

TEST(SummarizeMarket, ExchangeShapedMarketGivesTheReducedForm) {
  Json exchange{{"symbol", "BTCUSDT"},
                {"bid", 100.0},
                {"ask", 100.1},
                {"timeframes", {{"m1", path_bars({100, 101, 102, 101, 103, 104, 105, 104, 106, 107})}}},
                {"exchange", "binance"}};
  const Json out = summarize_market(exchange, FakeClock());
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"symbol", "bid", "ask", "exchange", "regime_outlook", "micro_regime",
                                      "timeframes", "micro_shock", "short_term_pressure", "fixed_horizon_history"}));
  EXPECT_EQ(out["timeframes"], Json::object());
  EXPECT_EQ(out["regime_outlook"]["state"], "UNKNOWN");
  EXPECT_EQ(out["regime_outlook"]["quality"], "INSUFFICIENT");
  EXPECT_FALSE(out["regime_outlook"].contains("range"));
  EXPECT_EQ(out["micro_regime"]["quality"], "INSUFFICIENT");
  EXPECT_EQ(out["micro_shock"], (Json{{"available", false},
                                      {"direction", "UNKNOWN"},
                                      {"rapid_directional_move", false},
                                      {"reversal_risk", false},
                                      {"blocks_martingale", false},
                                      {"martingale_restricted_side", "NONE"},
                                      {"reason", "M1数据不足，无法判断急速单边"}}));
  EXPECT_EQ(out["short_term_pressure"]["state"], "NORMAL");
  EXPECT_EQ(out["short_term_pressure"]["reason"], "未形成独立短线方向压力证据");
  for (const auto& [key, summary] : out["fixed_horizon_history"].items()) EXPECT_EQ(summary, Json::object()) << key;
  EXPECT_EQ(
      keys_of(out["fixed_horizon_history"]),
      (std::vector<std::string>{"past_4_hours", "past_2_hours", "past_1_hour", "past_30_minutes", "past_15_minutes"}));
}

TEST(SummarizeMarket, FrameStatisticsAtTheEdges) {
  // One bar: no ATR, no levels, empty regime.
  Json out = summarize_market(Json{{"h1", Json::array({bar(1700000000, 10, 11, 9, 10.5)})}}, FakeClock());
  const Json& one = out["timeframes"]["h1"];
  EXPECT_EQ(one["atr14"], 0.0);
  EXPECT_EQ(one["regime"], Json::object());
  EXPECT_EQ(one["directional_efficiency"], 0.0);
  EXPECT_EQ(one["nearest_resistance"], Json::array());
  EXPECT_EQ(one["latest_volume_vs_median"], 1.0);
  EXPECT_FALSE(out.contains("consolidated_key_zones"));  // no M1 bars

  // Three bars: the mean of two true ranges. TR1 = max(1, |12-10|, |11-10|) = 2; TR2 = max(0.5,
  // |11.5-11.8|, |11-11.8|) = 0.8.
  out = summarize_market(Json{{"m5", Json::array({bar(0, 10, 10.5, 9.5, 10), bar(300, 10, 12, 11, 11.8),
                                                  bar(600, 11.8, 11.5, 11, 11.2)})}},
                         FakeClock());
  EXPECT_DOUBLE_EQ(out["timeframes"]["m5"]["atr14"].get<double>(), 1.4);

  // Six flat bars: a regime (location 0.5, no efficiency), no pivots (fewer than seven bars) and
  // no volume zones (no price span).
  Json flat = Json::array();
  for (int i = 0; i < 6; ++i) flat.push_back(bar(i * 900, 5.5, 5.5, 5.5, 5.5));
  out = summarize_market(Json{{"m15", flat}}, FakeClock());
  const Json& m15 = out["timeframes"]["m15"];
  EXPECT_EQ(m15["regime"], (Json{{"bars", 6},
                                 {"close_path_efficiency", 0.0},
                                 {"average_consecutive_range_overlap", 0.0},
                                 {"close_direction_alternation_ratio", 0.0},
                                 {"recent_range_expansion_ratio", 1.0},
                                 {"close_location_in_window", 0.5}}));
  EXPECT_EQ(m15["significant_volume_zones"], Json::array());
  EXPECT_EQ(m15["nearest_support"], Json::array());
}

TEST(SummarizeMarket, PriceLevelsAndVolumeZones) {
  // Nine bars around 100 with a pivot high of 103 at bar 4 (a flat top of equal highs at bars
  // 4 and 5 gives two pivots) and a pivot low of 97 at bar 3.
  Json bars = Json::array(
      {bar(0, 100, 101, 99.5, 100, 10), bar(60, 100, 101, 99.5, 100, 10), bar(120, 100, 101, 99.5, 100, 10),
       bar(180, 100, 101, 97, 100, 10), bar(240, 100, 103, 99.5, 100, 5), bar(300, 100, 103, 99.5, 100, 5),
       bar(360, 100, 101, 99.5, 100, 10), bar(420, 100, 101, 99.5, 100, 10), bar(480, 100, 101, 99.5, 100, 10)});
  const Json h1 = summarize_market(Json{{"h1", bars}}, FakeClock())["timeframes"]["h1"];
  const double atr = h1["atr14"];
  // Eight pairs: five true ranges of 1.5, one of 4 (bar 3) and two of 3.5 (bars 4 and 5).
  EXPECT_DOUBLE_EQ(atr, 18.5 / 8.0);
  ASSERT_EQ(h1["nearest_resistance"].size(), 2u);
  EXPECT_EQ(h1["nearest_resistance"][0]["time"], 240);
  EXPECT_EQ(h1["nearest_resistance"][1]["time"], 300);
  EXPECT_EQ(h1["nearest_resistance"][0]["price"], 103.0);
  EXPECT_DOUBLE_EQ(h1["nearest_resistance"][0]["distance_pct"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(h1["nearest_resistance"][0]["distance_atr"].get<double>(), 3.0 / atr);
  ASSERT_EQ(h1["nearest_support"].size(), 1u);
  EXPECT_DOUBLE_EQ(h1["nearest_support"][0]["distance_pct"].get<double>(), 3.0);

  // Volume zones over 40 bins of (103 - 97) / 40 = 0.15: a bar's typical price is
  // (101 + 99.5 + 100) / 3 = 100.1667 (bin 21, six bars of 10), 99.3333 (bar 3: bin 15, 10) or
  // 100.8333 (bars 4 and 5: bin 25, 5 + 5).
  const Json& zones = h1["significant_volume_zones"];
  ASSERT_EQ(zones.size(), 6u);
  EXPECT_DOUBLE_EQ(zones[0]["zone_low"].get<double>(), 97.0 + 21 * 0.15);
  EXPECT_DOUBLE_EQ(zones[0]["zone_high"].get<double>(), 97.0 + 22 * 0.15);
  EXPECT_DOUBLE_EQ(zones[0]["volume_share"].get<double>(), 60.0 / 80.0);
  EXPECT_EQ(zones[0]["touch_count"], 6);
  // Equal volumes keep the lower bin first: bin 15 before bin 25, then the empty bins 0, 1, 2.
  EXPECT_DOUBLE_EQ(zones[1]["zone_low"].get<double>(), 97.0 + 15 * 0.15);
  EXPECT_EQ(zones[1]["touch_count"], 1);
  EXPECT_DOUBLE_EQ(zones[2]["zone_low"].get<double>(), 97.0 + 25 * 0.15);
  EXPECT_EQ(zones[2]["touch_count"], 2);
  EXPECT_DOUBLE_EQ(zones[3]["zone_low"].get<double>(), 97.0);
  EXPECT_DOUBLE_EQ(zones[5]["zone_low"].get<double>(), 97.0 + 2 * 0.15);
  EXPECT_EQ(zones[5]["touch_count"], 0);
}

TEST(SummarizeMarket, ZeroLastCloseLeavesThePercentDistanceOut) {
  // Prices at zero: a level's percentage distance has no base; the ATR distance stays.
  Json bars = Json::array({bar(0, 0.5, 0.6, 0.4, 0.5), bar(60, 0.5, 0.6, 0.4, 0.5), bar(120, 0.5, 0.6, 0.4, 0.5),
                           bar(180, 0.5, 0.6, 0.0, 0.5), bar(240, 0.5, 0.6, 0.4, 0.5), bar(300, 0.5, 0.6, 0.4, 0.5),
                           bar(360, 0.5, 0.6, 0.0, 0.0)});
  const Json out = summarize_market(Json{{"h4", bars}}, FakeClock());
  const Json& h4 = out["timeframes"]["h4"];
  ASSERT_EQ(h4["nearest_support"].size(), 1u);
  EXPECT_FALSE(h4["nearest_support"][0].contains("distance_pct"));
  EXPECT_EQ(h4["nearest_support"][0]["distance_atr"], 0.0);
  ASSERT_EQ(h4["nearest_resistance"].size(), 1u);
  EXPECT_FALSE(h4["nearest_resistance"][0].contains("distance_pct"));
  EXPECT_GT(h4["nearest_resistance"][0]["distance_atr"].get<double>(), 0.0);
  EXPECT_EQ(loose::dump_compact(out).find("null"), std::string::npos);
}

TEST(SummarizeMarket, OrderFlowMergeIsExactAndLeavesTheInputAlone) {
  Json market{{"m1", Json::array({bar(1700000060, 1, 2, 0.5, 1.5), bar(1700000120, 1.5, 2, 1, 1.8),
                                  bar(1700000180, 1.8, 2.2, 1.6, 2), bar(1700000240, 2, 2.1, 1.9, 2.05)})}};
  market["m1"][0]["delta"] = 5.0;  // the bar's own Delta wins
  market["external_time_aligned_order_flow"] =
      Json{{"timeframes",
            {{"m1",
              {{"bars", Json::array({Json{{"mt5_bar_time", 1700000060}, {"binance_delta", -1.0}, {"delta_ratio", -0.1}},
                                     Json{{"mt5_bar_time", 1700000120.7},
                                          {"external_delta", 3.0},
                                          {"binance_delta", -3.0},
                                          {"delta_ratio", 0.3}},
                                     Json{{"mt5_bar_time", 1700000210}, {"binance_delta", 9.0}},
                                     Json{{"mt5_bar_time", "x"}, {"binance_delta", 9.0}},
                                     Json{{"mt5_bar_time", 1700000240}, {"binance_delta", "abc"}},
                                     Json{{"mt5_bar_time", 1700000240}}})}}},
             {"m5", {{"bars", Json::array({Json{{"mt5_bar_time", 1}, {"binance_delta", 1.0}}})}}}}}};
  const Json before = market;
  const Json out = summarize_market(market, FakeClock());
  EXPECT_EQ(market, before);
  const Json& recent = out["timeframes"]["m1"]["recent_bars"];
  EXPECT_EQ(recent[0]["delta"], 5.0);
  EXPECT_FALSE(recent[0].contains("delta_source"));
  EXPECT_EQ(recent[1]["delta"], 3.0);  // 1700000120.7 is second 1700000120; external_delta first
  EXPECT_EQ(recent[1]["delta_ratio"], 0.3);
  EXPECT_EQ(recent[1]["delta_source"], "time_aligned_external");
  EXPECT_FALSE(recent[2].contains("delta"));  // 30 s away: no match
  EXPECT_FALSE(recent[3].contains("delta"));  // unreadable evidence skipped
  EXPECT_EQ(out["timeframes"]["m1"]["delta_sum_5_bars"], 8.0);
  EXPECT_FALSE(out["timeframes"].contains("m5"));  // flow for a frame without bars adds nothing
  EXPECT_EQ(out["fixed_horizon_history"]["past_15_minutes"]["cumulative_delta"], 8.0);
}

TEST(SummarizeMarket, OfRowsForOneBarTheLastReadableCounts) {
  Json market{{"m1", Json::array({bar(1700000060, 1, 2, 0.5, 1.5), bar(1700000120, 1.5, 2, 1, 1.8),
                                  bar(1700000180, 1.8, 2.2, 1.6, 2)})}};
  market["external_time_aligned_order_flow"] = Json{
      {"timeframes",
       {{"m1",
         {{"bars", Json::array({Json{{"mt5_bar_time", 1700000180}, {"binance_delta", 4.0}},
                                Json{{"mt5_bar_time", 1700000060}, {"binance_delta", 1.0}, {"delta_ratio", 0.1}},
                                Json{{"mt5_bar_time", 1700000060.5}, {"binance_delta", 2.0}, {"delta_ratio", 0.2}},
                                Json{{"mt5_bar_time", 1700000060}, {"binance_delta", nullptr}},
                                Json{{"delta_ratio", 0.9}, {"binance_delta", 6.0}, {"mt5_bar_time", 1700000120}}})}}}}}};
  const Json out = summarize_market(market, FakeClock());
  const Json& recent = out["timeframes"]["m1"]["recent_bars"];
  EXPECT_EQ(recent[0]["delta"], 2.0);  // the later row of the same second; the null one is unreadable
  EXPECT_EQ(recent[0]["delta_ratio"], 0.2);
  EXPECT_EQ(recent[1]["delta"], 6.0);  // keys in any order
  EXPECT_EQ(recent[1]["delta_ratio"], 0.9);
  EXPECT_EQ(recent[2]["delta"], 4.0);  // rows in any order
  EXPECT_EQ(recent[2]["delta_ratio"], 0.0);
}

TEST(SummarizeMarket, MalformedBarsFailTheWholeCall) {
  const Json good = path_bars({1, 2, 3});
  struct Case {
    const char* name;
    Json row;
  };
  const Case cases[] = {
      {"open missing", Json{{"time", 0}, {"high", 2}, {"low", 1}, {"close", 1.5}}},
      {"close not a number", Json{{"time", 0}, {"open", 1}, {"high", 2}, {"low", 1}, {"close", "abc"}}},
      {"not a bar", Json(42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json first = good, last = good;
    first.insert(first.begin(), c.row);
    last.push_back(c.row);
    EXPECT_THROW(summarize_market(Json{{"m5", first}}, FakeClock()), ValueError);
    EXPECT_THROW(summarize_market(Json{{"m5", last}}, FakeClock()), ValueError);
  }
  EXPECT_THROW(summarize_market(Json::array(), FakeClock()), TypeError);
  // Numeric texts read as numbers.
  EXPECT_NO_THROW(summarize_market(
      Json{{"m5", Json::array({Json{{"open", "1"}, {"high", "2"}, {"low", "0.5"}, {"close", "1.5"}}})}}, FakeClock()));

  BrokerMarketSnapshot typed;
  BarSeries series = {testing::make_bar(60, 1, 2, 0.5, 1.5), testing::make_bar(120, 1, 2, 0.5, 1.5)};
  series[0].close = Bar::kMissing;
  typed.set_bars(Timeframe::kM5, series);
  EXPECT_THROW(summarize_market(typed, FakeClock()), ValueError);
}

TEST(SummarizeMarket, ConsolidatedZones) {
  // M1 closes at 100. M5 and M15 both have a pivot low at exactly 100 (bar 4 of eight): the two
  // candidates share a price and merge into one support zone at distance 0. The first bar's low of
  // 90 (never a pivot) keeps their volume-bin candidates (no volume: the lowest bins) near 90.
  auto frame = [](long long step) {
    Json bars = Json::array();
    for (int i = 0; i < 8; ++i) {
      const double low = i == 0 ? 90.0 : i == 4 ? 100.0 : 100.5;
      bars.push_back(bar(i * step, 101, 102, low, i == 7 ? 100.5 : 101, 0.0));
    }
    return bars;
  };
  const Json out = summarize_market(
      Json{{"m1", path_bars({100.2, 100.1, 100.0})}, {"m5", frame(300)}, {"m15", frame(900)}}, FakeClock());
  const Json& zones = out["consolidated_key_zones"];
  const Json* at_price = nullptr;
  for (const Json& zone : zones) {
    if (zone["price"] == 100.0) at_price = &zone;
  }
  ASSERT_NE(at_price, nullptr) << zones.dump();
  EXPECT_EQ((*at_price)["role"], "support");
  EXPECT_EQ((*at_price)["distance_price_units"], 0.0);
  EXPECT_EQ((*at_price)["timeframes"], Json::array({"m15", "m5"}));
  EXPECT_EQ((*at_price)["evidence_types"], Json::array({"support"}));
  // 1.0 (M5) + 1.5 (M15) + 2 for the second frame.
  EXPECT_EQ((*at_price)["importance_score"], 4.5);
  for (size_t i = 1; i < zones.size(); ++i) EXPECT_LT(zones[i - 1]["price"], zones[i]["price"]);
  EXPECT_LE(zones.size(), 8u);
}

TEST(SummarizeMarket, FourM1BarsGiveAnEmptyShortHorizon) {
  const Json out = summarize_market(Json{{"m1", path_bars({10, 10.1, 10.0, 10.1})}}, FakeClock());
  EXPECT_EQ(out["short_horizon"], Json::object());
  const Json& martingale = out["martingale_micro_regime"];
  EXPECT_EQ(keys_of(martingale), (std::vector<std::string>{"low_directional_efficiency", "low_or_normal_volume",
                                                           "short_range_price_units_60m", "range_within_strategy_band",
                                                           "healthy_narrow_range_candidate", "regime_15m", "regime_30m",
                                                           "range_evidence_note", "interpretation"}));
  EXPECT_EQ(martingale["low_directional_efficiency"], false);
  EXPECT_EQ(martingale["range_within_strategy_band"], false);
  EXPECT_EQ(martingale["short_range_price_units_60m"], 0.0);
  EXPECT_EQ(out["micro_shock"]["available"], true);
  EXPECT_TRUE(out.contains("forward_market_outlook"));
  EXPECT_EQ(out["fixed_horizon_history"]["past_15_minutes"]["bars"], 4);
  EXPECT_TRUE(out["fixed_horizon_history"]["past_15_minutes"]["cumulative_delta"].is_null());
}

// The regime readers are composed, not recomputed: crafted fixtures reach summarize_market's
// micro_regime.
TEST(SummarizeMarket, MicroRegimeEventsFromFixtures) {
  struct Case {
    const char* name;
    const char* event;
    const char* direction;
  };
  MarketRecipe fixture;
  fixture.count = 40;
  BarRecipe m1;
  m1.count = 40;
  m1.start = testing::series_start(fixture.now, 60, 40);

  // The last closed bar pokes 1.0 above the range and closes back inside.
  MarketRecipe sweep = fixture;
  sweep.frames[Timeframe::kM1] = testing::sweeping_bars(m1, 2.0, 1.0, -2);
  // A quiet range with the quote resting on its upper edge.
  MarketRecipe edge = fixture;
  edge.frames[Timeframe::kM1] = testing::ranging_bars(m1, 2.0);

  const std::pair<MarketRecipe, Case> cases[] = {{sweep, {"sweep", "SWEEP_RECLAIM", "SHORT"}},
                                                 {edge, {"edge", "EDGE_TEST", "LONG"}}};
  for (const auto& [market_spec, c] : cases) {
    SCOPED_TRACE(c.name);
    BrokerMarketSnapshot snapshot = testing::market_snapshot(market_spec);
    if (std::string(c.name) == "edge") {
      const BarSeries& bars = snapshot.m1();
      double upper = 0.0;
      for (size_t i = bars.size() - 15; i < bars.size() - 3; ++i) upper = std::max(upper, bars[i].high);
      testing::set_quote(snapshot, upper, 0.1);
    }
    const Json typed = summarize_market(snapshot, FakeClock(fixture.now));
    EXPECT_EQ(typed["micro_regime"]["event"], c.event) << typed["micro_regime"].dump();
    EXPECT_EQ(typed["micro_regime"]["direction"], c.direction);
    // The JSON form of the same market (no ticks this time) gives the same record.
    EXPECT_EQ(loose::dump_compact(summarize_market(snapshot.to_json(), FakeClock(fixture.now))),
              loose::dump_compact(typed));
  }
}

// ---- Micro shock ---------------------------------------------------------------------------------

TEST(MicroShock, RapidMovesFromCraftedBars) {
  const std::vector<FeatureBar> quiet(20, fbar(1000, 1000.1, 999.9, 1000));  // baseline range 0.2
  auto with = [&](std::vector<FeatureBar> tail, bool keep_baseline = true) {
    std::vector<FeatureBar> bars = keep_baseline ? quiet : std::vector<FeatureBar>{};
    bars.insert(bars.end(), tail.begin(), tail.end());
    return bars;
  };
  struct Case {
    const char* name;
    std::vector<FeatureBar> bars;
    const char* direction;
    bool rapid, reversal, blocks;
  };
  const Case cases[] = {
      // Three bars only: no baseline; rapid only from the 0.0008 x price floor (0.8 here). Both
      // close near their highs, so no reversal risk.
      {"3 bars, last body 0.9 beats the floor",
       with({fbar(1000, 1000.1, 999.9, 1000), fbar(1000, 1000.1, 999.9, 1000), fbar(1000, 1000.95, 999.95, 1000.9)},
            false),
       "LONG", true, false, false},
      {"3 bars moving 1.35 at full efficiency beat 1.5 x floor",
       with({fbar(1000, 1000.5, 999.95, 1000.45), fbar(1000.45, 1000.95, 1000.4, 1000.9),
             fbar(1000.9, 1001.4, 1000.85, 1001.35)},
            false),
       "LONG", true, false, false},
      {"3 bars moving 1.1 do not",
       with({fbar(1000, 1000.4, 999.95, 1000.35), fbar(1000.35, 1000.75, 1000.3, 1000.7),
             fbar(1000.7, 1001.15, 1000.65, 1001.1)},
            false),
       "LONG", false, false, false},
      // A falling last bar of 0.6 against a 3-bar rise of 1.0: the last bar decides.
      {"last bar over 0.55 of the 3-bar move decides",
       with({fbar(1000, 1000.85, 999.95, 1000.8), fbar(1000.8, 1001.65, 1000.75, 1001.6),
             fbar(1001.6, 1001.65, 1000.95, 1001.0)}),
       "SHORT", false, false, false},
      // Three 2.0 bodies against a 0.2 baseline: displacement 30 x baseline (overstretched).
      {"severe one-way run",
       with(
           {fbar(1000, 1002.05, 999.95, 1002), fbar(1002, 1004.05, 1001.95, 1004), fbar(1004, 1006.05, 1003.95, 1006)}),
       "LONG", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json shock = micro_shock(c.bars);
    EXPECT_EQ(shock["available"], true);
    EXPECT_EQ(shock["direction"], c.direction);
    EXPECT_EQ(shock["rapid_directional_move"], c.rapid);
    EXPECT_EQ(shock["reversal_risk"], c.reversal);
    EXPECT_EQ(shock["blocks_martingale"], c.blocks);
    EXPECT_EQ(shock["martingale_restricted_side"], c.rapid ? c.direction : "NONE");
  }
  const Json severe = micro_shock(cases[4].bars);
  EXPECT_EQ(severe["displacement_atr_ratio"], 30.0);
  EXPECT_EQ(severe["reason"], "最近M1出现LONG方向快速位移，优先防止同向马丁继续摊平");
}

TEST(MicroShock, RecordAndUnusableBars) {
  // Unusable bars are skipped: two usable ones remain, so the unavailable form.
  std::vector<FeatureBar> bars = {fbar(1, 2, 0.5, 1.5), fbar(1, 0.5, 2, 1), fbar(1, 2, 0.5, FeatureBar::kMissing),
                                  fbar(1.5, 2, 1, 1.8)};
  EXPECT_EQ(micro_shock(bars)["available"], false);
  EXPECT_EQ(micro_shock(bars)["direction"], "UNKNOWN");

  // Five usable bars: the window holds five; the baseline is the first two (all but the last 3).
  bars = {fbar(10, 10.3, 9.9, 10.2), fbar(10.2, 10.4, 10.0, 10.1), fbar(10.1, 10.2, 9.9, 10.0),
          fbar(10.0, 10.1, 9.95, 10.05), fbar(10.05, 10.2, 10.0, 10.15)};
  const Json shock = micro_shock(bars);
  EXPECT_EQ(keys_of(shock), (std::vector<std::string>{"available",
                                                      "window_1m",
                                                      "window_3m",
                                                      "window_5m",
                                                      "net_displacement_1m",
                                                      "net_displacement_3m",
                                                      "net_displacement_5m",
                                                      "range_1m",
                                                      "range_3m",
                                                      "range_5m",
                                                      "baseline_atr",
                                                      "displacement_atr_ratio",
                                                      "one_bar_atr_ratio",
                                                      "range_expansion_ratio",
                                                      "directional_efficiency_3m",
                                                      "same_direction_ratio_3m",
                                                      "last_candle_body",
                                                      "last_candle_close_location",
                                                      "direction",
                                                      "rapid_directional_move",
                                                      "reversal_risk",
                                                      "blocks_martingale",
                                                      "martingale_restricted_side",
                                                      "reason"}));
  EXPECT_EQ(shock["window_5m"], 5);
  EXPECT_EQ(shock["baseline_atr"], 0.4);                 // (0.4 + 0.4) / 2
  EXPECT_EQ(shock["net_displacement_3m"], 0.05);         // 10.15 - 10.1
  EXPECT_EQ(shock["net_displacement_5m"], 0.15);         // 10.15 - 10
  EXPECT_EQ(shock["range_3m"], 0.3);                     // 10.2 - 9.9
  EXPECT_EQ(shock["displacement_atr_ratio"], 0.125);     // 0.05 / 0.4, 4 decimals
  EXPECT_EQ(shock["directional_efficiency_3m"], 0.2);    // 0.05 / (0.1 + 0.05 + 0.1)
  EXPECT_EQ(shock["last_candle_close_location"], 0.75);  // (10.15 - 10) / 0.2
  EXPECT_EQ(shock["same_direction_ratio_3m"], 0.6667);   // 2 of 3 bodies point up
  EXPECT_EQ(shock["reason"], "最近M1未形成足够独立证据的急速单边");
}

// ---- Short-term pressure -------------------------------------------------------------------------

Json shock_record(const char* direction, bool rapid, bool reversal) {
  return Json{
      {"available", true}, {"direction", direction}, {"rapid_directional_move", rapid}, {"reversal_risk", reversal}};
}

// A frame feature whose last three recent bars move `per_bar` each with full bodies.
Json moving_frame(double per_bar, double atr) {
  Json recent = Json::array();
  double price = 100.0;
  for (int i = 0; i < 5; ++i) {
    recent.push_back(Json{{"open", price},
                          {"high", std::max(price, price + per_bar) + 0.1},
                          {"low", std::min(price, price + per_bar) - 0.1},
                          {"close", price + per_bar}});
    price += per_bar;
  }
  return Json{{"atr14", atr}, {"recent_bars", recent}};
}

Json delta_m1(const std::vector<Json>& deltas) {
  Json recent = Json::array();
  for (const Json& delta : deltas) {
    Json row{{"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}};
    if (!delta.is_discarded()) row["delta"] = delta;
    recent.push_back(std::move(row));
  }
  return Json{{"delta_available", !recent.empty()}, {"recent_bars", recent}};
}

TEST(ShortTermPressure, ScoresAndStates) {
  struct Case {
    const char* name;
    Json snapshot;
    double score;
    const char* state;
    const char* execution;
    const char* direction;
  };
  const Case cases[] = {
      {"rapid move alone: 55", Json{{"micro_shock", shock_record("LONG", true, false)}}, 55, "DIRECTIONAL_PRESSURE",
       "TRADER_BREAKOUT_OR_PULLBACK", "LONG"},
      {"with reversal risk: 65", Json{{"micro_shock", shock_record("LONG", true, true)}}, 65, "DIRECTIONAL_PRESSURE",
       "TRADER_BREAKOUT_OR_PULLBACK", "LONG"},
      {"and aligned M5 of 3 ATR: 91",
       Json{{"micro_shock", shock_record("LONG", true, true)}, {"timeframes", {{"m5", moving_frame(1.0, 1.0)}}}}, 91,
       "SHOCK", "BOTTOM_CONFIRMATION", "LONG"},
      {"aligned M5 without reversal: 81",
       Json{{"micro_shock", shock_record("long", true, false)}, {"timeframes", {{"m5", moving_frame(1.0, 1.0)}}}}, 81,
       "SHOCK", "TRADER_BREAKOUT_OR_PULLBACK", "LONG"},
      {"M5 under 1.5 ATR and M15: 18 + 12 + 8 (mild Delta)",
       Json{{"micro_shock", shock_record("NONE", false, false)},
            {"timeframes",
             {{"m5", moving_frame(-0.3, 1.0)},
              {"m15", moving_frame(-0.2, 1.0)},
              {"m1", delta_m1({-1, -1, 1, -1, -1, 1, -1, 1})}}}},
       38, "PRESSURE_WATCH", "REDUCED_MARTINGALE_OR_TRADER_SETUP", "SHORT"},
      {"M5 against the shock adds nothing",
       Json{{"micro_shock", shock_record("LONG", false, false)}, {"timeframes", {{"m5", moving_frame(-1.0, 1.0)}}}}, 0,
       "NORMAL", "MARTINGALE_OR_TRADER_SETUP", "LONG"},
      {"nothing at all", Json::object(), 0, "NORMAL", "MARTINGALE_OR_TRADER_SETUP", "NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json pressure = short_term_pressure(c.snapshot);
    EXPECT_EQ(pressure["score"], c.score);
    EXPECT_EQ(pressure["state"], c.state);
    EXPECT_EQ(pressure["preferred_execution"], c.execution);
    EXPECT_EQ(pressure["direction"], c.direction);
  }

  const Json top = short_term_pressure(cases[2].snapshot);
  EXPECT_EQ(top["evidence"],
            Json::array({"M1出现快速单边位移", "快速位移后存在超跌/超涨反转风险", "M5与短线方向一致且路径效率偏高"}));
  EXPECT_EQ(top["reason"], "M1出现快速单边位移；快速位移后存在超跌/超涨反转风险；M5与短线方向一致且路径效率偏高");
  EXPECT_EQ(top["m5"], (Json{{"available", true},
                             {"direction", "LONG"},
                             {"efficiency", 1.0},
                             {"displacement_atr", 3.0},
                             {"same_direction_ratio", 1.0},
                             {"net_displacement_price_units", 3.0}}));
  EXPECT_EQ(top["m15"], (Json{{"available", false},
                              {"direction", "NONE"},
                              {"efficiency", 0.0},
                              {"displacement_atr", 0.0},
                              {"same_direction_ratio", 0.0}}));
  const Json mild = short_term_pressure(cases[4].snapshot);
  EXPECT_EQ(mild["evidence"].back(), "M1 Delta有62%同向性，但尚未达到持续压力确认");
  EXPECT_EQ(short_term_pressure(cases[6].snapshot)["reason"], "未形成独立短线方向压力证据");
}

TEST(ShortTermPressure, DirectionAndDeltaEvidence) {
  // No shock direction: M5 SHORT wins over M15 LONG.
  Json snapshot{{"micro_shock", shock_record("NONE", false, false)},
                {"timeframes", {{"m5", moving_frame(-0.1, 1.0)}, {"m15", moving_frame(0.1, 1.0)}}}};
  EXPECT_EQ(short_term_pressure(snapshot)["direction"], "SHORT");

  // Both frames flat: sustained M1 Delta gives the direction and 18 points.
  snapshot["timeframes"] = Json{{"m5", moving_frame(0.0, 1.0)},
                                {"m15", moving_frame(0.0, 1.0)},
                                {"m1", delta_m1({-2, 3, nullptr, 1, 2, "abc", 4, 5})}};
  Json pressure = short_term_pressure(snapshot);
  EXPECT_EQ(pressure["direction"], "LONG");
  EXPECT_EQ(pressure["delta_observations"], 7);  // "abc" is not one; null is a zero observation
  EXPECT_EQ(pressure["delta_directional_observations"], 6);
  EXPECT_EQ(pressure["delta_persistence"], 0.8333);
  EXPECT_EQ(pressure["delta_pressure"], true);
  EXPECT_EQ(pressure["score"], 18.0);
  EXPECT_EQ(pressure["evidence"], Json::array({"M1 Delta最近6根有83%持续LONG压力"}));

  // Four up and four down: LONG by the tie rule, persistence 0.5, no pressure, no points.
  snapshot["timeframes"]["m1"] = delta_m1({1, -1, 1, -1, 1, -1, 1, -1});
  pressure = short_term_pressure(snapshot);
  EXPECT_EQ(pressure["delta_direction"], "LONG");
  EXPECT_EQ(pressure["delta_persistence"], 0.5);
  EXPECT_EQ(pressure["delta_pressure"], false);
  EXPECT_EQ(pressure["direction"], "NONE");
  EXPECT_EQ(pressure["score"], 0.0);

  // Only the last eight recent bars count; bars without a delta key are no observations.
  snapshot["timeframes"]["m1"] = delta_m1({-5, -5, -5, 1, 1, Json(Json::value_t::discarded), 1, 1, 1, 1});
  pressure = short_term_pressure(snapshot);
  EXPECT_EQ(pressure["delta_observations"], 7);
  EXPECT_EQ(pressure["delta_directional_observations"], 7);
  EXPECT_EQ(pressure["delta_persistence"], 0.8571);  // 6 of 7 up once only the last eight count
  EXPECT_EQ(keys_of(pressure),
            (std::vector<std::string>{"state", "score", "direction", "preferred_execution", "m5", "m15",
                                      "delta_available", "delta_observations", "delta_evidence_sufficient",
                                      "delta_directional_observations", "delta_directional_evidence_sufficient",
                                      "delta_direction", "delta_persistence", "delta_pressure", "evidence", "reason"}));
}

// ---- Forward market outlook ------------------------------------------------------------------------

struct OutlookInput {
  std::optional<double> eff30, eff60, same, cpe30, overlap, alternation, expansion, location, m5_eff, m15_eff;
};

Json outlook_of(const OutlookInput& in, std::span<const FeatureBar> m5 = {}, std::span<const FeatureBar> m15 = {}) {
  Json horizon = Json::object(), regime = Json::object(), frames = Json::object();
  auto put = [](Json& record, const char* key, std::optional<double> value) {
    if (value) record[key] = *value;
  };
  Json last30 = Json::object(), last60 = Json::object();
  put(last30, "directional_efficiency", in.eff30);
  put(last30, "same_direction_closes_ratio", in.same);
  put(last60, "directional_efficiency", in.eff60);
  horizon["last_30m"] = last30;
  horizon["last_60m"] = last60;
  put(regime, "close_path_efficiency", in.cpe30);
  put(regime, "average_consecutive_range_overlap", in.overlap);
  put(regime, "close_direction_alternation_ratio", in.alternation);
  put(regime, "recent_range_expansion_ratio", in.expansion);
  put(regime, "close_location_in_window", in.location);
  if (in.m5_eff) frames["m5"] = Json{{"directional_efficiency", *in.m5_eff}};
  if (in.m15_eff) frames["m15"] = Json{{"directional_efficiency", *in.m15_eff}};
  return forward_market_outlook(frames, horizon, regime, m5, m15);
}

TEST(ForwardMarketOutlook, StrengthsAndHints) {
  struct Case {
    const char* name;
    OutlookInput in;
    int range, one_way;
    bool pretrend, confirmed;
    const char* hint;
  };
  const Case cases[] = {
      {"clean range reaches the 92 ceiling",
       {0.2, 0.2, 0.3, {}, 0.5, 0.5, 1.0, 0.5, 0.2, 0.2},
       92,
       0,
       false,
       false,
       "tradeable_rotation"},
      {"every one-way step at its top: 100",
       {0.8, 0.8, 0.8, {}, 0.0, 0.0, 1.6, 0.9, 0.7, 0.6},
       0,
       100,
       false,
       true,
       "pause_new_ladder"},
      {"pretrend watch",
       {0.62, 0.5, 0.62, {}, 0.0, 0.0, 1.3, 0.5, 0.1, 0.1},
       17,
       49,
       true,
       false,
       "observe_transition"},
      {"middling range: short authorisation",
       {0.45, 0.45, 0.5, {}, 0.35, 0.35, 1.2, 0.5, 0.1, 0.1},
       49,
       0,
       false,
       false,
       "short_authorization"},
      {"steady one-way at the edge is confirmed from 65",
       {0.8, 0.8, 0.75, {}, 0.0, 0.0, 1.0, 0.1, 0.1, 0.1},
       16,
       68,
       false,
       true,
       "pause_new_ladder"},
      {"nothing known", {}, 56, 0, false, false, "short_authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outlook = outlook_of(c.in);
    EXPECT_EQ(outlook["range_case_strength"], c.range);
    EXPECT_EQ(outlook["one_way_risk_strength"], c.one_way);
    EXPECT_EQ(outlook["pretrend_watch"], c.pretrend);
    EXPECT_EQ(outlook["confirmed_one_way"], c.confirmed);
    EXPECT_EQ(outlook["authorization_hint"], c.hint);
    EXPECT_EQ(outlook["horizon_minutes"], 30);
  }
  const Json range = outlook_of(cases[0].in);
  EXPECT_EQ(range["range_evidence"], Json::array({"30分钟方向效率低", "60分钟净位移未持续扩大", "相邻K线重叠较多",
                                                  "收盘方向交替", "近期波幅未扩张"}));
  const Json one_way = outlook_of(cases[1].in);
  EXPECT_EQ(one_way["one_way_evidence"],
            Json::array({"30分钟方向效率持续偏高", "60分钟净位移占比偏高", "同向收盘占比偏高", "近期真实波幅明显扩张",
                         "价格贴近窗口边界且回撤变浅"}));
  EXPECT_EQ(keys_of(one_way),
            (std::vector<std::string>{"horizon_minutes", "range_case_strength", "one_way_risk_strength",
                                      "range_evidence", "one_way_evidence", "pretrend_watch", "confirmed_one_way",
                                      "authorization_hint", "interpretation"}));
}

TEST(ForwardMarketOutlook, StoredZeroIsAValue) {
  // A close exactly at the window low is at the boundary (location 0, not the 0.5 fallback).
  Json outlook = outlook_of({0.5, 0.0, 0.0, {}, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(outlook["one_way_evidence"], Json::array({"价格贴近窗口边界且回撤变浅"}));
  EXPECT_EQ(outlook["one_way_risk_strength"], 24);  // 12 (eff30 >= 0.5) + 12 (boundary)

  // A stored 30-minute efficiency of 0 is used, not replaced by the 30-bar close-path efficiency.
  outlook = outlook_of({0.0, 0.0, 0.0, 0.9, 0.0, 0.0, 1.0, 0.5, 0.0, 0.0});
  EXPECT_EQ(outlook["range_evidence"][0], "30分钟方向效率低");
  // Missing, it falls back to that close-path efficiency.
  outlook = outlook_of({{}, 0.0, 0.0, 0.9, 0.0, 0.0, 1.0, 0.5, 0.0, 0.0});
  EXPECT_EQ(outlook["range_evidence"][0], "60分钟净位移未持续扩大");
  EXPECT_EQ(outlook["one_way_evidence"][0], "30分钟方向效率持续偏高");

  // M15 bars whose last eight closes return to where they started have efficiency 0, and that 0
  // replaces the feature's 12-bar value: M5/M15 are not aligned.
  std::vector<FeatureBar> m15;
  for (double close : {1.0, 1.2, 1.4, 1.6, 2.0, 2.2, 2.0, 2.2, 2.0, 2.2, 2.0, 2.0}) {
    m15.push_back(fbar(close, close + 0.1, close - 0.1, close));
  }
  const OutlookInput aligned{0.0, 0.0, 0.0, {}, 0.0, 0.0, 1.0, 0.5, 0.9, 0.9};
  EXPECT_EQ(outlook_of(aligned)["one_way_evidence"], Json::array({"M5/M15方向效率同步偏高"}));
  EXPECT_EQ(outlook_of(aligned, {}, m15)["one_way_evidence"], Json::array());
}

}  // namespace
}  // namespace brightloom
