// One layered trader idea through the whole deterministic entry chain: parsing the AI plan,
// three LIMIT layers, snapping, entry repair, the plan gate, the execution band, the price checks,
// the volumes and the account and total risk checks, as the engine runs them before the first
// command is sent. Part of the trader's per-cycle budget.
// Run: build/bin/bench_trader_entry

#include <benchmark/benchmark.h>

#include <vector>

#include "brightloom/pure_ai/entry_policy.h"
#include "brightloom/pure_ai/validation.h"

namespace {

using namespace brightloom;
using namespace brightloom::pure_ai;

// Prices are given as text and scores as numbers, so the parser has to handle both kinds. The
// top-level fields form the first layer and `additional_entries` adds two deeper ones, at 2348.40,
// 2346.90 and 2345.20. They share one target, so reward to risk grows with depth: 13.40 / 5.30 is
// about 2.5 for the first layer and 16.60 / 3.20 about 5.2 for the last.
Json raw_plan() {
  return Json{{"action", "PLAN_LONG"},
              {"entry_type", "LIMIT"},
              {"entry_price", "2348.40"},
              {"stop_price", "2343.10"},
              {"take_profit_price", "2361.80"},
              {"confidence", 72},
              {"entry_location_quality", 0.8},
              {"countertrend_risk", 20},
              {"recommended_risk_pct_total_balance", "3"},
              {"pending_expected_path", {{"summary", "pullback into demand"}, {"stages", {"dip", "reclaim"}}}},
              {"pending_invalidation", {{"cancel_if_below", "2340.00"}, {"cancel_if_above", "2356.00"}}},
              {"additional_entries",
               {{{"entry_type", "LIMIT"}, {"entry_price", "2346.90"}, {"stop_price", "2342.60"},
                 {"take_profit_price", "2361.80"}, {"confidence", 80}},
                {{"entry_type", "LIMIT"}, {"entry_price", "2345.20"}, {"stop_price", "2342.00"},
                 {"take_profit_price", "2361.80"}, {"confidence", 82}}}}};
}

// Bar highs cycle through 2350.6, 2350.7 and 2350.8 over a constant low, so bar ranges run from
// 0.9 to 1.1 and every run sees identical input. The bid and ask here must stay equal to the
// decimals in the benchmark below, because the chain receives both forms.
Json context() {
  Json bars = Json::array();
  for (int i = 0; i < 240; ++i) bars.push_back({{"high", 2350.6 + (i % 3) * 0.1}, {"low", 2349.7}});
  return Json{{"bid", 2350.10},
              {"ask", 2350.30},
              {"timeframes", {{"m1", bars}}},
              {"timeframe_features", {{"m1", {{"atr14", 0.9}}}, {"m5", {{"atr14", 2.1}}}}}};
}

void BM_LayeredEntryChain(benchmark::State& state) {
  Config config;
  config.set(keys::pure_ai_sizing_mode, "auto");
  config.set(keys::pure_ai_max_risk_pct, 5.0);
  const Json raw = raw_plan();
  const Json market = context();
  // With a tick of 0.01 the plan's prices already lie on the price grid, so snapping is timed on
  // its ordinary path and has no reason to shift a level.
  const Json rules{{"point", 0.01}, {"tick_size", 0.01}, {"tick_value", 1.0}, {"volume_min", 0.01},
                   {"volume_step", 0.01}, {"volume_max", 100}, {"stops_level_points", 0}};
  AccountState account;
  account.balance = 100000;
  account.currency = "USD";
  // Parsing from text keeps the quotes exact in decimal arithmetic: mid is 2350.20 and the spread
  // 0.20.
  const Decimal bid = decimal::parse("2350.10");
  const Decimal ask = decimal::parse("2350.30");
  const Decimal mid = (bid + ask) / 2;
  detail::PlanGates gates;
  // The layers' confidences of 72, 80 and 82 lie above both confidence limits, and even the
  // weakest reward to risk, about 2.5, lies above 1.0. Keep this true when editing the plan, so
  // that the benchmark measures an accepted idea.
  gates.market_min_confidence = 70;
  gates.pending_min_confidence = 50;
  gates.minimum_reward_risk = 1.0;

  for (auto _ : state) {
    // Parsing sits inside the timed loop because it is part of the chain; it also gives each
    // iteration a fresh plan, unaffected by the price changes made to the layers below.
    TradePlan plan = parse_trade_plan(raw, mid);
    const auto floors = adaptive_distance_floors(market, "short", mid, ask - bid, 0);
    std::vector<TradePlan> layers = build_trade_layers(plan, mid, true, 3, floors.stop_floor / 2);
    // With fewer layers the loop would time less work and look faster, so a changed count ends the
    // run with an error. The `break` is needed because `SkipWithError` does not leave the loop
    // body by itself.
    if (layers.size() != 3) {
      state.SkipWithError("the plan no longer builds three layers");
      break;
    }
    std::vector<detail::RiskEntry> risk;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      // Taken by reference so that the corrected prices written below stay in `layers`. The next
      // call dereferences all three prices, so each layer must have an entry, a stop and a target.
      TradePlan& layer = layers[i];
      auto prices = detail::_snap_prices(layer.side, layer.entry_type, *layer.entry_price, *layer.stop_price,
                                         *layer.take_profit_price, rules);
      // The repair works on snapped prices and can return another entry. From here on the steps
      // must use `entry`; `prices.entry` still holds the value from before the repair.
      auto [entry, repaired] = detail::_repair_limit_entry(config, layer.side, layer.entry_type, prices.entry,
                                                           prices.stop, prices.take, bid, ask, rules, market);
      // Written back before the rule check and the sizing, since both receive the layer itself and
      // would otherwise see the unsnapped, unrepaired prices.
      layer.entry_price = entry;
      layer.stop_price = prices.stop;
      layer.take_profit_price = prices.take;
      benchmark::DoNotOptimize(repaired);
      benchmark::DoNotOptimize(detail::_validate_plan_rules(config, layer, gates));
      // The guard reads the raw plan, whose top-level path and invalidation fields describe the
      // first layer, so it runs once per idea.
      if (i == 0) {
        benchmark::DoNotOptimize(
            detail::_execution_pending_guard(raw, mid, entry, market, rules, pending_guard_noise_floor(market, "short")));
      }
      detail::_validate_prices(config, layer.side, layer.entry_type, entry, prices.stop, prices.take, bid, ask, rules,
                               market);
      const Decimal volume =
          detail::_volume(config, InstanceKind::kTrader, layer, account, rules, static_cast<std::int64_t>(layers.size()), true);
      if (i == 0) detail::_validate_account_risk(config, InstanceKind::kTrader, entry, prices.stop, volume, account, rules);
      // Collects the final entry, stop and volume of each layer. The total risk check needs the
      // complete list and therefore follows the loop.
      risk.push_back({entry, prices.stop, volume});
    }
    detail::_validate_total_account_risk(config, InstanceKind::kTrader, risk, account, rules);
    benchmark::DoNotOptimize(risk);
  }
}
BENCHMARK(BM_LayeredEntryChain)->Unit(benchmark::kMicrosecond);

}  // namespace
