// The trade lifecycle journal on its hot paths: `sample` with 600 retained samples (one rewrite of
// the active file each), `adaptive_exit_signal` over 360 samples in the window (the failed-second-
// push scan is the expensive part), and `recent(200)` over 300 archived trades.
// Run: build/bin/bench_trade_lifecycle

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "brightloom/base/clock.h"
#include "brightloom/trading/trade_lifecycle.h"

namespace {

namespace fs = std::filesystem;
using brightloom::Json;
using brightloom::TradeLifecycleJournal;

constexpr double kStart = 1741082400.0;

class ManualClock final : public brightloom::Clock {
 public:
  WallTime now() const override { return brightloom::from_epoch_seconds(now_); }
  SteadyTime monotonic() const override {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(now_)));
  }
  double now_ = kStart;
};

struct Folder {
  fs::path path = fs::temp_directory_path() / ("qm_lifecycle_bench_" + std::to_string(::getpid()));
  Folder() { fs::remove_all(path); }
  ~Folder() { fs::remove_all(path); }
};

// A journal in a fresh temporary folder on a clock the benchmark moves.
struct Bench {
  Folder folder;
  ManualClock clock;
  std::unique_ptr<TradeLifecycleJournal> journal;
  Bench() {
    brightloom::LifecycleJournalEnvironment env;
    env.clock = &clock;
    journal = std::make_unique<TradeLifecycleJournal>(folder.path / "data", folder.path / "logs", env);
  }
};

brightloom::TradeDecision decision(const std::string& profile) {
  brightloom::TradeDecision d;
  d.venue = "mt5";
  d.symbol = "XAUUSDc";
  d.profile = profile;
  d.ai1 = Json{{"first_leg_direction", "LONG"}};
  d.planned_side = "LONG";
  d.entry_type = "MARKET";
  d.decision_price = d.requested_entry = 2000.0;
  d.stop_loss = 1990.0;
  d.take_profit = 2010.0;
  return d;
}

// A rising, rotating path that never stalls: every rule is evaluated and none fires early.
double path_price(int n) { return 2000.0 + 0.02 * n + 0.4 * std::sin(n * 0.7); }

void BM_Sample600(benchmark::State& state) {
  Bench bench;
  TradeLifecycleJournal& journal = *bench.journal;
  journal.begin(decision("short"));
  journal.filled("LONG", 2000.0, {.filled_at = kStart});
  int n = 0;
  for (; n < 600; ++n) journal.sample(path_price(n), kStart + n);
  for (auto _ : state) {
    journal.sample(path_price(n), kStart + n);
    ++n;
  }
  state.counters["samples"] = static_cast<double>(journal.active()->at("samples").size());
}
BENCHMARK(BM_Sample600)->Unit(benchmark::kMicrosecond);

void BM_AdaptiveExit360(benchmark::State& state) {
  Bench bench;
  TradeLifecycleJournal& journal = *bench.journal;
  journal.begin(decision("position"));
  journal.filled("LONG", 2000.0, {.filled_at = kStart});
  for (int n = 1; n <= 360; ++n) journal.sample(path_price(n), kStart + 2.0 * n);
  Json record = *journal.active();
  brightloom::AdaptiveExitInputs in;
  in.current_price = path_price(360);
  in.take_profit = 2010.0;
  in.atr = 1.0;
  in.spread = 0.2;
  in.tick_size = 0.01;
  in.recent_ranges = {0.8, 1.1, 0.9, 1.3, 0.7, 1.0};
  const double now = kStart + 720.0;
  for (auto _ : state) benchmark::DoNotOptimize(brightloom::evaluate_adaptive_exit(record, in, now));
  state.counters["window"] = 360;
}
BENCHMARK(BM_AdaptiveExit360)->Unit(benchmark::kMicrosecond);

void BM_Recent200Of300(benchmark::State& state) {
  Bench bench;
  TradeLifecycleJournal& journal = *bench.journal;
  for (int n = 0; n < 300; ++n) {
    journal.begin(decision("short"));
    journal.filled("LONG", 2000.0);
    bench.clock.now_ += 60;
    journal.close("tp", {.exit_price = 2004.0, .realized_pnl = 4.0});
  }
  for (auto _ : state) benchmark::DoNotOptimize(journal.recent(200));
}
BENCHMARK(BM_Recent200Of300)->Unit(benchmark::kMillisecond);

}  // namespace
