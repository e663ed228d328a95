// The exchange trader's local work in one analysis cycle on a full Binance snapshot (m1 240, m5 180,
// m15 160, h1 120, h4 90, d1 45 bars with taker Delta), with a scripted two-layer LIMIT plan and
// without network or AI time: the compact market, its order-flow zones and structure map, the
// confidence calibration, the validation chain (parse, layers, venue snapping, rule check, pending
// guard), the live re-pricing and the sizing of both layers against the risk budget.
// Run: build/bin/bench_exchange_cycle

#include <benchmark/benchmark.h>

#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/exchange/exchange_engine_submission.h"
#include "brightloom/market/market_structure.h"
#include "brightloom/pure_ai/entry_policy.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/position_sizing.h"
#include "support/exchange_engine_fixture.h"
#include "support/exchange_market_fixture.h"

namespace {

using namespace brightloom;

// A long plan with both entries below the market price of 100 set in Setup. The first layer risks
// 99.2 - 97.6 = 1.6 for 4.2, a ratio of 2.625; the second risks 0.8 for 5.0, a ratio of 6.25. Both
// clear the 0.5 minimum. One confidence is written as a fraction, 0.74, among values on a 0 to 100
// scale, so the calibration meets both forms.
Json scripted_plan() {
  return Json{{"action", "PLAN_LONG"},
              {"side", "LONG"},
              {"entry_type", "LIMIT"},
              {"entry_price", 99.2},
              {"stop_price", 97.6},
              {"take_profit_price", 103.4},
              {"confidence", 82},
              {"entry_thesis_confidence", 78},
              {"take_profit_reach_confidence", 0.74},
              {"stop_invalidation_resistance_confidence", 80},
              {"expires_minutes", 30},
              {"recommended_risk_pct_total_balance", 1.2},
              {"reason", "回踩区间下沿"},
              {"pending_expected_path", {{"summary", "回踩后上行"}, {"stages", {"回踩99.2", "上行103"}}}},
              {"pending_invalidation", {{"cancel_if_below", 97.9}, {"cancel_if_above", 102.9}}},
              {"additional_entries", Json::array({{{"entry_type", "LIMIT"},
                                                   {"entry_price", 98.4},
                                                   {"stop_price", 97.6},
                                                   {"take_profit_price", 103.4},
                                                   {"confidence", 88}}})}};
}

// Holds what stays the same between passes: the engine fixture, the market snapshot, the profile
// and the executor. The config is filled in before make() builds the engine, and the executor can
// be fetched only after that.
struct Setup {
  testing::ExchangeEngineFixture fixture{"binance"};
  ExchangeMarketSnapshot market;
  ExchangeTimeframeProfile profile;
  std::shared_ptr<ExchangeExecutor> executor;
  Setup() {
    fixture.config.set(keys::pure_ai_timeframe_profile, "short");
    fixture.config.set(keys::pure_ai_min_reward_risk, 0.5);
    fixture.config.set(keys::pure_ai_multi_position_enabled, true);
    fixture.make();
    executor = fixture.engine().executor();
    testing::ExchangeMarketRecipe recipe;
    // The symbol must match the one given to _profile below, and the price must stay near 100
    // because the levels in scripted_plan are written for it.
    recipe.symbol = "BTCUSDT";
    recipe.price = 100.0;
    market = testing::exchange_market(recipe);
    profile = detail::_profile(fixture.config, "BTCUSDT");
  }
};

// One pass of the cycle's local work; the number of sized layers.
std::size_t cycle(Setup& s) {
  const Config& config = s.fixture.config;
  // Built anew in each pass, because the following steps add keys to it and the next pass must
  // start without them.
  Json compact = detail::_compact_market(s.market, s.profile, s.fixture.clock);
  // The zones go in before the structure map is built, because the map is computed from the whole
  // compact object and would otherwise not have them available.
  compact["significant_order_flow_zones"] = detail::_significant_order_flow_zones(compact);
  const MarketStructureMap structure = build_market_structure_map(compact);
  compact["market_structure_map"] = structure.to_json();

  Json plan = scripted_plan();
  // Changes the plan in place, so a fresh scripted plan is needed per pass; a reused one would be
  // calibrated repeatedly.
  ExchangeEngine::_calibrate_plan_confidence(plan);
  // The middle of bid and ask is the reference price for parsing, layering and the pending guard
  // alike.
  const Decimal decision = decimal::from_double((s.market.bid + s.market.ask) / 2.0);
  // The noise floor is used twice: as an input to the distance floors below and again when the
  // pending guard is normalised.
  const Decimal floor = pure_ai::pending_guard_noise_floor(compact, s.profile.key);
  // Layers are spaced by half the adaptive stop floor, so the required gap follows the market's
  // own movement. The two scripted entries are 0.8 apart.
  const Decimal spacing =
      pure_ai::adaptive_distance_floors(compact, s.profile.key, decision, Decimal(0), floor).stop_floor / 2;
  pure_ai::TradePlan trade = pure_ai::parse_trade_plan(plan, decision);
  std::vector<pure_ai::TradePlan> layers = pure_ai::build_trade_layers(trade, decision, true, Json(2), spacing);
  // Only the first layer is snapped here, because the rule check and the guard read its prices
  // next. The others are snapped in the sizing loop.
  s.executor->normalize_prices(layers.front());
  pure_ai::detail::PlanGates gates;
  // The same minimum that Setup stores in the config; change the two together.
  gates.minimum_reward_risk = 0.5;
  pure_ai::detail::_validate_plan_rules(config, layers.front(), gates);
  // Dereferencing entry_price relies on the scripted plan being a LIMIT order with a price. It is
  // read after normalize_prices, so the guard is measured from the snapped entry.
  benchmark::DoNotOptimize(pure_ai::normalize_pending_guard(plan, decision, *layers.front().entry_price, floor, true));

  // Live re-pricing as a MARKET or breakout plan would need it.
  pure_ai::TradePlan repriced = pure_ai::parse_trade_plan(plan, decision);
  s.executor->normalize_prices(repriced);
  // The map is built a second time only so that its cost is counted; the first result stays in
  // compact.
  benchmark::DoNotOptimize(build_market_structure_map(compact));

  ExchangeBalance balance{"USDT", 10000.0, 10000.0, 10000.0, 0.0};
  const Decimal cap = decimal::from_double(config.get(keys::pure_ai_max_risk_pct));
  const auto recommendations = exchange_layer_recommendations(layers, cap, true);
  std::vector<std::pair<pure_ai::TradePlan, Decimal>> prepared;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Index 0 was already snapped before the rule check. The remaining layers must be snapped
    // before quantity() sizes them, so that the size belongs to the prices actually used.
    if (i > 0) s.executor->normalize_prices(layers[i]);
    // The risk share for this layer takes in the balance, its own recommendation and confidence,
    // and the number of layers, so recommendations must hold one entry per layer in the same
    // order.
    const Decimal risk =
        execution_auto_risk_pct(config, decimal::from_double(balance.balance), recommendations[i],
                                Json(layers[i].confidence), static_cast<std::int64_t>(layers.size()), true);
    prepared.emplace_back(layers[i], s.executor->quantity(layers[i], balance, "auto", Decimal(0), risk));
  }
  // Runs after all layers are sized, because the budget applies to their sum and not to a single
  // order.
  s.executor->validate_total_risk(
      prepared, balance,
      risk_budget_limit_pct(config, decimal::from_double(balance.balance), static_cast<std::int64_t>(layers.size())));
  return prepared.size();
}

void BM_AnalysisCycleLocalWork(benchmark::State& state) {
  Setup setup;
  try {
    // An untimed first pass supplies the label with the layer count and shows that the scripted
    // plan gets through the chain. If a step throws, the benchmark is reported as skipped with
    // that message, and the return keeps the timed loop from starting.
    state.SetLabel(std::to_string(cycle(setup)) + " layers");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cycle(setup));
}
BENCHMARK(BM_AnalysisCycleLocalWork)->Unit(benchmark::kMillisecond);

}  // namespace
