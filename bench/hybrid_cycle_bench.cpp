// One hybrid analysis cycle's local work on a full-size market snapshot (1000 bars in each of the
// six frames): summary and compact market, order-flow bounding, classification, both routes, the
// payloads, the gates with the governor, the bundle, the guard and the role-log files, with AI1
// and AI2 answered in-process at once, an order-flow feed that answers at once, and no bridge
// read (market, account and activity are handed in). The engine runs analysis-only, so nothing is
// handed to an executor. The raw simdjson parse of the same market's text is the floor.
// Run: build/bin/bench_hybrid_cycle

#include <simdjson.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "raw_parse_floor.h"
#include "brightloom/hybrid/hybrid_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/bar_fixtures.h"
#include "support/fake_ai_provider.h"
#include "support/fake_clock.h"
#include "support/fake_hybrid_executors.h"
#include "support/temp_dir.h"

namespace {

using brightloom::AccountState;
using brightloom::BrokerMarketSnapshot;
using brightloom::Json;
using brightloom::Timeframe;

constexpr int kBars = 1000;

const brightloom::testing::MarketRecipe& recipe() {
  static const brightloom::testing::MarketRecipe value = [] {
    brightloom::testing::MarketRecipe r;
    r.count = kBars;
    return r;
  }();
  return value;
}

// Delta for every bar it is handed, as a feed aligns it to the broker's bars.
class InstantFeed final : public brightloom::pure_ai::DeltaFeed {
 public:
  const std::string& symbol() const override { return symbol_; }
  std::string_view source() const override { return "Binance Futures"; }
  brightloom::pure_ai::TimeAlignedOrderFlow enrich(const BrokerMarketSnapshot& market) override {
    Json frames = Json::object();
    int k = 0;
    for (Timeframe frame : {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15, Timeframe::kH1}) {
      Json rows = Json::array();
      for (const brightloom::Bar& bar : market.bars(frame)) {
        const double delta = (k++ % 3 == 0 ? -1.0 : 1.0) * 12.0;
        rows.push_back(Json{{"mt5_bar_time", bar.time}, {"binance_volume", 80.0}, {"binance_delta", delta}});
      }
      const auto count = static_cast<std::int64_t>(rows.size());
      frames[std::string(brightloom::timeframe_key(frame))] =
          Json{{"requested_mt5_bars", count}, {"aligned_bars", count}, {"bars", std::move(rows)}};
    }
    return Json{{"source", "Binance Futures"}, {"symbol", symbol_}, {"timeframes", std::move(frames)}};
  }

 private:
  std::string symbol_ = "XAUUSDT";
};

Json ai1_answer() {
  return {{"regime", "RANGE"},
          {"confidence", 70},
          {"one_way_risk", 22},
          {"summary", "区间内双向轮动"},
          {"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", false}}}};
}

// A one-way ladder below the quote with two breakout add-ons above it.
Json ai2_answer(double bid, double ask) {
  Json entries = Json::array();
  for (int i = 1; i <= 5; ++i) {
    entries.push_back(Json{{"side", "LONG"}, {"entry_price", bid - i}, {"reason", "结构位" + std::to_string(i)}});
  }
  Json add_ons = Json::array();
  for (int i = 0; i < 2; ++i) {
    add_ons.push_back(Json{{"execution", "TRADER"},
                           {"strategy_kind", "TRADER_BREAKOUT"},
                           {"direction", "LONG"},
                           {"entry_type", "STOP"},
                           {"confidence", 72},
                           {"reason", "上沿突破"},
                           {"plan",
                            {{"entry_price", ask + 3.0 + i},
                             {"stop_price", ask - 4.0},
                             {"take_profit_price", ask + 17.0}}}});
  }
  return {{"execution", "MARTINGALE_SINGLE"},
          {"direction", "LONG"},
          {"confidence", 76},
          {"reason", "区间下沿分层承接"},
          {"cancel_if_below", bid - 8.0},
          {"cancel_if_above", ask + 8.0},
          {"plan", {{"entries", entries}}},
          {"async_plans", add_ons}};
}

AccountState account() {
  AccountState a;
  a.online = true;
  a.login = "51001";
  a.server = "Demo-Server";
  a.bridge_session = "session-1";
  a.balance = a.equity = 1000.0;
  return a;
}

void BM_HybridCycleLocalWork(benchmark::State& state) {
  brightloom::testing::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "data";
  brightloom::testing::FakeClock clock(recipe().now);
  auto config = std::make_shared<brightloom::Config>(brightloom::Config::defaults(root));
  config->set(brightloom::keys::time_constraints_enabled, false);
  config->set(brightloom::keys::analysis_only, true);
  brightloom::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str());
  brightloom::testing::write_provider_file(
      root, Json{{"ai_provider_mode", "regular"},
                 {"provider",
                  {{"name", "bench"},
                   {"base_url", "http://127.0.0.1:1/v1"},
                   {"model", "bench-model"},
                   {"api_key", "sk-bench-0123456789"},
                   {"api_format", "openai_chat"}}}});

  const BrokerMarketSnapshot market = brightloom::testing::market_snapshot(recipe());
  const Json ai1 = ai1_answer();
  const Json ai2 = ai2_answer(market.bid(), market.ask());
  brightloom::HybridRequester requester = [&](const brightloom::ProviderRecord&, std::string_view, const Json& content,
                                             const brightloom::AiRequestOptions&) {
    return content.contains("planning_constraints") ? ai2 : ai1;
  };

  brightloom::BridgeOptions bridge_options;
  bridge_options.clock = &clock;
  bridge_options.common_files_dir = tmp.path() / "common";
  std::filesystem::create_directories(tmp.path() / "terminal");
  auto bridge = std::make_shared<brightloom::Mt5Bridge>(tmp.path() / "terminal", bridge_options);
  auto ladder = std::make_shared<brightloom::testing::FakeHybridMartingaleExecutor>(root);
  auto trader = std::make_shared<brightloom::testing::FakeHybridTraderExecutor>(root);
  trader->set_delta(std::make_shared<InstantFeed>());
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());

  brightloom::HybridEngineOptions options;
  options.clock = &clock;
  options.calendar_base_url = "http://127.0.0.1:1";
  brightloom::HybridEngine engine(config, logger, bridge, root, requester, ladder, trader, options);
  engine.enable();
  brightloom::HybridActivity activity;
  activity.available = true;

  for (auto _ : state) {
    engine.update_state([](brightloom::HybridEngineState& s) { s.next_analysis_at = 0.0; });
    brightloom::HybridCycleResult result = engine.analyze_once(market, account(), recipe().now, activity);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    // The role logs of every cycle would fill the disk: keep only the folders, as a running
    // engine finds them.
    for (const char* role : {"ai1", "ai2", "ai3", "errors"}) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(engine.scope()->log_root() / role, ignored)) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
    state.ResumeTiming();
  }
  const Json last = engine.status().last_result;
  if (last.value("execution", "") != "MARTINGALE_SINGLE" || last.value("async_plan_count", 0) != 2) {
    state.SkipWithError("the cycle did not settle the ladder with its two add-ons");
  }
}
BENCHMARK(BM_HybridCycleLocalWork)->Unit(benchmark::kMillisecond);

void BM_SimdjsonRawParse(benchmark::State& state) {
  bench_fixture::raw_parse_floor(
      state, brightloom::loose::dump_compact(brightloom::testing::market_snapshot(recipe()).to_json()));
}
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMillisecond);

}  // namespace
