// One trader analysis cycle's local work on a full broker snapshot (six frames of 1000 bars,
// external Delta merged), with the AI answers already in memory: the context and evidence
// (structure map, regime outlook, order-flow zones), the AI1 and AI2 inputs, then parsing the
// plan, three LIMIT layers, snapping and repair, the gates, the pending guard, the price checks,
// the layer volumes and the total risk. Beside it: the feature snapshot alone and the parse of the
// snapshot text, the two largest parts of the budget, and the raw simdjson parse of that text,
// the floor. It must stay well under 5 ms.
// Run: build/bin/bench_trader_cycle

#include <simdjson.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "raw_parse_floor.h"
#include "brightloom/context/frequency.h"
#include "brightloom/market/market_features.h"
#include "brightloom/market/market_structure.h"
#include "brightloom/market/regime_outlook.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_analysis.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/scope.h"
#include "support/bar_fixtures.h"
#include "support/fake_bridge_service.h"

namespace {

namespace pa = brightloom::pure_ai;
namespace detail = brightloom::pure_ai::detail;
using brightloom::Decimal;
using brightloom::Json;
using brightloom::Timeframe;

constexpr int kBars = 1000;
constexpr int kFlowBars[] = {100, 90, 60, 15};  // the short profile's order-flow windows, m1..h1

brightloom::testing::MarketRecipe recipe() {
  brightloom::testing::MarketRecipe fixture;
  fixture.count = kBars;
  fixture.price = 2350.0;
  fixture.spread = 0.2;
  fixture.half_width = 2.0;
  // Set 5 s after the end of 1000 minutes counted from kFixtureStart. The clocks below take their
  // time from here too, so the builders judge the snapshot's age against the moment it was made
  // for.
  fixture.now = static_cast<double>(brightloom::testing::kFixtureStart + kBars * 60 + 5);
  return fixture;
}

const brightloom::BrokerMarketSnapshot& snapshot() {
  // Built on the first call and shared as const from then on, so the parse, the summary and the
  // cycle work on the same market.
  static const brightloom::BrokerMarketSnapshot market = [] {
    brightloom::BrokerMarketSnapshot out = brightloom::testing::market_snapshot(recipe());
    Json frames = Json::object();
    for (int f = 0; f < 4; ++f) {
      const auto frame = static_cast<Timeframe>(f);
      const auto& bars = out.bars(frame);
      Json rows = Json::array();
      // Takes the newest kFlowBars[f] bars. The index is unsigned, so a frame must hold at least
      // that many bars: with fewer, the subtraction wraps round and the loop adds no rows.
      for (std::size_t i = bars.size() - static_cast<std::size_t>(kFlowBars[f]); i < bars.size(); ++i) {
        // Every 41st bar is six times stronger, which makes a few stand out: bar 943 gives +15 * 6
        // = 90, where an ordinary bar has 10 to 16 either way.
        const double delta =
            (i % 3 == 0 ? -1.0 : 1.0) * (10.0 + static_cast<double>(i % 7)) * (i % 41 == 0 ? 6.0 : 1.0);
        rows.push_back(Json{{"mt5_bar_time", bars[i].time},
                            {"binance_volume", 80.0},
                            {"binance_delta", delta},
                            {"delta_ratio", delta / 80.0}});
      }
      frames[std::string(brightloom::timeframe_key(frame))] =
          Json{{"requested_mt5_bars", kFlowBars[f]}, {"aligned_bars", kFlowBars[f]}, {"bars", std::move(rows)}};
    }
    out.fields()["external_time_aligned_order_flow"] = Json{{"source", "Binance Futures"},
                                                            {"symbol", "XAUUSDT"},
                                                            {"available", true},
                                                            {"usage", "time_aligned_delta_only_no_binance_prices"},
                                                            {"timeframes", std::move(frames)}};
    return out;
  }();
  return market;
}

// An engine only for its AI-input pieces (no loop, no bridge traffic).
struct Bench {
  // Declared before engine and so destroyed after it: the engine is given this object's clock,
  // sleeper and bridge and must not outlive them.
  brightloom::testing::FakeMt5 mt5;
  brightloom::testing::TempDir root;
  std::shared_ptr<brightloom::Config> config;
  std::unique_ptr<pa::PureAIEngine> engine;
  // Carries the snapshot's time for the builders called directly; the engine itself is given the
  // clock in mt5.
  brightloom::testing::FakeClock clock{recipe().now};
  brightloom::AccountState account;

