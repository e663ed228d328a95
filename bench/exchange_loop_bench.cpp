// The exchange trader's local work in one loop pass while its position is open: the entry-time
// reconciliation over 200 archived lifecycles and 5000 order records (first call, which parses every
// file, and later calls, which reuse the parsed evidence of unchanged files), the protection test
// over the open orders and the adaptive exit check on a full compact market. The pass runs every
// 3 s, so these must stay far below that.
// Run: build/bin/bench_exchange_loop

#include <benchmark/benchmark.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "support/exchange_engine_fixture.h"
#include "support/exchange_market_fixture.h"

namespace {

using namespace brightloom;
namespace fs = std::filesystem;

// Writes the evidence files into the engine's scope and opens a filled trade.
void fill_scope(testing::ExchangeEngineFixture& fixture) {
  ExchangeEngine& engine = fixture.engine();
  const fs::path log = *engine.account_log();
  const double now = fixture.now();
  for (int i = 0; i < 200; ++i) {
    write_json_atomic(log / "lifecycle" / ("trade_" + std::to_string(i) + ".json"),
                      Json{{"trade_id", "T" + std::to_string(i)},
                           {"filled_timestamp", now - 7200 + i * 30},
                           {"close_reason", "exchange_protective_or_manual_exit"},
                           {"samples", Json::array()}});
  }
  for (int i = 0; i < 5000; ++i) {
    const bool fill = i % 25 == 0;
    testing::write_file(log / "orders" / ("r" + std::to_string(100000 + i) + ".txt"),
                        loose::dump_indented(Json{{"time", "2023-11-15T06:00:00+08:00"},
                                                  {"event", fill ? "entry_filled" : "entry_submitted"},
                                                  {"trade_id", "T" + std::to_string(i / 25)},
                                                  {"filled_timestamp", now - 5000 + i},
                                                  {"result", {{"orderId", i}, {"status", "NEW"}}}}));
  }
  fixture.begin_trade();
  fixture.set_position("1", "100", "104");
  engine.connect();
  engine._record_fill();
}

struct Scope {
  testing::ExchangeEngineFixture fixture{"binance"};
  Scope() {
    fixture.make();
    fill_scope(fixture);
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
    scope.fixture.make();  // a fresh engine has parsed nothing yet
    state.ResumeTiming();
    benchmark::DoNotOptimize(scope.fixture.engine()._reconcile_entry_times());
  }
}
BENCHMARK(BM_ReconcileEntryTimesFirstCall)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ReconcileEntryTimesCached(benchmark::State& state) {
  Scope& scope = shared_scope();
  ExchangeEngine& engine = scope.fixture.make();
  engine._reconcile_entry_times();
  for (auto _ : state) benchmark::DoNotOptimize(engine._reconcile_entry_times());
}
BENCHMARK(BM_ReconcileEntryTimesCached)->Unit(benchmark::kMillisecond);

void BM_ProtectionAndAdaptiveExit(benchmark::State& state) {
  Scope& scope = shared_scope();
  ExchangeEngine& engine = scope.fixture.make();
  testing::ExchangeMarketRecipe recipe;
  recipe.symbol = "BTCUSDT";
  recipe.price = 104.0;
  const testing::FakeClock clock{recipe.now};
  Config config;
  engine.set_last_compact_market(
      detail::_compact_market(testing::exchange_market(recipe), detail::_profile(config, "BTCUSDT"), clock));
  const std::vector<Json> positions = engine.api()->live_positions("BTCUSDT");
  const Json position = positions.front();
  std::vector<Json> orders;
  orders.push_back(Json{{"clientAlgoId", "qmsstop"},
                        {"type", "STOP_MARKET"},
                        {"side", "SELL"},
                        {"stopPrice", "95"},
                        {"orderId", "1"},
                        {"_algo", true}});
  orders.push_back(Json{{"clientOrderId", "qmttake"},
                        {"type", "LIMIT"},
                        {"side", "SELL"},
                        {"price", "110"},
                        {"reduceOnly", true},
                        {"orderId", "2"}});
  for (int i = 0; i < 8; ++i) {
    orders.push_back(Json{{"clientOrderId", "web" + std::to_string(i)},
                          {"type", "LIMIT"},
                          {"side", "BUY"},
                          {"price", "90"},
                          {"orderId", std::to_string(10 + i)}});
  }
  const auto executor = engine.executor();
  for (auto _ : state) {
    benchmark::DoNotOptimize(executor->has_complete_protection(orders, position));
    benchmark::DoNotOptimize(engine._adaptive_exit_signal(position, orders, "short"));
  }
}
BENCHMARK(BM_ProtectionAndAdaptiveExit)->Unit(benchmark::kMicrosecond);

}  // namespace
