// The two-step worker's local evidence on a full-size market snapshot (1000 bars in each frame,
// 256 recent ticks), as it runs every second: flat (entry protection of both sides, oscillation
// shape, one-way pressure, M1 range reversal) and held (position evidence, profit progress and
// stall, tick-burst capture).
// Run: build/bin/bench_two_step_evidence

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "brightloom/base/clock.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/two_step/engine_evidence.h"
#include "brightloom/two_step/engine_position.h"
#include "brightloom/two_step/engine_protection.h"
#include "brightloom/two_step/tick_exit.h"

namespace {

using brightloom::Bar;
using brightloom::BarSeries;
using brightloom::BrokerMarketSnapshot;
using brightloom::Json;
using brightloom::Tick;
using brightloom::Timeframe;
namespace ts = brightloom::two_step;

constexpr int kBars = 1000;
constexpr int kTicks = 256;
// This moment falls 25 seconds into a minute, so the newest M1 bar, which opens at 1699999980, is
// still forming.
constexpr std::int64_t kNow = 1700000005;
// Two hours in seconds. Bar times stay in UTC, while tick times and the position's opening time
// are shifted by this offset; mixing the two would make ticks or positions appear two hours off.
constexpr std::int64_t kOffset = 7200;

// A deterministic walk with rotation and bursts; prices to cents like a broker's.
BarSeries frame_bars(std::int64_t step, std::uint64_t seed) {
  // One generator step spreads the small seeds 1 to 6 apart before the first draw. The arithmetic
  // is unsigned, so overflow wraps modulo 2^64 by definition and the sequence is repeatable.
  std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  auto next = [&] {
    // Dropping the low 11 bits leaves 53, which a double holds exactly; scaling by 2^-53 gives a
    // value from 0 up to but not including 1.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  BarSeries bars;
  double open = 2000.0;
  // Rounds `kNow` down to a bar boundary and goes back 999 steps, so the last bar is the one
  // containing `kNow`. For M1 that is 1699999980 - 59940 = 1699940040.
  const std::int64_t start = (kNow / step) * step - (kBars - 1) * step;
  for (int i = 0; i < kBars; ++i) {
    // The random part lies between -1 and 1. Six bars out of every 97 gain a further 1.5, which
    // creates short upward bursts and an overall rise across the series.
    const double move = (next() - 0.5) * 2.0 + (i % 97 < 6 ? 1.5 : 0.0);
    Bar bar;
    bar.time = start + i * step;
    bar.time_source = static_cast<double>(bar.time);
    bar.has_time_utc = true;
    bar.open = open;
    bar.close = std::round((open + move) * 100.0) / 100.0;
    // High starts from the larger of open and close and low from the smaller, and both move
    // outward before rounding, so low <= open, close <= high holds for every bar. Each bar takes
    // four draws in a fixed order; adding or reordering one changes all later bars.
    bar.high = std::round((std::max(open, bar.close) + next() * 0.4) * 100.0) / 100.0;
    bar.low = std::round((std::min(open, bar.close) - next() * 0.4) * 100.0) / 100.0;
    bar.volume = 50 + next() * 100;
    bar.present = Bar::kTime | Bar::kVolume;
    bars.push_back(bar);
    // The next bar opens at this close, so the walk has no gaps.
    open = bar.close;
  }
  return bars;
}

BrokerMarketSnapshot full_snapshot() {
  BrokerMarketSnapshot market;
  const Timeframe frames[] = {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15,
                              Timeframe::kH1, Timeframe::kH4, Timeframe::kD1};
  const std::int64_t steps[] = {60, 300, 900, 3600, 14400, 86400};
  // `frames` and `steps` are matched by index and must stay in the same order. Each frame has its
  // own seed and is a separate walk: higher frames are not aggregated from M1, and their last
  // closes differ.
  for (int i = 0; i < 6; ++i) market.set_bars(frames[i], frame_bars(steps[i], static_cast<std::uint64_t>(i + 1)));
  const double last = market.m1().back().close;
  std::vector<Tick> ticks;
  // Tick times are in milliseconds and end exactly at `kNow` on the shifted clock. At 100 ms
  // apart, 256 ticks cover 25.5 seconds.
  const std::int64_t last_msc = (kNow + kOffset) * 1000;
  for (int i = 0; i < kTicks; ++i) {
    // The bid climbs 0.6 over the first 200 ticks and then holds level, a burst followed by a
    // plateau, which gives the burst exit in the held pass a shape to examine. Tick 100 is at
    // `last` - 0.30; ticks 200 to 255 alternate between `last` and one cent above it.
    const double bid = last - 0.6 + 0.6 * std::min(1.0, i / 200.0) + (i % 2) * 0.01;
    ticks.push_back(Tick{last_msc - (kTicks - 1 - i) * 100, bid, bid + 0.1});
  }
  market.set_recent_ticks(ticks);
  Json& fields = market.fields();
  // The quote comes from the final tick so that price fields and tick history agree: the bid is
  // `last` + 0.01 and the ask 0.10 higher.
  fields["symbol"] = "XAUUSDc";
  fields["bid"] = ticks.back().bid;
  fields["ask"] = ticks.back().ask;
  fields["timestamp_utc"] = kNow;
  fields["quote_age_seconds"] = 0.4;
  fields["tick_age_seconds"] = 0.2;
  fields["broker_utc_offset_seconds"] = kOffset;
  fields["time_normalization"] = Json{{"source", "broker_server_epoch"}, {"broker_utc_offset_seconds", kOffset},
                                      {"heartbeat_utc", kNow}};
  fields["symbol_rules"] = Json{{"point", 0.01}, {"tick_size", 0.01}, {"digits", 2}, {"stops_level_points", 10},
                                {"freeze_level_points", 0}, {"tick_value", 1.0}, {"tick_value_loss", 1.0},
                                {"commission_round_trip", 0.07}};
  return market;
}

// The snapshot is built once outside the timed loop, so only the evidence functions are measured.
// A flat worker has no side yet, hence the entry structure is computed for both.
void BM_FlatPass(benchmark::State& state) {
  const BrokerMarketSnapshot market = full_snapshot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ts::detail::_entry_structure(market, "LONG"));
    benchmark::DoNotOptimize(ts::detail::_entry_structure(market, "SHORT"));
    benchmark::DoNotOptimize(ts::detail::_oscillation_shape(market));
    benchmark::DoNotOptimize(ts::detail::_one_way_pressure(market));
    benchmark::DoNotOptimize(ts::detail::_m1_range_reversal(market));
  }
}
BENCHMARK(BM_FlatPass);