  Bench() {
    config = std::make_shared<brightloom::Config>(brightloom::Config::defaults(root.path()));
    // Matches the 3 passed to build_trade_layers and the three layers that the cycle requires;
    // change them together.
    config->set(brightloom::keys::pure_ai_max_positions, 3);
    pa::PureAIEngineOptions options;
    options.clock = &mt5.clock;
    options.sleep = mt5.service->sleeper();
    options.start_loop = false;
    options.root = root.path();
    // The bridge stays owned by mt5. The empty deleter keeps this shared_ptr from freeing it a
    // second time when the last copy goes.
    std::shared_ptr<brightloom::Mt5Bridge> bridge(mt5.bridge.get(), [](brightloom::Mt5Bridge*) {});
    engine = std::make_unique<pa::PureAIEngine>(config, nullptr, nullptr, bridge, "", options);
    // The balance is repeated as a literal in the cycle's risk budget, so a change here needs the
    // same change there.
    account.online = true;
    account.balance = 10000.0;
    account.equity = 10000.0;
    account.currency = "USD";
    account.bridge_session = "session-1";
  }
};

const Json kAi1{{"summary", "回撤后上行"}, {"regime", "trend"}, {"first_leg_direction", "LONG"}, {"confidence", 72}};

// Three LIMIT layers under the quote of the fixture market, with their band.
Json plan_for(const Json& context) {
  // Prices are offsets from the mid, so the plan follows the fixture's quote. With a mid of 2350
  // the entries are 2347, 2343 and 2339, all with the stop at 2334 and the target at 2380. The
  // lower cancel price, 2336, lies between the deepest entry and the stop; the upper one is 2368.
  const double mid = (context["bid"].get<double>() + context["ask"].get<double>()) / 2;
  const auto price = [&](double offset) {
    return brightloom::decimal::format(
        brightloom::decimal::round_half_even(brightloom::decimal::from_double(mid + offset), 2));
  };
  const auto layer = [&](double offset, int confidence) {
    return Json{{"entry_type", "LIMIT"},
                {"entry_price", price(offset)},
                {"stop_price", price(-16.0)},
                {"take_profit_price", price(30.0)},
                {"confidence", confidence}};
  };
  return Json{{"action", "PLAN_LONG"},
              {"side", "LONG"},
              {"entry_type", "LIMIT"},
              {"entry_price", price(-3.0)},
              {"stop_price", price(-16.0)},
              {"take_profit_price", price(30.0)},
              {"confidence", 72},
              {"reason", "回踩结构支撑"},
              {"additional_entries", Json::array({layer(-7.0, 80), layer(-11.0, 82)})},
              {"pending_expected_path", Json{{"summary", "回踩后上行"},
                                             {"stages", Json::array({"回踩", "收回"})},
                                             {"pre_entry_confirmation_state", "CONFIRMED"}}},
              {"pending_invalidation", Json{{"cancel_if_below", price(-14.0)},
                                            {"cancel_if_above", price(18.0)},
                                            {"lower_reason", "支撑失效"},
                                            {"upper_reason", "未回踩"}}}};
}

const std::string& snapshot_text() {
  // Serialized once. The full parse and the raw parse both read this one text, so their times can
  // be compared directly.
  static const std::string text = brightloom::loose::dump_compact(snapshot().to_json());
  return text;
}

void BM_SnapshotParse(benchmark::State& state) {
  brightloom::MarketParser parser;
  for (auto _ : state) benchmark::DoNotOptimize(parser.parse(snapshot_text()));
}
BENCHMARK(BM_SnapshotParse)->Unit(benchmark::kMillisecond);

void BM_SimdjsonRawParse(benchmark::State& state) { bench_fixture::raw_parse_floor(state, snapshot_text()); }
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMillisecond);

void BM_SummarizeMarket(benchmark::State& state) {
  brightloom::testing::FakeClock clock{recipe().now};
  for (auto _ : state) benchmark::DoNotOptimize(brightloom::summarize_market(snapshot(), clock));
}
BENCHMARK(BM_SummarizeMarket)->Unit(benchmark::kMillisecond);

