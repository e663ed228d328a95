// The hybrid classifier and the two route builds of a cycle on a full-size market snapshot (1000
// bars in each of the six frames, external Delta merged into m1..h1), beside summarize_market alone,
// and one cycle's evidence built from one summary against a summary for each use.
// Run: build/bin/bench_hybrid_route

#include <string>

#include <benchmark/benchmark.h>

#include "brightloom/hybrid/hybrid_classifier.h"
#include "brightloom/hybrid/hybrid_router.h"
#include "brightloom/market/market_features.h"
#include "support/bar_fixtures.h"
#include "support/fake_clock.h"

namespace {

using brightloom::BrokerMarketSnapshot;
using brightloom::Json;
using brightloom::MarketFeatureSnapshot;
using brightloom::Timeframe;

constexpr int kBars = 1000;

const brightloom::testing::MarketRecipe& fixture() {
  static const brightloom::testing::MarketRecipe value = [] {
    brightloom::testing::MarketRecipe s;
    s.count = kBars;
    return s;
  }();
  return value;
}

// Delta for every bar of m1..h1, as the order-flow feed aligns it to the broker's bars.
BrokerMarketSnapshot full_market() {
  BrokerMarketSnapshot market = brightloom::testing::market_snapshot(fixture());
  Json frames = Json::object();
  int k = 0;
  for (Timeframe frame : {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15, Timeframe::kH1}) {
    Json rows = Json::array();
    for (const brightloom::Bar& bar : market.bars(frame)) {
      const double delta = (k % 3 == 0 ? -1.0 : 1.0) * (10.0 + k % 7);
      ++k;
      rows.push_back(Json{{"mt5_bar_time", bar.time},
                          {"binance_volume", 80.0},
                          {"binance_delta", delta},
                          {"delta_ratio", delta / 80.0}});
    }
    frames[std::string(brightloom::timeframe_key(frame))] =
        Json{{"requested_mt5_bars", kBars}, {"aligned_bars", kBars}, {"bars", std::move(rows)}};
  }
  market.fields()["external_time_aligned_order_flow"] =
      Json{{"source", "Binance Futures"}, {"symbol", "XAUUSDT"}, {"timeframes", std::move(frames)}};
  return market;
}

const BrokerMarketSnapshot& market() {
  static const BrokerMarketSnapshot value = full_market();
  return value;
}

// The compact market the cycle sends to the AIs: each frame's recent bars cut to the last 12.
Json compact(const MarketFeatureSnapshot& features) {
  Json out = features;
  for (auto& [name, frame] : out["timeframes"].items()) {
    Json& rows = frame["recent_bars"];
    if (rows.is_array() && rows.size() > 12) rows.erase(rows.begin(), rows.end() - 12);
  }
  return out;
}

brightloom::HybridClassifyOptions options() {
  brightloom::HybridClassifyOptions o;
  o.now = fixture().now;
  return o;
}

const Json kAi1 = {{"regime", "RANGE"},
                   {"reversal_risk", 40},
                   {"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", false}}}};

void two_routes(const Json& compact_market, const Json& classification) {
  Json first = brightloom::build_hybrid_strategy_route(compact_market, classification, 5);
  Json second = brightloom::build_hybrid_strategy_route(compact_market, classification, 5, kAi1);
  benchmark::DoNotOptimize(first);
  benchmark::DoNotOptimize(second);
}

void BM_SummarizeMarket(benchmark::State& state) {
  const brightloom::testing::FakeClock clock(fixture().now);
  for (auto _ : state) {
    MarketFeatureSnapshot features = brightloom::summarize_market(market(), clock);
    benchmark::DoNotOptimize(features);
  }
}
BENCHMARK(BM_SummarizeMarket)->Unit(benchmark::kMillisecond);

// The classifier on the broker snapshot: its own summary, the regime and its own route.
void BM_ClassifyBrokerSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    Json classification = brightloom::classify_hybrid_regime(market(), options());
    benchmark::DoNotOptimize(classification);
  }
}
BENCHMARK(BM_ClassifyBrokerSnapshot)->Unit(benchmark::kMillisecond);

// The classifier on a feature snapshot built beforehand.
void BM_ClassifyFeatureSnapshot(benchmark::State& state) {
  const MarketFeatureSnapshot features =
      brightloom::summarize_market(market(), brightloom::testing::FakeClock(fixture().now));
  for (auto _ : state) {
    Json classification = brightloom::classify_hybrid_regime(features, options());
    benchmark::DoNotOptimize(classification);
  }
}
BENCHMARK(BM_ClassifyFeatureSnapshot)->Unit(benchmark::kMillisecond);

// The cycle's two route builds (before and after AI1) on the compact market.
void BM_TwoRouteBuilds(benchmark::State& state) {
  const MarketFeatureSnapshot features =
      brightloom::summarize_market(market(), brightloom::testing::FakeClock(fixture().now));
  const Json classification = brightloom::classify_hybrid_regime(features, options());
  const Json compact_market = compact(features);
  for (auto _ : state) two_routes(compact_market, classification);
}
BENCHMARK(BM_TwoRouteBuilds)->Unit(benchmark::kMicrosecond);

// Cutting the feature snapshot down to the compact market.
void BM_CompactCopy(benchmark::State& state) {
  const MarketFeatureSnapshot features =
      brightloom::summarize_market(market(), brightloom::testing::FakeClock(fixture().now));
  for (auto _ : state) {
    Json cut = compact(features);
    benchmark::DoNotOptimize(cut);
  }
}
BENCHMARK(BM_CompactCopy)->Unit(benchmark::kMillisecond);

// One summary serves the classifier and, cut down, the compact market.
void BM_CycleEvidenceOneSummary(benchmark::State& state) {
  const brightloom::testing::FakeClock clock(fixture().now);
  for (auto _ : state) {
    const MarketFeatureSnapshot features = brightloom::summarize_market(market(), clock);
    const Json classification = brightloom::classify_hybrid_regime(features, options());
    two_routes(compact(features), classification);
  }
}
BENCHMARK(BM_CycleEvidenceOneSummary)->Unit(benchmark::kMillisecond);

// The classifier summarises the broker snapshot itself and the cycle summarises it again.
void BM_CycleEvidenceTwoSummaries(benchmark::State& state) {
  const brightloom::testing::FakeClock clock(fixture().now);
  for (auto _ : state) {
    const Json classification = brightloom::classify_hybrid_regime(market(), options());
    const MarketFeatureSnapshot features = brightloom::summarize_market(market(), clock);
    two_routes(compact(features), classification);
  }
}
BENCHMARK(BM_CycleEvidenceTwoSummaries)->Unit(benchmark::kMillisecond);

}  // namespace