void BM_HeldPass(benchmark::State& state) {
  const BrokerMarketSnapshot market = full_snapshot();
  const double bid = market.bid();
  // The position opened ten minutes before `kNow`, expressed on the same shifted clock as the
  // ticks.
  const double open = static_cast<double>(kNow + kOffset - 600);
  // A long position 1.0 in profit with 2.0 left to its target has covered a third of the way. The
  // initial stop in the plan below lies 2.0 under the entry, so the profit equals half the initial
  // risk.
  const Json owned{{"side", "LONG"}, {"entry_price", bid - 1.0}, {"take_profit", bid + 2.0}, {"floating_profit", 10.0},
                   {"position_time", open}, {"volume", 0.01}};
  const Json initial_plan{{"side", "LONG"}, {"entry", bid - 1.0}, {"initial_stop_loss", bid - 3.0},
                          {"initial_take_profit", bid + 2.0}, {"position_time", open}};
  const auto now = brightloom::from_epoch_seconds(static_cast<double>(kNow));
  for (auto _ : state) {
    // Each pass starts from its own copy, so anything the calls record in the plan cannot carry
    // over and change the next pass. The copy is included in the measured time.
    Json plan = initial_plan;
    const Json evidence = ts::detail::_position_evidence(owned, market);
    const ts::ProfitProgressUpdate progress = ts::detail::_profit_progress(plan, owned, market, now);
    // The stall check takes the results of the two calls above, so the evidence and the progress
    // must be computed first.
    benchmark::DoNotOptimize(ts::detail::_profit_stall_reason(progress.progress, evidence, market, plan));
    benchmark::DoNotOptimize(ts::burst_plateau_exit(market, owned, plan));
    benchmark::DoNotOptimize(evidence);
  }
}
BENCHMARK(BM_HeldPass);

}  // namespace
