// The candidate planner and the volatility check on a full exchange market snapshot (m1 240, m5 180,
// m15 160, h1 120, h4 90 and d1 45 bars), as the analysis jobs call them.
#include <cmath>
#include <string>

#include <benchmark/benchmark.h>

#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/policy.h"

namespace {

using brightloom::ExchangeRules;
using brightloom::Json;

// Both dates the bars and is passed as the current time, so the age of the data is the same on
// each run.
constexpr double kNow = 1700000000.0;

// A deterministic wandering series whose newest bar closed 30 s ago.
Json frame(double length, int count, double amplitude) {
  Json rows = Json::array();
  // The newest bar closes on the last frame boundary at or before kNow - 30. For a length of 60,
  // 1699999970 floors to 1699999920, and the last of the 240 bars opens 60 s before that.
  const double first = std::floor((kNow - 30) / length) * length - length * count;
  for (int i = 0; i < count; ++i) {
    // The centre stays within 1.5 amplitudes of 100, and the swing between 0.4 and 0.7 of an
    // amplitude. The close moves at most a fifth of the swing from the centre, so it stays between
    // low and high.
    const double centre = 100.0 + amplitude * (std::sin(i * 0.37) + 0.5 * std::sin(i * 1.9));
    const double swing = amplitude * (0.4 + 0.3 * std::fabs(std::cos(i * 0.83)));
    const double close = std::round((centre + 0.2 * swing * std::sin(i * 2.3)) * 100) / 100;
    rows.push_back({{"time", first + length * i},
                    {"open", centre},
                    {"high", std::round((centre + swing) * 100) / 100},
                    {"low", std::round((centre - swing) * 100) / 100},
                    {"close", close},
                    {"volume", 10.0}});
  }
  return rows;
}

Json full_market() {
  // Quoted below the recent range, where breakouts and pullbacks both survive their costs.
  return {{"bid", 96.0},
          {"ask", 96.01},
          {"timeframes",
           {{"m1", frame(60, 240, 0.3)},
            {"m5", frame(300, 180, 0.6)},
            {"m15", frame(900, 160, 1.0)},
            {"h1", frame(3600, 120, 2.0)},
            {"h4", frame(14400, 90, 4.0)},
            {"d1", frame(86400, 45, 8.0)}}}};
}

ExchangeRules rules() {
  ExchangeRules r;
  r.filters = {{"PRICE_FILTER", {{"tickSize", "0.01"}}}, {"LOT_SIZE", {{"stepSize", "0.001"}}}};
  return r;
}

// The market and rules are built before the loop, so only planning is timed, including the release
// of each result at the end of its iteration.
void BM_BuildCandidates(benchmark::State& state, const char* profile) {
  const Json market = full_market();
  const ExchangeRules symbol_rules = rules();
  std::size_t built = 0;
  for (auto _ : state) {
    auto candidates =
        brightloom::qorv_exchange::build_candidates(market, symbol_rules, profile, 0.3, 0.02, 0.05, kNow);
    built = candidates.size();
    benchmark::DoNotOptimize(candidates);
  }
  // Written once after the loop, from the last iteration's result; it shows whether the fixture
  // still yields candidates.
  state.counters["candidates"] = static_cast<double>(built);

}
BENCHMARK_CAPTURE(BM_BuildCandidates, swing, "swing")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildCandidates, position, "position")->Unit(benchmark::kMicrosecond);

void BM_VolatilityEvidence(benchmark::State& state, const char* frame_key) {
  const Json market = full_market();
  for (auto _ : state) {
    Json evidence = brightloom::qorv_exchange::volatility_evidence(market, frame_key, kNow);
    benchmark::DoNotOptimize(evidence);
  }
}
BENCHMARK_CAPTURE(BM_VolatilityEvidence, h1, "h1")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VolatilityEvidence, m15, "m15")->Unit(benchmark::kMicrosecond);

}  // namespace