void BM_AnalysisCycleLocalWork(benchmark::State& state) {
  // The engine, profile, flow, rules and plan template are prepared once, before the loop, so
  // their cost is left out of the cycle's figure.
  Bench bench;
  pa::PureAIEngine& engine = *bench.engine;
  const brightloom::Config& config = *bench.config;
  const Json profile = engine._profile();
  const std::string key = profile["key"];
  const Json flow = snapshot().field("external_time_aligned_order_flow");
  const Json rules = detail::_symbol_rules(snapshot());
  const Json raw_template = plan_for(detail::_context(snapshot(), bench.clock));
  for (auto _ : state) {
    // Context and evidence.
    Json context = detail::_context(snapshot(), bench.clock);
    const brightloom::MarketStructureMap structure = brightloom::build_market_structure_map(context);
    // Evidence goes into the context as it is made, so the zone search already receives the
    // structure map and the outlook, and both AI inputs below are cut from the completed context.
    context["market_structure_map"] = structure.to_json();
    const Json delta = detail::_compact_delta(flow, profile);
    context["regime_outlook"] = brightloom::assess_regime_outlook(snapshot(), delta, bench.clock).to_json();
    context["significant_order_flow_zones"] = engine._significant_order_flow_zones(context, delta);
    // The AI1 and AI2 inputs.
    const Json settings = engine._user_trading_settings(profile);
    const Json sizing = detail::_position_sizing_context(config, context, rules, bench.account, profile, Json::array());
    Json ai1_input{
        {"instrument_context", brightloom::instrument_context("XAUUSDc")},
        {"timeframe_profile", brightloom::decision_profile(profile)},
        {"user_trading_settings", settings},
        {"position_sizing_context", sizing},
        {"mt5_market", detail::_forecast_context(context, profile)},
        {"mt5_execution_readiness", engine._execution_readiness(bench.account, Json::object(), snapshot().fields())},
        {"external_time_aligned_order_flow", delta}};
    benchmark::DoNotOptimize(ai1_input);
    // The dereferences need a usable bid and ask in the context; the fixture supplies both.
    const Decimal bid = *brightloom::decimal::from_json(context["bid"]);
    const Decimal ask = *brightloom::decimal::from_json(context["ask"]);
    const Decimal mid = (bid + ask) / 2;
    // One floor feeds the spacing, the constraints and the pending guard, so all three work from
    // the same noise level.
    const Decimal floor = pa::pending_guard_noise_floor(context, key);
    // Half the stop floor becomes the spacing for the layers: a stop floor of 6 would give 3,
    // against the 4 between the fixture's entries.
    const Decimal spacing = pa::adaptive_distance_floors(context, key, mid, ask - bid, floor).stop_floor / 2;
    const Json constraints = pa::analysis_constraints(
        pa::ConstraintInputs{settings, brightloom::decision_profile(profile), profile, floor,
                             pa::analysis_risk_budget(Json(10000.0), Json(5.0)), "USD", nullptr});
    Json ai2_input{{"market", detail::_decision_context(context, profile)},
                   {"ai1", detail::_compact_ai1_for_execution(kAi1)},
                   {"constraints", constraints}};
    benchmark::DoNotOptimize(ai2_input);
    // The plan: parse, layers, prices, gates, guard, checks, volumes and total risk.
    Json raw = raw_template;
    // raw is a fresh copy in each iteration because the calls on it may write to it, and the
    // template must stay as it was for the next one. Calibration comes before parsing so that the
    // plan is read from the calibrated text.
    pa::calibrate_plan_confidence(raw);
    pa::TradePlan plan = pa::parse_trade_plan(raw, mid);
    std::vector<pa::TradePlan> layers = pa::build_trade_layers(plan, mid, true, Json(3), spacing);
    const auto gates = pa::submission_gates(config, false);
    std::vector<detail::RiskEntry> risks;
    for (pa::TradePlan& layer : layers) {
      // Prices the layer in place. It must come first, because the price checks and the risk entry
      // below dereference the layer's entry, stop and target.
      pa::price_layer(layer, pa::LayerQuote{config, context, rules, false});
      detail::_validate_plan_rules(config, layer, gates);
      detail::_validate_prices(config, layer.side, layer.entry_type, *layer.entry_price, *layer.stop_price,
                               *layer.take_profit_price, bid, ask, rules, context);
      const Decimal volume = detail::_volume(config, pa::InstanceKind::kTrader, layer, bench.account, rules,
                                             static_cast<std::int64_t>(layers.size()), true);
      risks.push_back(detail::RiskEntry{*layer.entry_price, *layer.stop_price, volume});
    }
    // Puts the first layer's prices back into raw before the guard reads it, so the guard finds
    // the same entry in raw as in its own argument.
    pa::write_plan_prices(raw, layers.front());
    benchmark::DoNotOptimize(
        detail::_execution_pending_guard(raw, mid, *layers.front().entry_price, context, rules, floor, true));
    // Runs after the loop because it needs the risk of the layers together; one layer by itself
    // could fit where the sum does not.
    detail::_validate_total_account_risk(config, pa::InstanceKind::kTrader, risks, bench.account, rules);
    // A plan that lost a layer would time less work and look faster, so the run is reported as an
    // error.
    if (layers.size() != 3) state.SkipWithError("the fixture plan must give three layers");
  }
}
BENCHMARK(BM_AnalysisCycleLocalWork)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of the cycle, for finding where its time goes.
void BM_Part(benchmark::State& state) {
  Bench bench;
  pa::PureAIEngine& engine = *bench.engine;
  const Json profile = engine._profile();
  const std::string key = profile["key"];
  const Json flow = snapshot().field("external_time_aligned_order_flow");
  const Json rules = detail::_symbol_rules(snapshot());
  // This context has no structure map, outlook or zones added, unlike the one in the cycle, so the
  // two AI cuts in cases 5 and 6 work on less data and the parts need not add up to the cycle's
  // time.
  Json context = detail::_context(snapshot(), bench.clock);
  const Json delta = detail::_compact_delta(flow, profile);
  const Json raw = plan_for(context);
  const Decimal bid = *brightloom::decimal::from_json(context["bid"]);
  const Decimal ask = *brightloom::decimal::from_json(context["ask"]);
  const Decimal mid = (bid + ask) / 2;
  for (auto _ : state) {
    // The cases must cover the registered range 0 to 12; a number without a case would time an
    // empty loop.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(detail::_context(snapshot(), bench.clock));
        break;
      case 1:
        benchmark::DoNotOptimize(brightloom::build_market_structure_map(context));
        break;
      case 2:
        benchmark::DoNotOptimize(brightloom::assess_regime_outlook(snapshot(), delta, bench.clock));
        break;
      case 3:
        benchmark::DoNotOptimize(engine._significant_order_flow_zones(context, delta));
        break;
      case 4:
        benchmark::DoNotOptimize(
            detail::_position_sizing_context(*bench.config, context, rules, bench.account, profile, Json::array()));
        break;
      case 5:
        benchmark::DoNotOptimize(detail::_forecast_context(context, profile));
        break;
      case 6:
        benchmark::DoNotOptimize(detail::_decision_context(context, profile));
        break;
      case 7:
        benchmark::DoNotOptimize(pa::pending_guard_noise_floor(context, key));
        break;
      case 8:
        // Uses the plan's entry at mid - 3, but a noise floor of 0 rather than the one computed
        // from the context.
        benchmark::DoNotOptimize(detail::_execution_pending_guard(raw, mid, mid - 3, context, rules, 0, true));
        break;
      case 9: {
        pa::TradePlan plan = pa::parse_trade_plan(raw, mid);
        pa::price_layer(plan, pa::LayerQuote{*bench.config, context, rules, false});
        break;
      }
      case 10:
        // The same offsets from the mid as in plan_for: entry -3, stop -16, target +30.
        detail::_validate_prices(*bench.config, "LONG", "LIMIT", mid - 3, mid - 16, mid + 30, bid, ask, rules, context);
        break;
      case 11:
        benchmark::DoNotOptimize(engine._user_trading_settings(profile));
        break;
      case 12:
        // Times a plain deep copy of the context, a scale for what the other parts cost.
        benchmark::DoNotOptimize(Json(context));
        break;
    }
  }
}
// Short runs: thirteen parts, three repetitions each, inside the program's minute.
BENCHMARK(BM_Part)->DenseRange(0, 12)->MinTime(0.2)->Unit(benchmark::kMicrosecond);

}  // namespace
