// The decision-service exchange engine's local work, without network or Qorv time:
//  - one cycle step on a recorded snapshot with an own protected position: classification of the
//    rows, the intent's plan, the position of the plan's side and the stop's coverage;
//  - one entry job on a recorded Binance market (240 bars on each of m1 .. d1): the closed analysis
//    market, the compact market, the candidates and their option descriptions.
// Run: build/bin/bench_qorv_exchange_cycle

#include <benchmark/benchmark.h>

#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/qorv_exchange/client.h"
#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/policy.h"
#include "brightloom/runtime/config_keys.h"
#include "support/qorv_exchange_engine_fixture.h"

namespace {

using namespace brightloom;
using qorv_exchange::ExchangeEngine;

struct StepSetup {
  testing::QorvExchangeEngineFixture fixture{"binance"};
  Json pending;
  std::vector<Json> positions;
  std::vector<Json> orders;
  std::shared_ptr<qorv_exchange::LimitExchangeExecutor> executor;

  StepSetup() {
    fixture.make_qorv();
    const std::string id = fixture.prefix() + "e0123456789abcdef";
    const std::string order = fixture.rest_entry(id);
    ExchangeEngine& engine = fixture.restart_with(fixture.intent(id, fixture.now(), fixture.now() + 3600));
    fixture.fill_entry(order);
    engine.run_pass();  // protects the fill; the snapshot below is the recorded one
    executor = engine.isolated_binding()->executor;
    std::tie(positions, orders) = executor->snapshot();
    pending = engine.status().pending;
  }
};

// Classification, the plan and the coverage of one step; the number of own orders.
std::size_t step(const StepSetup& s) {
  const qorv_exchange::LimitExchangeExecutor& executor = *s.executor;
  std::size_t owned = 0;
  std::size_t entries = 0;
  for (const Json& row : s.orders) {
    if (!executor.owns(row)) continue;
    ++owned;
    if (qorv_exchange::client_id(row).rfind(executor.prefix() + "e", 0) == 0) ++entries;
  }
  const pure_ai::TradePlan plan = qorv_exchange::plan_from_record(s.pending["plan"]);
  const Json position = brightloom::ExchangeEngine::_position_for_side(s.positions, plan.side);
  bool covered = false;
  for (const Json& stop : executor._protective(s.orders, "s")) {
    covered = covered || executor._covers(stop, position, "s", *plan.stop_price);
  }
  benchmark::DoNotOptimize(covered);
  benchmark::DoNotOptimize(entries);
  return owned;
}

void BM_CycleStepLocalWork(benchmark::State& state) {
  StepSetup setup;
  state.SetLabel(std::to_string(step(setup)) + " own orders");
  for (auto _ : state) benchmark::DoNotOptimize(step(setup));
}
BENCHMARK(BM_CycleStepLocalWork)->Unit(benchmark::kMicrosecond);

struct EntrySetup {
  testing::QorvExchangeEngineFixture fixture{"binance"};
  ExchangeMarketSnapshot market;
  ExchangeTimeframeProfile profile;
  ExchangeRules rules;
  double now = 0.0;

  EntrySetup() {
    ExchangeEngine& engine = fixture.make_qorv();
    engine.enable();
    engine.run_pass();  // verifies the instrument: its rules
    rules = engine.isolated_binding()->executor->rules();
    fixture.set_ranging_market(100.0, 0.6, "1000");  // 240 bars a frame, read once as recorded
    market = engine.isolated_binding()->api->market("BTCUSDT");
    profile = detail::_profile(fixture.config, "BTCUSDT");
    profile.key = "swing";
    now = fixture.now();
  }
};

// The closed market, the compact market, the candidates and their descriptions; the candidates
// (`reason`: the planner's diagnostics reason).
std::size_t entry_job(const EntrySetup& s, std::string* reason = nullptr) {
  ExchangeMarketSnapshot analysis = s.market;
  analysis.timeframes.erase("m1");
  analysis.timeframes.erase("m5");
  Json market = qorv_exchange::closed_market(qorv_exchange::market_json(analysis), s.now);
  Json compact = detail::_compact_market(analysis, s.profile, s.fixture.clock);
  compact["unavailable_closed_timeframes"] = market["unavailable_closed_timeframes"];
  market["timeframe_features"] = compact["timeframe_features"];
  qorv_exchange::CandidateDiagnostics diagnostics;
  const auto candidates =
      qorv_exchange::build_candidates(market, s.rules, "swing", 0.0, 0.0, 0.0, s.now, &diagnostics);
  if (reason) *reason = diagnostics.reason;
  Json content{{"market", compact}, {"candidate_diagnostics", diagnostics.to_json()}};
  std::vector<Json> offered;
  for (const auto& candidate : candidates) offered.push_back(candidate.to_json());
  for (const Json& candidate : offered) benchmark::DoNotOptimize(qorv_exchange::candidate_description(candidate));
  benchmark::DoNotOptimize(qorv_exchange::candidate_counts(offered));
  benchmark::DoNotOptimize(content);
  return candidates.size();
}

void BM_EntryJobLocalWork(benchmark::State& state) {
  EntrySetup setup;
  try {
    std::string reason;
    const std::size_t count = entry_job(setup, &reason);
    state.SetLabel(std::to_string(count) + " candidates (" + reason + ")");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(entry_job(setup));
}
BENCHMARK(BM_EntryJobLocalWork)->Unit(benchmark::kMillisecond);

}  // namespace
