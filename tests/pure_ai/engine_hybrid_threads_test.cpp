/*
 * Runs one hybrid PureAIEngine against a fake MT5 bridge and, through HybridTraderDriver, submits
 * and refreshes for twelve rounds from the test thread. The checks are loose, at least one
 * accepted submission and an engine that reports itself disabled after stop(), because the result
 * of a single round depends on thread timing. A race would show as a crash, a hang or a thread
 * sanitizer report.
 */
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "brightloom/pure_ai/engine.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_bridge_service.h"
#include "support/hybrid_trader_driver.h"
#include "support/temp_dir.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

namespace fs = std::filesystem;
using testing::FakeMarket;
using testing::FakeMt5;
using testing::TempDir;

// The hybrid engine's thread submits plans and refreshes the executor while the executor's own
// loop watches the same account and saves the same run state.
TEST(EngineHybridThreadsTest, SubmissionsAndRefreshesRunBesideTheWatchingLoop) {
  FakeMt5 mt5(testing::trader_account(Json{{"positions", 0}, {"orders", 0}}));
  mt5.service->set_auto_heartbeat(true);
  mt5.service->set_trader_broker_model(true);
  mt5.service->set_market(FakeMarket{});
  mt5.service->publish_market(FakeMarket{});
  TempDir root_dir;
  const fs::path root = root_dir.path();
  auto config = std::make_shared<Config>(Config::defaults(root));
  config->set(keys::time_constraints_enabled, false);
  testing::write_file(root / "data" / "active_mode.json", R"({"active_mode": "hybrid"})");
  remember_mt5_account(root, mt5.bridge->read_state());

  auto logger = std::make_shared<spdlog::logger>("hybrid-threads", std::make_shared<spdlog::sinks::null_sink_mt>());
  auto engine = std::make_shared<PureAIEngine>(config, logger, nullptr, testing::shared_bridge(mt5), "hybrid",
                                               testing::trader_engine_options(mt5, root, true));
  {
    // The driver works on *engine, so this block ends the driver's life before engine->stop()
    // runs.
    testing::HybridTraderDriver driver(*engine);
    const Json requests[] = {
        testing::hybrid_trader_request("LONG", "MARKET", "2350.20", "2340.20", "2370.20"),
        testing::hybrid_trader_request("LONG", "LIMIT", "2348.40", "2343.10", "2361.30"),
        testing::hybrid_trader_request("LONG", "STOP", "2352.00", "2346.00", "2364.00"),
    };
    int accepted = 0;
    for (int i = 0; i < 12; ++i) {
      mt5.service->set_account(testing::trader_account(Json{{"positions", 0}, {"orders", 0}}));
      try {
        // i % 3 walks through the MARKET, LIMIT and STOP requests, so twelve rounds try each entry
        // type four times.
        if (driver.submit(requests[i % 3])["success"] == true) ++accepted;
      } catch (const std::exception&) {
        // a refusal of the moment (a quote not yet republished); the next round tries again
      }
      // The refreshes and status reads also run after a refused submission, so every round
      // overlaps with the watching loop.
      for (int refresh = 0; refresh < 3; ++refresh) {
        (void)driver.refresh();
        (void)engine->status();
      }
    }
    EXPECT_GT(accepted, 0);
  }
  engine->stop();
  EXPECT_FALSE(engine->status().enabled);
}

}  // namespace
}  // namespace brightloom::pure_ai
