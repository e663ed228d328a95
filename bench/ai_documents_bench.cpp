// The local work of one martingale analysis on a full-size market (1000 bars in each of the six
// frames, external Delta merged into m1..h1): the feature snapshot alone, then the AI1 and AI2
// documents built from it and serialised as they go on the wire. Argument 1: Delta on all 1000
// bars of m1..h1; 0: Delta on the recent bars the engines usually enrich (60, 24, 12, 4). One
// analysis's local work is meant to stay well under 5 ms.
// Run: build/bin/bench_ai_documents

#include <array>
#include <cmath>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/market_features.h"
#include "brightloom/martingale/ai_documents.h"
#include "brightloom/runtime/scope.h"

namespace {

using brightloom::BarSeries;
using brightloom::BrokerMarketSnapshot;
using brightloom::Json;
using brightloom::Timeframe;
namespace martingale = brightloom::martingale;

constexpr int kBars = 1000;
constexpr std::int64_t kNow = 1767225600;

// Typed bars straight into the snapshot: a seeded walk with periodic bursts, prices to cents.
BarSeries walk(std::int64_t period, std::uint32_t seed) {
  BarSeries bars;
  bars.reserve(kBars);
  std::uint32_t state = seed * 2654435761u + 12345u;
  auto uniform = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (state & 0xFFFFFF) / static_cast<double>(0x1000000);
  };
  double price = 2350.0;
  const std::int64_t first = (kNow / period) * period - (kBars - 1) * period;
  for (int i = 0; i < kBars; ++i) {
    brightloom::Bar bar;
    bar.time = first + i * period;
    bar.has_time_utc = true;
    bar.open = price;
    bar.close = std::round((price + (uniform() - 0.5) * 1.6 + (i % 89 < 4 ? 1.2 : 0.0)) * 100.0) / 100.0;
    bar.high = std::round((std::max(bar.open, bar.close) + uniform() * 0.5) * 100.0) / 100.0;
    bar.low = std::round((std::min(bar.open, bar.close) - uniform() * 0.5) * 100.0) / 100.0;
    bar.volume = 40 + std::floor(uniform() * 160);
    bar.tick_volume = bar.volume;
    bar.present = brightloom::Bar::kTime | brightloom::Bar::kVolume | brightloom::Bar::kTickVolume;
    bars.push_back(bar);
    price = bar.close;
  }
  return bars;
}

BrokerMarketSnapshot make_market(bool full_delta) {
  {
    BrokerMarketSnapshot m;
    m.fields() = Json{{"symbol", "XAUUSDc"},
                      {"bid", 2350.11},
                      {"ask", 2350.31},
                      {"source", "MT5 Broker"},
                      {"quote_age_seconds", 0.4},
                      {"latest_bar_age_seconds", 20},
                      {"symbol_rules", {{"digits", 2}, {"point", 0.01}, {"tick_size", 0.01}, {"volume_min", 0.01}}}};
    const std::array<std::pair<Timeframe, std::int64_t>, 6> frames = {
        {{Timeframe::kM1, 60}, {Timeframe::kM5, 300}, {Timeframe::kM15, 900},
         {Timeframe::kH1, 3600}, {Timeframe::kH4, 14400}, {Timeframe::kD1, 86400}}};
    Json flow_frames = Json::object();
    std::uint32_t seed = 1;
    for (const auto& [frame, period] : frames) {
      BarSeries bars = walk(period, seed++);
      if (period <= 3600) {
        Json rows = Json::array();
        const std::size_t recent = period == 60 ? 60 : period == 300 ? 24 : period == 900 ? 12 : 4;
        for (std::size_t i = full_delta ? 0 : bars.size() - recent; i < bars.size(); ++i) {
          const double delta = (i % 3 == 0 ? -1.0 : 1.0) * (8.0 + static_cast<double>(i % 11));
          rows.push_back(Json{{"mt5_bar_time", bars[i].time}, {"volume", 90.0}, {"binance_delta", delta},
                              {"delta_ratio", delta / 90.0}});
        }
        flow_frames[std::string(brightloom::timeframe_key(frame))] =
            Json{{"requested_mt5_bars", kBars}, {"aligned_bars", kBars}, {"bars", rows}};
      }
      m.set_bars(frame, std::move(bars));
    }
    m.fields()["external_time_aligned_order_flow"] =
        Json{{"source", "Binance Futures"}, {"symbol", "XAUUSDT"}, {"available", true}, {"timeframes", flow_frames}};
    return m;
  }
}

const BrokerMarketSnapshot& market_for(const benchmark::State& state) {
  static const BrokerMarketSnapshot full = make_market(true);
  static const BrokerMarketSnapshot recent = make_market(false);
  return state.range(0) ? full : recent;
}

martingale::Ai1Context context() {
  martingale::Ai1Context c;
  c.instrument_context = brightloom::instrument_context("XAUUSDc");
  c.probability_context = Json{{"martingale_ai_settings", {{"execution_mode", "ai_pending"}}}};
  c.balance_change = Json{{"direction", "unavailable"}};
  return c;
}

const Json kAi1Answer = {{"summary", "区间轮动"},
                         {"trend_risk", 0.4},
                         {"scenario_probabilities", {{"next_30m_large_trend_probability", 0.3}}}};

// The AI2 document as it goes on the wire, after AI1 answered.
std::string ai2_wire_text(const BrokerMarketSnapshot& market, const Json& features, const martingale::Ai1Context& c) {
  martingale::Ai2Inputs inputs;
  inputs.market = &market;
  inputs.features = &features;
  inputs.context = &c;
  inputs.execution_symbol = "XAUUSDc";
  inputs.ai1_record = martingale::normalize_ai1_answer(kAi1Answer);
  inputs.account_exposure = martingale::account_exposure(std::nullopt);
  return brightloom::loose::dump_spaced(martingale::build_ai2_document(inputs));
}

void BM_SummarizeMarket(benchmark::State& state) {
  const BrokerMarketSnapshot& market = market_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(brightloom::summarize_market(market));
}
BENCHMARK(BM_SummarizeMarket)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The snapshot taken over by the AI1 document (the copy is made outside the timing).
void BM_Ai1Document(benchmark::State& state) {
  const Json features = brightloom::summarize_market(market_for(state));
  const martingale::Ai1Context c = context();
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = features;
    state.ResumeTiming();
    const Json document = martingale::build_ai1_document(std::move(copy), c);
    benchmark::DoNotOptimize(brightloom::loose::dump_spaced(document));
  }
}
BENCHMARK(BM_Ai1Document)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Ai2Document(benchmark::State& state) {
  const Json features = martingale::retained_features(brightloom::summarize_market(market_for(state)));
  const martingale::Ai1Context c = context();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ai2_wire_text(market_for(state), features, c));
  }
}
BENCHMARK(BM_Ai2Document)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The whole local part of one analysis: features, both documents, both serialisations.
void BM_AnalysisLocalWork(benchmark::State& state) {
  const martingale::Ai1Context c = context();
  const BrokerMarketSnapshot& market = market_for(state);
  for (auto _ : state) {
    Json snapshot = brightloom::summarize_market(market);
    const Json features = martingale::retained_features(snapshot);
    benchmark::DoNotOptimize(brightloom::loose::dump_spaced(martingale::build_ai1_document(std::move(snapshot), c)));
    benchmark::DoNotOptimize(ai2_wire_text(market, features, c));
  }
}
BENCHMARK(BM_AnalysisLocalWork)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
