// The ladder rules on the hot path of a submission: the spacing policy over 1000-bar M1 and M5
// series, and a two-way 5-level preparation whose budget loop runs at its worst (every side trimmed
// to its minimum, then every level rebuilt with scaled volumes).
// Run: build/bin/bench_martingale_ladder

#include <cmath>
#include <cstdint>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/martingale/controller_ladder_pricing.h"
#include "brightloom/martingale/martingale_ai_pending.h"
#include "brightloom/runtime/config.h"

namespace {

using namespace brightloom;
using namespace brightloom::martingale;

constexpr int kBars = 1000;

// A deterministic walk around 2000 with prices to cents.
BarSeries walk(std::int64_t step, std::uint64_t seed) {
  BarSeries bars;
  // A linear congruential generator: the same seed gives the same bars on each run. Unsigned
  // overflow wraps modulo 2^64, which the sequence relies on.
  std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) with no rounding.
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  double open = 2000.0;
  for (int i = 0; i < kBars; ++i) {
    Bar bar;
    bar.time = 1700000000 + i * step;
    bar.has_time_utc = true;
    bar.open = open;
    // Each bar draws three numbers in the order close, high, low; reordering these lines changes
    // the whole series. The close moves at most 1.0 from the open, and the wicks add 0 to 0.4, so
    // high and low enclose the body.
    bar.close = std::round((open + (next() - 0.5) * 2.0) * 100.0) / 100.0;
    bar.high = std::round((std::max(bar.open, bar.close) + next() * 0.4) * 100.0) / 100.0;
    bar.low = std::round((std::min(bar.open, bar.close) - next() * 0.4) * 100.0) / 100.0;
    bars.push_back(bar);
    open = bar.close;
  }
  return bars;
}

BrokerMarketSnapshot market() {
  BrokerMarketSnapshot snapshot;
  snapshot.set_bars(Timeframe::kM1, walk(60, 1));
  snapshot.set_bars(Timeframe::kM5, walk(300, 2));
  // The quote follows the M1 walk's last close. M5 comes from another seed, so its last close need
  // not match the bid.
  const double last = snapshot.m1().back().close;
  snapshot.fields()["bid"] = last;
  snapshot.fields()["ask"] = last + 0.2;
  return snapshot;
}

// Each iteration makes two calls, one for each symbol, so the reported time covers the pair.
void BM_AdaptiveSpacingPolicy(benchmark::State& state) {
  const BrokerMarketSnapshot snapshot = market();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adaptive_spacing_policy("XAUUSDc", snapshot, 0.01, 0.2));
    benchmark::DoNotOptimize(adaptive_spacing_policy("BTCUSDT", snapshot, 0.01, 0.2));
  }
}
BENCHMARK(BM_AdaptiveSpacingPolicy);

Json order(const char* side, double price, int index) {
  return Json{{"side", side}, {"entry_price", price}, {"reason", std::string(side) + std::to_string(index)}};
}

void BM_TwoWayPreparationAtWorstBudget(benchmark::State& state) {
  Config config = Config::defaults(std::filesystem::temp_directory_path());
  config.set(keys::martingale_ai_volume_multiplier, 2.0);
  LadderPricingInput input;
  input.symbol = "XAUUSDc";
  input.bid = 2000.0;
  input.ask = 2000.2;
  input.tick_size = 0.01;
  input.minimum_distance = 0.2;
  input.policy.kind = "xau_legacy";
  input.policy.xau_legacy_unchanged = true;
  input.policy.volatility_multiplier = 1.0;
  input.policy.first_entry_minimum_distance = 0.3;
  input.policy.minimum_spacing = 1.0;
  input.cancel_if_below = 1993.5;
  input.cancel_if_above = 2006.8;
  input.broker_expiry_at = 1700000600;
  input.pending_expiry_minutes = 10;
  input.expected_path = "path";
  input.start_volume = 0.1;
  input.minimum_levels = {3, 3};
  input.rules.tick_value = 1.0;
  input.rules.contract_size = 100.0;
  input.risk_limit = 1000.0;  // both sides end at 3 levels and still need scaling
  input.currency = "USC";
  // Runs on across both loops so that each reason is unique: LONG0 to LONG4, then SHORT5 to
  // SHORT9.
  int i = 0;
  // Long entries step down from the bid and short ones up from the ask. The first is 0.5 away on
  // both sides and the gaps are 1.2, 1.3, 1.4 and 1.6, above the minimum spacing of 1.0. The
  // cancel bounds lie outside the outermost entries, 1994.0 and 2006.2.
  for (double price : {1999.5, 1998.3, 1997.0, 1995.6, 1994.0}) input.grouped.long_orders.push_back(order("LONG", price, i++));
  for (double price : {2000.7, 2001.9, 2003.2, 2004.6, 2006.2}) input.grouped.short_orders.push_back(order("SHORT", price, i++));
  for (auto _ : state) benchmark::DoNotOptimize(prepare_ladder_sides(input, config));
}
BENCHMARK(BM_TwoWayPreparationAtWorstBudget);

}  // namespace
