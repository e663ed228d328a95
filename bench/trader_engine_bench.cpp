// The trader engine's entry counter: `_reconcile_entry_times` reads every archived lifecycle record
// and every order record of the scope, and runs at every analysis and every fill. Fixture: 200
// lifecycle archives and 5000 order records (one in ten an "entry_filled").
// Run: build/bin/bench_trader_engine

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "brightloom/base/json_file.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_bridge_service.h"

namespace {

namespace fs = std::filesystem;
using brightloom::Json;

void BM_ReconcileEntryTimes(benchmark::State& state) {
  brightloom::testing::FakeMt5 mt5;
  brightloom::testing::TempDir root;
  auto config = std::make_shared<brightloom::Config>(brightloom::Config::defaults(root.path()));
  brightloom::remember_mt5_account(root.path(), mt5.bridge->read_state());
  brightloom::pure_ai::PureAIEngineOptions options;
  options.clock = &mt5.clock;
  options.sleep = mt5.service->sleeper();
  options.start_loop = false;
  options.root = root.path();
  std::shared_ptr<brightloom::Mt5Bridge> bridge(mt5.bridge.get(), [](brightloom::Mt5Bridge*) {});
  brightloom::pure_ai::PureAIEngine engine(config, nullptr, nullptr, bridge, "", options);
  const double now = mt5.service->now();
  for (int i = 0; i < 200; ++i) {
    brightloom::write_json_atomic(engine.log_root() / "lifecycle" / ("trade_" + std::to_string(i) + ".json"),
                                  Json{{"trade_id", std::to_string(i)},
                                       {"filled_timestamp", now - 60.0 * i},
                                       {"broker_position_id", std::to_string(1000 + i)}});
  }
  for (int i = 0; i < 5000; ++i) {
    const bool fill = i % 10 == 0;
    engine._log("orders", Json{{"event", fill ? "entry_filled" : "entry_submitted"},
                               {"broker_position_id", std::to_string(1000 + i % 300)},
                               {"filled_timestamp", now - 7.0 * i}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine._reconcile_entry_times(now));
}
BENCHMARK(BM_ReconcileEntryTimes)->Unit(benchmark::kMillisecond);

}  // namespace
