// The trader engine's entry counter: `_reconcile_entry_times` rebuilds the fills of the last hour
// from every archived lifecycle record and every order record of the scope, and runs at every
// analysis and every fill. Fixture (written once for every benchmark and repetition): 200
// lifecycle archives and 5000 order records (one in ten an "entry_filled"). The first call of a
// fresh engine parses every file; later calls over unchanged files reuse the parsed evidence.
// Run: build/bin/bench_trader_engine

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_bridge_service.h"

namespace {

namespace fs = std::filesystem;
using brightloom::Json;
using brightloom::pure_ai::PureAIEngine;

struct Scope {
  brightloom::testing::FakeMt5 mt5;
  brightloom::testing::TempDir root;
  std::shared_ptr<brightloom::Config> config =
      std::make_shared<brightloom::Config>(brightloom::Config::defaults(root.path()));
  double now = 0;

  Scope() {
    brightloom::remember_mt5_account(root.path(), mt5.bridge->read_state());
    now = mt5.service->now();
    const auto engine = make();
    const fs::path logs = engine->log_root();
    for (int i = 0; i < 200; ++i) {
      brightloom::write_json_atomic(logs / "lifecycle" / ("trade_" + std::to_string(i) + ".json"),
                                    Json{{"trade_id", std::to_string(i)},
                                         {"filled_timestamp", now - 60.0 * i},
                                         {"broker_position_id", std::to_string(1000 + i)}});
    }
    // The records `_log` writes, without its name search (the fake clock stands still).
    const std::string beijing = brightloom::beijing_iso_text(mt5.clock.now());
    for (int i = 0; i < 5000; ++i) {
      const bool fill = i % 10 == 0;
      brightloom::testing::write_file(logs / "orders" / ("r" + std::to_string(100000 + i) + ".txt"),
                                      brightloom::loose::dump_indented(
                                          Json{{"time_beijing", beijing},
                                               {"event", fill ? "entry_filled" : "entry_submitted"},
                                               {"broker_position_id", std::to_string(1000 + i % 300)},
                                               {"filled_timestamp", now - 7.0 * i}}));
    }
  }

  std::unique_ptr<PureAIEngine> make() {
    brightloom::pure_ai::PureAIEngineOptions options;
    options.clock = &mt5.clock;
    options.sleep = mt5.service->sleeper();
    options.start_loop = false;
    options.root = root.path();
    std::shared_ptr<brightloom::Mt5Bridge> bridge(mt5.bridge.get(), [](brightloom::Mt5Bridge*) {});
    return std::make_unique<PureAIEngine>(config, nullptr, nullptr, bridge, "", options);
  }
};

Scope& shared_scope() {
  static Scope scope;
  return scope;
}

void BM_ReconcileEntryTimesFirstCall(benchmark::State& state) {
  Scope& scope = shared_scope();
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = scope.make();  // a fresh engine has parsed nothing yet
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->_reconcile_entry_times(scope.now));
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReconcileEntryTimesFirstCall)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ReconcileEntryTimes(benchmark::State& state) {
  Scope& scope = shared_scope();
  const auto engine = scope.make();
  engine->_reconcile_entry_times(scope.now);
  for (auto _ : state) benchmark::DoNotOptimize(engine->_reconcile_entry_times(scope.now));
}
BENCHMARK(BM_ReconcileEntryTimes)->Unit(benchmark::kMillisecond);

}  // namespace
