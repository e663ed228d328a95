// The exchange trader as the window builds it (`AppParts::real` on the window's settings, with the
// venue and AI base URLs at loopback fakes), chosen by the mode router: on OKX and on Binance a
// market entry is filled, its attached stop placed, the stop fired by the venue and the engine back
// to analysis;
// and a venue refusal reaches the routed engine's message with the venue's own reason.
//
// Threaded: the engine runs its own loop thread on the real clock (about 3 s a pass), as in the
// window, so the first test waits in real time for a few passes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"
#include "support/fake_ai_provider.h"
#include "support/fake_engines.h"
#include "ui/app_parts.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;
using testing::FakeAiFormat;
using testing::FakeAiProvider;
using testing::ScopedEnv;

double real_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

Json ai1_answer() {
  return Json{{"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}};
}

Json market_long_plan() {
  return Json{{"action", "PLAN_LONG"},       {"side", "LONG"},       {"entry_type", "MARKET"},
              {"entry_price", 2000.5},       {"stop_price", 1992.5}, {"take_profit_price", 2010.5},
              {"confidence", 82},            {"expires_minutes", 30}, {"reason", "突破确认"}};
}

std::string text_of(const Json& row, const char* key) { return loose::text(loose::member(row, key)); }

// The two MT5 engines the router requires, on the window's settings and a terminal folder that
// holds nothing.
struct Mt5Side {
  Mt5Side(Config& settings, const std::filesystem::path& folder)
      : bridge(folder), martingale(settings, bridge), pure_ai(settings, bridge) {}
  Mt5Bridge bridge;
  testing::FakeMartingaleController martingale;
  testing::FakeTraderEngine pure_ai;
};

// The fixture's OKX venue, account and data folder, with the window's settings pointing the venue
// and the AI provider at the fakes; the calendar host (no setting) meets a dead loopback proxy.
struct WindowWorld {
  // `venue`: "okx" or "binance".
  explicit WindowWorld(const std::string& venue)
      : f(venue),
        proxy_https("https_proxy", "http://127.0.0.1:1"),
        proxy_http("http_proxy", "http://127.0.0.1:1"),
        no_proxy("no_proxy", "127.0.0.1,localhost") {
    f.set_time(std::chrono::time_point_cast<Moment::duration>(std::chrono::system_clock::now()));
    f.config.set(keys::pure_ai_timeframe_profile, "short");
    f.config.set(keys::pure_ai_min_reward_risk, 0.5);
    f.config.set(keys::pure_ai_market_min_confidence, 50.0);
    f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
    f.config.set(keys::pure_ai_sizing_mode, "auto");
    f.config.set(keys::analysis_only, false);
    f.config.set(keys::okx_base_url, f.okx_venue.base_urls().front());
    f.config.set(keys::binance_base_url, f.binance.base_urls().front());
    f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
    testing::write_provider_file(f.root(), testing::fake_provider_settings(ai, "fake-key"));
    ai.route("Exchange final planner (AI2)", ai.success(Json{{"action", "NO_TRADE"}, {"wait_minutes", 30},
                                                           {"reason", "等待"}, {"confidence", 40}}));
    ai.route("You are AI4", ai.success(Json{{"action", "HOLD"}, {"confidence", 70}, {"next_review_minutes", 10},
                                            {"reason", "持有"}}));
    ai.route("You are AI3", ai.success(Json{{"latest_review", {{"verdict", "计划合理"}}}}));
    ai.route("You are AI1", ai.success(ai1_answer()));
  }

  ~WindowWorld() {
    router.reset();
    if (engine) engine->stop();
  }

  // The parts the window builds for the exchange side, and the router over them.
  ModeRouter& build() {
    ui::AppParts parts = ui::AppParts::real();
    ui::EngineInputs inputs{f.root(), std::make_shared<Config>(f.config), nullptr, nullptr, nullptr};
    inputs.exchange_accounts = parts.exchange_accounts(inputs.root);
    settings = inputs.config;
    engine = parts.exchange_trader(inputs);
    mt5 = std::make_unique<Mt5Side>(*settings, f.temp.path() / "mt5");
    router = std::make_unique<ModeRouter>(f.root(), mt5->martingale, mt5->pure_ai, engine.get());
    return *router;
  }
  ExchangeEngine& exchange() { return dynamic_cast<ExchangeEngine&>(*engine); }

  // Polls `done` in real time (bounded), keeping the venue's clock on the real one.
  bool eventually(const std::function<bool()>& done, double seconds = 40.0) {
    const double until = real_now() + seconds;
    while (real_now() < until) {
      f.okx_venue.set_server_time_ms(static_cast<std::int64_t>(real_now() * 1000));
      f.binance.set_server_time_ms(static_cast<std::int64_t>(real_now() * 1000));
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  ExchangeEngineFixture f;
  ScopedEnv proxy_https;
  ScopedEnv proxy_http;
  ScopedEnv no_proxy;
  FakeAiProvider ai{FakeAiFormat::kOpenAiChat};
  std::shared_ptr<Config> settings;
  std::unique_ptr<Mt5Side> mt5;
  std::shared_ptr<TradingEngine> engine;
  std::unique_ptr<ModeRouter> router;
};

// The venue's own words for one market entry, its attached stop and the stop firing.
struct VenueSide {
  std::function<std::vector<Json>()> placed;  // the entry requests' bodies or parameters
  std::function<bool()> in_position;
  std::function<bool()> stop_standing;
  std::function<void()> fire_stop;
  std::function<bool()> flat;
  const char* type_key;
  const char* market_type;
  const char* price_key;
};

VenueSide venue_side(WindowWorld& w) {
  auto& f = w.f;
  if (f.okx()) {
    const std::string symbol = "BTC-USDT-SWAP";
    return VenueSide{
        [&f] {
          std::vector<Json> out;
          for (const auto& request : f.okx_venue.requests_to("POST", "/api/v5/trade/order")) out.push_back(request.body);
          return out;
        },
        [&f, symbol] { return f.okx_venue.position_of(symbol) != "0"; },
        [&f] {
          for (const Json& algo : f.okx_venue.algo_orders()) {
            if (!text_of(algo, "slTriggerPx").empty()) return true;
          }
          return false;
        },
        [&f, symbol] { f.okx_venue.set_mark(symbol, "1990"); },
        [&f, symbol] { return f.okx_venue.position_of(symbol) == "0"; },
        "ordType",
        "market",
        "px"};
  }
  const std::string symbol = "BTCUSDT";
  auto stop_id = [&f, symbol]() -> std::string {
    for (const Json& algo : f.binance.algo_orders(symbol)) {
      if (text_of(algo, "orderType") == "STOP_MARKET") return text_of(algo, "algoId");
    }
    return {};
  };
  return VenueSide{
      [&f] {
        std::vector<Json> out;
        for (const auto& request : f.binance.requests_to("POST", "/fapi/v1/order")) {
          Json params = Json::object();
          for (const auto& [key, value] : request.params) params[key] = value;
          out.push_back(params);
        }
        return out;
      },
      [&f, symbol] { return f.binance.position_amount(symbol) != "0" && !f.binance.position_amount(symbol).empty(); },
      [stop_id] { return !stop_id().empty(); },
      [&f, stop_id] {
        // The venue settles the trigger first, then fills its market child.
        const std::string id = stop_id();
        f.binance.trigger_algo_order(id);
        f.binance.trigger_algo_order(id);
      },
      [&f, symbol] {
        const std::string amount = f.binance.position_amount(symbol);
        return amount.empty() || std::stod(amount) == 0.0;
      },
      "type",
      "MARKET",
      "price"};
}

TEST(AppPartsExchange, AMarketEntryIsFilledProtectedStoppedOutAndTheEngineAnalysesAgain) {
  for (const std::string venue : {"okx", "binance"}) {
    SCOPED_TRACE(venue);
    WindowWorld w(venue);
    w.ai.route("Exchange final planner (AI2)", w.ai.success(market_long_plan()));
    w.ai.enqueue_route("Exchange final planner (AI2)",
                       w.ai.success(Json{{"action", "NO_TRADE"}, {"wait_minutes", 30}, {"reason", "等待"}, {"confidence", 40}}));
    ModeRouter& router = w.build();
    router.switch_mode("pure_ai");
    ASSERT_EQ(&router.controller(), w.engine.get());
    router.enable_smart();
    const VenueSide side = venue_side(w);

    // The market entry fills at once and its attached stop becomes a live conditional order at the venue.
    ASSERT_TRUE(w.eventually([&] { return side.in_position() && side.stop_standing(); })) << router.state().message;
    const auto placed = side.placed();
    ASSERT_FALSE(placed.empty());
    EXPECT_EQ(text_of(placed.front(), side.type_key), side.market_type);
    EXPECT_FALSE(placed.front().contains(side.price_key));
    ASSERT_TRUE(w.eventually([&] { return w.exchange().status().position_opened_at.has_value(); }))
        << router.state().message;

    // The venue fires the stop; the engine ends the trade and goes back to its analysis cycle (where
    // the entry-frequency gate may hold the next AI call).
    side.fire_stop();
    EXPECT_TRUE(side.flat());
    ASSERT_TRUE(w.eventually([&] {
      const std::string mode = router.state().mode;
      return !w.exchange().status().position_opened_at && (mode == "ANALYZING" || mode == "FREQUENCY_WAIT");
    })) << router.state().message;
    bool finished = false;
    const auto log = w.exchange().account_log();
    ASSERT_TRUE(log);
    std::error_code error;
    for (std::filesystem::directory_iterator it(*log / "orders", error), end; !error && it != end; it.increment(error)) {
      if (const auto record = try_read_json(it->path())) finished = finished || text_of(*record, "event") == "position_finished";
    }
    EXPECT_TRUE(finished);
  }
}

// The venue changed its lot after the binding read the rules: the entry's size is refused with
// 51121, and the routed engine's message (what the window shows) names the venue's code and reason.
TEST(AppPartsExchange, AnOkxLotSizeRefusalReachesTheRoutedMessageWithTheVenuesReason) {
  ExchangeEngineFixture f{"okx"};
  f.config.set(keys::pure_ai_timeframe_profile, "short");
  f.config.set(keys::pure_ai_min_reward_risk, 0.5);
  f.config.set(keys::pure_ai_market_min_confidence, 50.0);
  f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
  f.config.set(keys::pure_ai_sizing_mode, "auto");
  f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
  ExchangeEngine& engine = f.make();
  Mt5Side mt5(f.config, f.temp.path() / "mt5");
  ModeRouter router(f.root(), mt5.martingale, mt5.pure_ai, &engine);
  ASSERT_EQ(&router.controller(), &engine);
  router.enable_smart();
  f.okx_venue.set_instrument_field("BTC-USDT-SWAP", "lotSz", "1000");
  f.ai->enqueue_answer(ai1_answer());
  Json plan = testing::layered_long_plan();
  plan.erase("additional_entries");
  f.ai->enqueue_answer(plan);
  engine.run_pass();

  const auto placed = f.okx_venue.requests_to("POST", "/api/v5/trade/order");
  ASSERT_EQ(placed.size(), 1u) << router.state().message;
  const std::string message = router.state().message;
  EXPECT_NE(message.find("51121"), std::string::npos) << message;
  EXPECT_NE(message.find("Order quantity must be a multiple of the lot size."), std::string::npos) << message;
  EXPECT_EQ(message.find("All operations failed"), std::string::npos) << message;
  EXPECT_EQ(f.okx_venue.position_of("BTC-USDT-SWAP"), "0");
  EXPECT_TRUE(f.okx_venue.pending_orders().empty());
}

}  // namespace
}  // namespace brightloom
