// The trader engine's AI input builders on a full-size broker snapshot (1000 bars in each of the
// six frames, external Delta merged into the recent bars the engine enriches), beside the feature
// snapshot they stand on. Part of the engine's per-cycle budget.
// Run: build/bin/bench_trader_context

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/market_features.h"
#include "brightloom/pure_ai/market_context.h"

namespace {

using brightloom::Bar;
using brightloom::BarSeries;
using brightloom::BrokerMarketSnapshot;
using brightloom::Json;
using brightloom::Timeframe;
namespace detail = brightloom::pure_ai::detail;

constexpr int kBars = 1000;
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kSteps[] = {60, 300, 900, 3600, 14400, 86400};
// The order-flow windows of the short profile: the bars the engine sends for enrichment.
constexpr int kFlowBars[] = {100, 90, 60, 15};

// A seeded walk with bursts, prices to cents, UTC times ending in the forming bar.
BarSeries walk(std::int64_t step, std::uint64_t seed) {
  // Xorshift maps a zero state to zero for ever, so the state must not start at 0; the seeds 1 to
  // 6 used here meet this.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  BarSeries bars;
  bars.reserve(kBars);
  double open = 2000.0;
  // The last bar starts at the frame's latest boundary and is still open at kNow. For M1 that is
  // 1699999980, 20 s before kNow, which agrees with latest_bar_age_seconds in the snapshot.
  const std::int64_t start = (kNow / step) * step - (kBars - 1) * step;
  for (int i = 0; i < kBars; ++i) {
    Bar bar;
    bar.time = start + i * step;
    bar.time_source = static_cast<double>(bar.time);
    bar.has_time_utc = true;
    bar.open = open;
    // The first 5 bars in each run of 89 get 1.2 added, so they rise by 0.2 to 2.2, while the
    // others move at most 1.0 either way. Close, high, low and volume each take the next draw, so
    // the order of these lines fixes the series.
    bar.close = std::round((open + (next() - 0.5) * 2.0 + (i % 89 < 5 ? 1.2 : 0.0)) * 100.0) / 100.0;
    bar.high = std::round((std::max(bar.open, bar.close) + next() * 0.4) * 100.0) / 100.0;
    bar.low = std::round((std::min(bar.open, bar.close) - next() * 0.4) * 100.0) / 100.0;
    bar.volume = 50.0 + std::floor(next() * 100.0);
    bar.present = Bar::kTime | Bar::kVolume;
    bars.push_back(bar);
    open = bar.close;
  }
  return bars;
}

const BrokerMarketSnapshot& snapshot() {
  // A function-local static: the first call builds the market and later ones return the same const
  // object, so the benchmarks read equal data and cannot alter it for each other.
  static const BrokerMarketSnapshot market = [] {
    BrokerMarketSnapshot out;
    out.fields() = Json{{"symbol", "XAUUSDc"},   {"bid", 2000.05},          {"ask", 2000.15},
                        {"timestamp", kNow},      {"quote_age_seconds", 1.0}, {"latest_bar_age_seconds", 20},
                        {"source", "MT5 Broker"}, {"symbol_rules", {{"digits", 2}, {"point", 0.01}, {"tick_size", 0.01}}}};
    Json flow_frames = Json::object();
    for (int f = 0; f < 6; ++f) {
      // The cast needs the enum's values to run from M1 to D1 in the order of kSteps.
      const auto frame = static_cast<Timeframe>(f);
      BarSeries bars = walk(kSteps[f], static_cast<std::uint64_t>(f + 1));
      // kFlowBars has four entries, so H4 and D1 must not reach this block; they get no flow rows.
      if (f < 4) {
        Json rows = Json::array();
        for (int i = kBars - kFlowBars[f]; i < kBars; ++i) {
          // Every third bar is negative and the others positive: for i = 999 the delta is -(10 +
          // 5) = -15 and the ratio -15 / 80 = -0.1875.
          const double delta = (i % 3 == 0 ? -1.0 : 1.0) * (10.0 + i % 7);
          rows.push_back(Json{{"mt5_bar_time", bars[static_cast<std::size_t>(i)].time},
                              {"binance_volume", 80.0},
                              {"binance_delta", delta},
                              {"delta_ratio", delta / 80.0}});
        }
        flow_frames[std::string(brightloom::timeframe_key(frame))] =
            Json{{"requested_mt5_bars", kFlowBars[f]}, {"aligned_bars", kFlowBars[f]}, {"bars", std::move(rows)}};
      }
      // Must come after the flow rows, which copy their times from bars; the move gives the series
      // away.
      out.set_bars(frame, std::move(bars));
    }
    out.fields()["external_time_aligned_order_flow"] =
        Json{{"source", "Binance Futures"}, {"symbol", "XAUUSDT"}, {"available", true},
             {"usage", "time_aligned_delta_only_no_binance_prices"}, {"timeframes", std::move(flow_frames)},
             {"generated_at", kNow}};
    return out;
  }();
  return market;
}

const Json kShort{{"key", "short"}};

void BM_SummarizeMarket(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brightloom::summarize_market(snapshot()));
}
BENCHMARK(BM_SummarizeMarket)->Unit(benchmark::kMillisecond);

void BM_Context(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(detail::_context(snapshot()));
}
BENCHMARK(BM_Context)->Unit(benchmark::kMillisecond);

void BM_ForecastContext(benchmark::State& state) {
  // Built outside the loop, so the cut alone is timed.
  const Json context = detail::_context(snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(detail::_forecast_context(context, kShort));
}
BENCHMARK(BM_ForecastContext)->Unit(benchmark::kMicrosecond);

void BM_DecisionContext(benchmark::State& state) {
  const Json context = detail::_context(snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(detail::_decision_context(context, kShort));
}
BENCHMARK(BM_DecisionContext)->Unit(benchmark::kMicrosecond);

// Works from the snapshot itself, not from a context made out of it, so no context is prepared
// here.
void BM_MarketForDelta(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(detail::_market_for_delta(snapshot(), kShort));
}
BENCHMARK(BM_MarketForDelta)->Unit(benchmark::kMicrosecond);

void BM_CompactDelta(benchmark::State& state) {
  const Json flow = snapshot().field("external_time_aligned_order_flow");
  for (auto _ : state) benchmark::DoNotOptimize(detail::_compact_delta(flow, kShort));
}
BENCHMARK(BM_CompactDelta)->Unit(benchmark::kMicrosecond);

// What one analysis cycle builds: the context, the AI1 and AI2 cuts and the compacted flow.
void BM_CycleBuilders(benchmark::State& state) {
  // Copied once before the loop. The context below is rebuilt in each iteration because its cost
  // is part of the cycle, and both cuts read that same one.
  const Json flow = snapshot().field("external_time_aligned_order_flow");
  for (auto _ : state) {
    const Json context = detail::_context(snapshot());
    benchmark::DoNotOptimize(detail::_forecast_context(context, kShort));
    benchmark::DoNotOptimize(detail::_decision_context(context, kShort));
    benchmark::DoNotOptimize(detail::_compact_delta(flow, kShort));
  }
}
BENCHMARK(BM_CycleBuilders)->Unit(benchmark::kMillisecond);

}  // namespace
