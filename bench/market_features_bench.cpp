// summarize_market on a full-size market snapshot (1000 bars in each of the six frames) with
// external Delta merged into four of them, beside reading and parsing the snapshot file alone. The
// raw simdjson parse of the same text is the floor.
// Run: build/bin/bench_market_features

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "raw_parse_floor.h"
#include "brightloom/base/json_file.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/market_features.h"

namespace {

using brightloom::Json;

constexpr int kBars = 1000;
constexpr std::int64_t kNow = 1700000000;

// A deterministic walk with rotation and bursts; prices to cents like a broker's.
Json frame_bars(std::int64_t step, std::uint64_t seed) {
  Json bars = Json::array();
  std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  double open = 2000.0;
  const std::int64_t start = (kNow / step) * step - (kBars - 1) * step;
  for (int i = 0; i < kBars; ++i) {
    const double move = (next() - 0.5) * 2.0 + (i % 97 < 6 ? 1.5 : 0.0);
    const double close = std::round((open + move) * 100.0) / 100.0;
    const double high = std::round((std::max(open, close) + next() * 0.4) * 100.0) / 100.0;
    const double low = std::round((std::min(open, close) - next() * 0.4) * 100.0) / 100.0;
    bars.push_back(Json{{"time", start + i * step},
                        {"open", open},
                        {"high", high},
                        {"low", low},
                        {"close", close},
                        {"volume", 50 + static_cast<int>(next() * 100)}});
    open = close;
  }
  return bars;
}

// `delta_rows` per frame of m1..h1 carry Delta: 0 for all 1000, else the recent part that engines
// usually send for enrichment (60 M1, 24 M5, 12 M15, 4 H1).
std::string snapshot_text_with(bool full_delta) {
  Json market{{"symbol", "XAUUSDc"},       {"bid", 2000.05},          {"ask", 2000.15},
              {"timestamp", kNow},           {"quote_age_seconds", 1.0}, {"latest_bar_age_seconds", 20},
              {"source", "MT5 Broker"},      {"symbol_rules", {{"digits", 2}, {"point", 0.01}, {"tick_size", 0.01}}}};
  const char* frames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};
  const std::int64_t steps[] = {60, 300, 900, 3600, 14400, 86400};
  Json flow_frames = Json::object();
  for (int f = 0; f < 6; ++f) {
    market[frames[f]] = frame_bars(steps[f], static_cast<std::uint64_t>(f + 1));
    if (f >= 4) continue;
    Json rows = Json::array();
    const int recent[] = {60, 24, 12, 4};
    const int first = full_delta ? 0 : kBars - recent[f];
    int k = 0;
    for (int i = first; i < kBars; ++i) {
      const Json& bar = market[frames[f]][i];
      const double delta = (k % 3 == 0 ? -1.0 : 1.0) * (10.0 + k % 7);
      ++k;
      rows.push_back(Json{{"mt5_bar_time", bar["time"]},
                          {"binance_volume", 80.0},
                          {"binance_delta", delta},
                          {"delta_ratio", delta / 80.0}});
    }
    flow_frames[frames[f]] = Json{{"requested_mt5_bars", kBars}, {"aligned_bars", kBars}, {"bars", rows}};
  }
  market["external_time_aligned_order_flow"] =
      Json{{"source", "Binance Futures"}, {"symbol", "XAUUSDT"}, {"usage", "time_aligned_delta_only_no_binance_prices"},
           {"broker_time_offset_seconds", 0}, {"timeframes", flow_frames}, {"generated_at", kNow},
           {"cache_age_seconds", 2.0}};
  return brightloom::loose::dump_compact(market);
}

const std::string& snapshot_text() {
  static const std::string text = snapshot_text_with(true);
  return text;
}

const std::filesystem::path& snapshot_file() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto file = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                ("quillmarsh_bench_market_" + std::to_string(::getpid()) + ".json");
    brightloom::write_file_atomic(file, snapshot_text());
    return file;
  }();
  // Registered after `path` exists, so it runs before `path` goes away.
  [[maybe_unused]] static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(snapshot_file(), ignored);
    });
    return true;
  }();
  return path;
}

void BM_ReadAndParseSnapshotFile(benchmark::State& state) {
  brightloom::MarketParser parser;
  const auto& path = snapshot_file();
  for (auto _ : state) {
    brightloom::BrokerMarketSnapshot snapshot = parser.parse(brightloom::read_text_file(path));
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(snapshot_text().size()));
}
BENCHMARK(BM_ReadAndParseSnapshotFile)->Unit(benchmark::kMillisecond);

// market.json as the bridge service publishes it: the same bars without the engine's order flow.
void BM_ParseMarketWithoutFlow(benchmark::State& state) {
  brightloom::MarketParser parser;
  Json market = brightloom::parse_json(snapshot_text());
  market.erase("external_time_aligned_order_flow");
  const std::string text = brightloom::loose::dump_compact(market);
  for (auto _ : state) {
    brightloom::BrokerMarketSnapshot snapshot = parser.parse(text);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseMarketWithoutFlow)->Unit(benchmark::kMillisecond);

void BM_SimdjsonRawParse(benchmark::State& state) { bench_fixture::raw_parse_floor(state, snapshot_text()); }
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMillisecond);

// Argument 1: Delta on all 1000 bars of m1..h1; 0: Delta on the recent bars only.
void BM_SummarizeMarket(benchmark::State& state) {
  brightloom::MarketParser parser;
  const brightloom::BrokerMarketSnapshot snapshot =
      parser.parse(state.range(0) ? snapshot_text() : snapshot_text_with(false));
  for (auto _ : state) {
    brightloom::MarketFeatureSnapshot features = brightloom::summarize_market(snapshot);
    benchmark::DoNotOptimize(features);
  }
}
BENCHMARK(BM_SummarizeMarket)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ReadParseAndSummarize(benchmark::State& state) {
  brightloom::MarketParser parser;
  const auto& path = snapshot_file();
  for (auto _ : state) {
    const brightloom::BrokerMarketSnapshot snapshot = parser.parse(brightloom::read_text_file(path));
    brightloom::MarketFeatureSnapshot features = brightloom::summarize_market(snapshot);
    benchmark::DoNotOptimize(features);
  }
}
BENCHMARK(BM_ReadParseAndSummarize)->Unit(benchmark::kMillisecond);

// The JSON form of the same market (exchange markets and tests take this road).
void BM_SummarizeMarketJson(benchmark::State& state) {
  const Json market = brightloom::parse_json(snapshot_text());
  for (auto _ : state) {
    brightloom::MarketFeatureSnapshot features = brightloom::summarize_market(market);
    benchmark::DoNotOptimize(features);
  }
}
BENCHMARK(BM_SummarizeMarketJson)->Unit(benchmark::kMillisecond);

}  // namespace
