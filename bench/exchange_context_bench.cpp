// The exchange trader's market evidence on a full Binance snapshot (m1 240, m5 180, m15 160, h1 120,
// h4 90, d1 45 bars with taker Delta): the compact market per profile, which runs the feature
// snapshot over every bar, and the order-flow zones over its result. Both run once or twice in each
// analysis cycle, so they are part of the cycle's budget.
// Run: build/bin/bench_exchange_context

#include <benchmark/benchmark.h>

#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_market_fixture.h"
#include "support/fake_clock.h"

namespace {

using namespace brightloom;

const char* const kProfiles[] = {"scalp", "short", "swing", "position"};

ExchangeTimeframeProfile profile(int index) {
  Config config;
  config.set(keys::pure_ai_timeframe_profile, kProfiles[index]);
  return detail::_profile(config, "SOLUSDT");
}

const testing::ExchangeMarketRecipe kRecipe{};
const testing::FakeClock kClock{kRecipe.now};

void BM_CompactMarket(benchmark::State& state) {
  const ExchangeMarketSnapshot market = testing::exchange_market(kRecipe);
  const ExchangeTimeframeProfile selected = profile(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detail::_compact_market(market, selected, kClock));
  state.SetLabel(kProfiles[state.range(0)]);
}
BENCHMARK(BM_CompactMarket)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SignificantOrderFlowZones(benchmark::State& state) {
  const Json compact = detail::_compact_market(testing::exchange_market(kRecipe), profile(1), kClock);
  for (auto _ : state) benchmark::DoNotOptimize(detail::_significant_order_flow_zones(compact));
}
BENCHMARK(BM_SignificantOrderFlowZones)->Unit(benchmark::kMicrosecond);

// One analysis read: compact market, zones and flow issue, as the cycle builds them per market read.
void BM_AnalysisMarketEvidence(benchmark::State& state) {
  const ExchangeMarketSnapshot market = testing::exchange_market(kRecipe);
  const ExchangeTimeframeProfile selected = profile(1);
  for (auto _ : state) {
    Json compact = detail::_compact_market(market, selected, kClock);
    compact["significant_order_flow_zones"] = detail::_significant_order_flow_zones(compact);
    benchmark::DoNotOptimize(detail::_flow_issue(compact, selected));
    benchmark::DoNotOptimize(compact);
  }
}
BENCHMARK(BM_AnalysisMarketEvidence)->Unit(benchmark::kMillisecond);

}  // namespace
